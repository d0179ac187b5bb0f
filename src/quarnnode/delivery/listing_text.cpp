#include "quarnnode/delivery/listing_text.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUARN_DELIVERY_SSSE3 1
#endif

namespace quarn::quarnnode::delivery {
namespace {

constexpr std::string_view kSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Entry v: the symbols of bits v >> 6 and v & 63 as a 16-bit word whose first byte in memory is
// the first symbol.
using PairWords = std::array<std::uint16_t, 4096>;

constexpr PairWords pair_words() {
  PairWords t{};
  for (std::size_t v = 0; v < t.size(); ++v) {
    const auto first = static_cast<std::uint16_t>(static_cast<unsigned char>(kSymbols[v >> 6]));
    const auto second = static_cast<std::uint16_t>(static_cast<unsigned char>(kSymbols[v & 63]));
    t[v] = std::endian::native == std::endian::little ? static_cast<std::uint16_t>(first | (second << 8))
                                                      : static_cast<std::uint16_t>((first << 8) | second);
  }
  return t;
}

constexpr PairWords kPairWords = pair_words();

#if QUARN_DELIVERY_SSSE3
// Twelve input bytes make sixteen symbols at a time, while sixteen bytes remain to be loaded;
// answers how many input bytes were encoded (a multiple of twelve), their text stored at `o`.
// Each 32-bit lane takes three bytes, whose four 6-bit indices are moved into the lane's four
// bytes by two multiplies, then turned into symbols by the offset of each index's range
// (A-Z, a-z, 0-9, '+', '/'), which one byte shuffle looks up.
__attribute__((target("ssse3"))) std::size_t put_twelves(char* o, const std::uint8_t* p, std::size_t n) {
  // Lane k holds bytes 1, 0, 2, 1 of the k-th triple: its 16-bit halves are the triple's bytes
  // 0-1 and 1-2, big-endian.
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 12, o += 16) {
    const __m128i in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), spread);
    // Indices 0 and 2 of the lane: the top six bits of the low half, bits 11..6 of the high half.
    const __m128i first_third =
        _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
    // Indices 1 and 3: bits 9..4 of the low half and 5..0 of the high half, moved up a byte.
    const __m128i second_fourth =
        _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
    const __m128i indices = _mm_or_si128(first_third, second_fourth);
    // 0 for 26..51, 1..12 for 52..63, 13 for 0..25: the entry of the range's offset.
    __m128i range = _mm_subs_epu8(indices, _mm_set1_epi8(51));
    range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), indices), _mm_set1_epi8(13)));
    const __m128i text = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), indices);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), text);
  }
  return i;
}

bool has_ssse3() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return yes;
}
#endif

}  // namespace

char* put_listing_base64(char* o, crypto::ByteView data) {
#if QUARN_DELIVERY_SSSE3
  if (data.size() >= 16 && has_ssse3()) {
    const std::size_t done = put_twelves(o, data.data(), data.size());
    return put_listing_base64_words(o + done / 3 * 4, data.subspan(done));
  }
#endif
  return put_listing_base64_words(o, data);
}

char* put_listing_base64_words(char* o, crypto::ByteView data) {
  const std::uint8_t* p = data.data();
  const std::size_t n = data.size();
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes are loaded for the six used, so this runs while eight remain to be read.
    for (; i + 8 <= n; i += 6, o += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      w = std::byteswap(w);  // the input's first byte in the top bits
      const std::uint64_t text = std::uint64_t{kPairWords[w >> 52]} |
                                 (std::uint64_t{kPairWords[(w >> 40) & 0xfff]} << 16) |
                                 (std::uint64_t{kPairWords[(w >> 28) & 0xfff]} << 32) |
                                 (std::uint64_t{kPairWords[(w >> 16) & 0xfff]} << 48);
      std::memcpy(o, &text, 8);
    }
  }
  for (; i + 3 <= n; i += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    std::memcpy(o, &kPairWords[v >> 12], 2);
    std::memcpy(o + 2, &kPairWords[v & 0xfff], 2);
  }
  if (const std::size_t rest = n - i; rest != 0) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (rest == 2 ? std::uint32_t{p[i + 1]} << 8 : 0u);
    o[0] = kSymbols[v >> 18];
    o[1] = kSymbols[(v >> 12) & 0x3f];
    o[2] = rest == 2 ? kSymbols[(v >> 6) & 0x3f] : '=';
    o[3] = '=';
    o += 4;
  }
  return o;
}

bool is_transport_word(std::string_view text) {
  // The words differ in length, so the length picks the one word the text can be.
  switch (text.size()) {
    case 5: return text == "other";
    case 7: return text == "tcp_tls";
    case 9: return text == "reticulum";
    case 13: return text == "http_over_tls";
    default: return false;
  }
}

}  // namespace quarn::quarnnode::delivery
