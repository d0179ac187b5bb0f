/*
 * Trims white space by whole code points and rewrites a UTC timestamp's suffix. The trim moves a
 * start forward, then an end backward, and returns a view into the caller's text, which must
 * outlive it.
 */
#include "federation/rules/text.hpp"

#include "util/utf8.hpp"

namespace quarn::federation::rules {

bool is_unicode_white_space(char32_t cp) {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  switch (cp) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t i = begin;
    auto cp = utf8::decode_one(text, i);
    if (!cp || !is_unicode_white_space(*cp)) break;
    begin = i;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last sequence.
    std::size_t lead = end - 1;
    while (lead > begin && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    std::size_t i = lead;
    auto cp = utf8::decode_one(text, i);
    // The decoded sequence must finish exactly at end: for a space followed by a stray 0x80, lead
    // falls on the space and i stops one byte short, so nothing is trimmed.
    if (!cp || i != end || !is_unicode_white_space(*cp)) break;
    end = lead;
  }
  return text.substr(begin, end - begin);
}

std::string rfc3339_plus_offset(Timestamp t) {
  std::string out = json::format_rfc3339(t);
  // 12:00:00Z becomes 12:00:00+00:00.
  if (!out.empty() && out.back() == 'Z') {
    out.pop_back();
    out += "+00:00";
  }
  return out;
}

}  // namespace quarn::federation::rules
