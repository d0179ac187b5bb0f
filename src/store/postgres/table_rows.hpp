// The one PostgreSQL decoder and row-to-JSON page writer of the column descriptions
// (store/common/row_columns.hpp), for the table stores and the federation tables alike.
//
// The decoder reads the columns in a table's order of names (each read whole) through the typed
// getters, ending at the first failure. How a failure reads and where a column is found are the
// decoder's Wording parameter: TableStoreWording (below) answers the getters' "decode <column>:
// ..." as a TableStoreError of the store's domain (a JSON column's parse failure is named the same
// way, a word outside its vocabulary is "unknown <column>: <text>") and reads column i of a
// description at position i of the result, which selects the description's columns in its order;
// the federation tables' wordings (store/federation/pg_decode.hpp) answer a FederationError, "decode
// column {}: {}", and find each column by name (or by position, naming the position).
//
// The page writer appends each row as the record writer (json::encode) writes the record the
// decoder reads from it, without building the record: the result's column types are checked once
// (they must be the types the table declares), then each cell is taken as it came and decoded by
// the getters' own decoders. A row holding anything else (a NULL in a required column, a word
// outside its vocabulary) is decoded and written, which also gives a broken row its decoder's
// failure. With the shadow checks on, every row it writes is also decoded and written, and the two
// texts must be the same.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors/table_store.hpp"
#include "json/reader.hpp"
#include "json/reparse.hpp"
#include "json/time.hpp"
#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/common/row_columns.hpp"
#include "store/common/row_json.hpp"
#include "store/postgres/client.hpp"
#include "store/postgres/session.hpp"
#include "util/shadow.hpp"
#include "util/gcc12_false_positive.hpp"

namespace quarn::store::rows {

// How the table stores word a row's failures on PostgreSQL: a TableStoreError of the store's
// domain. Each column is read at its place in the description. A PostgreSQL Wording has:
//   Error                                the failure type
//   ref(row, place, name)                where the column is: its place, or its name
//   read_failure(domain, c, place, e)    a getter's failure
//   null_json(domain, c)                 SQL NULL in a required JSON column
//   json_failure(domain, c, message)     a JSON text that is not one value
//   refusal(domain, c, message)          a JSON value its codec's reader refuses
//   word_failure(domain, c, text)        a stored word outside its vocabulary
// and, for a description with a UInt32 column, negative(domain, c, n): a negative stored value.
struct PgTableStoreWording {
  using Error = errors::TableStoreError;

