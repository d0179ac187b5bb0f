// The scoring operations: compositions of the Store<Dialect> members (bodies.hpp), each run through
// engine::with_store, with the caller's admission and the trace analytics' drift.
#include "aggregates/scoring/store.hpp"

#include "analytics/temporal_drift.hpp"
#include "reads/store.hpp"
#include "store/common/columns.hpp"

namespace quarn::aggregates::scoring {

using errors::ReadError;
using errors::ReadFailure;

namespace {

// The drift z score: the significance of the plausibility factor's drift row, or none.
Result<std::optional<double>, ReadError> drift_z_score(const engine::BackendDispatch& backend,
                                                       std::string_view agent, const TimeWindow& baseline,
                                                       const TimeWindow& window, const Scope& scope) {
  // The baseline goes in before the scored window, and the same scope limits both, so the drift
  // sees the events the agent's counters see.
  auto rows = analytics::temporal_drift(backend, agent, baseline, window, scope);
  if (!rows) return fail(std::move(rows.error()));
  for (const analytics::TemporalDriftRow& r : *rows) {
    // The analytics give one row per drift factor; the match is by metric name, so renaming the
    // metric there would turn this score into none without an error.
    if (r.deviation_metric == "csdma_plausibility") return std::optional<double>(r.significance);
  }
  // A factor with no samples in one of the two windows gets no row, so a missing row means "no
  // drift known" and is not a failure.
  return std::optional<double>{};
}

// The direct path: every requested position computed in turn, the first failure ending the call.
Result<std::vector<ScoringFactorAggregate>, ReadError> compute_direct(const engine::BackendDispatch& backend,
                                                                      const ScoringRequest& request,
                                                                      const Scope& scope) {
  std::vector<ScoringFactorAggregate> out;
  out.reserve(request.agent_id_hashes.size());
  // An agent listed twice is computed twice, which keeps the output in step with the request
  // position by position.
  for (const std::string& agent : request.agent_id_hashes) {
    // The member gives its connection lock or pooled client back before the drift takes one.
    auto a = engine::with_store<Store>(backend,
                                       [&](auto& s) { return s.agent_record(agent, request.window, scope); });
    if (!a) return fail(std::move(a.error()));
    // A request with a baseline always comes down this path, since rollup_answers accepts only
    // requests without one.
    if (request.baseline) {
      auto z = drift_z_score(backend, agent, *request.baseline, request.window, scope);
      if (!z) return fail(std::move(z.error()));
      a->drift_z_score = *z;
    }
    out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace

Result<std::vector<ScoringFactorAggregate>, ReadError> aggregate_scoring_factors(
    const engine::BackendDispatch& backend, const ScoringRequest& request, const Scope& scope) {
  // An empty list touches neither the cache nor the backend.
  if (request.agent_id_hashes.empty()) return std::vector<ScoringFactorAggregate>{};
  // The key is taken before anything is computed: an event newer than the watermark that arrives
  // meanwhile gives the next call a different key, so that call misses this answer.
  auto kept = engine::with_store<Store>(backend, [&](auto& s) { return s.kept(request, scope); });
  if (!kept) return fail(std::move(kept.error()));
  if (kept->records) return std::move(*kept->records);

  // The choice changes what a record holds: two positions without a caller or baseline can come
  // from the rollup, with counts alone, while one of those agents asked for singly gets the full
  // record of agent_record.
  auto rollup = engine::with_store<Store>(backend, [&](auto& s) { return s.rollup_answers(request, scope); });
  if (!rollup) return fail(std::move(rollup.error()));
  auto computed = *rollup ? engine::with_store<Store>(backend, [&](auto& s) { return s.rollup_records(request); })
                          : compute_direct(backend, request, scope);
  if (!computed) return fail(std::move(computed.error()));
  // This must precede the return, which moves the list away.
  engine::with_store<Store>(backend, [&](auto& s) { s.keep(kept->key, *computed); });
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
  // This one scope goes into the cache key, the choice of path and the counts.
  auto scope = reads::resolve_caller_admission(directory, caller);
  if (!scope) return fail(ReadFailure(std::move(scope.error())));
  auto list = aggregate_scoring_factors(backend, request, *scope);
  if (!list) return fail(ReadFailure(std::move(list.error())));
  return std::move(*list);
}

// The values are integers and booleans only, so nothing needs JSON escaping.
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

// The whole list is computed before the first row is handed out, so a failure reaches the caller
// with no rows emitted, and stopping the walk early saves no store work.
Result<StreamSummary, ReadFailure> aggregate_scoring_factors_stream(
    const engine::BackendDispatch& backend, federation::FederationDirectory& directory, const ScoringRequest& request,
    std::optional<std::string_view> caller, const std::function<bool(const ScoringFactorAggregate&)>& row) {
  auto list = aggregate_scoring_factors_for_caller(backend, directory, request, caller);
  if (!list) return fail(std::move(list.error()));
  StreamSummary summary;
  if (!list->empty()) {
    // The first record stands for the list even when the walk then skips it for having no traces.
    summary.cache_hit = list->front().cache_hit;
    summary.evaluated_at_unix_ms = list->front().evaluated_at_unix_ms;
  }
  for (const ScoringFactorAggregate& a : *list) {
    if (a.trace_count == 0) {
      ++summary.skipped;
      continue;
    }
    // Counted before the callback answers, so the record that stops the walk is included. With
    // trace counts 5, 0, 3, 7 and a callback that refuses the third, the summary says emitted 2,
    // skipped 1, aborted, and the fourth is in neither count.
    ++summary.emitted;
    if (!row(a)) {
      summary.aborted = true;
      break;
    }
  }
  return summary;
}

}  // namespace quarn::aggregates::scoring
