// What the two backend bodies of the ingest row store share: the values derived from a row while
// it is written, and the bodies themselves (store.cpp picks one).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/store.hpp"
#include "ingest/store/rows.hpp"
#include "ingest/store/store.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"
#include "util/result.hpp"

namespace quarn::ingest::detail {

// The audit columns of a row: read from the payload of ACTION_RESULT rows only. The texts point
// into the row's payload.
struct AuditFields {
  std::optional<std::int64_t> sequence_number;
  std::optional<std::string_view> entry_hash;
  std::optional<std::string_view> signature;
};
AuditFields audit_fields(const NewTraceEventRow& row);

// The payload as compact JSON text (members in their stored byte order, numbers as read).
void append_payload_text(std::string& out, const json::Object& payload);

// The rows of a write, by position, whose stored row takes the features extracted now: rows that
// were not written because their de-duplication key was already stored (or came earlier in the
// batch) and that carry features. Each dialect then replaces the features of the stored row only
// where it is the same signed event: the same key and the same signature. A row with another
// signature under a known key keeps the features of what was stored, which is what they describe.
std::vector<std::size_t> feature_refreshes(const std::vector<NewTraceEventRow>& rows,
                                           const std::vector<bool>& row_inserted);

// One per-trace listing row as a batch writes it (table trace_summary_rows): the listing columns
// (trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level,
// signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id) read from
// `columns`, and the earliest and latest time of the batch's newly written events that share them.
// The body merges it into the stored row of those columns, if any (earliest of both, latest of both).
struct SummaryRowWrite {
  const NewTraceEventRow* columns = nullptr;
  std::int64_t first_micros = 0;
  std::int64_t last_micros = 0;
};

// The listing rows of the rows written now (`row_inserted`): one per distinct set of listing
// columns, ordered by trace_id bytewise (then by the batch order of its first event), so that
// concurrent batches take the rows' locks in one order.
std::vector<SummaryRowWrite> summary_rows_of(const std::vector<NewTraceEventRow>& rows,
                                             const std::vector<bool>& row_inserted);

// One per-task listing row as a batch writes it (table task_summary_rows): the listing columns
// (task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, cohort_target_id) read from
// `columns`, and the earliest time of the batch's newly written events of the task that share them.
// The body merges it into the stored row of those columns, if any (the earlier of both times).
struct TaskRowWrite {
  const NewTraceEventRow* columns = nullptr;
  std::int64_t first_micros = 0;
};

// The task rows of the rows written now (`row_inserted`) that name a task: one per distinct set of
// listing columns, ordered by task_id bytewise (then by the batch order of its first event), so that
// concurrent batches take the rows' locks in one order.
std::vector<TaskRowWrite> task_rows_of(const std::vector<NewTraceEventRow>& rows,
                                       const std::vector<bool>& row_inserted);

// The LLM-call rows a batch writes (those llm_rows_for_inserted_events keeps), each with the
// LLM_CALL event row it was decomposed from (null when none was left to pair with).
struct SourcedLlmCalls {
  std::vector<TraceLlmCallRow> calls;
  std::vector<const NewTraceEventRow*> sources;
};
SourcedLlmCalls llm_calls_with_sources(const std::vector<NewTraceEventRow>& events,
                                       const std::vector<bool>& row_inserted, std::vector<TraceLlmCallRow> llm_rows);

// How a call finds its parent event, the event during which it was made, once the batch's events
// are stored (in the batch's transaction, so the batch's own rows count, after the call too, with
// the rows stored before): the lowest event_id of the call's agent, trace and thought with its
// parent_event_type and parent_attempt_index, else its own LLM_CALL row (of the source's
// de-duplication key). A call whose parent type is LLM_CALL (the type a call without one is given)
// links to its own row, never to the thought's first call. Both dialects run this one rule.
struct ParentLookup {
  std::string_view agent_id_hash;
  std::string_view parent_type;
  std::uint32_t parent_attempt_index = 0;
  std::uint32_t own_attempt_index = 0;
  json::Timestamp own_ts;
};
ParentLookup parent_lookup(const TraceLlmCallRow& call, const NewTraceEventRow& source);

// The steps of a batch, the same on both dialects, inside the caller's one transaction: the
// events, then the LLM-call rows of the events written now, each first linked to its parent event
// (ParentLookup). `write_events(events)`, `link_parents(SourcedLlmCalls&)` and
// `write_calls(calls)` are the dialect's statements.
template <class WriteEvents, class LinkParents, class WriteCalls>
Result<BatchWriteResult, errors::StoreError> write_batch_steps(const std::vector<NewTraceEventRow>& events,
                                                               const std::vector<TraceLlmCallRow>& llm_rows,
                                                               WriteEvents&& write_events, LinkParents&& link_parents,
                                                               WriteCalls&& write_calls) {
  BatchWriteResult out;
  auto written = write_events(events);
  if (!written) return fail(std::move(written.error()));
  out.events = std::move(*written);
  auto sourced = llm_calls_with_sources(events, out.events.row_inserted, llm_rows);
  if (!sourced.calls.empty()) {
    if (auto linked = link_parents(sourced); !linked) return fail(std::move(linked.error()));
    auto n = write_calls(sourced.calls);
    if (!n) return fail(std::move(n.error()));
    out.llm_calls_inserted = *n;
  }
  return out;
}

Result<TraceInsertResult, errors::StoreError> insert_trace_rows(store::SqliteBackend& backend,
                                                                const std::vector<NewTraceEventRow>& rows);
Result<TraceInsertResult, errors::StoreError> insert_trace_rows(store::pg::PostgresBackend& backend,
                                                                const std::vector<NewTraceEventRow>& rows);

Result<std::uint64_t, errors::StoreError> insert_llm_call_rows(store::SqliteBackend& backend,
                                                               const std::vector<TraceLlmCallRow>& rows);
Result<std::uint64_t, errors::StoreError> insert_llm_call_rows(store::pg::PostgresBackend& backend,
                                                               const std::vector<TraceLlmCallRow>& rows);

Result<BatchWriteResult, errors::StoreError> insert_trace_batch(store::SqliteBackend& backend,
                                                                const std::vector<NewTraceEventRow>& events,
                                                                const std::vector<TraceLlmCallRow>& llm_rows);
Result<BatchWriteResult, errors::StoreError> insert_trace_batch(store::pg::PostgresBackend& backend,
                                                                const std::vector<NewTraceEventRow>& events,
                                                                const std::vector<TraceLlmCallRow>& llm_rows);

}  // namespace quarn::ingest::detail
