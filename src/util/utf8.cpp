/*
 * Checks, decodes and writes UTF-8 by hand, holding no state between calls. sequence_length is the
 * shared judge of one multi-byte sequence, and decode_one and is_valid both step by its answer.
 * first_fault applies the same lead and second-byte limits itself, because it must also report how
 * far a bad sequence got, so a change to the rules has to be made in both places.
 */
#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quarn::utf8 {

std::size_t sequence_length(const unsigned char* p, const unsigned char* e) {
  const unsigned c = p[0];
  auto cont = [](unsigned b) { return (b & 0xC0u) == 0x80u; };
  // 0x80 to 0xBF are continuation bytes and cannot lead; 0xC0 and 0xC1 could only start overlong
  // forms of ASCII.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (e - p >= 2 && cont(p[1])) ? 2 : 0;
  if (c < 0xF0) {
    if (e - p < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (e - p < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

std::optional<char32_t> decode_one(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const auto* e = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
  // Reads p[0] without a bounds check, so i must be below s.size().
  if (p[0] < 0x80) {
    ++i;
    return p[0];
  }
  const std::size_t n = sequence_length(p, e);
  if (n == 0) {
    ++i;
    return std::nullopt;
  }
  // The lead byte keeps 5, 4 or 3 payload bits and each later byte adds 6: E2 82 AC gives 2, then
  // 0x82, then 0x20AC.
  char32_t cp = p[0] & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  i += n;
  return cp;
}

bool is_valid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  while (p < e) {
    // Stored texts are mostly ASCII (Base64 signatures, ids, hex): eight bytes at a time while no
    // byte has its high bit set.
    while (e - p >= 8) {
      std::uint64_t w;
      // memcpy because p may be unaligned; the mask is the same in either byte order.
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p == e) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = sequence_length(p, e);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::optional<Fault> first_fault(const unsigned char* b, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return Fault{i, 1, false};
    }
    // The second byte's range depends on the lead byte; the others are plain continuation bytes.
    for (std::size_t k = 1; k < width; ++k) {
      // Running out of data is reported only when the bytes present all fitted: E2 82 at the end
      // is incomplete, while E2 41 is already wrong at its second byte.
      if (i + k >= n) return Fault{i, 1, true};
      const unsigned char cc = b[i + k];
      // k counts the lead byte and the good continuations before the bad one: E2 82 41 gives
      // length 2, ED A0 gives length 1.
      if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) return Fault{i, k, false};
    }
    i += width;
  }
  return std::nullopt;
}

std::string fault_message(const Fault& f) {
  if (f.incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(f.offset);
  return "invalid utf-8 sequence of " + std::to_string(f.length) + " bytes from index " + std::to_string(f.offset);
}

}  // namespace quarn::utf8
