// The one SQLite decoder and row-to-JSON page writer of the column descriptions
// (store/common/row_columns.hpp), for the table stores and the federation tables alike.
//
// The decoder runs a table's steps in order, each reading or converting one column into the
// record, and ends at the first failure. What differs between the two families is how a failure
// reads and where a column is found, and that is a parameter of the one decoder, its Wording:
// TableStoreWording (below) answers a TableStoreError of the store's domain ("decode <column>:
// ...", a stored time that does not parse as every stored time fails, a JSON text as every JSON
// column fails) and reads column i of a description at position i of the statement, which selects
// the description's columns in its order; the federation tables' wording
// (store/federation/sqlite_decode.hpp) answers the row interface's own SqliteError and finds each
// column by name. A fetch keeps the stored text or bytes as a view into the current row, so a
// finish later in the same row converts without a copy.
//
// The page writer appends each row as the record writer (json::encode) writes the record the
// decoder reads from it, without building the record, for the rows that hold the forms the store
// writes (texts of TEXT type and UTF-8, integers of INTEGER type, a known word, times in the
// store's own form, JSON texts that write_reparsed copies). Any other row is decoded and written,
// which also gives a broken row its decoder's failure. This is the one place the page writer is
// chosen over decoding and writing; with the shadow checks on, every row it writes is also decoded
// and written, and the two texts must be the same.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "errors/table_store.hpp"
#include "json/reader.hpp"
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

// How the table stores word a row's failures on SQLite: a TableStoreError of the store's domain.
// Each column is read at its place in the description. A Wording has:
//   Error, kByName                      the failure type; whether columns are found by name
//   read_failure(domain, c, e)          a column that cannot be read as its codec's storage type
//   time(domain, c, text)               a stored time, or its failure
//   json_failure(domain, c, at, text, message)   a JSON text that is not one value
//   conversion_failure(domain, c, at, message)   a stored text its codec's reader refuses
//   word_failure(domain, c, at, text)   a stored word outside its vocabulary
//   not_a_number(domain, c, row, at)    a float column that holds neither REAL nor INTEGER
// and, for a description with an Instant column, instant(domain, c, at, text): a stored time as
// UtcTime, or its failure (`at` answers the column's position, looked up only for a failure).
struct TableStoreWording {
  using Error = errors::TableStoreError;
  static constexpr bool kByName = false;

  template <class C>
  static Error read_failure(std::string_view domain, const C& c, const SqliteError& e) {
    return column_decode_error(domain, c.name, e.message);
  }
  template <class C>
  static Result<json::Timestamp, Error> time(std::string_view domain, const C&, std::string_view text) {
    json::Timestamp at;
    std::string_view own_form;
    if (auto ok = row_json::read_time(domain, text, at, own_form); !ok) return fail(std::move(ok.error()));
    return at;
  }
  template <class C, class At>
  static Error json_failure(std::string_view domain, const C&, At&&, std::string_view text, std::string_view message) {
    std::string out = "json decode: ";
    out.append(message).append(" (raw=").append(text).append(")");
    return Error::backend(domain, std::move(out));
  }
  template <class C, class At>
  static Error conversion_failure(std::string_view domain, const C& c, At&&, std::string_view message) {
    return column_decode_error(domain, c.name, message);
  }
  template <class C, class At>
  static Error word_failure(std::string_view domain, const C& c, At&&, std::string_view text) {
    return Error::backend(domain, rows::word_failure(typename C::codec{}, c.name, text));
  }
  template <class C>
  static Error not_a_number(std::string_view domain, const C& c, const SqliteRow&, int) {
    return column_decode_error(domain, c.name, "value is not a number");
  }
};

namespace sqlite_detail {

// What a fetch leaves for its finish: a text or blob view and whether the column held a value.
struct Staged {
  const void* data = nullptr;
  std::size_t size = 0;
  bool present = false;
};

inline Staged staged_text(std::string_view v) { return {v.data(), v.size(), true}; }
inline std::string_view text_of(const Staged& s) { return {static_cast<const char*>(s.data), s.size}; }

// The column positions a description read by name last found, one slot per column, position + 1
// (0: none yet).
template <std::size_t N>
struct Memo {
  int plus_one[N] = {};
};

// Where column `I` of the current row is: its place in the description, or (read by name) found
// through its memo slot, trusted only while the statement still has the column's name at that
// position: the memo outlives statements, and the next one may order its columns differently.
template <class W>
class Place {
 public:
  Place(const SqliteRow& row, int place, int* slot, std::string_view name)
      : row_(row), place_(place), slot_(slot), name_(name) {}

