// The one SQLite decoder of column descriptions (columns.hpp): a table's steps, run in order,
// each reading or converting one column into the record, ending at the first failure.
//
// A fetch keeps the stored text or bytes as a view into the current row, so a finish later in the
// same row converts without a copy. Column positions come from a memo per description, as with
// every by-name read of this folder (sqlite_columns.hpp).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "store/federation/columns.hpp"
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

// The column's place in this statement, for conversion failures that have no fixed position.
template <class C>
int failure_position(SqliteFields& f, const C& c) {
  if (c.sqlite_position >= 0) return c.sqlite_position;
  auto i = f.index(c.name);
  return i ? *i : -1;
}

template <auto FromText, auto FromValue>
auto read_json_by(cols::JsonReadBy<FromText, FromValue>, std::string_view text) {
  return FromText(text);
}

// Reads the stored form of column `c`; codecs without a later conversion fill the member here.
template <class C>
Done fetch(SqliteFields& f, const C& c, typename C::record& r, Staged& s) {
  using Codec = typename C::codec;
  auto& m = r.*c.member;
  if constexpr (std::is_same_v<Codec, cols::Text>) {
    auto v = f.text(c.name);
    if (!v) return fail(std::move(v.error()));
    m = std::move(*v);
  } else if constexpr (std::is_same_v<Codec, cols::OptText>) {
    auto v = f.opt_text(c.name);
    if (!v) return fail(std::move(v.error()));
    m = std::move(*v);
  } else if constexpr (std::is_same_v<Codec, cols::Time> || std::is_same_v<Codec, cols::Json> ||
                       std::is_same_v<Codec, cols::StringList> || std::is_same_v<Codec, cols::JsonOrEmptyObject> ||
                       cols::is_json_read_by<Codec>) {
    auto v = f.text_view(c.name);
    if (!v) return fail(std::move(v.error()));
    s = staged_text(*v);
  } else if constexpr (std::is_same_v<Codec, cols::OptTime> || std::is_same_v<Codec, cols::OptJson>) {
    auto v = f.opt_text_view(c.name);
    if (!v) return fail(std::move(v.error()));
    s = *v ? staged_text(**v) : Staged{nullptr, 0, false};
  } else if constexpr (std::is_same_v<Codec, cols::Hex>) {
    auto v = f.blob_view(c.name);
    if (!v) return fail(std::move(v.error()));
    s = Staged{v->data(), v->size(), true};
  } else if constexpr (std::is_same_v<Codec, cols::Bytes>) {
    auto v = f.blob(c.name);
    if (!v) return fail(std::move(v.error()));
    m = std::move(*v);
  } else if constexpr (std::is_same_v<Codec, cols::OptBytes>) {
    auto v = f.opt_blob(c.name);
    if (!v) return fail(std::move(v.error()));
    m = std::move(*v);
  } else if constexpr (std::is_same_v<Codec, cols::Int16> || std::is_same_v<Codec, cols::Int32> ||
                       std::is_same_v<Codec, cols::Int64>) {
    auto v = f.i64(c.name);
    if (!v) return fail(std::move(v.error()));
    m = static_cast<typename C::member_type>(*v);
  } else if constexpr (std::is_same_v<Codec, cols::OptInt16>) {
    auto v = f.opt_i64(c.name);
    if (!v) return fail(std::move(v.error()));
    if (*v) m = static_cast<typename C::member_type::value_type>(**v);
  } else if constexpr (std::is_same_v<Codec, cols::Bool>) {
    auto v = f.i64(c.name);
    if (!v) return fail(std::move(v.error()));
    m = *v != 0;
  } else if constexpr (std::is_same_v<Codec, cols::OptF64>) {
    auto v = f.opt_f64(c.name);
    if (!v) return fail(std::move(v.error()));
    m = *v;
  } else if constexpr (std::is_same_v<Codec, cols::LenientStringList>) {
    if (auto v = f.opt_text_view(c.name); v && *v && !(*v)->empty()) {
      if (auto list = json::decode<std::vector<std::string>>(**v)) m = std::move(*list);
    }
  } else if constexpr (std::is_same_v<Codec, cols::LenientJson>) {
    if (auto v = f.opt_text_view(c.name); v && *v && !(*v)->empty()) {
      if (auto parsed = json::parse(**v)) m = std::move(*parsed);
    }
  } else {
    static_assert(sizeof(Codec) == 0, "no SQLite reading for this codec");
  }
  return {};
}

