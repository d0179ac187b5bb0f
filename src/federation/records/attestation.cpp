/*
 * Turns attestations into JSON text and row hashes and reads the signed form back. Times are cut
 * to whole microseconds on reading and for hashing, both through truncate_times, so a record
 * hashes the same before and after it is stored.
 */
#include "federation/records/attestation.hpp"

namespace quarn::federation {
namespace {

// These are the times attestation_row_hash tests with any_sub_micros; keep both lists alike, or a
// time missing from one could be hashed with its finer digits.
void truncate_times(Attestation& a) {
  truncate_time(a.asserted_at);
  truncate_time(a.expires_at);
  truncate_time(a.scrub_timestamp);
  truncate_time(a.pqc_completed_at);
  truncate_time(a.promoted_at);
}

}  // namespace

ReadResult<SignedAttestation> signed_attestation_from_json(std::string_view text) {
  auto signed_attestation = json::decode<SignedAttestation>(text);
  if (signed_attestation) truncate_times(signed_attestation->attestation);
  return signed_attestation;
}

void write_attestation(std::string& out, const Attestation& attestation) { json::encode_into(out, attestation); }

std::string attestation_to_json(const Attestation& attestation) { return json::encode(attestation); }

std::string serialize_attestation_list(std::span<const Attestation> attestations) {
  std::string out;
  // Only a size estimate; longer records make the string grow.
  out.reserve(64 + attestations.size() * 1024);
  out.push_back('[');
  for (std::size_t i = 0; i < attestations.size(); ++i) {
    if (i) out.push_back(',');
    write_attestation(out, attestations[i]);
  }
  out.push_back(']');
  return out;
}

// The record is copied only when some time has finer digits: 1,500 ns is hashed as 1,000 ns, and
// the caller's record stays unchanged.
RowHash attestation_row_hash(const Attestation& a) {
  return row_hash_of_record(
      a, any_sub_micros(a.asserted_at, a.expires_at, a.scrub_timestamp, a.pqc_completed_at, a.promoted_at),
      truncate_times);
}

bool is_referencing_attestation_type(std::string_view attestation_type) {
  return attestation_type == "recants" || attestation_type == "withdraws" || attestation_type == "supersedes";
}

std::optional<std::string_view> envelope_references_attestation_id(const json::Value& envelope) {
  const json::Value* v = envelope.get("references_attestation_id");
  if (!v) return std::nullopt;
  return v->as_string();
}

void cut_times_to_micros(Attestation& record) { truncate_times(record); }

}  // namespace quarn::federation
