// SQLite steps of organizations, memberships and partner records (store.hpp): the statements, their
// bindings and row decoding. Times are stored as RFC 3339 text in UTC with "+00:00", whose bytewise
// order is time order, so the paged listings compare and sort the texts.
#include "federation/directory/organizations/store.hpp"
#include "federation/rows/rows.hpp"
#include "json/writer.hpp"
#include "store/federation/sqlite_columns.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::federation::org_rows {
namespace {

using Session = store::SqliteSession<FederationError>;
using Sql = store::SqliteDialect;

// The fifteen placeholders are bound by position in insert_organization, so a column added or
// moved here must move in its argument list too. The conflict clause names attestation_id alone: a
// breach of another constraint still fails the insert.
constexpr const char* kInsertOrganization =
    "INSERT INTO federation_organizations (attestation_id, org_id, name, org_type, parent_org_id, partner_id, "
    "status, asserted_at, valid_until, attesting_key_id, signed_envelope, ed25519_signature_base64, "
    "mldsa65_signature_base64, withdrawn_at, dizoziz_row_hash) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15) ON CONFLICT(attestation_id) DO NOTHING";

// Thirteen columns, bound in this order by insert_org_membership.
constexpr const char* kInsertMembership =
    "INSERT INTO federation_org_memberships (attestation_id, user_id, org_id, role, status, asserted_at, "
    "valid_until, attesting_key_id, signed_envelope, ed25519_signature_base64, mldsa65_signature_base64, "
    "withdrawn_at, dizoziz_row_hash) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13) "
    "ON CONFLICT(attestation_id) DO NOTHING";

// The last two columns, steward_signatures and threshold, come from the signed wrapper; the
// seventeen before them come from the partner record inside it. Keeping both in one row lets the
// plain and the signed listing read the same table.
constexpr const char* kInsertPartnerRecord =
    "INSERT INTO federation_partner_records (attestation_id, license_id, partner_id, org_id, license_type, "
    "max_autonomy_tier, requires_supervisor, deployment_limit, offline_grace_hours, status, revision, issued_at, "
    "expires_at, asserted_at, signed_envelope, withdrawn_at, dizoziz_row_hash, steward_signatures, threshold) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19) "
    "ON CONFLICT(attestation_id) DO NOTHING";

// Answers one column, which admit_partner_record reads as column 0. The order of the rows is left
// open, so the revision rule must not depend on it.
constexpr const char* kRevisionsOf = "SELECT revision FROM federation_partner_records WHERE license_id = ?1";

constexpr const char* kOrganizationsFor =
    "SELECT * FROM federation_organizations WHERE org_id = ?1 ORDER BY attestation_id ASC";
constexpr const char* kMembershipsFor =
    "SELECT * FROM federation_org_memberships WHERE org_id = ?1 ORDER BY attestation_id ASC";
constexpr const char* kPartnerRecordsFor =
    "SELECT * FROM federation_partner_records WHERE license_id = ?1 ORDER BY attestation_id ASC";

// A listing since a time and one from the start are two statements: written as one, with "no
// time" as an OR in the condition, the index could only order the rows, not seek to the time,
// and a page far into the table first read every row before it.
constexpr const char* kOrganizationsSince =
    "SELECT * FROM federation_organizations WHERE asserted_at > ?1 "
    "ORDER BY asserted_at ASC, attestation_id ASC LIMIT ?2";
// Takes the same two parameters as the statement with a time, so one call can bind either. An
// absent time is bound as NULL, which makes the condition true for every row; a time bound here by
// mistake would answer no rows at all.
constexpr const char* kOrganizationsFromStart =
    "SELECT * FROM federation_organizations WHERE ?1 IS NULL "
    "ORDER BY asserted_at ASC, attestation_id ASC LIMIT ?2";
constexpr const char* kMembershipsSince =
    "SELECT * FROM federation_org_memberships WHERE asserted_at > ?1 "
    "ORDER BY asserted_at ASC, attestation_id ASC LIMIT ?2";
constexpr const char* kMembershipsFromStart =
    "SELECT * FROM federation_org_memberships WHERE ?1 IS NULL "
    "ORDER BY asserted_at ASC, attestation_id ASC LIMIT ?2";
constexpr const char* kPartnerRecordsSince =
    "SELECT * FROM federation_partner_records WHERE asserted_at > ?1 "
    "ORDER BY asserted_at ASC, attestation_id ASC LIMIT ?2";
constexpr const char* kPartnerRecordsFromStart =
    "SELECT * FROM federation_partner_records WHERE ?1 IS NULL "
    "ORDER BY asserted_at ASC, attestation_id ASC LIMIT ?2";

// The equality compares stored text, so ?1 must be written by the same Sql::time that wrote the
// column. There is no LIMIT: the rest of a run has to come back whole, however long it is, or the
// page would still end inside it.
constexpr const char* kOrganizationsRun =
    "SELECT * FROM federation_organizations WHERE asserted_at = ?1 AND attestation_id > ?2 "
    "ORDER BY attestation_id ASC";
constexpr const char* kMembershipsRun =
    "SELECT * FROM federation_org_memberships WHERE asserted_at = ?1 AND attestation_id > ?2 "
    "ORDER BY attestation_id ASC";
constexpr const char* kPartnerRecordsRun =
    "SELECT * FROM federation_partner_records WHERE asserted_at = ?1 AND attestation_id > ?2 "
    "ORDER BY attestation_id ASC";

// Runs one SELECT under the session lock and decodes its rows into a vector whose element type
// follows from the decoder. The arguments after the decoder are bound in order as ?1, ?2 and so
// on. A failed lock returns before any statement runs.
template <class F>
auto read_all(SqliteBackend& backend, const char* op, const char* sql, F decode, const auto&... args)
    -> DirResult<std::vector<typename Session::template decoded_t<F>>> {
  auto s = Session::lock(backend, op);
  if (!s) return fail(std::move(s.error()));
  return s->all(store::StepNames::same(op), sql, decode, args...);
}

// Keeps an absent time absent, which is what the from-start statements test for.
std::optional<std::string> since_text(const std::optional<Timestamp>& since) { return Sql::time(since); }

// What a paged listing reads: its operation's name (the prefix of its failures), its two
// statements and its row decoder.
template <class Decode>
struct Table {
  const char* op;
  // Binds the time as ?1 and the limit as ?2, like the from-start statement below it.
  const char* since;
  const char* from_start;
  // Binds a time and an attestation_id in place of a time and a limit.
  const char* run;
  Decode decode;
};
// Lets table() write Table{...} and have the decoder's type deduced from the function pointer.
template <class Decode>
Table(const char*, const char*, const char*, const char*, Decode) -> Table<Decode>;

// Chooses the entry at compile time. Each decoder has its own pointer type, so the branches return
// different Table types; this compiles only because `if constexpr` drops the branches not taken.
// since and run both start from this entry, so a listing's page and its extension share one
// decoder.
template <Listed L>
constexpr auto table() {
  namespace fed = federation::rows;
  if constexpr (L == Listed::Organizations) {
    return Table{"list_organizations_since", kOrganizationsSince, kOrganizationsFromStart,
                 kOrganizationsRun, &fed::sqlite_row_to_organization};
  } else if constexpr (L == Listed::Memberships) {
    return Table{"list_org_memberships_since", kMembershipsSince, kMembershipsFromStart,
                 kMembershipsRun, &fed::sqlite_row_to_org_membership};
  } else if constexpr (L == Listed::PartnerRecords) {
    return Table{"list_partner_records_since", kPartnerRecordsSince, kPartnerRecordsFromStart,
                 kPartnerRecordsRun,
                 &fed::sqlite_row_to_partner_record};
  } else {
    // Reads the same rows through the same statements as the plain partner listing; only the
    // operation name and the decoder differ, and this decoder yields the signatures and threshold
    // as well.
    return Table{"list_signed_partner_records_since", kPartnerRecordsSince, kPartnerRecordsFromStart,
                 kPartnerRecordsRun,
                 &fed::sqlite_row_to_signed_partner_record};
  }
}

}  // namespace

