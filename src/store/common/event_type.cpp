/*
 * Converts between event types and their stored texts by using the enum's ordinal as the index
 * into one table, so both must keep the same order.
 */
#include "store/common/event_type.hpp"

namespace quarn {

std::string_view event_type_text(ReasoningEventType t) {
  const auto i = static_cast<std::size_t>(t);
  // An ordinal outside the table, possible through a cast, gives an empty text.
  return i < kReasoningEventTypeTexts.size() ? kReasoningEventTypeTexts[i] : std::string_view{};
}

std::optional<ReasoningEventType> parse_event_type(std::string_view text) {
  for (std::size_t i = 0; i < kReasoningEventTypeTexts.size(); ++i) {
    if (kReasoningEventTypeTexts[i] == text) return static_cast<ReasoningEventType>(i);
  }
  return std::nullopt;
}

}  // namespace quarn
