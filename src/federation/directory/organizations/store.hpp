// The storage steps of organizations, memberships and partner records, one definition per dialect
// (sqlite.cpp, postgres.cpp). Every check and decision is made once, in store.cpp; these functions
// bind, run and decode.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "federation/directory/directory.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::federation::org_rows {

using SqliteBackend = store::SqliteBackend;
using PgBackend = store::pg::PostgresBackend;

// One insert per attestation_id: a repeated id leaves the stored row and succeeds. The record's
// row hash is already computed.
DirResult<void> insert_organization(SqliteBackend& backend, const Organization& record);
DirResult<void> insert_organization(PgBackend& backend, const Organization& record);
DirResult<void> insert_org_membership(SqliteBackend& backend, const OrgMembership& record);
DirResult<void> insert_org_membership(PgBackend& backend, const OrgMembership& record);

// The revisions stored for the licence are read and `decide` judges them, then the record is
// inserted, as one locked step: SQLite BEGIN IMMEDIATE around both, PostgreSQL one transaction on
// one client under an advisory lock of the licence id. Overlapping admissions of one licence are
// ordered. Only the revision column is read: the decision needs nothing else of the history.
using RevisionRule = std::function<DirResult<void>(std::span<const std::uint64_t> stored_revisions)>;
DirResult<void> admit_partner_record(SqliteBackend& backend, const SignedPartnerRecord& record,
                                     const RevisionRule& decide);
DirResult<void> admit_partner_record(PgBackend& backend, const SignedPartnerRecord& record,
                                     const RevisionRule& decide);

// Histories: every row of the identifier, ascending attestation_id (bytewise on both backends).
DirResult<std::vector<Organization>> organizations_for(SqliteBackend& backend, std::string_view org_id);
DirResult<std::vector<Organization>> organizations_for(PgBackend& backend, std::string_view org_id);
DirResult<std::vector<OrgMembership>> org_memberships_for(SqliteBackend& backend, std::string_view org_id);
DirResult<std::vector<OrgMembership>> org_memberships_for(PgBackend& backend, std::string_view org_id);
DirResult<std::vector<PartnerRecord>> partner_records_for(SqliteBackend& backend, std::string_view license_id);
DirResult<std::vector<PartnerRecord>> partner_records_for(PgBackend& backend, std::string_view license_id);

// Pages by (asserted_at, attestation_id): rows asserted after `since` (all when absent), at most
// `limit` of them (`since`); and the rest of one run of equal asserted_at after a given
// attestation_id (`run`), which the caller appends to a full page so that no page ends inside a run.
enum class Listed : std::uint8_t { Organizations, Memberships, PartnerRecords, SignedPartnerRecords };

template <Listed L>
struct ListedRow;
template <>
struct ListedRow<Listed::Organizations> {
  using type = Organization;
};
template <>
struct ListedRow<Listed::Memberships> {
  using type = OrgMembership;
};
template <>
struct ListedRow<Listed::PartnerRecords> {
  using type = PartnerRecord;
};
template <>
struct ListedRow<Listed::SignedPartnerRecords> {
  using type = SignedPartnerRecord;
};
template <Listed L>
using Row = typename ListedRow<L>::type;

template <Listed L>
DirResult<std::vector<Row<L>>> since(SqliteBackend& b, std::optional<Timestamp> since, std::uint32_t limit);
template <Listed L>
DirResult<std::vector<Row<L>>> since(PgBackend& b, std::optional<Timestamp> since, std::uint32_t limit);
template <Listed L>
DirResult<std::vector<Row<L>>> run(SqliteBackend& b, Timestamp at, std::string_view after_id);
template <Listed L>
DirResult<std::vector<Row<L>>> run(PgBackend& b, Timestamp at, std::string_view after_id);

// A membership page written as JSON while it is read: the rows' objects joined by commas, their
// number, and the last row's (asserted_at, attestation_id), where the run extension starts. Each
// object is what the row's decoded record writes; a row the decoder refuses fails the page alike.
struct JsonPage {
  std::string items;
  std::uint32_t count = 0;
  Timestamp last_asserted_at;
  std::string last_attestation_id;
  // False when the step read one row past a full page and found it later than the page's last row
  // (or found none): then no row beyond the page shares that time and the run needs no statement.
  bool run_may_follow = true;
};
DirResult<void> memberships_since_json(SqliteBackend& b, std::optional<Timestamp> since, std::uint32_t limit,
                                       JsonPage& page);
DirResult<void> memberships_since_json(PgBackend& b, std::optional<Timestamp> since, std::uint32_t limit,
                                       JsonPage& page);
DirResult<void> memberships_run_json(SqliteBackend& b, Timestamp at, std::string_view after_id, JsonPage& page);
DirResult<void> memberships_run_json(PgBackend& b, Timestamp at, std::string_view after_id, JsonPage& page);

}  // namespace quarn::federation::org_rows