DirResult<void> insert_organization(SqliteBackend& backend, const Organization& r) {
  // The envelope is turned into text before the lock is taken, so that work does not lengthen the
  // time the session is held.
  const std::string envelope = json::to_text(r.signed_envelope);
  auto s = Session::lock(backend, "insert organization");
  if (!s) return fail(std::move(s.error()));
  // The arguments follow the column order of kInsertOrganization one for one. Several neighbours
  // are texts, so a swapped pair would compile and store values in the wrong columns.
  auto done = s->exec(store::StepNames::same("insert organization"), kInsertOrganization, r.attestation_id, r.org_id,
                      r.name, r.org_type, r.parent_org_id, r.partner_id, r.status, Sql::time(r.asserted_at),
                      Sql::time(r.valid_until), r.attesting_key_id, envelope, r.ed25519_signature_base64,
                      r.mldsa65_signature_base64, Sql::time(r.withdrawn_at), r.dizoziz_row_hash);
  // A row skipped by the conflict clause is not an error, so success does not tell the caller
  // whether a new row was written.
  if (!done) return fail(std::move(done.error()));
  return {};
}

DirResult<void> insert_org_membership(SqliteBackend& backend, const OrgMembership& r) {
  // Same steps as insert_organization: text first, then the lock, then a single insert.
  const std::string envelope = json::to_text(r.signed_envelope);
  auto s = Session::lock(backend, "insert org_membership");
  if (!s) return fail(std::move(s.error()));
  auto done =
      s->exec(store::StepNames::same("insert org_membership"), kInsertMembership, r.attestation_id, r.user_id, r.org_id,
              r.role, r.status, Sql::time(r.asserted_at), Sql::time(r.valid_until), r.attesting_key_id, envelope,
              r.ed25519_signature_base64, r.mldsa65_signature_base64, Sql::time(r.withdrawn_at), r.dizoziz_row_hash);
  if (!done) return fail(std::move(done.error()));
  return {};
}

