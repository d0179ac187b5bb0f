/*
 * Gives each schema error kind its token and display template, and builds the one error that
 * carries a list among its fields.
 */
#include "errors/schema.hpp"

namespace quarn::errors {

SchemaError SchemaError::unsupported_version(std::string got) {
  // The constant holds string_views, so each version is copied into an owned string before list()
  // takes them, in the constant's order. The refused version goes first because the template names
  // it before the list.
  std::vector<std::string> supported(kSupportedTraceSchemaVersions.begin(), kSupportedTraceSchemaVersions.end());
  return {Kind::UnsupportedVersion, {Value{std::move(got)}, list(std::move(supported))}};
}

std::span<const VariantSpec> SchemaError::table() {
  // Rows keep SchemaErrorKind's order, and the factories pass their fields in placeholder order:
  // attempt_index_out_of_range(9, 5) reads "got 9, max 5".
  static constexpr VariantSpec kTable[] = {
      {"MalformedJson", "schema_malformed_json", "malformed JSON: {}", "(error)", "0p"},
      {"UnsupportedVersion", "schema_unsupported_version", "unsupported trace_schema_version: {}; supported = {}",
       "got,supported", "0q1l"},
      {"UnknownTraceLevel", "schema_unknown_trace_level", "unknown trace_level: {}", "(level)", "0q"},
      {"MissingField", "schema_missing_field", "missing required field: {}", "(field)", "0p"},
      {"FieldTypeMismatch", "schema_field_type_mismatch",
       "field {} has wrong type in component data: expected {}, got {}", "(field,expected,found)", "0p1p2p"},
      {"NegativeAttemptIndex", "schema_negative_attempt_index", "attempt_index must be non-negative, got {}",
       "(index)", "0p"},
      {"DataTooDeep", "schema_data_too_deep", "component data blob exceeds max depth ({})", "(limit)", "0p"},
      {"AttemptIndexOutOfRange", "schema_attempt_index_out_of_range", "attempt_index out of range: got {}, max {}",
       "got,max", "0p1p"},
  };
  return kTable;
}

}  // namespace quarn::errors
