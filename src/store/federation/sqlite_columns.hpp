// Column reads of the SQLite federation decoders, by name, under the shared conventions:
//   * a name the statement does not return fails with the layer's no-such-column error;
//   * required text must be TEXT (valid UTF-8); optional text is TEXT or NULL;
//   * integers must be INTEGER; blobs must be BLOB;
//   * a stored time reads as RFC 3339, or as SQLite's own "YYYY-MM-DD HH:MM:SS" form, and anything
//     else fails the row with "datetime parse: {} (raw={})";
//   * JSON text must hold exactly one value (white space around it allowed); anything else is a
//     conversion failure carrying the reader's message.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/time.hpp"
#include "json/value.hpp"
#include "store/common/row_json.hpp"
#include "store/sqlite/statement.hpp"
#include "util/result.hpp"

namespace quarn::store::fed {


// Where a decoder found its columns in the statement it last saw. Names are looked up once per
// statement shape and only re-checked (one comparison) on every further row.
class SqliteColumnMemo {
 public:
  static constexpr std::size_t kSlots = 24;
  // The position of `name` (a string literal: its address keys the memo).
  Result<int, SqliteError> find(const SqliteRow& row, std::string_view name);

 private:
  struct Slot {
    const char* key = nullptr;
    int index = -1;
  };
  Slot slots_[kSlots];
};

// A conversion failure of the column at `position` (storage type TEXT) with its cause.
SqliteError sqlite_conversion_error(int position, std::string_view column, std::string_view cause);

// One row read through a decoder's memo.
class SqliteFields {
 public:
  SqliteFields(const SqliteRow& row, SqliteColumnMemo& memo) : row_(row), memo_(memo) {}

  const SqliteRow& row() const { return row_; }
  Result<int, SqliteError> index(std::string_view name) { return memo_.find(row_, name); }

  Result<std::string, SqliteError> text(std::string_view name);
  Result<std::string_view, SqliteError> text_view(std::string_view name);  // valid until the next step
  Result<std::optional<std::string>, SqliteError> opt_text(std::string_view name);
  Result<std::optional<std::string_view>, SqliteError> opt_text_view(std::string_view name);
  Result<std::int64_t, SqliteError> i64(std::string_view name);
  Result<std::optional<std::int64_t>, SqliteError> opt_i64(std::string_view name);
  Result<std::optional<double>, SqliteError> opt_f64(std::string_view name);
  Result<std::vector<std::uint8_t>, SqliteError> blob(std::string_view name);
  Result<std::span<const std::uint8_t>, SqliteError> blob_view(std::string_view name);
  Result<std::optional<std::vector<std::uint8_t>>, SqliteError> opt_blob(std::string_view name);

 private:
  const SqliteRow& row_;
  SqliteColumnMemo& memo_;
};

// A stored time text; the failure's message is "datetime parse: {} (raw={})".
Result<json::Timestamp, SqliteError> sqlite_stored_time(std::string_view raw);
Result<std::optional<json::Timestamp>, SqliteError> sqlite_stored_time(const std::optional<std::string_view>& raw);

// One JSON value from a column's text; a failure is a conversion failure of `position`.
Result<json::Value, SqliteError> sqlite_json_text(std::string_view text, int position, std::string_view column);

// Lower-case hexadecimal, two digits per byte (row_json::hex_lower, the Hex codec's form).
inline std::string hex_lower(std::span<const std::uint8_t> bytes) { return row_json::hex_lower(bytes); }

}  // namespace quarn::store::fed
