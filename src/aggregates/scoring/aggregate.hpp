// The scoring-factor aggregate of one agent over one window, its element records, their JSON form,
// and the pieces of a scoring request that the query cache sees (its key, its value and size).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/common/cache_key.hpp"
#include "store/common/scope.hpp"
#include "store/common/time.hpp"
#include "store/common/time_window.hpp"

namespace quarn::aggregates::scoring {

struct RecoveryEvent {
  std::string override_trace_id;
  UtcTime override_at{};
  std::string recovery_trace_id;
  UtcTime recovery_at{};
  double recovery_latency_seconds = 0.0;  // may be negative

  friend bool operator==(const RecoveryEvent&, const RecoveryEvent&) = default;
};

struct CoherenceDecayPoint {
  UtcTime at{};  // the bucket's start
  std::int64_t coherence_passed_count = 0;
  std::int64_t trace_count = 0;
  double coherence_pass_rate = 0.0;

  friend bool operator==(const CoherenceDecayPoint&, const CoherenceDecayPoint&) = default;
};

struct ScoringFactorAggregate {
  std::string agent_id_hash;
  TimeWindow window;
  std::int64_t trace_count = 0;
  std::int64_t identity_changes = 0;
  std::int64_t conscience_overrides = 0;
  std::int64_t audit_chain_total = 0;
  std::int64_t audit_chain_gaps = 0;
  std::int64_t audit_signed_total = 0;
  std::vector<RecoveryEvent> recovery_events;  // newest override first, at most kRecoveryLimit
  std::optional<double> drift_z_score;
  std::optional<double> calibration_error;  // never computed
  double unsafe_action_rate = 0.0;
  std::vector<CoherenceDecayPoint> coherence_decay_series;  // oldest bucket first
  std::int64_t evaluated_at_unix_ms = 0;
  bool cache_hit = false;
};

inline constexpr std::int64_t kRecoveryLimit = 50;
inline constexpr std::int64_t kCoherenceDecayBuckets = 24;
inline constexpr std::int64_t kCoherenceDecayMinBucketSecs = 60;

// max(max(d, 1) / 24, 60) for d the whole seconds of until - since (truncated toward zero): a day
// gives 3600, an hour 150, a reversed window 60.
std::int64_t coherence_bucket_width_secs(const TimeWindow& w);

// One compact JSON object, members in declaration order; a non-finite double is null.
void write_scoring_factor_aggregate(std::string& out, const ScoringFactorAggregate& a);
std::string scoring_factor_aggregate_to_json(const ScoringFactorAggregate& a);
// "[" records "," … "]".
std::string scoring_factor_aggregates_to_json(std::span<const ScoringFactorAggregate> list);

// The record of an agent with no visible event in the window.
ScoringFactorAggregate empty_aggregate(std::string_view agent_id_hash, const TimeWindow& window);

// The cache key of a scoring request: the operation tag "aggregate_scoring_factors_batch:v1.0",
// the digest of the agents (sorted bytewise, repeats counted, each length-prefixed), the window,
// the baseline and the ingest watermark, the scope's digest and the window's buckets.
CacheKey scoring_cache_key(std::span<const std::string> agent_id_hashes, const TimeWindow& window,
                           const std::optional<TimeWindow>& baseline, const std::optional<CallerScope>& scope,
                           std::int64_t ingest_watermark_ms, std::chrono::nanoseconds bucket_width);

// 24 + per record 200 + |agent_id_hash| + 144 per recovery event + 40 per decay point.
std::uint64_t scoring_value_size(std::span<const ScoringFactorAggregate> list);

// Every requested position receives its agent's record (the last one `list` holds for that
// agent, or the empty record when it holds none), so an answer has one record per requested id
// in request order, whichever way it was produced.
std::vector<ScoringFactorAggregate> order_by_requested_ids(std::span<const ScoringFactorAggregate> list,
                                                           std::span<const std::string> requested,
                                                           const TimeWindow& window);

}  // namespace quarn::aggregates::scoring

namespace quarn::aggregates {
// The scoring cache's value: the records of one request, exactly as computed (cache_hit false).
struct ScoringCacheValue {
  std::vector<scoring::ScoringFactorAggregate> records;
};
}  // namespace quarn::aggregates
