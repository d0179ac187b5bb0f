// The compiled form of a schema, shared by the compiler and the evaluator. Internal to the validator.
//
// Every subschema becomes one Node, addressed by index; keyword operands are resolved to node indexes
// at compile time (references included), so evaluation never looks anything up by URI except the
// dynamic scope walks of $dynamicRef and $recursiveRef.
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "jsonschema/number.hpp"
#include "jsonschema/validator.hpp"

namespace quarn::jsonschema::detail {

inline constexpr std::uint32_t kNone = UINT32_MAX;

// Nesting bounds. A schema document deeper than this is refused; an evaluation deeper than this (a
// reference chain over a deep instance) ends in a violation.
inline constexpr int kMaxSchemaDepth = 256;
inline constexpr int kMaxEvalDepth = 512;

struct Regex {
  std::string source;
  std::shared_ptr<pcre2_code> code;
};

enum TypeBit : std::uint8_t {
  kTypeNull = 1,
  kTypeBoolean = 2,
  kTypeInteger = 4,
  kTypeNumber = 8,
  kTypeString = 16,
  kTypeArray = 32,
  kTypeObject = 64,
};

struct Resource {
  std::string uri;
  std::uint32_t root = kNone;
  std::map<std::string, std::uint32_t, std::less<>> anchors;
  std::map<std::string, std::uint32_t, std::less<>> dynamic_anchors;
  bool recursive_anchor = false;
};

// What a dialect's meta-schema turns on (custom meta-schemas may leave vocabularies out).
struct Vocabularies {
  bool validation = true;
  bool format_assertion = false;
};

struct Node {
  const json::Value* value = nullptr;
  Draft draft = Draft::Draft2020_12;
  std::uint32_t resource = kNone;
  std::string base;
  Vocabularies vocab;

  bool is_bool = false;
  bool bool_value = true;
  bool needs_annotations = false;  // has unevaluatedProperties or unevaluatedItems

  // References. Up to draft 7 a $ref makes every sibling keyword inert.
  std::uint32_t ref = kNone;
  bool ref_only = false;
  std::uint32_t dynamic_ref = kNone;
  std::string dynamic_name;  // set when the dynamic scope is searched
  std::uint32_t recursive_ref = kNone;
  bool recursive_lookup = false;

  // In-place applicators.
  std::vector<std::uint32_t> all_of, any_of, one_of;
  std::uint32_t not_ = kNone, if_ = kNone, then_ = kNone, else_ = kNone;
  const char* dependent_schemas_keyword = "dependentSchemas";
  std::vector<std::pair<std::string, std::uint32_t>> dependent_schemas;

  // Objects.
  std::vector<std::pair<std::string, std::uint32_t>> properties;  // ascending bytewise
  std::vector<std::pair<Regex, std::uint32_t>> pattern_properties;
  std::uint32_t additional_properties = kNone;
  std::uint32_t property_names = kNone;
  std::uint32_t unevaluated_properties = kNone;
  std::optional<std::uint64_t> max_properties, min_properties;
  std::vector<std::string> required;
  const char* dependent_required_keyword = "dependentRequired";
  std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;

  // Arrays: prefix schemas by position, then one schema for the rest.
  const char* prefix_keyword = "items";
  std::vector<std::uint32_t> prefix_items;
  const char* rest_keyword = "items";
  std::uint32_t rest_items = kNone;
  std::uint32_t contains = kNone;
  bool contains_annotates = false;  // contains marks items evaluated (2020-12)
  std::optional<std::uint64_t> max_contains, min_contains;
  std::uint32_t unevaluated_items = kNone;
  std::optional<std::uint64_t> max_items, min_items;
  bool unique_items = false;

  // Scalars.
  std::uint8_t types = 0;
  bool has_type = false;
  const json::Array* enum_values = nullptr;
  const json::Value* const_value = nullptr;
  std::optional<Decimal> multiple_of, maximum, minimum, exclusive_maximum, exclusive_minimum;
  // Draft 4 states exclusivity as a boolean beside maximum/minimum; the violation names that keyword.
  const char* exclusive_maximum_keyword = "exclusiveMaximum";
  const char* exclusive_minimum_keyword = "exclusiveMinimum";
  std::optional<std::uint64_t> max_length, min_length;
  std::optional<Regex> pattern;
  std::string format;
  bool has_format = false;
  bool has_numeric = false;
};

// A pattern in ECMAScript syntax rewritten for PCRE2 where the two dialects differ.
std::string ecma_to_pcre(std::string_view src);

struct Compiled {
  Options options;
  std::vector<std::shared_ptr<const json::Value>> documents;
  std::vector<Node> nodes;
  std::vector<Resource> resources;
  std::uint32_t root = kNone;
  std::shared_ptr<pcre2_match_context> match_context;
};

}  // namespace quarn::jsonschema::detail
