/*
 * Validates occurrences and their revocations and brings them into the form that is stored. Both
 * functions take the record by value and work in the same order: refuse bad text, cut times to
 * microseconds, compute the row hash last. A failure returns before any record is handed back.
 */
#include "federation/directory/occurrences/admission.hpp"

#include "federation/directory/key_registration/key_registration.hpp"
#include "federation/rules/tokens.hpp"
#include "quarn/crypto/encoding.hpp"

namespace quarn::federation {
namespace {

DirResult<void> check_key(std::string_view member, std::string_view text, std::size_t raw_len) {
  // The length rule applies to the decoded bytes, not the text: a 32-byte key is 44 characters of
  // padded base64, and a 1184-byte key is 1580.
  auto bytes = crypto::base64_decode(text);
  if (!bytes) {
    return fail(FederationError::invalid_argument("encryption_pubkeys." + std::string(member) +
                                                  " not valid base64: " + bytes.error().message));
  }
  if (bytes->size() != raw_len) {
    return fail(FederationError::invalid_argument("encryption_pubkeys." + std::string(member) + " must be " +
                                                  std::to_string(raw_len) + " raw bytes, got " +
                                                  std::to_string(bytes->size())));
  }
  return {};
}

// A string_view carries its length, so the search also covers what follows an embedded zero byte.
bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

DirResult<IdentityOccurrence> prepare_identity_occurrence(IdentityOccurrence o) {
  // Text columns cannot keep U+0000 on PostgreSQL; refused alike on both backends.
  if (holds_nul(o.identity_key_id) || holds_nul(o.occurrence_key_id) || holds_nul(o.device_class) ||
      (o.hardware_attestation && holds_nul(*o.hardware_attestation))) {
    return fail(FederationError::invalid_argument("identity occurrence text holds U+0000"));
  }
  // Only success matters here; the parsed value is dropped and device_class stays as supplied.
  if (auto ok = rules::parse_device_class(o.device_class); !ok) return fail(std::move(ok.error()));
  if (o.encryption_pubkeys) {
    if (auto ok = check_key("x25519_base64", o.encryption_pubkeys->x25519_base64, 32); !ok) {
      return fail(std::move(ok.error()));
    }
    if (auto ok = check_key("ml_kem_768_base64", o.encryption_pubkeys->ml_kem_768_base64, 1184); !ok) {
      return fail(std::move(ok.error()));
    }
  }
  // Must precede the hash, so that it covers the cut times: a fraction of .1234567 seconds is
  // hashed as .123456.
  o.asserted_at = o.asserted_at.truncated_to_micros();
  if (o.valid_until) o.valid_until = o.valid_until->truncated_to_micros();
  auto hash = identity_occurrence_row_hash(o);
  if (!hash) return fail(FederationError::backend("serialize for hash: " + hash.error().display()));
  o.dizoziz_row_hash = std::move(*hash);
  return o;
}

DirResult<IdentityOccurrenceRevocation> prepare_identity_occurrence_revocation(IdentityOccurrenceRevocation r) {
  // Checks run from key ids to reason to witnesses, and the first refusal is the one reported.
  for (std::string_view text : {std::string_view(r.identity_key_id), std::string_view(r.occurrence_key_id)}) {
    if (auto ok = refuse_nul("key id", text); !ok) return fail(std::move(ok.error()));
  }
  if (r.reason) {
    if (auto ok = refuse_nul("reason", *r.reason); !ok) return fail(std::move(ok.error()));
  }
  for (const auto& w : r.witness_set) {
    if (auto ok = refuse_nul("witness_set", w); !ok) return fail(std::move(ok.error()));
  }
  r.revoked_at = r.revoked_at.truncated_to_micros();
  r.effective_at = r.effective_at.truncated_to_micros();
  // Computed after both times are cut; any later change to a field would leave the hash out of
  // step.
  auto hash = identity_occurrence_revocation_row_hash(r);
  if (!hash) return fail(FederationError::backend("serialize for hash: " + hash.error().display()));
  r.dizoziz_row_hash = std::move(*hash);
  return r;
}

}  // namespace quarn::federation
