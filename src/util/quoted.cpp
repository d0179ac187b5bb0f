/*
 * Renders text, code points, lists, instants and floats into the fixed forms that messages show.
 * append_quoted walks the text one UTF-8 sequence at a time and hands each decoded code point to
 * append_escaped, which quoted_char shares with another delimiter, so the escape rules live in one
 * place. Both date forms come from one helper. Both float forms let non_finite take out NaN and
 * infinities first, because the digit code in shortest_fixed expects finite input.
 */
#include "util/quoted.hpp"

#include "util/civil_time.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

namespace quarn::text {
namespace {

struct CodePointRange {
  char32_t lo;
  char32_t hi;
};

#include "util/quoted_unicode_tables.inc"

constexpr char kHex[] = "0123456789abcdef";

// Collects digits lowest first and pops them in reverse, so no leading zeros appear: 0x301 is
// stored as 1, 0, 3 and written 301. The do-while makes zero yield one digit, and eight places
// hold any 32-bit value.
void append_hex(std::string& out, std::uint32_t v) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

// `delim` is the character that encloses the form and therefore takes a backslash.
void append_escaped(std::string& out, char32_t cp, char32_t delim) {
  switch (cp) {
    case U'\0': out += "\\0"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\\': out += "\\\\"; return;
    default: break;
  }
  if (cp == delim) {
    out.push_back('\\');
    out.push_back(static_cast<char>(cp));
    return;
  }
  if (escapes_as_unicode(cp)) {
    out += "\\u{";
    append_hex(out, static_cast<std::uint32_t>(cp));
    out.push_back('}');
    return;
  }
  utf8::append(out, cp);
}

}  // namespace

bool escapes_as_unicode(char32_t cp) {
  const auto* end = std::end(kEscapedRanges);
  // Finds the first range that starts above cp; the one before it is the only range that can hold
  // cp. This needs kEscapedRanges sorted by lo with no overlaps.
  const auto* it = std::upper_bound(std::begin(kEscapedRanges), end, cp,
                                    [](char32_t v, const CodePointRange& r) { return v < r.lo; });
  if (it == std::begin(kEscapedRanges)) return false;
  --it;
  return cp <= it->hi;
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // decode_one moves i even when it fails, so the position of a bad byte has to be kept for the
    // \x form.
    const std::size_t at = i;
    if (auto cp = utf8::decode_one(text, i)) {
      append_escaped(out, *cp, U'"');
    } else {
      out += "\\x";
      const auto b = static_cast<unsigned char>(text[at]);
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string quoted_char(char32_t cp) {
  std::string out = "'";
  append_escaped(out, cp, U'\'');
  out.push_back('\'');
  return out;
}

namespace {
template <class Seq>
std::string list_impl(const Seq& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, item);
  }
  out.push_back(']');
  return out;
}

// Date, separator, time and the 0/3/6/9-digit fraction.
std::string date_time(TimePoint t, char sep) {
  using namespace std::chrono;
  // floor rather than truncation keeps the fraction non-negative before 1970: half a second before
  // the epoch gives second -1 and 500000000 nanoseconds.
  const auto secs = floor<seconds>(t);
  std::string out;
  out.reserve(40);
  civil::append_date_time(out, secs.time_since_epoch().count(), sep);
  civil::append_fraction(out, static_cast<std::uint32_t>((t - secs).count()));
  return out;
}

// Shortest round-trip digits of a finite double, written out in fixed notation: the shortest
// digit string (from the scientific form) padded with zeros, so 1e100 reads "1" and 100 zeros
// rather than the binary value's exact expansion.
std::string shortest_fixed(double v) {
  std::array<char, 64> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  const std::string_view sci(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
  const auto e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  std::string out;
  if (!mant.empty() && mant.front() == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // Value = 0.d1d2d3... * 10^(exp + 1); `point` is the number of digits before the decimal point.
  const int point = exp + 1;
  const int n = static_cast<int>(digits.size());
  // Three cases by where the point falls: 2.5e-04 has digits 25 and point -3, giving 0.00025;
  // 1e+21 has point 22 and gains 21 zeros; 1.25e+01 has point 2 and splits into 12.5.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  if (digits == "0") return out.front() == '-' ? "-0" : "0";
  return out;
}

std::optional<std::string> non_finite(double v) {
  if (std::isnan(v)) return std::string("NaN");
  if (std::isinf(v)) return std::string(v < 0 ? "-inf" : "inf");
  return std::nullopt;
}

}  // namespace

std::string list_form(std::span<const std::string> items) { return list_impl(items); }
std::string list_form(std::span<const std::string_view> items) { return list_impl(items); }

std::string datetime_form(TimePoint t) { return date_time(t, ' ') + " UTC"; }

std::string rfc3339_form(TimePoint t) { return date_time(t, 'T') + "Z"; }

std::string float_plain(double v) {
  if (auto s = non_finite(v)) return *s;
  return shortest_fixed(v);
}

std::string float_debug(double v) {
  if (auto s = non_finite(v)) return *s;
  const double mag = std::fabs(v);
  // Zero is below 1e-4 too, so it is excluded here and goes on to read 0.0 or -0.0.
  if (mag != 0.0 && (mag >= 1e16 || mag < 1e-4)) {
    std::array<char, 64> buf{};
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
    std::string s(buf.data(), r.ptr);
    // to_chars writes "1e+16" and "1e-05"; the diagnostic form is "1e16" and "1e-5".
    const auto e = s.find('e');
    std::string mantissa = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
      neg = exp[0] == '-';
      exp.erase(0, 1);
    }
    const auto nz = exp.find_first_not_of('0');
    exp = nz == std::string::npos ? "0" : exp.substr(nz);
    return mantissa + "e" + (neg ? "-" : "") + exp;
  }
  std::string s = shortest_fixed(v);
  // Fixed notation without a point means a whole value, so 3 becomes 3.0.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace quarn::text
