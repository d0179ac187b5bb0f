// A quick reading of JSON texts in the plain form, for listings that read one member of every row.
//
// The plain form: objects, arrays, strings, true, false and null, nested at most kPlainDepth
// levels, with white space where RFC 8259 allows it, and strings of printable ASCII without a
// backslash (0x20-0x7F but '"' and '\\'). Numbers, escapes and bytes above 0x7F are outside it.
// Within the form a string's bytes are its decoded text, no member name needs decoding, and the
// strict reader (json/reader.hpp) can fail on nothing but syntax, so a well-formed text has the
// reader's answer without the reader. Envelopes the engine writes are in this form.
//
// Each function answers nothing when the text is not a well-formed text in the plain form (a
// number, an escape, a byte above 0x7F, deeper nesting, any syntax fault): the caller then reads
// the text with the full scan (json/object_scan.hpp), whose answer stands. A plain answer is what
// the full scan would give.
#pragma once

#include <optional>
#include <string_view>

namespace quarn::json {

inline constexpr int kPlainDepth = 32;

// For an object text in the plain form, what json::parse(text)->get(name)->if_array()->at(0)
// .if_string() finds: none when its (last) `name` member is absent or not an array, the array is
// empty or its first element is not a string; else the element's text (a view into `text`).
// Nothing for a text that is not an object in the plain form.
struct PlainFirstString {
  std::optional<std::string_view> text;
};
std::optional<PlainFirstString> plain_member_first_string(std::string_view text, std::string_view name);

}  // namespace quarn::json
