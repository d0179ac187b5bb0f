// Eight bytes of a text tested at once for the bytes a JSON string does not hold as they stand.
//
// Each test is exact about whether such a byte is present in the word (it may not say which one),
// so a clean word can be copied or skipped whole and only a flagged word is looked at byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quarn::json::word_scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// A control byte below 0x20, '"' or '\\' is among the eight bytes of `w`.
constexpr bool needs_escape(std::uint64_t w) {
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t quote = (q - kOnes) & ~q;
  const std::uint64_t b = w ^ (kOnes * '\\');
  const std::uint64_t backslash = (b - kOnes) & ~b;
  return ((below_space | quote | backslash) & kHigh) != 0;
}

// The same, or a byte above 0x7F (not plain ASCII).
constexpr bool needs_escape_or_non_ascii(std::uint64_t w) { return needs_escape(w) || (w & kHigh) != 0; }

// The high bits of the bytes of `s` folded into one word: zero exactly when every byte is below
// 0x80. Readers of many short texts fold each text's answer together and test once.
[[gnu::always_inline]] inline std::uint64_t high_bits(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t any = 0;
  if (n >= 8) {
    std::uint64_t w;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&w, p + i, 8);
      any |= w;
    }
    // The last eight bytes, overlapping words already read: no byte loop for the tail.
    std::memcpy(&w, p + n - 8, 8);
    any |= w;
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    any = a | b;
  } else {
    for (std::size_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
  }
  return any & kHigh;
}

// Every byte of `s` is below 0x80 (plain ASCII, so also UTF-8): a word at a time, inline, for the
// short texts of a row (ids, names, times) whose full UTF-8 check would cost a call each.
inline bool is_ascii(std::string_view s) { return high_bits(s) == 0; }

}  // namespace quarn::json::word_scan
