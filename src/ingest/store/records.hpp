// The rows ingest writes: one NewTraceEventRow per trace component (table trace_events) and one
// TraceLlmCallRow per language-model call (table trace_llm_calls). Plain records, filled by
// decomposition and the pipeline, written by the ingest store's members (store.hpp). Header-only
// and free of store includes so decomposition can build them without linking the store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/time.hpp"
#include "json/value.hpp"
#include "quarn/verify/trace.hpp"

namespace quarn::ingest {

// Outcome of one language-model call, exchanged as the lower-case texts of llm_call_status_str.
enum class LlmCallStatus : std::uint8_t { Ok, Timeout, RateLimited, ModelNotAvailable, InstructorRetry, OtherError };

constexpr std::string_view llm_call_status_str(LlmCallStatus s) {
  switch (s) {
    case LlmCallStatus::Ok: return "ok";
    case LlmCallStatus::Timeout: return "timeout";
    case LlmCallStatus::RateLimited: return "rate_limited";
    case LlmCallStatus::ModelNotAvailable: return "model_not_available";
    case LlmCallStatus::InstructorRetry: return "instructor_retry";
    case LlmCallStatus::OtherError: return "other_error";
  }
  return "other_error";
}

// One trace_events row. event_id is assigned by the database; the audit columns are taken from the
// payload of ACTION_RESULT rows when the row is written.
struct NewTraceEventRow {
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::optional<std::string> step_point;
  verify::TraceEventType event_type = verify::TraceEventType::Unknown;
  std::uint32_t attempt_index = 0;
  json::Timestamp ts;
  std::optional<std::string> agent_name;
  std::string agent_id_hash;
  std::optional<std::string> cognitive_state;
  verify::TraceLevel trace_level = verify::TraceLevel::Generic;
  json::Object payload;
  std::optional<std::int32_t> cost_llm_calls;
  std::optional<std::int32_t> cost_tokens;
  std::optional<double> cost_usd;
  std::string signature;
  std::string signing_key_id;
  bool signature_verified = false;  // set by whoever verified the trace
  std::string schema_version;
  bool pii_scrubbed = false;
  std::optional<std::string> original_content_hash;
  std::optional<std::string> scrub_signature;
  std::optional<std::string> scrub_key_id;
  std::optional<json::Timestamp> scrub_timestamp;
  std::optional<std::string> agent_role;
  std::optional<std::string> agent_template;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  std::optional<std::string> deployment_region;
  std::optional<std::string> deployment_trust_mode;
  // Stored as verification_source: 'edge' when an upstream verifier vouched for the trace,
  // 'dizoziz' when it was verified here.
  bool pre_verified = false;
  std::string cohort_scope = "federation";
  std::optional<std::string> cohort_target_id;
  std::optional<std::string> signature_ml_dsa_65;
  std::optional<std::string> pubkey_ml_dsa_65;
  std::optional<std::string> pqc_key_id;
  // The features extracted from the row's trace, as JSON text shared by the trace's rows; null when
  // extraction gave nothing.
  std::shared_ptr<const std::string> extracted_features;
};

// verification_source text of a row.
constexpr std::string_view verification_source_str(bool pre_verified) { return pre_verified ? "edge" : "dizoziz"; }

// One trace_llm_calls row (26 written columns; call_id is assigned by the database).
struct TraceLlmCallRow {
  std::string trace_id;
  std::string thought_id;
  std::optional<std::string> task_id;
  std::optional<std::int64_t> parent_event_id;
  verify::TraceEventType parent_event_type = verify::TraceEventType::Unknown;
  std::uint32_t parent_attempt_index = 0;
  std::uint32_t attempt_index = 0;
  json::Timestamp ts;
  double duration_ms = 0.0;
  std::string handler_name;
  std::string service_name;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> response_model;
  std::optional<std::int32_t> prompt_tokens;
  std::optional<std::int32_t> completion_tokens;
  std::optional<std::int32_t> prompt_bytes;
  std::optional<std::int32_t> completion_bytes;
  std::optional<double> cost_usd;
  LlmCallStatus status = LlmCallStatus::Ok;
  std::optional<std::string> error_class;
  std::optional<std::int32_t> attempt_count;
  std::optional<std::int32_t> retry_count;
  std::optional<std::string> prompt_hash;
  std::optional<std::string> prompt;
  std::optional<std::string> response_text;
};

}  // namespace quarn::ingest
