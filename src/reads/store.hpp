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
// that began inside are walked in their order, O(page); only the rows that began before the window
// and end inside it or later need their first event inside looked up, each by its trace's events.
// That costs one probe per row begun before the window, so with many of them (a narrow window over
// a long store) the events inside the window are walked instead, each kept when its trace has no
// earlier matching event there. Both walks give the same page.
enum class WindowedWalk { Rows, Events };

// The rows begun before a window that the row walk may look up beyond the page's own size: past
// limit + this many, the event walk costs less.
inline constexpr std::int64_t kBegunBeforeAllowance = 256;

// The walk of a windowed page of `limit` rows: the rows' while those begun before the window are at
// most the page's size and the allowance. `begun_before` is their number counted up to the cap.
inline std::int64_t begun_before_cap(std::int64_t limit) { return limit + kBegunBeforeAllowance + 1; }
inline WindowedWalk windowed_walk_of(std::int64_t begun_before, std::int64_t limit) {
  return begun_before < begun_before_cap(limit) ? WindowedWalk::Rows : WindowedWalk::Events;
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
  // instead when many rows began before the window: see WindowedWalk), their summaries aggregated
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
  // begun_before_statement); a page without a window ignores it.
  static Statement list_trace_summaries_statement(const TraceFilter& filter, const std::optional<PageCursor>& cursor,
                                                  std::int64_t limit, const std::optional<CallerScope>& scope,
                                                  WindowedWalk windowed = WindowedWalk::Events);
  // The count, capped at `cap`, of the per-trace rows (of the filter's agent, when it names one)
  // that began before the filter's window: the single column `n`. The filter has a window.
  static Statement begun_before_statement(const TraceFilter& filter, std::int64_t cap);
  static Statement count_traces_statement(const TraceFilter& filter, const std::optional<CallerScope>& scope);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::reads
