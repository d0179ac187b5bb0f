// The records of the trace analytics: the metric vocabulary the divergence compares, the rows and
// aggregates the analytics answer, what each dialect reads per agent before the engine does the
// arithmetic, and their JSON forms.
//
// The arithmetic (z-scores, rates, the domain average) and the order of the rows are worked out
// here, once, from what either backend read: so both backends answer with the same digits and the
// same order (texts compared bytewise).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "store/common/time.hpp"
#include "store/common/time_window.hpp"
#include "util/result.hpp"

namespace quarn::analytics {

// What the divergence averages per agent: four scoring factors read from event payloads, and the
// per-trace conscience override rate.
enum class DeviationMetric : std::uint8_t {
  CsdmaPlausibility,
  DsdmaDomainAlignment,
  IdmaKEff,
  IdmaCorrelationRisk,
  ConscienceOverrideRate,
};

}  // namespace quarn::analytics

template <>
struct quarn::json::Describe<quarn::analytics::DeviationMetric> {
  using M = quarn::analytics::DeviationMetric;
  static constexpr auto def = json::string_enum<M>(
      "DeviationMetric", json::wire("csdma_plausibility", M::CsdmaPlausibility),
      json::wire("dsdma_domain_alignment", M::DsdmaDomainAlignment), json::wire("idma_k_eff", M::IdmaKEff),
      json::wire("idma_correlation_risk", M::IdmaCorrelationRisk),
      json::wire("conscience_override_rate", M::ConscienceOverrideRate));
};

namespace quarn::analytics {

// Where a factor metric's values live: the event type that carries it and the payload member.
// The two are constants of the program, written into statement text; never caller input.
struct FactorSource {
  std::string_view event_type;
  std::string_view payload_key;
};
// None for the override rate, which is no payload factor.
std::optional<FactorSource> factor_source(DeviationMetric m);

// The metric argument: the text read as one JSON string naming a metric (escapes decoded, names
// matched exactly). A text that ends the string early or holds what a JSON string cannot fails
// with the reader's own fault.
Result<DeviationMetric, json::Error> deviation_metric_from_text(std::string_view metric);

// ---- what the dialects read ----------------------------------------------------------------------

// One agent of the divergence: its mean of the metric and how many samples made it.
struct AgentMean {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;  // the least name, bytewise
  double mean = 0.0;
  std::int64_t sample_count = 0;
};

// One agent of the override rates: its traces in the window and how many were overridden.
struct AgentOverrides {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;  // the least name, bytewise
  std::optional<std::string> deployment_domain;
  std::int64_t override_count = 0;
  std::int64_t trace_count = 0;
};

// The scrubbed traces of a window, in total and per trace level.
struct ScrubCounts {
  std::int64_t total = 0;
  std::int64_t generic = 0;
  std::int64_t detailed = 0;
  std::int64_t full_traces = 0;
};

// ---- the answers ---------------------------------------------------------------------------------

struct DivergenceRow {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  double z_score = 0.0;
  DeviationMetric deviation_metric = DeviationMetric::CsdmaPlausibility;
  std::int64_t sample_count = 0;
};

struct OverrideRateRow {
  std::string agent_id_hash;
  std::optional<std::string> agent_name;
  std::optional<std::string> deployment_domain;
  std::int64_t override_count = 0;
  std::int64_t trace_count = 0;
  double override_rate = 0.0;
  double domain_avg_rate = 0.0;
  double multiple_of_domain_avg = 0.0;
};

struct HashChainGap {
  std::string agent_id_hash;
  std::int64_t gap_start_seq = 0;
  std::int64_t gap_end_seq = 0;
  json::Timestamp gap_start_ts;
  json::Timestamp gap_end_ts;
};

struct AuditChainAggregate {
  std::int64_t audit_total = 0;
  std::int64_t audit_signed = 0;
  std::int64_t audit_hashed = 0;
  std::int64_t gap_count = 0;
};

struct ScrubAggregate {
  TimeWindow window;
  std::int64_t envelopes_scrubbed = 0;
  std::int64_t fields_scrubbed_total = 0;  // no per-field tally is kept: always 0
  std::map<std::string, std::int64_t> by_entity_type;  // likewise: always empty
  std::map<std::string, std::int64_t> by_trace_level;  // only the levels with a scrubbed trace
};

// ---- the arithmetic --------------------------------------------------------------------------------

// Each agent's z-score against the mean of all agents' means, in units of their sample standard
// deviation (0.0 for every agent when there are fewer than two or the means do not spread);
// most divergent first, equal magnitudes by agent_id_hash bytewise.
std::vector<DivergenceRow> divergence_rows(std::vector<AgentMean> agents, DeviationMetric metric);

// Each agent's rate, the pooled domain rate (all overrides over all traces) and the agent's rate
// as a multiple of it; highest rate first, equal rates by agent_id_hash bytewise.
std::vector<OverrideRateRow> override_rate_rows(std::vector<AgentOverrides> agents);

ScrubAggregate scrub_aggregate(const TimeWindow& window, const ScrubCounts& counts);

// ---- JSON forms ------------------------------------------------------------------------------------

std::string divergence_rows_to_json(const std::vector<DivergenceRow>& rows);
std::string override_rate_rows_to_json(const std::vector<OverrideRateRow>& rows);
std::string hash_chain_gaps_to_json(const std::vector<HashChainGap>& rows);
std::string audit_chain_aggregate_to_json(const AuditChainAggregate& a);
std::string scrub_aggregate_to_json(const ScrubAggregate& a);

// "YYYY-MM-DD HH:MM:SS[.fff] UTC": the form the scrub window's refusal names its bounds in.
std::string utc_display(UtcTime t);

}  // namespace quarn::analytics

