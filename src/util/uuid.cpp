#include "util/uuid.hpp"

#include <array>
#include <cstring>

#include "util/fmt.hpp"
#include "util/shadow.hpp"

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

// Where the two digits of each byte stand in the kept spelling: 8-4-4-4-12, hyphens between.
constexpr std::array<std::uint8_t, 16> kPairAt = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

// Entry c: the value of c as a lower-case hex digit, or -1.
constexpr std::array<std::int8_t, 256> kLowerHex = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
  return t;
}();

}  // namespace

std::optional<Uuid16> read_kept_uuid_text(std::string_view text) {
  if (text.size() != kUuidTextSize || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  // The digit pairs of the sixteen bytes, in order; a byte that is no lower-case digit makes its
  // value negative, and the values are folded together to be tested once.
  Uuid16 id{};
  int bad = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int high = kLowerHex[static_cast<unsigned char>(text[kPairAt[i]])];
    const int low = kLowerHex[static_cast<unsigned char>(text[kPairAt[i] + 1u])];
    bad |= high | low;
    id[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  if (bad < 0) return std::nullopt;
  return id;
}

// The one place the kept-spelling reader is chosen. Ids come back, as a rule, in the spelling the
// stores write; reading that spelling at once is about 4.6x faster than parse_uuid_any
// (bench_fast_paths, "parse_uuid, kept spelling"). With the shadow checks on, parse_uuid_any reads
// every text the fast reader took and must find the same sixteen bytes.
Result<Uuid16, std::string> parse_uuid(std::string_view text) {
  if (auto id = read_kept_uuid_text(text)) {
    if (shadow::kEnabled) {
      auto general = parse_uuid_any(text);
      const std::string fast_text = uuid_text(*id);
      shadow::expect_same("parse_uuid (kept spelling)", fast_text, general ? uuid_text(*general) : general.error());
    }
    return *id;
  }
  return parse_uuid_any(text);
}

Result<Uuid16, std::string> parse_uuid_any(std::string_view text) {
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

char* put_uuid_text(char* out, const Uuid16& id) {
  // Entry b: the two lower-case digits of the byte b, in text order.
  static constexpr std::array<std::array<char, 2>, 256> kPairs = [] {
    constexpr char kHex[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> t{};
    for (std::size_t b = 0; b < t.size(); ++b) t[b] = {kHex[b >> 4], kHex[b & 15]};
    return t;
  }();
  for (std::size_t i = 0; i < id.size(); ++i) std::memcpy(out + kPairAt[i], kPairs[id[i]].data(), 2);
  out[8] = out[13] = out[18] = out[23] = '-';
  return out + kUuidTextSize;
}

std::string uuid_text(const Uuid16& id) {
  std::string out(kUuidTextSize, '\0');
  put_uuid_text(out.data(), id);
  return out;
}

}  // namespace quarn::util
