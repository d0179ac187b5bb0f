/*
 * Writes organizations, memberships and partner records as JSON, hashes their rows and cuts their
 * times to microseconds. Each type has its own truncate_times overload, shared by its hash and its
 * public cutter, so both work from one list of times.
 */
#include "federation/records/organization.hpp"

namespace quarn::federation {
namespace {

void truncate_times(Organization& r) {
  truncate_time(r.asserted_at);
  truncate_time(r.valid_until);
  truncate_time(r.withdrawn_at);
}

void truncate_times(OrgMembership& r) {
  truncate_time(r.asserted_at);
  truncate_time(r.valid_until);
  truncate_time(r.withdrawn_at);
}

// A partner record has four times where the other two types have three; of these only withdrawn_at
// may be none.
void truncate_times(PartnerRecord& r) {
  truncate_time(r.issued_at);
  truncate_time(r.expires_at);
  truncate_time(r.asserted_at);
  truncate_time(r.withdrawn_at);
}

}  // namespace

std::string organization_to_json(const Organization& r) { return json::encode(r); }
std::string org_membership_to_json(const OrgMembership& r) { return json::encode(r); }
std::string partner_record_to_json(const PartnerRecord& r) { return json::encode(r); }

// The bare name truncate_times stands for three overloads and has no single type to deduce, so a
// lambda picks the one for this record.
RowHash organization_row_hash(const Organization& r) {
  return row_hash_of_record(r, any_sub_micros(r.asserted_at, r.valid_until, r.withdrawn_at),
                            [](Organization& c) { truncate_times(c); });
}

RowHash org_membership_row_hash(const OrgMembership& r) {
  return row_hash_of_record(r, any_sub_micros(r.asserted_at, r.valid_until, r.withdrawn_at),
                            [](OrgMembership& c) { truncate_times(c); });
}

RowHash partner_record_row_hash(const PartnerRecord& r) {
  return row_hash_of_record(r, any_sub_micros(r.issued_at, r.expires_at, r.asserted_at, r.withdrawn_at),
                            [](PartnerRecord& c) { truncate_times(c); });
}

void cut_times_to_micros(Organization& record) { truncate_times(record); }
void cut_times_to_micros(OrgMembership& record) { truncate_times(record); }
void cut_times_to_micros(PartnerRecord& record) { truncate_times(record); }

}  // namespace quarn::federation
