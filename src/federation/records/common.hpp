// What every federation record shares: the time type, the row-hash result, and the few helpers
// the record codecs and the row code of other subsystems both use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors/federation.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

namespace quarn::federation {

using json::Timestamp;
using errors::FederationError;

// A row hash (64 lower-case hex digits) or the backend error "serialize for hash: {}".
using RowHash = Result<std::string, FederationError>;

// Readers answer the JSON library's error; its message() adds the position when it has one.
template <class T>
using ReadResult = Result<T, json::Error>;

// Every time that enters a record is cut to whole microseconds: PostgreSQL keeps no more, so a hash
// taken over finer digits would not verify after a round trip through it.
inline Timestamp micros(Timestamp t) { return t.truncated_to_micros(); }
inline void truncate_time(Timestamp& t) { t = t.truncated_to_micros(); }
inline void truncate_time(std::optional<Timestamp>& t) {
  if (t) *t = t->truncated_to_micros();
}

inline bool has_sub_micros(const Timestamp& t) { return t.nanos % 1000 != 0; }
inline bool has_sub_micros(const std::optional<Timestamp>& t) { return t && t->nanos % 1000 != 0; }
template <class... Ts>
bool any_sub_micros(const Ts&... ts) {
  return (has_sub_micros(ts) || ...);
}

// The row hash of a record's written JSON text: the text is read back as a JSON value, its
// top-level "dizoziz_row_hash" member is dropped and the SHA-256 of the canonical bytes is rendered
// in hex. Fails only when the text nests deeper than a JSON value may.
RowHash row_hash_of_written(std::string_view written_json);

// The row hash of a described record. Times are hashed as they are stored (whole microseconds), so
// a record that still holds a finer clock reading hashes like the row read back from either
// backend; `truncate` cuts a copy's times and runs only when `finer` says some time needs it.
template <class R, class Truncate>
RowHash row_hash_of_record(const R& record, bool finer, Truncate&& truncate) {
  std::string written;
  written.reserve(512);
  if (finer) {
    R copy = record;
    truncate(copy);
    json::encode_into(written, copy);
  } else {
    json::encode_into(written, record);
  }
  return row_hash_of_written(written);
}

// True when a written JSON text holds U+0000 in any string or member name. Text columns cannot keep
// that character (a bound parameter would be cut at it), so stores refuse such records outright.
bool written_json_holds_nul(std::string_view written_json);
template <class R>
bool record_holds_nul(const R& record) {
  return written_json_holds_nul(json::encode(record));
}

// Strict RFC 3339 ("T", "t" or a space; "Z", "z" or a signed HH:MM offset with its colon; nothing
// after it). Unreadable text answers none, never an error.
std::optional<Timestamp> parse_optional_rfc3339(std::string text);

// Puts "attestation_evidence" into a row-hash object under construction: present bytes as an array
// of integers 0..255 in byte order, absent bytes as null.
void serialize_attestation_evidence_field(json::Object& object,
                                          std::optional<std::span<const std::uint8_t>> bytes);

}  // namespace quarn::federation
