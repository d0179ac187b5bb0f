// The trace analytics: aggregates over the stored trace events, each limited to what the caller
// may read. They read the tables ingest writes and keep none of their own. `Store<Dialect>` holds
// every operation, written once over the dialect's statements (bodies.hpp, instantiated in
// sqlite.cpp and postgres.cpp); callers run a member on the engine's backend through
// engine::with_store<analytics::Store>.
//
// Every operation refuses texts holding U+0000 (PostgreSQL cannot bind them) as an invalid
// argument before anything else, then resolves the caller's scope (reads::resolve_caller_admission)
// through the directory it is handed, whose failure ends it with its own text, then runs its
// statements on one session (the SQLite connection's lock, or one pooled PostgreSQL client taken in
// a single attempt). A store failure is a ReadError of kind read_backend whose detail names the
// operation and the step ("<step>: <the client's text>"). Nothing is written.
//
// Payload members are read only with the JSON type they should have, alike on both backends: an
// override flag counts when it is true or the number 1; a factor value is a JSON number (any other
// value, a numeric text included, is absent). Events without an agent_id_hash belong to no agent
// and are left out of the per-agent analytics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/records.hpp"
#include "analytics/temporal_drift.hpp"
#include "engine/backend.hpp"
#include "errors/read.hpp"
#include "reads/trace_rows.hpp"
#include "store/common/scope.hpp"
#include "store/common/time_window.hpp"
#include "util/result.hpp"

namespace quarn::federation {
class FederationDirectory;
}

namespace quarn::analytics {

using errors::ReadError;
using errors::ReadFailure;
using reads::TraceFilter;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // The distinct trace ids with at least one visible "CONSCIENCE_RESULT" event that the filter lets
  // through and whose action_was_overridden is true: the override must itself pass the filter.
  Result<std::int64_t, ReadFailure> count_overrides(federation::FederationDirectory& directory,
                                                    const TraceFilter& filter,
                                                    std::optional<std::string_view> caller_occurrence_key_id);

  // The distinct non-null agent names among the visible events the filter lets through, minus
  // one, never below 0 (names of all agents together unless the filter names one).
  Result<std::int64_t, ReadFailure> count_identity_changes(federation::FederationDirectory& directory,
                                                           const TraceFilter& filter,
                                                           std::optional<std::string_view> caller_occurrence_key_id);

  // The agents of one deployment domain with visible events in the window, each with its z-score
  // on the metric (records.hpp: divergence_rows). A factor metric averages the factor over the
  // agent's events of its event type; the override rate is the share of the agent's traces (pairs
  // of agent and trace id) with an override.
  Result<std::vector<DivergenceRow>, ReadFailure> cross_agent_divergence(
      federation::FederationDirectory& directory, std::string_view deployment_domain, const TimeWindow& window,
      DeviationMetric metric, std::optional<std::string_view> caller_occurrence_key_id);

  // Per agent of the domain, its traces in the window and how many carry an override, with the
  // pooled domain rate (records.hpp: override_rate_rows).
  Result<std::vector<OverrideRateRow>, ReadFailure> conscience_override_rates(
      federation::FederationDirectory& directory, std::string_view deployment_domain, const TimeWindow& window,
      std::optional<std::string_view> caller_occurrence_key_id);

  // The jumps of more than one between consecutive audit sequence numbers of the agent's visible
  // events in the window (numbers ascending; equal numbers ordered by time, then by storage
  // order), by the later number. A stored time that does not read fails the call.
  Result<std::vector<HashChainGap>, ReadFailure> hash_chain_gaps(
      federation::FederationDirectory& directory, std::string_view agent_id_hash, const TimeWindow& window,
      std::optional<std::string_view> caller_occurrence_key_id);

  // The visible events the filter lets through that carry an audit sequence number, a signature
  // and an entry hash; with an agent in the filter also the jumps in their sequence (else 0).
  Result<AuditChainAggregate, ReadFailure> aggregate_audit_chain(
      federation::FederationDirectory& directory, const TraceFilter& filter,
      std::optional<std::string_view> caller_occurrence_key_id);

  // The visible traces of the window with a scrubbed event, in total and per trace level (the
  // greatest level text of the trace's events in the window). A window whose since is not before
  // its until is refused as an invalid argument before anything else.
  Result<ScrubAggregate, ReadFailure> aggregate_scrub_stats(federation::FederationDirectory& directory,
                                                            const TimeWindow& window,
                                                            std::optional<std::string_view> caller_occurrence_key_id);

  // How the agent's four scoring factors moved from the baseline window to the comparison window
  // (temporal_drift.hpp): at most one row per factor, in factor order, a factor without values in
  // both windows giving none. U+0000 in the agent id, then in the key, is refused first.
  Result<std::vector<TemporalDriftRow>, ReadFailure> temporal_drift(
      federation::FederationDirectory& directory, std::string_view agent_id_hash, const TimeWindow& baseline,
      const TimeWindow& comparison, std::optional<std::string_view> caller_occurrence_key_id);
  // The same rows over a scope the caller already resolved (the scoring aggregation holds one);
  // the agent id must hold no U+0000 (the caller checks). The four factors' statements run on one
  // session.
  Result<std::vector<TemporalDriftRow>, ReadError> temporal_drift_in_scope(std::string_view agent_id_hash,
                                                                           const TimeWindow& baseline,
                                                                           const TimeWindow& comparison,
                                                                           const std::optional<CallerScope>& scope);

  // The statement texts of count_overrides (over a WHERE text of the trace-filter builder) and of
  // the per-agent override counts (over the scope condition numbered from the fourth placeholder),
  // exactly as the members run them (the analytics benchmark runs them beside the members).
  static std::string count_overrides_sql(std::string_view where);
  static std::string override_counts_sql(std::string_view scope);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::analytics
