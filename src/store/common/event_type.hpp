// The reasoning event types that trace rows store as upper-case texts.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace quarn {

// Ordinals are the positions in this list; "UNKNOWN" is an ordinary stored value.
enum class ReasoningEventType : int {
  ThoughtStart = 0,
  SnapshotAndContext = 1,
  DmaResults = 2,
  IdmaResult = 3,
  AspdmaResult = 4,
  TsaspdmaResult = 5,
  VerbSecondPassResult = 6,
  ConscienceResult = 7,
  ActionResult = 8,
  LlmCall = 9,
  RoundComplete = 10,
  Unknown = 11,
};

inline constexpr std::array<std::string_view, 12> kReasoningEventTypeTexts = {
    "THOUGHT_START",   "SNAPSHOT_AND_CONTEXT", "DMA_RESULTS",      "IDMA_RESULT",
    "ASPDMA_RESULT",   "TSASPDMA_RESULT",      "VERB_SECOND_PASS_RESULT",
    "CONSCIENCE_RESULT", "ACTION_RESULT",      "LLM_CALL",         "ROUND_COMPLETE",
    "UNKNOWN"};

std::string_view event_type_text(ReasoningEventType t);

// Exact, case-sensitive comparison of the whole text, no trimming; nothing when unrecognised
// (the caller decides what that means).
std::optional<ReasoningEventType> parse_event_type(std::string_view text);

}  // namespace quarn