  static pg::ColumnRef ref(const pg::PgRow&, int place, std::string_view) { return pg::ColumnRef(place); }
  template <class C>
  static Error read_failure(std::string_view domain, const C& c, int, const pg::PgError& e) {
    return column_decode_error(domain, c.name, e.display);
  }
  template <class C>
  static Error null_json(std::string_view domain, const C& c) {
    return column_decode_error(domain, c.name, "unexpected NULL");
  }
  template <class C>
  static Error json_failure(std::string_view domain, const C& c, std::string_view message) {
    return column_decode_error(domain, c.name, message);
  }
  template <class C>
  static Error refusal(std::string_view domain, const C& c, std::string_view message) {
    return column_decode_error(domain, c.name, message);
  }
  template <class C>
  static Error word_failure(std::string_view domain, const C& c, std::string_view text) {
    return Error::backend(domain, rows::word_failure(typename C::codec{}, c.name, text));
  }
};

namespace pg_detail {

inline json::Timestamp instant(pg::Timestamp t) { return json::Timestamp::from_sys_micros(t); }

template <auto FromText, auto FromValue>
auto read_json_by(JsonReadBy<FromText, FromValue>, json::Value value) {
  return FromValue(std::move(value));
}

// Column `c`, at `place` in the description, read into the record.
template <class W, class C>
Result<void, typename W::Error> read(const pg::PgRow& row, int place, std::string_view domain, const C& c,
                                     typename C::record& r) {
  using Codec = typename C::codec;
  using Error = typename W::Error;
  auto& m = r.*c.member;
  const pg::ColumnRef at = W::ref(row, place, c.name);
  auto take = [&](auto&& v, auto&& convert) -> Result<void, Error> {
    if (!v) return fail(W::read_failure(domain, c, place, v.error()));
    m = convert(std::move(*v));
    return {};
  };
  const auto same = [](auto&& v) { return std::move(v); };
  // The JSON value of a json or jsonb column; none for SQL NULL.
  auto json_value = [&]() -> Result<std::optional<json::Value>, Error> {
    auto raw = row.get<std::optional<pg::Json>>(at);
    if (!raw) return fail(W::read_failure(domain, c, place, raw.error()));
    if (!*raw) return std::optional<json::Value>{};
    auto v = json::parse((*raw)->text);
    if (!v) return fail(W::json_failure(domain, c, v.error().message()));
    return std::optional<json::Value>(std::move(*v));
  };
  if constexpr (std::is_same_v<Codec, Text>) {
    return take(row.get<std::string>(at), same);
  } else if constexpr (std::is_same_v<Codec, OptText>) {
    return take(row.get<std::optional<std::string>>(at), same);
  } else if constexpr (std::is_same_v<Codec, Time>) {
    return take(row.get<pg::Timestamp>(at), instant);
  } else if constexpr (std::is_same_v<Codec, OptTime>) {
    return take(row.get<std::optional<pg::Timestamp>>(at),
                [](std::optional<pg::Timestamp> t) -> std::optional<json::Timestamp> {
                  if (!t) return std::nullopt;
                  return instant(*t);
                });
  } else if constexpr (std::is_same_v<Codec, Json> || std::is_same_v<Codec, OptJson> ||
                       std::is_same_v<Codec, JsonOrEmptyObject> || std::is_same_v<Codec, StringList> ||
                       is_json_read_by<Codec>) {
    auto v = json_value();
    if (!v) return fail(std::move(v.error()));
    if constexpr (std::is_same_v<Codec, OptJson>) {
      m = std::move(*v);
      return {};
    } else {
      if (!*v) return fail(W::null_json(domain, c));
      if constexpr (std::is_same_v<Codec, StringList>) {
        auto list = json::decode_value<std::vector<std::string>>(**v);
        if (!list) return fail(W::refusal(domain, c, list.error().message()));
        m = std::move(*list);
      } else if constexpr (is_json_read_by<Codec>) {
        auto shaped = read_json_by(Codec{}, std::move(**v));
        if (!shaped) return fail(W::refusal(domain, c, shaped.error().message()));
        m = std::move(*shaped);
      } else {
        m = std::move(**v);
      }
      return {};
    }
  } else if constexpr (std::is_same_v<Codec, Hex>) {
    return take(row.get<pg::Bytes>(at), [](pg::Bytes b) { return row_json::hex_lower(b); });
  } else if constexpr (std::is_same_v<Codec, Bytes>) {
    return take(row.get<pg::Bytes>(at), same);
  } else if constexpr (std::is_same_v<Codec, OptBytes>) {
    return take(row.get<std::optional<pg::Bytes>>(at), same);
  } else if constexpr (std::is_same_v<Codec, Int16> || std::is_same_v<Codec, Int32> ||
                       std::is_same_v<Codec, Int64>) {
    using Stored = std::conditional_t<std::is_same_v<Codec, Int16>, std::int16_t,
                                      std::conditional_t<std::is_same_v<Codec, Int32>, std::int32_t, std::int64_t>>;
    return take(row.get<Stored>(at), [](Stored v) { return static_cast<typename C::member_type>(v); });
  } else if constexpr (std::is_same_v<Codec, OptInt16>) {
    auto v = row.get<std::optional<std::int16_t>>(at);
    if (!v) return fail(W::read_failure(domain, c, place, v.error()));
    if (*v) m = static_cast<typename C::member_type::value_type>(**v);
    return {};
  } else if constexpr (std::is_same_v<Codec, Bool>) {
    return take(row.get<bool>(at), same);
  } else if constexpr (std::is_same_v<Codec, OptF64>) {
    return take(row.get<std::optional<double>>(at), same);
  } else if constexpr (std::is_same_v<Codec, Instant>) {
    return take(row.get<pg::Timestamp>(at), [](pg::Timestamp t) { return as_instant<typename C::member_type>(t); });
  } else if constexpr (std::is_same_v<Codec, OptInstant>) {
    using Member = typename C::member_type::value_type;
    return take(row.get<std::optional<pg::Timestamp>>(at), [](std::optional<pg::Timestamp> t) -> std::optional<Member> {
      if (!t) return std::nullopt;
      return as_instant<Member>(*t);
    });
  } else if constexpr (std::is_same_v<Codec, UInt32>) {
    auto v = row.get<std::int32_t>(at);
    if (!v) return fail(W::read_failure(domain, c, place, v.error()));
    if (*v < 0) return fail(W::negative(domain, c, *v));
    m = static_cast<std::uint32_t>(*v);
    return {};
  } else if constexpr (std::is_same_v<Codec, OptInt32>) {
    return take(row.get<std::optional<std::int32_t>>(at), same);
  } else if constexpr (std::is_same_v<Codec, OptInt64>) {
    return take(row.get<std::optional<std::int64_t>>(at), same);
  } else if constexpr (std::is_same_v<Codec, F64>) {
    return take(row.get<double>(at), same);
  } else if constexpr (std::is_same_v<Codec, OptFlag>) {
    auto v = row.get<std::optional<bool>>(at);
    if (!v) return fail(W::read_failure(domain, c, place, v.error()));
    if constexpr (std::is_same_v<typename C::member_type, bool>) {
      m = v->value_or(false);
    } else {
      m = *v;
    }
    return {};
  } else if constexpr (std::is_same_v<Codec, ObjectText>) {
    auto text = row.get<std::string>(at);
    if (!text) return fail(W::read_failure(domain, c, place, text.error()));
    auto v = json::parse(*text);
    if (!v) return fail(W::json_failure(domain, c, v.error().message()));
    if (auto* object = v->if_object()) {
      m = std::move(*object);
    } else {
      m = json::Object{};
    }
    return {};
  } else if constexpr (is_word<Codec>) {
    auto v = row.get<std::string>(at);
    if (!v) return fail(W::read_failure(domain, c, place, v.error()));
    auto word = parse_word(Codec{}, *v);
    if (!word) return fail(W::word_failure(domain, c, *v));
    m = *word;
    return {};
  } else if constexpr (std::is_same_v<Codec, LenientStringList>) {
    // What cannot be read keeps the member's default.
    if (auto v = row.get<std::optional<std::vector<std::string>>>(at); v && *v) m = std::move(**v);
    return {};
  } else if constexpr (std::is_same_v<Codec, LenientJson>) {
    if (auto v = json_value(); v && *v) m = std::move(**v);
    return {};
  } else {
    static_assert(sizeof(Codec) == 0, "no PostgreSQL reading for this codec");
  }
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

template <const auto& D, const auto& Names, class W, std::size_t S>
Result<void, typename W::Error> read_named(const pg::PgRow& row, record_of<D>& r) {
  constexpr std::size_t i = column_index(columns_of(D), Names[S]);
  static_assert(i != kNoColumn, "an order names a column the description does not have");
  return read<W>(row, static_cast<int>(i), domain_of(D), std::get<i>(columns_of(D)), r);
}

// ---- the page writer's codecs ----------------------------------------------------------------------

// Whether a result column of type `type` reads as the decoder reads a column of `Codec`.
template <class Codec>
bool readable(pg::Oid type) {
  if constexpr (std::is_same_v<Codec, Text> || std::is_same_v<Codec, OptText> || is_word<Codec>) {
    return pg::FromPg<std::string_view>::accepts(type);
  } else if constexpr (std::is_same_v<Codec, Time> || std::is_same_v<Codec, OptTime>) {
    return pg::FromPg<pg::Timestamp>::accepts(type);
  } else if constexpr (std::is_same_v<Codec, Json> || std::is_same_v<Codec, OptJson>) {
    return pg::FromPg<pg::JsonView>::accepts(type);
  } else if constexpr (std::is_same_v<Codec, Int32>) {
    return pg::FromPg<std::int32_t>::accepts(type);
  } else if constexpr (std::is_same_v<Codec, Bool>) {
    return pg::FromPg<bool>::accepts(type);
  } else if constexpr (std::is_same_v<Codec, OptF64>) {
    // Numbers are written by the record writer alone: such a result is decoded.
    return false;
  } else {
    static_assert(sizeof(Codec) == 0, "the page writer has no copy of this codec");
  }
}

// Field `F` written from its cell as the record writer writes the decoded member; false (with any
// part written) for a value the decoder would refuse or read otherwise.
template <const auto& D, std::size_t F>
bool write_field(const pg::PgRow& row, const row_json::Listed& listed, row_json::TimeWriter& times,
                 std::string& out) {
  using W = WrittenField<D, F>;
  static_assert((W::field.flags & json::kSkipIfDefault) == 0,
                "the table stores' page writers write every member and leave out only an empty optional");
  using Codec = typename W::codec;
  const pg::PgRow::Raw cell = row.raw(static_cast<int>(W::column));
  if (cell.data == nullptr) return is_optional_codec<Codec>;
  const auto type = static_cast<pg::Oid>(listed.column_types[W::column]);
  row_json::member_name(out, W::field.name);
  if constexpr (std::is_same_v<Codec, Text> || std::is_same_v<Codec, OptText>) {
    row_json::string_value(out, std::string_view(cell.data, static_cast<std::size_t>(cell.length)));
    return true;
  } else if constexpr (is_word<Codec>) {
    auto word = parse_word(Codec{}, std::string_view(cell.data, static_cast<std::size_t>(cell.length)));
    if (!word) return false;
    json::encode_into(out, *word);
    return true;
  } else if constexpr (std::is_same_v<Codec, Time> || std::is_same_v<Codec, OptTime>) {
    auto t = pg::FromPg<pg::Timestamp>::decode(type, cell.data, cell.length);
    if (!t) return false;
    const std::size_t at = out.size();
    out.resize(at + row_json::TimeWriter::kValueRoom);
    char* end = times.value(out.data() + at, instant(*t));
    out.resize(static_cast<std::size_t>(end - out.data()));
    return true;
  } else if constexpr (std::is_same_v<Codec, Json> || std::is_same_v<Codec, OptJson>) {
    auto j = pg::FromPg<pg::JsonView>::decode(type, cell.data, cell.length);
    if (!j) return false;
    // jsonb keeps an object's keys shorter ones first: write_reparsed orders them as the writer does.
    return json::write_reparsed(out, j->text);
  } else if constexpr (std::is_same_v<Codec, Int32>) {
    auto n = pg::FromPg<std::int32_t>::decode(type, cell.data, cell.length);
    if (!n) return false;
    row_json::append_int(out, *n);
    return true;
  } else if constexpr (std::is_same_v<Codec, Bool>) {
    auto b = pg::FromPg<bool>::decode(type, cell.data, cell.length);
    if (!b) return false;
    out.append(*b ? "true" : "false");
    return true;
  } else if constexpr (std::is_same_v<Codec, OptF64>) {
    return false;
  }
}

template <const auto& D>
bool write_row(const pg::PgRow& row, row_json::Listed& listed, std::string& out) {
  using Record = record_of<D>;
  constexpr std::size_t fields = std::tuple_size_v<std::decay_t<decltype(json::Describe<Record>::def.fields)>>;
  const std::size_t open = out.size();
  const bool ok = [&]<std::size_t... F>(std::index_sequence<F...>) {
    return (write_field<D, F>(row, listed, listed.time_writer, out) && ...);
  }(std::make_index_sequence<fields>{});
  if (!ok) return false;
  // Every member was written after a comma: the first one opens the object instead.
  out[open] = '{';
  out.push_back('}');
  return true;
}

// Whether the result's columns have the types the description's codecs read (checked once per
// result, the types kept for the rows' cells).
template <const auto& D>
bool has_described_types(const pg::PgRow& row, row_json::Listed& listed) {
  static_assert(count_of<D> <= std::size(row_json::Listed{}.column_types), "more columns than a result keeps");
  if (row.column_count() != static_cast<int>(count_of<D>)) return false;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((listed.column_types[I] = row.column_type(static_cast<int>(I))), ...);
    return (readable<typename column_t<D, I>::codec>(row.column_type(static_cast<int>(I))) && ...);
  }(std::make_index_sequence<count_of<D>>{});
}

}  // namespace pg_detail

// The description's column names in its order.
template <const auto& D>
inline constexpr auto kDescribedOrder = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(columns_of(D)).name...};
}(std::make_index_sequence<count_of<D>>{});

