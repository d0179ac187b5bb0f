// The one SQLite decoder and row-to-JSON page writer of the table stores' column descriptions
// (store/common/row_columns.hpp). Column i of a description is read at position i of the
// statement: the statements select the description's columns in its order.
//
// The decoder runs a table's steps in order, each reading or converting one column into the
// record, and ends at the first failure: a column's read names the column ("decode <column>: ..."),
// a stored time that does not parse fails as every stored time does, a JSON text as every JSON
// column does.
//
// The page writer appends each row as the record writer (json::encode) writes the record the
// decoder reads from it, without building the record, for the rows that hold the forms the store
// writes (texts of TEXT type and UTF-8, integers of INTEGER type, a known word, times in the
// store's own form, JSON texts that write_reparsed copies). Any other row is decoded and written,
// which also gives a broken row its decoder's failure. This is the one place the page writer is
// chosen over decoding and writing; with the shadow checks on, every row it writes is also decoded
// and written, and the two texts must be the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "errors/table_store.hpp"
#include "json/reparse.hpp"
#include "json/time.hpp"
#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/common/row_columns.hpp"
#include "store/common/row_json.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/statement.hpp"
#include "util/shadow.hpp"
#include "util/utf8.hpp"
#include "util/gcc12_false_positive.hpp"

namespace quarn::store::rows {
namespace sqlite_detail {

using errors::TableStoreError;
using Done = Result<void, TableStoreError>;

// What a fetch leaves for its finish: the stored text, and whether the column held one.
struct Staged {
  std::string_view text;
  bool present = false;
};

template <class C>
TableStoreError column_failure(std::string_view domain, const C& c, const SqliteError& e) {
  return column_decode_error(domain, c.name, e.message);
}

// Reads the stored form of column `c` at `at`; codecs without a later conversion fill the member.
template <class C>
Done fetch(const SqliteRow& row, int at, std::string_view domain, const C& c, typename C::record& r, Staged& s) {
  using Codec = typename C::codec;
  auto& m = r.*c.member;
  if constexpr (std::is_same_v<Codec, Text>) {
    auto v = row.text_view(at);
    if (!v) return fail(column_failure(domain, c, v.error()));
    m = std::string(*v);
  } else if constexpr (std::is_same_v<Codec, OptText>) {
    if (row.is_null(at)) return {};
    auto v = row.text_view(at);
    if (!v) return fail(column_failure(domain, c, v.error()));
    m = std::string(*v);
  } else if constexpr (std::is_same_v<Codec, Time> || std::is_same_v<Codec, Json>) {
    auto v = row.text_view(at);
    if (!v) return fail(column_failure(domain, c, v.error()));
    s = Staged{*v, true};
  } else if constexpr (std::is_same_v<Codec, OptTime> || std::is_same_v<Codec, OptJson>) {
    if (row.is_null(at)) return {};
    auto v = row.text_view(at);
    if (!v) return fail(column_failure(domain, c, v.error()));
    s = Staged{*v, true};
  } else if constexpr (std::is_same_v<Codec, Int32>) {
    auto v = row.i32(at);
    if (!v) return fail(column_failure(domain, c, v.error()));
    m = *v;
  } else if constexpr (std::is_same_v<Codec, Bool>) {
    auto v = row.i64(at);
    if (!v) return fail(column_failure(domain, c, v.error()));
    m = *v != 0;
  } else if constexpr (std::is_same_v<Codec, OptF64>) {
    if (row.is_null(at)) return {};
    const int type = row.column_type(at);
    if (type == SQLITE_INTEGER) {
      auto v = row.i64(at);
      if (!v) return fail(column_failure(domain, c, v.error()));
      m = static_cast<double>(*v);
      return {};
    }
    if (type != SQLITE_FLOAT) {
      return fail(column_failure(domain, c, SqliteError::make(SQLITE_MISMATCH, "value is not a number")));
    }
    auto v = row.f64(at);
    if (!v) return fail(column_failure(domain, c, v.error()));
    m = *v;
  } else if constexpr (is_word<Codec>) {
    auto v = row.text_view(at);
    if (!v) return fail(column_failure(domain, c, v.error()));
    auto word = parse_word(Codec{}, *v);
    if (!word) return fail(TableStoreError::backend(domain, word_failure(Codec{}, c.name, *v)));
    m = *word;
  } else {
    static_assert(sizeof(Codec) == 0, "no SQLite reading for this codec");
  }
  return {};
}

// Converts what fetch kept into the member.
template <class C>
Done finish(std::string_view domain, const C& c, typename C::record& r, const Staged& s) {
  using Codec = typename C::codec;
  auto& m = r.*c.member;
  if constexpr (std::is_same_v<Codec, Time> || std::is_same_v<Codec, OptTime>) {
    if (!s.present) return {};
    json::Timestamp at;
    std::string_view own_form;
    if (auto ok = row_json::read_time(domain, s.text, at, own_form); !ok) return ok;
    m = at;
  } else if constexpr (std::is_same_v<Codec, Json> || std::is_same_v<Codec, OptJson>) {
    if (!s.present) return {};
    auto v = decode_json_column(domain, s.text);
    if (!v) return fail(std::move(v.error()));
    m = std::move(*v);
  }
  return {};
}

template <const auto& D, const auto& Steps, std::size_t S>
Done run_step(const SqliteRow& row, record_of<D>& r, Staged* staged) {
  constexpr Step step = Steps[S];
  constexpr std::size_t i = column_index(D.columns, step.name);
  static_assert(i != kNoColumn, "a step names a column the description does not have");
  const auto& c = std::get<i>(D.columns);
  if constexpr (step.phase == Phase::Fetch) return fetch(row, static_cast<int>(i), D.domain, c, r, staged[i]);
  if constexpr (step.phase == Phase::Finish) return finish(D.domain, c, r, staged[i]);
  if constexpr (step.phase == Phase::Whole) {
    if (auto ok = fetch(row, static_cast<int>(i), D.domain, c, r, staged[i]); !ok) return ok;
    return finish(D.domain, c, r, staged[i]);
  }
}

// ---- the page writer's codecs ----------------------------------------------------------------------

// One value of the current row, looked up once.
struct Cell {
  int type;
  sqlite3_value* value;
  std::string_view text() const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return {data ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(value))};
  }
};

