/*
 * Turns incident states and severities into their stored words and back, ranks states for forward
 * moves, and hands listing pages and reference lists to the JSON encoder. The lookups rest on
 * tables indexed by enumerator value, so enum order and table order must change together.
 */
#include "incidents/incident.hpp"

#include <array>

namespace quarn::incidents {
namespace {

constexpr std::array<std::string_view, 5> kStateWords = {"open", "investigating", "resolved", "closed", "recurring"};
constexpr std::array<std::string_view, 5> kStateNames = {"Open", "Investigating", "Resolved", "Closed", "Recurring"};
// Indexed like the words, so the last 0 belongs to Recurring: Open to Closed compares 0 < 3 and
// passes, while Resolved to Recurring compares 2 < 0 and fails.
constexpr std::array<int, 5> kStateRanks = {0, 1, 2, 3, 0};
constexpr std::array<std::string_view, 7> kSeverityWords = {"info", "warning", "error", "critical",
                                                            "low",  "medium",  "high"};

template <class E, std::size_t N>
std::optional<E> parse_word(const std::array<std::string_view, N>& words, std::string_view text) {
  // The matching index becomes the enumerator: "resolved" is found at 2, which is Resolved.
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view as_sql_str(IncidentState s) { return kStateWords[static_cast<std::size_t>(s)]; }
std::string_view as_sql_str(IncidentSeverity s) { return kSeverityWords[static_cast<std::size_t>(s)]; }
std::optional<IncidentState> parse_incident_state(std::string_view text) {
  return parse_word<IncidentState>(kStateWords, text);
}
std::optional<IncidentSeverity> parse_incident_severity(std::string_view text) {
  return parse_word<IncidentSeverity>(kSeverityWords, text);
}
std::string_view state_name(IncidentState s) { return kStateNames[static_cast<std::size_t>(s)]; }
bool state_precedes(IncidentState from, IncidentState to) {
  return kStateRanks[static_cast<std::size_t>(from)] < kStateRanks[static_cast<std::size_t>(to)];
}

std::string incident_list_page_to_json(const IncidentListPage& page) { return json::encode(page); }
std::string incident_refs_to_json(const std::vector<IncidentRef>& refs) { return json::encode(refs); }

}  // namespace quarn::incidents
