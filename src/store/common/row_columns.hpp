// Column descriptions of stored rows: what a row holds, written once beside its record for both
// dialects. The table stores and the federation tables describe their rows in this one vocabulary.
//
// A description lists each stored column once: its name, the record member it fills and a codec,
// the storage form both dialects agree on (a time, exact JSON text, bytes shown as hex...). Each
// dialect reads every codec in its one generic decoder (store/sqlite/table_rows.hpp,
// store/postgres/table_rows.hpp), whose failures are worded by its Wording parameter: the table
// stores' wording beside the decoder, the federation tables' in store/federation/sqlite_decode.hpp
// and store/federation/pg_decode.hpp. The row-to-JSON page writer of each dialect (beside its
// decoder, for the table stores' listings) and the static checks that the statements select what
// the description lists are its other consumers. Nothing here knows how a dialect stores a value.
//
// A table store's description (a Description: `describe(domain, cursor time, cursor id, ...)`)
// lists its columns in the order the statements select them. A federation table's description
// (`describe(columns and column groups...)`, a tuple) is read by name.
//
// The order a dialect reads columns in decides which failure a row with several faults reports,
// so it is part of the row's contract: each dialect file gives its order of steps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "store/common/column_checks.hpp"
#include "store/common/time.hpp"

namespace quarn::store::rows {

// ---- codecs --------------------------------------------------------------------------------------
// Required forms refuse SQL NULL; the Opt forms read NULL as none.
struct Text {};
struct OptText {};
struct Time {};  // SQLite: RFC 3339 text (or "YYYY-MM-DD HH:MM:SS"); PostgreSQL: timestamptz
struct OptTime {};
// Exactly one JSON value, kept as stored: SQLite text (the table stores write it compact),
// PostgreSQL json or jsonb.
struct Json {};
struct OptJson {};
struct Hex {};  // stored bytes, lower-case hexadecimal in the record
struct Bytes {};
struct OptBytes {};
// Integers. Int32 must be in range on SQLite; Int16 and OptInt16 take the stored value's low bits,
// their width being PostgreSQL's column type (SQLite keeps every integer as INTEGER).
struct Int16 {};
struct OptInt16 {};
struct Int32 {};  // SQLite: INTEGER; PostgreSQL: integer
struct Int64 {};
struct Bool {};   // SQLite: INTEGER, 0 is false; PostgreSQL: boolean
struct OptF64 {};  // a 64-bit float: SQLite REAL (an INTEGER reads as its value); PostgreSQL double precision
struct StringList {};  // a JSON array of strings
// A JSON value shaped into the member by the record's own reader: FromText (SQLite's text) and
// FromValue (PostgreSQL's parsed value) answer a result whose error has a message().
template <auto FromText, auto FromValue>
struct JsonReadBy {};
template <class Codec>
inline constexpr bool is_json_read_by = false;
template <auto FromText, auto FromValue>
inline constexpr bool is_json_read_by<JsonReadBy<FromText, FromValue>> = true;
// Columns that came later and are read leniently: what cannot be read takes the member's default.
struct LenientStringList {};  // SQLite: JSON text; PostgreSQL: text[]; empty or unreadable: empty list
struct LenientJson {};        // empty or unreadable: none
// SQLite keeps a text that is not JSON as an empty object; PostgreSQL reads strict JSON.
struct JsonOrEmptyObject {};
// The codecs of the rows the trace reads share (reads/trace_rows.hpp). A stored time into a
// UtcTime (or json::Timestamp) member: SQLite text the Wording's `instant` reads, PostgreSQL
// timestamptz.
struct Instant {};
struct OptInstant {};
// An integer of 0..2^32-1 into a std::uint32_t: SQLite refuses one outside it ("<column> out of
// range: <n>"), PostgreSQL keeps it as integer and refuses a negative one as the Wording's
// `negative` words it.
struct UInt32 {};
struct OptInt32 {};  // SQLite: INTEGER in range; PostgreSQL: integer
struct OptInt64 {};
struct F64 {};       // a 64-bit float: SQLite REAL or INTEGER; PostgreSQL double precision
// A flag an aggregate computes: NULL or any integer on SQLite (non-zero is true), NULL or boolean
// on PostgreSQL. Into a bool member NULL reads as false.
struct OptFlag {};
// A JSON object stored as text on both dialects: a text that is not one JSON value fails the row,
// a value that is not an object reads as an empty object.
struct ObjectText {};
// How a row states a stored word outside its vocabulary: "unknown <column>: <text>", or (the
// stores that worded it so before their rows were described) "decode <column>: unknown vocabulary
// `<text>`".
enum class WordFailure { Unknown, Vocabulary };

// A word of a closed vocabulary stored as text: Parse answers the member (an optional of it) for
// the whole text; any other text fails the row, worded as `Failure` says.
template <auto Parse, WordFailure Failure = WordFailure::Unknown>
struct Word {};

// The failure of a stored word outside its vocabulary: "unknown <column>: <text>".
inline std::string unknown_word(std::string_view column, std::string_view text) {
  std::string out = "unknown ";
  out.append(column);
  out.append(": ");
  out.append(text);
  return out;
}

template <class Codec>
inline constexpr bool is_word = false;
template <auto Parse, WordFailure Failure>
inline constexpr bool is_word<Word<Parse, Failure>> = true;

// The member a word codec reads from the whole stored text (none outside its vocabulary).
template <auto Parse, WordFailure Failure>
auto parse_word(Word<Parse, Failure>, std::string_view text) {
  return Parse(text);
}

// The text of a word codec's failure for a stored text outside its vocabulary.
template <auto Parse, WordFailure Failure>
std::string word_failure(Word<Parse, Failure>, std::string_view column, std::string_view text) {
  if constexpr (Failure == WordFailure::Unknown) {
    return unknown_word(column, text);
  } else {
    std::string out = "decode ";
    out.append(column);
    out.append(": unknown vocabulary `");
    out.append(text);
    out.push_back('`');
    return out;
  }
}

// The codecs that read SQL NULL as none (the lenient ones read it as the member's default).
template <class Codec>
inline constexpr bool is_optional_codec = std::is_same_v<Codec, OptText> || std::is_same_v<Codec, OptTime> ||
                                          std::is_same_v<Codec, OptJson> || std::is_same_v<Codec, OptF64> ||
                                          std::is_same_v<Codec, OptInt16> || std::is_same_v<Codec, OptBytes> ||
                                          std::is_same_v<Codec, OptInstant> || std::is_same_v<Codec, OptInt32> ||
                                          std::is_same_v<Codec, OptInt64>;

// A time read as UtcTime, as the member `M` (a UtcTime or a json::Timestamp) holds it.
template <class M>
M as_instant(UtcTime t) {
  if constexpr (std::is_same_v<M, UtcTime>) {
    return t;
  } else {
    return M::from_sys_micros(t);
  }
}

// ---- columns -------------------------------------------------------------------------------------

template <class Codec, class Record, class Member>
struct Column {
  using codec = Codec;
  using record = Record;
  using member_type = Member;
  std::string_view name;
  Member Record::*member;
  // The position a SQLite conversion failure of a federation table names when it is the table's,
  // not the statement's.
  int sqlite_position = -1;
  // What a PostgreSQL value a federation table's JSON reader cannot shape into the member is
  // called ("{}: {}").
  std::string_view pg_refusal = {};

