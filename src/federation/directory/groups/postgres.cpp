// PostgreSQL steps of the family and community members. Same order and names as sqlite.cpp.
// Each holds one pooled client, and no step waits for another one while it holds it.
#include "federation/directory/groups/store.hpp"
#include "federation/directory/postgres_text.hpp"
#include "federation/rows/rows.hpp"
#include "json/writer.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"

namespace quarn::federation {
namespace {

namespace pg = store::pg;
using postgres_text::insert_failure;
using Session = pg::PgSession<FederationError>;

// Stores and reads family and community groups on PostgreSQL, together with their rosters,
// membership removals and the hard case rows that go with some writes. Plain reads pass through
// read_one or read_all, which check out a client, run one statement and decode what it returns. A
// roster update is conditional on the row hash the caller read, so a stale caller changes no row.
// Removals and recorded roster adds run several statements in one transaction and call
// record_hard_case inside it, so the group change and its event are committed together or not at
// all.
constexpr std::string_view kInsertFamily =
    "INSERT INTO quarnvorn.federation_families (family_key_id, family_name, members, founded_at, "
    "consensus_protocol, consensus_protocol_entrenched, dizoziz_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7)";

// The same decoder, rows::pg_row_to_family, reads this statement, the locking read and the member
// search. Keep the three column lists identical when a column is added or moved.
constexpr std::string_view kLookupFamily =
    "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
    "dizoziz_row_hash FROM quarnvorn.federation_families WHERE family_key_id = $1";

// The row read by a recorded roster add, held until its transaction ends: a concurrent add waits,
// then reads the roster this one committed.
constexpr std::string_view kLockFamily =
    "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
    "dizoziz_row_hash FROM quarnvorn.federation_families WHERE family_key_id = $1 FOR UPDATE";

// Compare-and-set on the row hash: $4 is the hash that was read, $3 the hash of the new roster. If
// a caller read hash A and another writer has since stored hash B, the WHERE clause matches
// nothing and the changed count is 0. An unknown key also gives 0. Members and hash are set in one
// statement, so a reader never sees a new roster beside an old hash.
constexpr std::string_view kUpdateFamilyRoster =
    "UPDATE quarnvorn.federation_families SET members = $2, dizoziz_row_hash = $3 WHERE family_key_id = $1 "
    "AND dizoziz_row_hash = $4";

// Bytewise order, as on SQLite.
constexpr std::string_view kFamiliesForMember =
    "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
    "dizoziz_row_hash FROM quarnvorn.federation_families WHERE members @> $1 ORDER BY family_key_id COLLATE \"C\" ASC";

// policy_blob is the one column here that insert_community may bind as NULL, when the community
// has no policy.
constexpr std::string_view kInsertCommunity =
    "INSERT INTO quarnvorn.federation_communities (community_key_id, community_name, members, founded_at, "
    "consensus_protocol, policy_blob, dizoziz_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7)";

// Four statements share the decoder rows::pg_row_to_community: this one, the locking read, the
// member search and the geographic query. Their column lists have to change together.
constexpr std::string_view kLookupCommunity =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "dizoziz_row_hash FROM quarnvorn.federation_communities WHERE community_key_id = $1";

// FOR UPDATE locks only rows it finds. With an unknown key it returns nothing and holds no lock.
constexpr std::string_view kLockCommunity =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "dizoziz_row_hash FROM quarnvorn.federation_communities WHERE community_key_id = $1 FOR UPDATE";

// Takes its parameters in the same order as the family update (key, members, new hash, read hash),
// which lets write_roster and recorded_add pass one argument list to either statement.
constexpr std::string_view kUpdateCommunityRoster =
    "UPDATE quarnvorn.federation_communities SET members = $2, dizoziz_row_hash = $3 WHERE community_key_id = $1 "
    "AND dizoziz_row_hash = $4";

// @> is jsonb containment: a roster matches when it holds everything in the probe, and further
// fields of a member do not matter. A roster [{"key_id":"k1","role":"r"}], for example, contains
// [{"key_id":"k1"}]. The "C" collation compares bytes whatever the database locale is, so "B"
// sorts before "a".
constexpr std::string_view kCommunitiesForMember =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "dizoziz_row_hash FROM quarnvorn.federation_communities WHERE members @> $1 "
    "ORDER BY community_key_id COLLATE \"C\" ASC";

// ->> yields NULL when the policy is NULL or has no cohort_subkind, and NULL never equals
// 'geographic', so those communities drop out without a separate test. The statement takes no
// cell: it returns every geographic community and the narrowing happens in the caller.
constexpr std::string_view kGeographicCommunities =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "dizoziz_row_hash FROM quarnvorn.federation_communities WHERE policy_blob->>'cohort_subkind' = 'geographic' "
    "ORDER BY community_key_id COLLATE \"C\" ASC";

// Family and community removals list their columns in the same order, apart from the name of the
// group key, because write_removal binds one parameter array for whichever of the two it picks.
constexpr std::string_view kInsertFamilyRemoval =
    "INSERT INTO quarnvorn.federation_family_membership_revocations (family_key_id, removed_identity_key_id, "
    "removed_at, effective_at, reason, witness_set, dizoziz_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7)";

constexpr std::string_view kInsertCommunityRemoval =
    "INSERT INTO quarnvorn.federation_community_membership_revocations (community_key_id, removed_identity_key_id, "
    "removed_at, effective_at, reason, witness_set, dizoziz_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7)";

// The first advance for a community inserts epoch 1; each later one adds 1 to the stored value, so
// three advances give 1, 2, 3. The addition is done by the database on the conflicting row, so two
// concurrent removals cannot both start from the same old epoch. The table name before epoch is
// required: a bare name would be ambiguous between the stored row and the proposed one.
constexpr std::string_view kAdvanceDekEpoch =
    "INSERT INTO quarnvorn.federation_community_dek_epoch (community_key_id, epoch, rotated_at) VALUES ($1, 1, NOW()) "
    "ON CONFLICT (community_key_id) DO UPDATE SET epoch = quarnvorn.federation_community_dek_epoch.epoch + 1, "
    "rotated_at = NOW()";

// Selects by group, not by removed member. Ordering on the removed key in byte order keeps the
// list the same under any database locale.
constexpr std::string_view kFamilyRemovalsFor =
    "SELECT family_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, "
    "dizoziz_row_hash FROM quarnvorn.federation_family_membership_revocations WHERE family_key_id = $1 "
    "ORDER BY removed_identity_key_id COLLATE \"C\" ASC";

constexpr std::string_view kCommunityRemovalsFor =
    "SELECT community_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, "
    "dizoziz_row_hash FROM quarnvorn.federation_community_membership_revocations WHERE community_key_id = $1 "
    "ORDER BY removed_identity_key_id COLLATE \"C\" ASC";

// Both returns must deduce the same type, so the error branch spells out
// DirResult<std::optional<T>>, with T taken from what the decoder produces. The remaining
// arguments are bound in order as $1, $2 and so on. The session is local, so the client is held
// only for this one read.
template <class Decode, class... A>
auto read_one(pg::PostgresBackend& backend, std::string_view op, std::string_view sql, Decode decode, A&&... args) {
  using T = typename Session::template decoded_t<Decode>;
  auto s = Session::checkout_with_retry(backend);
  if (!s) return DirResult<std::optional<T>>(fail(std::move(s.error())));
  return s->one(op, sql, decode, std::forward<A>(args)...);
}

// The many-row form of read_one. It may be called without arguments, as geographic_communities
// does for a statement that has no parameters.
template <class Decode, class... A>
auto read_all(pg::PostgresBackend& backend, std::string_view op, std::string_view sql, Decode decode, A&&... args) {
  using T = typename Session::template decoded_t<Decode>;
  auto s = Session::checkout_with_retry(backend);
  if (!s) return DirResult<std::vector<T>>(fail(std::move(s.error())));
  return s->all(op, sql, decode, std::forward<A>(args)...);
}

// The roster search: the probe travels as a jsonb parameter, so no text of the key enters the SQL.
template <class Decode>
auto read_by_member(pg::PostgresBackend& backend, std::string_view op, std::string_view sql, std::string_view key,
                    Decode decode) {
  // Kept in a named local so that the text outlives the query that binds it.
  const std::string probe = roster_probe_json(key);
  return read_all(backend, op, sql, decode, pg::jsonb(probe));
}

// The hard case of a write, in the write's transaction.
DirResult<void> record_hard_case(Session& s, const rules::HardCaseRow& row) {
  const HardCaseEvent& e = row.event;
  // The order must follow the placeholders of rules::kRecordHardCasePostgres. A missing target or
  // subject key is stored as SQL NULL, not as an empty string. The detail is bound from the text
  // already prepared in the row.
  const pg::PgParam hard_case[] = {
      pg::text(e.event_id),
      pg::text(e.kind),
      e.target_key_id ? pg::text(*e.target_key_id) : pg::null(),
      e.subject_key_id ? pg::text(*e.subject_key_id) : pg::null(),
      pg::jsonb(row.detail_text),
      pg::PgDialect::time(e.emitted_at),
  };
  auto recorded = s.exec("record_hard_case", rules::kRecordHardCasePostgres, std::span<const pg::PgParam>(hard_case));
  // The error has to be returned, not dropped: the callers run this inside their transaction and
  // rely on it to undo the statements that came before.
  if (!recorded) return fail(std::move(recorded.error()));
  return {};
}

// One attempt of a recorded roster add, in one transaction on one client: the group's row is read
// FOR UPDATE, so no writer comes between the read and the update. An early return drops the
// transaction, which rolls back.
template <class Member, class Decode, class With>
DirResult<RosterAddOutcome> recorded_add(pg::PostgresBackend& backend, std::string_view op,
                                         std::string_view lock_sql, std::string_view update_sql,
                                         std::string_view key_name, std::string_view key, const Member& member,
                                         Decode decode, With with, const rules::HardCaseRow& event) {
  auto session = Session::checkout_with_retry(backend);
  if (!session) return fail(std::move(session.error()));
  // The callbacks use the session handed to the lambda, so the read, the update and the hard case
  // all run on the client that owns the transaction. Checking out another client in here would put
  // a statement outside the lock and the rollback.
  return session->transaction("begin tx", "commit tx", [&](Session& s) {
    return recorded_roster_add_steps(
        op, key_name, key, member, [&] { return s.one(op, lock_sql, decode, key); }, with,
        [&](const std::string& members, const std::string& hash,
            const std::string& read_hash) -> DirResult<std::int64_t> {
          // Arguments follow $1 to $4 of the roster update: key, new members, new hash, hash that
          // was read. The hash condition stays in force here even though the row is locked, since
          // the statement is the one write_roster uses.
          auto changed = s.exec(op, update_sql, key, pg::jsonb(members), hash, read_hash);
          if (!changed) return fail(std::move(changed.error()));
          return static_cast<std::int64_t>(*changed);
        },
        [&] { return record_hard_case(s, event); });
  });
}

}  // namespace

// The roster is turned into JSON before the checkout, so no client is held during that work.
// Passing insert_failure at checkout lets this session's errors go through the insert mapping,
// which the plain reads do not use.
DirResult<void> group_rows::insert_family(pg::PostgresBackend& backend, const Family& f) {
  const std::string members = members_to_json_text(f.members);
  auto s = Session::checkout_with_retry(backend, &insert_failure);
  if (!s) return fail(std::move(s.error()));
  // Positions correspond to $1 to $7 of kInsertFamily; reordering one side means reordering the
  // other.
  const pg::PgParam params[] = {
      pg::text(f.family_key_id),      pg::text(f.family_name),
      pg::jsonb(members),             pg::PgDialect::time(f.founded_at),
      pg::text(f.consensus_protocol), pg::boolean(f.consensus_protocol_entrenched),
      pg::text(f.dizoziz_row_hash),
  };
  auto inserted = s->exec("insert family", kInsertFamily, std::span<const pg::PgParam>(params));
  if (!inserted) return fail(std::move(inserted.error()));
  return {};
}

// Works like insert_family, with an optional policy in place of the entrenched flag. A community
// without a policy leaves the local empty and binds NULL, which also keeps it out of the
// geographic query.
DirResult<void> group_rows::insert_community(pg::PostgresBackend& backend, const Community& c) {
  const std::string members = members_to_json_text(c.members);
  std::optional<std::string> policy;
  if (c.policy_blob) policy = json::to_text(*c.policy_blob);
  auto s = Session::checkout_with_retry(backend, &insert_failure);
  if (!s) return fail(std::move(s.error()));
  // The policy keeps its exact text (a json column): it is part of the row hash.
  const pg::PgParam params[] = {
      pg::text(c.community_key_id),   pg::text(c.community_name),
      pg::jsonb(members),             pg::PgDialect::time(c.founded_at),
      pg::text(c.consensus_protocol), policy ? pg::json(*policy) : pg::null(),
      pg::text(c.dizoziz_row_hash),
  };
  auto inserted = s->exec("insert community", kInsertCommunity, std::span<const pg::PgParam>(params));
  if (!inserted) return fail(std::move(inserted.error()));
  return {};
}

DirResult<std::optional<Family>> group_rows::lookup_family(pg::PostgresBackend& backend, std::string_view key) {
  return read_one(backend, "lookup_family", kLookupFamily, rows::pg_row_to_family, key);
}

DirResult<std::optional<Community>> group_rows::lookup_community(pg::PostgresBackend& backend, std::string_view key) {
  return read_one(backend, "lookup_community", kLookupCommunity, rows::pg_row_to_community, key);
}

// Matches against the stored roster alone. write_removal does not touch the members column, and
// this search does not consult the removal tables.
DirResult<std::vector<Family>> group_rows::families_for_member(pg::PostgresBackend& backend, std::string_view key) {
  return read_by_member(backend, "list_families_for_member", kFamiliesForMember, key, rows::pg_row_to_family);
}

DirResult<std::vector<Community>> group_rows::communities_for_member(pg::PostgresBackend& backend,
                                                                     std::string_view key) {
  return read_by_member(backend, "list_communities_for_member", kCommunitiesForMember, key,
                        rows::pg_row_to_community);
}

// Returns how many rows were changed and leaves the meaning to the caller: 1 when the stored hash
// was still read_hash, 0 when the row had moved on or the key has no row. Zero is a normal result
// here, not an error.
DirResult<std::int64_t> group_rows::write_roster(pg::PostgresBackend& backend, CohortKind cohort, std::string_view op,
                                                 std::string_view key, const std::string& members,
                                                 const std::string& new_hash, const std::string& read_hash) {
  auto s = Session::checkout_with_retry(backend);
  if (!s) return fail(std::move(s.error()));
  // Any cohort other than Family takes the community statement, so a further kind would need its
  // own branch here and in write_removal.
  auto changed = s->exec(op, cohort == CohortKind::Family ? kUpdateFamilyRoster : kUpdateCommunityRoster, key,
                         pg::jsonb(members), new_hash, read_hash);
  if (!changed) return fail(std::move(changed.error()));
  return static_cast<std::int64_t>(*changed);
}

// One client for the whole transaction. An early return rolls it back.
DirResult<void> group_rows::write_removal(pg::PostgresBackend& backend, const PreparedRemoval& p) {
  // Built outside the lambda, which captures it by reference; it names the removal insert after
  // the table given in the prepared record.
  const std::string op = "insert " + std::string(p.table);
  auto session = Session::checkout_with_retry(backend, &insert_failure);
  if (!session) return fail(std::move(session.error()));
  return session->transaction("begin tx", "commit tx", [&](Session& s) -> DirResult<void> {
    const pg::PgParam removal[] = {
        pg::text(p.group_key_id),          pg::text(p.removed_identity_key_id),
        pg::PgDialect::time(p.removed_at), pg::PgDialect::time(p.effective_at),
        pg::param(p.reason),               pg::jsonb(p.witnesses),
        pg::text(p.dizoziz_row_hash),
    };
    // The cohort in the prepared record picks the table, while the bound values stay the same.
    // This insert comes first, so if it fails neither an event nor an epoch is written.
    auto inserted = s.exec(op, p.cohort == CohortKind::Family ? kInsertFamilyRemoval : kInsertCommunityRemoval,
                           std::span<const pg::PgParam>(removal));
    if (!inserted) return fail(std::move(inserted.error()));
    // Returning the failure here also undoes the removal row inserted just above.
    if (auto ok = record_hard_case(s, p.event); !ok) return ok;
    // The epoch moves in the same transaction as the removal that causes it, so a rolled back
    // removal leaves the epoch where it was. The prepared record decides whether this step runs;
    // the cohort is not tested again.
    if (p.advances_dek_epoch) {
      auto advanced = s.exec("community DEK rotation-on-removal", kAdvanceDekEpoch, p.group_key_id);
      if (!advanced) return fail(std::move(advanced.error()));
    }
    return {};
  });
}

DirResult<std::vector<FamilyMembershipRevocation>> group_rows::family_removals_for(pg::PostgresBackend& backend,
                                                                                   std::string_view key) {
  return read_all(backend, "list_family_membership_revocations_for", kFamilyRemovalsFor,
                  rows::pg_row_to_family_membership_revocation, key);
}

DirResult<std::vector<CommunityMembershipRevocation>> group_rows::community_removals_for(
    pg::PostgresBackend& backend, std::string_view key) {
  return read_all(backend, "list_community_membership_revocations_for", kCommunityRemovalsFor,
                  rows::pg_row_to_community_membership_revocation, key);
}

// The operation name is that of the directory method, communities_containing, which filters this
// list by cell afterwards.
DirResult<std::vector<Community>> group_rows::geographic_communities(pg::PostgresBackend& backend) {
  return read_all(backend, "communities_containing", kGeographicCommunities, rows::pg_row_to_community);
}

// The type of the member selects the overload, and each overload pairs the lock statement, update
// statement, key name, decoder and roster function of one cohort. Mixing the two sets would read
// one table and update the other.
DirResult<RosterAddOutcome> group_rows::recorded_add_attempt(pg::PostgresBackend& backend, std::string_view op,
                                                             std::string_view key, const FamilyMember& member,
                                                             const rules::HardCaseRow& event) {
  return recorded_add(backend, op, kLockFamily, kUpdateFamilyRoster, "family_key_id", key, member,
                      rows::pg_row_to_family, family_with_member, event);
}

DirResult<RosterAddOutcome> group_rows::recorded_add_attempt(pg::PostgresBackend& backend, std::string_view op,
                                                             std::string_view key, const CommunityMember& member,
                                                             const rules::HardCaseRow& event) {
  return recorded_add(backend, op, kLockCommunity, kUpdateCommunityRoster, "community_key_id", key, member,
                      rows::pg_row_to_community, community_with_member, event);
}

}  // namespace quarn::federation
