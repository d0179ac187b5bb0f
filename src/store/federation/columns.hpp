// Column descriptions of the federation tables: what a row holds, written once for both dialects.
//
// A description is a constexpr tuple of columns; each column names its stored column, the record
// member it fills and a codec, the storage form both dialects agree on (a time, exact JSON text,
// bytes shown as hex...). Each dialect reads every codec in one generic decoder
// (sqlite_decode.hpp, pg_decode.hpp); nothing here knows how a dialect stores a value.
//
// The order a dialect reads columns in decides which failure a row with several faults reports,
// so it is part of the row's contract. PostgreSQL reads a description in its listed order unless
// it is given another; SQLite reads through an explicit list of steps, because it checks some
// columns before it converts them (a stored time is fetched as text early and parsed later).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "store/common/column_checks.hpp"

namespace quarn::store::fed::cols {

// ---- codecs --------------------------------------------------------------------------------------
// Required forms refuse SQL NULL; the Opt forms read NULL as none.
struct Text {};
struct OptText {};
struct Time {};  // SQLite: RFC 3339 text (or "YYYY-MM-DD HH:MM:SS"); PostgreSQL: timestamptz
struct OptTime {};
struct Json {};  // exactly one JSON value, kept as stored: SQLite text, PostgreSQL json or jsonb
struct OptJson {};
struct Hex {};  // stored bytes, lower-case hexadecimal in the record
struct Bytes {};
struct OptBytes {};
// Integers: the member takes the stored value's low bits. The width is PostgreSQL's column type;
// SQLite keeps every integer as INTEGER.
struct Int16 {};
struct OptInt16 {};
struct Int32 {};
struct Int64 {};
struct Bool {};  // SQLite: INTEGER, 0 is false; PostgreSQL: boolean
struct OptF64 {};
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

// ---- columns -------------------------------------------------------------------------------------

template <class Codec, class Record, class Member>
struct Column {
  using codec = Codec;
  using record = Record;
  using member_type = Member;

  std::string_view name;
  Member Record::*member;
  // The position a SQLite conversion failure names when it is the table's, not the statement's.
  int sqlite_position = -1;
  // What a PostgreSQL value the JSON reader cannot shape into the member is called ("{}: {}").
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

namespace detail {
template <class T>
constexpr auto as_tuple(const T& column) {
  return std::make_tuple(column);
}
template <class... T>
constexpr auto as_tuple(const std::tuple<T...>& fragment) {
  return fragment;
}
}  // namespace detail

// A description from columns and fragments (tuples of columns), flattened in the given order.
template <class... Parts>
constexpr auto describe(const Parts&... parts) {
  return std::tuple_cat(detail::as_tuple(parts)...);
}

// ---- shared tails --------------------------------------------------------------------------------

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

// ---- read orders ---------------------------------------------------------------------------------

using columns::column_index;
using columns::covers_once;
using columns::fetch;
using columns::finish;
using columns::kNoColumn;
using columns::Phase;
using columns::Step;

// True when `names` name every column of the description exactly once.
template <class Tuple, class Names>
constexpr bool names_once(const Tuple& columns, const Names& names) {
  constexpr std::size_t count = std::tuple_size_v<Tuple>;
  int seen[count > 0 ? count : 1] = {};
  for (std::string_view name : names) {
    const std::size_t i = column_index(columns, name);
    if (i == kNoColumn || seen[i]++ != 0) return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (seen[i] != 1) return false;
  }
  return true;
}

// Field `F` of `Record`'s JSON writer (json::Describe) and the column of `Columns` it is written
// from, for writers that copy a row to JSON without building the record. The writer omits an empty
// optional, as these copies do.
template <class Record, const auto& Columns, std::size_t F>
struct WrittenField {
  static constexpr auto field = std::get<F>(json::Describe<Record>::def.fields);
  static_assert((field.flags & json::kWriteNull) == 0, "an empty optional is omitted by this writer");
  static constexpr std::size_t column = column_index(Columns, field.name);
  static_assert(column != kNoColumn, "every written field is a column of the description");
  using codec = typename std::tuple_element_t<column, std::decay_t<decltype(Columns)>>::codec;
  using member_type = typename std::tuple_element_t<column, std::decay_t<decltype(Columns)>>::member_type;
  // The member name as json::encode writes it, with its colon: written once, copied into every
  // row's object.
  static const std::string& key() {
    static const std::string text = [] {
      std::string k;
      json::write_string(k, field.name);
      k.push_back(':');
      return k;
    }();
    return text;
  }
  // The same after the comma that separates it from the member before.
  static const std::string& comma_key() {
    static const std::string text = "," + key();
    return text;
  }
  // True when the writer leaves the member out because it equals the member of a default-made
  // record (kSkipIfDefault): a text member holding `text`.
  static bool skips_text(std::string_view text) {
    if constexpr ((field.flags & json::kSkipIfDefault) != 0) {
      static const Record defaults{};
      return text == defaults.*(field.member);
    } else {
      return false;
    }
  }
  // The same for a list member holding `count` items (only an empty default list is known here).
  static bool skips_list(std::size_t count) {
    if constexpr ((field.flags & json::kSkipIfDefault) != 0) {
      static const bool empty_default = (Record{}.*(field.member)).empty();
      return empty_default && count == 0;
    } else {
      return false;
    }
  }
};

// Appends `bytes` as a JSON string of lower-case hexadecimal digits, two per byte.
inline void append_hex_string(std::string& out, const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  out.resize(at + 2 * size + 2);
  char* p = out.data() + at;
  *p++ = '"';
  for (std::size_t i = 0; i < size; ++i) {
    *p++ = kDigits[bytes[i] >> 4];
    *p++ = kDigits[bytes[i] & 0xF];
  }
  *p = '"';
}


// Appends one JSON object to `out`: "{", what `fields(first)` writes (each field after the first
// preceded by a comma), "}". When `fields` answers false, `out` is left as it was and so is the
// answer.
template <class Fields>
bool append_object(std::string& out, Fields&& fields) {
  const std::size_t mark = out.size();
  out.push_back('{');
  bool first = true;
  if (!fields(first)) {
    out.resize(mark);
    return false;
  }
  out.push_back('}');
  return true;
}

}  // namespace quarn::store::fed::cols
