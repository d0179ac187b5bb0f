// The ingest store's rules that need no database: what no backend may store, the values derived
// from a row while it is written, and which listing rows, feature refreshes and parent links a
// batch writes. The store's members (bodies.hpp) decide by them; the dialects only bind and run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/store.hpp"
#include "ingest/store/records.hpp"
#include "json/value.hpp"

namespace quarn::ingest::rules {

// ---- refusals ---------------------------------------------------------------------------------

// Text columns cannot hold U+0000: PostgreSQL refuses it and a text bound elsewhere could be cut
// there. Both backends refuse such a row alike, before any statement runs.
bool has_nul(const NewTraceEventRow& r);
bool has_nul(const TraceLlmCallRow& r);

// attempt_index columns are 32-bit signed on PostgreSQL; both backends refuse larger values alike:
// "attempt_index {} exceeds i32::MAX", "parent_attempt_index {} exceeds i32::MAX".
std::optional<errors::StoreError> range_refusal(const NewTraceEventRow& r);
std::optional<errors::StoreError> range_refusal(const TraceLlmCallRow& r);

// "{step}: text contains U+0000".
errors::StoreError nul_refusal(std::string_view step);

// ---- a row's derived values -------------------------------------------------------------------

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

// ---- what a write adds besides its rows -------------------------------------------------------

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
// The dialect merges it into the stored row of those columns, if any (earliest of both, latest of
// both).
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
// `columns`, and the earliest and latest time of the batch's newly written events of the task that
// share them. The dialect merges it into the stored row of those columns, if any (the earlier of
// both first times, the later of both last times).
struct TaskRowWrite {
  const NewTraceEventRow* columns = nullptr;
  std::int64_t first_micros = 0;
  std::int64_t last_micros = 0;
};

// The task rows of the rows written now (`row_inserted`) that name a task: one per distinct set of
// listing columns, ordered bytewise by task_id, then by scope (cohort_scope, cohort_target_id), then
// by the other listing columns, so that concurrent batches of one task take the rows' locks, and
// those of the first rows per task and scope that follow them, in one order.
std::vector<TaskRowWrite> task_rows_of(const std::vector<NewTraceEventRow>& rows,
                                       const std::vector<bool>& row_inserted);

// ---- the LLM-call rows of a batch -------------------------------------------------------------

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
// links to its own row, never to the thought's first call. Both dialects run this one rule in
// their statement. The texts point into the call and its source.
struct ParentLookup {
  std::size_t call = 0;  // the call's position in SourcedLlmCalls::calls
  std::string_view agent_id_hash;
  std::string_view trace_id;
  std::string_view thought_id;
  std::string_view parent_type;
  std::uint32_t parent_attempt_index = 0;
  std::uint32_t own_attempt_index = 0;
  json::Timestamp own_ts;
};

// The lookups of the calls that have a source and no parent event yet, in call order.
std::vector<ParentLookup> parent_lookups(const SourcedLlmCalls& sourced);

}  // namespace quarn::ingest::rules
