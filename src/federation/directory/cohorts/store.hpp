// The group version store's steps, one per dialect. The checks and decisions (the self cohort, the
// snapshot's record, the next version, the quorum's key ids) are made once, by the directory's
// members (store.cpp, over cohorts.hpp); each backend's file defines the steps over its own backend.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "federation/directory/cohorts/cohorts.hpp"
#include "federation/directory/directory.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::federation::cohort_rows {

// The prepared supersede in one transaction that holds the live row from its read to its update:
// the live row read, the decision (cohorts::next_version), the history row written, the live row
// updated. The version written.
DirResult<std::uint32_t> write_supersede(store::SqliteBackend& backend, const cohorts::PreparedSupersede& p);
DirResult<std::uint32_t> write_supersede(store::pg::PostgresBackend& backend, const cohorts::PreparedSupersede& p);

// The version chain of the group (`word` its cohort's stored word), its history and live row read
// from one snapshot.
DirResult<std::vector<GroupVersion>> list_versions(store::SqliteBackend& backend, CohortKind cohort,
                                                   std::string_view word, std::string_view key);
DirResult<std::vector<GroupVersion>> list_versions(store::pg::PostgresBackend& backend, CohortKind cohort,
                                                   std::string_view word, std::string_view key);

// The same chain as the JSON text serialize_group_versions writes for it (cohorts::HistoryPage).
DirResult<std::string> history_json(store::SqliteBackend& backend, CohortKind cohort, std::string_view word,
                                    std::string_view key);
DirResult<std::string> history_json(store::pg::PostgresBackend& backend, CohortKind cohort, std::string_view word,
                                    std::string_view key);

// The authorizations of the group's stored versions, in version order.
DirResult<std::vector<json::Value>> authorizations(store::SqliteBackend& backend, std::string_view word,
                                                   std::string_view key);
DirResult<std::vector<json::Value>> authorizations(store::pg::PostgresBackend& backend, std::string_view word,
                                                   std::string_view key);

// The reads of a quorum check on one connection: the keys named by `key_ids_json` (a JSON array of
// strings), every revocation naming one of them, the group's authorizations.
// The session's own failure fails the whole answer.
DirResult<QuorumReads> quorum_reads(store::SqliteBackend& backend, std::string_view word, std::string_view key,
                                    const std::string& key_ids_json);
DirResult<QuorumReads> quorum_reads(store::pg::PostgresBackend& backend, std::string_view word,
                                    std::string_view key, const std::string& key_ids_json);

}  // namespace quarn::federation::cohort_rows
