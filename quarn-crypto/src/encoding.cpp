#include "quarn/crypto/encoding.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include "text.hpp"
#include "util/quoted.hpp"
#include "util/shadow.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUARN_CRYPTO_BASE64_SSSE3 1
#endif

namespace quarn::crypto {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

DecodeError decode_error(std::string message) { return DecodeError{std::move(message)}; }

constexpr std::string_view kB64Standard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB64UrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kB32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

using ReverseTable = std::array<int, 256>;

constexpr ReverseTable reverse_of(std::string_view alphabet) {
  ReverseTable t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return t;
}

// Entry v: the symbols of the 12-bit group v (bits v >> 6, then v & 63) as a 16-bit word whose
// first byte in memory is the first symbol, so a store of the word writes the pair in order.
using PairWords = std::array<std::uint16_t, 4096>;

constexpr PairWords pair_words_of(std::string_view alphabet) {
  PairWords t{};
  for (std::size_t v = 0; v < t.size(); ++v) {
    const auto first = static_cast<std::uint16_t>(static_cast<unsigned char>(alphabet[v >> 6]));
    const auto second = static_cast<std::uint16_t>(static_cast<unsigned char>(alphabet[v & 63]));
    t[v] = std::endian::native == std::endian::little ? static_cast<std::uint16_t>(first | (second << 8))
                                                      : static_cast<std::uint16_t>((first << 8) | second);
  }
  return t;
}

constexpr PairWords kB64StandardPairs = pair_words_of(kB64Standard);
constexpr PairWords kB64UrlSafePairs = pair_words_of(kB64UrlSafe);

// The symbols of the last `n` bytes at `p`, three at a time through the pair table and then the
// padded rest, stored at `o`: the end. Inline in both forms, which leave it at most fifteen bytes
// after their wider steps (put_base64_words fewer than eight).
[[gnu::always_inline]] inline char* put_triples_and_rest(char* o, const std::uint8_t* p, std::size_t n,
                                                         const char* symbols, const PairWords& pairs) {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    std::memcpy(o, &pairs[v >> 12], 2);
    std::memcpy(o + 2, &pairs[v & 0xfff], 2);
  }
  if (const std::size_t rest = n - i; rest != 0) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (rest == 2 ? std::uint32_t{p[i + 1]} << 8 : 0u);
    o[0] = symbols[v >> 18];
    o[1] = symbols[(v >> 12) & 0x3f];
    o[2] = rest == 2 ? symbols[(v >> 6) & 0x3f] : '=';
    o[3] = '=';
    o += 4;
  }
  return o;
}

#if QUARN_CRYPTO_BASE64_SSSE3
// Entry k: what the symbol of an index in the k-th range (vector_form's `range`) adds to the
// index: 'a' - 26 for 26..51, '0' - 52 for 52..61, the alphabet's own two for 62 and 63, 'A' for
// 0..25.
struct alignas(16) RangeOffsets {
  std::int8_t at[16];
};
constexpr RangeOffsets range_offsets_of(std::string_view alphabet) {
  RangeOffsets r{};
  r.at[0] = static_cast<std::int8_t>('a' - 26);
  for (int k = 1; k <= 10; ++k) r.at[k] = static_cast<std::int8_t>('0' - 52);
  r.at[11] = static_cast<std::int8_t>(alphabet[62] - 62);
  r.at[12] = static_cast<std::int8_t>(alphabet[63] - 63);
  r.at[13] = static_cast<std::int8_t>('A');
  return r;
}
constexpr RangeOffsets kB64StandardOffsets = range_offsets_of(kB64Standard);
constexpr RangeOffsets kB64UrlSafeOffsets = range_offsets_of(kB64UrlSafe);

// put_base64 for sixteen bytes and more: twelve input bytes make sixteen symbols at a time, while
// sixteen bytes remain to be loaded, and the last four to fifteen go through the pair table.
// Each 32-bit lane takes three bytes, whose four 6-bit indices are moved into the lane's four
// bytes by two multiplies, then turned into symbols by the offset of each index's range
// (A-Z, a-z, 0-9, and the two last symbols, which differ between the alphabets), which one byte
// shuffle looks up.
__attribute__((target("ssse3"))) char* put_base64_vector(char* o, ByteView data, Base64Alphabet alphabet) {
  const bool standard = alphabet == Base64Alphabet::Standard;
  const std::uint8_t* p = data.data();
  const std::size_t n = data.size();
  // Lane k holds bytes 1, 0, 2, 1 of the k-th triple: its 16-bit halves are the triple's bytes
  // 0-1 and 1-2, big-endian.
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i offsets =
      _mm_load_si128(reinterpret_cast<const __m128i*>((standard ? kB64StandardOffsets : kB64UrlSafeOffsets).at));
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
  return put_triples_and_rest(o, p + i, n - i, (standard ? kB64Standard : kB64UrlSafe).data(),
                              standard ? kB64StandardPairs : kB64UrlSafePairs);
}

