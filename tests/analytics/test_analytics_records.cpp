// The engine-side arithmetic of the analytics (what both backends' rows go through): z-scores and
// their order, override rates against the pooled domain rate, the metric argument's reading, and the
// JSON forms of the answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/records.hpp"

namespace quarn::analytics {
namespace {

AgentMean mean(std::string agent, double m, std::int64_t n = 1) { return AgentMean{std::move(agent), {}, m, n}; }

struct ZCase {
  std::vector<AgentMean> agents;
  std::vector<std::string> order;
  std::vector<double> z;  // in answer order
};

TEST(DivergenceRows, ZScoresAndTheirOrder) {
  // Each z is the distance from the mean of the agents' means, divided by their sample deviation.
  // For 1, 2, 3 the mean is 2 and the deviation 1. For 1, 0, 0, 0 the mean is 0.25, the variance
  // 0.75 / 3 = 0.25 and the deviation 0.5, so "d" gets 1.5 and the others -0.5. Rows are ordered
  // by the size of z without its sign, largest first, and ties by agent id: "a" at -1 comes before
  // "c" at 1.
  const std::vector<ZCase> cases = {
      {{}, {}, {}},
      {{mean("a", 7.0)}, {"a"}, {0.0}},
      // Fed in another order than the agents': the answer is the same.
      {{mean("c", 3.0), mean("a", 1.0), mean("b", 2.0)}, {"a", "c", "b"}, {-1.0, 1.0, 0.0}},
      {{mean("d", 1.0), mean("c", 0.0), mean("b", 0.0), mean("a", 0.0)},
       {"d", "a", "b", "c"},
       {1.5, -0.5, -0.5, -0.5}},
      {{mean("b", 0.75), mean("a", 0.25)}, {"a", "b"}, {-0.7071067811865475, 0.7071067811865475}},
      // No spread: every z is 0 and the agents come bytewise ("B" before "a").
      {{mean("a", 2.0), mean("B", 2.0), mean("ab", 2.0)}, {"B", "a", "ab"}, {0.0, 0.0, 0.0}},
  };
  for (const auto& c : cases) {
    auto rows = divergence_rows(c.agents, DeviationMetric::IdmaKEff);
    // A fatal check, since the loop indexes the expected lists by the number of rows returned.
    ASSERT_EQ(rows.size(), c.order.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].agent_id_hash, c.order[i]);
      // Compared exactly, without a tolerance, so a change in the arithmetic that moves only the
      // last digit shows up here.
      EXPECT_EQ(rows[i].z_score, c.z[i]) << c.order[i];
      EXPECT_EQ(rows[i].deviation_metric, DeviationMetric::IdmaKEff);
    }
  }
}