// Field `F` written from its column as the record writer writes the decoded member; false (with
// any part written) when the stored value is not a form this copies exactly.
template <const auto& D, std::size_t F>
bool write_field(sqlite3_stmt* stmt, std::string& out) {
  using W = WrittenField<D, F>;
  static_assert((W::field.flags & json::kSkipIfDefault) == 0,
                "the table stores' page writers write every member and leave out only an empty optional");
  using Codec = typename W::codec;
  sqlite3_value* value = sqlite3_column_value(stmt, static_cast<int>(W::column));
  const Cell cell{sqlite3_value_type(value), value};
  if (cell.type == SQLITE_NULL && is_optional_codec<Codec>) return true;
  row_json::member_name(out, W::field.name);
  if constexpr (std::is_same_v<Codec, Int32>) {
    if (cell.type != SQLITE_INTEGER) return false;
    const std::int64_t n = sqlite3_value_int64(value);
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) return false;
    row_json::append_int(out, n);
    return true;
  } else if constexpr (std::is_same_v<Codec, Bool>) {
    if (cell.type != SQLITE_INTEGER) return false;
    out.append(sqlite3_value_int64(value) != 0 ? "true" : "false");
    return true;
  } else if constexpr (std::is_same_v<Codec, OptF64>) {
    // Numbers are written by the record writer alone: the row is decoded.
    return false;
  } else {
    if (cell.type != SQLITE_TEXT) return false;
    const std::string_view text = cell.text();
    if constexpr (std::is_same_v<Codec, Text> || std::is_same_v<Codec, OptText>) {
      // The UTF-8 check of the decoder's text_view, made while the text is copied.
      return row_json::utf8_string(out, text);
    } else if constexpr (is_word<Codec>) {
      auto word = parse_word(Codec{}, text);
      if (!word) return false;
      json::encode_into(out, *word);
      return true;
    } else if constexpr (std::is_same_v<Codec, Time> || std::is_same_v<Codec, OptTime>) {
      std::string_view own_form;
      if (!row_json::check_own_time_form(text, own_form)) return false;
      char buf[row_json::kOwnTimeRoom];
      char* end = row_json::own_time_value(buf, own_form);
      out.append(buf, static_cast<std::size_t>(end - buf));
      return true;
    } else if constexpr (std::is_same_v<Codec, Json> || std::is_same_v<Codec, OptJson>) {
      // A JSON text that is not UTF-8 fails the decoder's text_view.
      if (!row_json::is_plain_ascii(text) && !utf8::is_valid(text)) return false;
      return json::write_reparsed(out, text);
    } else {
      static_assert(sizeof(Codec) == 0, "the page writer has no copy of this codec");
    }
  }
}

