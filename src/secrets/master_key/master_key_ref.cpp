/*
 * Writes master key refs and rotation results as JSON and reads the refs back. Encoding spells out
 * the tagged object by hand and leaves the escaping of the strings to the JSON writer. Decoding
 * tries the declared shape first and reparses the text only when that fails, to accept the tag
 * written as an object.
 */
#include "secrets/master_key/master_key_ref.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"

namespace json = quarn::json;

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
    // Exactly one member with a null value counts as a tag; other shapes fall through to the first
    // decode's message.
    if (tag && tag->size() == 1 && tag->members().front().value.is_null()) {
      // The name is copied out first, because the assignment below replaces the object that holds
      // it.
      std::string name = tag->members().front().key;
      *kind = json::Value(std::move(name));
      auto again = json::decode_value<MasterKeyRef>(*v);
      if (!again) return fail(again.error().message());
      return std::move(*again);
    }
  }
  return fail(k.error().message());
}

std::string encode_rotation_result(const RotationResult& r) { return json::encode(r); }

}  // namespace quarn::secrets
