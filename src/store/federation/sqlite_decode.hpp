// How the federation tables' rows read on SQLite: the wording the one SQLite decoder of the column
// descriptions (store/sqlite/table_rows.hpp) takes for them, and that decoder under the name these
// tables' decoders call.
//
// A federation table's failure is the row interface's own error (SqliteError), unchanged: a column
// that is missing or of another storage type, text that is not UTF-8, a stored time that reads as
// neither RFC 3339 nor SQLite's own form ("datetime parse: {} (raw={})"), or a conversion failure
// of a column's position carrying the reader's message. Columns are found by name once per
// statement shape and re-checked with one name comparison on every row.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "store/common/row_columns.hpp"
#include "store/federation/sqlite_columns.hpp"
#include "store/sqlite/table_rows.hpp"

namespace quarn::store::fed {

// The federation tables' Wording (see rows::TableStoreWording for what one has).
struct FederationSqliteWording {
  using Error = SqliteError;
  static constexpr bool kByName = true;

  template <class C>
  static Error read_failure(std::string_view, const C&, const SqliteError& e) {
    return e;
  }
  template <class C>
  static Result<json::Timestamp, Error> time(std::string_view, const C&, std::string_view text) {
    return sqlite_stored_time(text);
  }
  template <class C, class At>
  static Error json_failure(std::string_view, const C& c, At&& at, std::string_view, std::string_view message) {
    return sqlite_conversion_error(at(), c.name, message);
  }
  template <class C, class At>
  static Error conversion_failure(std::string_view, const C& c, At&& at, std::string_view message) {
    return sqlite_conversion_error(at(), c.name, message);
  }
  template <class C, class At>
  static Error word_failure(std::string_view, const C& c, At&& at, std::string_view text) {
    return sqlite_conversion_error(at(), c.name, rows::word_failure(typename C::codec{}, c.name, text));
  }
  // The row interface's own refusal of a value that is neither REAL nor INTEGER.
  template <class C>
  static Error not_a_number(std::string_view, const C&, const SqliteRow& row, int at) {
    return row.f64(at).error();
  }
};

// The record of the current row: `Steps` (by default every column read whole, in the description's
// order) run in order over `Columns`; the first failing step's error, unchanged, is the answer.
template <const auto& Columns, const auto& Steps = rows::kWholeSteps<Columns>>
Result<rows::record_of<Columns>, SqliteError> sqlite_decode(const SqliteRow& row) {
  return rows::sqlite_decode<Columns, Steps, FederationSqliteWording>(row);
}

}  // namespace quarn::store::fed
