// The incident record: a tenant's report of a failure or anomaly, folded by correlation key into
// one open row, with its two vocabularies (state and severity), the transition request, the
// listing's filter, cursor and page, and the reference row of the key lookup. Every form is read
// strictly (unknown members skipped, a repeated member refused, the positional array form beside
// the object) and written compactly in declaration order, absent optionals left out. Times are
// read by the relaxed RFC 3339 rule and held in UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "json/relaxed_time.hpp"
#include "json/time.hpp"

namespace quarn::incidents {

enum class IncidentState : std::uint8_t { Open, Investigating, Resolved, Closed, Recurring };
enum class IncidentSeverity : std::uint8_t { Info, Warning, Error, Critical, Low, Medium, High };

// The stored and exchanged word ("open", "investigating", ...).
std::string_view as_sql_str(IncidentState s);
std::string_view as_sql_str(IncidentSeverity s);
// The whole text, byte for byte; other letter case or blanks give none.
std::optional<IncidentState> parse_incident_state(std::string_view text);
std::optional<IncidentSeverity> parse_incident_severity(std::string_view text);
// The capitalised name that messages use ("Open", ...).
std::string_view state_name(IncidentState s);
// Open and Recurring share the first rank; a move must go to a strictly higher rank.
bool state_precedes(IncidentState from, IncidentState to);

// Limits of a recorded incident's correlation keys.
inline constexpr std::size_t kMaxCorrelationKeys = 32;
inline constexpr std::size_t kMaxCorrelationKeyBytes = 256;

struct Incident {
  std::string incident_id;
  std::string tenant_id;
  IncidentSeverity severity = IncidentSeverity::Info;
  std::string category;
  std::string title;
  std::optional<std::string> description;
  std::vector<std::string> correlation_keys;
  IncidentState state = IncidentState::Open;
  json::RelaxedTimestamp first_seen_at;
  json::RelaxedTimestamp last_seen_at;
  std::optional<json::RelaxedTimestamp> resolved_at;
  std::optional<std::string> resolution_notes;
  std::int32_t occurrences = 1;
  std::optional<std::string> incident_type;
  std::optional<std::string> source_component;
  std::optional<std::string> handler_name;
  std::optional<std::string> exception_type;
  std::optional<std::string> stack_trace;
  std::optional<std::string> filename;
  std::optional<std::int32_t> line_number;
  std::optional<std::string> function_name;
  std::optional<std::string> impact;
  std::optional<std::string> urgency;
  std::optional<std::string> detection_method;
};

struct IncidentTransition {
  std::string incident_id;
  IncidentState new_state = IncidentState::Open;
  std::optional<std::string> resolution_notes;
};

struct IncidentFilter {
  std::string tenant_id;
  std::optional<IncidentState> state;
  std::optional<IncidentSeverity> severity;
  std::optional<std::string> category;
  std::vector<std::string> has_correlation_keys;
  std::optional<json::RelaxedTimestamp> first_seen_after;
  std::optional<json::RelaxedTimestamp> first_seen_before;
};

struct IncidentCursor {
  std::string version;
  json::RelaxedTimestamp last_ts;
  std::string last_id;
};

struct IncidentListPage {
  std::vector<Incident> items;
  std::optional<IncidentCursor> next_cursor;
};

struct IncidentRef {
  std::string incident_id;
  IncidentSeverity severity = IncidentSeverity::Info;
  std::string category;
  IncidentState state = IncidentState::Open;
  json::Timestamp last_seen_at;
};

std::string incident_list_page_to_json(const IncidentListPage& page);
std::string incident_refs_to_json(const std::vector<IncidentRef>& refs);

}  // namespace quarn::incidents

namespace quarn::json {

// A vocabulary value: its word as a string, or an object whose one member is the word with the
// value null (the unit-variant object form some writers produce); any other value, an object of
// another shape included, is "expected value".
template <>
struct Describe<incidents::IncidentState> {
  using S = incidents::IncidentState;
  static constexpr auto def = string_enum<S>("IncidentState", wire("open", S::Open),
                                             wire("investigating", S::Investigating), wire("resolved", S::Resolved),
                                             wire("closed", S::Closed), wire("recurring", S::Recurring))
                                  .with_unit_object()
                                  .expected_value_on_other_objects();
};
template <>
struct Describe<incidents::IncidentSeverity> {
  using S = incidents::IncidentSeverity;
  static constexpr auto def = string_enum<S>("IncidentSeverity", wire("info", S::Info), wire("warning", S::Warning),
                                             wire("error", S::Error), wire("critical", S::Critical),
                                             wire("low", S::Low), wire("medium", S::Medium), wire("high", S::High))
                                  .with_unit_object()
                                  .expected_value_on_other_objects();
};

template <>
struct Describe<incidents::Incident> {
  using T = incidents::Incident;
  static constexpr auto def = json::record<T>(
      "Incident", json::field("incident_id", &T::incident_id), json::field("tenant_id", &T::tenant_id),
      json::field("severity", &T::severity), json::field("category", &T::category), json::field("title", &T::title),
      json::field("description", &T::description), json::field("correlation_keys", &T::correlation_keys),
      json::field("state", &T::state), json::field("first_seen_at", &T::first_seen_at),
      json::field("last_seen_at", &T::last_seen_at), json::field("resolved_at", &T::resolved_at),
      json::field("resolution_notes", &T::resolution_notes), json::field("occurrences", &T::occurrences),
      json::field("incident_type", &T::incident_type), json::field("source_component", &T::source_component),
      json::field("handler_name", &T::handler_name), json::field("exception_type", &T::exception_type),
      json::field("stack_trace", &T::stack_trace), json::field("filename", &T::filename),
      json::field("line_number", &T::line_number), json::field("function_name", &T::function_name),
      json::field("impact", &T::impact), json::field("urgency", &T::urgency),
      json::field("detection_method", &T::detection_method));
};

template <>
struct Describe<incidents::IncidentTransition> {
  using T = incidents::IncidentTransition;
  static constexpr auto def = json::record<T>("IncidentTransition", json::field("incident_id", &T::incident_id),
                                              json::field("new_state", &T::new_state),
                                              json::field("resolution_notes", &T::resolution_notes));
};

template <>
struct Describe<incidents::IncidentFilter> {
  using T = incidents::IncidentFilter;
  static constexpr auto def = json::record<T>(
      "IncidentFilter", json::field("tenant_id", &T::tenant_id), json::field("state", &T::state),
      json::field("severity", &T::severity), json::field("category", &T::category),
      json::field("has_correlation_keys", &T::has_correlation_keys, json::kDefault),
      json::field("first_seen_after", &T::first_seen_after), json::field("first_seen_before", &T::first_seen_before));
};

template <>
struct Describe<incidents::IncidentCursor> {
  using T = incidents::IncidentCursor;
  static constexpr auto def =
      json::record<T>("IncidentCursor", json::field("version", &T::version), json::field("last_ts", &T::last_ts),
                      json::field("last_id", &T::last_id));
};

template <>
struct Describe<incidents::IncidentListPage> {
  using T = incidents::IncidentListPage;
  static constexpr auto def = json::record<T>("IncidentListPage", json::field("items", &T::items),
                                              json::field("next_cursor", &T::next_cursor));
};

template <>
struct Describe<incidents::IncidentRef> {
  using T = incidents::IncidentRef;
  static constexpr auto def = json::record<T>(
      "IncidentRef", json::field("incident_id", &T::incident_id), json::field("severity", &T::severity),
      json::field("category", &T::category), json::field("state", &T::state),
      json::field("last_seen_at", &T::last_seen_at));
};

}  // namespace quarn::json
