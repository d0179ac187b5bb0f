// SQLite steps of the family and community members: registration, lookup, rosters, member
// searches, membership removals and the cell query. Same order and names as postgres.cpp.
#include "federation/directory/groups/store.hpp"
#include "federation/directory/sqlite_text.hpp"
#include "federation/rows/rows.hpp"
#include "json/writer.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::federation {
namespace {

// Keeps family and community groups, their rosters and their membership removals in SQLite. Each
// operation locks the backend's session first and holds it until it returns; a single read or
// write runs one statement, while removals and recorded roster adds wrap several in a transaction.
// Values are converted to the forms SQLite stores, such as JSON and time text, and rows come back
// through the sqlite decoders. Roster updates match on the previously read row hash and report the
// number of rows changed, so a stale write shows up as zero.
constexpr const char* kInsertFamily =
    "INSERT INTO federation_families (family_key_id, family_name, members, founded_at, consensus_protocol, "
    "consensus_protocol_entrenched, dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Also serves as the read step of a recorded roster add. It needs no locking variant, because the
// immediate transaction around it already keeps other writers out.
constexpr const char* kLookupFamily =
    "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
    "dizoziz_row_hash FROM federation_families WHERE family_key_id = ?1";

// The update only lands on the roster it was computed from; a row changed since the read is a
// lost update, never silently overwritten.
constexpr const char* kUpdateFamilyRoster =
    "UPDATE federation_families SET members = ?2, dizoziz_row_hash = ?3 WHERE family_key_id = ?1 "
    "AND dizoziz_row_hash = ?4";

// json_each turns the roster array into one row per member, and the key is compared with each
// member's key_id for exact equality. EXISTS keeps a family to one result row even if the key
// occurs twice in its roster; a join would return it twice.
constexpr const char* kFamiliesForMember =
    "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
    "dizoziz_row_hash FROM federation_families WHERE EXISTS ( SELECT 1 FROM json_each(federation_families.members) "
    "WHERE json_extract(value, '$.key_id') = ?1 ) ORDER BY family_key_id ASC";

constexpr const char* kInsertCommunity =
    "INSERT INTO federation_communities (community_key_id, community_name, members, founded_at, consensus_protocol, "
    "policy_blob, dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Shared by lookup_community and the recorded add. Its columns must stay in step with the member
// search and the geographic query, which use the same decoder.
constexpr const char* kLookupCommunity =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "dizoziz_row_hash FROM federation_communities WHERE community_key_id = ?1";

// Has the same placeholder order as the family update, so the callers can choose between them
// without changing their arguments. A key without a row and a changed hash both give a count of 0.
constexpr const char* kUpdateCommunityRoster =
    "UPDATE federation_communities SET members = ?2, dizoziz_row_hash = ?3 WHERE community_key_id = ?1 "
    "AND dizoziz_row_hash = ?4";

constexpr const char* kCommunitiesForMember =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "dizoziz_row_hash FROM federation_communities WHERE EXISTS ( SELECT 1 FROM "
    "json_each(federation_communities.members) WHERE json_extract(value, '$.key_id') = ?1 ) "
    "ORDER BY community_key_id ASC";

// json_extract gives NULL for a NULL policy or a missing cohort_subkind, and the comparison then
// fails, so only communities marked geographic are returned. No cell is tested at this level.
constexpr const char* kGeographicCommunities =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "dizoziz_row_hash FROM federation_communities WHERE json_extract(policy_blob, '$.cohort_subkind') = "
    "'geographic' ORDER BY community_key_id ASC";

// The seven placeholders line up with those of the community insert, since write_removal passes
// one argument list to whichever it selects.
constexpr const char* kInsertFamilyRemoval =
    "INSERT INTO federation_family_membership_revocations (family_key_id, removed_identity_key_id, removed_at, "
    "effective_at, reason, witness_set, dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

constexpr const char* kInsertCommunityRemoval =
    "INSERT INTO federation_community_membership_revocations (community_key_id, removed_identity_key_id, "
    "removed_at, effective_at, reason, witness_set, dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Starts a community at epoch 1 and adds 1 on every later call: no row, then 1, then 2. The bare
// epoch on the right means the stored row, as SQLite reserves the excluded prefix for the proposed
// one. 'subsec' keeps the fraction of the second in the rotation time.
constexpr const char* kAdvanceDekEpoch =
    "INSERT INTO federation_community_dek_epoch (community_key_id, epoch, rotated_at) VALUES (?1, 1, "
    "datetime('now', 'subsec')) ON CONFLICT (community_key_id) DO UPDATE SET epoch = epoch + 1, "
    "rotated_at = datetime('now', 'subsec')";

// The list is chosen by group key and ordered by the removed member's key, not by the time of
// removal.
constexpr const char* kFamilyRemovalsFor =
    "SELECT family_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, "
    "dizoziz_row_hash FROM federation_family_membership_revocations WHERE family_key_id = ?1 "
    "ORDER BY removed_identity_key_id ASC";

constexpr const char* kCommunityRemovalsFor =
    "SELECT community_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, "
    "dizoziz_row_hash FROM federation_community_membership_revocations WHERE community_key_id = ?1 "
    "ORDER BY removed_identity_key_id ASC";

using Session = store::SqliteSession<FederationError>;
using sqlite_text::insert_failure;

// The operation name is used twice: for a failure to get the lock and, through StepNames::same,
// for the steps of the statement itself. The error branch names its full type because both returns
// must deduce the same one.
template <class Decode, class... A>
auto read_one(store::SqliteBackend& backend, std::string_view op, std::string_view sql, Decode decode,
              const A&... args) {
  using T = typename Session::template decoded_t<Decode>;
  auto s = Session::lock(backend, op);
  if (!s) return DirResult<std::optional<T>>(fail(std::move(s.error())));
  return s->one(store::StepNames::same(op), sql, decode, args...);
}

// Same path as read_one, but it collects a vector. The arguments may be absent, which the
// geographic query relies on.
template <class Decode, class... A>
auto read_all(store::SqliteBackend& backend, std::string_view op, std::string_view sql, Decode decode,
              const A&... args) {
  using T = typename Session::template decoded_t<Decode>;
  auto s = Session::lock(backend, op);
  if (!s) return DirResult<std::vector<T>>(fail(std::move(s.error())));
  return s->all(store::StepNames::same(op), sql, decode, args...);
}

// The hard case of a write, in the write's transaction; a failure is named `op`.
DirResult<void> record_hard_case(Session& s, const rules::HardCaseRow& row,
                                 std::string_view op = "record_hard_case") {
  const HardCaseEvent& e = row.event;
  // The optional target and subject keys are passed as they are, without the explicit null choice
  // that the PostgreSQL step makes. The time is the text already carried by the row, so nothing is
  // formatted inside the transaction. The order must follow the placeholders of
  // rules::kRecordHardCaseSqlite.
  auto recorded = s.exec(store::StepNames::same(op), rules::kRecordHardCaseSqlite, e.event_id, e.kind, e.target_key_id,
                         e.subject_key_id, row.detail_text, row.emitted_at_text);
  if (!recorded) return fail(std::move(recorded.error()));
  return {};
}

// One attempt of a recorded roster add, in one BEGIN IMMEDIATE transaction: the write lock is
// taken before the group is read, so no writer, on this connection or another, comes between the
// read and the update.
template <class Member, class Decode, class With>
DirResult<RosterAddOutcome> recorded_add(store::SqliteBackend& backend, std::string_view op,
                                         std::string_view lookup_sql, std::string_view update_sql,
                                         std::string_view key_name, std::string_view key, const Member& member,
                                         Decode decode, With with, const rules::HardCaseRow& event) {
  auto session = Session::lock(backend, op);
  if (!session) return fail(std::move(session.error()));
  // Immediate mode matters because this transaction reads before it writes. In deferred mode two
  // connections could both read the old roster, and one would then fail when it tried to move from
  // reading to writing.
  return session->transaction(
      op,
      [&](Session& s) {
        // Every callback works through the session given to the lambda, so the read, the update
        // and the event share one transaction. A failed event therefore takes the roster change
        // back with it.
        return recorded_roster_add_steps(
            op, key_name, key, member, [&] { return s.one(store::StepNames::same(op), lookup_sql, decode, key); }, with,
            [&](const std::string& members, const std::string& hash, const std::string& read_hash) {
              // The changed count is handed back directly. It is what tells the shared steps
              // whether the row still had read_hash.
              return s.exec(store::StepNames::same(op), update_sql, key, members, hash, read_hash);
            },
            [&] { return record_hard_case(s, event); });
      },
      store::SqliteTxMode::Immediate);
}

}  // namespace

