// The incident store: one row per incident in quarnvorn_incident_records (SQLite) or
// quarnvorn.incident_records (PostgreSQL). Every operation checks its arguments before it touches
// storage, runs one dialect body chosen by the engine's backend, and answers the same result,
// error kind and text on both.
//
// Ids are UUIDs on both backends, read in any standard spelling and kept as the lower-case
// hyphenated text (SQLite) or uuid (PostgreSQL), so a lookup finds an incident whatever spelling
// the caller uses and both backends answer the same id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/backend.hpp"
#include "errors/incident.hpp"
#include "incidents/incident.hpp"
#include "util/result.hpp"

namespace quarn::incidents {

using errors::IncidentError;

// Folds the report into the newest open or investigating incident of the same tenant and category
// that shares a correlation key (one more occurrence, last seen now), or inserts it. Answers the
// id of the row that took the write.
Result<std::string, IncidentError> record_incident(const engine::BackendDispatch& b, const Incident& incident);

// Moves an incident forward in its lifecycle; resolved and closed need notes.
Result<void, IncidentError> transition_state(const engine::BackendDispatch& b, const IncidentTransition& t);

// Newest first_seen_at first, then incident_id descending; keyset paged by that pair. The answer is
// the IncidentListPage JSON text.
inline constexpr std::int64_t kMaxListLimit = 10000;
Result<std::string, IncidentError> list_incidents_json(const engine::BackendDispatch& b, const IncidentFilter& filter,
                                                       const std::optional<IncidentCursor>& cursor,
                                                       std::int64_t limit);

// Every incident of the tenant (any state) whose keys hold `key`, most recently seen first (ties
// by incident_id descending). The answer is the JSON array of IncidentRef.
Result<std::string, IncidentError> correlate_json(const engine::BackendDispatch& b, std::string_view tenant_id,
                                                  std::string_view key);

}  // namespace quarn::incidents
