#include "quarn/verify/directory.hpp"

#include "quarn/verify/canonical.hpp"
#include "quarn/verify/jcs.hpp"

namespace quarn::verify {
namespace {

HybridVerifyError directory_error(std::string message) {
  HybridVerifyError e{};
  e.kind = HybridVerifyError::Kind::Crypto;
  e.message = std::move(message);
  return e;
}

}  // namespace

bool directory_key_in_force(const DirectoryKey& key, json::Timestamp now) {
  if (key.revoked) return false;
  // Instants, not texts: a stored window compares the same whichever backend kept it.
  return !key.valid_until || *key.valid_until > now;
}

Result<HybridOutcome, HybridVerifyError> verify_hybrid_via_directory(
    const KeyLookup& lookup, crypto::ByteView canonical_bytes, std::string_view signature_key_id,
    std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64, const HybridPolicy& policy,
    std::optional<Duration> row_age, json::Timestamp now) {
  auto found = lookup(signature_key_id);
  if (!found) return fail(directory_error("federation directory lookup: " + found.error()));
  // A key past its window or revoked vouches for nothing, exactly as if it had never been stored.
  if (!*found || !directory_key_in_force(**found, now)) return fail(directory_error("verify_unknown_key"));
  const DirectoryKey& key = **found;
  std::optional<std::string_view> pq_pub;
  if (key.pubkey_ml_dsa_65_base64) pq_pub = *key.pubkey_ml_dsa_65_base64;
  return verify_hybrid(canonical_bytes, ed25519_sig_b64, ml_dsa_65_sig_b64, key.pubkey_ed25519_base64, pq_pub, policy,
                       row_age);
}

EnvelopeSigningForms envelope_signing_forms(const json::Value& envelope) {
  EnvelopeSigningForms forms;
  if (auto jcs = jcs_canonicalize(envelope)) forms.jcs = std::move(*jcs);
  forms.canonical.reserve(256);
  write_canonical_value(forms.canonical, envelope);
  return forms;
}

Result<HybridOutcome, HybridVerifyError> verify_record_via_directory(
    const KeyLookup& lookup, const json::Value& envelope, std::string_view signature_key_id,
    std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64, const HybridPolicy& policy,
    std::optional<Duration> row_age, json::Timestamp now) {
  const EnvelopeSigningForms forms = envelope_signing_forms(envelope);
  // One lookup for both forms: the row cannot change between the two checks.
  std::optional<Result<std::optional<DirectoryKey>, std::string>> cached;
  KeyLookup once = [&](std::string_view id) -> Result<std::optional<DirectoryKey>, std::string> {
    if (!cached) cached.emplace(lookup(id));
    return *cached;
  };
  if (forms.jcs && *forms.jcs != forms.canonical) {
    auto r = verify_hybrid_via_directory(once, crypto::as_bytes(*forms.jcs), signature_key_id, ed25519_sig_b64,
                                         ml_dsa_65_sig_b64, policy, row_age, now);
    // Only a signature that does not verify over these bytes sends us to the other form; every
    // other answer (unknown key, pairing, encoding, policy) is the same for both.
    if (r || r.error().kind != HybridVerifyError::Kind::Crypto || r.error().message == "verify_unknown_key" ||
        r.error().message.starts_with("federation directory lookup: ")) {
      return r;
    }
  }
  return verify_hybrid_via_directory(once, crypto::as_bytes(forms.canonical), signature_key_id, ed25519_sig_b64,
                                     ml_dsa_65_sig_b64, policy, row_age, now);
}

}  // namespace quarn::verify
