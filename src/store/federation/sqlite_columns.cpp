/*
 * Reads SQLite columns by name for row decoders and turns stored text into times and JSON. A
 * reader asks the shared memo for the column's position, returns early if that lookup fails, and
 * otherwise passes the position to the row. The memo is state kept from row to row, so a repeated
 * name costs one comparison instead of a search. The free functions take text already read and
 * report bad content as SQLITE_MISMATCH.
 */
#include "store/federation/sqlite_columns.hpp"

#include <cstring>

#include "json/reader.hpp"
#include "store/common/time.hpp"
#include "util/fmt.hpp"

namespace quarn::store::fed {

// Slots fill from the front and are not emptied, so the first null key ends the search. The key is
// the address of the name, not its characters: equal text at two addresses takes two slots.
Result<int, SqliteError> SqliteColumnMemo::find(const SqliteRow& row, std::string_view name) {
  // A slot is trusted only while the statement still has `name` at its position: the memo outlives
  // statements, and the next one may order its columns differently.
  const int count = row.column_count();
  for (Slot& s : slots_) {
    if (s.key == name.data()) {
      if (s.index >= 0 && s.index < count && row.column_name(s.index) == name) return s.index;
      auto found = row.column_named(name);
      if (!found) return fail(std::move(found.error()));
      // Repairs the slot after a change of shape. With `name` remembered at 2 but now at 0, the
      // comparison at 2 fails, the search finds 0, and later rows match at once.
      s.index = *found;
      return *found;
    }
    if (s.key == nullptr) {
      auto found = row.column_named(name);
      if (!found) return fail(std::move(found.error()));
      // Claimed after the lookup has succeeded, so a missing column uses up no slot.
      s.key = name.data();
      s.index = *found;
      return *found;
    }
  }
  // All 24 slots belong to other names: the column is still found, but by a full lookup on each
  // call.
  return row.column_named(name);
}

SqliteError sqlite_conversion_error(int position, std::string_view column, std::string_view cause) {
  return SqliteError::make(SQLITE_MISMATCH,
                           fmt::concat("conversion failure of column ", position, " (", column, ", TEXT): ", cause));
}

// Leaves `index_` in the calling function's scope and may return from that function, so it fits
// once per body and needs a Result return type.
#define QUARN_FED_COLUMN(name)              \
  auto index_ = index(name);                \
  if (!index_) return fail(std::move(index_.error()))

Result<std::string, SqliteError> SqliteFields::text(std::string_view name) {
  QUARN_FED_COLUMN(name);
  return row_.text(*index_);
}

Result<std::string_view, SqliteError> SqliteFields::text_view(std::string_view name) {
  QUARN_FED_COLUMN(name);
  return row_.text_view(*index_);
}

Result<std::optional<std::string>, SqliteError> SqliteFields::opt_text(std::string_view name) {
  QUARN_FED_COLUMN(name);
  return row_.opt_text(*index_);
}

Result<std::optional<std::string_view>, SqliteError> SqliteFields::opt_text_view(std::string_view name) {
  QUARN_FED_COLUMN(name);
  // NULL is answered here as an empty optional; text_view below is for required text.
  if (row_.is_null(*index_)) return std::optional<std::string_view>{};
  auto v = row_.text_view(*index_);
  if (!v) return fail(std::move(v.error()));
  return std::optional<std::string_view>(*v);
}

Result<std::int64_t, SqliteError> SqliteFields::i64(std::string_view name) {
  QUARN_FED_COLUMN(name);
  return row_.i64(*index_);
}

Result<std::optional<std::int64_t>, SqliteError> SqliteFields::opt_i64(std::string_view name) {
  QUARN_FED_COLUMN(name);
  return row_.opt_i64(*index_);
}

Result<std::optional<double>, SqliteError> SqliteFields::opt_f64(std::string_view name) {
  QUARN_FED_COLUMN(name);
  return row_.opt_f64(*index_);
}

Result<std::vector<std::uint8_t>, SqliteError> SqliteFields::blob(std::string_view name) {
  QUARN_FED_COLUMN(name);
  return row_.blob(*index_);
}

Result<std::span<const std::uint8_t>, SqliteError> SqliteFields::blob_view(std::string_view name) {
  QUARN_FED_COLUMN(name);
  return row_.blob_view(*index_);
}

Result<std::optional<std::vector<std::uint8_t>>, SqliteError> SqliteFields::opt_blob(std::string_view name) {
  QUARN_FED_COLUMN(name);
  return row_.opt_blob(*index_);
}

#undef QUARN_FED_COLUMN

Result<json::Timestamp, SqliteError> sqlite_stored_time(std::string_view raw) {
  auto t = parse_stored_time(raw);
  if (!t) return fail(SqliteError::make(SQLITE_MISMATCH, std::move(t.error())));
  return json::Timestamp::from_sys_micros(*t);
}

Result<std::optional<json::Timestamp>, SqliteError> sqlite_stored_time(const std::optional<std::string_view>& raw) {
  if (!raw) return std::optional<json::Timestamp>{};
  // `*raw` is a plain string_view, so this picks the overload above and does not recurse.
  auto t = sqlite_stored_time(*raw);
  if (!t) return fail(std::move(t.error()));
  return std::optional<json::Timestamp>(*t);
}

// `position` and `column` serve the error message alone; the text is parsed as given.
Result<json::Value, SqliteError> sqlite_json_text(std::string_view text, int position, std::string_view column) {
  auto v = json::parse(text);
  if (!v) return fail(sqlite_conversion_error(position, column, v.error().message()));
  return std::move(*v);
}

}  // namespace quarn::store::fed
