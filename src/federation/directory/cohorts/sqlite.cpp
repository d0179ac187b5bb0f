// SQLite steps of the group version store: supersede and the version chain. Same order and
// names as postgres.cpp; the decisions are cohorts.cpp's.
#include "federation/directory/cohorts/cohorts.hpp"
#include "federation/directory/cohorts/store.hpp"
#include "federation/directory/revocations/batch/statements.hpp"
#include "federation/directory/groups/groups.hpp"
#include "federation/rows/key_select.hpp"
#include "federation/rows/rows.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::federation {
namespace {

using Session = store::SqliteSession<FederationError>;

// The record's columns first (the row decoders read them from column 0), the version last.
constexpr std::string_view kLiveFamily =
    "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
    "dizoziz_row_hash, version FROM federation_families WHERE family_key_id = ?1";
constexpr std::string_view kLiveCommunity =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "dizoziz_row_hash, version FROM federation_communities WHERE community_key_id = ?1";

constexpr std::string_view kInsertVersion =
    "INSERT INTO federation_group_versions (cohort, group_key_id, version, snapshot, change_authorization, "
    "superseded_at, dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

constexpr std::string_view kUpdateFamily =
    "UPDATE federation_families SET family_name = ?2, members = ?3, founded_at = ?4, consensus_protocol = ?5, "
    "consensus_protocol_entrenched = ?6, dizoziz_row_hash = ?7, version = ?8 WHERE family_key_id = ?1";
constexpr std::string_view kUpdateCommunity =
    "UPDATE federation_communities SET community_name = ?2, members = ?3, founded_at = ?4, consensus_protocol = ?5, "
    "policy_blob = ?6, dizoziz_row_hash = ?7, version = ?8 WHERE community_key_id = ?1";

constexpr std::string_view kAuthorizations =
    "SELECT version, change_authorization FROM federation_group_versions WHERE cohort = ?1 AND group_key_id = ?2 "
    "AND change_authorization IS NOT NULL ORDER BY version ASC";

// The quorum's key ids travel as one JSON array (its revocations are read as the batch revocation
// read reads them), so the statement text never depends on their number.
constexpr auto kQuorumKeys =
    rows::sqlite_key_select("WHERE key_id IN (SELECT value FROM json_each(?1)) ORDER BY key_id");

constexpr std::string_view kHistory =
    "SELECT version, snapshot, change_authorization, superseded_at FROM federation_group_versions "
    "WHERE cohort = ?1 AND group_key_id = ?2 ORDER BY version ASC";

// The live row with its version, decoded as the cohort's record.
template <class Decode>
auto live_row(Session& s, std::string_view op, std::string_view sql, std::string_view key, Decode decode) {
  using Group = typename std::invoke_result_t<Decode&, const store::SqliteRow&>::value_type;
  return s.one(
      store::StepNames::same(op), sql,
      [&](store::SqliteRow& row) -> Result<cohorts::LiveRow<Group>, store::SqliteError> {
        auto group = decode(row);
        if (!group) return fail(std::move(group.error()));
        auto version = row.i64(7);
        if (!version) return fail(std::move(version.error()));
        return cohorts::LiveRow<Group>{std::move(*group), *version};
      },
      key);
}

}  // namespace

// BEGIN IMMEDIATE, the live row's SELECT, the history INSERT, the live row's UPDATE, COMMIT.
DirResult<std::uint32_t> cohort_rows::write_supersede(store::SqliteBackend& backend,
                                                      const cohorts::PreparedSupersede& p) {
  const std::string op = "supersede " + std::string(p.word);
  auto session = Session::lock(backend, op);
  if (!session) return fail(std::move(session.error()));
  // IMMEDIATE: the write lock is held from the read of the live row, so no other writer changes the
  // group between the read and the update.
  return session->transaction(op, [&](Session& s) -> DirResult<std::uint32_t> {
    return cohorts::supersede_steps(
        p,
        [&] {
          return p.cohort == CohortKind::Family
                     ? cohorts::as_live_group(live_row(s, op, kLiveFamily, p.key_id, rows::sqlite_row_to_family))
                     : cohorts::as_live_group(
                           live_row(s, op, kLiveCommunity, p.key_id, rows::sqlite_row_to_community));
        },
        [&](const cohorts::LiveGroup& live) -> DirResult<void> {
          auto inserted =
              s.exec(store::StepNames::same(op), kInsertVersion, p.word, p.key_id, live.version, live.snapshot_text,
                     p.authorization_text, stored_time_text(p.superseded_at), live.row_hash);
          if (!inserted) return fail(std::move(inserted.error()));
          return {};
        },
        [&](std::uint32_t next) -> DirResult<void> {
          const std::string founded_at = stored_time_text(p.founded_at);
          const auto version = static_cast<std::int64_t>(next);
          auto updated =
              p.cohort == CohortKind::Family
                  ? s.exec(store::StepNames::same(op), kUpdateFamily, p.key_id, p.name, p.members_text, founded_at,
                           p.consensus_protocol, static_cast<std::int64_t>(p.entrenched ? 1 : 0), p.row_hash, version)
                  : s.exec(store::StepNames::same(op), kUpdateCommunity, p.key_id, p.name, p.members_text, founded_at,
                           p.consensus_protocol, p.policy_text, p.row_hash, version);
          if (!updated) return fail(std::move(updated.error()));
          return {};
        });
  });
}

