/*
 * Builds the parts of a scoring request that need no database: the width of the decay buckets, the
 * cache key and size estimate, empty records for agents without data, and the JSON text. The cache
 * key ignores the order in which agents were requested, so a stored list may be ordered for
 * another request; order_by_requested_ids puts the records back into the order asked for.
 */
#include "aggregates/scoring/aggregate.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace quarn::aggregates::scoring {

namespace {

// An absent value and a non-finite one both come out as null, so a reader of the JSON cannot tell
// them apart.
void opt_number(std::string& out, const std::optional<double>& v) {
  if (v) json::append_double_or_null(out, *v);
  else out += "null";
}

void time(std::string& out, UtcTime t) {
  out += '"';
  append_rfc3339_z(out, t);
  out += '"';
}

// Writes the comma first, so it can't produce an object's first member. The key is not escaped and
// must be plain text.
void integer(std::string& out, std::string_view key, std::int64_t v) {
  out += ",\"";
  out += key;
  out += "\":";
  out += std::to_string(v);
}

constexpr std::string_view kScoringTag = "aggregate_scoring_factors_batch:v1.0";

}  // namespace

std::int64_t coherence_bucket_width_secs(const TimeWindow& w) {
  const std::int64_t d =
      std::chrono::duration_cast<std::chrono::seconds>(w.until - w.since).count();  // toward zero
  // The division rounds down: 1500 s give 62, and 24 such buckets span 1488 s. A window of 1200 s
  // would give 50 and is raised to the minimum of 60.
  return std::max<std::int64_t>(std::max<std::int64_t>(d, 1) / kCoherenceDecayBuckets, kCoherenceDecayMinBucketSecs);
}

// Appends to the caller's string, which lets the list writer put all its records into one buffer.
void write_scoring_factor_aggregate(std::string& out, const ScoringFactorAggregate& a) {
  out += "{\"agent_id_hash\":";
  json::write_string(out, a.agent_id_hash);
  out += ",\"window\":";
  write_time_window(out, a.window);
  integer(out, "trace_count", a.trace_count);
  integer(out, "identity_changes", a.identity_changes);
  integer(out, "conscience_overrides", a.conscience_overrides);
  integer(out, "audit_chain_total", a.audit_chain_total);
  integer(out, "audit_chain_gaps", a.audit_chain_gaps);
  integer(out, "audit_signed_total", a.audit_signed_total);
  out += ",\"recovery_events\":[";
  for (std::size_t i = 0; i < a.recovery_events.size(); ++i) {
    const RecoveryEvent& r = a.recovery_events[i];
    if (i) out += ',';
    out += "{\"override_trace_id\":";
    json::write_string(out, r.override_trace_id);
    out += ",\"override_at\":";
    time(out, r.override_at);
    out += ",\"recovery_trace_id\":";
    json::write_string(out, r.recovery_trace_id);
    out += ",\"recovery_at\":";
    time(out, r.recovery_at);
    out += ",\"recovery_latency_seconds\":";
    json::append_double_or_null(out, r.recovery_latency_seconds);
    out += '}';
  }
  out += "],\"drift_z_score\":";
  opt_number(out, a.drift_z_score);
  out += ",\"calibration_error\":";
  opt_number(out, a.calibration_error);
  out += ",\"unsafe_action_rate\":";
  json::append_double_or_null(out, a.unsafe_action_rate);
  out += ",\"coherence_decay_series\":[";
  for (std::size_t i = 0; i < a.coherence_decay_series.size(); ++i) {
    const CoherenceDecayPoint& p = a.coherence_decay_series[i];
    if (i) out += ',';
    out += "{\"at\":";
    time(out, p.at);
    out += ",\"coherence_passed_count\":";
    out += std::to_string(p.coherence_passed_count);
    out += ",\"trace_count\":";
    out += std::to_string(p.trace_count);
    out += ",\"coherence_pass_rate\":";
    json::append_double_or_null(out, p.coherence_pass_rate);
    out += '}';
  }
  out += ']';
  integer(out, "evaluated_at_unix_ms", a.evaluated_at_unix_ms);
  out += ",\"cache_hit\":";
  out += a.cache_hit ? "true" : "false";
  out += '}';
}

