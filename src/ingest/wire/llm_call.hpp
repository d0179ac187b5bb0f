// The summary of one language-model call, read a second time from the data of an LLM_CALL
// component (the data itself stays as it came).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ingest/store/records.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "quarn/verify/trace.hpp"
#include "util/result.hpp"

namespace quarn::ingest {

struct LlmCallSummary {
  std::string handler_name;
  std::string service_name;
  std::optional<json::Timestamp> timestamp;
  double duration_ms = 0.0;
  LlmCallStatus status = LlmCallStatus::Ok;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> response_model;
  std::optional<std::int32_t> prompt_tokens;
  std::optional<std::int32_t> completion_tokens;
  std::optional<std::int32_t> prompt_bytes;
  std::optional<std::int32_t> completion_bytes;
  std::optional<double> cost_usd;
  std::optional<std::string> error_class;
  std::optional<std::int32_t> attempt_count;
  std::optional<std::int32_t> retry_count;
  std::uint32_t attempt_index = 0;
  std::optional<verify::TraceEventType> parent_event_type;
  std::optional<std::uint32_t> parent_attempt_index;
  std::optional<std::string> prompt_hash;
  std::optional<std::string> prompt;
  std::optional<std::string> response_text;
  bool operator==(const LlmCallSummary&) const = default;
};

// The six status texts; any other text is refused with the unknown-variant message.
Result<LlmCallStatus, std::string> llm_call_status_from_wire(std::string_view text);

// Reads the summary from a data object. Members are visited in the object's (bytewise) order, so of
// several bad members the first by name is reported; unknown members are ignored; then the first
// absent required member in the order handler_name, service_name, duration_ms, status,
// attempt_index is refused. The error is the refusal's message (no position).
Result<LlmCallSummary, std::string> deserialize_llm_call_summary(const json::Object& data);

}  // namespace quarn::ingest
