// Reading chosen members of a JSON object text without building its value.
//
// A listing that needs one member of every row's stored object (a hash in an array, a referenced
// id) would otherwise parse each text into a Value: one allocation per member and per string. The
// scan below walks the same text with the pull reader, hands each top-level member to the caller,
// and validates everything else exactly as json::parse does (the reader's skip and read accept the
// same texts), so an answer drawn from it equals the one drawn from the parsed value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/reader.hpp"

namespace quarn::json {

// Reads `text` as json::parse would. When it is an object, `member(key, reader)` is called for each
// top-level member in text order with its decoded key; it must consume exactly that member's value
// through the reader (read or skip it) and answer false when the reader fails. Answers true only
// when the whole text parses and is an object: what a caller saw of a member counts only then.
// The parsed value keeps the LAST of a repeated key, so a caller overwrites what it kept on every
// sighting of its key.
template <class Member>
bool scan_object_members(std::string_view text, Member&& member) {
  Reader r(text, false);
  if (r.peek() != Token::Object || !r.enter_object()) return false;
  bool first = true;
  std::string scratch;
  std::string_view key;
  for (;;) {
    const int step = r.next_key(first, key, scratch);
    if (step < 0) return false;
    if (step == 0) break;
    if (!member(key, r)) return false;
  }
  return r.finish();
}

// Consumes the value at the reader. `is_array` tells whether it is an array; for an array,
// `on_string(index, text)` is called for each element that is a string, with its decoded text
// (valid only during the call); other elements are skipped. False when the reader fails.
template <class OnString>
bool scan_array_strings(Reader& r, bool& is_array, OnString&& on_string) {
  is_array = r.peek() == Token::Array;
  if (!is_array) return r.skip_value();
  if (!r.enter_array()) return false;
  bool first = true;
  std::string scratch;
  for (std::size_t i = 0;; ++i) {
    const int step = r.next_element(first);
    if (step < 0) return false;
    if (step == 0) return true;
    if (r.peek() == Token::String) {
      std::string_view s;
      if (!r.read_string_view(s, scratch)) return false;
      on_string(i, s);
    } else if (!r.skip_value()) {
      return false;
    }
  }
}

// The string a top-level member names, as `parse(text)->get(name)->if_string()` would find it:
// false when the text does not parse, is not an object, or its (last) `name` member is not a
// string. On true, `out` holds the decoded text.
inline bool object_string_member(std::string_view text, std::string_view name, std::string& out) {
  bool found = false;
  const bool ok = scan_object_members(text, [&](std::string_view key, Reader& r) {
    if (key != name) return r.skip_value();
    found = r.peek() == Token::String;
    if (!found) return r.skip_value();
    std::string_view s;
    std::string scratch;
    if (!r.read_string_view(s, scratch)) return false;
    out.assign(s);
    return true;
  });
  return ok && found;
}

namespace object_scan_detail {

// Consumes one value; false on a reader failure or at a string or member name holding U+0000.
inline bool free_of_nul(Reader& r, std::string& scratch) {
  switch (r.peek()) {
    case Token::String: {
      std::string_view s;
      return r.read_string_view(s, scratch) && s.find('\0') == std::string_view::npos;
    }
    case Token::Array: {
      if (!r.enter_array()) return false;
      bool first = true;
      for (;;) {
        const int step = r.next_element(first);
        if (step <= 0) return step == 0;
        if (!free_of_nul(r, scratch)) return false;
      }
    }
    case Token::Object: {
      if (!r.enter_object()) return false;
      bool first = true;
      std::string_view key;
      for (;;) {
        const int step = r.next_key(first, key, scratch);
        if (step <= 0) return step == 0;
        if (key.find('\0') != std::string_view::npos || !free_of_nul(r, scratch)) return false;
      }
    }
    default: return r.skip_value();
  }
}

}  // namespace object_scan_detail

// Whether `text` parses as one JSON value in which no string and no member name holds U+0000: for
// a text without repeated keys (which the parsed value would drop), the answer of
// `parse(text) && !contains_nul(*parsed)`, read without building the value. Nesting is bounded by
// the reader's depth limit.
inline bool text_free_of_nul(std::string_view text) {
  Reader r(text, false);
  std::string scratch;
  return object_scan_detail::free_of_nul(r, scratch) && r.finish();
}

}  // namespace quarn::json