  constexpr Column at(int position) const {
    Column c = *this;
    c.sqlite_position = position;
    return c;
  }
  constexpr Column refused_as(std::string_view prefix) const {
    Column c = *this;
    c.pg_refusal = prefix;
    return c;
  }
};

template <class Codec, class Record, class Member>
constexpr Column<Codec, Record, Member> col(std::string_view name, Member Record::*member) {
  return {name, member};
}

// A table's description: the domain its failures name, the columns of its listings' keyset cursor
// (a time, then an id) and its columns in select order.
template <class Tuple>
struct Description {
  std::string_view domain;
  std::string_view cursor_time;
  std::string_view cursor_id;
  Tuple columns;
};

template <class... C>
constexpr auto describe(std::string_view domain, std::string_view cursor_time, std::string_view cursor_id,
                        const C&... columns) {
  return Description<std::tuple<C...>>{domain, cursor_time, cursor_id, std::make_tuple(columns...)};
}

namespace describe_detail {
template <class T>
inline constexpr bool is_column = false;
template <class Codec, class Record, class Member>
inline constexpr bool is_column<Column<Codec, Record, Member>> = true;
template <class T>
inline constexpr bool is_part = is_column<T>;
template <class... T>
inline constexpr bool is_part<std::tuple<T...>> = (is_column<T> && ...);

template <class T>
constexpr auto as_tuple(const T& column) {
  return std::make_tuple(column);
}
template <class... T>
constexpr auto as_tuple(const std::tuple<T...>& group) {
  return group;
}

template <class T>
inline constexpr bool is_description = false;
template <class Tuple>
inline constexpr bool is_description<Description<Tuple>> = true;
}  // namespace describe_detail

// A description read by name (the federation tables'): its columns and column groups (tuples of
// columns), flattened in the given order.
template <class... Parts>
  requires(sizeof...(Parts) > 0 && (describe_detail::is_part<Parts> && ...))
constexpr auto describe(const Parts&... parts) {
  return std::tuple_cat(describe_detail::as_tuple(parts)...);
}

// The columns of either form of description.
template <class D>
constexpr const auto& columns_of(const D& d) {
  if constexpr (describe_detail::is_description<D>) {
    return d.columns;
  } else {
    return d;
  }
}

template <const auto& D>
using columns_t = std::decay_t<decltype(columns_of(D))>;
template <const auto& D>
using record_of = typename std::tuple_element_t<0, columns_t<D>>::record;
template <const auto& D>
inline constexpr std::size_t count_of = std::tuple_size_v<columns_t<D>>;
template <const auto& D, std::size_t I>
using column_t = std::tuple_element_t<I, columns_t<D>>;

using columns::column_index;
using columns::kNoColumn;

// The place of the column that fills `member`, kNoColumn when none does.
template <class Tuple, class R, class M>
constexpr std::size_t member_column(const Tuple& columns, M R::*member) {
  std::size_t found = kNoColumn;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... c) {
        (
            [&] {
              if constexpr (std::is_same_v<std::decay_t<decltype(c.member)>, M R::*>) {
                if (found == kNoColumn && c.member == member) found = i;
              }
              ++i;
            }(),
            ...);
      },
      columns);
  return found;
}

