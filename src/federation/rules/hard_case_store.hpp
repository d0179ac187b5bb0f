// What both backends write for a hard-case event: the stored text forms and the refusal of text
// that storage cannot hold. The statements themselves live with each backend's bodies.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errors/federation.hpp"
#include "federation/directory/types.hpp"
#include "util/result.hpp"

namespace quarn::federation::rules {

inline constexpr const char* kRecordHardCaseSqlite =
    "INSERT INTO hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(event_id) DO NOTHING";
inline constexpr const char* kRecordHardCasePostgres =
    "INSERT INTO quarnvorn.hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, emitted_at) "
    "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (event_id) DO NOTHING";

// The event as it is bound: times cut to whole microseconds (PostgreSQL keeps no more, and both
// backends must give the same row back), detail as compact JSON with members in key order,
// emitted_at as RFC 3339 with "+00:00". Text holding U+0000 is refused (federation_invalid_argument):
// a bound parameter would be cut at it.
struct HardCaseRow {
  HardCaseEvent event;
  std::string detail_text;
  std::string emitted_at_text;
};
Result<HardCaseRow, errors::FederationError> hard_case_row(HardCaseEvent event);

// The events kept by a listing's filter and in its answer order: emitted_at at or after `since`
// (cut to whole microseconds, as stored times are), compared as instants whatever the stored text
// form; newest emitted_at first, ties by event_id descending, bytewise.
std::vector<HardCaseEvent> newest_events_since(std::vector<HardCaseEvent> events, std::optional<Timestamp> since);

}  // namespace quarn::federation::rules
