// Strict UTF-8: overlong forms, surrogates and code points above U+10FFFF are invalid everywhere
// in the system (JSON text, SQLite columns, environment values, messages).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::utf8 {

// Length of the well-formed sequence that starts at `p` (a lead byte of at least 0x80), or 0.
std::size_t sequence_length(const unsigned char* p, const unsigned char* end);

// Decodes the sequence at `i` and moves `i` past it; nullopt (and `i` moved by one byte) when the
// bytes there are not well-formed.
std::optional<char32_t> decode_one(std::string_view s, std::size_t& i);

bool is_valid(std::string_view s);

// Where bytes stop being UTF-8: the offset of the first ill-formed sequence and its length (the
// lead byte plus the continuation bytes that were right before the wrong one), or, when the data
// ends inside a sequence, `incomplete` with length 1.
struct Fault {
  std::size_t offset = 0;
  std::size_t length = 1;
  bool incomplete = false;
};
std::optional<Fault> first_fault(const unsigned char* data, std::size_t size);
// "invalid utf-8 sequence of {length} bytes from index {offset}" or "incomplete utf-8 byte
// sequence from index {offset}".
std::string fault_message(const Fault& f);

void append(std::string& out, char32_t cp);

}  // namespace quarn::utf8
