// SQLite bodies of the family and community slots: registration, lookup, rosters, member
// searches, membership removals and the cell query. Same order and names as postgres.cpp.
#include "federation/directory/backends.hpp"
#include "federation/directory/groups/groups.hpp"
#include "federation/rules/hard_case_store.hpp"
#include "json/writer.hpp"
#include "store/federation/row_step.hpp"
#include "store/federation/rows.hpp"

namespace quarn::federation {
namespace {

constexpr const char* kInsertFamily =
    "INSERT INTO federation_families (family_key_id, family_name, members, founded_at, consensus_protocol, "
    "consensus_protocol_entrenched, dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

constexpr const char* kLookupFamily =
    "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
    "dizoziz_row_hash FROM federation_families WHERE family_key_id = ?1";

// The update only lands on the roster it was computed from; a row changed since the read is a
// lost update, never silently overwritten.
constexpr const char* kUpdateFamilyRoster =
    "UPDATE federation_families SET members = ?2, dizoziz_row_hash = ?3 WHERE family_key_id = ?1 "
    "AND dizoziz_row_hash = ?4";

constexpr const char* kFamiliesForMember =
    "SELECT family_key_id, family_name, members, founded_at, consensus_protocol, consensus_protocol_entrenched, "
    "dizoziz_row_hash FROM federation_families WHERE EXISTS ( SELECT 1 FROM json_each(federation_families.members) "
    "WHERE json_extract(value, '$.key_id') = ?1 ) ORDER BY family_key_id ASC";

constexpr const char* kInsertCommunity =
    "INSERT INTO federation_communities (community_key_id, community_name, members, founded_at, consensus_protocol, "
    "policy_blob, dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

constexpr const char* kLookupCommunity =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "dizoziz_row_hash FROM federation_communities WHERE community_key_id = ?1";

constexpr const char* kUpdateCommunityRoster =
    "UPDATE federation_communities SET members = ?2, dizoziz_row_hash = ?3 WHERE community_key_id = ?1 "
    "AND dizoziz_row_hash = ?4";

constexpr const char* kCommunitiesForMember =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "dizoziz_row_hash FROM federation_communities WHERE EXISTS ( SELECT 1 FROM "
    "json_each(federation_communities.members) WHERE json_extract(value, '$.key_id') = ?1 ) "
    "ORDER BY community_key_id ASC";

constexpr const char* kGeographicCommunities =
    "SELECT community_key_id, community_name, members, founded_at, consensus_protocol, policy_blob, "
    "dizoziz_row_hash FROM federation_communities WHERE json_extract(policy_blob, '$.cohort_subkind') = "
    "'geographic' ORDER BY community_key_id ASC";

constexpr const char* kInsertFamilyRemoval =
    "INSERT INTO federation_family_membership_revocations (family_key_id, removed_identity_key_id, removed_at, "
    "effective_at, reason, witness_set, dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

constexpr const char* kInsertCommunityRemoval =
    "INSERT INTO federation_community_membership_revocations (community_key_id, removed_identity_key_id, "
    "removed_at, effective_at, reason, witness_set, dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

constexpr const char* kAdvanceDekEpoch =
    "INSERT INTO federation_community_dek_epoch (community_key_id, epoch, rotated_at) VALUES (?1, 1, "
    "datetime('now', 'subsec')) ON CONFLICT (community_key_id) DO UPDATE SET epoch = epoch + 1, "
    "rotated_at = datetime('now', 'subsec')";

constexpr const char* kFamilyRemovalsFor =
    "SELECT family_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, "
    "dizoziz_row_hash FROM federation_family_membership_revocations WHERE family_key_id = ?1 "
    "ORDER BY removed_identity_key_id ASC";

constexpr const char* kCommunityRemovalsFor =
    "SELECT community_key_id, removed_identity_key_id, removed_at, effective_at, reason, witness_set, "
    "dizoziz_row_hash FROM federation_community_membership_revocations WHERE community_key_id = ?1 "
    "ORDER BY removed_identity_key_id ASC";

// SQLite's extended result code of a foreign-key failure.
constexpr int kForeignKeyCode = 787;

FederationError insert_failure(std::string_view table, const store::SqliteError& e) {
  if (e.extended_code == kForeignKeyCode) {
    return FederationError::invalid_argument("FK constraint violated on " + std::string(table) + " insert: " +
                                             e.message);
  }
  return FederationError::backend("insert " + std::string(table) + ": " + e.message);
}

FederationError failure(std::string_view operation, const store::SqliteError& e) {
  return FederationError::backend(std::string(operation) + ": " + e.message);
}

template <class Decode>
auto read_one(store::SqliteBackend& backend, const char* op, const char* sql, std::string_view key, Decode decode)
    -> DirResult<std::optional<store::fed::sqlite_decoded_t<Decode>>> {
  using T = store::fed::sqlite_decoded_t<Decode>;
  if (auto ok = refuse_nul(op, key); !ok) return fail(std::move(ok.error()));
  auto lease = backend.lock();
  if (!lease) return fail(failure(op, lease.error()));
  auto found = lease->query_optional(sql, [&](store::SqliteRow& row) { return decode(row); }, key);
  if (!found) return fail(failure(op, found.error()));
  return std::optional<T>(std::move(*found));
}

template <class Decode>
auto read_all(store::SqliteBackend& backend, const char* op, const char* sql, std::optional<std::string_view> key,
              Decode decode) -> DirResult<std::vector<store::fed::sqlite_decoded_t<Decode>>> {
  if (key) {
    if (auto ok = refuse_nul(op, *key); !ok) return fail(std::move(ok.error()));
  }
  auto lease = backend.lock();
  if (!lease) return fail(failure(op, lease.error()));
  auto stmt = lease->prepare(sql);
  if (!stmt) return fail(failure(op, stmt.error()));
  if (key) {
    if (auto b = stmt->bind_all(*key); !b) return fail(failure(op, b.error()));
  }
  return store::fed::sqlite_collect_listing(op, *stmt, decode);
}

// The roster write of an add: lands only on the row as it was read; answers the rows changed.
DirResult<std::int64_t> write_roster(store::SqliteBackend& backend, const char* op, const char* sql,
                                     std::string_view key, const std::string& members, const std::string& new_hash,
                                     const std::string& read_hash) {
  auto lease = backend.lock();
  if (!lease) return fail(failure(op, lease.error()));
  auto changed = lease->execute(sql, key, members, new_hash, read_hash);
  if (!changed) return fail(failure(op, changed.error()));
  return *changed;
}

// A removal's one transaction: its row, its hard case and (for a community) the DEK epoch step. An
// early return rolls the transaction back.
DirResult<void> write_removal(store::SqliteBackend& backend, const char* insert_sql, const PreparedRemoval& p) {
  const HardCaseEvent& e = p.event.event;
  auto lease = backend.lock();
  if (!lease) return fail(insert_failure(p.table, lease.error()));
  auto tx = lease->begin(store::SqliteTxMode::Deferred);
  if (!tx) return fail(insert_failure(p.table, tx.error()));
  auto inserted = lease->execute(insert_sql, p.group_key_id, p.removed_identity_key_id, stored_time_text(p.removed_at),
                                 stored_time_text(p.effective_at), p.reason, p.witnesses, p.dizoziz_row_hash);
  if (!inserted) return fail(insert_failure(p.table, inserted.error()));
  auto recorded = lease->execute(rules::kRecordHardCaseSqlite, e.event_id, e.kind, e.target_key_id, e.subject_key_id,
                                 p.event.detail_text, p.event.emitted_at_text);
  if (!recorded) return fail(FederationError::backend("record_hard_case: " + recorded.error().message));
  if (p.advances_dek_epoch) {
    auto advanced = lease->execute(kAdvanceDekEpoch, p.group_key_id);
    if (!advanced) {
      return fail(FederationError::backend("community DEK rotation-on-removal: " + advanced.error().message));
    }
  }
  if (auto c = tx->commit(); !c) return fail(insert_failure(p.table, c.error()));
  return {};
}

// One attempt of a recorded roster add, in one BEGIN IMMEDIATE transaction: the write lock is
// taken before the group is read, so no writer, on this connection or another, comes between the
// read and the update; the roster and its event commit together. An early return rolls back.
template <class Decode, class With, class Member>
DirResult<RosterAddOutcome> recorded_add_attempt(store::SqliteBackend& backend, const char* op, const char* lookup_sql,
                                                 const char* update_sql, std::string_view key_name,
                                                 std::string_view key, Member member, Decode decode, With with,
                                                 const rules::HardCaseRow& event) {
  const HardCaseEvent& e = event.event;
  auto lease = backend.lock();
  if (!lease) return fail(failure(op, lease.error()));
  auto tx = lease->begin(store::SqliteTxMode::Immediate);
  if (!tx) return fail(failure(op, tx.error()));
  using Group = store::fed::sqlite_decoded_t<Decode>;
  auto outcome = recorded_roster_add_steps(
      op, key_name, key, std::move(member),
      [&]() -> DirResult<std::optional<Group>> {
        auto found = lease->query_optional(lookup_sql, [&](store::SqliteRow& row) { return decode(row); }, key);
        if (!found) return fail(failure(op, found.error()));
        return std::move(*found);
      },
      with,
      [&](const std::string& members, const std::string& hash, const std::string& read_hash) -> DirResult<std::int64_t> {
        auto changed = lease->execute(update_sql, key, members, hash, read_hash);
        if (!changed) return fail(failure(op, changed.error()));
        return *changed;
      },
      [&]() -> DirResult<void> {
        auto recorded = lease->execute(rules::kRecordHardCaseSqlite, e.event_id, e.kind, e.target_key_id,
                                       e.subject_key_id, event.detail_text, event.emitted_at_text);
        if (!recorded) return fail(FederationError::backend("record_hard_case: " + recorded.error().message));
        return {};
      });
  if (!outcome || *outcome != RosterAddOutcome::Added) return outcome;
  if (auto c = tx->commit(); !c) return fail(failure(op, c.error()));
  return outcome;
}

}  // namespace

template <>
DirResult<void> SqliteFederationDirectory::put_family(Family family) {
  auto prepared = prepare_family(std::move(family));
  if (!prepared) return fail(std::move(prepared.error()));
  const Family& f = *prepared;
  const std::string members = members_to_json_text(f.members);
  const std::string founded_at = stored_time_text(f.founded_at);
  auto lease = backend_->lock();
  if (!lease) return fail(insert_failure("family", lease.error()));
  auto inserted = lease->execute(kInsertFamily, f.family_key_id, f.family_name, members, founded_at,
                                 f.consensus_protocol, static_cast<std::int64_t>(f.consensus_protocol_entrenched ? 1 : 0),
                                 f.dizoziz_row_hash);
  if (!inserted) return fail(insert_failure("family", inserted.error()));
  return {};
}

template <>
DirResult<bool> SqliteFederationDirectory::add_family_member(std::string_view family_key_id, FamilyMember member) {
  return add_family_roster_member(
      *this, family_key_id, std::move(member),
      [&](const std::string& members, const std::string& hash, const std::string& read_hash) {
        return write_roster(*backend_, "add_family_member", kUpdateFamilyRoster, family_key_id, members, hash, read_hash);
      });
}

template <>
DirResult<std::optional<Family>> SqliteFederationDirectory::lookup_family(std::string_view family_key_id) {
  return read_one(*backend_, "lookup_family", kLookupFamily, family_key_id, store::fed::sqlite_row_to_family);
}

template <>
DirResult<std::vector<Family>> SqliteFederationDirectory::list_families_for_member(
    std::string_view member_identity_key_id) {
  return read_all(*backend_, "list_families_for_member", kFamiliesForMember, member_identity_key_id,
                  store::fed::sqlite_row_to_family);
}

template <>
DirResult<void> SqliteFederationDirectory::put_community(Community community) {
  auto admitted = admit_community(*this, std::move(community));
  if (!admitted) return fail(std::move(admitted.error()));
  const Community& c = *admitted;
  const std::string members = members_to_json_text(c.members);
  std::optional<std::string> policy;
  if (c.policy_blob) policy = json::to_text(*c.policy_blob);
  const std::string founded_at = stored_time_text(c.founded_at);
  auto lease = backend_->lock();
  if (!lease) return fail(insert_failure("community", lease.error()));
  auto inserted = lease->execute(kInsertCommunity, c.community_key_id, c.community_name, members, founded_at,
                                 c.consensus_protocol, policy, c.dizoziz_row_hash);
  if (!inserted) return fail(insert_failure("community", inserted.error()));
  return {};
}

template <>
DirResult<std::optional<Community>> SqliteFederationDirectory::lookup_community(std::string_view community_key_id) {
  return read_one(*backend_, "lookup_community", kLookupCommunity, community_key_id,
                  store::fed::sqlite_row_to_community);
}

template <>
DirResult<std::vector<Community>> SqliteFederationDirectory::list_communities_for_member(
    std::string_view member_identity_key_id) {
  return read_all(*backend_, "list_communities_for_member", kCommunitiesForMember, member_identity_key_id,
                  store::fed::sqlite_row_to_community);
}

template <>
DirResult<void> SqliteFederationDirectory::put_family_membership_revocation(FamilyMembershipRevocation revocation) {
  return put_family_removal(std::move(revocation), [this](const PreparedRemoval& p) {
    return write_removal(*backend_, kInsertFamilyRemoval, p);
  });
}

template <>
DirResult<void> SqliteFederationDirectory::put_community_membership_revocation(
    CommunityMembershipRevocation revocation) {
  return put_community_removal(std::move(revocation), [this](const PreparedRemoval& p) {
    return write_removal(*backend_, kInsertCommunityRemoval, p);
  });
}

template <>
DirResult<std::vector<FamilyMembershipRevocation>> SqliteFederationDirectory::list_family_membership_revocations_for(
    std::string_view family_key_id) {
  return read_all(*backend_, "list_family_membership_revocations_for", kFamilyRemovalsFor, family_key_id,
                  store::fed::sqlite_row_to_family_membership_revocation);
}

template <>
DirResult<std::vector<CommunityMembershipRevocation>>
SqliteFederationDirectory::list_community_membership_revocations_for(std::string_view community_key_id) {
  return read_all(*backend_, "list_community_membership_revocations_for", kCommunityRemovalsFor, community_key_id,
                  store::fed::sqlite_row_to_community_membership_revocation);
}

template <>
DirResult<std::vector<Community>> SqliteFederationDirectory::communities_containing(std::string_view cell_id) {
  return keep_containing(read_all(*backend_, "communities_containing", kGeographicCommunities, std::nullopt,
                                  store::fed::sqlite_row_to_community),
                         cell_id);
}

template <>
DirResult<bool> SqliteFederationDirectory::add_community_member(std::string_view community_key_id, CommunityMember member) {
  return add_community_roster_member(
      *this, community_key_id, std::move(member),
      [&](const std::string& members, const std::string& hash, const std::string& read_hash) {
        return write_roster(*backend_, "add_community_member", kUpdateCommunityRoster, community_key_id, members,
                            hash, read_hash);
      });
}

template <>
DirResult<bool> SqliteFederationDirectory::add_roster_member_recorded(CohortKind cohort, std::string_view group_key_id,
                                                                      RosterMember member, HardCaseEvent event) {
  const char* op = cohort == CohortKind::Family ? "add_family_member" : "add_community_member";
  if (auto ok = refuse_nul(op, group_key_id); !ok) return fail(std::move(ok.error()));
  auto row = rules::hard_case_row(std::move(event));
  if (!row) return fail(std::move(row.error()));
  if (cohort == CohortKind::Family) {
    const FamilyMember m{std::move(member.key_id), member.joined_at, std::move(member.role)};
    return retry_recorded_roster_add(op, group_key_id, [&] {
      return recorded_add_attempt(*backend_, op, kLookupFamily, kUpdateFamilyRoster, "family_key_id", group_key_id, m,
                                  store::fed::sqlite_row_to_family, family_with_member, *row);
    });
  }
  const CommunityMember m{std::move(member.key_id), member.joined_at, std::move(member.role)};
  return retry_recorded_roster_add(op, group_key_id, [&] {
    return recorded_add_attempt(*backend_, op, kLookupCommunity, kUpdateCommunityRoster, "community_key_id",
                                group_key_id, m, store::fed::sqlite_row_to_community, community_with_member, *row);
  });
}

}  // namespace quarn::federation
