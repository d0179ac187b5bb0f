// Text forms used inside messages and diagnostics.
//
// Messages show a caller's value in one of a few fixed renderings; every place that builds such a
// message calls these so that the same value always reads the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::text {

// Instants carried by errors and messages. Microsecond times convert implicitly.
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// Quoted form: the text between double quotes; `"` and `\` take a backslash; NUL, tab, CR and LF
// become \0 \t \r \n; other control characters, non-printable characters and grapheme-extending
// marks become \u{hex} (lower-case); the apostrophe and other printable characters, non-ASCII
// included, stay as they are. A byte that is not part of valid UTF-8 is written \xhh.
std::string quoted(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

// The same escapes for one code point between apostrophes: here the apostrophe takes the backslash
// and the double quote stays as it is ('a', '\'', '"', '\u{301}').
std::string quoted_char(char32_t cp);

// List form: "[" + each element quoted, joined by ", " + "]"; an empty list is "[]".
std::string list_form(std::span<const std::string> items);
std::string list_form(std::span<const std::string_view> items);

// Date-time form: "YYYY-MM-DD HH:MM:SS" in UTC, then ".fff", ".ffffff" or ".fffffffff" only when
// the sub-second part is not zero (the fewest digits that show it exactly), then " UTC".
std::string datetime_form(TimePoint t);

// RFC 3339 text of an instant with "T" and "Z" and the same 0/3/6/9 fraction rule; the diagnostic
// form of a date-time.
std::string rfc3339_form(TimePoint t);

// Plain float form: shortest text that reads back as the same value, never an exponent, no
// decimal point for whole values (1, 0.25, -0, 1000000000000000000000). NaN and infinities read
// "NaN", "inf", "-inf".
std::string float_plain(double v);

// Diagnostic float form: at least one fraction digit (1.0), exponent form when the magnitude is
// at least 1e16 or below 1e-4 and not zero (1e16, 1.5e-7).
std::string float_debug(double v);

// True when the quoted form writes this code point as \u{...} (non-printable or grapheme extend).
bool escapes_as_unicode(char32_t cp);

}  // namespace quarn::text
