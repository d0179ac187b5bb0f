// The rows the trace reads share (the per-trace summary projection, the trace_events columns and
// the trace_llm_calls columns), described once for both dialects (store/common/row_columns.hpp),
// and the row decoders every read that selects them calls (the trace reads, the task listing, the
// LLM-call listing). Each decoder is the one generic decoder of its dialect over a description,
// worded by the reads' own Wording (sqlite.cpp, postgres.cpp).
//
// Columns are found by name, so a statement may select more than a description lists. The rows are
// strict: a stored time that does not parse fails the row ("datetime parse: ..."), as does a status
// or an event type outside its vocabulary, an attempt index outside 0..2^32-1 (on PostgreSQL a
// negative one), or a column of another type; nothing is read as "now" or as a default. A failure
// is the dialect's own error (SQLite) or its message (PostgreSQL), which the caller labels with its
// operation and step. A description lists its columns in the order SQLite reads them, which decides
// the failure a row with several faults reports; PostgreSQL reads them in its own order (below).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "errors/read.hpp"
#include "reads/trace_rows.hpp"
#include "store/common/row_columns.hpp"
#include "store/postgres/client.hpp"
#include "store/sqlite/statement.hpp"
#include "util/result.hpp"

namespace quarn::reads {

namespace row_detail {

using namespace store::rows;
using EventType = Word<&parse_event_type_strict>;
using Level = Word<&verify::trace_level_from_str>;
using Source = Word<&parse_verification_source>;
using CallStatus = Word<&parse_llm_call_status>;
using E = TraceEventRow;
using S = TraceSummary;
using L = TraceLlmCallRow;

}  // namespace row_detail

// One trace_events row (kTraceEventColumns; the three audit columns are not kept).
inline constexpr auto kEventRow = [] {
  using namespace row_detail;
  return describe(
      col<Int64>("event_id", &E::event_id), col<EventType>("event_type", &E::event_type),
      col<Level>("trace_level", &E::trace_level), col<UInt32>("attempt_index", &E::attempt_index),
      col<ObjectText>("payload", &E::payload), col<Instant>("ts", &E::ts),
      col<OptInstant>("scrub_timestamp", &E::scrub_timestamp), col<Bool>("signature_verified", &E::signature_verified),
      col<Bool>("pii_scrubbed", &E::pii_scrubbed), col<Source>("verification_source", &E::verification_source),
      col<Text>("trace_id", &E::trace_id), col<Text>("thought_id", &E::thought_id),
      col<OptText>("task_id", &E::task_id), col<OptText>("step_point", &E::step_point),
      col<OptText>("agent_name", &E::agent_name), col<Text>("agent_id_hash", &E::agent_id_hash),
      col<OptText>("cognitive_state", &E::cognitive_state), col<OptInt32>("cost_llm_calls", &E::cost_llm_calls),
      col<OptInt32>("cost_tokens", &E::cost_tokens), col<OptF64>("cost_usd", &E::cost_usd),
      col<Text>("signature", &E::signature), col<Text>("signing_key_id", &E::signing_key_id),
      col<Text>("schema_version", &E::schema_version),
      col<OptText>("original_content_hash", &E::original_content_hash),
      col<OptText>("scrub_signature", &E::scrub_signature), col<OptText>("scrub_key_id", &E::scrub_key_id),
      col<OptText>("agent_role", &E::agent_role), col<OptText>("agent_template", &E::agent_template),
      col<OptText>("deployment_domain", &E::deployment_domain),
      col<OptText>("deployment_type", &E::deployment_type),
      col<OptText>("deployment_region", &E::deployment_region),
      col<OptText>("deployment_trust_mode", &E::deployment_trust_mode),
      col<Text>("cohort_scope", &E::cohort_scope), col<OptText>("cohort_target_id", &E::cohort_target_id),
      col<OptText>("signature_ml_dsa_65", &E::signature_ml_dsa_65),
      col<OptText>("pubkey_ml_dsa_65", &E::pubkey_ml_dsa_65), col<OptText>("pqc_key_id", &E::pqc_key_id));
}();

// One row of the per-trace summary projection. Its flags are aggregates: signature_verified is
// true only when the aggregate is present and true.
inline constexpr auto kSummaryRow = [] {
  using namespace row_detail;
  return describe(
      col<Level>("trace_level", &S::trace_level), col<Instant>("started_at", &S::started_at),
      col<Instant>("completed_at", &S::completed_at), col<OptFlag>("signature_verified", &S::signature_verified),
      col<OptInt32>("thought_depth", &S::thought_depth), col<Text>("trace_id", &S::trace_id),
      col<Text>("thought_id", &S::thought_id), col<OptText>("task_id", &S::task_id),
      col<Text>("agent_id_hash", &S::agent_id_hash), col<OptText>("agent_name", &S::agent_name),
      col<OptText>("agent_role", &S::agent_role), col<OptText>("deployment_domain", &S::deployment_domain),
      col<OptText>("deployment_type", &S::deployment_type), col<Text>("schema_version", &S::schema_version),
      col<OptText>("cognitive_state", &S::cognitive_state), col<OptText>("thought_type", &S::thought_type),
      col<OptF64>("csdma_plausibility_score", &S::csdma_plausibility_score),
      col<OptF64>("dsdma_domain_alignment", &S::dsdma_domain_alignment),
      col<OptText>("dsdma_domain", &S::dsdma_domain), col<OptF64>("idma_k_eff", &S::idma_k_eff),
      col<OptF64>("idma_correlation_risk", &S::idma_correlation_risk),
      col<OptFlag>("idma_fragility_flag", &S::idma_fragility_flag), col<OptText>("idma_phase", &S::idma_phase),
      col<OptFlag>("conscience_passed", &S::conscience_passed),
      col<OptFlag>("action_was_overridden", &S::action_was_overridden),
      col<OptFlag>("entropy_passed", &S::entropy_passed), col<OptFlag>("coherence_passed", &S::coherence_passed),
      col<OptFlag>("optimization_veto_passed", &S::optimization_veto_passed),
      col<OptFlag>("epistemic_humility_passed", &S::epistemic_humility_passed),
      col<OptText>("selected_action", &S::selected_action), col<OptFlag>("action_success", &S::action_success),
      col<OptInt32>("llm_calls", &S::llm_calls), col<OptInt32>("tokens_total", &S::tokens_total),
      col<OptF64>("cost_usd", &S::cost_usd));
}();

// One trace_llm_calls row (kLlmCallColumns).
inline constexpr auto kLlmCallRow = [] {
  using namespace row_detail;
  return describe(
      col<EventType>("parent_event_type", &L::parent_event_type), col<CallStatus>("status", &L::status),
      col<UInt32>("parent_attempt_index", &L::parent_attempt_index), col<UInt32>("attempt_index", &L::attempt_index),
      col<Instant>("ts", &L::ts), col<Text>("trace_id", &L::trace_id), col<Text>("thought_id", &L::thought_id),
      col<OptText>("task_id", &L::task_id), col<OptInt64>("parent_event_id", &L::parent_event_id),
      col<F64>("duration_ms", &L::duration_ms), col<Text>("handler_name", &L::handler_name),
      col<Text>("service_name", &L::service_name), col<OptText>("model", &L::model),
      col<OptText>("base_url", &L::base_url), col<OptText>("response_model", &L::response_model),
      col<OptInt32>("prompt_tokens", &L::prompt_tokens), col<OptInt32>("completion_tokens", &L::completion_tokens),
      col<OptInt32>("prompt_bytes", &L::prompt_bytes), col<OptInt32>("completion_bytes", &L::completion_bytes),
      col<OptF64>("cost_usd", &L::cost_usd), col<OptText>("error_class", &L::error_class),
      col<OptInt32>("attempt_count", &L::attempt_count), col<OptInt32>("retry_count", &L::retry_count),
      col<OptText>("prompt_hash", &L::prompt_hash), col<OptText>("prompt", &L::prompt),
      col<OptText>("response_text", &L::response_text));
}();

// PostgreSQL's orders: the select order, the words first in the summary and LLM-call rows.
inline constexpr std::array<std::string_view, 37> kPgEventOrder = {
    "event_id", "trace_id", "thought_id", "task_id", "step_point", "event_type", "attempt_index", "ts",
    "agent_name", "agent_id_hash", "cognitive_state", "trace_level", "payload", "cost_llm_calls", "cost_tokens",
    "cost_usd", "signature", "signing_key_id", "signature_verified", "schema_version", "pii_scrubbed",
    "original_content_hash", "scrub_signature", "scrub_key_id", "scrub_timestamp", "agent_role", "agent_template",
    "deployment_domain", "deployment_type", "deployment_region", "deployment_trust_mode", "verification_source",
    "cohort_scope", "cohort_target_id", "signature_ml_dsa_65", "pubkey_ml_dsa_65", "pqc_key_id"};
inline constexpr std::array<std::string_view, 34> kPgSummaryOrder = {
    "trace_level", "trace_id", "thought_id", "task_id", "agent_id_hash", "agent_name", "agent_role",
    "deployment_domain", "deployment_type", "started_at", "completed_at", "schema_version", "signature_verified",
    "cognitive_state", "thought_type", "thought_depth", "csdma_plausibility_score", "dsdma_domain_alignment",
    "dsdma_domain", "idma_k_eff", "idma_correlation_risk", "idma_fragility_flag", "idma_phase", "conscience_passed",
    "action_was_overridden", "entropy_passed", "coherence_passed", "optimization_veto_passed",
    "epistemic_humility_passed", "selected_action", "action_success", "llm_calls", "tokens_total", "cost_usd"};
inline constexpr std::array<std::string_view, 26> kPgLlmCallOrder = {
    "parent_event_type", "status", "parent_attempt_index", "attempt_index", "trace_id", "thought_id", "task_id",
    "parent_event_id", "ts", "duration_ms", "handler_name", "service_name", "model", "base_url", "response_model",
    "prompt_tokens", "completion_tokens", "prompt_bytes", "completion_bytes", "cost_usd", "error_class",
    "attempt_count", "retry_count", "prompt_hash", "prompt", "response_text"};

namespace sqlite_body {

Result<TraceEventRow, store::SqliteError> decode_event(const store::SqliteRow& row);
Result<TraceSummary, store::SqliteError> decode_summary(const store::SqliteRow& row);
Result<TraceLlmCallRow, store::SqliteError> decode_llm_call(const store::SqliteRow& row);

}  // namespace sqlite_body

namespace pg_body {

Result<TraceEventRow, std::string> decode_event(const store::pg::PgRow& row);
Result<TraceSummary, std::string> decode_summary(const store::pg::PgRow& row);
Result<TraceLlmCallRow, std::string> decode_llm_call(const store::pg::PgRow& row);

// The summary and LLM-call decoders as a session's row decoders for a read: the message is the
// ReadError's text as it stands (kind read_backend).
Result<TraceSummary, errors::ReadError> summary_row(const store::pg::PgRow& row);
Result<TraceLlmCallRow, errors::ReadError> llm_call_row(const store::pg::PgRow& row);

}  // namespace pg_body

}  // namespace quarn::reads