// True when `list` is the description's column names in order, joined by ", " (the select lists
// the statements are written with).
template <class Tuple>
constexpr bool lists_columns(const Tuple& columns, std::string_view list, std::string_view prefix = {}) {
  bool ok = true;
  bool first = true;
  std::apply(
      [&](const auto&... c) {
        (
            [&] {
              if (!ok) return;
              if (!first) {
                if (!list.starts_with(", ")) {
                  ok = false;
                  return;
                }
                list.remove_prefix(2);
              }
              first = false;
              if (!list.starts_with(prefix)) {
                ok = false;
                return;
              }
              list.remove_prefix(prefix.size());
              if (!list.starts_with(c.name)) {
                ok = false;
                return;
              }
              list.remove_prefix(c.name.size());
            }(),
            ...);
      },
      columns);
  return ok && list.empty();
}

// ---- read orders ---------------------------------------------------------------------------------

using columns::covers_once;
using columns::fetch;
using columns::finish;
using columns::names_once;
using columns::Phase;
using columns::Step;

// ---- column groups -------------------------------------------------------------------------------

// The scrub signature a key, revocation or attestation row carries, with its post-quantum half.
template <class R>
constexpr auto scrub_signature_columns() {
  return describe(col<Text>("scrub_signature_classical", &R::scrub_signature_classical),
                  col<OptText>("scrub_signature_pqc", &R::scrub_signature_pqc),
                  col<Text>("scrub_key_id", &R::scrub_key_id), col<Time>("scrub_timestamp", &R::scrub_timestamp),
                  col<OptTime>("pqc_completed_at", &R::pqc_completed_at));
}

// The signed envelope of an organization or membership row and its two signatures.
template <class R>
constexpr auto signed_envelope_columns() {
  return describe(col<Json>("signed_envelope", &R::signed_envelope),
                  col<Text>("ed25519_signature_base64", &R::ed25519_signature_base64),
                  col<OptText>("mldsa65_signature_base64", &R::mldsa65_signature_base64));
}

// The stored row hash, read as it is: decoders never recompute or compare it.
template <class R>
constexpr auto row_hash_column() {
  return col<Text>("dizoziz_row_hash", &R::dizoziz_row_hash);
}

// ---- the record writer's fields ------------------------------------------------------------------

// Field `F` of `Record`'s JSON writer (json::Describe) and the column of the description `D` that
// fills its member, for the page writers that copy a row to JSON without building the record. The
// writer omits an empty optional, as these copies do.
template <const auto& D, std::size_t F>
struct WrittenField {
  using Record = record_of<D>;
  static constexpr auto field = std::get<F>(json::Describe<Record>::def.fields);
  static_assert((field.flags & json::kWriteNull) == 0, "an empty optional is omitted by the page writers");
  static constexpr std::size_t column = member_column(columns_of(D), field.member);
  static_assert(column != kNoColumn, "every written field is a column of the description");
  using codec = typename column_t<D, column>::codec;
  using member_type = typename column_t<D, column>::member_type;
};

}  // namespace quarn::store::rows
