// Row helpers of the table stores: stored times and JSON columns, failing with the store's own
// backend error (TableStoreError of the given domain).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/table_store.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "store/common/time.hpp"
#include "util/result.hpp"

namespace quarn {

// A stored SQLite time (see parse_db_datetime); Backend "datetime parse: {} (raw={})".
Result<UtcTime, errors::TableStoreError> parse_sqlite_datetime(std::string_view domain, std::string_view raw);
// NULL stays absent without parsing.
Result<std::optional<UtcTime>, errors::TableStoreError> parse_sqlite_datetime_opt(
    std::string_view domain, const std::optional<std::string_view>& raw);

// Exactly one JSON value, white space around it allowed; Backend "json decode: {} (raw={})" with
// the reader's description (line and column included) and the stored text.
Result<json::Value, errors::TableStoreError> decode_json_column(std::string_view domain, std::string_view raw);
// NULL stays absent; the text "null" is a present JSON null.
Result<std::optional<json::Value>, errors::TableStoreError> decode_json_column_opt(
    std::string_view domain, const std::optional<std::string_view>& raw);

// Compact JSON text (members in bytewise key order, numbers as held or as `numbers` says), or
// absent for NULL. The writer cannot fail on a Value; a failure would be Internal "json encode: {}".
Result<std::optional<std::string>, errors::TableStoreError> encode_json_column(
    std::string_view domain, const std::optional<json::Value>& value,
    json::NumberText numbers = json::NumberText::AsRead);

// U+0000 cannot be stored in PostgreSQL text or jsonb; callers refuse such input on both
// backends alike with their family's invalid-argument error.
bool text_contains_nul(std::string_view text);
bool json_contains_nul(const json::Value& value);

// A text argument an operation cannot do without (a row's key, an owner): empty is refused as
// "<name> required", one holding U+0000 as "<name> contains U+0000", both invalid arguments of the
// store's domain.
Result<void, errors::TableStoreError> require_text(std::string_view domain, std::string_view name,
                                                   std::string_view text);

}  // namespace quarn

namespace quarn {

// "decode <column>: <the client's text>", the store's backend error for a column that cannot be read.
inline errors::TableStoreError column_decode_error(std::string_view domain, std::string_view column,
                                                   std::string_view client_text) {
  std::string message = "decode ";
  message.append(column).append(": ").append(client_text);
  return errors::TableStoreError::backend(domain, std::move(message));
}

// An optional text as a view (NULL stays absent).
inline std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// A PostgreSQL json/jsonb column read as a dynamic value (NULL stays absent). `Row` is the client's
// row type (anything with opt_json(index) answering the exact text); a failure is
// "decode <column>: {}".
template <class Row>
Result<std::optional<json::Value>, errors::TableStoreError> pg_json_column(std::string_view domain, const Row& row,
                                                                           int index, std::string_view column) {
  auto raw = row.opt_json(index);
  if (!raw) return fail(column_decode_error(domain, column, raw.error().display));
  if (!*raw) return std::optional<json::Value>{};
  auto v = json::parse((*raw)->text);
  if (!v) return fail(column_decode_error(domain, column, v.error().message()));
  return std::optional<json::Value>(std::move(*v));
}

}  // namespace quarn
