// Fuzz target: JSON Schema compile and validate.
//
// The input is one JSON text: a two-element array is [schema, instance], anything else is a schema
// that is also validated against itself. Two bits of the input's length pick the options (format
// assertion; meta-schema check of the schema), so the corpus covers each combination.
//
// Invariants: compiling never crashes whatever the schema; is_valid agrees with validate() being
// empty; every violation has a message; validating twice gives the same violations (a compiled
// schema holds no state from one validation to the next).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "json/reader.hpp"
#include "jsonschema/validator.hpp"

namespace json = quarn::json;
namespace js = quarn::jsonschema;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(quarn::fuzz::as_text(data, size));
  if (!value) return 0;
  const json::Value* schema = &*value;
  const json::Value* instance = &*value;
  if (const auto* pair = value->if_array(); pair && pair->size() == 2) {
    schema = &(*pair)[0];
    instance = &(*pair)[1];
  }

  js::Options options;
  options.assert_format = (size & 1) != 0;
  options.validate_schema = (size & 2) != 0;
  // A bound far below the default keeps each run short; running out is itself a violation.
  options.max_steps = 100'000;
  auto compiled = js::Schema::compile(*schema, options);
  if (!compiled) {
    FUZZ_CHECK(!compiled.error().message.empty());
    return 0;
  }
  const std::vector<js::Violation> violations = compiled->validate(*instance);
  FUZZ_CHECK(compiled->is_valid(*instance) == violations.empty());
  for (const auto& v : violations) FUZZ_CHECK(!v.message.empty());
  const std::vector<js::Violation> again = compiled->validate(*instance);
  FUZZ_CHECK(again.size() == violations.size());
  for (std::size_t i = 0; i < again.size(); ++i) {
    FUZZ_CHECK(again[i].message == violations[i].message);
    FUZZ_CHECK(again[i].instance_location == violations[i].instance_location);
    FUZZ_CHECK(again[i].keyword_location == violations[i].keyword_location);
  }
  return 0;
}
