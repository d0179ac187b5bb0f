// Compact JSON writer: no white space, raw UTF-8 output.
//
// Strings escape only what JSON requires: the quote, the backslash and control characters below
// U+0020 (\b \t \n \f \r by name, the others as \u00xx in lower-case hex). Everything else, "/" and
// DEL included, is copied byte for byte. Numbers of a Value are written with their held text, objects
// in their stored (bytewise sorted) order. This is not the canonical signing form, which escapes all
// non-ASCII text.
#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quarn::json {

void write_string(std::string& out, std::string_view s);
void write_value(std::string& out, const Value& v);
std::string to_text(const Value& v);

}  // namespace quarn::json
