// The telemetry store and the time-series summaries.
//
// Observations are rows of quarngraph_telemetry_metrics (SQLite) or quarngraph.telemetry_metrics
// (PostgreSQL); summaries are nodes of the graph node table (scope ENVIRONMENT), linked in time
// order by TEMPORAL_NEXT edges. `Store<Dialect>` holds every operation: each member checks its
// arguments before it touches storage, then runs its body over the dialect's statements
// (bodies.hpp, instantiated in sqlite.cpp and postgres.cpp), and answers the same result, error
// kind and text on both backends. Callers run a member on the engine's backend through
// engine::with_store<telemetry::Store>.
//
// Errors are TelemetryError: invalid argument for refused input, lock contention when a summary
// node changed under a consolidation, backend for database failures and stored rows that do not
// decode, internal for a summary that cannot be written (a sum that overflowed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/backend.hpp"
#include "errors/telemetry.hpp"
#include "telemetry/records.hpp"
#include "util/result.hpp"

namespace quarn::telemetry {

using errors::TelemetryError;

inline constexpr std::int64_t kMaxListLimit = 10000;

// Seconds after which a lock row is taken over by the next caller.
inline constexpr int kStaleLockSeconds = 3600;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // ---- observations ---------------------------------------------------------------------------

  // Checks in this order, the first failure ending the call: tenant_id and metric_name not empty,
  // no U+0000 in a text, the labels' compact JSON at most `labels_cap` bytes, metric_id a UUID in
  // one of its spellings (stored as its lower-case hyphenated text on both backends). A missing
  // metric_id is a new random UUID, a missing expiry observed_at plus one day. A metric_id already
  // stored is a backend failure.
  Result<void, TelemetryError> insert_one(const MetricObservation& obs, std::uint64_t labels_cap);
  // Every observation is checked as above, in list order, before any storage work; then all are
  // written or none. An empty list answers 0 without touching storage.
  Result<std::uint64_t, TelemetryError> insert_batch(const std::vector<MetricObservation>& observations,
                                                     std::uint64_t labels_cap);

  // One tenant's observations, newest first (ties by metric_id, descending), keyset paged by
  // (observed_at, metric_id); limit 1..10000. labels_contains must be an object: each member must
  // be present in the stored labels with an equal value (numbers by value, 5 equals 5.0; a boolean
  // never equals a number); {} matches every row.
  Result<MetricListPage, TelemetryError> list(const MetricFilter& filter, const std::optional<MetricCursor>& cursor,
                                              std::int64_t limit);

  // ---- consolidation --------------------------------------------------------------------------

  // Rolls one window of one tenant up into one summary per metric name, under the lock row of
  // (period_start, tenant_id), which is committed before the rollup so that a second caller answers
  // `ran` false at once. The rollup is one transaction: at basic it aggregates exactly the raw rows
  // it deletes, and new rows merge into a summary a former run of the window stored; the higher
  // levels replace their summaries from the level below. A failure writes and deletes nothing.
  Result<ConsolidationOutcome, TelemetryError> consolidate(const ConsolidationRequest& req);

  // ---- summary reads and pruning --------------------------------------------------------------

  // The summary of the key, or none; also none when the node of that id holds the summary of
  // another tenant or metric (a ":" inside one of them can give the same id).
  Result<std::optional<MetricSummary>, TelemetryError> get_summary(ConsolidationLevel level, std::string_view tenant_id,
                                                                   std::string_view metric_name,
                                                                   json::Timestamp period_start);

  // The summaries of the level and tenant whose period start lies in [from, to), by period start
  // then metric name.
  Result<std::vector<MetricSummary>, TelemetryError> query_summaries(ConsolidationLevel level,
                                                                     std::string_view tenant_id, json::Timestamp from,
                                                                     json::Timestamp to);

  // The attributes of the typed summary nodes of one kind ("task_summary", "conversation_summary",
  // "trace_summary", "audit_summary"), level and tenant whose period start lies in [from, to), by
  // period start: the JSON array text, members of every object in bytewise key order.
  Result<std::string, TelemetryError> query_summary_nodes(std::string_view node_type, ConsolidationLevel level,
                                                          std::string_view tenant_id, json::Timestamp from,
                                                          json::Timestamp to);

  // The edges of scope ENVIRONMENT created in [from, to), counted by relationship.
  Result<std::vector<std::pair<std::string, std::int64_t>>, TelemetryError> count_edges(json::Timestamp from,
                                                                                        json::Timestamp to);

  // Deletes the summaries of the level and tenant whose period ended before `before`, with every
  // ENVIRONMENT edge that touches one, in one transaction; answers the nodes deleted.
  Result<std::uint64_t, TelemetryError> prune(ConsolidationLevel level, std::string_view tenant_id,
                                              json::Timestamp before);

  // ---- typed consolidations -------------------------------------------------------------------

  // Condenses one tenant's source rows of the window into the typed summary node of (kind, tenant,
  // period start, level), written under its version guard: summary_written is false when another
  // writer changed the node between the read and the write.
  Result<TypedConsolidationOutcome, TelemetryError> consolidate_typed(TypedKind kind, const ConsolidationRequest& req);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::telemetry
