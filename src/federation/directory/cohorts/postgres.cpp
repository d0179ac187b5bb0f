// PostgreSQL steps of the group version store: supersede and the version chain. Same order and
// names as sqlite.cpp; the decisions are cohorts.cpp's. Each holds one pooled client.
#include "federation/directory/cohorts/cohorts.hpp"
#include "federation/directory/cohorts/store.hpp"
#include "federation/directory/cohorts/quorum_statements.hpp"
#include "federation/directory/revocations/batch/statements.hpp"
#include "federation/rows/key_select.hpp"
#include "federation/rows/rows.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"

namespace quarn::federation {
namespace {

namespace pg = store::pg;
using Session = pg::PgSession<FederationError>;

// The record's columns first (the row decoders read them in this order), the version last. The
// supersede locks the row it reads, so a concurrent supersede of the group waits and then reads
// the version this one wrote.
constexpr std::string_view kLiveFamily =
    "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
    "dizoziz_row_hash, version FROM quarnvorn.federation_families WHERE family_key_id = $1";
// The column list must stay identical to kLiveFamily, because rows::pg_row_to_family decodes the
// results of both. The plain form serves listings, which take no row lock and so do not wait for a
// supersede in progress.
constexpr std::string_view kLiveFamilyForUpdate =
    "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
    "dizoziz_row_hash, version FROM quarnvorn.federation_families WHERE family_key_id = $1 FOR UPDATE";
// Column 5 is policy_blob here where the family select has consensus_protocol_entrenched. The
// other positions line up, so version sits at index 7 for both cohorts and decode_live can serve
// either one.
constexpr std::string_view kLiveCommunity =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "dizoziz_row_hash, version FROM quarnvorn.federation_communities WHERE community_key_id = $1";
constexpr std::string_view kLiveCommunityForUpdate =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "dizoziz_row_hash, version FROM quarnvorn.federation_communities WHERE community_key_id = $1 FOR UPDATE";

// The parameters follow the column list one for one. The row array built in write_supersede has to
// keep this order, since binding is by position.
constexpr std::string_view kInsertVersion =
    "INSERT INTO quarnvorn.federation_group_versions (cohort, group_key_id, version, snapshot, change_authorization, "
    "superseded_at, dizoziz_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7)";

// $1 is the key in the WHERE clause and $2 to $8 are the new values. Both cohort updates number
// their parameters alike, so one array fits either; what differs is $6, a boolean here and the
// policy json for a community.
constexpr std::string_view kUpdateFamily =
    "UPDATE quarnvorn.federation_families SET family_name = $2, members = $3, founded_at = $4, "
    "consensus_protocol = $5, consensus_protocol_entrenched = $6, dizoziz_row_hash = $7, version = $8 "
    "WHERE family_key_id = $1";
constexpr std::string_view kUpdateCommunity =
    "UPDATE quarnvorn.federation_communities SET community_name = $2, members = $3, founded_at = $4, "
    "consensus_protocol = $5, policy_blob = $6, dizoziz_row_hash = $7, version = $8 WHERE community_key_id = $1";

// The json columns as their exact stored text.
constexpr std::string_view kHistory =
    "SELECT version, snapshot::text, change_authorization::text, superseded_at FROM "
    "quarnvorn.federation_group_versions WHERE cohort = $1 AND group_key_id = $2 ORDER BY version ASC";

// Versions stored without an authorization are filtered out here, so decode_authorization can read
// the column as plain text, while read_history_row has to read it as optional.
constexpr std::string_view kAuthorizations =
    "SELECT version, change_authorization::text FROM quarnvorn.federation_group_versions WHERE cohort = $1 AND "
    "group_key_id = $2 AND change_authorization IS NOT NULL ORDER BY version ASC";


// The live row decoded as the cohort's record, with its version.
template <class Decode>
auto decode_live(std::string_view op, const pg::PgRow& row, Decode& decode)
    -> DirResult<cohorts::LiveRow<typename std::invoke_result_t<Decode&, const pg::PgRow&>::value_type>> {
  using Group = typename std::invoke_result_t<Decode&, const pg::PgRow&>::value_type;
  // The record is decoded before the version, so when both are bad the record's error is the one
  // returned, passed on unchanged. A bad version is reported under the caller's step name instead.
  auto group = decode(row);
  if (!group) return fail(std::move(group.error()));
  // Index 7 follows from the select lists: seven record columns take 0 to 6 and version comes
  // next. A column added to the record moves this index and must be added to all four live
  // selects.
  auto version = row.i32(7);
  if (!version) return fail(FederationError::backend(std::string(op) + ": version: " + version.error().display));
  return cohorts::LiveRow<Group>{std::move(*group), *version};
}

// Runs a live select for one key and decodes the row with its version. The step name is used
// twice, for the statement itself and for a version that does not decode.
template <class Decode>
auto live_row(Session& s, std::string_view op, std::string_view sql, std::string_view key, Decode decode) {
  return s.one(op, sql, [&](const pg::PgRow& row) { return decode_live(op, row, decode); }, key);
}

json::Timestamp from_pg(pg::Timestamp t) { return json::Timestamp::from_sys_micros(t); }

}  // namespace

// BEGIN, the live row's SELECT .. FOR UPDATE, the history INSERT, the live row's UPDATE, COMMIT.
DirResult<std::uint32_t> cohort_rows::write_supersede(pg::PostgresBackend& backend,
                                                      const cohorts::PreparedSupersede& p) {
  // Each statement names its own step: the read of the prior row, the history insert, the update
  // of the cohort's live row, and the transaction's bounds.
  const bool family = p.cohort == CohortKind::Family;
  const std::string_view read_op = family ? "supersede read prior family" : "supersede read prior community";
  constexpr std::string_view insert_op = "insert group version";
  const std::string_view update_op = family ? "update family" : "update community";
  auto session = Session::checkout_with_retry(backend);
  if (!session) return fail(std::move(session.error()));
  // The row lock taken by the FOR UPDATE read lasts until the transaction ends. The read, the
  // insert and the update therefore all go through this transaction's session `s`; on another
  // client the update would wait on the lock held here.
  return session->transaction("begin tx", "commit", [&](Session& s) -> DirResult<std::uint32_t> {
    return cohorts::supersede_steps(
        p,
        [&] {
          // The two branches decode different record types, and as_live_group brings them to one
          // type so the later steps need not know the cohort. Statement and decoder must be
          // switched together, because column 5 differs between cohorts.
          return p.cohort == CohortKind::Family
                     ? cohorts::as_live_group(
                           live_row(s, read_op, kLiveFamilyForUpdate, p.key_id, rows::pg_row_to_family))
                     : cohorts::as_live_group(
                           live_row(s, read_op, kLiveCommunityForUpdate, p.key_id, rows::pg_row_to_community));
        },
        [&](const cohorts::LiveGroup& live) -> DirResult<void> {
          // The history row is built from the live row as just read under the lock: its own
          // version, snapshot and hash. If the live row is at version 3, the history row is stored
          // as 3. From the prepared supersede come the cohort word, the key, the authorization and
          // the time.
          const pg::PgParam row[] = {
              pg::text(p.word),
              pg::text(p.key_id),
              pg::int4(static_cast<std::int32_t>(live.version)),
              pg::json(live.snapshot_text),
              pg::PgDialect::json(p.authorization_text),
              pg::PgDialect::time(p.superseded_at),
              pg::text(live.row_hash),
          };
          auto inserted = s.exec(insert_op, kInsertVersion, std::span<const pg::PgParam>(row));
          if (!inserted) return fail(std::move(inserted.error()));
          return {};
        },
        [&](std::uint32_t next) -> DirResult<void> {
          // These are the new values for the live row, with `next` as its version, a number handed
          // in by supersede_steps and not computed here. The sixth entry follows the cohort, to
          // match $6 of the statement chosen below.
          const pg::PgParam row[] = {
              pg::text(p.key_id),
              pg::text(p.name),
              pg::jsonb(p.members_text),
              pg::PgDialect::time(p.founded_at),
              pg::text(p.consensus_protocol),
              p.cohort == CohortKind::Family ? pg::boolean(p.entrenched) : pg::PgDialect::json(p.policy_text),
              pg::text(p.row_hash),
              pg::int4(static_cast<std::int32_t>(next)),
          };
          auto updated = s.exec(update_op, p.cohort == CohortKind::Family ? kUpdateFamily : kUpdateCommunity,
                                std::span<const pg::PgParam>(row));
          if (!updated) return fail(std::move(updated.error()));
          return {};
        });
  });
}

namespace {

// One history row's columns (kHistory), handed to `use(version, snapshot, authorization, time)`;
// a column that does not read fails the listing, before the texts are looked at.
template <class Use>
auto read_history_row(const pg::PgRow& row, Use&& use)
    -> decltype(use(std::int64_t{}, std::string_view{}, std::optional<std::string_view>{}, Timestamp{})) {
  // The texts are read as string views, which own nothing, so `use` has to parse or copy what it
  // wants to keep before the row goes away. The order of reads matches the select list of
  // kHistory.
  auto version = row.i32(0);
  auto snapshot = row.get<std::string_view>(1);
  auto authorization = row.get<std::optional<std::string_view>>(2);
  auto at = row.timestamp(3);
  if (!version || !snapshot || !authorization || !at) {
    // The first unreadable column in select order gives the message. If both version and
    // superseded_at fail, the version's error is reported.
    const pg::PgError& e = !version         ? version.error()
                           : !snapshot      ? snapshot.error()
                           : !authorization ? authorization.error()
                                            : at.error();
    return fail(FederationError::backend("list_group_versions: " + e.display));
  }
  return use(*version, *snapshot, *authorization, from_pg(*at));
}

// A listing reads its history and its live row in one snapshot, in one flight.
constexpr std::string_view kBeginRepeatableRead = "BEGIN ISOLATION LEVEL REPEATABLE READ";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kListing = "list_group_versions";
constexpr std::string_view live_step(CohortKind cohort) {
  return cohort == CohortKind::Family ? "list_group_versions live family" : "list_group_versions live community";
}

// The rows of a listing: its history rows, then its live row (none or one), from one flight.
struct ListingRows {
  // Both members are raw rows. Decoding happens later, so a row that does not decode is found
  // after the database work is finished.
  pg::PgRows history;
  pg::PgRows live;
};
DirResult<ListingRows> read_listing(Session& session, CohortKind cohort, std::string_view word,
                                    std::string_view group_key_id) {
  // The history is keyed by cohort word and group key together, as one table holds both cohorts.
  // The live tables are separate per cohort and need the key alone.
  const pg::PgParam history[] = {pg::text(word), pg::text(group_key_id)};
  const pg::PgParam key[] = {pg::text(group_key_id)};
  // The shared snapshot keeps the chain whole. Say history holds versions 1 and 2 and the live row
  // is 3. If a supersede committed between two reads with separate snapshots, the history would
  // still end at 2 while the live row was already newer, and version 3 would be missing from the
  // listing.
  const pg::PgPipelineStatement steps[] = {
      {kBeginRepeatableRead, {}},
      {kHistory, history},
      {cohort == CohortKind::Family ? kLiveFamily : kLiveCommunity, key},
      {kCommit, {}},
  };
  // The live row's read names its cohort; the history's read and the snapshot's bounds name the
  // listing.
  const std::string_view live_op = live_step(cohort);
  // Index 2 is the live select's place in `steps`, so inserting a statement before it means
  // changing this number and the result indexes below.
  auto flight = session.pipeline(steps, [&](std::size_t failed, const pg::PgError&) {
    return failed == 2 ? live_op : kListing;
  });
  if (!flight) return fail(std::move(flight.error()));
  // Results come back in statement order: 0 is the BEGIN, 1 the history, 2 the live row, 3 the
  // COMMIT. The two bounds carry no rows and are dropped.
  return ListingRows{std::move((*flight)[1]), std::move((*flight)[2])};
}

// A listing read whole: its rows and the session that read them (its failures name the listing).
struct Listing {
  // The session stays with the rows because live_of needs it to build a failure after the reads
  // are done.
  Session session;
  ListingRows rows;
};
// Shared by list_versions and history_json, so both see the same rows for the same state. By the
// time it returns, the transaction has been committed and what remains is decoding.
DirResult<Listing> open_listing(pg::PostgresBackend& backend, CohortKind cohort, std::string_view word,
                                std::string_view group_key_id) {
  auto session = Session::checkout_with_retry(backend);
  if (!session) return fail(std::move(session.error()));
  auto rows = read_listing(*session, cohort, word, group_key_id);
  if (!rows) return fail(std::move(rows.error()));
  return Listing{std::move(*session), std::move(*rows)};
}

// The live row as a single-row read answers it: none, one decoded, or the row-count failure.
template <class Decode,
          class Live = cohorts::LiveRow<typename std::invoke_result_t<Decode&, const pg::PgRow&>::value_type>>
DirResult<std::optional<Live>> live_of(const Session& session, CohortKind cohort, const pg::PgRows& rows,
                                       Decode decode) {
  // More than one row for a key is a failure and not a choice of the first. It is raised here
  // because the pipeline returns whatever rows came back, without a single-row check of its own in
  // this path.
  if (rows.size() > 1) return fail(session.failure(live_step(cohort), pg::PgError::row_count()));
  // No live row is a successful empty answer, kept apart from a failure. What a missing group
  // means is left to the caller's steps.
  if (rows.empty()) return std::optional<Live>{};
  auto live = decode_live(live_step(cohort), rows[0], decode);
  if (!live) return fail(std::move(live.error()));
  return std::optional<Live>(std::move(*live));
}

}  // namespace

DirResult<std::vector<GroupVersion>> cohort_rows::list_versions(pg::PostgresBackend& backend, CohortKind cohort,
                                                               std::string_view word, std::string_view group_key_id) {
  auto listing = open_listing(backend, cohort, word, group_key_id);
  if (!listing) return fail(std::move(listing.error()));
  // Both references point into `listing`, which outlives the callbacks below because it belongs to
  // this function's frame.
  const Session& session = listing->session;
  const ListingRows& rows = listing->rows;
  // The callbacks decode rows already in memory, so calling them in any order sends nothing to the
  // database. Both live decoders are offered, but rows.live came from the table of `cohort`, so
  // just the matching one fits its columns.
  return cohorts::listing_steps(
      cohort, group_key_id,
      [&] {
        return store::fed::pg_rows_decode(rows.history, [&](const pg::PgRow& row) -> DirResult<GroupVersion> {
          return read_history_row(row, [&](std::int64_t version, std::string_view snapshot,
                                           std::optional<std::string_view> authorization, Timestamp at) {
            return cohorts::history_entry(cohort, group_key_id, version, snapshot, authorization, at);
          });
        });
      },
      [&] { return live_of(session, CohortKind::Family, rows.live, rows::pg_row_to_family); },
      [&] { return live_of(session, CohortKind::Community, rows.live, rows::pg_row_to_community); });
}

// Reads the same rows as list_versions but feeds them one at a time into a page that produces the
// text, without building a vector of GroupVersion first.
DirResult<std::string> cohort_rows::history_json(pg::PostgresBackend& backend, CohortKind cohort,
                                                 std::string_view word, std::string_view group_key_id) {
  auto listing = open_listing(backend, cohort, word, group_key_id);
  if (!listing) return fail(std::move(listing.error()));
  const Session& session = listing->session;
  const ListingRows& rows = listing->rows;
  cohorts::HistoryPage page(cohort, group_key_id);
  // Rows arrive in ascending version order from kHistory, and the page receives them in that
  // order.
  for (const pg::PgRow row : rows.history) {
    auto added = read_history_row(row, [&](std::int64_t version, std::string_view snapshot,
                                           std::optional<std::string_view> authorization, Timestamp at) {
      return page.add_stored(version, snapshot, authorization, at);
    });
    // The first bad row ends the whole page, so no partial history is returned. Since the live row
    // is decoded after this loop, a history failure is reported ahead of a live one.
    if (!added) return fail(std::move(added.error()));
  }
  auto live = cohorts::live_version(
      cohort, group_key_id, [&] { return live_of(session, CohortKind::Family, rows.live, rows::pg_row_to_family); },
      [&] { return live_of(session, CohortKind::Community, rows.live, rows::pg_row_to_community); });
  if (!live) return fail(std::move(live.error()));
  // finish is called on an rvalue, so the page is used up here and must not be touched afterwards.
  return std::move(page).finish(*live);
}

namespace {

// One stored authorization, read strictly.
DirResult<json::Value> decode_authorization(const pg::PgRow& row) {
  // Failures carry the listing's step name, as in read_history_row, and the version's error wins
  // when both columns fail.
  auto version = row.i32(0);
  auto text = row.get<std::string_view>(1);
  if (!version || !text) {
    return fail(FederationError::backend("list_group_versions: " +
                                         (!version ? version.error().display : text.error().display)));
  }
  return cohorts::stored_authorization(*version, *text);
}

}  // namespace

// One statement sees one snapshot in PostgreSQL, so this read needs no transaction bounds, unlike
// read_listing with its two selects. The word and the key bind to $1 and $2 in that order.
DirResult<std::vector<json::Value>> cohort_rows::authorizations(pg::PostgresBackend& backend, std::string_view word,
                                                                std::string_view group_key_id) {
  auto session = Session::checkout_with_retry(backend);
  if (!session) return fail(std::move(session.error()));
  return session->all("list_group_versions", kAuthorizations, decode_authorization, word, group_key_id);
}

// Gathers three reads in one round of the pipeline and returns each with its own result. Failures
// are stored inside QuorumReads, except a failed checkout, which fails the call itself.
DirResult<QuorumReads> cohort_rows::quorum_reads(pg::PostgresBackend& backend, std::string_view word,
                                                 std::string_view group_key_id, const std::string& key_ids_json) {
  auto session = Session::checkout_with_retry(backend);
  if (!session) return fail(std::move(session.error()));
  // The one jsonb list of key ids is the parameter of both the key lookup and the revocation
  // lookup, so the two cover the same keys.
  const pg::PgParam keys[] = {pg::jsonb(key_ids_json)};
  const pg::PgParam group[] = {pg::text(word), pg::text(group_key_id)};
  const pg::PgPipelineStatement steps[] = {
      {cohorts::kPgQuorumKeys, keys},
      {revocation_batch::kPgRevocationsForKeys, keys},
      {kAuthorizations, group},
  };
  // Entries must stay in the order of `steps`, because the index of the failed statement picks the
  // name: 1 gives "revocations_for_keys". The rows[0] to rows[2] below depend on the same order.
  constexpr std::string_view kOps[] = {"lookup federation_keys", "revocations_for_keys", "list_group_versions"};
  auto flight = session->pipeline(steps, [&](std::size_t failed, const pg::PgError&) { return kOps[failed]; });
  if (!flight) {
    // Every read answers the failure: the key rows are looked at first.
    const FederationError& failure = flight.error();
    return QuorumReads{fail(failure), fail(failure), fail(failure)};
  }
  const std::vector<pg::PgRows>& rows = *flight;
  // Each result is decoded separately. A revocation row that does not decode fails the second
  // member alone, while the key records and authorizations are still delivered.
  return QuorumReads{
      store::fed::pg_rows_decode(rows[0], rows::pg_row_to_key_record),
      store::fed::pg_rows_decode(rows[1], rows::pg_row_to_revocation),
      store::fed::pg_rows_decode(rows[2], decode_authorization),
  };
}

}  // namespace quarn::federation
