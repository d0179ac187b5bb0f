// What the federation tables' row-to-JSON writers (sqlite_decode.hpp, pg_decode.hpp) share: the
// hexadecimal form of stored bytes and one object written member by member, or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarn::store::fed {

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

}  // namespace quarn::store::fed
