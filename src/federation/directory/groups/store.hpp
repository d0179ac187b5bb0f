// The family and community steps, one per dialect. Every check and decision (the record's form,
// the refusal of text storage cannot hold, the admission gates, the roster add, the removal rules)
// is made once, by the directory's members (store.cpp); each backend's file defines the steps over
// its own backend: SQL, binding and decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "federation/directory/directory.hpp"
#include "federation/directory/groups/groups.hpp"
#include "federation/rules/hard_case_store.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::federation::group_rows {

// Stores a checked group row. A row it names that does not exist is the caller's
// ("FK constraint violated on family insert: ...").
DirResult<void> insert_family(store::SqliteBackend& backend, const Family& family);
DirResult<void> insert_family(store::pg::PostgresBackend& backend, const Family& family);
DirResult<void> insert_community(store::SqliteBackend& backend, const Community& community);
DirResult<void> insert_community(store::pg::PostgresBackend& backend, const Community& community);

// The group stored under the key, or none.
DirResult<std::optional<Family>> lookup_family(store::SqliteBackend& backend, std::string_view key);
DirResult<std::optional<Family>> lookup_family(store::pg::PostgresBackend& backend, std::string_view key);
DirResult<std::optional<Community>> lookup_community(store::SqliteBackend& backend, std::string_view key);
DirResult<std::optional<Community>> lookup_community(store::pg::PostgresBackend& backend, std::string_view key);

// The groups whose roster names the key, by group key id (bytewise).
DirResult<std::vector<Family>> families_for_member(store::SqliteBackend& backend, std::string_view key);
DirResult<std::vector<Family>> families_for_member(store::pg::PostgresBackend& backend, std::string_view key);
DirResult<std::vector<Community>> communities_for_member(store::SqliteBackend& backend, std::string_view key);
DirResult<std::vector<Community>> communities_for_member(store::pg::PostgresBackend& backend, std::string_view key);

// The roster write of an add (its failures worded as `op`): lands only on the row whose hash is
// still `read_hash`; the rows changed.
DirResult<std::int64_t> write_roster(store::SqliteBackend& backend, CohortKind cohort, std::string_view op,
                                     std::string_view key, const std::string& members, const std::string& new_hash,
                                     const std::string& read_hash);
DirResult<std::int64_t> write_roster(store::pg::PostgresBackend& backend, CohortKind cohort, std::string_view op,
                                     std::string_view key, const std::string& members, const std::string& new_hash,
                                     const std::string& read_hash);

// A removal's one transaction: its row, its hard case and, when it advances one, the community's
// DEK epoch; a failed step leaves none of them.
DirResult<void> write_removal(store::SqliteBackend& backend, const PreparedRemoval& removal);
DirResult<void> write_removal(store::pg::PostgresBackend& backend, const PreparedRemoval& removal);

// The removals recorded for the group, by removed key id (bytewise).
DirResult<std::vector<FamilyMembershipRevocation>> family_removals_for(store::SqliteBackend& backend,
                                                                       std::string_view key);
DirResult<std::vector<FamilyMembershipRevocation>> family_removals_for(store::pg::PostgresBackend& backend,
                                                                       std::string_view key);
DirResult<std::vector<CommunityMembershipRevocation>> community_removals_for(store::SqliteBackend& backend,
                                                                             std::string_view key);
DirResult<std::vector<CommunityMembershipRevocation>> community_removals_for(store::pg::PostgresBackend& backend,
                                                                             std::string_view key);

// The communities whose policy names the geographic subkind, by community key id (bytewise).
DirResult<std::vector<Community>> geographic_communities(store::SqliteBackend& backend);
DirResult<std::vector<Community>> geographic_communities(store::pg::PostgresBackend& backend);

// One attempt of a recorded roster add (recorded_roster_add_steps) in one transaction that holds
// the group's row from its read to its update, so no writer comes between them; the roster and its
// hard case commit together. Only Added writes anything. `op` words every failure.
DirResult<RosterAddOutcome> recorded_add_attempt(store::SqliteBackend& backend, std::string_view op,
                                                 std::string_view key, const FamilyMember& member,
                                                 const rules::HardCaseRow& event);
DirResult<RosterAddOutcome> recorded_add_attempt(store::pg::PostgresBackend& backend, std::string_view op,
                                                 std::string_view key, const FamilyMember& member,
                                                 const rules::HardCaseRow& event);
DirResult<RosterAddOutcome> recorded_add_attempt(store::SqliteBackend& backend, std::string_view op,
                                                 std::string_view key, const CommunityMember& member,
                                                 const rules::HardCaseRow& event);
DirResult<RosterAddOutcome> recorded_add_attempt(store::pg::PostgresBackend& backend, std::string_view op,
                                                 std::string_view key, const CommunityMember& member,
                                                 const rules::HardCaseRow& event);

}  // namespace quarn::federation::group_rows
