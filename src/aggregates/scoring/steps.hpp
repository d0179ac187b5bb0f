// The dialect steps of the scoring computation, one overload per backend (sqlite.cpp,
// postgres.cpp). Each step runs its statements and decodes their rows; every decision (the path,
// the cache, the rates, the latencies, the drift) is store.cpp's.
//
// Both dialects read payload members type-guarded: a member is true when it holds JSON true or the
// number 1, false when it holds JSON false or 0, and absent otherwise, so no member can fail a
// statement or count differently on the two backends. Stored times that do not read fail the
// step (read_backend), never standing for the current time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aggregates/scoring/aggregate.hpp"
#include "errors/read.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"
#include "util/result.hpp"

namespace quarn::aggregates::scoring {

using Scope = std::optional<CallerScope>;

// One trace's recovery pair, as the recovery statement gives it.
struct RecoveryRow {
  std::string override_trace_id;
  UtcTime override_at{};
  std::string recovery_trace_id;
  UtcTime recovery_at{};
};

// One bucket of the decay statement: its start in seconds since the epoch (a multiple of the width).
struct DecayRow {
  std::int64_t bucket_epoch = 0;
  std::int64_t trace_count = 0;
  std::int64_t coherence_passed_count = 0;
};

// What the four statements of one agent give.
struct AgentCounters {
  std::int64_t trace_count = 0;
  std::int64_t identity_changes = 0;
  std::int64_t conscience_overrides = 0;
  std::int64_t audit_chain_total = 0;
  std::int64_t audit_signed_total = 0;
  std::int64_t unsafe_action_count = 0;
  std::int64_t audit_chain_gaps = 0;
  std::vector<RecoveryRow> recovery;  // newest override first, ties by trace id, at most 50
  std::vector<DecayRow> decay;        // oldest bucket first
};

// The newest `ts` of any visible event of the listed agents, at any time, or none.
Result<std::optional<UtcTime>, errors::ReadError> ingest_watermark(store::SqliteBackend& b,
                                                                  std::span<const std::string> agents,
                                                                  const Scope& scope);
Result<std::optional<UtcTime>, errors::ReadError> ingest_watermark(store::pg::PostgresBackend& b,
                                                                  std::span<const std::string> agents,
                                                                  const Scope& scope);

// The agent's events in [since, until) under the scope; `bucket_secs` is the decay width.
Result<AgentCounters, errors::ReadError> agent_counters(store::SqliteBackend& b, std::string_view agent,
                                                        const TimeWindow& window, const Scope& scope,
                                                        std::int64_t bucket_secs);
Result<AgentCounters, errors::ReadError> agent_counters(store::pg::PostgresBackend& b, std::string_view agent,
                                                        const TimeWindow& window, const Scope& scope,
                                                        std::int64_t bucket_secs);

// ---- the hourly rollup (unauthenticated batches of two or more agents without a baseline) ----

// One agent's counters summed over the rollup rows of a window that the anonymous scope admits.
struct RollupRow {
  std::string agent_id_hash;
  std::int64_t trace_count = 0;
  std::int64_t override_trace_count = 0;
  std::int64_t audit_seq_trace_count = 0;
  std::int64_t audit_sig_trace_count = 0;
};

// Whether the rollup table exists.
Result<bool, errors::ReadError> rollup_present(store::SqliteBackend& b);
Result<bool, errors::ReadError> rollup_present(store::pg::PostgresBackend& b);

// Folds the events from rollup_lower_bound(last refresh) on into the rollup and moves the refresh
// mark to the newest event, in one transaction (BEGIN IMMEDIATE on SQLite). On PostgreSQL a
// refresh that finds another connection refreshing skips without waiting (answers false).
Result<bool, errors::ReadError> refresh_factor_rollup(store::SqliteBackend& b);
Result<bool, errors::ReadError> refresh_factor_rollup(store::pg::PostgresBackend& b);

// The rows of the listed agents that have rollup rows whose hour starts in the window.
Result<std::vector<RollupRow>, errors::ReadError> read_rollup(store::SqliteBackend& b,
                                                             std::span<const std::string> agents,
                                                             const TimeWindow& window);
Result<std::vector<RollupRow>, errors::ReadError> read_rollup(store::pg::PostgresBackend& b,
                                                             std::span<const std::string> agents,
                                                             const TimeWindow& window);

// The start of the UTC hour that holds the instant an hour before `last_refreshed`: every bucket a
// refresh rewrites is folded from all of its events.
UtcTime rollup_lower_bound(UtcTime last_refreshed);

}  // namespace quarn::aggregates::scoring
