// PostgreSQL steps of organizations, memberships and partner records. Same order and names as
// sqlite.cpp. Envelopes go to json columns as their compact text, so both backends give the same
// bytes back; text order is bytewise (COLLATE "C"), as on SQLite.
#include <limits>

#include "federation/directory/organizations/store.hpp"
#include "federation/rows/rows.hpp"
#include "json/writer.hpp"
#include "store/federation/pg_columns.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"
#include "util/fmt.hpp"

namespace quarn::federation::org_rows {
namespace {

namespace pg = store::pg;
using Session = pg::PgSession<FederationError>;
using Sql = pg::PgDialect;

constexpr std::string_view kInsertOrganization =
    "INSERT INTO quarnvorn.federation_organizations (attestation_id, org_id, name, org_type, parent_org_id, "
    "partner_id, status, asserted_at, valid_until, attesting_key_id, signed_envelope, ed25519_signature_base64, "
    "mldsa65_signature_base64, withdrawn_at, dizoziz_row_hash) "
    "VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15) ON CONFLICT (attestation_id) DO NOTHING";

constexpr std::string_view kInsertMembership =
    "INSERT INTO quarnvorn.federation_org_memberships (attestation_id, user_id, org_id, role, status, asserted_at, "
    "valid_until, attesting_key_id, signed_envelope, ed25519_signature_base64, mldsa65_signature_base64, "
    "withdrawn_at, dizoziz_row_hash) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13) "
    "ON CONFLICT (attestation_id) DO NOTHING";

constexpr std::string_view kInsertPartnerRecord =
    "INSERT INTO quarnvorn.federation_partner_records (attestation_id, license_id, partner_id, org_id, "
    "license_type, max_autonomy_tier, requires_supervisor, deployment_limit, offline_grace_hours, status, revision, "
    "issued_at, expires_at, asserted_at, signed_envelope, withdrawn_at, dizoziz_row_hash, steward_signatures, "
    "threshold) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18,$19) "
    "ON CONFLICT (attestation_id) DO NOTHING";

// Admissions of one licence wait for each other from the revision lookup to the commit.
constexpr std::string_view kLicenceLock = "SELECT pg_advisory_xact_lock(hashtextextended($1, 3408))";

constexpr std::string_view kRevisionsOf =
    "SELECT revision FROM quarnvorn.federation_partner_records WHERE license_id = $1";

constexpr std::string_view kOrganizationsFor =
    "SELECT * FROM quarnvorn.federation_organizations WHERE org_id = $1 ORDER BY attestation_id COLLATE \"C\" ASC";
constexpr std::string_view kMembershipsFor =
    "SELECT * FROM quarnvorn.federation_org_memberships WHERE org_id = $1 ORDER BY attestation_id COLLATE \"C\" ASC";
constexpr std::string_view kPartnerRecordsFor =
    "SELECT * FROM quarnvorn.federation_partner_records WHERE license_id = $1 "
    "ORDER BY attestation_id COLLATE \"C\" ASC";

// A listing since a time and one from the start are two statements: written as one, with "no
// time" as an OR in the condition, the index could only order the rows, not seek to the time,
// and a page far into the table first read every row before it.
constexpr std::string_view kOrganizationsSince =
    "SELECT * FROM quarnvorn.federation_organizations WHERE asserted_at > $1::timestamptz "
    "ORDER BY asserted_at ASC, attestation_id COLLATE \"C\" ASC LIMIT $2";
constexpr std::string_view kOrganizationsFromStart =
    "SELECT * FROM quarnvorn.federation_organizations WHERE $1::timestamptz IS NULL "
    "ORDER BY asserted_at ASC, attestation_id COLLATE \"C\" ASC LIMIT $2";
constexpr std::string_view kMembershipsSince =
    "SELECT * FROM quarnvorn.federation_org_memberships WHERE asserted_at > $1::timestamptz "
    "ORDER BY asserted_at ASC, attestation_id COLLATE \"C\" ASC LIMIT $2";
constexpr std::string_view kMembershipsFromStart =
    "SELECT * FROM quarnvorn.federation_org_memberships WHERE $1::timestamptz IS NULL "
    "ORDER BY asserted_at ASC, attestation_id COLLATE \"C\" ASC LIMIT $2";
constexpr std::string_view kPartnerRecordsSince =
    "SELECT * FROM quarnvorn.federation_partner_records WHERE asserted_at > $1::timestamptz "
    "ORDER BY asserted_at ASC, attestation_id COLLATE \"C\" ASC LIMIT $2";
constexpr std::string_view kPartnerRecordsFromStart =
    "SELECT * FROM quarnvorn.federation_partner_records WHERE $1::timestamptz IS NULL "
    "ORDER BY asserted_at ASC, attestation_id COLLATE \"C\" ASC LIMIT $2";

constexpr std::string_view kOrganizationsRun =
    "SELECT * FROM quarnvorn.federation_organizations WHERE asserted_at = $1 "
    "AND attestation_id COLLATE \"C\" > $2 ORDER BY attestation_id COLLATE \"C\" ASC";
constexpr std::string_view kMembershipsRun =
    "SELECT * FROM quarnvorn.federation_org_memberships WHERE asserted_at = $1 "
    "AND attestation_id COLLATE \"C\" > $2 ORDER BY attestation_id COLLATE \"C\" ASC";
constexpr std::string_view kPartnerRecordsRun =
    "SELECT * FROM quarnvorn.federation_partner_records WHERE asserted_at = $1 "
    "AND attestation_id COLLATE \"C\" > $2 ORDER BY attestation_id COLLATE \"C\" ASC";

template <class F, class... A>
auto read_all(PgBackend& backend, std::string_view op, std::string_view sql, F decode, A&&... args)
    -> DirResult<std::vector<typename Session::template decoded_t<F>>> {
  auto s = Session::checkout_with_retry(backend);
  if (!s) return fail(std::move(s.error()));
  return s->all(op, sql, decode, std::forward<A>(args)...);
}

pg::PgParam since_param(const std::optional<Timestamp>& since) { return Sql::time(since); }
pg::PgParam limit_param(std::uint32_t limit) { return pg::int8(static_cast<std::int64_t>(limit)); }

// What a paged listing reads: its operation's name (the prefix of its failures), its two
// statements and its row decoder.
template <class Decode>
struct Table {
  std::string_view op;
  std::string_view since;
  std::string_view from_start;
  std::string_view run;
  Decode decode;
};
template <class Decode>
Table(std::string_view, std::string_view, std::string_view, std::string_view, Decode) -> Table<Decode>;

template <Listed L>
constexpr auto table() {
  namespace fed = federation::rows;
  if constexpr (L == Listed::Organizations) {
    return Table{"list_organizations_since", kOrganizationsSince, kOrganizationsFromStart,
                 kOrganizationsRun, &fed::pg_row_to_organization};
  } else if constexpr (L == Listed::Memberships) {
    return Table{"list_org_memberships_since", kMembershipsSince, kMembershipsFromStart,
                 kMembershipsRun, &fed::pg_row_to_org_membership};
  } else if constexpr (L == Listed::PartnerRecords) {
    return Table{"list_partner_records_since", kPartnerRecordsSince, kPartnerRecordsFromStart,
                 kPartnerRecordsRun,
                 &fed::pg_row_to_partner_record};
  } else {
    return Table{"list_signed_partner_records_since", kPartnerRecordsSince, kPartnerRecordsFromStart,
                 kPartnerRecordsRun,
                 &fed::pg_row_to_signed_partner_record};
  }
}

}  // namespace

DirResult<void> insert_organization(PgBackend& backend, const Organization& r) {
  const std::string envelope = json::to_text(r.signed_envelope);
  auto s = Session::checkout_with_retry(backend);
  if (!s) return fail(std::move(s.error()));
  auto done = s->exec("insert organization", kInsertOrganization, r.attestation_id, r.org_id, r.name, r.org_type,
                      r.parent_org_id, r.partner_id, r.status, Sql::time(r.asserted_at), Sql::time(r.valid_until),
                      r.attesting_key_id, Sql::json(envelope), r.ed25519_signature_base64, r.mldsa65_signature_base64,
                      Sql::time(r.withdrawn_at), r.dizoziz_row_hash);
  if (!done) return fail(std::move(done.error()));
  return {};
}

DirResult<void> insert_org_membership(PgBackend& backend, const OrgMembership& r) {
  const std::string envelope = json::to_text(r.signed_envelope);
  auto s = Session::checkout_with_retry(backend);
  if (!s) return fail(std::move(s.error()));
  auto done = s->exec("insert org_membership", kInsertMembership, r.attestation_id, r.user_id, r.org_id, r.role,
                      r.status, Sql::time(r.asserted_at), Sql::time(r.valid_until), r.attesting_key_id,
                      Sql::json(envelope), r.ed25519_signature_base64, r.mldsa65_signature_base64,
                      Sql::time(r.withdrawn_at), r.dizoziz_row_hash);
  if (!done) return fail(std::move(done.error()));
  return {};
}

DirResult<void> admit_partner_record(PgBackend& backend, const SignedPartnerRecord& signed_record,
                                     const RevisionRule& decide) {
  const PartnerRecord& r = signed_record.partner_record;
  const std::string envelope = json::to_text(r.signed_envelope);
  const std::string signatures = json::encode(signed_record.steward_signatures);
  auto s = Session::checkout_with_retry(backend);
  if (!s) return fail(std::move(s.error()));
  // One client, one transaction: the advisory lock of the licence is held from the revision
  // lookup to the commit of the insert.
  return s->transaction("insert partner_record", [&](Session& tx) -> DirResult<void> {
    if (auto locked = tx.exec("insert partner_record", kLicenceLock, r.license_id); !locked)
      return fail(std::move(locked.error()));
    // The column holds the revision's 64 bits as a signed integer.
    auto stored = tx.all(
        "list_partner_records_for", kRevisionsOf,
        [](const pg::PgRow& row) -> Result<std::uint64_t, pg::PgError> {
          auto v = row.i64("revision");
          if (!v) return fail(std::move(v.error()));
          return static_cast<std::uint64_t>(*v);
        },
        r.license_id);
    if (!stored) return fail(std::move(stored.error()));
    if (auto ok = decide(*stored); !ok) return ok;
    auto done = tx.exec("insert partner_record", kInsertPartnerRecord, r.attestation_id, r.license_id, r.partner_id,
                        r.org_id, r.license_type, r.max_autonomy_tier, r.requires_supervisor,
                        static_cast<std::int64_t>(r.deployment_limit), static_cast<std::int64_t>(r.offline_grace_hours),
                        r.status, static_cast<std::int64_t>(r.revision), Sql::time(r.issued_at),
                        Sql::time(r.expires_at), Sql::time(r.asserted_at), Sql::json(envelope),
                        Sql::time(r.withdrawn_at), r.dizoziz_row_hash, pg::jsonb(signatures),
                        static_cast<std::int32_t>(static_cast<std::uint32_t>(signed_record.threshold)));
    if (!done) return fail(std::move(done.error()));
    return {};
  });
}

DirResult<std::vector<Organization>> organizations_for(PgBackend& backend, std::string_view org_id) {
  return read_all(backend, "list_organizations_for", kOrganizationsFor, rows::pg_row_to_organization, org_id);
}

DirResult<std::vector<OrgMembership>> org_memberships_for(PgBackend& backend, std::string_view org_id) {
  return read_all(backend, "list_org_memberships_for", kMembershipsFor, rows::pg_row_to_org_membership, org_id);
}

DirResult<std::vector<PartnerRecord>> partner_records_for(PgBackend& backend, std::string_view license_id) {
  return read_all(backend, "list_partner_records_for", kPartnerRecordsFor, rows::pg_row_to_partner_record,
                  license_id);
}

template <Listed L>
DirResult<std::vector<Row<L>>> since(PgBackend& b, std::optional<Timestamp> since, std::uint32_t limit) {
  constexpr auto t = table<L>();
  return read_all(b, t.op, since ? t.since : t.from_start, t.decode, since_param(since), limit_param(limit));
}

template <Listed L>
DirResult<std::vector<Row<L>>> run(PgBackend& b, Timestamp at, std::string_view after_id) {
  constexpr auto t = table<L>();
  return read_all(b, t.op, t.run, t.decode, Sql::time(at), after_id);
}

#define QUARN_ORG_LISTED(L)                                                                                 \
  template DirResult<std::vector<Row<L>>> since<L>(PgBackend&, std::optional<Timestamp>, std::uint32_t); \
  template DirResult<std::vector<Row<L>>> run<L>(PgBackend&, Timestamp, std::string_view);
QUARN_ORG_LISTED(Listed::Organizations)
QUARN_ORG_LISTED(Listed::Memberships)
QUARN_ORG_LISTED(Listed::PartnerRecords)
QUARN_ORG_LISTED(Listed::SignedPartnerRecords)
#undef QUARN_ORG_LISTED

namespace {

// Appends the rows `sql` answers to the page, at most `write_limit` of them, and keeps the last
// one's key, read from the last row after the rows (every row's key columns have already been read
// by its decoder). A row past `write_limit` is not written: it tells whether the run of the
// last row's asserted_at goes on beyond the page (page.run_may_follow). Each row is decoded and
// its record written.
template <class... A>
DirResult<void> append_membership_rows(PgBackend& backend, std::string_view sql, JsonPage& page,
                                       std::uint32_t write_limit, A&&... args) {
  constexpr std::string_view op = "list_org_memberships_since";
  auto s = Session::checkout_with_retry(backend);
  if (!s) return fail(std::move(s.error()));
  std::optional<pg::PgRow> last;
  std::uint32_t written = 0;
  auto rows = s->each(
      op, sql,
      [&](const pg::PgRow& row) -> DirResult<void> {
        if (written == write_limit && last) {
          // Both times are in the result's own binary form: equal bytes are equal instants.
          const int at = row.column_index("asserted_at");
          if (at < 0) return fail(FederationError::backend(fmt::concat(op, ": no asserted_at column")));
          const pg::PgRow::Raw next = row.raw(at), mine = last->raw(at);
          page.run_may_follow = next.data == nullptr || mine.data == nullptr ||
                                std::string_view(next.data, next.length) == std::string_view(mine.data, mine.length);
          return {};
        }
        if (page.count > 0) page.items.push_back(',');
        if (auto ok = rows::pg_append_org_membership_json(row, page.items); !ok) return ok;
        last = row;
        ++page.count;
        ++written;
        return {};
      },
      std::forward<A>(args)...);
  if (!rows) return rows;
  if (last) {
    auto at = store::fed::pg_fed_col_datetime(*last, "asserted_at");
    if (!at) return fail(std::move(at.error()));
    auto id = store::fed::pg_fed_col_string(*last, "attestation_id");
    if (!id) return fail(std::move(id.error()));
    page.last_asserted_at = *at;
    page.last_attestation_id = std::move(*id);
  }
  return {};
}

}  // namespace

// One row past a full page is read with it: when that row is later than the page's last (or there
// is none), the run of the last row's time ends inside the page and costs no second statement.
DirResult<void> memberships_since_json(PgBackend& b, std::optional<Timestamp> since, std::uint32_t limit,
                                       JsonPage& page) {
  const std::string_view sql = since ? kMembershipsSince : kMembershipsFromStart;
  if (limit == 0) {
    return append_membership_rows(b, sql, page, std::numeric_limits<std::uint32_t>::max(),
                                  since_param(since), limit_param(0));
  }
  page.run_may_follow = false;
  return append_membership_rows(b, sql, page, limit, since_param(since),
                                pg::int8(static_cast<std::int64_t>(limit) + 1));
}

DirResult<void> memberships_run_json(PgBackend& b, Timestamp at, std::string_view after_id, JsonPage& page) {
  return append_membership_rows(b, kMembershipsRun, page, std::numeric_limits<std::uint32_t>::max(), Sql::time(at),
                                after_id);
}

}  // namespace quarn::federation::org_rows
