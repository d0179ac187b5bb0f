// The classifications document in the words of json/describe.hpp, so the method reference can say
// what get_classifications gives and set_classifications takes. The records' own declarations
// (classification.hpp) describe most of it; the two types read by hand are described here: a
// vocabulary word (read_word), and the content class (Codec<ContentClass>), which
// ContentClassShape stands for. Only the shape declarations beside the methods include this header.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "features/classification.hpp"
#include "json/describe.hpp"
#include "json/record.hpp"
#include "pipeline/extract/features.hpp"
#include "pipeline/extract/features_records.hpp"

namespace quarn::features::shapes {

// {"kind": a class name, "value": the text of Custom}, or the list [kind, value]; the value is
// required for Custom, and absent or null for the others.
struct ContentClassShape {
  ContentClassKind kind = ContentClassKind::ApiKey;
  std::optional<std::string> value;
};

}  // namespace quarn::features::shapes

template <class E>
struct quarn::json::TypeWording<quarn::features::Word<E>> {
  static std::string text(ShapeSet& s) {
    return wording<E>(s) + " (or an object whose one member is that word, its value null)";
  }
};

template <>
struct quarn::json::Describe<quarn::features::shapes::ContentClassShape> {
  using T = quarn::features::shapes::ContentClassShape;
  static constexpr auto def = json::record<T>("ContentClass", json::field("kind", &T::kind),
                                              json::field("value", &T::value, json::kInEveryArray));
};

template <>
struct quarn::json::TypeWording<quarn::features::ContentClass> {
  static std::string text(ShapeSet& s) { return wording<quarn::features::shapes::ContentClassShape>(s); }
};

namespace quarn::features::shapes {

// The model class as the Features reader takes it (Codec<ModelClass>): {"kind": "Unknown"} or
// {"kind": "Named", "value": the model name}, or the list [kind] / [kind, value].
enum class ModelClassKind { Unknown, Named };
struct ModelClassShape {
  ModelClassKind kind = ModelClassKind::Unknown;
  std::optional<std::string> value;
};

// The Features record as features_from_json reads it (Codec<Features>): the eight members, all
// required, in any order or as an array in this order; component_blobs any object.
struct FeaturesShape {
  pipeline::DeclaredCohortAxes declared;
  pipeline::StepTimestamps step_timestamps;
  pipeline::ObservationWeights observation_weights;
  std::vector<std::string> models_used;
  std::map<std::string, json::Value> component_blobs;
  double cost_estimate = 0.0;
  std::uint64_t total_tokens = 0;
  ModelClassShape model_class;
};

}  // namespace quarn::features::shapes

template <>
struct quarn::json::TypeWording<quarn::features::shapes::ModelClassKind> {
  static std::string text(ShapeSet&) {
    using quarn::features::shapes::ModelClassKind;
    return quarn::json::vocabulary_wording(ModelClassKind::Unknown, ModelClassKind::Named, [](ModelClassKind k) {
             return k == ModelClassKind::Unknown ? "Unknown" : "Named";
           }) +
           " (or an object whose one member is that word, its value null)";
  }
};

template <>
struct quarn::json::Describe<quarn::features::shapes::ModelClassShape> {
  using T = quarn::features::shapes::ModelClassShape;
  static constexpr auto def =
      json::record<T>("ModelClass", json::field("kind", &T::kind), json::field("value", &T::value));
};

template <>
struct quarn::json::Describe<quarn::features::shapes::FeaturesShape> {
  using T = quarn::features::shapes::FeaturesShape;
  static constexpr auto def = json::record<T>(
      "Features", json::field("declared", &T::declared), json::field("step_timestamps", &T::step_timestamps),
      json::field("observation_weights", &T::observation_weights), json::field("models_used", &T::models_used),
      json::field("component_blobs", &T::component_blobs), json::field("cost_estimate", &T::cost_estimate),
      json::field("total_tokens", &T::total_tokens), json::field("model_class", &T::model_class));
};
