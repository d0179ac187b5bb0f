// Organizations, memberships and partner records in the directory, one body for both dialects:
// every check runs here, in its order, before the one dialect step that stores or reads.
#include "federation/directory/backends.hpp"
#include "federation/directory/key_registration/key_registration.hpp"
#include "federation/directory/organizations/organizations.hpp"
#include "federation/directory/organizations/store.hpp"
#include "federation/rules/operational.hpp"

namespace quarn::federation {
namespace {

namespace orgs = organizations;

// The checks both organization roads share, in their order: ids over the key-text limit, U+0000,
// clock skew and payment prefixes, the typed fields against the signed envelope, the record's own
// signature, then the author's authority over the organization's stored memberships.
// `memberships_of` reads those.
template <class Record, class Read>
DirResult<void> admit_org_record(Record& record, std::span<const ThresholdMember> key_directory,
                                 std::span<const std::string> root_stewards, Read memberships_of) {
  // These refusals need neither the database nor a signature check, so malformed input is turned
  // away before the costlier steps.
  if (auto ok = orgs::refuse_long_keys_in(record); !ok) return ok;
  if (auto ok = orgs::refuse_nul_in(record); !ok) return ok;
  if (auto ok = orgs::refuse_nul_in(key_directory, "key_directory"); !ok) return ok;
  if (auto ok = orgs::refuse_nul_in(root_stewards, "root_stewards"); !ok) return ok;
  // One reading of the clock serves both the skew check and the authority check, so the two cannot
  // disagree about what is current.
  const Timestamp now = json::now_utc();
  // Changes the caller's record in place. It runs before the checks and before the row hash, so
  // the times that are checked, hashed and stored are the same.
  cut_times_to_micros(record);
  if (auto ok = rules::check_operational_record(record.asserted_at, now, record.signed_envelope); !ok) return ok;
  // The signature below is verified over the envelope, not over the typed fields. This comparison
  // is what ties the fields that get stored to the signed content; without it a valid envelope
  // could accompany different columns.
  if (auto ok = orgs::check_fields_match_envelope(record); !ok) return ok;
  if (auto ok = orgs::verify_record_signature(record.signed_envelope, record.attesting_key_id,
                                              record.ed25519_signature_base64, record.mldsa65_signature_base64,
                                              key_directory);
      !ok)
    return ok;
  // Read only once the signature holds, and for the organization the record names. For a new
  // membership the list does not yet contain the record itself, so its author must draw authority
  // from what is already stored.
  auto memberships = memberships_of(record.org_id);
  if (!memberships) return fail(std::move(memberships.error()));
  // The last check decides the admission; its result is returned as it stands.
  return orgs::org_role_authority_check(record.attesting_key_id, record.org_id, *memberships, now, key_directory,
                                        root_stewards);
}

// The row hash replaces whatever the caller sent.
template <class R>
DirResult<void> set_row_hash(R& record, RowHash hash) {
  // A failed hash leaves the record unchanged, and the callers return before their insert, so no
  // row is stored without its hash.
  if (!hash) return fail(std::move(hash.error()));
  record.dizoziz_row_hash = std::move(*hash);
  return {};
}

// The partner record a listed row is about.
template <class R>
const R& record_of(const R& r) {
  // Returns a reference and copies nothing, so the result lives only as long as the row passed in.
  return r;
}
// For a SignedPartnerRecord this plain function wins over the template, so page_without_cut_run
// can read asserted_at and attestation_id the same way from each listed type.
const PartnerRecord& record_of(const SignedPartnerRecord& r) { return r.partner_record; }

// A full page is extended to the end of the run of equal asserted_at it ends in: the cursor is a
// time alone, so the next page, which starts after that time, would never see the rest of the run.
template <org_rows::Listed L, class Backend>
DirResult<std::vector<org_rows::Row<L>>> page_without_cut_run(Backend& backend, std::optional<Timestamp> since,
                                                              std::uint32_t limit) {
  // With limit 2 and rows at times 10, 20, 20, 20, this reads 10 and the first 20; the run adds
  // the two other 20s, and the page holds four rows. The next page starts after 20 and misses
  // nothing. A page can therefore be longer than the limit.
  auto rows = org_rows::since<L>(backend, since, limit);
  if (!rows) return rows;
  // A short page already reached the end of the table, so no run can follow. The test for zero
  // must come first: an empty result has a size equal to that limit, and the back() below needs at
  // least one row.
  if (limit == 0 || rows->size() < limit) return rows;
  // Refers into the vector, so it may be used only until the push_back below, which can move the
  // elements.
  const auto& last = record_of(rows->back());
  auto rest = org_rows::run<L>(backend, last.asserted_at, last.attestation_id);
  if (!rest) return fail(std::move(rest.error()));
  for (auto& r : *rest) rows->push_back(std::move(r));
  return rows;
}

}  // namespace

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::put_organization(SignedOrganization signed_organization,
                                                            std::span<const ThresholdMember> key_directory,
                                                            std::span<const std::string> root_stewards) {
  // The argument was taken by value, so cutting the times and setting the hash change this
  // function's copy and not the caller's.
  Organization& record = signed_organization.organization;
  // The reader is passed in as a function so that admit_org_record needs no knowledge of the
  // dialect; the type of *backend_ selects the overload.
  auto ok = admit_org_record(record, key_directory, root_stewards,
                             [&](std::string_view org_id) { return org_rows::org_memberships_for(*backend_, org_id); });
  if (!ok) return ok;
  // Must follow admission, which cuts the times, or the hash would cover times that differ from
  // the stored ones.
  if (auto hashed = set_row_hash(record, organization_row_hash(record)); !hashed) return hashed;
  return org_rows::insert_organization(*backend_, record);
}

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::put_org_membership(SignedOrgMembership signed_membership,
                                                              std::span<const ThresholdMember> key_directory,
                                                              std::span<const std::string> root_stewards) {
  OrgMembership& record = signed_membership.org_membership;
  // Authority is judged by the table this record is about to join, through the same checks as for
  // an organization.
  auto ok = admit_org_record(record, key_directory, root_stewards,
                             [&](std::string_view org_id) { return org_rows::org_memberships_for(*backend_, org_id); });
  if (!ok) return ok;
  // Hashes the membership after its times were cut, as for an organization.
  if (auto hashed = set_row_hash(record, org_membership_row_hash(record)); !hashed) return hashed;
  return org_rows::insert_org_membership(*backend_, record);
}

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::put_partner_record(SignedPartnerRecord record,
                                                              std::span<const ThresholdMember> steward_roster) {
  // The order is that of admit_org_record up to the envelope comparison. After it the roads part:
  // the record is verified with its signatures and threshold against the steward roster, and no
  // memberships are read.
  if (auto ok = orgs::refuse_long_keys_in(record); !ok) return ok;
  if (auto ok = orgs::refuse_nul_in(record); !ok) return ok;
  if (auto ok = orgs::refuse_nul_in(steward_roster, "steward_roster"); !ok) return ok;
  PartnerRecord& partner = record.partner_record;
  const Timestamp now = json::now_utc();
  // `partner` is a reference into `record`, so the cut times and the later hash are also seen by
  // the steps that take the whole signed record.
  cut_times_to_micros(partner);
  if (auto ok = rules::check_operational_record(partner.asserted_at, now, partner.signed_envelope); !ok) return ok;
  if (auto ok = orgs::check_fields_match_envelope(partner); !ok) return ok;
  // Comes before the storage step, so a record that fails verification never opens the write
  // transaction.
  if (auto ok = rules::verify_partner_record(record, steward_roster); !ok) return ok;
  // The hash is computed from the partner record alone; the signatures and threshold are not
  // passed to it.
  if (auto hashed = set_row_hash(partner, partner_record_row_hash(partner)); !hashed) return hashed;
  // The rule is handed down and not run here, because the stored revisions must be read under the
  // same lock as the insert. It captures `partner` by reference, which holds because it is called
  // before admit_partner_record returns.
  return org_rows::admit_partner_record(*backend_, record, [&](std::span<const std::uint64_t> stored) {
    return orgs::check_revision_rises(partner, stored);
  });
}

template <class Dialect>
DirResult<std::vector<Organization>> DialectDirectory<Dialect>::list_organizations_for(std::string_view org_id) {
  // The identifier comes straight from the caller and is checked before it is bound. Admission
  // calls the storage step without this check because refuse_nul_in has already run over its
  // record.
  if (auto ok = refuse_nul("org_id", org_id); !ok) return fail(std::move(ok.error()));
  return org_rows::organizations_for(*backend_, org_id);
}

template <class Dialect>
DirResult<std::vector<OrgMembership>> DialectDirectory<Dialect>::list_org_memberships_for(std::string_view org_id) {
  if (auto ok = refuse_nul("org_id", org_id); !ok) return fail(std::move(ok.error()));
  return org_rows::org_memberships_for(*backend_, org_id);
}

template <class Dialect>
DirResult<std::vector<PartnerRecord>> DialectDirectory<Dialect>::list_partner_records_for(
    std::string_view license_id) {
  // Here the history is keyed by the licence, not by the organization.
  if (auto ok = refuse_nul("license_id", license_id); !ok) return fail(std::move(ok.error()));
  return org_rows::partner_records_for(*backend_, license_id);
}

template <class Dialect>
DirResult<std::vector<Organization>> DialectDirectory<Dialect>::list_organizations_since(
    std::optional<Timestamp> since, std::uint32_t limit) {
  // An absent `since` starts at the oldest row. To go on, the caller passes the asserted_at of the
  // last row it received.
  return page_without_cut_run<org_rows::Listed::Organizations>(*backend_, since, limit);
}

template <class Dialect>
DirResult<std::vector<OrgMembership>> DialectDirectory<Dialect>::list_org_memberships_since(
    std::optional<Timestamp> since, std::uint32_t limit) {
  return page_without_cut_run<org_rows::Listed::Memberships>(*backend_, since, limit);
}

template <class Dialect>
DirResult<std::vector<PartnerRecord>> DialectDirectory<Dialect>::list_partner_records_since(
    std::optional<Timestamp> since, std::uint32_t limit) {
  return page_without_cut_run<org_rows::Listed::PartnerRecords>(*backend_, since, limit);
}

template <class Dialect>
DirResult<std::vector<SignedPartnerRecord>> DialectDirectory<Dialect>::list_signed_partner_records_since(
    std::optional<Timestamp> since, std::uint32_t limit) {
  // Pages exactly as the plain partner listing does, over the same rows, with the signatures and
  // threshold kept.
  return page_without_cut_run<org_rows::Listed::SignedPartnerRecords>(*backend_, since, limit);
}

template <class Dialect>
DirResult<std::string> DialectDirectory<Dialect>::list_org_memberships_since_json(std::optional<Timestamp> since,
                                                                                  std::uint32_t limit) {
  // The same page as list_org_memberships_since: a full page is extended to the end of its run.
  org_rows::JsonPage page;
  // Reserves 512 bytes a row plus the two brackets: limit 100 gives 51202 bytes. The row count is
  // capped at 4096, about 2 MiB, so that a huge limit does not claim memory for rows that may not
  // exist; longer text simply grows the string.
  page.items.reserve(static_cast<std::size_t>(std::min<std::uint32_t>(limit, 4096)) * 512 + 2);
  page.items.push_back('[');
  if (auto ok = org_rows::memberships_since_json(*backend_, since, limit, page); !ok) return fail(std::move(ok.error()));
  // The same rule as in page_without_cut_run, with one more way out: a dialect that already knows
  // the run has ended clears run_may_follow and saves the second statement.
  if (limit != 0 && page.count >= limit && page.run_may_follow) {
    // Both parts of the key are copied first, because the call below takes the page for writing
    // and replaces its last key, while after_id is only a view of the text it is given.
    const Timestamp at = page.last_asserted_at;
    const std::string after = page.last_attestation_id;
    if (auto ok = org_rows::memberships_run_json(*backend_, at, after, page); !ok) return fail(std::move(ok.error()));
  }
  // A page without rows ends up as "[]", which is still a valid JSON array.
  page.items.push_back(']');
  // The move is spelled out because a member of a local object is not moved implicitly on return.
  return std::move(page.items);
}

// These members have one body for both dialects; instantiate it for each.
#define QUARN_ORG_INSTANTIATE(D)                                                                                  \
  template DirResult<void> DialectDirectory<D>::put_organization(SignedOrganization, std::span<const ThresholdMember>, \
                                                                 std::span<const std::string>);                    \
  template DirResult<void> DialectDirectory<D>::put_org_membership(                                               \
      SignedOrgMembership, std::span<const ThresholdMember>, std::span<const std::string>);                        \
  template DirResult<void> DialectDirectory<D>::put_partner_record(SignedPartnerRecord,                           \
                                                                   std::span<const ThresholdMember>);             \
  template DirResult<std::vector<Organization>> DialectDirectory<D>::list_organizations_for(std::string_view);    \
  template DirResult<std::vector<OrgMembership>> DialectDirectory<D>::list_org_memberships_for(std::string_view); \
  template DirResult<std::vector<PartnerRecord>> DialectDirectory<D>::list_partner_records_for(std::string_view); \
  template DirResult<std::vector<Organization>> DialectDirectory<D>::list_organizations_since(                    \
      std::optional<Timestamp>, std::uint32_t);                                                                   \
  template DirResult<std::vector<OrgMembership>> DialectDirectory<D>::list_org_memberships_since(                 \
      std::optional<Timestamp>, std::uint32_t);                                                                   \
  template DirResult<std::string> DialectDirectory<D>::list_org_memberships_since_json(std::optional<Timestamp>, \
                                                                                   std::uint32_t);               \
  template DirResult<std::vector<PartnerRecord>> DialectDirectory<D>::list_partner_records_since(                 \
      std::optional<Timestamp>, std::uint32_t);                                                                   \
  template DirResult<std::vector<SignedPartnerRecord>> DialectDirectory<D>::list_signed_partner_records_since(    \
      std::optional<Timestamp>, std::uint32_t);
// Each line needs the storage functions of store.hpp to be defined for that dialect's backend; a
// missing one shows up only when the program is linked.
QUARN_ORG_INSTANTIATE(SqliteDialect)
QUARN_ORG_INSTANTIATE(PostgresDialect)
#undef QUARN_ORG_INSTANTIATE

}  // namespace quarn::federation
