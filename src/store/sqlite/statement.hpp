// A prepared SQLite statement: binding, stepping and strict typed reads of the current row.
//
// A statement comes from SqliteLease::prepare (cached by SQL text, reset and cleared when it is
// dropped) or SqliteLease::prepare_fresh (finalized when dropped). It must be dropped before the
// lease that made it.
//
// Parameters are 1-based: "?N" binds at N, bare "?" at its position. Text and blobs passed as
// views or lvalues are bound without a copy: the bytes must outlive the statement's use (until it
// is stepped to the end, reset or dropped). Rvalue strings and vectors are copied into SQLite.
//
// Reads are strict on the stored type and never convert: TEXT must be valid UTF-8, integers must
// be INTEGER, a float read takes REAL and widens INTEGER, a blob must be BLOB; NULL only through
// the optional forms. Each failure names the column by position and name.
#pragma once

#include "util/utf8.hpp"

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <sqlite3.h>

#include "store/sqlite/error.hpp"
#include "util/result.hpp"

namespace quarn::store {

class SqliteConnection;

// An owned value for parameter lists that are assembled at run time.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
inline bool is_valid_utf8(std::string_view text) { return utf8::is_valid(text); }

// The name of a SQLite storage class as a failed read names it: "Integer", "Real", "Text", "Blob", "Null".
std::string_view sqlite_type_name(int type);

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  sqlite3_stmt* handle() const { return stmt_; }
  std::string_view sql() const;

  // True after a failed step when the failure was SQLite preparing the statement again for a
  // schema that changed since it was prepared (a table or column it names is gone): the statement
  // then stays expired, where a successful re-prepare leaves a statement that is not. Only the
  // first step of a run can prepare again.
  bool reprepare_failed() const { return sqlite3_expired(stmt_) != 0; }

  // ---- binding ------------------------------------------------------------------------------
  int parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

  Result<void, SqliteError> bind(int index, std::nullptr_t);
  Result<void, SqliteError> bind(int index, std::nullopt_t) { return bind(index, nullptr); }
  Result<void, SqliteError> bind(int index, std::string_view text);       // no copy
  Result<void, SqliteError> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void, SqliteError> bind(int index, std::string&& text);          // copied
  Result<void, SqliteError> bind(int index, const char* text);            // no copy; nullptr binds NULL
  Result<void, SqliteError> bind(int index, double value);
  Result<void, SqliteError> bind(int index, std::span<const std::uint8_t> blob);  // no copy
  Result<void, SqliteError> bind(int index, const std::vector<std::uint8_t>& blob) {
    return bind(index, std::span<const std::uint8_t>(blob));
  }
  Result<void, SqliteError> bind(int index, std::vector<std::uint8_t>&& blob);    // copied
  Result<void, SqliteError> bind(int index, const SqlValue& value);               // no copy

