/*
 * Carries one prepared statement through binding, stepping, reading and release, turning SQLite's
 * result codes into SqliteError. Values are bound before the first step, because SQLite refuses a
 * bind on a running statement until it is reset. Column reads need a current row and check the
 * stored class first, so SQLite's silent conversions do not take place. The optional readers
 * answer NULL themselves and leave the rest to their plain counterparts. Views, whether bound or
 * read, are borrowed: bound memory must outlast its use by the statement, and a view of a column
 * lasts only until the next step, reset or release.
 */
#include "store/sqlite/statement.hpp"

#include <cstring>

#include "util/fmt.hpp"

namespace quarn::store {

// Must be called straight after the failing call, since a later call on the same connection
// replaces the code and message it reads. For rc 19 (SQLITE_CONSTRAINT) and a connection code of
// 2067 (SQLITE_CONSTRAINT_UNIQUE), 2067 & 0xff is 19, so the extended code is kept. Had the
// connection held 0, plain 19 would be used.
SqliteError sqlite_error(sqlite3* db, int rc) {
  int extended = db ? sqlite3_extended_errcode(db) : rc;
  // The connection's code belongs to the failing call only when both name the same primary code.
  if ((extended & 0xff) != (rc & 0xff)) extended = rc;
  // The connection's text is used only if its own code agrees with the failure; otherwise, or
  // without a connection, SQLite's generic text for rc stands in.
  std::string message = db && (extended & 0xff) == (sqlite3_errcode(db) & 0xff) ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return SqliteError{extended & 0xff, extended, std::move(message)};
}

std::string_view sqlite_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    case SQLITE_NULL: return "Null";
    default: return "Unknown";
  }
}

// Emptying the source makes its destructor a no-op, so the handle is released once.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), in_use_(std::exchange(other.in_use_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is given up before the new one is taken. Without the
    // self-assignment test this would release the very handle being assigned.
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    in_use_ = std::exchange(other.in_use_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() { release(); }

// The flag pointer tells who owns the handle: with one, the statement goes back for reuse and the
// flag is lowered last, after the cleaning; without one, it is finalized here.
void SqliteStatement::release() noexcept {
  if (!stmt_) return;
  if (in_use_) {
    // Back to the cache clean: no pending rows, no bytes of the caller still referenced.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  // Both pointers are cleared so that a second call, such as the destructor's after an assignment,
  // returns at once.
  stmt_ = nullptr;
  in_use_ = nullptr;
}

std::string_view SqliteStatement::sql() const {
  // The text belongs to the statement, so the view must not outlive it.
  const char* s = sqlite3_sql(stmt_);
  return s ? std::string_view(s) : std::string_view();
}

// ---- binding ----------------------------------------------------------------------------------

Result<void, SqliteError> SqliteStatement::check_bind(int rc) const {
  // Typical failures are an index outside the statement's parameters (SQLITE_RANGE) and a bind
  // while the statement is running (SQLITE_MISUSE).
  if (rc == SQLITE_OK) return {};
  return fail(sqlite_error(sqlite3_db_handle(stmt_), rc));
}

Result<void, SqliteError> SqliteStatement::bind(int index, std::nullptr_t) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

// SQLITE_STATIC makes SQLite keep the pointer without copying, so the caller's characters must
// stay in place until the parameter is rebound, cleared or released. The size is passed, so no
// terminator is needed.
Result<void, SqliteError> SqliteStatement::bind(int index, std::string_view text) {
  // A non-null pointer even for the empty text, so it binds '' and not NULL.
  const char* data = text.data() ? text.data() : "";
  return check_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

// The argument may be a temporary, so SQLITE_TRANSIENT has SQLite take its own copy before this
// returns.
Result<void, SqliteError> SqliteStatement::bind(int index, std::string&& text) {
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void, SqliteError> SqliteStatement::bind(int index, const char* text) {
  // A null pointer means NULL here, whereas a string_view without data binds the empty text.
  if (!text) return bind(index, nullptr);
  return bind(index, std::string_view(text));
}

// SQLite stores a NaN bound this way as NULL.
Result<void, SqliteError> SqliteStatement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Result<void, SqliteError> SqliteStatement::bind(int index, std::span<const std::uint8_t> blob) {
  // SQLite binds NULL for a null blob pointer, so an empty span borrows this byte's address to
  // become a zero-length BLOB. It is static because SQLite keeps the pointer after the call.
  static const std::uint8_t kEmpty = 0;
  const void* data = blob.data() ? static_cast<const void*>(blob.data()) : &kEmpty;
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_STATIC));
}

Result<void, SqliteError> SqliteStatement::bind(int index, std::vector<std::uint8_t>&& blob) {
  static const std::uint8_t kEmpty = 0;
  const void* data = blob.empty() ? static_cast<const void*>(&kEmpty) : blob.data();
  // Copied for the same reason as the rvalue string: the vector may be gone before the statement
  // runs.
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT));
}

