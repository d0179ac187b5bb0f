/*
 * Decodes in two stages: the whole text is checked first, and only a text that passed every check
 * is turned into bytes, so the decoding loop has no failure path. A text with several faults gets
 * the message of the first check that fails: symbols, then length, then padding, then the last
 * symbol's spare bits.
 */
#include "secrets/core/base64.hpp"

#include "util/fmt.hpp"

namespace quarn::secrets {
namespace {

// Gives 0 to 63, or -1 for a byte outside the alphabet, "=" included. The decoding loop casts the
// result to unsigned, so a -1 must never get that far.
int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string echo_symbol(unsigned char c, SymbolEcho echo) {
  return echo == SymbolEcho::Masked ? std::string("?") : std::to_string(static_cast<unsigned>(c));
}

}  // namespace

Result<crypto::SecretBytes, std::string> decode_base64_strict(std::string_view text, SymbolEcho echo) {
  // The data symbols run up to the first "="; only "=" may follow them.
  std::size_t data = 0;
  while (data < text.size() && text[data] != '=') {
    const auto c = static_cast<unsigned char>(text[data]);
    if (symbol_value(c) < 0) return fail(fmt::fill("Invalid symbol {}, offset {}.", echo_symbol(c, echo), data));
    ++data;
  }
  // A foreign byte is reported at its own place, a misplaced "=" at the first "=": "AB=*" names 42
  // at offset 3, while "AB=C" names 61 at offset 2.
  for (std::size_t i = data; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') continue;
    if (symbol_value(c) < 0) return fail(fmt::fill("Invalid symbol {}, offset {}.", echo_symbol(c, echo), i));
    // A data symbol after padding: the padding stands in the middle of the text.
    return fail(fmt::fill("Invalid symbol {}, offset {}.", echo == SymbolEcho::Masked ? "?" : "61", data));
  }
  // Two left-over symbols hold 12 bits, one byte and 4 spare, and need two "="; three hold 18
  // bits, two bytes and 2 spare, and need one. A single one holds 6 bits, less than a byte.
  const std::size_t rem = data % 4;
  if (rem == 1) return fail(fmt::fill("Invalid input length: {}", data));
  const std::size_t pads = text.size() - data;
  const std::size_t want = rem == 0 ? 0 : 4 - rem;
  if (pads != want) return fail(std::string("Invalid padding"));
  // The last symbol's bits beyond the final byte must be zero.
  if (rem != 0) {
    const auto last = static_cast<unsigned char>(text[data - 1]);
    const int v = symbol_value(last);
    // "QQ==" passes, since Q is 16 and its low four bits are zero; "QR==" fails, since R is 17 and
    // 17 & 0x0F is 1.
    const int spare_mask = rem == 2 ? 0x0F : 0x03;
    if ((v & spare_mask) != 0) {
      return fail(fmt::fill("Invalid last symbol {}, offset {}.", echo_symbol(last, echo), data - 1));
    }
  }
  crypto::SecretBytes out;
  // An upper bound on the output, so the buffer does not grow and move secret bytes during
  // decoding.
  out.reserve(data / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    // Bits already written out stay above the unread ones and shift off the top; the 0xFF mask
    // keeps them from the output. For "TW", acc is 19 * 64 + 22 = 1238, and 1238 >> 4 gives 77,
    // "M".
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  acc = 0;
  return out;
}

}  // namespace quarn::secrets
