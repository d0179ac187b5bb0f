// Eight bytes of a text tested at once for the bytes a JSON string does not hold as they stand.
//
// Each test is exact about whether such a byte is present in the word (it may not say which one),
// so a clean word can be copied or skipped whole and only a flagged word is looked at byte by byte.
// Beside them, the short-text tests a listing makes on every row (ASCII, equal bytes), inline.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

// SSE2 is part of every x86-64 target, the only one the engine is built for: its vector forms are
// the one implementation (the word forms below serve the texts too short for a vector).
#include <emmintrin.h>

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

// The bytes of `w` that needs_escape_or_non_ascii looks for, flagged in their high bits. A byte
// above a flagged one may be flagged wrongly (a borrow), never one below: the lowest flag is the
// first such byte of the word as it was loaded (little-endian, the byte at the lowest address).
[[gnu::always_inline]] constexpr std::uint64_t special_bytes(std::uint64_t w) {
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  return (below_space | ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | w) & kHigh;
}

// The bytes of `x` that special_bytes flags, as lanes of all ones (exact in every lane): '"', '\\',
// and a byte below 0x20 or above 0x7F, which is below 0x20 as a signed byte.
[[gnu::always_inline]] inline __m128i special_lanes(__m128i x) {
  const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  return _mm_or_si128(marks, _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
}

// Past the plain bytes from `p` (those special_bytes does not flag: printable ASCII but '"' and
// '\\'), sixteen or eight at a time, while a whole word is left before `end`: the first flagged
// byte, or a position fewer than eight bytes before `end` from which the caller goes on byte by
// byte.
[[gnu::always_inline]] inline const char* skip_plain(const char* p, const char* end) {
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned flagged = static_cast<unsigned>(_mm_movemask_epi8(special_lanes(x)));
    if (flagged != 0) return p + std::countr_zero(flagged);
    p += 16;
  }
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t flagged = special_bytes(w);
    if (flagged != 0) {
      if constexpr (std::endian::native == std::endian::little) return p + std::countr_zero(flagged) / 8;
      return p;
    }
    p += 8;
  }
  return p;
}

// needs_escape(a) || needs_escape(b), for a short text read as two (overlapping) words: both words
// at once, three byte compares and a minimum instead of two runs of word arithmetic.
[[gnu::always_inline]] inline bool either_needs_escape(std::uint64_t a, std::uint64_t b) {
  const __m128i v = _mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a));
  // A byte is below 0x20 exactly when its minimum with 0x1F is itself.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))) != 0;
}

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

// Every byte of `s` is below 0x80 (plain ASCII, so also UTF-8): inline, sixteen or eight bytes at
// a time (the last load overlapping the one before it), for the short texts of a row (ids, names,
// times) whose full UTF-8 check would cost a call each.
inline bool is_ascii(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n < 8) {
    unsigned any = 0;
    for (std::size_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
    return (any & 0x80) == 0;
  }
  if (n >= 16) {
    __m128i any = _mm_setzero_si128();
    for (std::size_t i = 0; i + 16 <= n; i += 16) {
      any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    }
    any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
    return _mm_movemask_epi8(any) == 0;
  }
  std::uint64_t any = 0;
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    any |= w;
  }
  std::uint64_t w;
  std::memcpy(&w, p + n - 8, 8);
  return ((any | w) & kHigh) == 0;
}

// Whether `a` and `b` hold the same bytes: inline, as is_ascii reads, for the short texts a listing
// compares on every row, whose library compare would cost a call each.
inline bool same_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n < 8) {
    unsigned differ = 0;
    for (std::size_t i = 0; i < n; ++i) differ |= static_cast<unsigned char>(p[i] ^ q[i]);
    return differ == 0;
  }
  if (n >= 16) {
    auto at = [](const char* x) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(x)); };
    __m128i equal = _mm_cmpeq_epi8(at(p + n - 16), at(q + n - 16));
    for (std::size_t i = 0; i + 16 <= n; i += 16) equal = _mm_and_si128(equal, _mm_cmpeq_epi8(at(p + i), at(q + i)));
    return _mm_movemask_epi8(equal) == 0xFFFF;
  }
  std::uint64_t differ = 0;
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, q + i, 8);
    differ |= x ^ y;
  }
  std::uint64_t x;
  std::uint64_t y;
  std::memcpy(&x, p + n - 8, 8);
  std::memcpy(&y, q + n - 8, 8);
  return (differ | (x ^ y)) == 0;
}

}  // namespace quarn::json::word_scan
