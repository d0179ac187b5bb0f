// Eight bytes of a text tested at once for the bytes a JSON string does not hold as they stand.
//
// Each test is exact about whether such a byte is present in the word (it may not say which one),
// so a clean word can be copied or skipped whole and only a flagged word is looked at byte by byte.
#pragma once

#include <cstdint>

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

}  // namespace quarn::json::word_scan
