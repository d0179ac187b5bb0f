// The ingest store: the event rows of a batch, its LLM-call rows and the features extracted from
// its traces, and the signing keys verification at ingest reads, on either backend.
// `Store<Dialect>` holds every operation: each member refuses what no backend may store before any
// statement runs, then runs its body over the dialect's statements (bodies.hpp, instantiated in
// sqlite.cpp and postgres.cpp). Callers run a member on the engine's backend through
// engine::with_store<ingest::Store>.
//
// Every write is one unit of its own: it takes the SQLite connection (or one pooled PostgreSQL
// client), runs its statements in one transaction and gives the connection back before it returns.
// Failures are StoreError backend values (kind store_backend) whose message names the step:
// "insert trace_events: {}", "insert trace_llm_calls: {}" (on PostgreSQL also "begin tx: {}",
// "commit: {}", "commit llm_calls: {}"), or the pool's
// "pool get (after {} attempts): {}". On PostgreSQL a write the server keeps aborting for a lock
// fault (a deadlock, a serialization failure) is run again by the session a bounded number of
// times; the failure of its last run is StoreError transient (kind store_transient), same text. On
// SQLite a write that still finds the file locked by another connection when the busy wait runs out
// (SQLITE_BUSY, SQLITE_LOCKED) is StoreError transient as well.
//
// Refused alike on both backends before any statement runs: text holding U+0000 ("{step}: text
// contains U+0000") and attempt indexes beyond the 32-bit INT columns ("attempt_index {} exceeds
// i32::MAX", "parent_attempt_index {} exceeds i32::MAX").
//
// Times are stored at whole microseconds (PostgreSQL's precision), so both backends de-duplicate
// the same rows; on SQLite as RFC 3339 text with "+00:00" and 0, 3 or 6 fraction digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/store.hpp"
#include "ingest/store/records.hpp"
#include "json/value.hpp"
#include "store/common/time.hpp"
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

// What a batch wrote: its event rows, and the LLM-call rows of the LLM_CALL events among them that
// were new.
struct BatchWriteResult {
  TraceInsertResult events;
  std::uint64_t llm_calls_inserted = 0;
};

// A key row as read, before its Ed25519 text is decoded.
struct StoredSigningKey {
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;
};

// The number of current keys and the first `limit` of their ids in bytewise order; the
// diagnostics of an unknown key.
struct PublicKeySample {
  std::uint64_t count = 0;
  std::vector<std::string> key_ids;
};

// The LLM-call rows whose LLM_CALL event row was written now. `events` and `row_inserted` are the
// whole batch as handed to insert_trace_rows and its flags; `llm_rows` the batch's LLM-call rows.
// Both sequences are in event order, one LLM-call row per LLM_CALL event row, so within one
// (trace_id, thought_id) the k-th LLM-call row belongs to the k-th LLM_CALL event row. Keeps the
// order of `llm_rows`. A row with no LLM_CALL event row left to pair with is kept. Needs no
// database (rules.cpp).
std::vector<TraceLlmCallRow> llm_rows_for_inserted_events(const std::vector<NewTraceEventRow>& events,
                                                          const std::vector<bool>& row_inserted,
                                                          std::vector<TraceLlmCallRow> llm_rows);

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // ---- trace rows -------------------------------------------------------------------------------

  // Writes all rows in one transaction; a row whose de-duplication key is already stored is skipped
  // and counted as conflicted. A skipped row that carries features gives them to the stored row
  // when that row is the same signed event (same key, same signature): features extracted again
  // replace the earlier ones, while another event under a known key never rewrites what is stored.
  // The same transaction keeps the per-trace listing rows (trace_summary_rows) true for the rows
  // written: one per trace and set of listing columns, its first and last time widened to the new
  // events' — and the per-task listing rows (task_summary_rows) alike, one per task and set of its
  // listing columns with the first time of its events. All or nothing: after a failure none of the
  // rows stays stored. No rows: (0, 0) without touching the database.
  Result<TraceInsertResult, errors::StoreError> insert_trace_rows(const std::vector<NewTraceEventRow>& rows);

  // Appends all rows in one transaction and answers how many were written. No rows: 0 without
  // touching the database.
  Result<std::uint64_t, errors::StoreError> insert_llm_call_rows(const std::vector<TraceLlmCallRow>& rows);

  // The rows of one ingested batch in one transaction: the event rows (as insert_trace_rows), then
  // the LLM-call rows whose LLM_CALL event row was newly written (llm_rows_for_inserted_events),
  // each first linked to its parent event: the lowest event_id of the call's agent, trace and
  // thought with its parent_event_type and parent_attempt_index, else its own LLM_CALL row. The
  // batch's own events count, stored before the call or after it. All or nothing, so a batch sent
  // again after any failure is written whole, and a batch sent twice never doubles its LLM calls.
  // Failures name the step: "insert trace_events: {}" or "insert trace_llm_calls: {}". No event
  // rows: nothing written and nothing checked.
  Result<BatchWriteResult, errors::StoreError> insert_trace_batch(const std::vector<NewTraceEventRow>& events,
                                                                  const std::vector<TraceLlmCallRow>& llm_rows);

  // ---- signing keys -----------------------------------------------------------------------------

  // The stored row of `key_id` when the key is current at `now`: its valid_until (when it has one)
  // lies after now, and no revocation naming the key has taken effect at or before now, compared
  // as instants on both backends. A key id holding U+0000 names no key (PostgreSQL text cannot
  // hold it). Failures: "lookup_public_key: {}" (statement or stored time), or the pool's.
  Result<std::optional<StoredSigningKey>, errors::StoreError> current_signing_key(std::string_view key_id,
                                                                                 UtcTime now);

  // The number of keys current at `now` and the first `limit` of their ids, bytewise. Failures:
  // "sample_public_keys: {}" (statement or stored time), or the pool's.
  Result<PublicKeySample, errors::StoreError> sample_current_keys(std::uint32_t limit, UtcTime now);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::ingest