  Result<int, SqliteError> index() const {
    if constexpr (!W::kByName) {
      return place_;
    } else {
      const int known = *slot_ - 1;
      if (known >= 0 && known < row_.column_count() && row_.column_name(known) == name_) return known;
      auto found = row_.column_named(name_);
      if (!found) return fail(std::move(found.error()));
      *slot_ = *found + 1;
      return *found;
    }
  }
  // The position a conversion failure names: the column's own (a federation table's fixed one), or
  // its place in this statement.
  template <class C>
  int failure_position(const C& c) const {
    if (c.sqlite_position >= 0) return c.sqlite_position;
    auto i = index();
    return i ? *i : -1;
  }

 private:
  const SqliteRow& row_;
  int place_;
  int* slot_;
  std::string_view name_;
};

template <auto FromText, auto FromValue>
auto read_json_by(JsonReadBy<FromText, FromValue>, std::string_view text) {
  return FromText(text);
}

// Reads the stored form of column `c`; codecs without a later conversion fill the member here.
template <class W, class C>
Result<void, typename W::Error> fetch(const SqliteRow& row, const Place<W>& place, std::string_view domain,
                                      const C& c, typename C::record& r, Staged& s) {
  using Codec = typename C::codec;
  auto& m = r.*c.member;
  constexpr bool lenient = std::is_same_v<Codec, LenientStringList> || std::is_same_v<Codec, LenientJson>;
  auto found = place.index();
  if (!found) {
    // A lenient column a statement does not select reads as the member's default.
    if constexpr (lenient) return {};
    return fail(W::read_failure(domain, c, found.error()));
  }
  const int at = *found;
  auto take = [&](auto&& v, auto&& keep) -> Result<void, typename W::Error> {
    if (!v) return fail(W::read_failure(domain, c, v.error()));
    keep(std::move(*v));
    return {};
  };
  auto position = [&] { return place.failure_position(c); };
  if constexpr (std::is_same_v<Codec, Text>) {
    return take(row.text(at), [&](std::string v) { m = std::move(v); });
  } else if constexpr (std::is_same_v<Codec, OptText>) {
    return take(row.opt_text(at), [&](std::optional<std::string> v) { m = std::move(v); });
  } else if constexpr (std::is_same_v<Codec, Time> || std::is_same_v<Codec, Json> ||
                       std::is_same_v<Codec, StringList> || std::is_same_v<Codec, JsonOrEmptyObject> ||
                       is_json_read_by<Codec>) {
    return take(row.text_view(at), [&](std::string_view v) { s = staged_text(v); });
  } else if constexpr (std::is_same_v<Codec, OptTime> || std::is_same_v<Codec, OptJson> ||
                       std::is_same_v<Codec, OptInstant>) {
    if (row.is_null(at)) return {};
    return take(row.text_view(at), [&](std::string_view v) { s = staged_text(v); });
  } else if constexpr (std::is_same_v<Codec, Instant> || std::is_same_v<Codec, ObjectText>) {
    return take(row.text_view(at), [&](std::string_view v) { s = staged_text(v); });
  } else if constexpr (std::is_same_v<Codec, UInt32>) {
    auto v = row.i64(at);
    if (!v) return fail(W::read_failure(domain, c, v.error()));
    if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) {
      std::string message(c.name);
      message.append(" out of range: ").append(std::to_string(*v));
      return fail(W::conversion_failure(domain, c, position, message));
    }
    m = static_cast<std::uint32_t>(*v);
    return {};
  } else if constexpr (std::is_same_v<Codec, OptInt32>) {
    return take(row.opt_i32(at), [&](std::optional<std::int32_t> v) { m = v; });
  } else if constexpr (std::is_same_v<Codec, OptInt64>) {
    return take(row.opt_i64(at), [&](std::optional<std::int64_t> v) { m = v; });
  } else if constexpr (std::is_same_v<Codec, F64>) {
    return take(row.f64(at), [&](double v) { m = v; });
  } else if constexpr (std::is_same_v<Codec, OptFlag>) {
    return take(row.opt_i64(at), [&](std::optional<std::int64_t> v) {
      if constexpr (std::is_same_v<typename C::member_type, bool>) {
        m = v && *v != 0;
      } else {
        if (v) m = *v != 0;
      }
    });
  } else if constexpr (std::is_same_v<Codec, Hex>) {
    return take(row.blob_view(at), [&](std::span<const std::uint8_t> v) { s = Staged{v.data(), v.size(), true}; });
  } else if constexpr (std::is_same_v<Codec, Bytes>) {
    return take(row.blob(at), [&](std::vector<std::uint8_t> v) { m = std::move(v); });
  } else if constexpr (std::is_same_v<Codec, OptBytes>) {
    return take(row.opt_blob(at), [&](std::optional<std::vector<std::uint8_t>> v) { m = std::move(v); });
  } else if constexpr (std::is_same_v<Codec, Int32>) {
    return take(row.i32(at), [&](std::int32_t v) { m = v; });
  } else if constexpr (std::is_same_v<Codec, Int16> || std::is_same_v<Codec, Int64>) {
    // The stored value's low bits: the width is PostgreSQL's column type.
    return take(row.i64(at), [&](std::int64_t v) { m = static_cast<typename C::member_type>(v); });
  } else if constexpr (std::is_same_v<Codec, OptInt16>) {
    return take(row.opt_i64(at), [&](std::optional<std::int64_t> v) {
      if (v) m = static_cast<typename C::member_type::value_type>(*v);
    });
  } else if constexpr (std::is_same_v<Codec, Bool>) {
    return take(row.i64(at), [&](std::int64_t v) { m = v != 0; });
  } else if constexpr (std::is_same_v<Codec, OptF64>) {
    if (row.is_null(at)) return {};
    const int type = row.column_type(at);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return fail(W::not_a_number(domain, c, row, at));
    return take(row.f64(at), [&](double v) { m = v; });
  } else if constexpr (is_word<Codec>) {
    auto v = row.text_view(at);
    if (!v) return fail(W::read_failure(domain, c, v.error()));
    auto word = parse_word(Codec{}, *v);
    if (!word) return fail(W::word_failure(domain, c, position, *v));
    m = *word;
    return {};
  } else if constexpr (std::is_same_v<Codec, LenientStringList>) {
    if (auto v = row.text_bytes(at); v && !v->empty() && is_valid_utf8(*v)) {
      if (auto list = json::decode<std::vector<std::string>>(*v)) m = std::move(*list);
    }
    return {};
  } else if constexpr (std::is_same_v<Codec, LenientJson>) {
    if (auto v = row.text_bytes(at); v && !v->empty() && is_valid_utf8(*v)) {
      if (auto parsed = json::parse(*v)) m = std::move(*parsed);
    }
    return {};
  } else {
    static_assert(sizeof(Codec) == 0, "no SQLite reading for this codec");
  }
}

