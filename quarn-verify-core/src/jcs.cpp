/*
 * Turns a JSON value into its RFC 8785 canonical text, so that equal data gives the same bytes to
 * hash or sign. jcs_canonicalize starts write_jcs, which walks the value recursively and appends
 * to one output string, sending strings to append_jcs_string and numbers through number_value to
 * append_ecmascript_number. Object members are reordered by the UTF-16 units of their names. A
 * number that cannot be converted stops the walk, and its message travels up through a shared err
 * string.
 */
#include "quarn/verify/jcs.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <variant>
#include <vector>

#include "json/reader.hpp"

namespace quarn::verify {
namespace {

constexpr std::string_view kFailPrefix = "JCS canonicalization failed: ";

// Copies runs of ordinary bytes in one piece and breaks them only at a byte that needs escaping;
// start marks the first byte not yet written. For a, newline, b it writes a, then the escape, then
// b from the final append. Bytes from 0x7F up pass through unchanged, so UTF-8 text stays as it
// is.
void append_jcs_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(start, i - start));
    start = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      default: {
        // Control bytes without a short form take four lowercase hex digits, so 0x1F ends in 001f.
        // The case matters because the output is compared byte for byte.
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.substr(start));
  out.push_back('"');
}

// The UTF-16 code units of a valid UTF-8 name; the member order of RFC 8785 compares these.
std::u16string utf16_units(std::string_view s) {
  std::u16string u;
  // The result has at most as many units as the input has bytes: four bytes make two units, and
  // shorter sequences make one.
  u.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if (b0 < 0xE0) {
      cp = b0 & 0x1F;
      len = 2;
    } else if (b0 < 0xF0) {
      cp = b0 & 0x0F;
      len = 3;
    } else {
      cp = b0 & 0x07;
      len = 4;
    }
    // Keeps the loop below from reading past the end if the last sequence is cut short.
    if (i + len > s.size()) len = s.size() - i;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      // Code points above U+FFFF become a surrogate pair: U+1F600 leaves 0xF600, whose upper bits
      // give 0xD83D and whose lower ten bits give 0xDE00.
      const char32_t v = cp - 0x10000;
      u.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      u.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      u.push_back(static_cast<char16_t>(cp));
    }
  }
  return u;
}

// Expects v to hold one of the three number forms. Integers go through double as well, so those
// beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
bool number_value(const json::Value& v, double& out, std::string& err) {
  const auto& r = v.repr();
  if (const auto* u = std::get_if<std::uint64_t>(&r)) {
    out = static_cast<double>(*u);
    return true;
  }
  if (const auto* i = std::get_if<std::int64_t>(&r)) {
    out = static_cast<double>(*i);
    return true;
  }
  const auto& text = std::get<json::RawNumber>(r).text;
  if (text.empty()) {
    err = "cannot parse float from empty string";
    return false;
  }
  auto d = json::number_text_to_f64(text);
  if (!d) {
    // The reader hands over only valid number literals, so the one way to get here is a magnitude
    // beyond binary64 (an infinity).
    err = "invalid float value";
    return false;
  }
  out = *d;
  return true;
}

bool write_jcs(std::string& out, const json::Value& v, std::string& err) {
  const auto& r = v.repr();
  // The case numbers are positions in the value's variant, so reordering its alternatives would
  // send values to the wrong branch. On a false return, out holds a partial text that must be
  // discarded.
  switch (r.index()) {
    case 0: out.append("null"); return true;
    case 1: out.append(std::get<bool>(r) ? "true" : "false"); return true;
    case 2:
    case 3:
    case 4: {
      double d = 0;
      if (!number_value(v, d, err)) return false;
      append_ecmascript_number(out, d);
      return true;
    }
    case 5: append_jcs_string(out, std::get<std::string>(r)); return true;
    case 6: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : std::get<json::Array>(r)) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_jcs(out, e, err)) return false;
      }
      out.push_back(']');
      return true;
    }
    default: {
      const auto& members = std::get<json::Object>(r).members();
      // Bytewise order (how the object holds them) equals code-point order; UTF-16 order differs
      // only where a supplementary character meets one from U+E000..U+FFFF, so sort on the units.
      std::vector<std::pair<std::u16string, const json::Member*>> order;
      order.reserve(members.size());
      for (const auto& m : members) order.emplace_back(utf16_units(m.key), &m);
      // For example U+1F600 starts with unit 0xD83D and sorts before U+FF61, although its UTF-8
      // bytes sort after. The pointers refer to the object's own members, so names and values are
      // not copied.
      std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [units, m] : order) {
        if (!first) out.push_back(',');
        first = false;
        append_jcs_string(out, m->key);
        out.push_back(':');
        if (!write_jcs(out, m->value, err)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
}

}  // namespace

void append_ecmascript_number(std::string& out, double d) {
  // Negative zero compares equal to zero, so it is written as 0 without a sign.
  if (d == 0 || !std::isfinite(d)) {
    out.push_back('0');
    return;
  }
  if (d < 0) {
    out.push_back('-');
    d = -d;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]x".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  {
    std::string_view e = sci.substr(epos + 1);
    bool neg = false;
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
      // from_chars does not accept a leading plus, so the sign is taken off and applied by hand.
      neg = e[0] == '-';
      e.remove_prefix(1);
    }
    std::from_chars(e.data(), e.data() + e.size(), exp);
    if (neg) exp = -exp;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int k = static_cast<int>(digits.size());
  // The value is 0.digits times 10^n, so n is where the decimal point falls among the k digits.
  // 123.45 has k 5 and n 3.
  const int n = exp + 1;
  // Whole numbers of up to 21 digits are padded with zeros: 1e20 has n 21 and is written out in
  // full, while 1e21 has n 22 and becomes 1e+21.
  if (k <= n && n <= 21) {
    out.append(digits);
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    const int e = n - 1;
    out.push_back(e < 0 ? '-' : '+');
    out.append(std::to_string(e < 0 ? -e : e));
  }
}

Result<std::string, VerifyError> jcs_canonicalize(const json::Value& value) {
  std::string out;
  out.reserve(128);
  std::string err;
  if (!write_jcs(out, value, err)) {
    return fail(VerifyError::integrity_check(std::string(kFailPrefix) + err));
  }
  return out;
}

}  // namespace quarn::verify
