// The incident store: one row per incident in quarnvorn_incident_records (SQLite) or
// quarnvorn.incident_records (PostgreSQL). `Store<Dialect>` holds every operation: each member
// checks and normalises its arguments before it touches storage (bodies.hpp), then runs its
// dialect's body (sqlite.cpp, postgres.cpp, where the Store is instantiated), and answers the same
// result, error kind and text on both. Callers run a member through
// engine::with_store<incidents::Store>.
//
// Ids are UUIDs on both backends, read in any standard spelling and kept as the lower-case
// hyphenated text (SQLite) or uuid (PostgreSQL), so a lookup finds an incident whatever spelling
// the caller uses and both backends answer the same id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/incident.hpp"
#include "incidents/incident.hpp"
#include "util/result.hpp"

namespace quarn::incidents {

using errors::IncidentError;

inline constexpr std::int64_t kMaxListLimit = 10000;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // Folds the report into the newest open or investigating incident of the same tenant and
  // category that shares a correlation key (one more occurrence, last seen now), or inserts it.
  // Answers the id of the row that took the write.
  Result<std::string, IncidentError> record(const Incident& incident);

  // Moves an incident forward in its lifecycle; resolved and closed need notes.
  Result<void, IncidentError> transition(const IncidentTransition& t);

  // Newest first_seen_at first, then incident_id descending; keyset paged by that pair (a full
  // page carries the cursor of its last row).
  Result<IncidentListPage, IncidentError> list(const IncidentFilter& filter,
                                               const std::optional<IncidentCursor>& cursor, std::int64_t limit);

  // Every incident of the tenant (any state) whose keys hold `key`, most recently seen first (ties
  // by incident_id descending).
  Result<std::vector<IncidentRef>, IncidentError> correlate(std::string_view tenant_id, std::string_view key);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::incidents
