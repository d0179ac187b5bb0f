/*
 * Splits one complete trace into rows: an event row for each component, in the trace's order, and
 * a call row as well for each language-model call. Values of the trace itself are repeated on each
 * row, while the step, attempt, time and payload come from the component. Traces of version
 * "2.7.9" are held to stricter rules, and others get fallbacks for some absent members. The first
 * refusal ends the work and no rows are returned. No signature is checked here although each event
 * row is marked as verified, so verification has to come first.
 */
#include "ingest/wire/decompose.hpp"

#include <cmath>

#include "ingest/wire/batch.hpp"
#include "ingest/wire/llm_call.hpp"

namespace quarn::ingest {

namespace {

using verify::TraceEventType;

// An integer literal within 64 bits, kept as its low 32 bits (costs are taken as they come: no sign
// or range check).
std::optional<std::int32_t> cost_count(const json::Object& data, std::string_view key) {
  const json::Value* v = data.find(key);
  if (!v) return std::nullopt;
  const auto i = v->as_i64();
  if (!i) return std::nullopt;
  // Going through unsigned types keeps the low bits: 4,294,967,297 becomes 1 and 3,000,000,000
  // becomes -1,294,967,296.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*i)));
}

std::optional<double> finite_number(const json::Object& data, std::string_view key) {
  const json::Value* v = data.find(key);
  if (!v) return std::nullopt;
  const auto d = v->as_f64();
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// "cost_usd" when usable, else "cost_cents" / 100.
std::optional<double> cost_usd(const json::Object& data) {
  // Presence decides, not the amount: a cost_usd of 0 wins over cost_cents. Without a usable
  // cost_usd, 250 cents give 2.5.
  if (auto usd = finite_number(data, "cost_usd")) return usd;
  if (auto cents = finite_number(data, "cost_cents")) return *cents / 100.0;
  return std::nullopt;
}

std::optional<std::string> data_string(const json::Object& data, std::string_view key) {
  const json::Value* v = data.find(key);
  if (!v) return std::nullopt;
  if (const auto* s = v->if_string()) return *s;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> first_data_string(const std::vector<verify::TraceComponent>& components,
                                             std::string_view key) {
  // A component whose value under key is not a string is passed over, and the search goes on with
  // the next one.
  for (const auto& c : components) {
    if (auto s = data_string(c.data.object, key)) return s;
  }
  return std::nullopt;
}

Result<DecomposedTrace, errors::SchemaError> decompose_trace(const verify::CompleteTrace& trace) {
  // Looked up once over all components, so rows of components that stand before the one naming the
  // agent carry the name as well.
  const std::optional<std::string> agent_name = first_data_string(trace.components, "agent_name");
  const std::optional<std::string> cognitive_state = first_data_string(trace.components, "cognitive_state");
  const bool strict = trace.trace_schema_version == "2.7.9";
  const auto* profile = trace.deployment_profile ? &*trace.deployment_profile : nullptr;

  DecomposedTrace out;
  out.events.reserve(trace.components.size());
  for (const auto& component : trace.components) {
    const json::Object& data = component.data.object;

    std::uint32_t attempt_index = 0;
    // Only absence is forgiven, and only outside "2.7.9": the index then stays 0. A value that is
    // negative, too large or not an integer is refused in any version.
    if (auto a = read_attempt_index(data)) {
      attempt_index = *a;
    } else if (strict || a.error().variant() != errors::SchemaErrorKind::MissingField) {
      return fail(std::move(a.error()));
    }

    // The reserve above made room for one row per component, and call rows go to another vector,
    // so this reference stays valid through the pass.
    NewTraceEventRow& row = out.events.emplace_back();
    row.trace_id = trace.trace_id;
    row.thought_id = trace.thought_id;
    row.task_id = trace.task_id;
    row.step_point = data_string(data, "step_point");
    row.event_type = component.event_type;
    row.attempt_index = attempt_index;
    // Stored times keep whole microseconds on both backends; the signed text keeps the rest.
    row.ts = component.timestamp.instant.truncated_to_micros();
    row.agent_name = agent_name;
    row.agent_id_hash = trace.agent_id_hash;
    row.cognitive_state = cognitive_state;
    row.trace_level = trace.trace_level;
    row.payload = data;
    // Other event types leave the cost columns as the row starts out, even when their data has
    // such members; the payload still holds them.
    if (component.event_type == TraceEventType::ActionResult) {
      row.cost_llm_calls = cost_count(data, "llm_calls");
      row.cost_tokens = cost_count(data, "tokens_total");
      row.cost_usd = cost_usd(data);
    }
    row.signature = trace.signature;
    row.signing_key_id = trace.signature_key_id;
    row.signature_verified = true;
    row.schema_version = trace.trace_schema_version;
    row.pii_scrubbed = false;
    if (profile) {
      row.agent_role = profile->agent_role;
      row.agent_template = profile->agent_template;
      row.deployment_domain = profile->deployment_domain;
      row.deployment_type = profile->deployment_type;
      row.deployment_region = profile->deployment_region;
      row.deployment_trust_mode = profile->deployment_trust_mode;
    }
    row.pre_verified = false;
    row.cohort_scope = trace.cohort_scope;
    row.cohort_target_id = trace.cohort_target_id;
    row.signature_ml_dsa_65 = trace.signature_ml_dsa_65;
    row.pubkey_ml_dsa_65 = trace.pubkey_ml_dsa_65;
    row.pqc_key_id = trace.pqc_key_id;

    if (component.event_type != TraceEventType::LlmCall) continue;

    auto summary = deserialize_llm_call_summary(data);
    if (!summary) return fail(errors::SchemaError::malformed_json(std::move(summary.error())));
    auto& s = *summary;
    if (strict) {
      if (!s.parent_event_type) return fail(errors::SchemaError::missing_field("data.parent_event_type"));
      if (!s.parent_attempt_index) return fail(errors::SchemaError::missing_field("data.parent_attempt_index"));
    }
    TraceLlmCallRow& call = out.llm_calls.emplace_back();
    call.trace_id = trace.trace_id;
    call.thought_id = trace.thought_id;
    call.task_id = trace.task_id;
    // Outside strict traces, a call without a parent points at its own component: with attempt
    // index 2 and no parent members, the parent is LlmCall, attempt 2.
    call.parent_event_type = s.parent_event_type.value_or(component.event_type);
    call.parent_attempt_index = s.parent_attempt_index.value_or(attempt_index);
    call.attempt_index = s.attempt_index;
    // The cut to microseconds applies to whichever of the two times is taken.
    call.ts = s.timestamp.value_or(component.timestamp.instant).truncated_to_micros();
    call.duration_ms = s.duration_ms;
    // Texts are moved out of the summary from here on, so s must not be read for them afterwards.
    call.handler_name = std::move(s.handler_name);
    call.service_name = std::move(s.service_name);
    call.model = std::move(s.model);
    call.base_url = std::move(s.base_url);
    call.response_model = std::move(s.response_model);
    call.prompt_tokens = s.prompt_tokens;
    call.completion_tokens = s.completion_tokens;
    call.prompt_bytes = s.prompt_bytes;
    call.completion_bytes = s.completion_bytes;
    call.cost_usd = s.cost_usd;
    call.status = s.status;
    call.error_class = std::move(s.error_class);
    call.attempt_count = s.attempt_count;
    call.retry_count = s.retry_count;
    call.prompt_hash = std::move(s.prompt_hash);
    call.prompt = std::move(s.prompt);
    call.response_text = std::move(s.response_text);
  }
  return out;
}

}  // namespace quarn::ingest