// Converts what fetch kept into the member.
template <class C>
Done finish(SqliteFields& f, const C& c, typename C::record& r, const Staged& s) {
  using Codec = typename C::codec;
  auto& m = r.*c.member;
  if constexpr (std::is_same_v<Codec, cols::Time>) {
    auto t = sqlite_stored_time(text_of(s));
    if (!t) return fail(std::move(t.error()));
    m = *t;
  } else if constexpr (std::is_same_v<Codec, cols::OptTime>) {
    if (!s.present) {
      m.reset();
      return {};
    }
    auto t = sqlite_stored_time(text_of(s));
    if (!t) return fail(std::move(t.error()));
    m = *t;
  } else if constexpr (std::is_same_v<Codec, cols::Json>) {
    auto v = sqlite_json_text(text_of(s), failure_position(f, c), c.name);
    if (!v) return fail(std::move(v.error()));
    m = std::move(*v);
  } else if constexpr (std::is_same_v<Codec, cols::OptJson>) {
    if (!s.present) return {};
    auto v = sqlite_json_text(text_of(s), failure_position(f, c), c.name);
    if (!v) return fail(std::move(v.error()));
    m = std::move(*v);
  } else if constexpr (std::is_same_v<Codec, cols::StringList>) {
    auto list = json::decode<std::vector<std::string>>(text_of(s));
    if (!list) return fail(sqlite_conversion_error(failure_position(f, c), c.name, list.error().message()));
    m = std::move(*list);
  } else if constexpr (cols::is_json_read_by<Codec>) {
    auto v = read_json_by(Codec{}, text_of(s));
    if (!v) return fail(sqlite_conversion_error(failure_position(f, c), c.name, v.error().message()));
    m = std::move(*v);
  } else if constexpr (std::is_same_v<Codec, cols::JsonOrEmptyObject>) {
    if (auto v = json::parse(text_of(s))) {
      m = std::move(*v);
    } else {
      m = json::Object{};
    }
  } else if constexpr (std::is_same_v<Codec, cols::Hex>) {
    m = hex_lower(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(s.data), s.size));
  }
  return {};
}

template <const auto& Columns, const auto& Steps, std::size_t S>
Done run_step(SqliteFields& f, typename std::tuple_element_t<0, std::decay_t<decltype(Columns)>>::record& r,
              Staged* staged) {
  constexpr cols::Step step = Steps[S];
  constexpr std::size_t i = cols::column_index(Columns, step.name);
  static_assert(i != cols::kNoColumn, "a step names a column the description does not have");
  const auto& c = std::get<i>(Columns);
  if constexpr (step.phase == cols::Phase::Fetch) return fetch(f, c, r, staged[i]);
  if constexpr (step.phase == cols::Phase::Finish) return finish(f, c, r, staged[i]);
  if constexpr (step.phase == cols::Phase::Whole) {
    auto fetched = fetch(f, c, r, staged[i]);
    if (!fetched) return fetched;
    return finish(f, c, r, staged[i]);
  }
}

template <const auto& Columns, std::size_t I>
Done run_whole(SqliteFields& f, typename std::tuple_element_t<0, std::decay_t<decltype(Columns)>>::record& r,
               Staged* staged) {
  const auto& c = std::get<I>(Columns);
  auto fetched = fetch(f, c, r, staged[I]);
  if (!fetched) return fetched;
  return finish(f, c, r, staged[I]);
}

}  // namespace sqlite_decode_detail

// The record of the current row: `Steps` run in order over `Columns`; the first failing step's
// error, unchanged, is the answer.
template <const auto& Columns, const auto& Steps>
auto sqlite_decode(const SqliteRow& row)
    -> Result<typename std::tuple_element_t<0, std::decay_t<decltype(Columns)>>::record, SqliteError> {
  namespace d = sqlite_decode_detail;
  using Record = typename std::tuple_element_t<0, std::decay_t<decltype(Columns)>>::record;
  static_assert(cols::covers_once(Columns, Steps), "the steps must read every column exactly once");
  static thread_local SqliteColumnMemo memo;
  SqliteFields f(row, memo);
  Record r;
  d::Staged staged[std::tuple_size_v<std::decay_t<decltype(Columns)>>];
  d::Done done{};
  [&]<std::size_t... S>(std::index_sequence<S...>) {
    (void)((done = d::run_step<Columns, Steps, S>(f, r, staged), static_cast<bool>(done)) && ...);
  }(std::make_index_sequence<std::size(Steps)>{});
  if (!done) return fail(std::move(done.error()));
  return r;
}

// The same, every column read whole in the description's order.
template <const auto& Columns>
auto sqlite_decode(const SqliteRow& row)
    -> Result<typename std::tuple_element_t<0, std::decay_t<decltype(Columns)>>::record, SqliteError> {
  namespace d = sqlite_decode_detail;
  using Record = typename std::tuple_element_t<0, std::decay_t<decltype(Columns)>>::record;
  constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(Columns)>>;
  static thread_local SqliteColumnMemo memo;
  SqliteFields f(row, memo);
  Record r;
  d::Staged staged[count];
  d::Done done{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((done = d::run_whole<Columns, I>(f, r, staged), static_cast<bool>(done)) && ...);
  }(std::make_index_sequence<count>{});
  if (!done) return fail(std::move(done.error()));
  return r;
}

}  // namespace quarn::store::fed