// The roster and the time become text before the lock is taken, which keeps the locked part down
// to the insert. The entrenched flag is bound as the integer 1 or 0, as SQLite has no boolean
// storage type.
DirResult<void> group_rows::insert_family(store::SqliteBackend& backend, const Family& f) {
  constexpr std::string_view op = "insert family";
  const std::string members = members_to_json_text(f.members);
  const std::string founded_at = stored_time_text(f.founded_at);
  auto s = Session::lock(backend, op, &insert_failure);
  if (!s) return fail(std::move(s.error()));
  auto inserted = s->exec(store::StepNames::same(op), kInsertFamily, f.family_key_id, f.family_name, members,
                          founded_at, f.consensus_protocol,
                          static_cast<std::int64_t>(f.consensus_protocol_entrenched ? 1 : 0), f.dizoziz_row_hash);
  if (!inserted) return fail(std::move(inserted.error()));
  return {};
}

// Follows insert_family: conversion first, then the lock, then one insert.
DirResult<void> group_rows::insert_community(store::SqliteBackend& backend, const Community& c) {
  constexpr std::string_view op = "insert community";
  const std::string members = members_to_json_text(c.members);
  // Stays empty when the community has no policy, and the optional itself is bound further down.
  // That keeps "no policy" distinct from a policy whose text happens to be short or empty JSON.
  std::optional<std::string> policy;
  if (c.policy_blob) policy = json::to_text(*c.policy_blob);
  const std::string founded_at = stored_time_text(c.founded_at);
  auto s = Session::lock(backend, op, &insert_failure);
  if (!s) return fail(std::move(s.error()));
  auto inserted = s->exec(store::StepNames::same(op), kInsertCommunity, c.community_key_id, c.community_name, members,
                          founded_at, c.consensus_protocol, policy, c.dizoziz_row_hash);
  if (!inserted) return fail(std::move(inserted.error()));
  return {};
}