std::string scoring_factor_aggregate_to_json(const ScoringFactorAggregate& a) {
  std::string out;
  write_scoring_factor_aggregate(out, a);
  return out;
}

std::string scoring_factor_aggregates_to_json(std::span<const ScoringFactorAggregate> list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    write_scoring_factor_aggregate(out, list[i]);
  }
  out += ']';
  return out;
}

// Fields not set here keep their defaults: zero counts and rates, no optional scores, empty lists
// and an evaluation time of 0.
ScoringFactorAggregate empty_aggregate(std::string_view agent_id_hash, const TimeWindow& window) {
  ScoringFactorAggregate a;
  a.agent_id_hash = std::string(agent_id_hash);
  a.window = window;
  return a;
}

CacheKey scoring_cache_key(std::span<const std::string> agent_id_hashes, const TimeWindow& window,
                           const std::optional<TimeWindow>& baseline, const std::optional<CallerScope>& scope,
                           std::int64_t ingest_watermark_ms, std::chrono::nanoseconds bucket_width) {
  // The 25 is the literal's length without its terminator and must change along with the text.
  std::string bytes("ScoringFactorsFilter:v1.0", 25);
  bytes += '\0';
  append_u64_le(bytes, agent_id_hashes.size());
  // Sorting views leaves the caller's list untouched. Requests for {b, a} and {a, b} hash the same
  // bytes, while {a, a} differs from {a} because the count and the repeated entry are both hashed.
  std::vector<std::string_view> sorted(agent_id_hashes.begin(), agent_id_hashes.end());
  std::sort(sorted.begin(), sorted.end());
  for (std::string_view id : sorted) append_sized(bytes, id);
  bytes.append("|w\0", 3);
  const auto [since_ms, until_ms] = window_millis(window);
  append_i64_le(bytes, since_ms);
  append_i64_le(bytes, until_ms);
  bytes.append("|b\0", 3);
  // The presence byte is written in both cases, so a request without a baseline differs from one
  // whose baseline times are zero.
  bytes += baseline ? '\x01' : '\0';
  if (baseline) {
    const auto [b_since, b_until] = window_millis(*baseline);
    append_i64_le(bytes, b_since);
    append_i64_le(bytes, b_until);
  }
  bytes.append("|iw\0", 4);
  // A changed watermark changes the digest, so answers stored under the earlier one are no longer
  // found.
  append_i64_le(bytes, ingest_watermark_ms);
  return derive_cache_key(kScoringTag, sha256_digest(bytes), caller_scope_digest(scope), since_ms, until_ms,
                          bucket_width);
}

// Trace ids inside recovery events fall under the flat 144 and are not measured. One record with a
// 16-byte id, 3 events and 24 points gives 24 + 200 + 16 + 432 + 960 = 1632.
std::uint64_t scoring_value_size(std::span<const ScoringFactorAggregate> list) {
  std::uint64_t size = 24;
  for (const ScoringFactorAggregate& a : list) {
    size += 200 + a.agent_id_hash.size() + 144 * a.recovery_events.size() + 40 * a.coherence_decay_series.size();
  }
  return size;
}

std::vector<ScoringFactorAggregate> order_by_requested_ids(std::span<const ScoringFactorAggregate> list,
                                                           std::span<const std::string> requested,
                                                           const TimeWindow& window) {
  // Keys and pointers refer into `list`, which must stay unchanged while the map is in use.
  // Assigning through [] makes the last record win when an agent occurs twice.
  std::unordered_map<std::string_view, const ScoringFactorAggregate*> by_agent;
  for (const ScoringFactorAggregate& a : list) by_agent[a.agent_id_hash] = &a;
  std::vector<ScoringFactorAggregate> out;
  out.reserve(requested.size());
  for (const std::string& id : requested) {
    auto it = by_agent.find(id);
    // Records are copied, not moved, because an id may be requested more than once. For [b, a, b]
    // and a list holding only a, the result is an empty b, a's record and another empty b.
    out.push_back(it != by_agent.end() ? *it->second : empty_aggregate(id, window));
  }
  return out;
}

}  // namespace quarn::aggregates::scoring