// The row's object, its members in the record writer's order; false as write_field.
template <const auto& D>
bool write_row(sqlite3_stmt* stmt, std::string& out) {
  using Record = record_of<D>;
  constexpr std::size_t fields = std::tuple_size_v<std::decay_t<decltype(json::Describe<Record>::def.fields)>>;
  const std::size_t open = out.size();
  const bool ok = [&]<std::size_t... F>(std::index_sequence<F...>) {
    return (write_field<D, F>(stmt, out) && ...);
  }(std::make_index_sequence<fields>{});
  if (!ok) return false;
  // Every member was written after a comma: the first one opens the object instead.
  out[open] = '{';
  out.push_back('}');
  return true;
}

}  // namespace sqlite_detail

// The record of the current row: `Steps` run in order over the description `D`; the first failing
// step's error is the answer.
template <const auto& D, const auto& Steps>
Result<record_of<D>, errors::TableStoreError> sqlite_decode(const SqliteRow& row) {
  namespace d = sqlite_detail;
  static_assert(covers_once(D.columns, Steps), "the steps must read every column exactly once");
  record_of<D> r;
  d::Staged staged[count_of<D>]{};
  d::Done done{};
  [&]<std::size_t... S>(std::index_sequence<S...>) {
    (void)([&] {
      auto step = d::run_step<D, Steps, S>(row, r, staged);
      if (step) return true;
      done = std::move(step);
      return false;
    }() && ...);
  }(std::make_index_sequence<std::size(Steps)>{});
  if (!done) return fail(std::move(done.error()));
  return r;
}