// The held value is visited as const, so the copying rvalue overloads are not chosen, and `value`
// has to outlive the statement's use of it.
Result<void, SqliteError> SqliteStatement::bind(int index, const SqlValue& value) {
  return std::visit(
      [&](const auto& v) -> Result<void, SqliteError> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return bind(index, nullptr);
        } else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
          return bind(index, std::span<const std::uint8_t>(v));
        } else {
          return bind(index, v);
        }
      },
      value);
}

Result<void, SqliteError> SqliteStatement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

// Binds nothing and only builds the failure, naming the parameter by its one-based index.
Result<void, SqliteError> SqliteStatement::integer_out_of_range(int index) const {
  return fail(SqliteError::make(SQLITE_MISMATCH, fmt::concat("parameter ", index, ": integer out of range for a 64-bit signed value")));
}

// SQLite numbers parameters from 1, so values[0] goes to ?1 and values[2] to ?3. The first failure
// ends the loop with the earlier values still bound, and parameters beyond the list keep what they
// had.
Result<void, SqliteError> SqliteStatement::bind_values(std::span<const SqlValue> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto r = bind(static_cast<int>(i + 1), values[i]); !r) return r;
  }
  return {};
}

// The name includes its prefix character, as in ":id". SQLite answers 0 for an unknown name, which
// is free to mean that because real indexes start at 1.
std::optional<int> SqliteStatement::parameter_index(const char* name) const {
  int index = sqlite3_bind_parameter_index(stmt_, name);
  if (index == 0) return std::nullopt;
  return index;
}

// ---- running ----------------------------------------------------------------------------------

Result<bool, SqliteError> SqliteStatement::step() {
  // True means a row is ready to read, false that the statement has ended. Stepping again
  // invalidates text and blob views taken from the previous row.
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(sqlite3_db_handle(stmt_), rc));
}

Result<std::int64_t, SqliteError> SqliteStatement::run() {
  // Rows are discarded, but stepping has to go on to SQLITE_DONE: outside an explicit transaction
  // a write commits as the statement completes, and a failure there must be seen.
  for (;;) {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) continue;
    if (rc == SQLITE_DONE) break;
    return fail(sqlite_error(sqlite3_db_handle(stmt_), rc));
  }
  // A read-only statement changes nothing, whatever the connection's last write was.
  if (sqlite3_stmt_readonly(stmt_)) return std::int64_t{0};
  // Counts the rows changed directly by the statement, not those changed by triggers or foreign
  // key actions.
  return sqlite3_changes64(sqlite3_db_handle(stmt_));
}

// Meant for a statement standing on a row whose values have already been copied out, as the
// session's one() does: a write has no current row afterwards. Called after SQLITE_DONE, the step
// would start the statement anew.
Result<void, SqliteError> SqliteStatement::finish() {
  // A read has nothing to commit, so its remaining rows are left unread.
  if (sqlite3_stmt_readonly(stmt_)) return {};
  // The changes were all made at the first step; the rest of a RETURNING list is read from memory.
  for (;;) {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) continue;
    if (rc == SQLITE_DONE) return {};
    return fail(sqlite_error(sqlite3_db_handle(stmt_), rc));
  }
}

// Rewinds the statement but keeps its bindings, so it can run again with the same values;
// clear_bindings() sets them to NULL.
void SqliteStatement::reset() { sqlite3_reset(stmt_); }
void SqliteStatement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

// ---- reading ----------------------------------------------------------------------------------

std::string_view SqliteStatement::column_name(int column) const {
  // SQLite answers null for a bad index or when memory runs out; both become an empty name.
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? std::string_view(name) : std::string_view();
}