DirResult<void> admit_partner_record(SqliteBackend& backend, const SignedPartnerRecord& signed_record,
                                     const RevisionRule& decide) {
  // A reference into signed_record, which the caller keeps alive until the transaction has
  // returned.
  const PartnerRecord& r = signed_record.partner_record;
  const std::string envelope = json::to_text(r.signed_envelope);
  // The signatures are stored as one JSON text in the row, encoded before the lock like the
  // envelope.
  const std::string signatures = json::encode(signed_record.steward_signatures);
  auto s = Session::lock(backend, "insert partner_record");
  if (!s) return fail(std::move(s.error()));
  // The revision lookup and the insert hold the write lock together, so no other admission of the
  // licence stores between them.
  return s->transaction("insert partner_record", [&](Session& tx) -> DirResult<void> {
    // The column holds the revision's 64 bits as a signed integer.
    auto stored = tx.all(
        store::StepNames::same("list_partner_records_for"), kRevisionsOf,
        [](store::SqliteRow& row) -> Result<std::uint64_t, store::SqliteError> {
          // The cast undoes the one made at the insert, so the whole unsigned range survives:
          // revision 18446744073709551615 is stored as -1 and read back as 18446744073709551615.
          // Revisions from 2^63 up are therefore negative in the table, and comparing or sorting
          // them in SQL would give the wrong order; the rule compares the unsigned values instead.
          auto v = row.i64(0);
          if (!v) return fail(std::move(v.error()));
          return static_cast<std::uint64_t>(*v);
        },
        r.license_id);
    // Without the stored revisions there is nothing to judge by, so a failed lookup ends the
    // admission.
    if (!stored) return fail(std::move(stored.error()));
    // A refusal leaves before the insert and reaches the caller with the rule's own error. The
    // rule also runs for a record sent again, whose own revision is by then among the stored ones,
    // so the conflict clause of the insert matters only once the rule has passed.
    if (auto ok = decide(*stored); !ok) return ok;
    // Integers are bound as signed 64-bit values and the supervisor flag as 1 or 0. `signatures`
    // and the threshold come last, as in kInsertPartnerRecord.
    auto done = tx.exec(store::StepNames::same("insert partner_record"), kInsertPartnerRecord, r.attestation_id,
                        r.license_id, r.partner_id, r.org_id, r.license_type, r.max_autonomy_tier,
                        static_cast<std::int64_t>(r.requires_supervisor ? 1 : 0),
                        static_cast<std::int64_t>(r.deployment_limit), static_cast<std::int64_t>(r.offline_grace_hours),
                        r.status, static_cast<std::int64_t>(r.revision), Sql::time(r.issued_at),
                        Sql::time(r.expires_at), Sql::time(r.asserted_at), envelope, Sql::time(r.withdrawn_at),
                        r.dizoziz_row_hash, signatures, static_cast<std::int64_t>(signed_record.threshold));
    if (!done) return fail(std::move(done.error()));
    return {};
  });
}

DirResult<std::vector<Organization>> organizations_for(SqliteBackend& backend, std::string_view org_id) {
  return read_all(backend, "list_organizations_for", kOrganizationsFor, rows::sqlite_row_to_organization, org_id);
}

// Serves the public listing and also the admission of organizations and memberships, which judges
// the author's authority by these rows.
DirResult<std::vector<OrgMembership>> org_memberships_for(SqliteBackend& backend, std::string_view org_id) {
  return read_all(backend, "list_org_memberships_for", kMembershipsFor, rows::sqlite_row_to_org_membership,
                  org_id);
}