namespace {

// One history row's columns (kHistory), handed to `use(version, snapshot, authorization, time)`;
// a column that does not read fails the listing, before the texts are looked at.
template <class Use>
auto read_history_row(store::SqliteRow& row, Use&& use) -> decltype(use(std::int64_t{}, std::string_view{},
                                                                          std::optional<std::string_view>{},
                                                                          Timestamp{})) {
  auto version = row.i64(0);
  auto snapshot = row.text_view(1);
  // The row is current and the column in range, so only a stored text can fail to read.
  const bool authorized = !row.is_null(2);
  auto authorization = authorized ? row.text_view(2) : Result<std::string_view, store::SqliteError>();
  auto at_text = row.text_view(3);
  if (!version || !snapshot || !authorization || !at_text) {
    const store::SqliteError& e = !version         ? version.error()
                                  : !snapshot      ? snapshot.error()
                                  : !authorization ? authorization.error()
                                                   : at_text.error();
    return fail(FederationError::backend("list_group_versions: " + e.message));
  }
  auto at = cohorts::stored_superseded_at(*at_text);
  if (!at) return fail(std::move(at.error()));
  return use(*version, *snapshot, authorized ? std::optional<std::string_view>(*authorization) : std::nullopt, *at);
}

}  // namespace

DirResult<std::vector<GroupVersion>> cohort_rows::list_versions(store::SqliteBackend& backend, CohortKind cohort,
                                                               std::string_view word, std::string_view key) {
  constexpr std::string_view op = "list_group_versions";
  // One hold of the connection for both reads: no supersede lands between them.
  auto session = Session::lock(backend, op);
  if (!session) return fail(std::move(session.error()));
  return cohorts::listing_steps(
      cohort, key,
      [&] {
        return session->all(
            store::StepNames::same(op), kHistory,
            [&](store::SqliteRow& row) -> DirResult<GroupVersion> {
              return read_history_row(row, [&](std::int64_t version, std::string_view snapshot,
                                               std::optional<std::string_view> authorization, Timestamp at) {
                return cohorts::history_entry(cohort, key, version, snapshot, authorization, at);
              });
            },
            word, key);
      },
      [&] { return live_row(*session, op, kLiveFamily, key, rows::sqlite_row_to_family); },
      [&] { return live_row(*session, op, kLiveCommunity, key, rows::sqlite_row_to_community); });
}

DirResult<std::string> cohort_rows::history_json(store::SqliteBackend& backend, CohortKind cohort,
                                                 std::string_view word, std::string_view key) {
  constexpr std::string_view op = "list_group_versions";
  auto session = Session::lock(backend, op);
  if (!session) return fail(std::move(session.error()));
  // Both reads inside one deferred transaction: the file's read lock is taken and released once
  // instead of once per statement, and the live row is read from the history's snapshot.
  return session->read([&](Session& s) -> DirResult<std::string> {
    cohorts::HistoryPage page(cohort, key);
    auto read = s.each(
        store::StepNames::same(op), kHistory,
        [&](store::SqliteRow& row) -> DirResult<void> {
          return read_history_row(row, [&](std::int64_t version, std::string_view snapshot,
                                           std::optional<std::string_view> authorization, Timestamp at) {
            return page.add_stored(version, snapshot, authorization, at);
          });
        },
        word, key);
    if (!read) return fail(std::move(read.error()));
    auto live = cohorts::live_version(
        cohort, key, [&] { return live_row(s, op, kLiveFamily, key, rows::sqlite_row_to_family); },
        [&] { return live_row(s, op, kLiveCommunity, key, rows::sqlite_row_to_community); });
    if (!live) return fail(std::move(live.error()));
    return std::move(page).finish(*live);
  });
}

namespace {

// The authorizations of the group's stored versions, in version order.
DirResult<std::vector<json::Value>> read_authorizations(Session& session, std::string_view word,
                                                        std::string_view group_key_id) {
  return session.all(
      store::StepNames::same("list_group_versions"), kAuthorizations,
      [&](store::SqliteRow& row) -> DirResult<json::Value> {
        auto version = row.i64(0);
        auto text = row.text_view(1);
        if (!version || !text) {
          return fail(FederationError::backend("list_group_versions: " +
                                               (!version ? version.error().message : text.error().message)));
        }
        return cohorts::stored_authorization(*version, *text);
      },
      word, group_key_id);
}

}  // namespace

DirResult<std::vector<json::Value>> cohort_rows::authorizations(store::SqliteBackend& backend, std::string_view word,
                                                                std::string_view key) {
  auto session = Session::lock(backend, "list_group_versions");
  if (!session) return fail(std::move(session.error()));
  return read_authorizations(*session, word, key);
}

DirResult<QuorumReads> cohort_rows::quorum_reads(store::SqliteBackend& backend, std::string_view word,
                                                 std::string_view key, const std::string& key_ids_json) {
  auto session = Session::lock(backend, "lookup federation_keys");
  if (!session) return fail(std::move(session.error()));
  return QuorumReads{
      session->all(store::StepNames::same("lookup federation_keys"), kQuorumKeys, rows::sqlite_row_to_key_record,
                   key_ids_json),
      session->all(store::StepNames::same("revocations_for_keys"), revocation_batch::kSqliteRevocationsForKeys,
                   rows::sqlite_row_to_revocation, key_ids_json),
      read_authorizations(*session, word, key),
  };
}

}  // namespace quarn::federation
