// A dict result whose keys are fixed. The keys and the annotation of each value are declared once;
// the result is built from them (a value for every key, in that order), and the typing stubs declare
// it as a TypedDict of that name instead of `Any`:
//
//   constexpr DictShape<2> kCounts{"Counts", {{{"inserted", "int"}, {"skipped", "int"}}}};
//   ... -> Result<ShapedDict<kCounts>, E> { return shaped_dict<kCounts>(PyValue::uinteger(a), PyValue::uinteger(b)); }
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ffi/frame.hpp"
#include "ffi/pyvalue.hpp"

namespace quarn::ffi {

struct DictKey {
  const char* name;
  const char* annotation;  // of the value, as the stubs write it ("int", "str | None")
};

template <std::size_t N>
struct DictShape {
  const char* name;  // the TypedDict's name in the stubs
  std::array<DictKey, N> keys;
};

template <const auto& Shape>
struct ShapedDict {
  PyValue value;
};

template <const auto& Shape, class... V>
ShapedDict<Shape> shaped_dict(V... values) {
  static_assert(sizeof...(V) == Shape.keys.size(), "a value for every key of the shape");
  ShapedDict<Shape> out{PyValue::dict()};
  std::size_t i = 0;
  (out.value.set(Shape.keys[i++].name, std::move(values)), ...);
  return out;
}

// Every shape a method's result names, for the stubs: recorded as the method is defined.
void record_typed_dict(const char* name, std::vector<std::pair<std::string, std::string>> keys);
// A new reference to {name: ((key, annotation), ...)}.
PyObject* recorded_typed_dicts();

template <const auto& Shape>
std::string py_annotation(std::type_identity<ShapedDict<Shape>>) {
  std::vector<std::pair<std::string, std::string>> keys;
  for (const DictKey& k : Shape.keys) keys.emplace_back(k.name, k.annotation);
  record_typed_dict(Shape.name, std::move(keys));
  return Shape.name;
}

template <const auto& Shape>
PyObject* to_py(const ShapedDict<Shape>& d) {
  return to_py(d.value);
}

}  // namespace quarn::ffi
