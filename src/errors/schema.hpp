// SchemaError: a trace batch or component without the shape its schema version requires.
#pragma once

#include <array>

#include "errors/error_value.hpp"

namespace quarn::errors {

// The trace schema versions ingest accepts, in this order.
inline constexpr std::array<std::string_view, 4> kSupportedTraceSchemaVersions = {"2.7.0", "2.7.9", "2.7.legacy",
                                                                                   "3.0.0"};
// Component data nested deeper than this many levels is refused.
inline constexpr std::uint32_t kMaxComponentDataDepth = 32;

enum class SchemaErrorKind : std::uint8_t {
  MalformedJson,
  UnsupportedVersion,
  UnknownTraceLevel,
  MissingField,
  FieldTypeMismatch,
  NegativeAttemptIndex,
  DataTooDeep,
  AttemptIndexOutOfRange,
};

// Tokens "schema_malformed_json" ... "schema_attempt_index_out_of_range".
class SchemaError : public ErrorFamily<SchemaError, SchemaErrorKind> {
  using S = std::string;

 public:
  // `reader_text`: the JSON reader's own error text.
  static SchemaError malformed_json(S reader_text) { return {Kind::MalformedJson, {Value{std::move(reader_text)}}}; }
  static SchemaError unsupported_version(S got);
  static SchemaError unknown_trace_level(S level) { return {Kind::UnknownTraceLevel, {Value{std::move(level)}}}; }
  static SchemaError missing_field(S field) { return {Kind::MissingField, {Value{std::move(field)}}}; }
  static SchemaError field_type_mismatch(S field, S expected, S found) {
    return {Kind::FieldTypeMismatch, {Value{std::move(field)}, Value{std::move(expected)}, Value{std::move(found)}}};
  }
  static SchemaError negative_attempt_index(std::int64_t index) { return {Kind::NegativeAttemptIndex, {i64(index)}}; }
  // Always shows the limit, whatever depth was found.
  static SchemaError data_too_deep() { return {Kind::DataTooDeep, {u64(kMaxComponentDataDepth)}}; }
  static SchemaError attempt_index_out_of_range(std::int64_t got, std::uint32_t max) {
    return {Kind::AttemptIndexOutOfRange, {i64(got), u64(max)}};
  }

  static std::span<const VariantSpec> table();

 private:
  SchemaError(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

}  // namespace quarn::errors
