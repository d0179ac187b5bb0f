// A time that reads whatever year an offset carries it to, for the one kind of record that checks
// its time's range itself and names the field in its own message (the audit entry's recorded_at:
// "recorded_at year must be within 0001-9999"). Every other record reads times through
// Codec<Timestamp>, which refuses an instant out of the years 0000-9999 ("input is out of range"),
// since the writer can give it no text that reads again.
#pragma once

#include <string>
#include <string_view>

#include "json/time.hpp"

namespace quarn::json {

struct AnyYearTimestamp : Timestamp {
  AnyYearTimestamp() = default;
  AnyYearTimestamp(Timestamp t) : Timestamp(t) {}  // NOLINT: a Timestamp in all but how it reads
};

// parse_rfc3339 without the four-digit-year check.
Result<Timestamp, std::string> parse_rfc3339_any_year(std::string_view text);

template <>
struct Codec<AnyYearTimestamp> {
  static bool read(Reader& r, AnyYearTimestamp& out) {
    if (r.peek() != Token::String) return r.fail_invalid_type("an RFC 3339 formatted date and time string");
    std::string scratch;
    std::string_view s;
    if (!r.read_string_view(s, scratch)) return false;
    auto t = parse_rfc3339_any_year(s);
    if (!t) return r.fail(std::move(t.error()));
    out = *t;
    return true;
  }
  static void write(std::string& out, const AnyYearTimestamp& t) { Codec<Timestamp>::write(out, t); }
};

}  // namespace quarn::json
