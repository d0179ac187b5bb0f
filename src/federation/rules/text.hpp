// Small text and time forms the directory rules share: Unicode white-space trimming as the
// admission rules understand it, the "+00:00" RFC 3339 form that hard-case details and refusal
// texts carry, and whole Unix seconds for event ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/time.hpp"

namespace quarn::federation::rules {

using json::Timestamp;

// True for the code points of the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// The text without leading and trailing Unicode white space. Bytes that are not well-formed UTF-8
// are never white space, so they stop the trim.
std::string_view trim_unicode_white_space(std::string_view text);

// RFC 3339 with the offset written "+00:00" and 0, 3, 6 or 9 fraction digits, the fewest that keep
// the value exact.
std::string rfc3339_plus_offset(Timestamp t);

// Whole seconds since 1970-01-01T00:00:00Z, the sub-second part dropped (negative before 1970).
inline std::int64_t whole_unix_seconds(Timestamp t) { return t.seconds; }

// Byte-for-byte prefix test.
inline bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

}  // namespace quarn::federation::rules
