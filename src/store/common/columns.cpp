/*
 * Converts between stored column text and the values the table stores use, and screens text for
 * U+0000. Failed decoding becomes a backend error carrying the domain, while text refused by
 * require_text becomes an invalid-argument error. The optional decoders pass an absent column
 * through as an empty optional and leave the rest to their plain counterparts.
 */
#include "store/common/columns.hpp"

#include "util/fmt.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace quarn {

using errors::TableStoreError;

Result<UtcTime, TableStoreError> parse_sqlite_datetime(std::string_view domain, std::string_view raw) {
  auto t = parse_db_datetime(raw);
  if (!t) return fail(TableStoreError::backend(domain, std::move(t.error())));
  return *t;
}

Result<std::optional<UtcTime>, TableStoreError> parse_sqlite_datetime_opt(
    std::string_view domain, const std::optional<std::string_view>& raw) {
  if (!raw) return std::optional<UtcTime>{};
  auto t = parse_sqlite_datetime(domain, *raw);
  if (!t) return fail(std::move(t.error()));
  return std::optional<UtcTime>{*t};
}

Result<json::Value, TableStoreError> decode_json_column(std::string_view domain, std::string_view raw) {
  auto v = json::parse(raw);
  if (!v) {
    std::string message = "json decode: ";
    message += v.error().message();
    message += " (raw=";
    // The whole column text goes into the error message, so its length follows the stored value.
    message += raw;
    message += ")";
    return fail(TableStoreError::backend(domain, std::move(message)));
  }
  return std::move(*v);
}

Result<std::optional<json::Value>, TableStoreError> decode_json_column_opt(
    std::string_view domain, const std::optional<std::string_view>& raw) {
  if (!raw) return std::optional<json::Value>{};
  auto v = decode_json_column(domain, *raw);
  if (!v) return fail(std::move(v.error()));
  return std::optional<json::Value>{std::move(*v)};
}

Result<std::optional<std::string>, TableStoreError> encode_json_column(
    std::string_view /*domain*/, const std::optional<json::Value>& value, json::NumberText numbers) {
  // An absent value stays absent, whereas a present JSON null is written out as text; the two
  // remain distinct in the column.
  if (!value) return std::optional<std::string>{};
  std::string out;
  out.reserve(128);
  json::write_value(out, *value, numbers);
  return std::optional<std::string>{std::move(out)};
}

bool text_contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Emptiness is tested first, so each refusal names one cause; text of spaces alone passes.
Result<void, errors::TableStoreError> require_text(std::string_view domain, std::string_view name,
                                                   std::string_view text) {
  if (text.empty()) return fail(errors::TableStoreError::invalid_argument(domain, fmt::concat(name, " required")));
  if (text_contains_nul(text)) {
    return fail(errors::TableStoreError::invalid_argument(domain, fmt::concat(name, " contains U+0000")));
  }
  return {};
}

// Walks arrays and objects recursively and stops at the first hit. Recursion is as deep as the
// value's nesting.
bool json_contains_nul(const json::Value& value) {
  if (const auto* s = value.if_string()) return text_contains_nul(*s);
  if (const auto* a = value.if_array()) {
    for (const auto& e : *a) {
      if (json_contains_nul(e)) return true;
    }
    return false;
  }
  if (const auto* o = value.if_object()) {
    for (const auto& m : *o) {
      // Member names are checked as well as values, since a NUL in a key would reach the encoded
      // object just the same.
      if (text_contains_nul(m.key) || json_contains_nul(m.value)) return true;
    }
  }
  // Reached by an object without a hit and by values that hold no text, such as numbers.
  return false;
}

}  // namespace quarn
