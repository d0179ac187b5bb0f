// The features and classifications columns over one dialect: one static member per operation,
// specialised in its dialect file (sqlite.cpp, postgres.cpp); store.cpp runs one through
// engine::with_dialect.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/backend.hpp"
#include "features/store.hpp"

namespace quarn::features {

// Reading takes two steps: a read member fetches the stored text, and the matching decode member
// turns it into the record, so an empty optional means there is nothing to decode. Errors are
// plain texts, to which the engine methods add the operation's name.
template <class Dialect>
struct FeatureSql {
  using Backend = typename Dialect::Backend;
  // The stored text of the pair's first filled row; none when no row has one.
  static Result<std::optional<std::string>, std::string> read(Backend& b, std::string_view trace_id,
                                                              std::string_view thought_id);
  // The record's decode from that text, with the step name its failures carry.
  static Result<pipeline::Features, std::string> decode(std::string_view text);
  // Takes the record, not text, so encoding belongs to the dialect and can fail before any row is
  // touched.
  static Result<void, std::string> write(Backend& b, std::string_view trace_id, std::string_view thought_id,
                                         const pipeline::Features& features);
  // The same three for the classifications column.
  static Result<std::optional<std::string>, std::string> read_classifications(Backend& b, std::string_view trace_id,
                                                                              std::string_view thought_id);
  static Result<Classifications, std::string> decode_classifications(std::string_view text);
  // Takes finished JSON text, unlike write above; the PostgreSQL body passes it on without looking
  // at it, so the caller must encode a valid document.
  static Result<void, std::string> write_classifications(Backend& b, std::string_view trace_id,
                                                         std::string_view thought_id, std::string_view text);
};

// These specialisations must be declared before a use that would instantiate the primary template.
// Without the declarations a file using a member could not know that a specialisation exists
// elsewhere, and the program would be ill-formed without the compiler having to say so. A member
// added to the struct needs a declaration here for both dialects.
template <>
Result<std::optional<std::string>, std::string> FeatureSql<engine::SqliteDialect>::read(Backend& b, std::string_view trace_id,
                                                                      std::string_view thought_id);
template <>
Result<pipeline::Features, std::string> FeatureSql<engine::SqliteDialect>::decode(std::string_view text);
template <>
Result<void, std::string> FeatureSql<engine::SqliteDialect>::write(Backend& b, std::string_view trace_id,
                                                 std::string_view thought_id, const pipeline::Features& features);
template <>
Result<std::optional<std::string>, std::string> FeatureSql<engine::SqliteDialect>::read_classifications(
    Backend& b, std::string_view trace_id, std::string_view thought_id);
template <>
Result<Classifications, std::string> FeatureSql<engine::SqliteDialect>::decode_classifications(std::string_view text);
template <>
Result<void, std::string> FeatureSql<engine::SqliteDialect>::write_classifications(Backend& b, std::string_view trace_id,
                                                                        std::string_view thought_id,
                                                                        std::string_view text);
// Rows are tried in event_id order and null columns are passed over: with rows 7 (null), 9 and 12,
// the text comes from row 9.
template <>
Result<std::optional<std::string>, std::string> FeatureSql<engine::PostgresDialect>::read(Backend& b, std::string_view trace_id,
                                                                      std::string_view thought_id);
template <>
Result<pipeline::Features, std::string> FeatureSql<engine::PostgresDialect>::decode(std::string_view text);
// Sets the jsonb column and its text copy from one parameter in one statement, so the two cannot
// come from different records.
template <>
Result<void, std::string> FeatureSql<engine::PostgresDialect>::write(Backend& b, std::string_view trace_id,
                                                 std::string_view thought_id, const pipeline::Features& features);
template <>
Result<std::optional<std::string>, std::string> FeatureSql<engine::PostgresDialect>::read_classifications(
    Backend& b, std::string_view trace_id, std::string_view thought_id);
// Parses the text to a JSON value and decodes that, so its failures start with "classifications
// JSONB decode: " and carry no position.
template <>
Result<Classifications, std::string> FeatureSql<engine::PostgresDialect>::decode_classifications(std::string_view text);
template <>
Result<void, std::string> FeatureSql<engine::PostgresDialect>::write_classifications(Backend& b, std::string_view trace_id,
                                                                        std::string_view thought_id,
                                                                        std::string_view text);

}  // namespace quarn::features
