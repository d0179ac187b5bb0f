// The skill-import manifest verify_skill_import_manifest_b64 reads from its Base64 text: the
// manifest's members and its publisher's hybrid signature. Unknown members are refused.
#pragma once

#include <cstdint>
#include <string>

#include "json/record.hpp"

namespace quarn::keywrap {

// algorithm, key_id and signed_at are covered by the signature. The two signature texts are not,
// as a signature cannot cover itself.
struct ManifestSignature {
  // Only "ed25519+ml_dsa_65" is accepted; another value is an error, not a false result.
  std::string algorithm;
  // Must equal the manifest's publisher_key_id, or verification gives false.
  std::string key_id;
  std::string signed_at;
  std::string ed25519_sig_b64;
  std::string ml_dsa_65_sig_b64;
};

struct SkillImportManifest {
  std::string skill_id;
  std::string version;
  std::string publisher_key_id;
  // Decoded only to check its form; the signature covers the text as written.
  std::string content_sha256;
  // At most 2^53-1, so that its JCS form is exact.
  std::uint64_t content_size = 0;
  std::string issued_at;
  ManifestSignature signature;
};

}  // namespace quarn::keywrap

template <>
struct quarn::json::Describe<quarn::keywrap::ManifestSignature> {
  using T = quarn::keywrap::ManifestSignature;
  static constexpr auto def =
      json::record<T>("ManifestSignature", json::field("algorithm", &T::algorithm), json::field("key_id", &T::key_id),
                      json::field("signed_at", &T::signed_at), json::field("ed25519_sig_b64", &T::ed25519_sig_b64),
                      json::field("ml_dsa_65_sig_b64", &T::ml_dsa_65_sig_b64))
          .deny_unknown_fields();
};
template <>
struct quarn::json::Describe<quarn::keywrap::SkillImportManifest> {
  using T = quarn::keywrap::SkillImportManifest;
  // Refusing unknown members matters here: the signed bytes are rebuilt from the struct, so an
  // extra member would otherwise be accepted without being covered by the signature.
  static constexpr auto def =
      json::record<T>("SkillImportManifest", json::field("skill_id", &T::skill_id),
                      json::field("version", &T::version), json::field("publisher_key_id", &T::publisher_key_id),
                      json::field("content_sha256", &T::content_sha256),
                      json::field("content_size", &T::content_size), json::field("issued_at", &T::issued_at),
                      json::field("signature", &T::signature))
          .deny_unknown_fields();
};
