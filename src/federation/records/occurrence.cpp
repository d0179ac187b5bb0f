/*
 * Turns identity occurrences and the three kinds of removal into JSON and row hashes, and reads an
 * occurrence back from text. The removals differ in the name of one time, revoked_at or
 * removed_at, so two templates pick the member at compile time and serve all three types. Each
 * hash first finds out whether a time is finer than a microsecond, then hands that answer on with
 * the cutting function.
 */
#include "federation/records/occurrence.hpp"

namespace quarn::federation {
namespace {

void truncate_times(IdentityOccurrence& r) {
  truncate_time(r.asserted_at);
  truncate_time(r.valid_until);
}

template <class R>
void truncate_removal_times(R& r) {
  // Only the branch that fits R is instantiated. A type without revoked_at must have removed_at,
  // or this does not compile.
  if constexpr (requires { r.revoked_at; }) {
    truncate_time(r.revoked_at);
  } else {
    truncate_time(r.removed_at);
  }
  truncate_time(r.effective_at);
}

template <class R>
RowHash removal_row_hash(const R& r) {
  // Has to test the same two times that truncate_removal_times cuts, so a time added to one
  // belongs in the other.
  bool finer = false;
  if constexpr (requires { r.revoked_at; }) {
    finer = any_sub_micros(r.revoked_at, r.effective_at);
  } else {
    finer = any_sub_micros(r.removed_at, r.effective_at);
  }
  return row_hash_of_record(r, finer, truncate_removal_times<R>);
}

}  // namespace

std::string identity_occurrence_to_json(const IdentityOccurrence& occurrence) { return json::encode(occurrence); }

Result<IdentityOccurrence, std::string> read_identity_occurrence(std::string_view text) {
  auto occurrence = json::decode<IdentityOccurrence>(text);
  // Callers get the message as a plain string here, not the error object that
  // signed_key_record_from_json passes on.
  if (!occurrence) return fail(occurrence.error().message());
  return std::move(*occurrence);
}

RowHash identity_occurrence_row_hash(const IdentityOccurrence& r) {
  return row_hash_of_record(r, any_sub_micros(r.asserted_at, r.valid_until), truncate_times);
}

std::string identity_occurrence_revocation_to_json(const IdentityOccurrenceRevocation& r) { return json::encode(r); }
std::string family_membership_revocation_to_json(const FamilyMembershipRevocation& r) { return json::encode(r); }
std::string community_membership_revocation_to_json(const CommunityMembershipRevocation& r) {
  return json::encode(r);
}

RowHash identity_occurrence_revocation_row_hash(const IdentityOccurrenceRevocation& r) { return removal_row_hash(r); }
RowHash family_membership_revocation_row_hash(const FamilyMembershipRevocation& r) { return removal_row_hash(r); }
RowHash community_membership_revocation_row_hash(const CommunityMembershipRevocation& r) {
  return removal_row_hash(r);
}

void cut_times_to_micros(IdentityOccurrence& record) { truncate_times(record); }
void cut_times_to_micros(IdentityOccurrenceRevocation& record) { truncate_removal_times(record); }
void cut_times_to_micros(FamilyMembershipRevocation& record) { truncate_removal_times(record); }
void cut_times_to_micros(CommunityMembershipRevocation& record) { truncate_removal_times(record); }

}  // namespace quarn::federation