TEST(OverrideRateRows, RatesAgainstThePooledDomainRate) {
  // The domain rate pools the counts: 1 override in 4 traces is 0.25. Agent "a" has 1 in 2, twice
  // that rate, and comes first although it is fed second, because the higher rate leads.
  auto rows = override_rate_rows({AgentOverrides{"b", {}, "d", 0, 2}, AgentOverrides{"a", "alpha", "d", 1, 2}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(override_rate_rows_to_json(rows),
            "[{\"agent_id_hash\":\"a\",\"agent_name\":\"alpha\",\"deployment_domain\":\"d\",\"override_count\":1,"
            "\"trace_count\":2,\"override_rate\":0.5,\"domain_avg_rate\":0.25,\"multiple_of_domain_avg\":2.0},"
            "{\"agent_id_hash\":\"b\",\"agent_name\":null,\"deployment_domain\":\"d\",\"override_count\":0,"
            "\"trace_count\":2,\"override_rate\":0.0,\"domain_avg_rate\":0.25,\"multiple_of_domain_avg\":0.0}]");
  // No override anywhere: the domain rate and every multiple are 0; equal rates bytewise.
  rows = override_rate_rows({AgentOverrides{"b", {}, "d", 0, 3}, AgentOverrides{"B", {}, "d", 0, 1}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].agent_id_hash, "B");
  EXPECT_EQ(rows[1].domain_avg_rate, 0.0);
  // Dividing by the domain rate would be 0 / 0 here, so the multiple must be set to 0 instead of
  // becoming NaN.
  EXPECT_EQ(rows[1].multiple_of_domain_avg, 0.0);
  EXPECT_EQ(override_rate_rows({AgentOverrides{"a", {}, "d", 1, 3}})[0].override_rate, 1.0 / 3.0);
  EXPECT_EQ(override_rate_rows_to_json({}), "[]");
}

TEST(DeviationMetricText, NamesEscapesAndFaults) {
  struct Case {
    std::string text;
    std::optional<DeviationMetric> metric;
    std::string fault;
  };
  const std::string names =
      ", expected one of `csdma_plausibility`, `dsdma_domain_alignment`, `idma_k_eff`, `idma_correlation_risk`, "
      "`conscience_override_rate`";
  const std::vector<Case> cases = {
      {"csdma_plausibility", DeviationMetric::CsdmaPlausibility, ""},
      {"conscience_override_rate", DeviationMetric::ConscienceOverrideRate, ""},
      {"idma\\u005fk_eff", DeviationMetric::IdmaKEff, ""},
      {"foo", std::nullopt, "unknown variant `foo`" + names + " at line 1 column 5"},
      {"", std::nullopt, "unknown variant ``" + names + " at line 1 column 2"},
      {"IDMA_K_EFF", std::nullopt, "unknown variant `IDMA_K_EFF`" + names + " at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto m = deviation_metric_from_text(c.text);
    if (c.metric) {
      ASSERT_TRUE(m) << c.text;
      EXPECT_EQ(*m, *c.metric);
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error().message(), c.fault);
    }
  }
  // A quote ends the string early; a lone backslash is no string at all.
  ASSERT_FALSE(deviation_metric_from_text("idma_k_eff\" x"));
  EXPECT_NE(deviation_metric_from_text("idma_k_eff\" x").error().message().find("trailing characters"),
            std::string::npos);
  // The backslash escapes the closing quote put after the text, so the string never ends.
  EXPECT_FALSE(deviation_metric_from_text("idma\\"));
}

TEST(ScrubAggregateJson, WindowAndLevelsPresentOnlyWhenCounted) {
  const TimeWindow w{utc_time(2026, 1, 1, 0, 0, 0, 500000), utc_time(2026, 1, 2)};
  // The third count is 0 and its level gets no key at all, which leaves two levels in the map.
  auto a = scrub_aggregate(w, ScrubCounts{3, 2, 0, 1});
  EXPECT_EQ(a.by_trace_level.size(), 2u);
  EXPECT_EQ(a.by_trace_level.at("generic"), 2);
  EXPECT_EQ(a.by_trace_level.at("full_traces"), 1);
  EXPECT_EQ(scrub_aggregate_to_json(scrub_aggregate(w, ScrubCounts{})),
            "{\"window\":{\"since\":\"2026-01-01T00:00:00.500Z\",\"until\":\"2026-01-02T00:00:00Z\"},"
            "\"envelopes_scrubbed\":0,\"fields_scrubbed_total\":0,\"by_entity_type\":{},\"by_trace_level\":{}}");
  // The display form has a space and "UTC" where the JSON form has "T" and "Z"; both leave out the
  // fraction on a whole second.
  EXPECT_EQ(utc_display(w.since), "2026-01-01 00:00:00.500 UTC");
  EXPECT_EQ(utc_display(w.until), "2026-01-02 00:00:00 UTC");
}

TEST(HashChainGapJson, TimesInUtcWithTheFewestFractionDigits) {
  // The first time is the start of 2026 in Unix seconds. A quarter of a second, 250000000 ns,
  // prints as .250 and not .25.
  HashChainGap g{"agent", 6, 9, json::Timestamp{1767225600, 0}, json::Timestamp{1767225601, 250000000}};
  EXPECT_EQ(hash_chain_gaps_to_json({g}),
            "[{\"agent_id_hash\":\"agent\",\"gap_start_seq\":6,\"gap_end_seq\":9,"
            "\"gap_start_ts\":\"2026-01-01T00:00:00Z\",\"gap_end_ts\":\"2026-01-01T00:00:01.250Z\"}]");
}

}  // namespace
}  // namespace quarn::analytics