// The record of one row, its columns read in the order of `Names` (every column once); the first
// failing read's error, as `Wording` words it, is the answer.
template <const auto& D, const auto& Names, class Wording = PgTableStoreWording>
Result<record_of<D>, typename Wording::Error> pg_decode(const pg::PgRow& row) {
  namespace d = pg_detail;
  static_assert(names_once(columns_of(D), Names), "the order must name every column exactly once");
  record_of<D> r;
  Result<void, typename Wording::Error> done{};
  [&]<std::size_t... S>(std::index_sequence<S...>) {
    (void)([&] {
      auto step = d::read_named<D, Names, Wording, S>(row, r);
      if (step) return true;
      done = std::move(step);
      return false;
    }() && ...);
  }(std::make_index_sequence<std::size(Names)>{});
  if (!done) return fail(std::move(done.error()));
  return r;
}

// Appends the row to a listing as the record writer writes its decoded record (see the header
// comment), keeping the row's cursor time and id for the page's cursor. `shadow_path` names the
// writer in a shadow-check failure.
template <const auto& D, const auto& Names>
Result<void, errors::TableStoreError> pg_append_row(const pg::PgRow& row, row_json::Listed& listed,
                                                    std::string_view shadow_path) {
  namespace d = pg_detail;
  constexpr std::size_t time_column = column_index(D.columns, D.cursor_time);
  constexpr std::size_t id_column = column_index(D.columns, D.cursor_id);
  static_assert(time_column != kNoColumn && id_column != kNoColumn, "the cursor's columns are described");
  using Record = record_of<D>;
  constexpr auto time_member = std::get<time_column>(D.columns).member;
  constexpr auto id_member = std::get<id_column>(D.columns).member;
  if (listed.columns_checked == 0) listed.columns_checked = d::has_described_types<D>(row, listed) ? 1 : 2;
  std::string& out = listed.items;
  if (listed.columns_checked == 1) {
    const std::size_t mark = out.size();
    if (listed.count > 0) out.push_back(',');
    const std::size_t row_at = out.size();
    const pg::PgRow::Raw time_cell = row.raw(static_cast<int>(time_column));
    const pg::PgRow::Raw id_cell = row.raw(static_cast<int>(id_column));
    std::optional<pg::Timestamp> cursor_time;
    if (time_cell.data != nullptr && id_cell.data != nullptr) {
      auto t = pg::FromPg<pg::Timestamp>::decode(static_cast<pg::Oid>(listed.column_types[time_column]),
                                                 time_cell.data, time_cell.length);
      if (t) cursor_time = *t;
    }
    if (cursor_time && d::write_row<D>(row, listed, out)) {
      if (shadow::kEnabled) {
        auto record = pg_decode<D, Names>(row);
        std::string general;
        if (record) json::encode_into(general, *record);
        shadow::expect_same(shadow_path, std::string_view(out).substr(row_at),
                            record ? std::string_view(general) : std::string_view(record.error().display()));
      }
      ++listed.count;
      listed.last_updated_at = d::instant(*cursor_time);
      listed.last_id.assign(id_cell.data, static_cast<std::size_t>(id_cell.length));
      return {};
    }
    out.resize(mark);
  }
  auto record = pg_decode<D, Names>(row);
  if (!record) return fail(std::move(record.error()));
  return row_json::add_row(listed, (*record).*time_member, (*record).*id_member, [&](std::string& text) {
    json::encode_into(text, static_cast<const Record&>(*record));
    return Result<void, errors::TableStoreError>{};
  });
}

