// The row decoders of the per-trace summary projection and of the trace_llm_calls columns, one
// per dialect, shared by every read that selects them (the trace reads, the task listing, the
// LLM-call listing).
//
// They are strict: a stored time that does not parse fails the row ("datetime parse: ..."), as
// does a status or an event type outside its vocabulary, an attempt index outside 0..2^32-1 (on
// PostgreSQL a negative one), or a column of another type; nothing is read as "now" or as a
// default. A failure is the dialect's own error (SQLite) or its message (PostgreSQL), which the
// caller labels with its operation and step.
#pragma once

#include <string>

#include "reads/trace_rows.hpp"
#include "store/postgres/client.hpp"
#include "store/sqlite/statement.hpp"
#include "util/result.hpp"

namespace quarn::reads {

namespace sqlite_body {

// The column numbers of the 34 summary columns in one statement, found by name once.
struct SummaryColumns {
  int trace_id, thought_id, task_id, agent_id_hash, agent_name, agent_role, deployment_domain, deployment_type,
      started_at, completed_at, trace_level, schema_version, signature_verified, cognitive_state, thought_type,
      thought_depth, csdma_plausibility_score, dsdma_domain_alignment, dsdma_domain, idma_k_eff,
      idma_correlation_risk, idma_fragility_flag, idma_phase, conscience_passed, action_was_overridden,
      entropy_passed, coherence_passed, optimization_veto_passed, epistemic_humility_passed, selected_action,
      action_success, llm_calls, tokens_total, cost_usd;

  static Result<SummaryColumns, store::SqliteError> of(const store::SqliteStatement& s);
};

Result<TraceSummary, store::SqliteError> decode_summary(const store::SqliteRow& row, const SummaryColumns& c);

// The column numbers of the 26 columns of kLlmCallColumns in one statement, found by name once.
struct LlmCallColumns {
  int trace_id, thought_id, task_id, parent_event_id, parent_event_type, parent_attempt_index, attempt_index, ts,
      duration_ms, handler_name, service_name, model, base_url, response_model, prompt_tokens, completion_tokens,
      prompt_bytes, completion_bytes, cost_usd, status, error_class, attempt_count, retry_count, prompt_hash, prompt,
      response_text;

  static Result<LlmCallColumns, store::SqliteError> of(const store::SqliteStatement& s);
};

Result<TraceLlmCallRow, store::SqliteError> decode_llm_call(const store::SqliteRow& row, const LlmCallColumns& c);
// The same, the columns found by name for this row alone.
Result<TraceLlmCallRow, store::SqliteError> decode_llm_call(const store::SqliteRow& row);

}  // namespace sqlite_body

namespace pg_body {

Result<TraceSummary, std::string> decode_summary(const store::pg::PgRow& row);
Result<TraceLlmCallRow, std::string> decode_llm_call(const store::pg::PgRow& row);

}  // namespace pg_body

}  // namespace quarn::reads
