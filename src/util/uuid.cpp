#include "util/uuid.hpp"

#include "util/fmt.hpp"

namespace quarn::util {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first character that is no hex digit (hyphens allowed where `hyphens` says), as the
// parser's description; `offset` is added to the position.
std::string bad_character(std::string_view s, std::size_t offset, std::size_t i) {
  // Report the whole UTF-8 sequence that starts at i.
  std::size_t len = 1;
  const auto b = static_cast<unsigned char>(s[i]);
  if (b >= 0xF0)
    len = 4;
  else if (b >= 0xE0)
    len = 3;
  else if (b >= 0xC0)
    len = 2;
  return fmt::fill("invalid character: found `{}` at {}", s.substr(i, len), i + offset);
}

Result<Uuid16, std::string> parse_hyphenated(std::string_view s, std::size_t offset) {
  static constexpr std::size_t kGroups[5] = {8, 4, 4, 4, 12};
  std::size_t group_count = 1;
  for (char c : s) group_count += c == '-' ? 1 : 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '-' && hex_value(s[i]) < 0) return fail(bad_character(s, offset, i));
  }
  if (group_count != 5) return fail(fmt::fill("invalid group count: expected 5, found {}", group_count));
  Uuid16 out{};
  std::size_t pos = 0, byte = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    std::size_t end = s.find('-', pos);
    if (end == std::string_view::npos) end = s.size();
    const std::size_t len = end - pos;
    if (len != kGroups[g])
      return fail(fmt::fill("invalid group length in group {}: expected {}, found {}", g, kGroups[g], len));
    for (std::size_t i = pos; i < end; i += 2)
      out[byte++] = static_cast<std::uint8_t>(hex_value(s[i]) * 16 + hex_value(s[i + 1]));
    pos = end + 1;
  }
  return out;
}

}  // namespace

Result<Uuid16, std::string> parse_uuid(std::string_view text) {
  switch (text.size()) {
    case 32: {
      Uuid16 out{};
      for (std::size_t i = 0; i < 32; ++i)
        if (hex_value(text[i]) < 0) return fail(bad_character(text, 0, i));
      for (std::size_t i = 0; i < 16; ++i)
        out[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]));
      return out;
    }
    case 36:
      return parse_hyphenated(text, 0);
    case 38:
      if (text.front() != '{') return fail(bad_character(text, 0, 0));
      if (text.back() != '}') return fail(bad_character(text, 0, 37));
      return parse_hyphenated(text.substr(1, 36), 1);
    case 45:
      if (text.substr(0, 9) != "urn:uuid:") {
        for (std::size_t i = 0; i < 9; ++i)
          if (text[i] != "urn:uuid:"[i]) return fail(bad_character(text, 0, i));
      }
      return parse_hyphenated(text.substr(9), 9);
    default:
      return fail(fmt::fill("invalid length: found {}", text.size()));
  }
}

std::string uuid_text(const Uuid16& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 15]);
  }
  return out;
}

}  // namespace quarn::util