// The comparison is exact, including case, and the leftmost of several equal names wins.
std::optional<int> SqliteStatement::column_index(std::string_view name) const {
  int n = column_count();
  for (int i = 0; i < n; ++i) {
    if (column_name(i) == name) return i;
  }
  return std::nullopt;
}

Result<int, SqliteError> SqliteStatement::column_named(std::string_view name) const {
  // Turns absence into a failure, for callers to whom a missing column is an error.
  if (auto index = column_index(name)) return *index;
  return fail(SqliteError::make(SQLITE_RANGE, fmt::concat("no result column named ", name)));
}

SqliteError SqliteStatement::column_error(int column, std::string_view what) const {
  // For column 2 named age, i32() produces "column 2 (age): value 3000000000 out of range for a
  // 32-bit integer".
  return SqliteError::make(SQLITE_MISMATCH, fmt::concat("column ", column, " (", column_name(column), "): ", what));
}

// The stored class, the zero-based position and the name: "Invalid column type Text at index: 3, name: n".
SqliteError SqliteStatement::wrong_type(int column) const {
  return SqliteError::make(SQLITE_MISMATCH, fmt::concat("Invalid column type ", sqlite_type_name(column_type(column)),
                                                        " at index: ", column, ", name: ", column_name(column)));
}

// A TEXT value whose bytes are not UTF-8, with where they stop being so: "Conversion error from
// type Text at index: 2, invalid utf-8 sequence of 1 bytes from index 5".
SqliteError SqliteStatement::not_utf8(int column, std::string_view text) const {
  const auto fault = utf8::first_fault(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return SqliteError::make(SQLITE_MISMATCH, fmt::concat("Conversion error from type ", sqlite_type_name(SQLITE_TEXT),
                                                        " at index: ", column, ", ",
                                                        fault ? utf8::fault_message(*fault) : "invalid utf-8"));
}

// SQLite itself answers NULL for a bad index or a missing row, which the optional readers would
// take for a stored NULL, so both are refused first.
Result<void, SqliteError> SqliteStatement::check_column(int column) const {
  int n = column_count();
  if (column < 0 || column >= n || sqlite3_data_count(stmt_) == 0) {
    // "No current row" is kept for a valid index before the first row or after the last. Index 3
    // of 3 columns is reported as out of range, row or not.
    return fail(SqliteError::make(
        SQLITE_RANGE, sqlite3_data_count(stmt_) == 0 && column >= 0 && column < n
                          ? fmt::concat("column ", column, ": no current row")
                          : fmt::concat("column index ", column, " out of range (", n, " columns)")));
  }
  return {};
}

Result<std::string_view, SqliteError> SqliteStatement::text_view(int column) const {
  if (auto c = check_column(column); !c) return fail(std::move(c.error()));
  sqlite3_value* value = sqlite3_column_value(stmt_, column);
  // Tested before the text is fetched, because fetching would convert: an INTEGER 5 would come
  // back as "5".
  if (sqlite3_value_type(value) != SQLITE_TEXT) return fail(wrong_type(column));
  const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
  // The length is asked for after the text, so it measures the UTF-8 form just fetched, and zero
  // bytes within the value are kept.
  std::string_view text(data ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
  if (!is_valid_utf8(text)) return fail(not_utf8(column, text));
  return text;
}

Result<std::string, SqliteError> SqliteStatement::text(int column) const {
  auto v = text_view(column);
  if (!v) return fail(std::move(v.error()));
  // The copy frees the result from the row, so it remains valid after the next step.
  return std::string(*v);
}

Result<std::optional<std::string>, SqliteError> SqliteStatement::opt_text(int column) const {
  // Checked ahead of is_null so that a missing row is a failure and not an empty optional.
  if (auto c = check_column(column); !c) return fail(std::move(c.error()));
  if (is_null(column)) return std::optional<std::string>{};
  auto v = text_view(column);
  if (!v) return fail(std::move(v.error()));
  return std::optional<std::string>(std::string(*v));
}

Result<std::int64_t, SqliteError> SqliteStatement::i64(int column) const {
  if (auto c = check_column(column); !c) return fail(std::move(c.error()));
  // One lookup of the column's value serves both the type check and the read.
  sqlite3_value* value = sqlite3_column_value(stmt_, column);
  // A REAL is refused even when it is whole: 5.0 is not read as 5.
  if (sqlite3_value_type(value) != SQLITE_INTEGER) return fail(wrong_type(column));
  return static_cast<std::int64_t>(sqlite3_value_int64(value));
}

Result<std::optional<std::int64_t>, SqliteError> SqliteStatement::opt_i64(int column) const {
  if (auto c = check_column(column); !c) return fail(std::move(c.error()));
  if (is_null(column)) return std::optional<std::int64_t>{};
  auto v = i64(column);
  if (!v) return fail(std::move(v.error()));
  return std::optional<std::int64_t>(*v);
}

Result<std::int32_t, SqliteError> SqliteStatement::i32(int column) const {
  auto v = i64(column);
  if (!v) return fail(std::move(v.error()));
  // Compared while still 64 bits wide, since narrowing first would lose the excess: 2147483647
  // passes and 2147483648 fails.
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return fail(column_error(column, fmt::concat("value ", *v, " out of range for a 32-bit integer")));
  }
  return static_cast<std::int32_t>(*v);
}

Result<std::optional<std::int32_t>, SqliteError> SqliteStatement::opt_i32(int column) const {
  if (auto c = check_column(column); !c) return fail(std::move(c.error()));
  // NULL has to be caught here, because i32() would report it as a wrong type.
  if (is_null(column)) return std::optional<std::int32_t>{};
  auto v = i32(column);
  if (!v) return fail(std::move(v.error()));
  return std::optional<std::int32_t>(*v);
}

Result<bool, SqliteError> SqliteStatement::boolean(int column) const {
  auto v = i64(column);
  if (!v) return fail(std::move(v.error()));
  // SQLite has no boolean class: 0 is false and other integers, such as 2 or -1, are true. The
  // text 'true' already failed in i64().
  return *v != 0;
}

Result<std::optional<bool>, SqliteError> SqliteStatement::opt_boolean(int column) const {
  if (auto c = check_column(column); !c) return fail(std::move(c.error()));
  if (is_null(column)) return std::optional<bool>{};
  auto v = boolean(column);
  if (!v) return fail(std::move(v.error()));
  return std::optional<bool>(*v);
}

Result<double, SqliteError> SqliteStatement::f64(int column) const {
  if (auto c = check_column(column); !c) return fail(std::move(c.error()));
  sqlite3_value* value = sqlite3_column_value(stmt_, column);
  int type = sqlite3_value_type(value);
  if (type == SQLITE_FLOAT) return sqlite3_value_double(value);
  // Whole numbers may be stored as INTEGER, so they are accepted too. Beyond 2^53 the conversion
  // rounds: 9007199254740993 becomes 9007199254740992.
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_value_int64(value));
  return fail(wrong_type(column));
}

