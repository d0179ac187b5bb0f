// JSON Schema validation: drafts 4, 6, 7, 2019-09 and 2020-12.
//
// A schema is compiled once (identifiers indexed, every reference resolved, patterns compiled) and then
// validates any number of instances; a compiled Schema is immutable and may be shared between threads.
//
// References are resolved only against the schema itself, the built-in meta-schemas and the documents
// of a Registry given at compile time: nothing is ever fetched, and a reference to an unknown URI is a
// compile error. Hostile input is bounded: evaluation depth, reference cycles that consume no instance,
// total evaluation steps and pattern backtracking all end in a violation instead of exhausting the
// stack or the CPU.
//
// `format` is an annotation unless Options::assert_format is set or the schema's meta-schema declares the
// format-assertion vocabulary. Patterns are ECMAScript syntax run by PCRE2 in UTF mode;
// string lengths count code points; numbers compare by value (1.0 equals 1, big literals stay exact).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "util/result.hpp"

namespace quarn::jsonschema {

enum class Draft : std::uint8_t { Draft4, Draft6, Draft7, Draft2019_09, Draft2020_12 };

// "draft4", ..., "draft2020-12".
std::string_view draft_name(Draft d) noexcept;
// The draft a `$schema` URI names (a trailing empty fragment is ignored); empty when unknown.
std::optional<Draft> draft_from_uri(std::string_view uri) noexcept;

struct Options {
  // The draft of a schema without `$schema`.
  Draft default_draft = Draft::Draft2020_12;
  // Check the schema against its draft's meta-schema; a schema that fails the check does not compile,
  // and the error lists the meta-schema's violations.
  bool validate_schema = true;
  // Treat `format` as an assertion for the formats this validator knows (others always pass).
  bool assert_format = false;
  // Subschema evaluations one validation may take; beyond it the instance is invalid with the
  // violation "evaluation exceeds <n> steps" (a hostile schema can otherwise multiply work
  // exponentially through nested applicators sharing references).
  std::uint64_t max_steps = 20'000'000;
};

// One violation. Locations are JSON pointers: into the instance, and along the evaluation path
// through the schema (references are followed, so "/properties/a/$ref/type" is possible).
struct Violation {
  std::string instance_location;
  std::string keyword_location;
  std::string message;

  // "<message>" for the instance's root, "<instance_location>: <message>" below it.
  std::string display() const;
};

struct CompileError {
  std::string message;
};

// Extra schema documents by URI, for references the schema makes to them.
class Registry {
 public:
  // Replaces any document already held under that URI (an empty fragment is ignored).
  void add(std::string_view uri, json::Value document);
  std::shared_ptr<const json::Value> find(std::string_view uri) const;

 private:
  std::map<std::string, std::shared_ptr<const json::Value>, std::less<>> documents_;
};

namespace detail {
struct Compiled;
}

class Schema {
 public:
  // The registry is read during compilation only; the compiled schema keeps what it needs.
  static Result<Schema, CompileError> compile(const json::Value& schema, const Options& options = {},
                                              const Registry* registry = nullptr);

  // Stops at the first failure.
  bool is_valid(const json::Value& instance) const;
  // Every violation, in evaluation order; empty when the instance is valid.
  std::vector<Violation> validate(const json::Value& instance) const;

  Draft draft() const noexcept;

 private:
  explicit Schema(std::shared_ptr<const detail::Compiled> c) : impl_(std::move(c)) {}
  std::shared_ptr<const detail::Compiled> impl_;
};

// Compiles with the default options and validates: nothing when the instance is valid, else the display
// text of every violation. A schema that does not compile gives the single text
// "schema compile error: <reason>".
std::optional<std::vector<std::string>> validate_schema_collect_errors(const json::Value& schema,
                                                                       const json::Value& instance);

}  // namespace quarn::jsonschema
