#include "secrets/master_key/master_key_ref.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"

namespace json = quarn::json;

template <>
struct quarn::json::Describe<quarn::secrets::SoftwareKeyRef> {
  static constexpr auto def =
      json::record<quarn::secrets::SoftwareKeyRef>("Software", json::field("handle", &quarn::secrets::SoftwareKeyRef::handle))
          .object_only();
};
template <>
struct quarn::json::Describe<quarn::secrets::HardwareKeyRef> {
  using H = quarn::secrets::HardwareKeyRef;
  static constexpr auto def =
      json::record<H>("Hardware", json::field("key_id", &H::key_id), json::field("descriptor", &H::descriptor))
          .object_only();
};
template <>
struct quarn::json::Describe<quarn::secrets::MasterKeyRef> {
  using M = quarn::secrets::MasterKeyRef;
  static constexpr auto def = json::adjacently_tagged<M>(
      "MasterKeyRef", "kind", "value", &M::v,
      json::struct_variant<quarn::secrets::SoftwareKeyRef>("Software", "Software"),
      json::struct_variant<quarn::secrets::HardwareKeyRef>("Hardware", "Hardware"));
};

namespace quarn::secrets {

std::string encode_master_key_ref(const MasterKeyRef& k) {
  std::string out;
  if (const auto* s = std::get_if<SoftwareKeyRef>(&k.v)) {
    out.append(R"({"kind":"Software","value":{"handle":)");
    json::write_string(out, s->handle);
    out.append("}}");
  } else {
    const auto& h = std::get<HardwareKeyRef>(k.v);
    out.append(R"({"kind":"Hardware","value":{"key_id":)");
    json::write_string(out, h.key_id);
    out.append(R"(,"descriptor":)");
    json::write_string(out, h.descriptor);
    out.append("}}");
  }
  return out;
}

Result<MasterKeyRef, std::string> decode_master_key_ref(std::string_view text) {
  auto k = json::decode<MasterKeyRef>(text);
  if (k) return std::move(*k);
  // In the object form the tag may also be written as a unit variant, {"Software":null}.
  if (auto v = json::parse(text)) {
    json::Object* o = v->if_object();
    json::Value* kind = o ? o->find("kind") : nullptr;
    const json::Object* tag = kind ? kind->if_object() : nullptr;
    if (tag && tag->size() == 1 && tag->members().front().value.is_null()) {
      std::string name = tag->members().front().key;
      *kind = json::Value(std::move(name));
      auto again = json::decode_value<MasterKeyRef>(*v);
      if (!again) return fail(again.error().message());
      return std::move(*again);
    }
  }
  return fail(k.error().message());
}

std::string encode_rotation_result(const RotationResult& r) {
  std::string out = R"({"success":)";
  out.append(r.success ? "true" : "false");
  out.append(R"(,"secrets_reencrypted":)").append(std::to_string(r.secrets_reencrypted));
  out.append(R"(,"failures":[)");
  for (std::size_t i = 0; i < r.failures.size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(out, r.failures[i]);
  }
  out.append(R"(],"duration_ms":)").append(std::to_string(r.duration_ms));
  out.push_back('}');
  return out;
}

}  // namespace quarn::secrets