Result<std::optional<double>, SqliteError> SqliteStatement::opt_f64(int column) const {
  if (auto c = check_column(column); !c) return fail(std::move(c.error()));
  if (is_null(column)) return std::optional<double>{};
  auto v = f64(column);
  if (!v) return fail(std::move(v.error()));
  return std::optional<double>(*v);
}

Result<std::span<const std::uint8_t>, SqliteError> SqliteStatement::blob_view(int column) const {
  if (auto c = check_column(column); !c) return fail(std::move(c.error()));
  // TEXT is refused here; SQLite would otherwise hand out its bytes as a blob.
  if (column_type(column) != SQLITE_BLOB) return fail(wrong_type(column));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  // SQLite gives a null pointer for a zero-length BLOB, so this is an empty value and not a
  // failure.
  if (!data) return std::span<const std::uint8_t>();
  return std::span<const std::uint8_t>(data, size);
}

Result<std::vector<std::uint8_t>, SqliteError> SqliteStatement::blob(int column) const {
  auto v = blob_view(column);
  if (!v) return fail(std::move(v.error()));
  // Owns its bytes, unlike the view, and can be kept across steps.
  return std::vector<std::uint8_t>(v->begin(), v->end());
}

Result<std::optional<std::vector<std::uint8_t>>, SqliteError> SqliteStatement::opt_blob(int column) const {
  if (auto c = check_column(column); !c) return fail(std::move(c.error()));
  // NULL gives an empty optional, while a zero-length BLOB gives an optional holding an empty
  // vector.
  if (is_null(column)) return std::optional<std::vector<std::uint8_t>>{};
  auto v = blob(column);
  if (!v) return fail(std::move(v.error()));
  return std::optional<std::vector<std::uint8_t>>(std::move(*v));
}

}  // namespace quarn::store
