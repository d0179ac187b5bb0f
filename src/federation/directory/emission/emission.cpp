/*
 * Turns a request to attest something into a signed federation-tier row, stores it through the
 * directory and answers with the id of a stored row. Delegations and withdrawals build an input
 * with a fixed type, aim it at the delegate's key and pass it to the common emit, so
 * canonicalizing, signing and storing happen in one place. Retractions alone are read back after
 * the store, because an equal earlier one may stand in for the new row. Failures travel back as
 * results, except that a random source that cannot deliver throws.
 */
#include "federation/directory/emission/emission.hpp"

#include <array>
#include <chrono>
#include <stdexcept>

#include "federation/directory/attestations/attestations.hpp"
#include "federation/directory/backends.hpp"
#include "federation/directory/delegation/delegation.hpp"
#include "json/record.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/crypto/random.hpp"
#include "quarn/verify/jcs.hpp"
#include "util/fmt.hpp"

namespace quarn::federation {

namespace {

// Types whose store may succeed without adding a row; emit_federation_attestation reads back only
// these.
constexpr std::string_view kRetractionTypes[] = {"recants", "withdraws", "supersedes"};

bool retraction_type(std::string_view type) {
  for (auto t : kRetractionTypes)
    if (t == type) return true;
  return false;
}

// The view borrows the string's storage, so the string must outlive it and stay unchanged.
crypto::ByteView bytes_of(const std::string& s) {
  return crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

std::string new_attestation_id() {
  std::array<std::uint8_t, 16> id{};
  if (auto r = crypto::random_fill(id); !r) {
    throw std::runtime_error("could not retrieve random bytes for uuid: " + r.error().display());
  }
  // The version goes in the high four bits of byte 6 and the low four stay random: 0xab becomes
  // 0x4b.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  // The variant is the top two bits of byte 8, set to binary 10: 0xff becomes 0xbf and 0x00
  // becomes 0x80.
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  // Sixteen bytes give 32 hex digits without hyphens, and the dereference relies on
  // canonical_uuid_text accepting that form.
  return *canonical_uuid_text(crypto::hex_encode(id));
}

Result<EmitAttestationInput, std::string> emit_input_from_json(std::string_view text) {
  auto in = json::decode<EmitAttestationInput>(text);
  if (!in) return fail(in.error().message());
  if (in->expires_at) in->expires_at = in->expires_at->truncated_to_micros();
  return std::move(*in);
}

// attested_key_id stays unset, which would make the emitter attest about itself, so the delegation
// and withdrawal callers set it afterwards.
EmitAttestationInput federation_emit_input(std::string attestation_type, json::Value envelope) {
  EmitAttestationInput in;
  in.attestation_type = std::move(attestation_type);
  in.attestation_envelope = std::move(envelope);
  return in;
}

DirResult<Attestation> signed_emission_row(const EmitAttestationInput& input, const Emitter& emitter) {
  auto canonical = verify::jcs_canonicalize(input.attestation_envelope);
  if (!canonical) {
    return fail(FederationError::backend(
        "emit_attestation canonicalize: canonicalization byte-equivalence violated: jcs (rfc 8785): " +
        canonical.error().display()));
  }
  // One view feeds both the signer and the content hash, so the two cover the same bytes;
  // canonical must stay alive until the hash is taken.
  const crypto::ByteView bytes = bytes_of(*canonical);
  auto signature = emitter.sign(bytes);
  if (!signature) {
    return fail(FederationError::backend(fmt::concat(emitter.sign_context, " sign_hybrid: ", signature.error(),
                                                     emitter.sign_note)));
  }

  Attestation row;
  row.attestation_id = new_attestation_id();
  row.attesting_key_id = emitter.key_id;
  row.attested_key_id = input.attested_key_id.value_or(emitter.key_id);
  row.attestation_type = input.attestation_type;
  row.weight = input.weight;
  const Timestamp now = json::now_utc();
  row.asserted_at = now;
  row.expires_at = input.expires_at;
  row.attestation_envelope = input.attestation_envelope;
  row.original_content_hash = crypto::sha256_hex(bytes);
  row.scrub_signature_classical = crypto::base64_encode(signature->classical.signature);
  row.scrub_signature_pqc = crypto::base64_encode(signature->pqc.signature);
  row.scrub_key_id = emitter.key_id;
  row.scrub_timestamp = now;
  row.pqc_completed_at = now;
  row.subject_key_ids = input.subject_key_ids;
  row.cohort_scope = input.cohort_scope.empty() ? std::string("federation") : input.cohort_scope;
  row.tier = "federation";
  return row;
}

DirResult<std::string> emit_federation_attestation(FederationDirectory& dir, const EmitAttestationInput& input,
                                                   const Emitter& emitter) {
  auto signed_row = signed_emission_row(input, emitter);
  if (!signed_row) return fail(std::move(signed_row.error()));
  Attestation row = std::move(*signed_row);

  std::optional<std::string> reference;
  // The reference, id and type are copied out before the store because the row is moved into
  // put_attestation and cannot be read afterwards.
  if (retraction_type(row.attestation_type)) {
    if (auto ref = envelope_references_attestation_id(row.attestation_envelope)) reference.emplace(*ref);
  }
  const std::string id = row.attestation_id;
  const std::string type = row.attestation_type;
  if (auto stored = dir.put_attestation(std::move(row)); !stored) return fail(std::move(stored.error()));
  if (!reference) return id;

  // A retraction may have been absorbed by an equal one the emitter stored before.
  auto own = dir.get_attestation(id);
  if (!own) return fail(std::move(own.error()));
  if (*own) return id;
  // The new id has no row, so the search uses what makes two retractions equal: type, emitter and
  // reference.
  auto matched = dir.stored_retraction_id(type, emitter.key_id, *reference);
  if (!matched) return fail(std::move(matched.error()));
  if (!*matched) {
    return fail(FederationError::backend("emit_attestation: " + type + " stored no row and no earlier one names " +
                                         *reference));
  }
  return std::move(**matched);
}

DirResult<std::string> emit_delegates_to(FederationDirectory& dir, const Emitter& emitter,
                                         std::span<const std::string> scopes, std::string_view delegate_key_id,
                                         bool sub_delegation) {
  auto input = federation_emit_input("delegates_to", delegates_to_envelope(delegate_key_id, scopes, sub_delegation));
  input.attested_key_id = std::string(delegate_key_id);
  return emit_federation_attestation(dir, input, emitter);
}

DirResult<std::string> emit_withdraws(FederationDirectory& dir, const Emitter& emitter,
                                      std::string_view target_attestation_id, std::string_view delegate_key_id) {
  // Lookup and evidence both use the canonical spelling, so an id typed in upper case finds the
  // same row and is written to the envelope as the same reference text.
  auto target_id = canonical_uuid_text(target_attestation_id);
  if (!target_id) {
    return fail(FederationError::invalid_argument("revoke_delegation: target_attestation_id " +
                                                  std::string(target_attestation_id) + " is not a UUID"));
  }
  auto target = dir.get_attestation(*target_id);
  if (!target) return fail(std::move(target.error()));
  // These checks need the grant's row; when the lookup finds none, the withdrawal goes on with
  // only the UUID form checked.
  if (*target) {
    const Attestation& grant = **target;
    if (grant.attestation_type != "delegates_to" || grant.attesting_key_id != emitter.key_id ||
        grant.attested_key_id != delegate_key_id) {
      return fail(FederationError::invalid_argument("revoke_delegation: attestation " + *target_id +
                                                    " is not a delegates_to from " + emitter.key_id + " to " +
                                                    std::string(delegate_key_id)));
    }
  }
  auto input = federation_emit_input("withdraws", withdraws_evidence_json(*target_id, "delegates_to"));
  input.attested_key_id = std::string(delegate_key_id);
  return emit_federation_attestation(dir, input, emitter);
}

}  // namespace quarn::federation
