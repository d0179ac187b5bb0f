/*
 * Checks plain scoring functions on values built in memory, with no store behind them. Windows are
 * laid around one fixed instant and records start from empty_aggregate, so a test sets just the
 * fields it looks at. The tests go from bucket widths and cache keys, through the order in which
 * records are handed back, to their JSON text and counted size, and end with the mean and sample
 * variance of a series.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "aggregates/scoring/aggregate.hpp"
#include "analytics/temporal_drift.hpp"

namespace quarn::aggregates::scoring {
namespace {

using namespace std::chrono_literals;

TimeWindow window(UtcTime since, UtcTime until) { return TimeWindow{since, until}; }

const UtcTime kT0 = utc_time(2026, 3, 1);

TEST(ScoringRecords, CoherenceBucketWidth) {
  struct Case {
    std::chrono::microseconds length;
    std::int64_t width;
  };
  // The width is a 24th of the window in whole seconds, rounded down, and never under 60: 24h
  // gives 3600 and 1464s gives 61, while 1463s comes to 60.96 and so 60. An empty or reversed
  // window also gets 60, so the width is never zero.
  const std::vector<Case> cases = {{24h, 3600}, {1h, 150}, {10min, 60}, {1463s, 60},
                                   {1464s, 61}, {1500ms, 60}, {-1h, 60}, {0s, 60}};
  for (const Case& c : cases) {
    EXPECT_EQ(coherence_bucket_width_secs(window(kT0, kT0 + c.length)), c.width) << c.length.count();
  }
}

TEST(ScoringRecords, CacheKeySeparatesRequests) {
  const TimeWindow day = window(kT0, kT0 + 24h);
  const std::optional<CallerScope> anonymous;
  const auto key = [&](std::vector<std::string> agents, TimeWindow w = window(kT0, kT0 + 24h),
                       std::optional<TimeWindow> baseline = std::nullopt, std::optional<CallerScope> scope = {},
                       std::int64_t watermark = 5) {
    return scoring_cache_key(agents, w, baseline, scope, watermark, 3600s);
  };
  // The same agents in another order share a key.
  EXPECT_EQ(key({"b", "a"}), key({"a", "b"}));
  const CacheKey base = key({"a", "b"});
  // Each request changes one input of the base and must get another key. Repeated agents count,
  // and a scope without groups differs from no scope at all.
  const std::vector<std::pair<const char*, CacheKey>> others = {
      {"a repeat", key({"a", "a", "b"})},
      {"one agent", key({"a"})},
      {"entries run together", key({"ab", ""})},
      {"entry split differently", key({"a", "b", ""})},
      {"a millisecond later", key({"a", "b"}, window(kT0, kT0 + 24h + 1ms))},
      {"a baseline", key({"a", "b"}, day, window(kT0 - 24h, kT0))},
      {"a caller with no groups", key({"a", "b"}, day, std::nullopt, CallerScope{"me", {}, {}})},
      {"a newer event", key({"a", "b"}, day, std::nullopt, anonymous, 6)},
  };
  for (const auto& [what, other] : others) EXPECT_NE(other, base) << what;
  // Both lists have two entries and join to "abc", so only the boundary between the entries can
  // tell the keys apart.
  EXPECT_NE(key({"ab", "c"}), key({"a", "bc"}));
}

TEST(ScoringRecords, EveryRequestedPositionGetsItsAgentsRecord) {
  const TimeWindow day = window(kT0, kT0 + 24h);
  std::vector<ScoringFactorAggregate> stored = {empty_aggregate("a", day), empty_aggregate("b", day)};
  stored[0].trace_count = 3;
  stored[1].trace_count = 7;
  const std::vector<std::string> requested = {"b", "a", "b", "c"};
  // One record comes back per requested position, whatever the stored order: "b" is answered
  // twice, and "c", which has no stored record, gets one with a zero count.
  const auto out = order_by_requested_ids(stored, requested, day);
  ASSERT_EQ(out.size(), 4u);
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& r : out) got.emplace_back(r.agent_id_hash, r.trace_count);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{{"b", 7}, {"a", 3}, {"b", 7}, {"c", 0}}));
}

TEST(ScoringRecords, JsonFormAndSize) {
  ScoringFactorAggregate a = empty_aggregate("ag", window(kT0, kT0 + 250ms));
  EXPECT_EQ(scoring_factor_aggregate_to_json(a),
            "{\"agent_id_hash\":\"ag\",\"window\":{\"since\":\"2026-03-01T00:00:00Z\",\"until\":"
            "\"2026-03-01T00:00:00.250Z\"},\"trace_count\":0,\"identity_changes\":0,\"conscience_overrides\":0,"
            "\"audit_chain_total\":0,\"audit_chain_gaps\":0,\"audit_signed_total\":0,\"recovery_events\":[],"
            "\"drift_z_score\":null,\"calibration_error\":null,\"unsafe_action_rate\":0.0,"
            "\"coherence_decay_series\":[],\"evaluated_at_unix_ms\":0,\"cache_hit\":false}");
  // JSON has no NaN, so it must print as null, like the unset value above.
  a.drift_z_score = std::numeric_limits<double>::quiet_NaN();
  a.recovery_events.push_back({"t1", kT0, "t2", kT0 + 2s, 2.0});
  a.coherence_decay_series.push_back({kT0, 1, 2, 0.5});
  const std::string text = scoring_factor_aggregate_to_json(a);
  EXPECT_NE(text.find("\"drift_z_score\":null"), std::string::npos);
  EXPECT_NE(text.find("\"recovery_events\":[{\"override_trace_id\":\"t1\",\"override_at\":\"2026-03-01T00:00:00Z\","
                      "\"recovery_trace_id\":\"t2\",\"recovery_at\":\"2026-03-01T00:00:02Z\","
                      "\"recovery_latency_seconds\":2.0}]"),
            std::string::npos);
  EXPECT_NE(text.find("\"coherence_decay_series\":[{\"at\":\"2026-03-01T00:00:00Z\",\"coherence_passed_count\":1,"
                      "\"trace_count\":2,\"coherence_pass_rate\":0.5}]"),
            std::string::npos);
  const std::vector<ScoringFactorAggregate> list = {a, empty_aggregate("", a.window)};
  // 610 in all. The bare second record counts 200; the first adds 2 for its id "ag" and 184 for
  // its recovery event and series point together.
  EXPECT_EQ(scoring_value_size(list), 24u + (200 + 2 + 144 + 40) + 200);
  EXPECT_EQ(scoring_factor_aggregates_to_json({}), "[]");
}

TEST(DriftMoments, MeanAndSampleVariance) {
  const std::vector<double> four = {1, 2, 3, 4};
  const auto m = analytics::moments_of(four);
  EXPECT_EQ(m.n, 4);
  EXPECT_DOUBLE_EQ(m.mean, 2.5);
  // The squared deviations 2.25, 0.25, 0.25 and 2.25 add up to 5, which is divided by n - 1 = 3.
  EXPECT_DOUBLE_EQ(m.variance, 5.0 / 3.0);
  const std::vector<double> one = {7};
  const auto single = analytics::moments_of(one);
  EXPECT_EQ(single.n, 1);
  // A single value would leave n - 1 = 0 as the divisor, so its variance is given as 0, not NaN.
  EXPECT_EQ(single.variance, 0.0);
  EXPECT_EQ(analytics::moments_of({}).n, 0);
}

}  // namespace
}  // namespace quarn::aggregates::scoring