// Converts what fetch kept into the member.
template <class W, class C>
Result<void, typename W::Error> finish(const Place<W>& place, std::string_view domain, const C& c,
                                       typename C::record& r, const Staged& s) {
  using Codec = typename C::codec;
  auto& m = r.*c.member;
  auto position = [&] { return place.failure_position(c); };
  if constexpr (std::is_same_v<Codec, Time> || std::is_same_v<Codec, OptTime>) {
    if (!s.present) return {};
    auto t = W::time(domain, c, text_of(s));
    if (!t) return fail(std::move(t.error()));
    m = *t;
  } else if constexpr (std::is_same_v<Codec, Json> || std::is_same_v<Codec, OptJson>) {
    if (!s.present) return {};
    auto v = json::parse(text_of(s));
    if (!v) return fail(W::json_failure(domain, c, position, text_of(s), v.error().message()));
    m = std::move(*v);
  } else if constexpr (std::is_same_v<Codec, StringList>) {
    auto list = json::decode<std::vector<std::string>>(text_of(s));
    if (!list) return fail(W::conversion_failure(domain, c, position, list.error().message()));
    m = std::move(*list);
  } else if constexpr (is_json_read_by<Codec>) {
    auto v = read_json_by(Codec{}, text_of(s));
    if (!v) return fail(W::conversion_failure(domain, c, position, v.error().message()));
    m = std::move(*v);
  } else if constexpr (std::is_same_v<Codec, Instant> || std::is_same_v<Codec, OptInstant>) {
    if (!s.present) return {};
    auto t = W::instant(domain, c, position, text_of(s));
    if (!t) return fail(std::move(t.error()));
    using Member = typename C::member_type;
    if constexpr (std::is_same_v<Codec, Instant>) {
      m = as_instant<Member>(*t);
    } else {
      m = as_instant<typename Member::value_type>(*t);
    }
  } else if constexpr (std::is_same_v<Codec, ObjectText>) {
    auto v = json::parse(text_of(s));
    if (!v) return fail(W::conversion_failure(domain, c, position, v.error().message()));
    if (auto* object = v->if_object()) {
      m = std::move(*object);
    } else {
      m = json::Object{};
    }
  } else if constexpr (std::is_same_v<Codec, JsonOrEmptyObject>) {
    if (auto v = json::parse(text_of(s))) {
      m = std::move(*v);
    } else {
      m = json::Object{};
    }
  } else if constexpr (std::is_same_v<Codec, Hex>) {
    m = row_json::hex_lower(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(s.data), s.size));
  }
  return {};
}