bool has_ssse3() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return yes;
}
#endif

constexpr ReverseTable kB64StandardRev = reverse_of(kB64Standard);
constexpr ReverseTable kB64UrlSafeRev = reverse_of(kB64UrlSafe);
constexpr ReverseTable kB32Rev = reverse_of(kB32);

// Shared strict decoder for the power-of-two radix encodings.
//   bits:    bits per symbol (6 or 5)
//   quantum: symbols per padded group (4 or 8)
//   pad_required: whether the "=" padding must be present
quarn::Result<Bytes, DecodeError> decode_radix(std::string_view text, const ReverseTable& rev, unsigned bits,
                                               std::size_t quantum, bool pad_required) {
  // The trailing run of "=" is the padding; every other character must be a symbol.
  std::size_t body_len = text.size();
  while (body_len > 0 && text[body_len - 1] == '=') --body_len;
  const std::size_t pad_len = text.size() - body_len;
  for (std::size_t i = 0; i < body_len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (rev[c] < 0) return quarn::fail(decode_error(text::fmt("Invalid symbol {}, offset {}.", c, i)));
  }
  // Symbol counts that cannot end a group: for Base64 a remainder of 1, for Base32 1, 3 or 6.
  const std::size_t rem = body_len % quantum;
  // A remainder is valid when its symbols carry at least one whole byte and fewer spare bits than
  // one symbol holds.
  const bool whole = rem == 0 || ((bits * rem) >= 8 && (bits * rem) % 8 < bits);
  if (!whole) {
    return quarn::fail(decode_error(text::fmt("Invalid input length: {}", text.size())));
  }
  const std::size_t expected_pad = rem == 0 ? 0 : quantum - rem;
  if (pad_len != 0 || pad_required) {
    if (pad_len != expected_pad) return quarn::fail(decode_error("Invalid padding"));
  }

  Bytes out;
  out.reserve(body_len * bits / 8);
  std::size_t i = 0;
  if (bits == 6) {
    // Base64 keys and signatures run to kilobytes: every whole group of four symbols (all checked
    // above) gives three bytes at once and leaves no bits over, so the loop below starts clean on
    // the remainder.
    const std::size_t groups = body_len / 4;
    out.resize(groups * 3);
    std::uint8_t* o = out.data();
    for (std::size_t g = 0; g < groups; ++g, i += 4, o += 3) {
      const auto at = [&](std::size_t k) {
        return static_cast<std::uint32_t>(rev[static_cast<unsigned char>(text[i + k])]);
      };
      const std::uint32_t v = (at(0) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
      o[0] = static_cast<std::uint8_t>(v >> 16);
      o[1] = static_cast<std::uint8_t>(v >> 8);
      o[2] = static_cast<std::uint8_t>(v);
    }
  }
  std::uint32_t acc = 0;
  unsigned acc_bits = 0;
  for (; i < body_len; ++i) {
    acc = (acc << bits) | static_cast<std::uint32_t>(rev[static_cast<unsigned char>(text[i])]);
    acc_bits += bits;
    if (acc_bits >= 8) {
      acc_bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> acc_bits));
      acc &= (1u << acc_bits) - 1;
    }
  }
  // The bits of the last symbol beyond the final byte must be zero.
  if (acc_bits != 0 && acc != 0) {
    const auto c = static_cast<unsigned char>(text[body_len - 1]);
    return quarn::fail(decode_error(text::fmt("Invalid last symbol {}, offset {}.", c, body_len - 1)));
  }
  return out;
}

std::string encode_radix(ByteView data, std::string_view alphabet, unsigned bits, std::size_t quantum,
                         bool pad) {
  std::string out;
  out.reserve((data.size() * 8 + bits - 1) / bits + quantum);
  std::uint32_t acc = 0;
  unsigned acc_bits = 0;
  const std::uint32_t mask = (1u << bits) - 1;
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    acc_bits += 8;
    while (acc_bits >= bits) {
      acc_bits -= bits;
      out.push_back(alphabet[(acc >> acc_bits) & mask]);
    }
    acc &= (1u << acc_bits) - 1;
  }
  if (acc_bits > 0) out.push_back(alphabet[(acc << (bits - acc_bits)) & mask]);
  if (pad) {
    while (out.size() % quantum != 0) out.push_back('=');
  }
  return out;
}

}  // namespace

