// Row storage of trace ingest: the event rows of a batch, its LLM-call rows and the features
// extracted from its traces, on either backend.
//
// Every call is one unit of its own: it takes the SQLite connection (or one pooled PostgreSQL
// client), runs its statements in one transaction and gives the connection back before it returns.
// Failures are StoreError backend values (kind store_backend) whose message names the step:
// "insert trace_events: {}", "insert trace_llm_calls: {}" (on PostgreSQL also "begin tx: {}",
// "commit: {}", "commit llm_calls: {}"), or the pool's
// "pool get (after {} attempts): {}".
//
// Refused alike on both backends before any statement runs: text holding U+0000 ("{step}: text
// contains U+0000") and attempt indexes beyond the 32-bit INT columns ("attempt_index {} exceeds
// i32::MAX", "parent_attempt_index {} exceeds i32::MAX").
//
// Times are stored at whole microseconds (PostgreSQL's precision), so both backends de-duplicate
// the same rows; on SQLite as RFC 3339 text with "+00:00" and 0, 3 or 6 fraction digits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/backend.hpp"
#include "errors/store.hpp"
#include "ingest/store/rows.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

namespace quarn::ingest {

struct TraceInsertResult {
  std::uint64_t inserted = 0;
  std::uint64_t conflicted = 0;
  // One flag per row handed in, in order: true when that row was written, false when the
  // de-duplication key (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) was
  // already stored or came earlier in the same batch.
  std::vector<bool> row_inserted;
};

// Writes all rows in one transaction; a row whose de-duplication key is already stored is skipped
// and counted as conflicted. A skipped row that carries features gives them to the stored row when
// that row is the same signed event (same key, same signature): features extracted again replace
// the earlier ones, while another event under a known key never rewrites what is stored. The same
// transaction keeps the per-trace listing rows (trace_summary_rows) true for the rows written: one
// per trace and set of listing columns, its first and last time widened to the new events' — and
// the per-task listing rows (task_summary_rows) alike, one per task and set of its listing columns
// with the first time of its events. All or nothing: after a failure none of the rows stays
// stored. No rows: (0, 0) without touching the database.
Result<TraceInsertResult, errors::StoreError> insert_trace_rows(const engine::BackendDispatch& backend,
                                                                const std::vector<NewTraceEventRow>& rows);

// The LLM-call rows whose LLM_CALL event row was written now. `events` and `row_inserted` are the
// whole batch as handed to insert_trace_rows and its flags; `llm_rows` the batch's LLM-call rows.
// Both sequences are in event order, one LLM-call row per LLM_CALL event row, so within one
// (trace_id, thought_id) the k-th LLM-call row belongs to the k-th LLM_CALL event row. Keeps the
// order of `llm_rows`. A row with no LLM_CALL event row left to pair with is kept.
std::vector<TraceLlmCallRow> llm_rows_for_inserted_events(const std::vector<NewTraceEventRow>& events,
                                                          const std::vector<bool>& row_inserted,
                                                          std::vector<TraceLlmCallRow> llm_rows);

// Appends all rows in one transaction and answers how many were written. No rows: 0 without
// touching the database.
Result<std::uint64_t, errors::StoreError> insert_llm_call_rows(const engine::BackendDispatch& backend,
                                                               const std::vector<TraceLlmCallRow>& rows);

// What a batch wrote: its event rows, and the LLM-call rows of the LLM_CALL events among them that
// were new.
struct BatchWriteResult {
  TraceInsertResult events;
  std::uint64_t llm_calls_inserted = 0;
};

// The rows of one ingested batch in one transaction: the event rows, then the LLM-call rows whose
// LLM_CALL event row was newly written (llm_rows_for_inserted_events). All or nothing, so a batch
// sent again after any failure is written whole, and a batch sent twice never doubles its LLM
// calls. Failures name the step: "insert trace_events: {}" or "insert trace_llm_calls: {}".
Result<BatchWriteResult, errors::StoreError> insert_trace_batch(const engine::BackendDispatch& backend,
                                                                const std::vector<NewTraceEventRow>& events,
                                                                const std::vector<TraceLlmCallRow>& llm_rows);

}  // namespace quarn::ingest
