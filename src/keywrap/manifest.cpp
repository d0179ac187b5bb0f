// Skill-import manifests: a manifest is trusted only when both halves of its hybrid signature
// verify under the strict policy over the JCS bytes of the manifest without the two signature
// texts, and the signature names the manifest's publisher key.
#include <cstdint>

#include "json/record.hpp"
#include "keywrap/inputs.hpp"
#include "keywrap/skill_manifest.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/verify/hybrid.hpp"
#include "quarn/verify/jcs.hpp"

namespace quarn::keywrap {
namespace {

using detail::caller;

constexpr std::string_view kAlgorithm = "ed25519+ml_dsa_65";

KwResult<void> check_manifest(const SkillImportManifest& m) {
  const ManifestSignature& s = m.signature;
  for (const std::string* t : {&m.skill_id, &m.version, &m.publisher_key_id, &m.content_sha256, &m.issued_at,
                               &s.algorithm, &s.key_id, &s.signed_at, &s.ed25519_sig_b64, &s.ml_dsa_65_sig_b64}) {
    if (detail::holds_nul(*t)) return quarn::fail(caller("SkillImportManifest decode: text holds U+0000"));
  }
  if (m.content_size > detail::kMaxExactInteger) {
    return quarn::fail(caller("SkillImportManifest decode: content_size " + std::to_string(m.content_size) +
                              " exceeds 2^53-1"));
  }
  if (auto h = detail::decode_hash_hex("content_sha256", m.content_sha256); !h) return quarn::fail(h.error());
  if (s.algorithm != kAlgorithm) {
    return quarn::fail(caller("ManifestSignature decode: unsupported algorithm \"" + s.algorithm +
                              "\" (expected \"ed25519+ml_dsa_65\")"));
  }
  return {};
}

// JCS of the manifest with the signature reduced to algorithm, key_id and signed_at.
std::string signed_bytes(const SkillImportManifest& m) {
  using json::Member;
  using json::Value;
  std::vector<Member> sig;
  sig.push_back({"algorithm", Value(m.signature.algorithm)});
  sig.push_back({"key_id", Value(m.signature.key_id)});
  sig.push_back({"signed_at", Value(m.signature.signed_at)});
  std::vector<Member> top;
  top.push_back({"skill_id", Value(m.skill_id)});
  top.push_back({"version", Value(m.version)});
  top.push_back({"publisher_key_id", Value(m.publisher_key_id)});
  top.push_back({"content_sha256", Value(m.content_sha256)});
  top.push_back({"content_size", Value(m.content_size)});
  top.push_back({"issued_at", Value(m.issued_at)});
  top.push_back({"signature", Value(json::Object::from_unsorted(std::move(sig)))});
  // Texts and an integer below 2^53: canonicalisation cannot fail.
  return verify::jcs_canonicalize(Value(json::Object::from_unsorted(std::move(top)))).value();
}

}  // namespace

KwResult<bool> verify_skill_import_manifest_b64(std::string_view manifest_b64, std::string_view ed25519_pubkey_b64,
                                                std::string_view ml_dsa_65_pubkey_b64) {
  auto raw = crypto::base64_decode(manifest_b64);
  if (!raw) return quarn::fail(caller("manifest_b64 base64 decode: " + raw.error().message));
  const std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
  auto m = detail::decode_record<SkillImportManifest>("SkillImportManifest", text);
  if (!m) return quarn::fail(m.error());
  if (auto ok = check_manifest(*m); !ok) return quarn::fail(ok.error());
  const std::string message = signed_bytes(*m);
  // The shared verifier decodes all four texts before it verifies anything; its decoding failures
  // are the caller's, named like the arguments.
  auto outcome = verify::verify_hybrid(crypto::as_bytes(message), m->signature.ed25519_sig_b64,
                                       std::string_view(m->signature.ml_dsa_65_sig_b64), ed25519_pubkey_b64,
                                       ml_dsa_65_pubkey_b64, verify::PolicyStrict{}, std::nullopt);
  if (!outcome) {
    const auto& e = outcome.error();
    using K = verify::HybridVerifyError::Kind;
    if (e.kind == K::Base64) return quarn::fail(caller(e.field + "_b64 base64 decode: " + e.message));
    if (e.kind == K::InvalidLength) {
      return quarn::fail(caller(e.field + "_b64 decode: expected " + std::to_string(e.expected) + " bytes, got " +
                                std::to_string(e.got)));
    }
    return false;
  }
  // Checked after the signature: a manifest under another publisher's key id is refused the
  // same way whether or not its signature happens to verify.
  return m->signature.key_id == m->publisher_key_id && outcome->kind == verify::HybridOutcome::Kind::HybridVerified;
}

}  // namespace quarn::keywrap
