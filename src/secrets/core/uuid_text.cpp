/*
 * Turns UUID text into bytes, describing the first fault it meets, and draws fresh random UUIDs.
 * parse_uuid_text picks the form from the length and wrapper, scans the characters, checks where
 * the hyphens stand, and only then lets from_hex_digits build the bytes, which does no checking of
 * its own. parse_uuid_argument runs the same parse and turns its description into an
 * InvalidArgument error.
 */
#include "secrets/core/uuid_text.hpp"

#include <stdexcept>

#include "quarn/crypto/random.hpp"
#include "util/fmt.hpp"

namespace quarn::secrets {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The offending character as the description shows it: one whole UTF-8 character.
std::string char_at(std::string_view s, std::size_t i) {
  // The lead byte gives the length, so 0xC3 takes two bytes. A character cut short by the end of
  // the view yields just the bytes that are left.
  std::size_t n = 1;
  const auto b = static_cast<unsigned char>(s[i]);
  if (b >= 0xF0) n = 4;
  else if (b >= 0xE0) n = 3;
  else if (b >= 0xC0) n = 2;
  return std::string(s.substr(i, std::min(n, s.size() - i)));
}

// Needs exactly 32 hexadecimal digits, hyphens aside, since neither the characters nor the index k
// / 2 are checked here. The even digit sets the high half and the odd one fills the low: "a7"
// gives 0xA0, then 0xA7.
Uuid from_hex_digits(std::string_view part) {
  Uuid u;
  std::size_t k = 0;
  for (char c : part) {
    if (c == '-') continue;
    const int v = hex_value(c);
    if (k % 2 == 0) u.bytes[k / 2] = static_cast<std::uint8_t>(v << 4);
    else u.bytes[k / 2] |= static_cast<std::uint8_t>(v);
    ++k;
  }
  return u;
}

}  // namespace

Result<Uuid, std::string> parse_uuid_text(std::string_view text) {
  const std::size_t len = text.size();
  if (len == 0 || len > 45) return fail(fmt::fill("invalid length: found {}", len));
  // The part to check, and whether it is read as the hyphenated form.
  std::string_view part = text;
  bool hyphenated = false;
  bool wrapped = false;
  if (len == 36) {
    hyphenated = true;
  } else if (len == 38 && text.front() == '{' && text.back() == '}') {
    part = text.substr(1, 36);
    hyphenated = true;
  } else if (len == 45 && text.starts_with(kUrnPrefix)) {
    part = text.substr(kUrnPrefix.size());
    hyphenated = true;
  } else if (len >= 2 && text.front() == '{' && text.back() == '}') {
    // No text taking this branch or the next parses, because the accepted wrapped lengths were
    // matched above. They strip the wrapper so that the fault found concerns its content: "{xyz}"
    // reports `x` at 1.
    part = text.substr(1, len - 2);
    wrapped = true;
  } else if (text.starts_with(kUrnPrefix)) {
    part = text.substr(kUrnPrefix.size());
    wrapped = true;
  }
  // Offsets count from the start of the text, or from the start of the hyphenated 36 bytes.
  const std::size_t base = hyphenated ? 0 : static_cast<std::size_t>(part.data() - text.data());
  std::size_t hyphens = 0;
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '-') {
      ++hyphens;
    } else if (!is_hex(part[i])) {
      return fail(fmt::fill("invalid character: found `{}` at {}", char_at(part, i), base + i));
    }
  }
  if (hyphens == 0 && !hyphenated && !wrapped) {
    if (part.size() != 32) return fail(fmt::fill("invalid length: found {}", len));
    return from_hex_digits(part);
  }
  if (hyphens != 4) return fail(fmt::fill("invalid group count: expected 5, found {}", hyphens + 1));
  static constexpr std::size_t kEnds[4] = {8, 13, 18, 23};
  static constexpr std::size_t kLens[4] = {8, 4, 4, 4};
  std::size_t start = 0;
  std::size_t group = 0;
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '-') continue;
    // The count of exactly four hyphens keeps group below 4. A second hyphen at 12 instead of 13
    // gives 12 - 9, so group 1 is reported with 3 found.
    if (i != kEnds[group]) {
      return fail(fmt::fill("invalid group length in group {}: expected {}, found {}", group, kLens[group], i - start));
    }
    start = i + 1;
    ++group;
  }
  // The fourth hyphen stands at 23 by now, so the size is at least 24 and the subtraction cannot
  // wrap.
  if (part.size() != 36) {
    return fail(fmt::fill("invalid group length in group {}: expected {}, found {}", 4, 12, part.size() - 24));
  }
  return from_hex_digits(part);
}

Result<Uuid, errors::SecretsError> parse_uuid_argument(std::string_view text) {
  auto u = parse_uuid_text(text);
  if (!u) return fail(errors::SecretsError::invalid_argument(fmt::fill("uuid parse: {}", u.error())));
  return *u;
}

Uuid new_v4_uuid() {
  Uuid u;
  if (auto r = crypto::random_fill(u.bytes); !r) {
    throw std::runtime_error(fmt::fill("could not retrieve random bytes for uuid: {}", r.error().display()));
  }
  // The version goes into the high half of byte 6 and the variant into the top two bits of byte 8:
  // 0xFF becomes 0x4F and 0xBF.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

}  // namespace quarn::secrets
