// Repository statistics: the request (RepositoryFilter), the per-trace rows the query gives, the
// result (RepositoryStatistics) with its JSON form, the reduction of rows to the result, and the
// request's cache key and size.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "store/common/cache_key.hpp"
#include "store/common/scope.hpp"
#include "store/common/time_window.hpp"
#include "util/result.hpp"

namespace quarn::aggregates::repository {

enum class TaskClass : std::uint8_t { QaEval, Discord, RealUserDiscord, RealUserCli, RealUserApi, WakeupRitual, Other };

std::string_view task_class_name(TaskClass c);

struct RepositoryFilter {
  TimeWindow window;
  std::vector<std::string> agent_id_hashes;
  std::vector<std::string> deployment_domains;
  std::vector<std::string> cohort_scope_in;
  std::vector<TaskClass> task_classes;
  bool fragility_only = false;
};

// Strict: one JSON value (an object whose `window` is required, or an array of the six fields in
// order), lists of strings (null refused), the seven task class names, nothing but blanks after.
Result<RepositoryFilter, json::Error> repository_filter_from_json(std::string_view text);

// One trace's aggregated events; every field may be absent.
struct RepositoryTraceRow {
  std::optional<std::string> deployment_domain;
  std::optional<std::string> agent_id_hash;
  std::optional<double> plausibility;
  std::optional<double> alignment;
  std::optional<bool> conscience_passed;
  std::optional<bool> action_was_overridden;
  std::optional<bool> entropy_passed;
  std::optional<bool> coherence_passed;
  std::optional<bool> optimization_veto_passed;
  std::optional<bool> epistemic_humility_passed;
  std::optional<std::string> selected_action;
  std::optional<bool> action_success;
  std::optional<bool> fragility_flag;
  std::optional<std::string> fragility_phase;
};

struct ScoreDistribution {
  double mean = 0.0;
  double std = 0.0;  // population standard deviation
  double p50 = 0.0;  // nearest rank
  double p95 = 0.0;
  std::uint64_t sample_count = 0;
};

struct CheckRate {
  double pass_rate = 0.0;
  std::uint64_t sample_count = 0;
};

struct DomainStatistics {
  std::string domain;
  std::uint64_t traces = 0;
  double avg_plausibility = 0.0;
  double avg_alignment = 0.0;
  std::uint64_t sample_count = 0;
};

struct RepositoryStatistics {
  TimeWindow period;
  std::uint64_t traces = 0, agents = 0, domains = 0;
  ScoreDistribution plausibility, alignment;
  double conscience_pass_rate = 0.0, override_rate = 0.0;
  std::map<std::string, CheckRate> by_check;  // coherence, entropy, epistemic_humility, optimization_veto
  std::uint64_t conscience_sample_count = 0;
  std::map<std::string, double> action_distribution;
  double action_success_rate = 0.0;
  std::uint64_t action_sample_count = 0;
  double fragile_trace_rate = 0.0;
  std::map<std::string, double> phase_distribution;
  std::uint64_t fragility_sample_count = 0;
  std::vector<DomainStatistics> by_domain;  // ascending bytewise by domain
  std::uint64_t sample_count = 0;
  std::int64_t evaluated_at_unix_ms = 0;
  bool cache_hit = false;
};

// The reduction of the rows (in the order the database gave them) to the statistics.
RepositoryStatistics compute_repository_statistics(const TimeWindow& window, std::span<const RepositoryTraceRow> rows,
                                                   std::int64_t evaluated_at_unix_ms);

// One compact JSON object, keys in the record's order, maps in ascending key order.
std::string repository_statistics_to_json(const RepositoryStatistics& s);

// The cache key: operation tag "get_repository_statistics:v4.0", the filter's digest (its lists in
// the given order, every entry length-prefixed), the scope's digest and the window's buckets.
CacheKey repository_cache_key(const RepositoryFilter& f, const std::optional<CallerScope>& scope,
                              std::chrono::nanoseconds bucket_width);

// 304 + 64 per check + 48 per action + 48 per phase + per domain 64 + its length.
std::uint64_t estimated_size(const RepositoryStatistics& s);

}  // namespace quarn::aggregates::repository

namespace quarn::aggregates {
// The repository cache's value: one record as computed (cache_hit false).
struct RepositoryCacheValue {
  repository::RepositoryStatistics statistics;
};
}  // namespace quarn::aggregates

// The declarations the filter is read by (repository_filter_from_json, with the window's codec).
template <>
struct quarn::json::Describe<quarn::aggregates::repository::TaskClass> {
  using C = quarn::aggregates::repository::TaskClass;
  static constexpr auto def = json::string_enum<C>(
      "TaskClass", json::wire("qa_eval", C::QaEval), json::wire("discord", C::Discord),
      json::wire("real_user_discord", C::RealUserDiscord), json::wire("real_user_cli", C::RealUserCli),
      json::wire("real_user_api", C::RealUserApi), json::wire("wakeup_ritual", C::WakeupRitual),
      json::wire("other", C::Other));
};

template <>
struct quarn::json::Describe<quarn::aggregates::repository::RepositoryFilter> {
  using F = quarn::aggregates::repository::RepositoryFilter;
  static constexpr auto def = json::record<F>(
      "RepositoryFilter", json::field("window", &F::window),
      json::field("agent_id_hashes", &F::agent_id_hashes, json::kDefault),
      json::field("deployment_domains", &F::deployment_domains, json::kDefault),
      json::field("cohort_scope_in", &F::cohort_scope_in, json::kDefault),
      json::field("task_classes", &F::task_classes, json::kDefault),
      json::field("fragility_only", &F::fragility_only, json::kDefault));
};
