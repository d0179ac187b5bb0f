// The one SQLite decoder of the federation tables' column descriptions
// (store/common/row_columns.hpp): a table's steps, run in order, each reading or converting one
// column into the record, ending at the first failure.
//
// A fetch keeps the stored text or bytes as a view into the current row, so a finish later in the
// same row converts without a copy. Columns are found by name once per statement shape: each
// description keeps one memo slot per column, re-checked with one name comparison on every row.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/reparse.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "store/common/row_columns.hpp"
#include "store/common/row_json.hpp"
#include "store/federation/record_json.hpp"
#include "store/federation/sqlite_columns.hpp"

namespace quarn::store::fed {
namespace sqlite_decode_detail {

// What a fetch leaves for its finish: a text or blob view and whether the column held a value.
struct Staged {
  const void* data;
  std::size_t size;
  bool present;
};

using Done = Result<void, SqliteError>;

inline Staged staged_text(std::string_view v) { return {v.data(), v.size(), true}; }
inline std::string_view text_of(const Staged& s) { return {static_cast<const char*>(s.data), s.size}; }

// The column positions a description last found, one slot per column, position + 1 (0: none yet).
template <std::size_t N>
struct Memo {
  int plus_one[N] = {};
};

// One column of the current row, found through its memo slot. A slot is trusted only while the
// statement still has the column's name at its position: the memo outlives statements, and the
// next one may order its columns differently.
class Cell {
 public:
  Cell(const SqliteRow& row, int& slot, std::string_view name) : row_(row), slot_(slot), name_(name) {}

  Result<int, SqliteError> index() const {
    const int known = slot_ - 1;
    if (known >= 0 && known < row_.column_count() && row_.column_name(known) == name_) return known;
    auto found = row_.column_named(name_);
    if (!found) return fail(std::move(found.error()));
    slot_ = *found + 1;
    return *found;
  }

  template <class Read>
  auto read(Read&& read) const -> decltype(read(0)) {
    auto i = index();
    if (!i) return fail(std::move(i.error()));
    return read(*i);
  }
  auto text() const { return read([&](int i) { return row_.text(i); }); }
  auto opt_text() const { return read([&](int i) { return row_.opt_text(i); }); }
  auto text_view() const { return read([&](int i) { return row_.text_view(i); }); }
  Result<std::optional<std::string_view>, SqliteError> opt_text_view() const {
    auto i = index();
    if (!i) return fail(std::move(i.error()));
    if (row_.is_null(*i)) return std::optional<std::string_view>{};
    auto v = row_.text_view(*i);
    if (!v) return fail(std::move(v.error()));
    return std::optional<std::string_view>(*v);
  }
  auto i64() const { return read([&](int i) { return row_.i64(i); }); }
  auto opt_i64() const { return read([&](int i) { return row_.opt_i64(i); }); }
  auto opt_f64() const { return read([&](int i) { return row_.opt_f64(i); }); }
  auto blob() const { return read([&](int i) { return row_.blob(i); }); }
  auto blob_view() const { return read([&](int i) { return row_.blob_view(i); }); }
  auto opt_blob() const { return read([&](int i) { return row_.opt_blob(i); }); }

