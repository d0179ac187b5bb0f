// The classifications document in the words of json/describe.hpp, so the method reference can say
// what get_classifications gives and set_classifications takes. The records' own declarations
// (classification.hpp) describe most of it; the two types read by hand are described here: a
// vocabulary word (read_word), and the content class (Codec<ContentClass>), which
// ContentClassShape stands for. Only the shape declarations beside the methods include this header.
#pragma once

#include <optional>
#include <string>

#include "features/classification.hpp"
#include "json/describe.hpp"
#include "json/record.hpp"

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
