#include "pipeline/extract/static_extract.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>

namespace quarn::pipeline {
namespace {

using StepMember = std::optional<json::Timestamp> StepTimestamps::*;

constexpr std::pair<std::string_view, StepMember> kStepByEventType[] = {
    {"THOUGHT_START", &StepTimestamps::thought_start},
    {"SNAPSHOT_AND_CONTEXT", &StepTimestamps::snapshot},
    {"DMA_RESULTS", &StepTimestamps::dma_results},
    {"IDMA_RESULT", &StepTimestamps::idma},
    {"ASPDMA_RESULT", &StepTimestamps::aspdma},
    {"TSASPDMA_RESULT", &StepTimestamps::tsaspdma},
    {"CONSCIENCE_RESULT", &StepTimestamps::conscience},
    {"ACTION_RESULT", &StepTimestamps::action_result},
};

// The pass flags a conscience result may carry instead of a list of checks.
constexpr std::string_view kConsciencePassFlags[] = {
    "entropy_passed", "coherence_passed", "optimization_veto_passed", "epistemic_humility_passed",
    "integrity_check_passed",
};

StepMember step_member(std::string_view event_type) {
  for (const auto& [name, member] : kStepByEventType) {
    if (name == event_type) return member;
  }
  return nullptr;
}

std::optional<std::string_view> blob_key(std::string_view event_type) {
  for (const auto& [name, key] : FULL_BLOB_EVENT_TYPES) {
    if (name == event_type) return key;
  }
  return std::nullopt;
}

// Counts wider than 32 bits keep their low 32 bits.
std::uint32_t low32(std::uint64_t n) { return static_cast<std::uint32_t>(n); }

// The length of the first of keys that is present and an array; members of another kind are passed over.
std::optional<std::uint32_t> first_array_length(const json::Object& data,
                                               std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const json::Value* v = data.find(key);
    if (const json::Array* a = v ? v->if_array() : nullptr) return low32(a->size());
  }
  return std::nullopt;
}

// The first source that holds a plain integer decides, a negative one deciding "no value"; only when
// neither integer member applies is the size of the gathered context used, at four bytes a token.
std::optional<std::uint32_t> context_tokens_of(const json::Object& data) {
  for (std::string_view key : {std::string_view("context_tokens"), std::string_view("total_tokens")}) {
    const json::Value* v = data.find(key);
    // Absent, not a number, a fraction or exponent form, or beyond i64: the next source is tried.
    const std::optional<std::int64_t> n = v ? v->as_i64() : std::nullopt;
    if (!n) continue;
    if (*n < 0) return std::nullopt;
    return low32(static_cast<std::uint64_t>(*n));
  }
  if (const json::Value* g = data.find("gathered_context")) {
    if (const std::string* s = g->if_string()) return low32(s->size() / 4);
  }
  return std::nullopt;
}

void assign_if(std::optional<std::uint32_t>& weight, std::optional<std::uint32_t> found) {
  if (found) weight = found;
}

void snapshot_weights(const json::Object& data, ObservationWeights& w) {
  assign_if(w.memory_count, first_array_length(data, {"relevant_memories"}));
  assign_if(w.context_tokens, context_tokens_of(data));
  assign_if(w.conversation_turns, first_array_length(data, {"conversation_history"}));
}

void conscience_weight(const json::Object& data, ObservationWeights& w) {
  if (auto n = first_array_length(data, {"checks", "ethical_checks", "check_results"})) {
    w.conscience_checks_count = n;
    return;
  }
  std::uint32_t flags = 0;
  for (std::string_view flag : kConsciencePassFlags) flags += data.contains(flag) ? 1 : 0;
  if (flags > 0) w.conscience_checks_count = flags;
}

void collect_models(const json::Value& data, std::vector<std::string>& models) {
  const json::Value* list = data.get("models_used");
  const json::Array* a = list ? list->if_array() : nullptr;
  if (!a) return;
  for (const json::Value& m : *a) {
    if (const std::string* s = m.if_string()) models.push_back(*s);
  }
}

void extract_component(const json::Value& element, Features& f) {
  const json::Object* obj = element.if_object();
  const json::Value* type_value = obj ? obj->find("event_type") : nullptr;
  const std::string* type_text = type_value ? type_value->if_string() : nullptr;
  const std::string_view event_type = type_text ? std::string_view(*type_text) : std::string_view();

  const json::Value* data_member = obj ? obj->find("data") : nullptr;
  const json::Value& data = data_member ? *data_member : element;

  if (const StepMember member = step_member(event_type)) {
    const json::Value* ts = obj->find("timestamp");
    if (const std::string* text = ts ? ts->if_string() : nullptr) {
      // Stored times keep whole microseconds, as every stored time of the system does.
      if (auto read = verify::parse_wire_timestamp(*text)) {
        f.step_timestamps.*member = read->instant.truncated_to_micros();
      }
    }
  }

  const json::Object* fields = data.if_object();
  if (fields && !fields->empty()) {
    if (event_type == "SNAPSHOT_AND_CONTEXT") {
      snapshot_weights(*fields, f.observation_weights);
    } else if (event_type == "ASPDMA_RESULT") {
      assign_if(f.observation_weights.alternatives_considered,
                first_array_length(*fields, {"action_options", "evaluated_actions", "alternatives"}));
    } else if (event_type == "CONSCIENCE_RESULT") {
      conscience_weight(*fields, f.observation_weights);
    }
  }

  collect_models(data, f.models_used);

  // The first component of each type is kept; try_emplace copies the data only for a new key.
  if (auto key = blob_key(event_type)) f.component_blobs.try_emplace(std::string(*key), data);
}

}  // namespace

Features static_extract_features(const json::Value& trace_value,
                                 const std::optional<verify::DeploymentProfile>& declared) {
  Features f;
  const json::Value* components = trace_value.get("components");
  if (const json::Array* list = components ? components->if_array() : nullptr) {
    for (const json::Value& element : *list) extract_component(element, f);
  }

  if (declared) {
    f.declared.agent_role = declared->agent_role;
    f.declared.agent_template = declared->agent_template;
    f.declared.deployment_domain = declared->deployment_domain;
    f.declared.deployment_type = declared->deployment_type;
    f.declared.deployment_region = declared->deployment_region;
    f.declared.deployment_trust_mode = declared->deployment_trust_mode;
  }
  if (!f.models_used.empty()) f.model_class = ModelClass::named(f.models_used.front());
  f.cost_estimate = 0.0;
  f.total_tokens = f.observation_weights.context_tokens.value_or(0);
  return f;
}

}  // namespace quarn::pipeline
