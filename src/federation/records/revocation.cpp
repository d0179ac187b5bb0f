/*
 * Decodes signed revocations, cutting their times to microseconds only when decoding succeeded,
 * and writes and hashes single revocations.
 */
#include "federation/records/revocation.hpp"

namespace quarn::federation {
namespace {

void truncate_times(Revocation& r) {
  truncate_time(r.revoked_at);
  truncate_time(r.effective_at);
  truncate_time(r.scrub_timestamp);
  truncate_time(r.pqc_completed_at);
}

}  // namespace

ReadResult<SignedRevocation> signed_revocation_from_json(std::string_view text) {
  auto signed_revocation = json::decode<SignedRevocation>(text);
  if (signed_revocation) truncate_times(signed_revocation->revocation);
  return signed_revocation;
}

void write_revocation(std::string& out, const Revocation& revocation) { json::encode_into(out, revocation); }

std::string revocation_to_json(const Revocation& revocation) { return json::encode(revocation); }

RowHash revocation_row_hash(const Revocation& r) {
  // The four times checked here are those truncate_times cuts. A time added to the record has to
  // be added in both places, or the check and the cut disagree.
  return row_hash_of_record(
      r, any_sub_micros(r.revoked_at, r.effective_at, r.scrub_timestamp, r.pqc_completed_at), truncate_times);
}

void cut_times_to_micros(Revocation& record) { truncate_times(record); }

}  // namespace quarn::federation
