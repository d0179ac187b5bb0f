/*
 * Checks how event type texts are parsed and how page cursors are made and recognised. Texts are
 * matched against a table first, then each enumerator is turned into text and parsed back. The
 * cursor tests build a cursor from a time and a row id, and settle when a page counts as full.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/common/cursor.hpp"
#include "store/common/event_type.hpp"

namespace quarn {
namespace {

TEST(EventType, ExactTextsOnly) {
  // The last row is nine characters long, LLM_CALL and a NUL, so a comparison that stopped at the
  // NUL would wrongly accept it.
  const std::vector<std::pair<std::string, std::optional<ReasoningEventType>>> cases = {
      {"THOUGHT_START", ReasoningEventType::ThoughtStart},
      {"SNAPSHOT_AND_CONTEXT", ReasoningEventType::SnapshotAndContext},
      {"DMA_RESULTS", ReasoningEventType::DmaResults},
      {"IDMA_RESULT", ReasoningEventType::IdmaResult},
      {"ASPDMA_RESULT", ReasoningEventType::AspdmaResult},
      {"TSASPDMA_RESULT", ReasoningEventType::TsaspdmaResult},
      {"VERB_SECOND_PASS_RESULT", ReasoningEventType::VerbSecondPassResult},
      {"CONSCIENCE_RESULT", ReasoningEventType::ConscienceResult},
      {"ACTION_RESULT", ReasoningEventType::ActionResult},
      {"LLM_CALL", ReasoningEventType::LlmCall},
      {"ROUND_COMPLETE", ReasoningEventType::RoundComplete},
      {"UNKNOWN", ReasoningEventType::Unknown},
      {"thought_start", std::nullopt},
      {" THOUGHT_START", std::nullopt},
      {"THOUGHT_START ", std::nullopt},
      {"", std::nullopt},
      {std::string("LLM_CALL\0", 9), std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_event_type(text), expected) << text;
  // The cast needs the enumerators to run from 0 without gaps, as many as there are texts.
  for (std::size_t i = 0; i < kReasoningEventTypeTexts.size(); ++i) {
    const auto t = static_cast<ReasoningEventType>(i);
    EXPECT_EQ(parse_event_type(event_type_text(t)), t);
  }
}

TEST(Cursor, V1CarriesVersionTimeAndId) {
  const UtcTime at = utc_time(2024, 5, 1, 12, 0, 0, 7);
  const PageCursor c = cursor_v1(at, "row-9");
  EXPECT_EQ(c.version, "v1");
  EXPECT_EQ(c.last_at, at);
  EXPECT_EQ(c.last_id, "row-9");
  EXPECT_TRUE(is_cursor_v1(c));
  EXPECT_FALSE(is_cursor_v1(PageCursor{"v2", at, "row-9"}));
  EXPECT_FALSE(is_cursor_v1(PageCursor{"V1", at, "row-9"}));
}

TEST(Cursor, OnlyAFullPageCarriesOne) {
  // A page of 0 rows under a limit of 0 is not full, although the two numbers are equal.
  const std::vector<std::tuple<std::size_t, std::int64_t, bool>> cases = {
      {10, 10, true}, {9, 10, false}, {0, 10, false}, {1, 1, true}, {0, 0, false}};
  for (const auto& [rows, limit, full] : cases) EXPECT_EQ(page_is_full(rows, limit), full);
}

}  // namespace
}  // namespace quarn
