/*
 * Builds the JSON form of a Features record, one nested object or value per field, and refuses
 * records that could not be stored and read back. An absent optional keeps its key and gets a
 * default json::Value, except the model class name, whose key is left out. The cost is checked
 * before anything is built and U+0000 after, on the finished value. The field writers outside the
 * unnamed namespace add one key to an object the caller owns and replace that key if it is already
 * there.
 */
#include "pipeline/extract/features.hpp"

#include <cmath>
#include <utility>

namespace quarn::pipeline {
namespace {

// Tests presence, not content: an empty string that is present is written as an empty string.
json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// A present time is written as RFC 3339 text, not as a number.
json::Value optional_time(const std::optional<json::Timestamp>& t) {
  return t ? json::Value(json::format_rfc3339(*t)) : json::Value();
}

// A present count of 0 is written as 0, so it stays distinct from a count that was not given.
json::Value optional_count(const std::optional<std::uint32_t>& n) { return n ? json::Value(*n) : json::Value(); }

json::Value declared_to_value(const DeclaredCohortAxes& d) {
  json::Object o;
  o.insert_or_assign("agent_role", optional_text(d.agent_role));
  o.insert_or_assign("agent_template", optional_text(d.agent_template));
  o.insert_or_assign("deployment_domain", optional_text(d.deployment_domain));
  o.insert_or_assign("deployment_type", optional_text(d.deployment_type));
  o.insert_or_assign("deployment_region", optional_text(d.deployment_region));
  o.insert_or_assign("deployment_trust_mode", optional_text(d.deployment_trust_mode));
  return o;
}

// All eight keys are written whichever steps have a time, so the object has the same shape for
// every record.
json::Value step_timestamps_to_value(const StepTimestamps& s) {
  json::Object o;
  o.insert_or_assign("thought_start", optional_time(s.thought_start));
  o.insert_or_assign("snapshot", optional_time(s.snapshot));
  o.insert_or_assign("dma_results", optional_time(s.dma_results));
  o.insert_or_assign("aspdma", optional_time(s.aspdma));
  o.insert_or_assign("idma", optional_time(s.idma));
  o.insert_or_assign("tsaspdma", optional_time(s.tsaspdma));
  o.insert_or_assign("conscience", optional_time(s.conscience));
  o.insert_or_assign("action_result", optional_time(s.action_result));
  return o;
}

json::Value observation_weights_to_value(const ObservationWeights& w) {
  json::Object o;
  o.insert_or_assign("memory_count", optional_count(w.memory_count));
  o.insert_or_assign("context_tokens", optional_count(w.context_tokens));
  o.insert_or_assign("conversation_turns", optional_count(w.conversation_turns));
  o.insert_or_assign("alternatives_considered", optional_count(w.alternatives_considered));
  o.insert_or_assign("conscience_checks_count", optional_count(w.conscience_checks_count));
  return o;
}

}  // namespace

void kind_field_to_value(json::Object& object, std::string_view kind) {
  object.insert_or_assign("kind", json::Value(kind));
}

// Names and values are copied, so the caller's map is left unchanged; an empty map gives an empty
// object, not a missing key.
void component_blobs_field_to_value(json::Object& object, const ComponentBlobs& blobs) {
  std::vector<json::Member> members;
  members.reserve(blobs.size());
  for (const auto& [name, value] : blobs) members.push_back(json::Member{name, value});
  // The map is ordered by the same bytewise comparison an object uses, so the members are sorted already.
  object.insert_or_assign("component_blobs", json::Object::adopt_sorted(std::move(members)));
}

// A model class whose name() is null gives an object with "kind" alone; one with a name gives
// "kind" and "value".
void model_class_field_to_value(json::Object& object, const ModelClass& model_class) {
  json::Object o;
  kind_field_to_value(o, model_class.kind_text());
  if (const std::string* name = model_class.name()) o.insert_or_assign("value", json::Value(*name));
  object.insert_or_assign("model_class", std::move(o));
}

// Returns either the complete value or an error text, never a partly filled object.
Result<json::Value, std::string> features_to_value(const Features& features) {
  // Writing null for an infinite or NaN cost would store a record that no reader accepts back.
  if (!std::isfinite(features.cost_estimate)) return fail(std::string("cost_estimate is not a finite number"));

  json::Object o;
  o.insert_or_assign("declared", declared_to_value(features.declared));
  o.insert_or_assign("step_timestamps", step_timestamps_to_value(features.step_timestamps));
  o.insert_or_assign("observation_weights", observation_weights_to_value(features.observation_weights));
  // The order of the models and any duplicates are kept, and an empty list is written as an empty
  // array.
  json::Array models;
  models.reserve(features.models_used.size());
  for (const std::string& m : features.models_used) models.emplace_back(m);
  o.insert_or_assign("models_used", std::move(models));
  component_blobs_field_to_value(o, features.component_blobs);
  o.insert_or_assign("cost_estimate", json::Value::from_double(features.cost_estimate));
  o.insert_or_assign("total_tokens", json::Value(features.total_tokens));
  model_class_field_to_value(o, features.model_class);

  json::Value v(std::move(o));
  // Checking the whole tree once covers the nested texts too, such as model names and component
  // blobs, so the helpers above need no check of their own. A text field added later is covered as
  // long as it is inserted before this point.
  if (json::contains_nul(v)) return fail(std::string("features hold a text with U+0000, which storage cannot keep"));
  return v;
}

}  // namespace quarn::pipeline