// Appends the current row to a listing as the record writer writes its decoded record (see the
// header comment), keeping the row's cursor time and id for the page's cursor. `shadow_path` names
// the writer in a shadow-check failure.
template <const auto& D, const auto& Steps>
Result<void, errors::TableStoreError> sqlite_append_row(const SqliteRow& row, row_json::Listed& listed,
                                                        std::string_view shadow_path) {
  namespace d = sqlite_detail;
  constexpr std::size_t time_column = column_index(D.columns, D.cursor_time);
  constexpr std::size_t id_column = column_index(D.columns, D.cursor_id);
  static_assert(time_column != kNoColumn && id_column != kNoColumn, "the cursor's columns are described");
  std::string& out = listed.items;
  const std::size_t mark = out.size();
  if (listed.count > 0) out.push_back(',');
  const std::size_t row_at = out.size();
  sqlite3_stmt* stmt = row.handle();
  json::Timestamp cursor_time;
  std::string_view own_form;
  // A row read past its end, or of another statement shape, is decoded (and fails there).
  if (sqlite3_data_count(stmt) == static_cast<int>(count_of<D>) &&
      row.column_type(static_cast<int>(time_column)) == SQLITE_TEXT &&
      row_json::read_own_time_form(row.text_bytes(static_cast<int>(time_column)).value_or(std::string_view{}),
                                   cursor_time, own_form) &&
      d::write_row<D>(stmt, out)) {
    if (shadow::kEnabled) {
      auto record = sqlite_decode<D, Steps>(row);
      std::string general;
      if (record) json::encode_into(general, *record);
      shadow::expect_same(shadow_path, std::string_view(out).substr(row_at),
                          record ? std::string_view(general) : std::string_view(record.error().display()));
    }
    ++listed.count;
    listed.last_updated_at = cursor_time;
    listed.last_id.assign(row.text_bytes(static_cast<int>(id_column)).value_or(std::string_view{}));
    return {};
  }
  out.resize(mark);
  auto record = sqlite_decode<D, Steps>(row);
  if (!record) return fail(std::move(record.error()));
  using Record = record_of<D>;
  constexpr auto time_member = std::get<time_column>(D.columns).member;
  constexpr auto id_member = std::get<id_column>(D.columns).member;
  return row_json::add_row(listed, (*record).*time_member, (*record).*id_member, [&](std::string& text) {
    json::encode_into(text, static_cast<const Record&>(*record));
    return Result<void, errors::TableStoreError>{};
  });
}

// The binders of the table stores' statements on SQLite: times in format_sqlite_time's form (six
// fraction digits and "Z", so text order is time order), JSON as its exact text (SqliteDialect's).
struct TableBinders : SqliteDialect {
  static std::string time(json::Timestamp t) { return format_sqlite_time(t.to_sys_micros()); }
  static std::optional<std::string> time(const std::optional<json::Timestamp>& t) {
    if (!t) return std::nullopt;
    return time(*t);
  }
};

// How a SQLite table store words a failed step: by SQLite's result code (map_sqlite_error) or by
// its message (map_sqlite_error_by_text).
enum class SqliteMapping { ByCode, ByText };

// What every SQLite table store's dialect struct (`<Record>Sql<engine::SqliteDialect>`) shares: its
// session of TableStoreError, whose failures name the store's domain, the table binders, and the
// pieces of a run-time keyset query (store/common/keyset_query.hpp). A store's dialect struct
// derives from it and adds its statements, step names and row decoder. A struct that declares a
// binder of its own (a `time` of another type) brings these in with `using SqliteTable::time;`.
template <const std::string_view& Domain, SqliteMapping Mapping = SqliteMapping::ByText>
struct SqliteTable : TableBinders {
  using Backend = SqliteBackend;
  using Session = SqliteSession<errors::TableStoreError>;
  using Params = std::vector<SqlValue>;

  static constexpr std::string_view kNoCondition = "1=1";

  static errors::TableStoreError map_failure(const SqliteFailure& f) {
    if constexpr (Mapping == SqliteMapping::ByCode) {
      return map_sqlite_error(Domain, f.op, f.cause);
    } else {
      return map_sqlite_error_by_text(Domain, f.op, f.cause);
    }
  }

  // The store's session; waiting for the connection fails as `op`.
  static Result<Session, errors::TableStoreError> open(Backend& b, std::string_view op) {
    return Session::lock(b, op, &map_failure);
  }

  static SqlValue value(std::string_view s) { return std::string(s); }
  static SqlValue value(json::Timestamp t) { return time(t); }
  static SqlValue value(std::int64_t n) { return n; }
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // "?" + std::to_string(n)
  static std::string placeholder(std::size_t n) { return "?" + std::to_string(n); }
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END
  // SQLite plans a bare "LIMIT ?n" for the value bound to it, so every new value expires the cached
  // statement and the next step prepares it again; the unary plus keeps the limit a run-time value
  // and the statement prepared once.
  static std::string limit_placeholder(std::size_t n) { return "+?" + std::to_string(n); }
};

}  // namespace quarn::store::rows