// The domain a description's failures name: a table store's; a federation table has none.
template <class D>
constexpr std::string_view domain_of(const D& d) {
  if constexpr (requires { d.domain; }) {
    return d.domain;
  } else {
    return {};
  }
}

// Step `S` of `Steps`.
template <const auto& D, const auto& Steps, class W, std::size_t S>
Result<void, typename W::Error> run_step(const SqliteRow& row, int* slots, record_of<D>& r, Staged* staged) {
  constexpr Step step = Steps[S];
  constexpr std::size_t i = column_index(columns_of(D), step.name);
  static_assert(i != kNoColumn, "a step names a column the description does not have");
  const auto& c = std::get<i>(columns_of(D));
  const Place<W> place(row, static_cast<int>(i), slots + i, c.name);
  constexpr std::string_view domain = domain_of(D);
  if constexpr (step.phase == Phase::Fetch) return fetch(row, place, domain, c, r, staged[i]);
  if constexpr (step.phase == Phase::Finish) return finish(place, domain, c, r, staged[i]);
  if constexpr (step.phase == Phase::Whole) {
    if (auto ok = fetch(row, place, domain, c, r, staged[i]); !ok) return ok;
    return finish(place, domain, c, r, staged[i]);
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

// Every column read whole, in the description's order.
template <const auto& D>
inline constexpr auto kWholeSteps = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<Step, sizeof...(I)>{Step(std::get<I>(columns_of(D)).name, Phase::Whole)...};
}(std::make_index_sequence<count_of<D>>{});

// The record of the current row: `Steps` run in order over the description `D`; the first failing
// step's error, as `Wording` words it, is the answer.
template <const auto& D, const auto& Steps, class Wording = TableStoreWording>
Result<record_of<D>, typename Wording::Error> sqlite_decode(const SqliteRow& row) {
  namespace d = sqlite_detail;
  static_assert(covers_once(columns_of(D), Steps), "the steps must read every column exactly once");
  // The positions a description read by name found, kept for the next row of the same shape.
  static thread_local d::Memo<count_of<D>> memo;
  record_of<D> r;
  // Zeroed although each finish step reads only what its fetch step stored: GCC cannot follow the
  // fold that stops at the first failure and would report the slots as maybe uninitialized.
  d::Staged staged[count_of<D>]{};
  Result<void, typename Wording::Error> done{};
  [&]<std::size_t... S>(std::index_sequence<S...>) {
    (void)([&] {
      auto step = d::run_step<D, Steps, Wording, S>(row, memo.plus_one, r, staged);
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

// What a table store's dialect struct reads its rows with, from its row description `Row` and its
// order of steps: the row's record (decode) and the row appended to a listing (append_row_json,
// the page writer above). A dialect struct derives from it beside SqliteTable.
template <const auto& Row, const auto& Steps>
struct SqliteRowsOf {
  static Result<record_of<Row>, errors::TableStoreError> decode(const SqliteRow& row) {
    return sqlite_decode<Row, Steps>(row);
  }
  static Result<void, errors::TableStoreError> append_row_json(const SqliteRow& row, row_json::Listed& listed) {
    static const std::string shadow_path = std::string(Row.domain) + " row writer (SQLite)";
    return sqlite_append_row<Row, Steps>(row, listed, shadow_path);
  }
};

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
