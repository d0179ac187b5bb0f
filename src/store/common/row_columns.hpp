// Column descriptions of the table stores' rows: what a row holds, written once beside its record
// for both dialects, as the federation tables describe theirs.
//
// A description lists each stored column once, in the order the statements select them: its name,
// the record member it fills and a codec, the storage form both dialects agree on. It has three
// consumers per dialect: the generic decoder (store/sqlite/table_rows.hpp,
// store/postgres/table_rows.hpp), the row-to-JSON page writer beside it, and the static checks
// that the statements select what the description lists. Nothing here knows how a dialect stores
// a value.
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
#include "store/common/column_checks.hpp"

namespace quarn::store::rows {

// ---- codecs --------------------------------------------------------------------------------------
// Required forms refuse SQL NULL; the Opt forms read NULL as none.
struct Text {};
struct OptText {};
struct Time {};  // SQLite: RFC 3339 text (or "YYYY-MM-DD HH:MM:SS"); PostgreSQL: timestamptz
struct OptTime {};
struct Json {};  // one JSON value: SQLite compact text, PostgreSQL jsonb
struct OptJson {};
struct Int32 {};  // SQLite: INTEGER in range; PostgreSQL: integer
struct Bool {};   // SQLite: INTEGER, 0 is false; PostgreSQL: boolean
struct OptF64 {};  // a 64-bit float: SQLite REAL (an INTEGER reads as its value); PostgreSQL double precision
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

template <class Codec>
inline constexpr bool is_optional_codec = std::is_same_v<Codec, OptText> || std::is_same_v<Codec, OptTime> ||
                                          std::is_same_v<Codec, OptJson> || std::is_same_v<Codec, OptF64>;

// ---- columns -------------------------------------------------------------------------------------

template <class Codec, class Record, class Member>
struct Column {
  using codec = Codec;
  using record = Record;
  using member_type = Member;
  std::string_view name;
  Member Record::*member;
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

template <const auto& D>
using record_of = typename std::tuple_element_t<0, std::decay_t<decltype(D.columns)>>::record;
template <const auto& D>
inline constexpr std::size_t count_of = std::tuple_size_v<std::decay_t<decltype(D.columns)>>;
template <const auto& D, std::size_t I>
using column_t = std::tuple_element_t<I, std::decay_t<decltype(D.columns)>>;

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
using columns::Phase;
using columns::Step;

// ---- the record writer's fields ------------------------------------------------------------------

// Field `F` of `Record`'s JSON writer (json::Describe) and the column it is written from, for the
// page writers that copy a row to JSON without building the record.
template <const auto& D, std::size_t F>
struct WrittenField {
  using Record = record_of<D>;
  static constexpr auto field = std::get<F>(json::Describe<Record>::def.fields);
  static_assert((field.flags & (json::kWriteNull | json::kSkipIfDefault)) == 0,
                "the page writers write every member and leave out only an empty optional");
  static constexpr std::size_t column = member_column(D.columns, field.member);
  static_assert(column != kNoColumn, "every written field is a column of the description");
  using codec = typename column_t<D, column>::codec;
};

}  // namespace quarn::store::rows