DirResult<std::optional<Family>> group_rows::lookup_family(store::SqliteBackend& backend, std::string_view key) {
  return read_one(backend, "lookup_family", kLookupFamily, rows::sqlite_row_to_family, key);
}

DirResult<std::optional<Community>> group_rows::lookup_community(store::SqliteBackend& backend,
                                                                 std::string_view key) {
  return read_one(backend, "lookup_community", kLookupCommunity, rows::sqlite_row_to_community, key);
}

// The key is bound as plain text and compared inside the SQL, so no JSON probe is built as on
// PostgreSQL. Only the stored roster counts; removal rows are not looked at.
DirResult<std::vector<Family>> group_rows::families_for_member(store::SqliteBackend& backend, std::string_view key) {
  return read_all(backend, "list_families_for_member", kFamiliesForMember, rows::sqlite_row_to_family, key);
}

DirResult<std::vector<Community>> group_rows::communities_for_member(store::SqliteBackend& backend,
                                                                     std::string_view key) {
  return read_all(backend, "list_communities_for_member", kCommunitiesForMember, rows::sqlite_row_to_community,
                  key);
}

// Gives the caller the number of rows changed: 1 if the stored hash still equals read_hash,
// otherwise 0. The lock covers this statement alone, not the caller's earlier read, so the hash is
// what detects a change between them.
DirResult<std::int64_t> group_rows::write_roster(store::SqliteBackend& backend, CohortKind cohort, std::string_view op,
                                                 std::string_view key, const std::string& members,
                                                 const std::string& new_hash, const std::string& read_hash) {
  auto s = Session::lock(backend, op);
  if (!s) return fail(std::move(s.error()));
  return s->exec(store::StepNames::same(op),
                 cohort == CohortKind::Family ? kUpdateFamilyRoster : kUpdateCommunityRoster, key, members, new_hash,
                 read_hash);
}

