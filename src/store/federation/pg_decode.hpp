// The one PostgreSQL decoder of the federation tables' column descriptions
// (store/common/row_columns.hpp): each column read and converted into the record in the
// description's order (or a given order of names), ending at the first failure with the typed
// getters' "decode column {}: {}" (pg_columns.hpp).
#pragma once

#include <cstddef>
#include <string>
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
#include "store/federation/pg_columns.hpp"
#include "store/federation/record_json.hpp"
#include "store/federation/sqlite_columns.hpp"

namespace quarn::store::fed {
namespace pg_decode_detail {

using Done = Result<void, errors::FederationError>;

template <auto FromText, auto FromValue>
auto read_json_by(rows::JsonReadBy<FromText, FromValue>, json::Value value) {
  return FromValue(std::move(value));
}

template <class C>
Done read(const pg::PgRow& row, const C& c, typename C::record& r) {
  using Codec = typename C::codec;
  auto& m = r.*c.member;
  auto take = [&m](auto&& v) -> Done {
    if (!v) return fail(std::move(v.error()));
    m = std::move(*v);
    return {};
  };
  if constexpr (std::is_same_v<Codec, rows::Text>) {
    return take(pg_fed_col_string(row, c.name));
  } else if constexpr (std::is_same_v<Codec, rows::OptText>) {
    return take(pg_fed_col_opt_string(row, c.name));
  } else if constexpr (std::is_same_v<Codec, rows::Time>) {
    return take(pg_fed_col_datetime(row, c.name));
  } else if constexpr (std::is_same_v<Codec, rows::OptTime>) {
    return take(pg_fed_col_opt_datetime(row, c.name));
  } else if constexpr (std::is_same_v<Codec, rows::Json> || std::is_same_v<Codec, rows::JsonOrEmptyObject>) {
    return take(pg_fed_col_json(row, c.name));
  } else if constexpr (std::is_same_v<Codec, rows::OptJson>) {
    return take(pg_fed_col_opt_json(row, c.name));
  } else if constexpr (std::is_same_v<Codec, rows::Hex>) {
    auto v = pg_fed_col_bytes(row, c.name);
    if (!v) return fail(std::move(v.error()));
    m = hex_lower(*v);
    return {};
  } else if constexpr (std::is_same_v<Codec, rows::Bytes>) {
    return take(pg_fed_col_bytes(row, c.name));
  } else if constexpr (std::is_same_v<Codec, rows::OptBytes>) {
    return take(pg_fed_col_opt_bytes(row, c.name));
  } else if constexpr (std::is_same_v<Codec, rows::Int16> || std::is_same_v<Codec, rows::Int32> ||
                       std::is_same_v<Codec, rows::Int64>) {
    auto v = [&] {
      if constexpr (std::is_same_v<Codec, rows::Int16>) return pg_fed_col_i16(row, c.name);
      if constexpr (std::is_same_v<Codec, rows::Int32>) return pg_fed_col_i32(row, c.name);
      if constexpr (std::is_same_v<Codec, rows::Int64>) return pg_fed_col_i64(row, c.name);
    }();
    if (!v) return fail(std::move(v.error()));
    m = static_cast<typename C::member_type>(*v);
    return {};
  } else if constexpr (std::is_same_v<Codec, rows::OptInt16>) {
    auto v = pg_fed_col_opt_i16(row, c.name);
    if (!v) return fail(std::move(v.error()));
    if (*v) m = static_cast<typename C::member_type::value_type>(**v);
    return {};
  } else if constexpr (std::is_same_v<Codec, rows::Bool>) {
    return take(pg_fed_col_bool(row, c.name));
  } else if constexpr (std::is_same_v<Codec, rows::OptF64>) {
    return take(pg_fed_col_opt_f64(row, c.name));
  } else if constexpr (std::is_same_v<Codec, rows::StringList>) {
    auto v = pg_fed_col_json(row, c.name);
    if (!v) return fail(std::move(v.error()));
    auto list = json::decode_value<std::vector<std::string>>(*v);
    if (!list) {
      std::string message(c.pg_refusal);
      message.append(list.error().message());
      return fail(errors::FederationError::backend(std::move(message)));
    }
    m = std::move(*list);
    return {};
  } else if constexpr (rows::is_json_read_by<Codec>) {
    auto v = pg_fed_col_json(row, c.name);
    if (!v) return fail(std::move(v.error()));
    auto shaped = read_json_by(Codec{}, std::move(*v));
    if (!shaped) {
      std::string message(c.pg_refusal);
      message.append(shaped.error().message());
      return fail(errors::FederationError::backend(std::move(message)));
    }
    m = std::move(*shaped);
    return {};
  } else if constexpr (std::is_same_v<Codec, rows::LenientStringList>) {
    if (auto v = pg_fed_col_opt_string_list(row, c.name); v && *v) m = std::move(**v);
    return {};
  } else if constexpr (std::is_same_v<Codec, rows::LenientJson>) {
    if (auto v = pg_fed_col_opt_json(row, c.name); v && *v) m = std::move(**v);
    return {};
  } else {
    static_assert(sizeof(Codec) == 0, "no PostgreSQL reading for this codec");
  }
}

// True for a success; a failure is kept in `slot` and ends the fold.
inline bool kept(Done&& step, Done& slot) {
  if (step) return true;
  slot = std::move(step);
  return false;
}

template <const auto& Columns, std::size_t I>
Done read_at(const pg::PgRow& row, typename std::tuple_element_t<0, std::decay_t<decltype(Columns)>>::record& r) {
  return read(row, std::get<I>(Columns), r);
}

template <const auto& Columns, const auto& Names, std::size_t S>
Done read_named(const pg::PgRow& row,
                typename std::tuple_element_t<0, std::decay_t<decltype(Columns)>>::record& r) {
  constexpr std::size_t i = rows::column_index(Columns, Names[S]);
  static_assert(i != rows::kNoColumn, "a step names a column the description does not have");
  return read(row, std::get<i>(Columns), r);
}

// Column `I` read by its position in the result, not its name; the failure names the position.
template <const auto& Columns, std::size_t I>
Done read_position(const pg::PgRow& row,
                   typename std::tuple_element_t<0, std::decay_t<decltype(Columns)>>::record& r) {
  const auto& c = std::get<I>(Columns);
  using Codec = typename std::decay_t<decltype(c)>::codec;
  auto& m = r.*c.member;
  constexpr int position = static_cast<int>(I);
  auto v = [&] {
    if constexpr (std::is_same_v<Codec, rows::Text>) return pg_fed_col_idx_string(row, position);
    if constexpr (std::is_same_v<Codec, rows::Time>) return pg_fed_col_idx_datetime(row, position);
    if constexpr (std::is_same_v<Codec, rows::OptTime>) return pg_fed_col_idx_opt_datetime(row, position);
  }();
  if (!v) return fail(std::move(v.error()));
  m = std::move(*v);
  return {};
}

template <const auto& Columns>
using record_of = rows::record_of<Columns>;

// Runs step(r, integral_constant<S>) for S in [0, N) into one record, stopping at the first failure.
template <class Record, std::size_t N, class Step>
Result<Record, errors::FederationError> run_steps(Step step) {
  Record r;
  Done done{};
  [&]<std::size_t... S>(std::index_sequence<S...>) {
    (void)(kept(step(r, std::integral_constant<std::size_t, S>{}), done) && ...);
  }(std::make_index_sequence<N>{});
  if (!done) return fail(std::move(done.error()));
  return r;
}

template <const auto& Columns>
inline constexpr std::size_t column_count = rows::count_of<Columns>;

}  // namespace pg_decode_detail

// The record of one row, its columns read in the description's order.
template <const auto& Columns>
Result<pg_decode_detail::record_of<Columns>, errors::FederationError> pg_decode(const pg::PgRow& row) {
  namespace d = pg_decode_detail;
  return d::run_steps<d::record_of<Columns>, d::column_count<Columns>>(
      [&](auto& r, auto i) { return d::read_at<Columns, decltype(i)::value>(row, r); });
}

// The same, its columns read in the order of `Names` (every column once).
template <const auto& Columns, const auto& Names>
Result<pg_decode_detail::record_of<Columns>, errors::FederationError> pg_decode(const pg::PgRow& row) {
  namespace d = pg_decode_detail;
  static_assert(rows::names_once(Columns, Names), "the order must name every column exactly once");
  return d::run_steps<d::record_of<Columns>, std::size(Names)>(
      [&](auto& r, auto s) { return d::read_named<Columns, Names, decltype(s)::value>(row, r); });
}

// The same, column i of the description read at position i of the result (text and times only).
template <const auto& Columns>
Result<pg_decode_detail::record_of<Columns>, errors::FederationError> pg_decode_by_position(const pg::PgRow& row) {
  namespace d = pg_decode_detail;
  return d::run_steps<d::record_of<Columns>, d::column_count<Columns>>(
      [&](auto& r, auto i) { return d::read_position<Columns, decltype(i)::value>(row, r); });
}

namespace pg_json_detail {

// Whether a column of the result's type `type` reads as the decoder's getter for `Codec` reads it:
// checked once per result, so that each row's cells are taken as they came.
template <class Codec>
bool readable(pg::Oid type) {
  if constexpr (std::is_same_v<Codec, rows::Text> || std::is_same_v<Codec, rows::OptText>) {
    return pg::FromPg<std::string_view>::accepts(type);
  } else if constexpr (std::is_same_v<Codec, rows::Time> || std::is_same_v<Codec, rows::OptTime>) {
    return pg::FromPg<pg::Timestamp>::accepts(type);
  } else if constexpr (std::is_same_v<Codec, rows::Json> || std::is_same_v<Codec, rows::OptJson> ||
                       std::is_same_v<Codec, rows::StringList>) {
    return pg::FromPg<pg::JsonView>::accepts(type);
  } else if constexpr (std::is_same_v<Codec, rows::Hex>) {
    return pg::FromPg<std::span<const std::uint8_t>>::accepts(type);
  } else if constexpr (std::is_same_v<Codec, rows::OptF64>) {
    return pg::FromPg<double>::accepts(type);
  } else if constexpr (std::is_same_v<Codec, rows::OptInt16>) {
    return pg::FromPg<std::int16_t>::accepts(type);
  } else {
    return false;  // a codec the fast form does not write
  }
}

// Field `F` of the record's JSON writer (json::Describe), written from its column of the row, at
// the position found for the result, its cell taken as it came and decoded by the getters'
// decoders (the column's type was checked once for the result), and left out where the writer
// leaves the decoded member out (an empty optional, a member at its default). False when a column
// is missing, has another type, holds a value the decoder refuses, or holds JSON text the fast form
// cannot copy exactly.
template <const auto& Columns, std::size_t F>
bool append_field_at(const pg::PgRow& row, const PgJsonColumns& columns, std::string& out, bool& first) {
  using W = rows::WrittenField<Columns, F>;
  using Codec = typename W::codec;
  const int at = columns.at[W::column];
  if (at < 0 || !columns.readable[W::column]) return false;
  const pg::Oid type = columns.type[W::column];
  const pg::PgRow::Raw cell = row.raw(at);
  auto name = [&] {
    out.append(first ? W::key() : W::comma_key());
    first = false;
  };
  if constexpr (std::is_same_v<Codec, rows::Text> || std::is_same_v<Codec, rows::OptText>) {
    if (cell.data == nullptr) return std::is_same_v<Codec, rows::OptText>;
    const std::string_view v(cell.data, static_cast<std::size_t>(cell.length));
    if (W::skips_text(v)) return true;
    name();
    row_json::string_value(out, v);
    return true;
  } else if constexpr (std::is_same_v<Codec, rows::Time> || std::is_same_v<Codec, rows::OptTime>) {
    if (cell.data == nullptr) return std::is_same_v<Codec, rows::OptTime>;
    auto v = pg::FromPg<pg::Timestamp>::decode(type, cell.data, cell.length);
    if (!v) return false;
    name();
    json::Codec<json::Timestamp>::write(out, json::Timestamp::from_sys_micros(*v));
    return true;
  } else if constexpr (std::is_same_v<Codec, rows::Json> || std::is_same_v<Codec, rows::OptJson>) {
    if (cell.data == nullptr) return std::is_same_v<Codec, rows::OptJson>;
    auto v = pg::FromPg<pg::JsonView>::decode(type, cell.data, cell.length);
    if (!v) return false;
    const std::size_t mark = out.size();
    name();
    if (json::write_reparsed(out, v->text)) return true;
    out.resize(mark);
    return false;
  } else if constexpr (std::is_same_v<Codec, rows::Hex>) {
    if (cell.data == nullptr) return false;
    auto v = pg::FromPg<std::span<const std::uint8_t>>::decode(type, cell.data, cell.length);
    if (!v) return false;
    name();
    append_hex_string(out, v->data(), v->size());
    return true;
  } else if constexpr (std::is_same_v<Codec, rows::OptF64>) {
    if (cell.data == nullptr) return true;
    auto v = pg::FromPg<double>::decode(type, cell.data, cell.length);
    if (!v) return false;
    name();
    json::Codec<double>::write(out, *v);
    return true;
  } else if constexpr (std::is_same_v<Codec, rows::OptInt16>) {
    if (cell.data == nullptr) return true;
    auto v = pg::FromPg<std::int16_t>::decode(type, cell.data, cell.length);
    if (!v) return false;
    using Held = typename W::member_type::value_type;
    name();
    json::Codec<Held>::write(out, static_cast<Held>(*v));
    return true;
  } else if constexpr (std::is_same_v<Codec, rows::StringList>) {
    if (cell.data == nullptr) return false;
    auto v = pg::FromPg<pg::JsonView>::decode(type, cell.data, cell.length);
    if (!v) return false;
    auto list = json::decode<std::vector<std::string>>(v->text);
    if (!list) return false;
    if (W::skips_list(list->size())) return true;
    name();
    json::Codec<std::vector<std::string>>::write(out, *list);
    return true;
  } else {
    static_assert(sizeof(Codec) == 0, "the fast JSON form has no copy of this codec");
  }
}

}  // namespace pg_json_detail

// Appends the row as json::encode would write the record `pg_decode<Columns>` reads from it,
// without building the record. The columns are found by name at the first row of a result (kept in
// `columns`, which starts empty for each result) and read by position afterwards. Answers false,
// leaving `out` as it was, for a row it cannot copy exactly; the caller then decodes the row, which
// also gives a broken row its decoder's failure.
template <const auto& Columns>
bool pg_append_record_json(const pg::PgRow& row, std::string& out, PgJsonColumns& columns) {
  using Record = pg_decode_detail::record_of<Columns>;
  constexpr std::size_t fields = std::tuple_size_v<std::decay_t<decltype(json::Describe<Record>::def.fields)>>;
  constexpr std::size_t count = pg_decode_detail::column_count<Columns>;
  static_assert(count <= PgJsonColumns::kMax, "more columns than a position list holds");
  if (!columns.found) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((columns.at[I] = row.column_index(std::get<I>(Columns).name)), ...);
      ((columns.type[I] = columns.at[I] >= 0 ? row.column_type(columns.at[I]) : pg::Oid{0}), ...);
      using pg_json_detail::readable;
      ((columns.readable[I] =
            columns.at[I] >= 0 &&
            readable<typename std::tuple_element_t<I, std::decay_t<decltype(Columns)>>::codec>(columns.type[I])),
       ...);
    }(std::make_index_sequence<count>{});
    columns.found = true;
  }
  return append_object(out, [&](bool& first) {
    return [&]<std::size_t... F>(std::index_sequence<F...>) {
      return (pg_json_detail::append_field_at<Columns, F>(row, columns, out, first) && ...);
    }(std::make_index_sequence<fields>{});
  });
}

}  // namespace quarn::store::fed
