// PostgreSQL bodies of the family and community slots. Same order and names as sqlite.cpp.
// No operation holds a pooled client while it waits for another one.
#include "federation/directory/backends.hpp"
#include "federation/directory/groups/groups.hpp"
#include "federation/directory/postgres_text.hpp"
#include "federation/rules/hard_case_store.hpp"
#include "json/writer.hpp"
#include "store/federation/rows.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"

namespace quarn::federation {
namespace {

namespace pg = store::pg;
using postgres_text::server_text;
using postgres_text::pg_failure;
using Session = pg::PgSession<FederationError>;

constexpr std::string_view kInsertFamily =
    "INSERT INTO quarnvorn.federation_families (family_key_id, family_name, members, founded_at, "
    "consensus_protocol, consensus_protocol_entrenched, dizoziz_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7)";

constexpr std::string_view kLookupFamily =
    "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
    "dizoziz_row_hash FROM quarnvorn.federation_families WHERE family_key_id = $1";

// The row read by a recorded roster add, held until its transaction ends: a concurrent add waits,
// then reads the roster this one committed.
constexpr std::string_view kLockFamily =
    "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
    "dizoziz_row_hash FROM quarnvorn.federation_families WHERE family_key_id = $1 FOR UPDATE";

constexpr std::string_view kUpdateFamilyRoster =
    "UPDATE quarnvorn.federation_families SET members = $2, dizoziz_row_hash = $3 WHERE family_key_id = $1 "
    "AND dizoziz_row_hash = $4";

// Bytewise order, as on SQLite.
constexpr std::string_view kFamiliesForMember =
    "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
    "dizoziz_row_hash FROM quarnvorn.federation_families WHERE members @> $1 ORDER BY family_key_id COLLATE \"C\" ASC";

constexpr std::string_view kInsertCommunity =
    "INSERT INTO quarnvorn.federation_communities (community_key_id, community_name, members, founded_at, "
    "consensus_protocol, policy_blob, dizoziz_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7)";

constexpr std::string_view kLookupCommunity =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "dizoziz_row_hash FROM quarnvorn.federation_communities WHERE community_key_id = $1";

constexpr std::string_view kLockCommunity =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "dizoziz_row_hash FROM quarnvorn.federation_communities WHERE community_key_id = $1 FOR UPDATE";

constexpr std::string_view kUpdateCommunityRoster =
    "UPDATE quarnvorn.federation_communities SET members = $2, dizoziz_row_hash = $3 WHERE community_key_id = $1 "
    "AND dizoziz_row_hash = $4";

constexpr std::string_view kCommunitiesForMember =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "dizoziz_row_hash FROM quarnvorn.federation_communities WHERE members @> $1 "
    "ORDER BY community_key_id COLLATE \"C\" ASC";

constexpr std::string_view kGeographicCommunities =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "dizoziz_row_hash FROM quarnvorn.federation_communities WHERE policy_blob->>'cohort_subkind' = 'geographic' "
    "ORDER BY community_key_id COLLATE \"C\" ASC";

constexpr std::string_view kInsertFamilyRemoval =
    "INSERT INTO quarnvorn.federation_family_membership_revocations (family_key_id, removed_identity_key_id, "
    "removed_at, effective_at, reason, witness_set, dizoziz_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7)";

constexpr std::string_view kInsertCommunityRemoval =
    "INSERT INTO quarnvorn.federation_community_membership_revocations (community_key_id, removed_identity_key_id, "
    "removed_at, effective_at, reason, witness_set, dizoziz_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7)";

constexpr std::string_view kAdvanceDekEpoch =
    "INSERT INTO quarnvorn.federation_community_dek_epoch (community_key_id, epoch, rotated_at) VALUES ($1, 1, NOW()) "
    "ON CONFLICT (community_key_id) DO UPDATE SET epoch = quarnvorn.federation_community_dek_epoch.epoch + 1, "
    "rotated_at = NOW()";

constexpr std::string_view kFamilyRemovalsFor =
    "SELECT family_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, "
    "dizoziz_row_hash FROM quarnvorn.federation_family_membership_revocations WHERE family_key_id = $1 "
    "ORDER BY removed_identity_key_id COLLATE \"C\" ASC";

constexpr std::string_view kCommunityRemovalsFor =
    "SELECT community_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, "
    "dizoziz_row_hash FROM quarnvorn.federation_community_membership_revocations WHERE community_key_id = $1 "
    "ORDER BY removed_identity_key_id COLLATE \"C\" ASC";

// SQLSTATE of a foreign-key violation; the server's message follows its locale, the code does not.
constexpr std::string_view kForeignKeyViolation = "23503";

FederationError insert_failure(std::string_view table, const pg::PgError& e) {
  if (e.is(kForeignKeyViolation)) {
    return FederationError::invalid_argument("FK constraint violated on " + std::string(table) +
                                             " insert: " + server_text(e));
  }
  return FederationError::backend("insert " + std::string(table) + ": " + server_text(e));
}

template <class Decode>
auto read_one(pg::PostgresBackend& backend, const char* op, std::string_view sql, std::string_view key, Decode decode)
    -> DirResult<std::optional<typename std::invoke_result_t<Decode&, const pg::PgRow&>::value_type>> {
  if (auto ok = refuse_nul(op, key); !ok) return fail(std::move(ok.error()));
  auto session = Session::checkout_with_retry(backend);
  if (!session) return fail(std::move(session.error()));
  return session->one(op, sql, decode, key);
}

template <class Decode>
auto read_all(pg::PostgresBackend& backend, const char* op, std::string_view sql, std::span<const pg::PgParam> params,
              Decode decode) {
  using T = typename std::invoke_result_t<Decode&, const pg::PgRow&>::value_type;
  auto session = Session::checkout_with_retry(backend);
  if (!session) return DirResult<std::vector<T>>(fail(std::move(session.error())));
  return session->all(op, sql, decode, params);
}

template <class Decode>
auto read_by_key(pg::PostgresBackend& backend, const char* op, std::string_view sql, std::string_view key,
                 Decode decode) {
  using T = typename std::invoke_result_t<Decode&, const pg::PgRow&>::value_type;
  if (auto ok = refuse_nul(op, key); !ok) return DirResult<std::vector<T>>(fail(std::move(ok.error())));
  const pg::PgParam params[] = {pg::text(key)};
  return read_all(backend, op, sql, params, decode);
}

// The roster search: the probe travels as a jsonb parameter, so no text of the key enters the SQL.
template <class Decode>
auto read_by_member(pg::PostgresBackend& backend, const char* op, std::string_view sql, std::string_view key,
                    Decode decode) {
  using T = typename std::invoke_result_t<Decode&, const pg::PgRow&>::value_type;
  if (auto ok = refuse_nul(op, key); !ok) return DirResult<std::vector<T>>(fail(std::move(ok.error())));
  const std::string probe = roster_probe_json(key);
  const pg::PgParam params[] = {pg::jsonb(probe)};
  return read_all(backend, op, sql, params, decode);
}

// The roster write of an add: lands only on the row as it was read; answers the rows changed.
DirResult<std::int64_t> write_roster(pg::PostgresBackend& backend, const char* op, std::string_view sql,
                                     std::string_view key, const std::string& members, const std::string& new_hash,
                                     const std::string& read_hash) {
  auto client = backend.checkout_with_retry();
  if (!client) return fail(FederationError::backend(client.error()));
  auto changed = (*client)->execute(sql, {pg::text(key), pg::jsonb(members), pg::text(new_hash), pg::text(read_hash)});
  if (!changed) return fail(pg_failure(op, changed.error()));
  return static_cast<std::int64_t>(*changed);
}

// A removal's one transaction on one client: its row, its hard case and (for a community) the DEK
// epoch step. An early return rolls the transaction back.
DirResult<void> write_removal(pg::PostgresBackend& backend, std::string_view insert_sql, const PreparedRemoval& p) {
  const HardCaseEvent& e = p.event.event;
  auto client = backend.checkout_with_retry();
  if (!client) return fail(FederationError::backend(client.error()));
  auto tx = (*client)->begin();
  if (!tx) return fail(FederationError::backend("begin tx: " + tx.error().display));
  const pg::PgParam removal[] = {
      pg::text(p.group_key_id),          pg::text(p.removed_identity_key_id),
      pg::PgDialect::time(p.removed_at), pg::PgDialect::time(p.effective_at),
      pg::param(p.reason),               pg::jsonb(p.witnesses),
      pg::text(p.dizoziz_row_hash),
  };
  auto inserted = tx->execute(insert_sql, std::span<const pg::PgParam>(removal));
  if (!inserted) return fail(insert_failure(p.table, inserted.error()));
  const pg::PgParam hard_case[] = {
      pg::text(e.event_id),
      pg::text(e.kind),
      e.target_key_id ? pg::text(*e.target_key_id) : pg::null(),
      e.subject_key_id ? pg::text(*e.subject_key_id) : pg::null(),
      pg::jsonb(p.event.detail_text),
      pg::PgDialect::time(e.emitted_at),
  };
  auto recorded = tx->execute(rules::kRecordHardCasePostgres, std::span<const pg::PgParam>(hard_case));
  if (!recorded) return fail(FederationError::backend("record_hard_case: " + recorded.error().display));
  if (p.advances_dek_epoch) {
    auto advanced = tx->execute(kAdvanceDekEpoch, {pg::text(p.group_key_id)});
    if (!advanced) {
      return fail(FederationError::backend("community DEK rotation-on-removal: " + advanced.error().display));
    }
  }
  if (auto c = tx->commit(); !c) return fail(FederationError::backend("commit tx: " + c.error().display));
  return {};
}

// One attempt of a recorded roster add, in one transaction on one client: the group's row is read
// FOR UPDATE, so no writer comes between the read and the update; the roster and its event commit
// together. An early return drops the transaction, which rolls back.
template <class Decode, class With, class Member>
DirResult<RosterAddOutcome> recorded_add_attempt(pg::PostgresBackend& backend, const char* op,
                                                 std::string_view lock_sql, std::string_view update_sql,
                                                 std::string_view key_name, std::string_view key, Member member,
                                                 Decode decode, With with, const rules::HardCaseRow& event) {
  using Group = typename std::invoke_result_t<Decode&, const pg::PgRow&>::value_type;
  const HardCaseEvent& e = event.event;
  auto client = backend.checkout_with_retry();
  if (!client) return fail(FederationError::backend(client.error()));
  auto tx = (*client)->begin();
  if (!tx) return fail(FederationError::backend("begin tx: " + tx.error().display));
  auto outcome = recorded_roster_add_steps(
      op, key_name, key, std::move(member),
      [&]() -> DirResult<std::optional<Group>> {
        auto row = tx->query_opt(lock_sql, {pg::text(key)});
        if (!row) return fail(pg_failure(op, row.error()));
        if (!*row) return std::optional<Group>{};
        auto group = decode(**row);
        if (!group) return fail(std::move(group.error()));
        return std::optional<Group>(std::move(*group));
      },
      with,
      [&](const std::string& members, const std::string& hash, const std::string& read_hash) -> DirResult<std::int64_t> {
        auto changed = tx->execute(update_sql, {pg::text(key), pg::jsonb(members), pg::text(hash), pg::text(read_hash)});
        if (!changed) return fail(pg_failure(op, changed.error()));
        return static_cast<std::int64_t>(*changed);
      },
      [&]() -> DirResult<void> {
        const pg::PgParam hard_case[] = {
            pg::text(e.event_id),
            pg::text(e.kind),
            e.target_key_id ? pg::text(*e.target_key_id) : pg::null(),
            e.subject_key_id ? pg::text(*e.subject_key_id) : pg::null(),
            pg::jsonb(event.detail_text),
            pg::PgDialect::time(e.emitted_at),
        };
        auto recorded = tx->execute(rules::kRecordHardCasePostgres, std::span<const pg::PgParam>(hard_case));
        if (!recorded) return fail(FederationError::backend("record_hard_case: " + recorded.error().display));
        return {};
      });
  if (!outcome || *outcome != RosterAddOutcome::Added) return outcome;
  if (auto c = tx->commit(); !c) return fail(FederationError::backend("commit tx: " + c.error().display));
  return outcome;
}

}  // namespace

template <>
DirResult<void> PostgresFederationDirectory::put_family(Family family) {
  auto prepared = prepare_family(std::move(family));
  if (!prepared) return fail(std::move(prepared.error()));
  const Family& f = *prepared;
  const std::string members = members_to_json_text(f.members);
  auto client = backend_->checkout_with_retry();
  if (!client) return fail(FederationError::backend(client.error()));
  const pg::PgParam params[] = {
      pg::text(f.family_key_id),      pg::text(f.family_name),
      pg::jsonb(members),             pg::PgDialect::time(f.founded_at),
      pg::text(f.consensus_protocol), pg::boolean(f.consensus_protocol_entrenched),
      pg::text(f.dizoziz_row_hash),
  };
  auto inserted = (*client)->execute(kInsertFamily, params);
  if (!inserted) return fail(insert_failure("family", inserted.error()));
  return {};
}

template <>
DirResult<bool> PostgresFederationDirectory::add_family_member(std::string_view family_key_id, FamilyMember member) {
  return add_family_roster_member(
      *this, family_key_id, std::move(member),
      [&](const std::string& members, const std::string& hash, const std::string& read_hash) {
        return write_roster(*backend_, "add_family_member", kUpdateFamilyRoster, family_key_id, members, hash, read_hash);
      });
}

template <>
DirResult<std::optional<Family>> PostgresFederationDirectory::lookup_family(std::string_view family_key_id) {
  return read_one(*backend_, "lookup_family", kLookupFamily, family_key_id, store::fed::pg_row_to_family);
}

template <>
DirResult<std::vector<Family>> PostgresFederationDirectory::list_families_for_member(
    std::string_view member_identity_key_id) {
  return read_by_member(*backend_, "list_families_for_member", kFamiliesForMember, member_identity_key_id,
                        store::fed::pg_row_to_family);
}

template <>
DirResult<void> PostgresFederationDirectory::put_community(Community community) {
  auto admitted = admit_community(*this, std::move(community));
  if (!admitted) return fail(std::move(admitted.error()));
  const Community& c = *admitted;
  const std::string members = members_to_json_text(c.members);
  std::optional<std::string> policy;
  if (c.policy_blob) policy = json::to_text(*c.policy_blob);
  auto client = backend_->checkout_with_retry();
  if (!client) return fail(FederationError::backend(client.error()));
  // The policy keeps its exact text (a json column): it is part of the row hash.
  const pg::PgParam params[] = {
      pg::text(c.community_key_id),   pg::text(c.community_name),
      pg::jsonb(members),             pg::PgDialect::time(c.founded_at),
      pg::text(c.consensus_protocol), policy ? pg::json(*policy) : pg::null(),
      pg::text(c.dizoziz_row_hash),
  };
  auto inserted = (*client)->execute(kInsertCommunity, params);
  if (!inserted) return fail(insert_failure("community", inserted.error()));
  return {};
}

template <>
DirResult<std::optional<Community>> PostgresFederationDirectory::lookup_community(std::string_view community_key_id) {
  return read_one(*backend_, "lookup_community", kLookupCommunity, community_key_id,
                  store::fed::pg_row_to_community);
}

template <>
DirResult<std::vector<Community>> PostgresFederationDirectory::list_communities_for_member(
    std::string_view member_identity_key_id) {
  return read_by_member(*backend_, "list_communities_for_member", kCommunitiesForMember, member_identity_key_id,
                        store::fed::pg_row_to_community);
}

template <>
DirResult<void> PostgresFederationDirectory::put_family_membership_revocation(FamilyMembershipRevocation revocation) {
  return put_family_removal(std::move(revocation), [this](const PreparedRemoval& p) {
    return write_removal(*backend_, kInsertFamilyRemoval, p);
  });
}

template <>
DirResult<void> PostgresFederationDirectory::put_community_membership_revocation(
    CommunityMembershipRevocation revocation) {
  return put_community_removal(std::move(revocation), [this](const PreparedRemoval& p) {
    return write_removal(*backend_, kInsertCommunityRemoval, p);
  });
}

template <>
DirResult<std::vector<FamilyMembershipRevocation>>
PostgresFederationDirectory::list_family_membership_revocations_for(std::string_view family_key_id) {
  return read_by_key(*backend_, "list_family_membership_revocations_for", kFamilyRemovalsFor, family_key_id,
                     store::fed::pg_row_to_family_membership_revocation);
}

template <>
DirResult<std::vector<CommunityMembershipRevocation>>
PostgresFederationDirectory::list_community_membership_revocations_for(std::string_view community_key_id) {
  return read_by_key(*backend_, "list_community_membership_revocations_for", kCommunityRemovalsFor, community_key_id,
                     store::fed::pg_row_to_community_membership_revocation);
}

template <>
DirResult<std::vector<Community>> PostgresFederationDirectory::communities_containing(std::string_view cell_id) {
  return keep_containing(
      read_all(*backend_, "communities_containing", kGeographicCommunities, {}, store::fed::pg_row_to_community),
      cell_id);
}

template <>
DirResult<bool> PostgresFederationDirectory::add_community_member(std::string_view community_key_id, CommunityMember member) {
  return add_community_roster_member(
      *this, community_key_id, std::move(member),
      [&](const std::string& members, const std::string& hash, const std::string& read_hash) {
        return write_roster(*backend_, "add_community_member", kUpdateCommunityRoster, community_key_id, members,
                            hash, read_hash);
      });
}

template <>
DirResult<bool> PostgresFederationDirectory::add_roster_member_recorded(CohortKind cohort,
                                                                        std::string_view group_key_id,
                                                                        RosterMember member, HardCaseEvent event) {
  const char* op = cohort == CohortKind::Family ? "add_family_member" : "add_community_member";
  if (auto ok = refuse_nul(op, group_key_id); !ok) return fail(std::move(ok.error()));
  auto row = rules::hard_case_row(std::move(event));
  if (!row) return fail(std::move(row.error()));
  if (cohort == CohortKind::Family) {
    const FamilyMember m{std::move(member.key_id), member.joined_at, std::move(member.role)};
    return retry_recorded_roster_add(op, group_key_id, [&] {
      return recorded_add_attempt(*backend_, op, kLockFamily, kUpdateFamilyRoster, "family_key_id", group_key_id, m,
                                  store::fed::pg_row_to_family, family_with_member, *row);
    });
  }
  const CommunityMember m{std::move(member.key_id), member.joined_at, std::move(member.role)};
  return retry_recorded_roster_add(op, group_key_id, [&] {
    return recorded_add_attempt(*backend_, op, kLockCommunity, kUpdateCommunityRoster, "community_key_id",
                                group_key_id, m, store::fed::pg_row_to_community, community_with_member, *row);
  });
}

}  // namespace quarn::federation