 private:
  const SqliteRow& row_;
  int& slot_;
  std::string_view name_;
};

// The column's place in this statement, for conversion failures that have no fixed position.
template <class C>
int failure_position(const Cell& cell, const C& c) {
  if (c.sqlite_position >= 0) return c.sqlite_position;
  auto i = cell.index();
  return i ? *i : -1;
}

template <auto FromText, auto FromValue>
auto read_json_by(rows::JsonReadBy<FromText, FromValue>, std::string_view text) {
  return FromText(text);
}

// Reads the stored form of column `c`; codecs without a later conversion fill the member here.
template <class C>
Done fetch(const Cell& f, const C& c, typename C::record& r, Staged& s) {
  using Codec = typename C::codec;
  auto& m = r.*c.member;
  if constexpr (std::is_same_v<Codec, rows::Text>) {
    auto v = f.text();
    if (!v) return fail(std::move(v.error()));
    m = std::move(*v);
  } else if constexpr (std::is_same_v<Codec, rows::OptText>) {
    auto v = f.opt_text();
    if (!v) return fail(std::move(v.error()));
    m = std::move(*v);
  } else if constexpr (std::is_same_v<Codec, rows::Time> || std::is_same_v<Codec, rows::Json> ||
                       std::is_same_v<Codec, rows::StringList> || std::is_same_v<Codec, rows::JsonOrEmptyObject> ||
                       rows::is_json_read_by<Codec>) {
    auto v = f.text_view();
    if (!v) return fail(std::move(v.error()));
    s = staged_text(*v);
  } else if constexpr (std::is_same_v<Codec, rows::OptTime> || std::is_same_v<Codec, rows::OptJson>) {
    auto v = f.opt_text_view();
    if (!v) return fail(std::move(v.error()));
    s = *v ? staged_text(**v) : Staged{nullptr, 0, false};
  } else if constexpr (std::is_same_v<Codec, rows::Hex>) {
    auto v = f.blob_view();
    if (!v) return fail(std::move(v.error()));
    s = Staged{v->data(), v->size(), true};
  } else if constexpr (std::is_same_v<Codec, rows::Bytes>) {
    auto v = f.blob();
    if (!v) return fail(std::move(v.error()));
    m = std::move(*v);
  } else if constexpr (std::is_same_v<Codec, rows::OptBytes>) {
    auto v = f.opt_blob();
    if (!v) return fail(std::move(v.error()));
    m = std::move(*v);
  } else if constexpr (std::is_same_v<Codec, rows::Int16> || std::is_same_v<Codec, rows::Int32> ||
                       std::is_same_v<Codec, rows::Int64>) {
    auto v = f.i64();
    if (!v) return fail(std::move(v.error()));
    m = static_cast<typename C::member_type>(*v);
  } else if constexpr (std::is_same_v<Codec, rows::OptInt16>) {
    auto v = f.opt_i64();
    if (!v) return fail(std::move(v.error()));
    if (*v) m = static_cast<typename C::member_type::value_type>(**v);
  } else if constexpr (std::is_same_v<Codec, rows::Bool>) {
    auto v = f.i64();
    if (!v) return fail(std::move(v.error()));
    m = *v != 0;
  } else if constexpr (std::is_same_v<Codec, rows::OptF64>) {
    auto v = f.opt_f64();
    if (!v) return fail(std::move(v.error()));
    m = *v;
  } else if constexpr (std::is_same_v<Codec, rows::LenientStringList>) {
    if (auto v = f.opt_text_view(); v && *v && !(*v)->empty()) {
      if (auto list = json::decode<std::vector<std::string>>(**v)) m = std::move(*list);
    }
  } else if constexpr (std::is_same_v<Codec, rows::LenientJson>) {
    if (auto v = f.opt_text_view(); v && *v && !(*v)->empty()) {
      if (auto parsed = json::parse(**v)) m = std::move(*parsed);
    }
  } else {
    static_assert(sizeof(Codec) == 0, "no SQLite reading for this codec");
  }
  return {};
}

// Converts what fetch kept into the member.
template <class C>
Done finish(const Cell& f, const C& c, typename C::record& r, const Staged& s) {
  using Codec = typename C::codec;
  auto& m = r.*c.member;
  if constexpr (std::is_same_v<Codec, rows::Time>) {
    auto t = sqlite_stored_time(text_of(s));
    if (!t) return fail(std::move(t.error()));
    m = *t;
  } else if constexpr (std::is_same_v<Codec, rows::OptTime>) {
    if (!s.present) {
      m.reset();
      return {};
    }
    auto t = sqlite_stored_time(text_of(s));
    if (!t) return fail(std::move(t.error()));
    m = *t;
  } else if constexpr (std::is_same_v<Codec, rows::Json> || std::is_same_v<Codec, rows::OptJson>) {
    if constexpr (std::is_same_v<Codec, rows::OptJson>) {
      if (!s.present) return {};
    }
    // The position is looked up only for a failure: the success path does no second lookup.
    auto v = json::parse(text_of(s));
    if (!v) return fail(sqlite_conversion_error(failure_position(f, c), c.name, v.error().message()));
    m = std::move(*v);
  } else if constexpr (std::is_same_v<Codec, rows::StringList>) {
    auto list = json::decode<std::vector<std::string>>(text_of(s));
    if (!list) return fail(sqlite_conversion_error(failure_position(f, c), c.name, list.error().message()));
    m = std::move(*list);
  } else if constexpr (rows::is_json_read_by<Codec>) {
    auto v = read_json_by(Codec{}, text_of(s));
    if (!v) return fail(sqlite_conversion_error(failure_position(f, c), c.name, v.error().message()));
    m = std::move(*v);
  } else if constexpr (std::is_same_v<Codec, rows::JsonOrEmptyObject>) {
    if (auto v = json::parse(text_of(s))) {
      m = std::move(*v);
    } else {
      m = json::Object{};
    }
  } else if constexpr (std::is_same_v<Codec, rows::Hex>) {
    m = hex_lower(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(s.data), s.size));
  }
  return {};
}

// True for a success; a failure is kept in `slot` and ends the fold.
inline bool kept(Done&& step, Done& slot) {
  if (step) return true;
  slot = std::move(step);
  return false;
}

template <const auto& Columns>
using record_of = rows::record_of<Columns>;
template <const auto& Columns>
inline constexpr std::size_t count_of = rows::count_of<Columns>;

// Column `I` read whole: fetched and converted at once.
template <const auto& Columns, std::size_t I>
Done run_whole(const SqliteRow& row, int* slots, record_of<Columns>& r, Staged* staged) {
  const auto& c = std::get<I>(Columns);
  const Cell cell(row, slots[I], c.name);
  auto fetched = fetch(cell, c, r, staged[I]);
  if (!fetched) return fetched;
  return finish(cell, c, r, staged[I]);
}

// Step `S` of `Steps`.
template <const auto& Columns, const auto& Steps, std::size_t S>
Done run_step(const SqliteRow& row, int* slots, record_of<Columns>& r, Staged* staged) {
  constexpr rows::Step step = Steps[S];
  constexpr std::size_t i = rows::column_index(Columns, step.name);
  static_assert(i != rows::kNoColumn, "a step names a column the description does not have");
  if constexpr (step.phase == rows::Phase::Whole) return run_whole<Columns, i>(row, slots, r, staged);
  const auto& c = std::get<i>(Columns);
  const Cell cell(row, slots[i], c.name);
  if constexpr (step.phase == rows::Phase::Fetch) return fetch(cell, c, r, staged[i]);
  if constexpr (step.phase == rows::Phase::Finish) return finish(cell, c, r, staged[i]);
}

// Every column read whole, in the description's order.
template <const auto& Columns>
inline constexpr auto kWholeSteps = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<rows::Step, sizeof...(I)>{rows::Step(std::get<I>(Columns).name, rows::Phase::Whole)...};
}(std::make_index_sequence<count_of<Columns>>{});

}  // namespace sqlite_decode_detail