std::string hex_encode(ByteView data) {
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0x0f];
  }
  return out;
}

quarn::Result<Bytes, DecodeError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return quarn::fail(decode_error("Odd number of digits"));
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = hex_value(text[i]);
    if (v < 0) {
      // Decoding works on bytes: a byte of a multi-byte character shows as the code point of the
      // same value, escaped like any other character in a message.
      const auto byte = static_cast<unsigned char>(text[i]);
      return quarn::fail(decode_error(
          text::fmt("Invalid character {} at position {}", quarn::text::quoted_char(char32_t{byte}), i)));
    }
    if (i % 2 == 0) {
      out[i / 2] = static_cast<std::uint8_t>(v << 4);
    } else {
      out[i / 2] |= static_cast<std::uint8_t>(v);
    }
  }
  return out;
}

std::string base64_encode(ByteView data, Base64Alphabet alphabet) {
  std::string out;
  append_base64(out, data, alphabet);
  return out;
}

void append_base64(std::string& out, ByteView data, Base64Alphabet alphabet) {
  const std::size_t at = out.size();
  out.resize(at + base64_length(data.size()));
  put_base64(out.data() + at, data, alphabet);
}

namespace {

// The words form: six bytes a step from one 64-bit load (little-endian machines), three at a time
// after.
char* put_base64_words(char* o, ByteView data, Base64Alphabet alphabet) {
  // Three bytes make two pairs of symbols, stored straight into room made once, rather than one
  // symbol at a time through a bit buffer.
  const char* a = (alphabet == Base64Alphabet::Standard ? kB64Standard : kB64UrlSafe).data();
  const PairWords& pairs = alphabet == Base64Alphabet::Standard ? kB64StandardPairs : kB64UrlSafePairs;
  const std::uint8_t* p = data.data();
  const std::size_t n = data.size();
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Six bytes make eight symbols from one 64-bit load and four pairs; eight bytes are loaded for
    // the six used, so this runs while eight remain to be read.
    for (; i + 8 <= n; i += 6, o += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      w = std::byteswap(w);  // the input's first byte in the top bits
      const std::uint64_t text = std::uint64_t{pairs[w >> 52]} | (std::uint64_t{pairs[(w >> 40) & 0xfff]} << 16) |
                                 (std::uint64_t{pairs[(w >> 28) & 0xfff]} << 32) |
                                 (std::uint64_t{pairs[(w >> 16) & 0xfff]} << 48);
      std::memcpy(o, &text, 8);
    }
  }
  return put_triples_and_rest(o, p + i, n - i, a, pairs);
}

}  // namespace

// The one place the Base64 forms are chosen. Signatures of several kilobytes are written on
// listing pages: on x86-64 with SSSE3 (checked once, at run time) inputs of sixteen bytes and more
// take the vector form, twelve input bytes making sixteen symbols a step: about 20x faster than the
// general encoder (encode_radix, one symbol at a time through a bit buffer: base64_encode_by_bits)
// on a 3309-byte signature and 5.5x on 64 bytes. Shorter inputs take the words form, about 1.75x
// faster on 12 bytes. The figures are bench_fast_paths' "base64_encode (put_base64)" lines. With
// the shadow checks on, base64_encode_by_bits writes every input again and must give the same text.
char* put_base64(char* o, ByteView data, Base64Alphabet alphabet) {
  char* end = nullptr;
#if QUARN_CRYPTO_BASE64_SSSE3
  if (data.size() >= 16 && has_ssse3()) end = put_base64_vector(o, data, alphabet);
#endif
  if (!end) end = put_base64_words(o, data, alphabet);
  if (quarn::shadow::kEnabled) {
    quarn::shadow::expect_same("put_base64", std::string_view(o, static_cast<std::size_t>(end - o)),
                               base64_encode_by_bits(data, alphabet));
  }
  return end;
}

std::string base64_encode_by_bits(ByteView data, Base64Alphabet alphabet) {
  return encode_radix(data, alphabet == Base64Alphabet::Standard ? kB64Standard : kB64UrlSafe, 6, 4, true);
}

quarn::Result<Bytes, DecodeError> base64_decode(std::string_view text, Base64Alphabet alphabet) {
  return decode_radix(text, alphabet == Base64Alphabet::Standard ? kB64StandardRev : kB64UrlSafeRev, 6, 4, true);
}

std::string base32_encode(ByteView data, bool pad) { return encode_radix(data, kB32, 5, 8, pad); }

quarn::Result<Bytes, DecodeError> base32_decode(std::string_view text) {
  return decode_radix(text, kB32Rev, 5, 8, false);
}

}  // namespace quarn::crypto
