// MasterKeyRef: the name of one master key, as it crosses the Python boundary in JSON.
//
//   {"kind":"Software","value":{"handle":"…"}}
//   {"kind":"Hardware","value":{"key_id":"…","descriptor":"…"}}
//
// The key ref (`handle` or `key_id`) is at once the primary key of the key's master_key_meta row,
// the key of its bytes in software_keys and the encryption_key_ref of every secret sealed under it.
// Reading also accepts the members in either order (others skipped), the tag as {"Software":null},
// and the array form ["Software",{...}]; the tag is case-sensitive.
#pragma once

#include <string>
#include <string_view>
#include <cstdint>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "util/result.hpp"

namespace quarn::secrets {

struct SoftwareKeyRef {
  std::string handle;
};
struct HardwareKeyRef {
  std::string key_id;
  std::string descriptor;
};

struct MasterKeyRef {
  std::variant<SoftwareKeyRef, HardwareKeyRef> v;

  const std::string& key_ref() const {
    return v.index() == 0 ? std::get<SoftwareKeyRef>(v).handle : std::get<HardwareKeyRef>(v).key_id;
  }
};

std::string encode_master_key_ref(const MasterKeyRef& k);
// The whole text must be one value; the JSON reader's message (with its position) on failure.
Result<MasterKeyRef, std::string> decode_master_key_ref(std::string_view text);

// The outcome of one bulk re-encryption, written compactly in member order.
struct RotationResult {
  bool success = false;
  std::uint64_t secrets_reencrypted = 0;
  std::vector<std::string> failures;  // UUIDs of the secrets that could not be opened
  std::uint64_t duration_ms = 0;
};
std::string encode_rotation_result(const RotationResult& r);

}  // namespace quarn::secrets

// The declarations the reader and the writers above use.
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
template <>
struct quarn::json::Describe<quarn::secrets::RotationResult> {
  using R = quarn::secrets::RotationResult;
  static constexpr auto def = json::record<R>(
      "RotationResult", json::field("success", &R::success),
      json::field("secrets_reencrypted", &R::secrets_reencrypted), json::field("failures", &R::failures),
      json::field("duration_ms", &R::duration_ms));
};
