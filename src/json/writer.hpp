// Compact JSON writer: no white space, raw UTF-8 output.
//
// Strings escape only what JSON requires: the quote, the backslash and control characters below
// U+0020 (\b \t \n \f \r by name, the others as \u00xx in lower-case hex). Everything else, "/" and
// DEL included, is copied byte for byte. Numbers of a Value are written with their held text, objects
// in their stored (bytewise sorted) order. This is not the canonical signing form, which escapes all
// non-ASCII text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quarn::json {

// How write_value writes a number a Value holds as read (RawNumber: a fraction, an exponent, an
// integer beyond 64 bits). Integers within 64 bits are plain decimal in both.
enum class NumberText : std::uint8_t {
  AsRead,          // the literal as read: "1E2", "1.50", "-1.5E+3"
  SignedExponent,  // digits and point as read, an exponent as "e" with its sign: "1e+2", "1.50", "1e-2"
};

void write_string(std::string& out, std::string_view s);
void write_value(std::string& out, const Value& v, NumberText numbers = NumberText::AsRead);
std::string to_text(const Value& v, NumberText numbers = NumberText::AsRead);

// A text built a piece at a time by the writers of long answers (listing pages of thousands of
// rows). Its appends are inline: a capacity test and a copy, where std::string's out-of-line
// push_back and append cost more than the bytes they store. Room is not zero-filled.
class TextBuffer {
 public:
  TextBuffer() = default;
  explicit TextBuffer(std::size_t capacity) { reserve_more(capacity); }
  ~TextBuffer() { std::free(data_); }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  // Makes room for `n` more bytes, so that the next `n` bytes put are stored without growing.
  void reserve_more(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
  }
  void put(char c) {
    reserve_more(1);
    *cur_++ = c;
  }
  void put(std::string_view s) {
    reserve_more(s.size());
    if (!s.empty()) std::memcpy(cur_, s.data(), s.size());
    cur_ += s.size();
  }
  // A literal's bytes, its length known where it is written.
  template <std::size_t N>
  void put_literal(const char (&s)[N]) {
    // A copy of a known length: a few moves where it is written, not a call.
    reserve_more(N - 1);
    std::memcpy(cur_, s, N - 1);
    cur_ += N - 1;
  }

  std::size_t size() const { return static_cast<std::size_t>(cur_ - data_); }
  bool empty() const { return cur_ == data_; }
  char back() const { return cur_[-1]; }
  std::string_view view() const { return {data_, size()}; }
  // Drops what was put after the first `n` bytes.
  void truncate(std::size_t n) {
    if (n < size()) cur_ = data_ + n;
  }
  std::string str() const { return std::string(view()); }

  // The raw cursor, for writers that store a bounded number of bytes after reserve_more(): take
  // it, store, and hand the advanced cursor back to commit().
  char* cursor() { return cur_; }
  void commit(char* end) { cur_ = end; }

 private:
  void grow(std::size_t n);

  // malloc'ed, so that growing a long text can move its pages rather than copy its bytes (realloc).
  char* data_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

// The most bytes write_string stores for a text of `n` bytes: every byte as \u00xx, and the quotes.
constexpr std::size_t max_written_string(std::size_t n) { return 6 * n + 2; }

// write_string into a buffer: the same bytes.
void write_string(TextBuffer& out, std::string_view s);

}  // namespace quarn::json