template <>
struct quarn::json::Describe<quarn::analytics::DivergenceRow> {
  using T = quarn::analytics::DivergenceRow;
  static constexpr auto def = json::record<T>(
      "DivergenceRow", json::field("agent_id_hash", &T::agent_id_hash), json::field("agent_name", &T::agent_name, json::kWriteNull),
      json::field("z_score", &T::z_score), json::field("deviation_metric", &T::deviation_metric),
      json::field("sample_count", &T::sample_count));
};

template <>
struct quarn::json::Describe<quarn::analytics::OverrideRateRow> {
  using T = quarn::analytics::OverrideRateRow;
  static constexpr auto def = json::record<T>(
      "OverrideRateRow", json::field("agent_id_hash", &T::agent_id_hash), json::field("agent_name", &T::agent_name, json::kWriteNull),
      json::field("deployment_domain", &T::deployment_domain, json::kWriteNull), json::field("override_count", &T::override_count),
      json::field("trace_count", &T::trace_count), json::field("override_rate", &T::override_rate),
      json::field("domain_avg_rate", &T::domain_avg_rate),
      json::field("multiple_of_domain_avg", &T::multiple_of_domain_avg));
};

template <>
struct quarn::json::Describe<quarn::analytics::HashChainGap> {
  using T = quarn::analytics::HashChainGap;
  static constexpr auto def = json::record<T>(
      "HashChainGap", json::field("agent_id_hash", &T::agent_id_hash),
      json::field("gap_start_seq", &T::gap_start_seq), json::field("gap_end_seq", &T::gap_end_seq),
      json::field("gap_start_ts", &T::gap_start_ts), json::field("gap_end_ts", &T::gap_end_ts));
};

template <>
struct quarn::json::Describe<quarn::analytics::AuditChainAggregate> {
  using T = quarn::analytics::AuditChainAggregate;
  static constexpr auto def = json::record<T>(
      "AuditChainAggregate", json::field("audit_total", &T::audit_total),
      json::field("audit_signed", &T::audit_signed), json::field("audit_hashed", &T::audit_hashed),
      json::field("gap_count", &T::gap_count));
};
