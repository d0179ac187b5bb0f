// The trace reads: how many traces match a filter, one trace's summary, a keyset-paged listing of
// summaries (newest first), one trace's full detail, and a raw page of event rows by event_id.
//
// The four scoped reads first resolve the caller's scope (resolve_caller_admission) through the
// directory they are handed (the engine's own, federation::engine_directory), before they check
// their own arguments or touch a connection; an admission failure ends the read with its
// own text and nothing runs. Every store failure of a scoped read is a ReadError (kind
// read_backend unless stated) whose detail names the operation and the step. Each operation
// runs exactly one body (sqlite.cpp / postgres.cpp), chosen by engine::with_dialect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/backend.hpp"
#include "errors/read.hpp"
#include "errors/store.hpp"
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
// communities of which that identity is an active member; the same rule as the write path.
Result<std::optional<CallerScope>, AdmissionFailure> resolve_caller_admission(
    federation::FederationDirectory& directory, std::optional<std::string_view> caller_occurrence_key_id);

// The number of distinct trace ids with at least one visible event that matches the filter. Without
// a time window it reads the per-trace listing rows (one per trace and set of listing columns);
// with one, the events.
Result<std::int64_t, ReadFailure> count_traces(const engine::BackendDispatch& backend,
                                               federation::FederationDirectory& directory, const TraceFilter& filter,
                                               std::optional<std::string_view> caller_occurrence_key_id);

// The summary over the trace's visible events, or nothing when none is visible.
Result<std::optional<TraceSummary>, ReadFailure> get_trace_summary(
    const engine::BackendDispatch& backend, federation::FederationDirectory& directory, std::string_view trace_id,
    std::optional<std::string_view> caller_occurrence_key_id);

// One page, newest first by (started_at, trace_id), strictly after the cursor's position; the page's
// traces are chosen from the per-trace listing rows (from the events when a time window may cut a
// trace's first events off), their summaries aggregated from their events. The limit
// must lie in 1..=10000 (read_invalid_argument), the cursor's version be "v1" (read_invalid_cursor).
Result<TraceListPage, ReadFailure> list_trace_summaries(const engine::BackendDispatch& backend,
                                                        federation::FederationDirectory& directory,
                                                        const TraceFilter& filter,
                                                        const std::optional<PageCursor>& cursor, std::int64_t limit,
                                                        std::optional<std::string_view> caller_occurrence_key_id);

// The trace as the caller may see it: the summary, the components and the envelope come from the
// visible event rows only, the LLM calls only from the thoughts of visible rows; nothing when no
// event of the trace is visible. Components and LLM calls run in time order (ties by storage order).
Result<std::optional<TraceDetail>, ReadFailure> get_trace_detail(
    const engine::BackendDispatch& backend, federation::FederationDirectory& directory, std::string_view trace_id,
    std::optional<std::string_view> caller_occurrence_key_id);

// Up to `limit` event rows with event_id above `after_event_id`, ascending, optionally of one
// agent. Unscoped: every stored row is visible. Failures are StoreError backend values naming
// the step ("prepare: {}", "query_map: {}", "row map: {}", "pool: {}",
// "fetch_trace_events_page: {}", or the decoder's own message on PostgreSQL).
Result<std::vector<TraceEventRow>, errors::StoreError> fetch_trace_events_page(
    const engine::BackendDispatch& backend, std::int64_t after_event_id, std::int64_t limit,
    std::optional<std::string_view> agent_id_hash);

}  // namespace quarn::reads