// An early return rolls the transaction back.
DirResult<void> group_rows::write_removal(store::SqliteBackend& backend, const PreparedRemoval& p) {
  // Has to live as long as the transaction call, since the lambda captures it by reference and
  // event_op may be a view of it.
  const std::string op = "insert " + std::string(p.table);
  auto session = Session::lock(backend, op, &insert_failure);
  if (!session) return fail(std::move(session.error()));
  // Deferred mode takes no write lock at BEGIN; the first insert takes it. That is enough here
  // because nothing is read beforehand that another writer could make stale.
  return session->transaction(
      op,
      [&](Session& s) -> DirResult<void> {
        // The cohort selects the table; the arguments fit both statements. The two time texts are
        // temporaries that last until this exec call has finished.
        auto inserted = s.exec(store::StepNames::same(op),
                               p.cohort == CohortKind::Family ? kInsertFamilyRemoval : kInsertCommunityRemoval,
                               p.group_key_id, p.removed_identity_key_id, stored_time_text(p.removed_at),
                               stored_time_text(p.effective_at), p.reason, p.witnesses, p.dizoziz_row_hash);
        if (!inserted) return fail(std::move(inserted.error()));
        // A community's event and epoch are steps of its removal and fail under the removal's
        // name; a family's event is the directory's own hard case.
        const std::string_view event_op =
            p.cohort == CohortKind::Community ? std::string_view(op) : std::string_view("record_hard_case");
        // Runs after the removal insert and before the epoch, and a failure undoes the removal as
        // well.
        if (auto ok = record_hard_case(s, p.event, event_op); !ok) return ok;
        // Follows the flag of the prepared record, not the cohort. Since it is the last step, an
        // epoch is only advanced once both the removal and its event have been accepted.
        if (p.advances_dek_epoch) {
          auto advanced = s.exec(store::StepNames::same(op), kAdvanceDekEpoch, p.group_key_id);
          if (!advanced) return fail(std::move(advanced.error()));
        }
        return {};
      },
      store::SqliteTxMode::Deferred);
}

DirResult<std::vector<FamilyMembershipRevocation>> group_rows::family_removals_for(store::SqliteBackend& backend,
                                                                                   std::string_view key) {
  return read_all(backend, "list_family_membership_revocations_for", kFamilyRemovalsFor,
                  rows::sqlite_row_to_family_membership_revocation, key);
}

DirResult<std::vector<CommunityMembershipRevocation>> group_rows::community_removals_for(
    store::SqliteBackend& backend, std::string_view key) {
  return read_all(backend, "list_community_membership_revocations_for", kCommunityRemovalsFor,
                  rows::sqlite_row_to_community_membership_revocation, key);
}

// Returns all geographic communities under the name of the directory call that goes on to filter
// them by cell.
DirResult<std::vector<Community>> group_rows::geographic_communities(store::SqliteBackend& backend) {
  return read_all(backend, "communities_containing", kGeographicCommunities, rows::sqlite_row_to_community);
}

// Passes the ordinary lookup where the PostgreSQL version passes a locking one. Statements, key
// name, decoder and family_with_member belong together and must all be those of the family.
DirResult<RosterAddOutcome> group_rows::recorded_add_attempt(store::SqliteBackend& backend, std::string_view op,
                                                             std::string_view key, const FamilyMember& member,
                                                             const rules::HardCaseRow& event) {
  return recorded_add(backend, op, kLookupFamily, kUpdateFamilyRoster, "family_key_id", key, member,
                      rows::sqlite_row_to_family, family_with_member, event);
}

// Community counterpart, chosen by the member's type. It makes a single attempt; repeating is left
// to the caller.
DirResult<RosterAddOutcome> group_rows::recorded_add_attempt(store::SqliteBackend& backend, std::string_view op,
                                                             std::string_view key, const CommunityMember& member,
                                                             const rules::HardCaseRow& event) {
  return recorded_add(backend, op, kLookupCommunity, kUpdateCommunityRoster, "community_key_id", key, member,
                      rows::sqlite_row_to_community, community_with_member, event);
}

}  // namespace quarn::federation
