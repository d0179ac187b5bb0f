// The telemetry store's pure parts: the labels cap's text rule, the node ids and time texts of the
// summaries, the error family's texts and the records' JSON forms.
#include <gtest/gtest.h>

#include "json/record.hpp"
#include "telemetry/records.hpp"
#include "telemetry/store.hpp"

namespace quarn::telemetry {
namespace {

// Pins the exact texts and values that the telemetry store's small conversion functions return,
// without opening a store. Times enter through at(), which parses RFC 3339 text; if the text does
// not parse, it records a non-fatal failure naming that text and returns a default Timestamp, so
// the calling test still runs to its end. The expected texts are compared whole, so a changed
// separator, field order or number of fraction digits fails a test.
json::Timestamp at(std::string_view text) {
  auto t = json::parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? *t : json::Timestamp{};
}

TEST(TelemetryLabels, CapText) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> cap;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value the cap can hold; one more must give
  // nullopt, not wrap to 0. "0" is a real cap of zero, distinct from no cap.
  const Case cases[] = {
      {"8192", 8192}, {"+8192", 8192}, {"0", 0}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"x", std::nullopt},
      {" 1", std::nullopt}, {"-5", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_labels_cap(c.text), c.cap) << c.text;
}

TEST(TelemetryIds, SummaryAndTypedNodeIds) {
  // The offset is folded into UTC before the id is built: 07:00+01:00 becomes 06:00+00:00, so one
  // instant gives one id however it was written.
  EXPECT_EQ(summary_node_id(ConsolidationLevel::Basic, "t1", "cpu", at("2025-03-01T07:00:00+01:00")),
            "tsdb:basic:t1:cpu:2025-03-01T06:00:00+00:00");
  // An empty tenant keeps its place, which leaves two colons in a row.
  EXPECT_EQ(summary_node_id(ConsolidationLevel::Daily, "", "m", at("2025-03-01T06:00:00.250Z")),
            "tsdb:daily::m:2025-03-01T06:00:00.250+00:00");
  EXPECT_EQ(typed_node_id("trace_summary", "t1", at("2025-01-01T00:00:00.000001Z"), ConsolidationLevel::Basic),
            "tsdb:trace_summary:t1:2025-01-01T00:00:00.000001+00:00");
  // A typed id carries its level as an @ suffix, while Basic, just above, adds none.
  EXPECT_EQ(typed_node_id("task_summary", "t1", at("2025-01-01T00:00:00Z"), ConsolidationLevel::Monthly),
            "tsdb:task_summary:t1:2025-01-01T00:00:00+00:00@monthly");
}

TEST(TelemetryTimes, CompareAndMessageForms) {
  // Six fraction digits even for a whole second: unpadded, "00Z" would sort after "00.25Z", since
  // 'Z' is greater than '.'.
  EXPECT_EQ(compare_time_text(at("2024-05-01T06:00:00Z")), "2024-05-01T06:00:00.000000Z");
  EXPECT_EQ(compare_time_text(at("2024-05-01T06:00:00.25Z")), "2024-05-01T06:00:00.250000Z");
  EXPECT_EQ(window_time_text(at("2024-05-01T06:00:00Z")), "2024-05-01 06:00:00 UTC");
  EXPECT_EQ(window_time_text(at("2024-05-01T06:00:00.5Z")), "2024-05-01 06:00:00.500 UTC");
}

TEST(TelemetryErrors, KindsAndTexts) {
  EXPECT_EQ(TelemetryError::invalid_argument("x").display(), "invalid argument: x");
  EXPECT_EQ(TelemetryError::lock_contention("x").display(), "lock contention: x");
  EXPECT_EQ(TelemetryError::backend("x").kind(), "telemetry_backend");
  EXPECT_EQ(TelemetryError::not_implemented("x").display(), "not implemented: x");
  EXPECT_EQ(TelemetryError::internal("x").kind(), "telemetry_internal");
}

TEST(TelemetryRecords, SummaryForms) {
  // The fields are filled by position: sum 9, min 1, max 5, avg 4.5, count 2, label combinations
  // 1.
  MetricSummary s{"cpu", "t1", at("2024-05-01T06:00:00Z"), at("2024-05-01T12:00:00.120Z"), 9, 1, 5, 4.5, 2, 1,
                  ConsolidationLevel::Daily};
  EXPECT_EQ(metric_summary_to_json(s),
            R"({"metric_name":"cpu","tenant_id":"t1","period_start":"2024-05-01T06:00:00Z",)"
            R"("period_end":"2024-05-01T12:00:00.120Z","sum":9.0,"min":1.0,"max":5.0,"avg":4.5,"count":2,)"
            R"("unique_label_combinations":1,"consolidation_level":"daily"})");
  // Without the level the summary is basic; a count with a fraction is refused.
  auto read = json::decode<MetricSummary>(
      R"({"metric_name":"m","tenant_id":"t","period_start":"2024-05-01T08:00:00+02:00","period_end":"2024-05-01T07:00:00Z",)"
      R"("sum":42,"min":1,"max":2,"avg":1,"count":10,"unique_label_combinations":0,"extra":true})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->consolidation_level, ConsolidationLevel::Basic);
  EXPECT_EQ(read->sum, 42.0);
  EXPECT_EQ(json::format_rfc3339(read->period_start), "2024-05-01T06:00:00Z");
  // Differs in kind from the accepted text by count alone: 10.0 is refused although it equals a
  // whole number, while sum may be written 42 or 9.0.
  EXPECT_FALSE(json::decode<MetricSummary>(
                   R"({"metric_name":"m","tenant_id":"t","period_start":"2024-05-01T06:00:00Z","period_end":"2024-05-01T07:00:00Z",)"
                   R"("sum":1,"min":1,"max":1,"avg":1,"count":10.0,"unique_label_combinations":0})")
                   .has_value());
  EXPECT_EQ(typed_outcome_to_json({true, 3}), R"({"summary_written":true,"source_rows":3})");
}

}  // namespace
}  // namespace quarn::telemetry