  // Integers of any width; bool binds 0/1. Unsigned values above i64 are refused.
  template <std::integral T>
  Result<void, SqliteError> bind(int index, T value) {
    if constexpr (std::is_same_v<T, bool>) {
      return bind_int64(index, value ? 1 : 0);
    } else if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max())) return integer_out_of_range(index);
      return bind_int64(index, static_cast<std::int64_t>(value));
    } else {
      return bind_int64(index, static_cast<std::int64_t>(value));
    }
  }

  // An absent optional binds NULL.
  template <class T>
  Result<void, SqliteError> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }

  // Binds ?1..?N from the arguments in order, without copies.
  template <class... A>
  Result<void, SqliteError> bind_all(const A&... args) {
    Result<void, SqliteError> r{};
    if constexpr (sizeof...(A) > 0) {
      int index = 0;
      (void)((r = bind(++index, args), static_cast<bool>(r)) && ...);
    }
    return r;
  }

  // Binds ?1..?N from a run-time list, without copies.
  Result<void, SqliteError> bind_values(std::span<const SqlValue> values);

  // The 1-based index of a named parameter (":name", "@name", "$name", "?N"), if present.
  std::optional<int> parameter_index(const char* name) const;

  // ---- running --------------------------------------------------------------------------------
  // Advances by one row: true when a row is current, false at the end.
  Result<bool, SqliteError> step();
  // Steps to the end, ignoring rows; answers the rows changed by this statement.
  Result<std::int64_t, SqliteError> run();
  // Ends a statement whose caller wants no more of its rows. A statement that writes (an INSERT,
  // UPDATE or DELETE with RETURNING) is stepped to its end: outside a transaction its commit runs
  // only there, and a commit that fails (a full disk, a deferred constraint) rolls the write back,
  // so the rows already read describe nothing stored. Dropping the statement would commit in its
  // reset instead, whose answer nobody reads. A read is left where it is. Answers that failure.
  Result<void, SqliteError> finish();
  // Back to the first row, keeping the bindings.
  void reset();
  void clear_bindings();

  // ---- reading the current row -----------------------------------------------------------------
  int column_count() const { return sqlite3_column_count(stmt_); }
  std::string_view column_name(int column) const;
  std::optional<int> column_index(std::string_view name) const;
  // The position of the result column `name`, for reads by name: row.text(*row.column_named("k")).
  Result<int, SqliteError> column_named(std::string_view name) const;
  // The stored type of the column in the current row (SQLITE_INTEGER, ..., SQLITE_NULL).
  int column_type(int column) const { return sqlite3_column_type(stmt_, column); }
  bool is_null(int column) const { return column_type(column) == SQLITE_NULL; }

  Result<std::string, SqliteError> text(int column) const;
  // Valid until the next step, reset or drop.
  Result<std::string_view, SqliteError> text_view(int column) const;
  Result<std::optional<std::string>, SqliteError> opt_text(int column) const;
  // The bytes of a TEXT value of the current row, NOT checked as UTF-8: for a reader that accepts
  // ASCII alone and reads anything else through text_view. None when there is no such column or
  // row or the value is not TEXT (text_view then names the failure). Valid as text_view's.
  std::optional<std::string_view> text_bytes(int column) const {
    if (column < 0 || column >= sqlite3_data_count(stmt_)) return std::nullopt;
    sqlite3_value* value = sqlite3_column_value(stmt_, column);
    if (sqlite3_value_type(value) != SQLITE_TEXT) return std::nullopt;
    const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return std::string_view(data ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
  }
  // The number of columns of the current row: 0 when no row is current.
  int data_count() const { return sqlite3_data_count(stmt_); }
  // A value of the current row, for readers of many columns that check data_count() once: its
  // type (SQLITE_TEXT, SQLITE_NULL, ...) and, for TEXT, its bytes NOT checked as UTF-8 (valid as
  // text_view's). `column` must be below data_count(); nothing is checked here.
  struct CellBytes {
    int type;
    std::string_view text;
  };
  [[gnu::always_inline]] CellBytes cell_in_row(int column) const {
    sqlite3_value* value = sqlite3_column_value(stmt_, column);
    const int type = sqlite3_value_type(value);
    if (type != SQLITE_TEXT) return {type, {}};
    const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return {type, std::string_view(data ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(value)))};
  }
  // What text_view answers for a sound value, the value looked up once and no error built: the
  // bytes of a TEXT value that is valid UTF-8; none for anything else, which text_view then names.
  std::optional<std::string_view> valid_text(int column) const {
    auto t = text_bytes(column);
    if (!t || !is_valid_utf8(*t)) return std::nullopt;
    return t;
  }

  Result<std::int64_t, SqliteError> i64(int column) const;
  Result<std::optional<std::int64_t>, SqliteError> opt_i64(int column) const;
  Result<std::int32_t, SqliteError> i32(int column) const;
  Result<std::optional<std::int32_t>, SqliteError> opt_i32(int column) const;
  // INTEGER 0 is false, any other INTEGER true.
  Result<bool, SqliteError> boolean(int column) const;
  Result<std::optional<bool>, SqliteError> opt_boolean(int column) const;

  Result<double, SqliteError> f64(int column) const;
  Result<std::optional<double>, SqliteError> opt_f64(int column) const;

  Result<std::vector<std::uint8_t>, SqliteError> blob(int column) const;
  // Valid until the next step, reset or drop.
  Result<std::span<const std::uint8_t>, SqliteError> blob_view(int column) const;
  Result<std::optional<std::vector<std::uint8_t>>, SqliteError> opt_blob(int column) const;

 private:
  friend class SqliteLease;
  SqliteStatement(sqlite3_stmt* stmt, bool* in_use_flag) : stmt_(stmt), in_use_(in_use_flag) {}

  Result<void, SqliteError> bind_int64(int index, std::int64_t value);
  Result<void, SqliteError> integer_out_of_range(int index) const;
  Result<void, SqliteError> check_bind(int rc) const;
  SqliteError column_error(int column, std::string_view what) const;
  Result<void, SqliteError> check_column(int column) const;
  SqliteError wrong_type(int column) const;
  SqliteError not_utf8(int column, std::string_view text) const;
  void release() noexcept;

  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;  // the cache's flag for a cached statement; nullptr: owned, finalized on drop
};

// A row is the statement positioned on it.
using SqliteRow = SqliteStatement;

}  // namespace quarn::store