// The record of the current row: `Steps` run in order over `Columns`; the first failing step's
// error, unchanged, is the answer.
template <const auto& Columns, const auto& Steps = sqlite_decode_detail::kWholeSteps<Columns>>
Result<sqlite_decode_detail::record_of<Columns>, SqliteError> sqlite_decode(const SqliteRow& row) {
  namespace d = sqlite_decode_detail;
  static_assert(rows::covers_once(Columns, Steps), "the steps must read every column exactly once");
  static thread_local d::Memo<d::count_of<Columns>> memo;
  d::record_of<Columns> r;
  // Zeroed although each finish step reads only what its fetch step stored: GCC cannot follow the
  // fold that stops at the first failure and would report the slots as maybe uninitialized.
  d::Staged staged[d::count_of<Columns>]{};
  d::Done done{};
  [&]<std::size_t... S>(std::index_sequence<S...>) {
    (void)(d::kept(d::run_step<Columns, Steps, S>(row, memo.plus_one, r, staged), done) && ...);
  }(std::make_index_sequence<std::size(Steps)>{});
  if (!done) return fail(std::move(done.error()));
  return r;
}

namespace sqlite_json_detail {

// Field `F` of the record's JSON writer (json::Describe), written from its column of the current
// row, read at the position found for the statement with the same storage-type and UTF-8 checks as
// the decoder's reads, and left out where the writer leaves the decoded member out (an empty
// optional, a member at its default). False when the stored value is not one the fast form copies
// exactly: NULL in a required column, another storage type, a time, JSON text or list that needs
// the full reader.
template <const auto& Columns, std::size_t F>
bool append_field_at(sqlite3_stmt* stmt, int column_count, const SqliteJsonColumns& columns, std::string& out,
                     bool& first) {
  using W = rows::WrittenField<Columns, F>;
  using Codec = typename W::codec;
  constexpr bool optional = rows::is_optional_codec<Codec>;
  const int at = columns.at[W::column];
  if (at < 0 || at >= column_count) return false;
  sqlite3_value* value = sqlite3_column_value(stmt, at);
  const int type = sqlite3_value_type(value);
  if (type == SQLITE_NULL && optional) return true;
  auto name = [&] {
    out.append(first ? W::key() : W::comma_key());
    first = false;
  };
  if constexpr (std::is_same_v<Codec, rows::Hex>) {
    if (type != SQLITE_BLOB) return false;
    name();
    append_hex_string(out, static_cast<const std::uint8_t*>(sqlite3_value_blob(value)),
                            static_cast<std::size_t>(sqlite3_value_bytes(value)));
    return true;
  } else if constexpr (std::is_same_v<Codec, rows::OptF64>) {
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return false;
    const double v = type == SQLITE_FLOAT ? sqlite3_value_double(value)
                                          : static_cast<double>(sqlite3_value_int64(value));
    name();
    json::Codec<double>::write(out, v);
    return true;
  } else if constexpr (std::is_same_v<Codec, rows::OptInt16>) {
    if (type != SQLITE_INTEGER) return false;
    using Held = typename W::member_type::value_type;
    name();
    json::Codec<Held>::write(out, static_cast<Held>(sqlite3_value_int64(value)));
    return true;
  } else {
    if (type != SQLITE_TEXT) return false;
    const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
    const std::string_view text(data ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
    if constexpr (std::is_same_v<Codec, rows::Text> || std::is_same_v<Codec, rows::OptText>) {
      // A default left out is a text of the record's own, UTF-8 already.
      if (W::skips_text(text)) return true;
      name();
      // The UTF-8 check of the row's text_view, made while the text is copied.
      return row_json::utf8_string(out, text);
    } else {
      // A time or JSON text that is not UTF-8 fails its reading in the decoder.
      if (!is_valid_utf8(text)) return false;
      if constexpr (std::is_same_v<Codec, rows::Time> || std::is_same_v<Codec, rows::OptTime>) {
        name();
        // The times the stores write are copied; any other stored form is read and written again.
        if (row_json::utc_time_string(out, text)) return true;
        auto t = sqlite_stored_time(text);
        if (!t) return false;
        json::Codec<json::Timestamp>::write(out, *t);
        return true;
      } else if constexpr (std::is_same_v<Codec, rows::StringList>) {
        auto list = json::decode<std::vector<std::string>>(text);
        if (!list) return false;
        if (W::skips_list(list->size())) return true;
        name();
        json::Codec<std::vector<std::string>>::write(out, *list);
        return true;
      } else if constexpr (std::is_same_v<Codec, rows::Json> || std::is_same_v<Codec, rows::OptJson>) {
        name();
        return json::write_reparsed(out, text);
      } else {
        static_assert(sizeof(Codec) == 0, "the fast JSON form has no copy of this codec");
      }
    }
  }
}

}  // namespace sqlite_json_detail

// Appends the current row as json::encode would write the record `sqlite_decode<Columns, ...>`
// reads from it, without building the record: texts are escaped from the row, times read and
// written again, JSON texts copied through json::write_reparsed. The columns are found by name at
// the first row of a statement run (kept in `columns`, which starts empty for each run) and read by
// position afterwards. Answers false, leaving `out` as it was, for a row it cannot copy exactly (see
// append_field_at); the caller then decodes the row, which also gives a broken row its decoder's
// failure.
template <const auto& Columns>
bool sqlite_append_record_json(const SqliteRow& row, std::string& out, SqliteJsonColumns& columns) {
  namespace d = sqlite_json_detail;
  using Record = sqlite_decode_detail::record_of<Columns>;
  constexpr std::size_t fields = std::tuple_size_v<std::decay_t<decltype(json::Describe<Record>::def.fields)>>;
  constexpr std::size_t count = sqlite_decode_detail::count_of<Columns>;
  static_assert(count <= SqliteJsonColumns::kMax, "more columns than a position list holds");
  if (!columns.found) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((columns.at[I] = row.column_index(std::get<I>(Columns).name).value_or(-1)), ...);
    }(std::make_index_sequence<count>{});
    columns.found = true;
  }
  sqlite3_stmt* stmt = row.handle();
  // A row read past its end has no columns: the slow form's reads fail there too.
  if (sqlite3_data_count(stmt) == 0) return false;
  const int column_count = row.column_count();
  return append_object(out, [&](bool& first) {
    return [&]<std::size_t... F>(std::index_sequence<F...>) {
      return (d::append_field_at<Columns, F>(stmt, column_count, columns, out, first) && ...);
    }(std::make_index_sequence<fields>{});
  });
}

}  // namespace quarn::store::fed