// What a table store's dialect struct reads its rows with, from its row description `Row` and its
// order of names: the row's record (decode) and the row appended to a listing (append_row_json,
// the page writer above). A dialect struct derives from it beside PgTable.
template <const auto& Row, const auto& Names>
struct PgRowsOf {
  static Result<record_of<Row>, errors::TableStoreError> decode(const pg::PgRow& row) {
    return pg_decode<Row, Names>(row);
  }
  static Result<void, errors::TableStoreError> append_row_json(const pg::PgRow& row, row_json::Listed& listed) {
    static const std::string shadow_path = std::string(Row.domain) + " row writer (PostgreSQL)";
    return pg_append_row<Row, Names>(row, listed, shadow_path);
  }
};

// What every PostgreSQL table store's dialect struct (`<Record>Sql<engine::PostgresDialect>`)
// shares: its session of TableStoreError, whose failures name the store's domain (map_pg_error),
// PgDialect's binders, and the pieces of a run-time keyset query (store/common/keyset_query.hpp).
// A store's dialect struct derives from it and adds its statements, step names and row decoder. A
// struct that declares a binder of its own (a `json` for a jsonb column) brings these in with
// `using PgTable::json;` where it still uses them.
template <const std::string_view& Domain>
struct PgTable : pg::PgDialect {
  using Backend = pg::PostgresBackend;
  using Session = pg::PgSession<errors::TableStoreError>;
  using Params = std::vector<pg::PgParam>;

  static constexpr std::string_view kNoCondition = "TRUE";

  static errors::TableStoreError map_failure(const pg::PgFailure& f) { return map_pg_error(Domain, f.op, f.cause); }

  // The store's session: one checkout, whose failure is "pool: <message>".
  static Result<Session, errors::TableStoreError> open(Backend& b, std::string_view = {}) {
    return Session::checkout(b, &map_failure, "pool");
  }

  static pg::PgParam value(std::string_view s) { return pg::text(s); }
  static pg::PgParam value(json::Timestamp t) { return time(t); }
  static pg::PgParam value(std::int64_t n) { return pg::int8(n); }
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // "$" + std::to_string(n)
  static std::string placeholder(std::size_t n) { return "$" + std::to_string(n); }
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END
};

}  // namespace quarn::store::rows
