/*
 * Prepares a hard-case event for storage and puts listed events into answer order, cutting times
 * to microseconds on both sides.
 */
#include "federation/rules/hard_case_store.hpp"

#include <algorithm>

#include "federation/rules/text.hpp"
#include "json/writer.hpp"

namespace quarn::federation::rules {

namespace {
bool text_holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
bool text_holds_nul(const std::optional<std::string>& s) { return s && text_holds_nul(std::string_view(*s)); }
}  // namespace

Result<HardCaseRow, errors::FederationError> hard_case_row(HardCaseEvent event) {
  if (text_holds_nul(std::string_view(event.event_id)) || text_holds_nul(std::string_view(event.kind)) ||
      text_holds_nul(event.target_key_id) || text_holds_nul(event.subject_key_id) || json::contains_nul(event.detail))
    return fail(errors::FederationError::invalid_argument("hard_case event text holds U+0000"));
  // Cut before the text is made, so that row.event and emitted_at_text name the same instant.
  event.emitted_at = event.emitted_at.truncated_to_micros();
  HardCaseRow row;
  row.detail_text = json::to_text(event.detail);
  row.emitted_at_text = rfc3339_plus_offset(event.emitted_at);
  // Moved last, because both texts above are read from `event`.
  row.event = std::move(event);
  return row;
}

std::vector<HardCaseEvent> newest_events_since(std::vector<HardCaseEvent> events, std::optional<Timestamp> since) {
  if (since) {
    // An event emitted at 1.0000015 s is kept as 1.000001 s; an uncut `since` of 1.0000015 s would
    // drop it.
    const Timestamp from = since->truncated_to_micros();
    std::erase_if(events, [&](const HardCaseEvent& e) { return e.emitted_at < from; });
  }
  std::sort(events.begin(), events.end(), [](const HardCaseEvent& a, const HardCaseEvent& b) {
    if (a.emitted_at != b.emitted_at) return a.emitted_at > b.emitted_at;
    // std::sort is not stable, so equal instants need this second key for a repeatable order.
    return a.event_id > b.event_id;
  });
  return events;
}

}  // namespace quarn::federation::rules