// Decodes to the bare record: the signatures and threshold stored in the row are not part of this
// result.
DirResult<std::vector<PartnerRecord>> partner_records_for(SqliteBackend& backend, std::string_view license_id) {
  return read_all(backend, "list_partner_records_for", kPartnerRecordsFor, rows::sqlite_row_to_partner_record,
                  license_id);
}

// The comparison with the time is strict, so a caller passes the last asserted_at it saw and does
// not get that row again. The limit is widened to 64 bits so that 4294967295 stays positive;
// SQLite reads a negative LIMIT as no limit.
template <Listed L>
DirResult<std::vector<Row<L>>> since(SqliteBackend& b, std::optional<Timestamp> since, std::uint32_t limit) {
  constexpr auto t = table<L>();
  return read_all(b, t.op, since ? t.since : t.from_start, t.decode, since_text(since),
                  static_cast<std::int64_t>(limit));
}

// after_id must belong to a row asserted at `at`: the statement returns only the rows of that same
// time with a greater id.
template <Listed L>
DirResult<std::vector<Row<L>>> run(SqliteBackend& b, Timestamp at, std::string_view after_id) {
  constexpr auto t = table<L>();
  return read_all(b, t.op, t.run, t.decode, Sql::time(at), after_id);
}

// The templates are defined in this file, so callers elsewhere link only against the
// instantiations made here. A new Listed value needs a line below, besides its branch in table()
// and its ListedRow.
#define QUARN_ORG_LISTED(L)                                                                                     \
  template DirResult<std::vector<Row<L>>> since<L>(SqliteBackend&, std::optional<Timestamp>, std::uint32_t); \
  template DirResult<std::vector<Row<L>>> run<L>(SqliteBackend&, Timestamp, std::string_view);
QUARN_ORG_LISTED(Listed::Organizations)
QUARN_ORG_LISTED(Listed::Memberships)
QUARN_ORG_LISTED(Listed::PartnerRecords)
QUARN_ORG_LISTED(Listed::SignedPartnerRecords)
#undef QUARN_ORG_LISTED

namespace {

// Appends every row `sql` answers to the page, each decoded and its record written, and keeps the
// last one's key. The key's time is read from the last row's text after the rows: every row's
// asserted_at has already been read as a time by its decoder.
template <class... A>
DirResult<void> append_membership_rows(SqliteBackend& backend, const char* sql, JsonPage& page, const A&... args) {
  constexpr const char* op = "list_org_memberships_since";
  auto s = Session::lock(backend, op);
  if (!s) return fail(std::move(s.error()));
  // Holds the key of the latest row only; it is handed to the page after the loop.
  rows::SqlitePageKey last;
  auto rows = s->each(
      store::StepNames::same(op), sql,
      [&](store::SqliteRow& row) -> Result<void, store::SqliteError> {
        // The test uses the page's count, not one kept for this call, so when a run is appended to
        // a page that already has rows, its first object is also preceded by a comma.
        if (page.count > 0) page.items.push_back(',');
        if (auto ok = rows::sqlite_append_org_membership_json(row, page.items); !ok) return ok;
        if (auto ok = last.keep(row); !ok) return ok;
        // Counted only after the row is written and its key kept. A row that fails stops the loop
        // with its text possibly half written, so the page must be dropped on error.
        ++page.count;
        return {};
      },
      args...);
  if (!rows) return rows;
  // When the statement answers no rows, the page keeps the key it had, so an empty run does not
  // erase the position of the page before it.
  if (!last.empty()) {
    page.last_attestation_id = std::move(last.attestation_id());
    auto time = last.asserted_at();
    if (!time) return fail(FederationError::backend(std::string(op) + ": " + time.error().message));
    page.last_asserted_at = *time;
  }
  return {};
}

}  // namespace

DirResult<void> memberships_since_json(SqliteBackend& b, std::optional<Timestamp> since, std::uint32_t limit,
                                       JsonPage& page) {
  // Picks the statement by the same test as since. run_may_follow is left at true, since no row
  // past the limit is read here, so a full page is followed by the run statement.
  return append_membership_rows(b, since ? kMembershipsSince : kMembershipsFromStart, page, since_text(since),
                                static_cast<std::int64_t>(limit));
}

DirResult<void> memberships_run_json(SqliteBackend& b, Timestamp at, std::string_view after_id, JsonPage& page) {
  // Adds to the page that memberships_since_json filled; its count and text carry on from there.
  return append_membership_rows(b, kMembershipsRun, page, Sql::time(at), after_id);
}

}  // namespace quarn::federation::org_rows
