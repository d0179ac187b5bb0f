// The extracted-features record of one trace: what ingest derives from a trace's own content and
// keeps in the extracted_features column of its trace_events rows.
//
// Every member is optional in spirit: a sub-record member left empty means the trace did not show it,
// and the JSON form writes it as null rather than leaving it out, so a stored record always has the
// same shape.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

namespace quarn::pipeline {

// The deployment labels a trace declares for its agent (the six labels of its deployment profile).
struct DeclaredCohortAxes {
  std::optional<std::string> agent_role;
  std::optional<std::string> agent_template;
  std::optional<std::string> deployment_domain;
  std::optional<std::string> deployment_type;
  std::optional<std::string> deployment_region;
  std::optional<std::string> deployment_trust_mode;
  bool operator==(const DeclaredCohortAxes&) const = default;
};

// When the thought reached each reasoning step, in UTC.
struct StepTimestamps {
  std::optional<json::Timestamp> thought_start;  // THOUGHT_START
  std::optional<json::Timestamp> snapshot;       // SNAPSHOT_AND_CONTEXT
  std::optional<json::Timestamp> dma_results;    // DMA_RESULTS
  std::optional<json::Timestamp> aspdma;         // ASPDMA_RESULT
  std::optional<json::Timestamp> idma;           // IDMA_RESULT
  std::optional<json::Timestamp> tsaspdma;       // TSASPDMA_RESULT
  std::optional<json::Timestamp> conscience;     // CONSCIENCE_RESULT
  std::optional<json::Timestamp> action_result;  // ACTION_RESULT
  bool operator==(const StepTimestamps&) const = default;
};

// Counts observed in the thought's data.
struct ObservationWeights {
  std::optional<std::uint32_t> memory_count;
  std::optional<std::uint32_t> context_tokens;
  std::optional<std::uint32_t> conversation_turns;
  std::optional<std::uint32_t> alternatives_considered;
  std::optional<std::uint32_t> conscience_checks_count;
  bool operator==(const ObservationWeights&) const = default;
};

// The class of model behind a thought: Named with a model name, or Unknown.
class ModelClass {
 public:
  ModelClass() = default;  // Unknown
  static ModelClass unknown() { return {}; }
  static ModelClass named(std::string name) {
    ModelClass c;
    c.name_ = std::move(name);
    return c;
  }

  bool is_named() const noexcept { return name_.has_value(); }
  // The model name of a Named class; null for Unknown.
  const std::string* name() const noexcept { return name_ ? &*name_ : nullptr; }
  // The variant's name as its JSON tag writes it: "Named" or "Unknown".
  std::string_view kind_text() const noexcept { return name_ ? "Named" : "Unknown"; }

  bool operator==(const ModelClass&) const = default;

 private:
  std::optional<std::string> name_;
};

// Whole data objects kept by event type. Readers must treat it as an unordered map; it is held
// sorted only so that the same record always prints the same way.
using ComponentBlobs = std::map<std::string, json::Value, std::less<>>;

struct Features {
  DeclaredCohortAxes declared;
  StepTimestamps step_timestamps;
  ObservationWeights observation_weights;
  std::vector<std::string> models_used;  // order and repeats kept
  ComponentBlobs component_blobs;
  double cost_estimate = 0.0;
  std::uint64_t total_tokens = 0;
  ModelClass model_class;
  bool operator==(const Features&) const = default;
};

// The JSON form: an object with the eight members "declared", "step_timestamps",
// "observation_weights", "models_used", "component_blobs", "cost_estimate", "total_tokens" and
// "model_class". Sub-records hold all their members, null when absent; times are RFC 3339 UTC text
// ending in "Z" with a fraction only when needed; "model_class" is {"kind": "Unknown"} or
// {"kind": "Named", "value": name}.
//
// Fails, with a text saying why, for a record that could not be stored and read back: a
// cost_estimate that is not finite (JSON has no number for it), or a text anywhere in the record
// that holds U+0000 (neither a text nor a JSON column can keep it).
Result<json::Value, std::string> features_to_value(const Features& features);

// The record from a caller's or a stored JSON text: an object of the eight members (any order,
// unknown members skipped at every level, a repeated known member refused, the first missing one
// named) or an array of them in that order. Besides malformed or mis-shaped input it refuses, as
// an invalid value, a cost_estimate beyond double precision (it would be stored as an infinity no
// reader takes back) and a text anywhere in the record that holds U+0000. Failures read from text
// carry the position.
Result<Features, json::Error> features_from_json(std::string_view text);
// The same rules over an already parsed value (a stored JSON column); failures carry no position.
Result<Features, json::Error> features_from_value(const json::Value& value);
// Compact text: the eight members in declaration order, every sub-record member written (null when
// absent), component_blobs members in bytewise order of their names and their numbers as read.
std::string features_to_json(const Features& features);

// Member writers used by features_to_value; each inserts its member, replacing one of the same name.
void kind_field_to_value(json::Object& object, std::string_view kind);
void component_blobs_field_to_value(json::Object& object, const ComponentBlobs& blobs);
void model_class_field_to_value(json::Object& object, const ModelClass& model_class);

}  // namespace quarn::pipeline
