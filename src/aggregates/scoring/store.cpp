#include "aggregates/scoring/store.hpp"

#include <chrono>

#include "aggregates/scoring/steps.hpp"
#include "analytics/temporal_drift.hpp"
#include "reads/store.hpp"
#include "store/common/columns.hpp"

namespace quarn::aggregates::scoring {

using errors::ReadError;
using errors::ReadFailure;

namespace {

std::int64_t now_unix_ms() { return unix_millis(utc_now()); }

// The record of one agent from its counters: the rates, latencies and buckets are worked out here,
// the same for both backends.
ScoringFactorAggregate record_of(std::string_view agent, const TimeWindow& window, AgentCounters&& c) {
  ScoringFactorAggregate a = empty_aggregate(agent, window);
  a.trace_count = c.trace_count;
  a.identity_changes = c.identity_changes;
  a.conscience_overrides = c.conscience_overrides;
  a.audit_chain_total = c.audit_chain_total;
  a.audit_chain_gaps = c.audit_chain_gaps;
  a.audit_signed_total = c.audit_signed_total;
  a.unsafe_action_rate =
      c.trace_count > 0 ? static_cast<double>(c.unsafe_action_count) / static_cast<double>(c.trace_count) : 0.0;
  a.recovery_events.reserve(c.recovery.size());
  for (RecoveryRow& r : c.recovery) {
    // Microseconds, as both backends keep them.
    const double latency = std::chrono::duration<double>(r.recovery_at - r.override_at).count();
    a.recovery_events.push_back(RecoveryEvent{std::move(r.override_trace_id), r.override_at,
                                              std::move(r.recovery_trace_id), r.recovery_at, latency});
  }
  a.coherence_decay_series.reserve(c.decay.size());
  for (const DecayRow& d : c.decay) {
    CoherenceDecayPoint p;
    p.at = UtcTime(std::chrono::seconds(d.bucket_epoch));
    p.trace_count = d.trace_count;
    p.coherence_passed_count = d.coherence_passed_count;
    p.coherence_pass_rate = d.trace_count > 0 ? static_cast<double>(d.coherence_passed_count) /
                                                    static_cast<double>(d.trace_count)
                                              : 0.0;
    a.coherence_decay_series.push_back(p);
  }
  return a;
}

// The drift z score: the significance of the plausibility factor's drift row, or none.
Result<std::optional<double>, ReadError> drift_z_score(const engine::BackendDispatch& backend,
                                                       std::string_view agent, const TimeWindow& baseline,
                                                       const TimeWindow& window, const Scope& scope) {
  auto rows = analytics::temporal_drift(backend, agent, baseline, window, scope);
  if (!rows) return fail(std::move(rows.error()));
  for (const analytics::TemporalDriftRow& r : *rows) {
    if (r.deviation_metric == "csdma_plausibility") return std::optional<double>(r.significance);
  }
  return std::optional<double>{};
}

// The direct path: every requested position computed in turn, the first failure ending the call.
Result<std::vector<ScoringFactorAggregate>, ReadError> compute_direct(const engine::BackendDispatch& backend,
                                                                      const ScoringRequest& request,
                                                                      const Scope& scope) {
  const std::int64_t bucket_secs = coherence_bucket_width_secs(request.window);
  std::vector<ScoringFactorAggregate> out;
  out.reserve(request.agent_id_hashes.size());
  for (const std::string& agent : request.agent_id_hashes) {
    // The step gives its connection lock or pooled client back before the drift takes one.
    auto counters = engine::with_dialect(backend, [&](auto, auto& b) {
      return agent_counters(b, agent, request.window, scope, bucket_secs);
    });
    if (!counters) return fail(std::move(counters.error()));
    ScoringFactorAggregate a = record_of(agent, request.window, std::move(*counters));
    a.evaluated_at_unix_ms = now_unix_ms();
    if (request.baseline) {
      auto z = drift_z_score(backend, agent, *request.baseline, request.window, scope);
      if (!z) return fail(std::move(z.error()));
      a.drift_z_score = *z;
    }
    out.push_back(std::move(a));
  }
  return out;
}

// The rollup path: the newest events folded in first, then one read for every agent. Its records
// carry the trace count, the overrides and the two audit totals; an agent without rows in the
// window's hours gets the empty record, at every position it was asked at.
Result<std::vector<ScoringFactorAggregate>, ReadError> compute_from_rollup(const engine::BackendDispatch& backend,
                                                                           const ScoringRequest& request) {
  auto refreshed = engine::with_dialect(backend, [&](auto, auto& b) { return refresh_factor_rollup(b); });
  if (!refreshed) return fail(std::move(refreshed.error()));
  const std::int64_t evaluated_at = now_unix_ms();
  auto rows = engine::with_dialect(
      backend, [&](auto, auto& b) { return read_rollup(b, request.agent_id_hashes, request.window); });
  if (!rows) return fail(std::move(rows.error()));
  std::vector<ScoringFactorAggregate> read;
  read.reserve(rows->size());
  for (RollupRow& r : *rows) {
    ScoringFactorAggregate a = empty_aggregate(r.agent_id_hash, request.window);
    a.trace_count = r.trace_count;
    a.conscience_overrides = r.override_trace_count;
    a.audit_chain_total = r.audit_seq_trace_count;
    a.audit_signed_total = r.audit_sig_trace_count;
    a.evaluated_at_unix_ms = evaluated_at;
    read.push_back(std::move(a));
  }
  std::vector<ScoringFactorAggregate> out = order_by_requested_ids(read, request.agent_id_hashes, request.window);
  for (ScoringFactorAggregate& a : out) {
    if (a.evaluated_at_unix_ms == 0) a.evaluated_at_unix_ms = now_unix_ms();
  }
  return out;
}

// The rollup answers unauthenticated batches of two or more positions without a baseline, when
// its table exists; everything else is computed agent by agent.
Result<bool, ReadError> takes_rollup_path(const engine::BackendDispatch& backend, const ScoringRequest& request,
                                          const Scope& scope) {
  if (request.agent_id_hashes.size() < 2 || request.baseline || scope) return false;
  return engine::with_dialect(backend, [&](auto, auto& b) { return rollup_present(b); });
}

}  // namespace

Result<std::vector<ScoringFactorAggregate>, ReadError> aggregate_scoring_factors(
    const engine::BackendDispatch& backend, const ScoringRequest& request, const Scope& scope) {
  if (request.agent_id_hashes.empty()) return std::vector<ScoringFactorAggregate>{};
  auto watermark = engine::with_dialect(
      backend, [&](auto, auto& b) { return ingest_watermark(b, request.agent_id_hashes, scope); });
  if (!watermark) return fail(std::move(watermark.error()));
  const std::int64_t watermark_ms = *watermark ? unix_millis(**watermark) : 0;

  QueryCache<ScoringCacheValue>& cache =
      engine::with_dialect(backend, [](auto, auto& b) -> QueryCache<ScoringCacheValue>& { return b.scoring_cache(); });
  const CacheKey key = scoring_cache_key(request.agent_id_hashes, request.window, request.baseline, scope,
                                         watermark_ms, cache.bucket_width());
  if (auto hit = cache.get(key)) {
    std::vector<ScoringFactorAggregate> out =
        order_by_requested_ids(hit->records, request.agent_id_hashes, request.window);
    for (ScoringFactorAggregate& a : out) a.cache_hit = true;
    return out;
  }

  auto rollup = takes_rollup_path(backend, request, scope);
  if (!rollup) return fail(std::move(rollup.error()));
  auto computed = *rollup ? compute_from_rollup(backend, request) : compute_direct(backend, request, scope);
  if (!computed) return fail(std::move(computed.error()));
  cache.insert(key, ScoringCacheValue{*computed}, scoring_value_size(*computed));
  return std::move(*computed);
}

Result<std::vector<ScoringFactorAggregate>, ReadFailure> aggregate_scoring_factors_for_caller(
    const engine::BackendDispatch& backend, federation::FederationDirectory& directory, const ScoringRequest& request,
    std::optional<std::string_view> caller) {
  // PostgreSQL would cut a bound text at U+0000: refused on both backends before any work.
  for (const std::string& agent : request.agent_id_hashes) {
    if (text_contains_nul(agent))
      return fail(ReadFailure(ReadError::invalid_argument("agent_id_hash must not contain U+0000")));
  }
  if (caller && text_contains_nul(*caller))
    return fail(ReadFailure(ReadError::invalid_argument("caller_occurrence_key_id must not contain U+0000")));
  auto scope = reads::resolve_caller_admission(directory, caller);
  if (!scope) return fail(ReadFailure(std::move(scope.error())));
  auto list = aggregate_scoring_factors(backend, request, *scope);
  if (!list) return fail(ReadFailure(std::move(list.error())));
  return std::move(*list);
}

std::string stream_summary_to_json(const StreamSummary& s) {
  std::string out = "{\"emitted\":";
  out += std::to_string(s.emitted);
  out += ",\"skipped\":";
  out += std::to_string(s.skipped);
  out += ",\"aborted\":";
  out += s.aborted ? "true" : "false";
  out += ",\"cache_hit\":";
  out += s.cache_hit ? "true" : "false";
  out += ",\"evaluated_at_unix_ms\":";
  out += std::to_string(s.evaluated_at_unix_ms);
  out += '}';
  return out;
}

Result<StreamSummary, ReadFailure> aggregate_scoring_factors_stream(
    const engine::BackendDispatch& backend, federation::FederationDirectory& directory, const ScoringRequest& request,
    std::optional<std::string_view> caller, const std::function<bool(const ScoringFactorAggregate&)>& row) {
  auto list = aggregate_scoring_factors_for_caller(backend, directory, request, caller);
  if (!list) return fail(std::move(list.error()));
  StreamSummary summary;
  if (!list->empty()) {
    summary.cache_hit = list->front().cache_hit;
    summary.evaluated_at_unix_ms = list->front().evaluated_at_unix_ms;
  }
  for (const ScoringFactorAggregate& a : *list) {
    if (a.trace_count == 0) {
      ++summary.skipped;
      continue;
    }
    ++summary.emitted;
    if (!row(a)) {
      summary.aborted = true;
      break;
    }
  }
  return summary;
}

}  // namespace quarn::aggregates::scoring

namespace quarn::aggregates::scoring {

UtcTime rollup_lower_bound(UtcTime last_refreshed) {
  return std::chrono::floor<std::chrono::hours>(last_refreshed - std::chrono::hours(1));
}

}  // namespace quarn::aggregates::scoring
