/*
 * Turns what a backend read per agent or per window into the finished analytics answers and their
 * JSON text. A metric name is first decoded to its enum value, which leads either to a payload
 * factor or to the override rate. Rows then pass through a sort by agent, the arithmetic, and a
 * stable sort by result, so ties keep the agent order. The functions share no state and take their
 * row vectors by value, because they move the strings out of them.
 */
#include "analytics/records.hpp"

#include <algorithm>
#include <cmath>

#include "json/writer.hpp"

namespace quarn::analytics {

// Both dialects splice the returned pair straight into their SQL text, so the values must stay
// literals without quotes. An empty result means the metric has to be worked out per trace instead
// of averaged from a payload member.
std::optional<FactorSource> factor_source(DeviationMetric m) {
  switch (m) {
    // The payload member carries a _score suffix that the metric's wire name, csdma_plausibility,
    // lacks.
    case DeviationMetric::CsdmaPlausibility: return FactorSource{"DMA_RESULTS", "csdma_plausibility_score"};
    case DeviationMetric::DsdmaDomainAlignment: return FactorSource{"DMA_RESULTS", "dsdma_domain_alignment"};
    case DeviationMetric::IdmaKEff: return FactorSource{"IDMA_RESULT", "idma_k_eff"};
    case DeviationMetric::IdmaCorrelationRisk: return FactorSource{"IDMA_RESULT", "idma_correlation_risk"};
    case DeviationMetric::ConscienceOverrideRate: return std::nullopt;
  }
  // Reached only when m holds a value outside the enumerators.
  return std::nullopt;
}

Result<DeviationMetric, json::Error> deviation_metric_from_text(std::string_view metric) {
  // Quoted as it stands, without escaping: the text is read as the inside of one JSON string, so
  // its escapes select a name and a quote inside it ends the string early (trailing characters).
  std::string quoted;
  quoted.reserve(metric.size() + 2);
  quoted.push_back('"');
  quoted.append(metric);
  quoted.push_back('"');
  return json::decode<DeviationMetric>(quoted);
}

namespace {

// string_view compares chars as unsigned bytes without regard to locale, so "Z" sorts before "a",
// in line with the bytewise text order of both backends.
bool bytewise_less(const std::string& a, const std::string& b) {
  return std::string_view(a) < std::string_view(b);
}

}  // namespace

// Means of 1, 2 and 3 for agents a, b and c give a domain mean of 2 and a deviation of sqrt(2 / 2)
// = 1, hence scores of -1, 0 and 1. The rows come out as a, c, b, since a and c tie in magnitude.
std::vector<DivergenceRow> divergence_rows(std::vector<AgentMean> agents, DeviationMetric metric) {
  // A fixed order first, so the sums below add in the same order whichever backend read the rows.
  std::sort(agents.begin(), agents.end(),
            [](const AgentMean& a, const AgentMean& b) { return bytewise_less(a.agent_id_hash, b.agent_id_hash); });
  const std::size_t n = agents.size();
  double domain_mean = 0.0;
  double deviation = 0.0;
  // With no agents the division by n is skipped and the result is an empty vector.
  if (n >= 1) {
    double sum = 0.0;
    for (const auto& a : agents) sum += a.mean;
    domain_mean = sum / static_cast<double>(n);
  }
  // The divisor n - 1 needs at least two agents; with one, deviation stays 0 and its score is 0.0.
  if (n >= 2) {
    double squares = 0.0;
    for (const auto& a : agents) squares += (a.mean - domain_mean) * (a.mean - domain_mean);
    deviation = std::sqrt(squares / static_cast<double>(n - 1));
  }
  std::vector<DivergenceRow> rows;
  rows.reserve(n);
  for (auto& a : agents) {
    // A deviation that is zero or not a number gives every agent 0.0.
    const double z = deviation > 0.0 ? (a.mean - domain_mean) / deviation : 0.0;
    rows.push_back(DivergenceRow{std::move(a.agent_id_hash), std::move(a.agent_name), z, metric, a.sample_count});
  }
  // Already in agent order, so a stable sort by magnitude leaves equal magnitudes (and those that
  // do not compare) in agent order.
  std::stable_sort(rows.begin(), rows.end(), [](const DivergenceRow& a, const DivergenceRow& b) {
    // Compares magnitudes, so an agent far below the mean ranks with one equally far above; the
    // row itself keeps the sign.
    return std::fabs(a.z_score) > std::fabs(b.z_score);
  });
  return rows;
}

// With 3 overrides in 10 traces for one agent and 1 in 30 for another, the domain rate is 4 / 40 =
// 0.1, not the average of the two rates. The first agent's rate of 0.3 is then about 3 times the
// domain's.
std::vector<OverrideRateRow> override_rate_rows(std::vector<AgentOverrides> agents) {
  std::sort(agents.begin(), agents.end(), [](const AgentOverrides& a, const AgentOverrides& b) {
    return bytewise_less(a.agent_id_hash, b.agent_id_hash);
  });
  std::int64_t overrides = 0;
  std::int64_t traces = 0;
  for (const auto& a : agents) {
    overrides += a.override_count;
    traces += a.trace_count;
  }
  const double domain = traces > 0 ? static_cast<double>(overrides) / static_cast<double>(traces) : 0.0;
  std::vector<OverrideRateRow> rows;
  rows.reserve(agents.size());
  for (auto& a : agents) {
    OverrideRateRow r;
    r.override_rate =
        a.trace_count > 0 ? static_cast<double>(a.override_count) / static_cast<double>(a.trace_count) : 0.0;
    r.domain_avg_rate = domain;
    // A domain rate of zero means no overrides were counted, so the multiple is set to 0.0 instead
    // of dividing by zero.
    r.multiple_of_domain_avg = domain > 0.0 ? r.override_rate / domain : 0.0;
    r.agent_id_hash = std::move(a.agent_id_hash);
    r.agent_name = std::move(a.agent_name);
    r.deployment_domain = std::move(a.deployment_domain);
    r.override_count = a.override_count;
    r.trace_count = a.trace_count;
    rows.push_back(std::move(r));
  }
  // Stability matters here: equal rates stay in the agent order set by the first sort.
  std::stable_sort(rows.begin(), rows.end(), [](const OverrideRateRow& a, const OverrideRateRow& b) {
    return a.override_rate > b.override_rate;
  });
  return rows;
}

// Levels without a scrubbed trace get no key. The total can exceed the sum of the levels, because
// a scrubbed trace with another level, or none, is counted only in the total.
ScrubAggregate scrub_aggregate(const TimeWindow& window, const ScrubCounts& counts) {
  ScrubAggregate a;
  a.window = window;
  a.envelopes_scrubbed = counts.total;
  if (counts.generic > 0) a.by_trace_level["generic"] = counts.generic;
  if (counts.detailed > 0) a.by_trace_level["detailed"] = counts.detailed;
  if (counts.full_traces > 0) a.by_trace_level["full_traces"] = counts.full_traces;
  return a;
}

std::string divergence_rows_to_json(const std::vector<DivergenceRow>& rows) { return json::encode(rows); }
std::string override_rate_rows_to_json(const std::vector<OverrideRateRow>& rows) { return json::encode(rows); }
std::string hash_chain_gaps_to_json(const std::vector<HashChainGap>& rows) { return json::encode(rows); }
std::string audit_chain_aggregate_to_json(const AuditChainAggregate& a) { return json::encode(a); }

// The keys and their order are spelled out here, so a change must be matched in the Describe
// declaration in shapes.hpp.
std::string scrub_aggregate_to_json(const ScrubAggregate& a) {
  std::string out = "{\"window\":";
  write_time_window(out, a.window);
  out += ",\"envelopes_scrubbed\":";
  json::encode_into(out, a.envelopes_scrubbed);
  out += ",\"fields_scrubbed_total\":";
  json::encode_into(out, a.fields_scrubbed_total);
  out += ",\"by_entity_type\":";
  json::encode_into(out, a.by_entity_type);
  out += ",\"by_trace_level\":";
  json::encode_into(out, a.by_trace_level);
  out.push_back('}');
  return out;
}

// For example, 2024-01-02T03:04:05Z becomes 2024-01-02 03:04:05 UTC. Text without a T at index 10
// or a final Z keeps that part unchanged.
std::string utc_display(UtcTime t) {
  std::string s = format_rfc3339_z(t);
  // "YYYY-MM-DDTHH:MM:SS[.f]Z": the date and time parted by a blank, the zone named.
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  if (!s.empty() && s.back() == 'Z') s.replace(s.size() - 1, 1, " UTC");
  return s;
}

}  // namespace quarn::analytics
