// Writing JSON texts into room the caller has sized, for row writers that size their output once
// for many members instead of growing a string member by member.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "json/word_scan.hpp"

namespace quarn::json {

// What write_string appends for `s`, written at `dst`, which has room for 6 * s.size() + 2 bytes;
// answers the end of what was written.
char* write_string_to(char* dst, std::string_view s);

namespace write_to_detail {
// `n` bytes between quotes at `dst`, given as the word of their first sizeof(W) bytes and the word
// of their last (the two overlap when n < 2 * sizeof(W)); answers the end.
template <class W>
[[gnu::always_inline]] inline char* put_quoted_words(char* dst, std::size_t n, W head, W tail) {
  dst[0] = '"';
  std::memcpy(dst + 1, &head, sizeof(W));
  std::memcpy(dst + 1 + n - sizeof(W), &tail, sizeof(W));
  dst[n + 1] = '"';
  return dst + n + 2;
}
}  // namespace write_to_detail

// The same bytes, for the short texts a row writer meets on every row (key ids, names, words): a
// text of up to sixteen bytes with nothing to escape is tested and copied inline, as two
// overlapping words (or halves, or bytes), without a call; any other text goes to write_string_to.
// Only the quoted text is written.
[[gnu::always_inline]] inline char* write_short_string_to(char* dst, std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 8) {
    if (n <= 16) {
      std::uint64_t head, tail;
      std::memcpy(&head, p, 8);
      std::memcpy(&tail, p + n - 8, 8);
      if (!word_scan::either_needs_escape(head, tail)) return write_to_detail::put_quoted_words(dst, n, head, tail);
    }
  } else if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    const std::uint64_t both = std::uint64_t{head} | (std::uint64_t{tail} << 32);
    if (!word_scan::either_needs_escape(both, both)) return write_to_detail::put_quoted_words(dst, n, head, tail);
  } else if (n > 0) {
    // Bytes 0, n / 2 and n - 1 are every byte of a text of one to three; the word's other bytes
    // are letters, which need no escape.
    const auto at = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
    const std::uint64_t w = at(0) | (at(n / 2) << 8) | (at(n - 1) << 16) | (word_scan::kOnes * 'a' << 24);
    if (!word_scan::either_needs_escape(w, w)) {
      dst[0] = '"';
      dst[1] = p[0];
      dst[1 + n / 2] = p[n / 2];
      dst[n] = p[n - 1];
      dst[n + 1] = '"';
      return dst + n + 2;
    }
  } else {
    dst[0] = '"';
    dst[1] = '"';
    return dst + 2;
  }
  return write_string_to(dst, s);
}

}  // namespace quarn::json
