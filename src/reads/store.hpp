// The trace reads: how many traces match a filter, one trace's summary, a keyset-paged listing of
// summaries (newest first), one trace's full detail, and a raw page of event rows by event_id.
// They read the tables ingest writes (trace_events, trace_summary_rows, trace_llm_calls) and keep
// none of their own. `Store<Dialect>` holds every read, written once over the dialect's statements
// (bodies.hpp, instantiated in sqlite.cpp and postgres.cpp); callers run a member on the engine's
// backend through engine::with_store<reads::Store>.
//
// The four scoped reads first refuse a caller key holding U+0000, then resolve the caller's scope
// (resolve_caller_admission) through the directory they are handed (the engine's own,
// federation::engine_directory), before they check their own arguments or touch a connection; an
// admission failure ends the read with its own text and nothing runs. Every store failure of a
// scoped read is a ReadError (kind read_backend unless stated) whose detail names the operation
// and the step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/read.hpp"
#include "errors/store.hpp"
#include "reads/filter.hpp"
#include "reads/trace_rows.hpp"
#include "store/common/scope.hpp"
#include "util/result.hpp"

namespace quarn::federation {
class FederationDirectory;
}

namespace quarn::reads {

using errors::AdmissionFailure;
using errors::ReadFailure;

// No key: no scope (only the four broad cohorts are visible). A key resolves through its live
// occurrence bindings to at most one identity (else it stands for itself), with the families and
// communities of which that identity is an active member; the same rule as the write path. A
// composition of the directory's reads, shared by every scoped read of the engine.
Result<std::optional<CallerScope>, AdmissionFailure> resolve_caller_admission(
    federation::FederationDirectory& directory, std::optional<std::string_view> caller_occurrence_key_id);

// A statement as a read runs it: its text and its bound values in the dialect's form (the filter's
// WHERE builders answer the same two).
template <class Dialect>
struct StatementOf;
template <>
struct StatementOf<engine::SqliteDialect> {
  using type = SqliteWhere;
};
template <>
struct StatementOf<engine::PostgresDialect> {
  using type = PgWhere;
};

// How a page with a time window finds its traces. A trace's place is then its first matching event
// inside the window. A trace whose first time lies inside the window is placed at it, so the rows
// that began inside are walked in their order, O(page); only the rows open at the window's start
// (begun before it, ending at or after it) need their first event inside looked up, each by its
// trace's events, and their span classes find them (span_class_starts): the row walk costs the page
// and those rows, however many rows began before the window. When many rows are open at the start
// of a window that holds few events (traces that stay open long, under a narrow window), the events
// inside the window are walked instead, each kept when its trace has no earlier matching event
// there. Both walks give the same page.
enum class WindowedWalk { Rows, Events };

// The rows open at a window's start that the row walk may look up beyond the page's own size, and
// the events inside the window the event walk may read: past limit + this many of the first, the
// event walk costs less when the window holds fewer than as many events.
inline constexpr std::int64_t kWindowWalkAllowance = 256;

// The two numbers that choose a windowed page's walk, each counted up to window_walk_cap(limit):
// the rows open at the window's start (of the filter, in the scope), and the matching events
// inside the window.
struct WindowWalkCounts {
  std::int64_t open_at_start = 0;
  std::int64_t inside = 0;
};

inline std::int64_t window_walk_cap(std::int64_t limit) { return limit + kWindowWalkAllowance + 1; }
inline WindowedWalk windowed_walk_of(const WindowWalkCounts& counts, std::int64_t limit) {
  const std::int64_t cap = window_walk_cap(limit);
  return counts.open_at_start < cap || counts.inside >= cap ? WindowedWalk::Rows : WindowedWalk::Events;
}

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  using Statement = typename StatementOf<Dialect>::type;
  explicit Store(Backend& backend) : b(backend) {}

  // The number of distinct trace ids with at least one visible event that matches the filter.
  // Without a time window it reads the per-trace listing rows (one per trace and set of listing
  // columns); with one, the events.
  Result<std::int64_t, ReadFailure> count_traces(federation::FederationDirectory& directory,
                                                 const TraceFilter& filter,
                                                 std::optional<std::string_view> caller_occurrence_key_id);

  // The summary over the trace's visible events, or nothing when none is visible.
  Result<std::optional<TraceSummary>, ReadFailure> get_trace_summary(
      federation::FederationDirectory& directory, std::string_view trace_id,
      std::optional<std::string_view> caller_occurrence_key_id);

  // One page, newest first by (started_at, trace_id), strictly after the cursor's position; the
  // page's traces are chosen from the per-trace listing rows (with a time window, from the events
  // instead when many rows are open at the start of a window holding few events: see
  // WindowedWalk), their summaries aggregated
  // from their events. The limit
  // must lie in 1..=10000 (read_invalid_argument), the cursor's version be "v1"
  // (read_invalid_cursor). next_cursor is set exactly on a full page.
  Result<TraceListPage, ReadFailure> list_trace_summaries(federation::FederationDirectory& directory,
                                                          const TraceFilter& filter,
                                                          const std::optional<PageCursor>& cursor,
                                                          std::int64_t limit,
                                                          std::optional<std::string_view> caller_occurrence_key_id);

  // The trace as the caller may see it: the summary, the components and the envelope come from
  // the visible event rows only, the LLM calls only from the thoughts of visible rows; nothing when
  // no event of the trace is visible. Components and LLM calls run in time order (ties by storage
  // order). The three statements run on one session, given back before the detail is assembled.
  Result<std::optional<TraceDetail>, ReadFailure> get_trace_detail(
      federation::FederationDirectory& directory, std::string_view trace_id,
      std::optional<std::string_view> caller_occurrence_key_id);

  // Up to `limit` event rows with event_id above `after_event_id`, ascending, optionally of one
  // agent. Unscoped: every stored row is visible. Failures are StoreError backend values naming
  // the step ("prepare: {}", "row map: {}" on SQLite; "pool: {}", "fetch_trace_events_page: {}"
  // or the decoder's own message on PostgreSQL).
  Result<std::vector<TraceEventRow>, errors::StoreError> fetch_trace_events_page(
      std::int64_t after_event_id, std::int64_t limit, std::optional<std::string_view> agent_id_hash);

  // The statements the summary page and the count run for a caller scope already resolved,
  // exactly as list_trace_summaries and count_traces run them (the plan tests and the trace
  // benchmark read and run the same texts beside them). The arguments are taken as checked. A
  // windowed page's statement is the one of `windowed` (the read chooses it with
  // window_walk_statement); a page without a window ignores it.
  static Statement list_trace_summaries_statement(const TraceFilter& filter, const std::optional<PageCursor>& cursor,
                                                  std::int64_t limit, const std::optional<CallerScope>& scope,
                                                  WindowedWalk windowed = WindowedWalk::Events);
  // The two counts (WindowWalkCounts, the columns `open_at_start` and `inside`) of a windowed page
  // of `limit` rows for the filter and the scope, each capped at window_walk_cap(limit). The filter
  // has a window.
  static Statement window_walk_statement(const TraceFilter& filter, std::int64_t limit,
                                         const std::optional<CallerScope>& scope);
  static Statement count_traces_statement(const TraceFilter& filter, const std::optional<CallerScope>& scope);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::reads
