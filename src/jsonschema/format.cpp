// The format grammars: RFC 3339 dates, times and durations, RFC 1123 host names, RFC 5321 mailboxes,
// IP addresses, RFC 3986/3987 URIs and IRIs, RFC 6570 templates, JSON pointers, UUIDs and patterns.
// Internationalised host names and mailboxes (IDNA) are not checked: they pass.
#include "jsonschema/format.hpp"

#include <cstdint>
#include <string>

#include "jsonschema/compiled.hpp"

namespace quarn::jsonschema::detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads exactly `count` ASCII digits from `at`; a sign, a space or a string that ends too soon
// fails. `out` is meaningful only when the result is true. The sum is a plain int with no overflow
// check, so `count` has to stay small: the callers here ask for at most four digits.
bool digits_at(std::string_view s, std::size_t at, std::size_t count, int& out) {
  if (at + count > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool full_date(std::string_view s) {
  int y, m, d;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!digits_at(s, 0, 4, y) || !digits_at(s, 5, 2, m) || !digits_at(s, 8, 2, d)) return false;
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month range must be settled before `m - 1` indexes the table below.
  if (m < 1 || m > 12 || d < 1) return false;
  // 1900 is not a leap year but 2000 is, so 2000-02-29 passes and 1900-02-29 fails.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

bool full_time(std::string_view s) {
  int h, mi, se;
  // The shortest valid form, such as 12:00:00Z, has nine characters, so this length test also
  // makes the fixed positions readable.
  if (s.size() < 9 || s[2] != ':' || s[5] != ':') return false;
  if (!digits_at(s, 0, 2, h) || !digits_at(s, 3, 2, mi) || !digits_at(s, 6, 2, se)) return false;
  std::size_t i = 8;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start) return false;
  }
  // The zone is mandatory: 12:00:00.5 stops here because nothing follows the fraction.
  if (i >= s.size()) return false;
  int oh = 0, om = 0, sign = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    if (i + 1 != s.size()) return false;
  } else if (s[i] == '+' || s[i] == '-') {
    sign = s[i] == '+' ? 1 : -1;
    // The length is compared first, which keeps `s[i + 3]` in range and rules out text after the
    // offset.
    if (s.size() != i + 6 || s[i + 3] != ':' || !digits_at(s, i + 1, 2, oh) || !digits_at(s, i + 4, 2, om))
      return false;
    if (oh > 23 || om > 59) return false;
  } else {
    return false;
  }
  if (h > 23 || mi > 59 || se > 60) return false;
  // Local time minus the offset gives minutes in UTC: 15:59:60-08:00 is 959 + 480 = 1439, which
  // passes. 00:29:60+00:30 gives 29 - 30 = -1, and since % keeps the sign in C++, a day is added
  // to reach 1439.
  if (se == 60) {
    // A leap second exists only at 23:59:60 UTC.
    int utc = (h * 60 + mi - sign * (oh * 60 + om)) % 1440;
    if (utc < 0) utc += 1440;
    if (utc != 23 * 60 + 59) return false;
  }
  return true;
}

// RFC 3339 appendix A: P, then either weeks alone or date units Y[M[D]] | M[D] | D, optionally followed
// by T and time units H[M[S]] | M[S] | S. Units come in order without gaps.
bool duration(std::string_view s) {
  if (s.size() < 2 || s[0] != 'P') return false;
  std::size_t i = 1;
  // Advances the shared `i` and stops at the end of the string or at a 'T', which it leaves for
  // the caller to skip. The position of a unit letter in `order` is its rank, so PT1H2S fails: H
  // has rank 0 and S has rank 2.
  auto units = [&](std::string_view order) -> int {
    // Returns the number of units read, or -1 on a malformed or out-of-order sequence.
    int count = 0;
    std::size_t last = std::string_view::npos;
    while (i < s.size() && s[i] != 'T') {
      std::size_t start = i;
      while (i < s.size() && is_digit(s[i])) ++i;
      // Refuses both a unit without a number and a number without a unit.
      if (i == start || i == s.size()) return -1;
      auto at = order.find(s[i]);
      if (at == std::string_view::npos) return -1;
      // Each unit follows the one before it directly: no gaps (Y then D), no going back.
      if (last != std::string_view::npos && at != last + 1) return -1;
      last = at;
      ++i;
      ++count;
    }
    return count;
  };
  // Weeks cannot be combined with anything, so a 'W' anywhere means the whole string must be P,
  // digits, W.
  if (s.find('W') != std::string_view::npos) {
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i > start && i + 1 == s.size() && s[i] == 'W';
  }
  int date = units("YMD");
  if (date < 0) return false;
  if (i == s.size()) return date > 0;
  ++i;  // 'T'
  int time = units("HMS");
  // P1DT fails because a 'T' must be followed by at least one time unit. A second 'T' stops the
  // reader early and is caught by the end test.
  return time > 0 && i == s.size();
}

// Reads at most three digits per part, so in 1234.0.0.0 the fourth digit stands where a dot is
// expected and is refused. Leading zeros are refused too: 0 passes, 01 does not. A trailing dot
// fails because the next part is empty.
bool ipv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && is_digit(s[i]) && i - start < 3) v = v * 10 + (s[i++] - '0');
    if (i == start || v > 255 || (i - start > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) break;
    // A dot after the fourth part would start a fifth.
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

bool ipv6(std::string_view s) {
  if (s.empty()) return false;
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (s.starts_with("::")) {
    compressed = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    // Up to five hex digits are consumed so that a group of five is seen and refused by the length
    // test below. If a '.' follows, the digits were the start of an IPv4 part, and parsing
    // restarts from `start`.
    std::size_t start = i;
    while (i < s.size() && is_hex(s[i]) && i - start < 5) ++i;
    if (i < s.size() && s[i] == '.') {
      // An embedded IPv4 address ends the address and counts as two groups.
      if (!ipv4(s.substr(start))) return false;
      groups += 2;
      i = s.size();
      break;
    }
    if (i == start || i - start > 4) return false;
    ++groups;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      // A second "::" would make it ambiguous how many groups each one replaces.
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;
    }
  }
  return compressed ? groups < 8 : groups == 8;
}

// Walks the labels between dots. Every label must be non-empty, so a leading, doubled or trailing
// dot fails. `international` admits all non-ASCII bytes unexamined, and `idna` turns on the
// reserved "--" rule.
bool hostname(std::string_view s, bool international, bool idna) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find('.', start);
    std::string_view label = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!is_alpha(c) && !is_digit(c) && c != '-' && !(international && static_cast<unsigned char>(c) >= 0x80))
        return false;
    // Since IDNA (draft 7 on), "--" in the third and fourth positions is reserved for A-labels ("xn--").
    if (idna && label.size() >= 4 && label[2] == '-' && label[3] == '-' &&
        !((label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N')))
      return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Splits at the last '@', because a quoted local part may itself contain one, as in
// "a@b"@example.com. Both halves are known to be non-empty after the first test, which the
// `front()` and `back()` calls below rely on.
bool email(std::string_view s, bool international) {
  auto at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
  std::string_view local = s.substr(0, at);
  std::string_view domain = s.substr(at + 1);
  if (local.front() == '"') {
    // A lone quote is both first and last character, hence the length test.
    if (local.size() < 2 || local.back() != '"') return false;
    for (std::size_t i = 1; i + 1 < local.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(local[i]);
      if (c == '\\') {
        ++i;
        continue;
      }
      if (c == '"' || c < 0x20) return false;
    }
  } else {
    static constexpr std::string_view kAtext = "!#$%&'*+-/=?^_`{|}~";
    // Dots are absent from `kAtext` because they may only separate non-empty runs of characters.
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
    for (char c : local) {
      if (!is_alpha(c) && !is_digit(c) && c != '.' && kAtext.find(c) == std::string_view::npos &&
          !(international && static_cast<unsigned char>(c) >= 0x80))
        return false;
    }
  }
  if (domain.front() == '[') {
    if (domain.back() != ']') return false;
    std::string_view inner = domain.substr(1, domain.size() - 2);
    if (inner.starts_with("IPv6:")) return ipv6(inner.substr(5));
    return ipv4(inner);
  }
  return hostname(domain, international, true);
}

// RFC 3986 (and, with `international`, RFC 3987's non-ASCII characters) reference grammar.
class UriChecker {
 public:
  UriChecker(std::string_view s, bool international) : s_(s), intl_(international) {}

  bool uri() {
    std::size_t colon = s_.find(':');
    if (colon == std::string_view::npos || !scheme(s_.substr(0, colon))) return false;
    return hier_query_fragment(s_.substr(colon + 1), false);
  }

  // A colon is a scheme separator only when it comes before any '/', '?' or '#'. Thus a:b must
  // have a valid scheme, while ./a:b is a relative path.
  bool reference() {
    std::size_t colon = s_.find(':');
    std::size_t stop = s_.find_first_of("/?#");
    if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop))
      return scheme(s_.substr(0, colon)) && hier_query_fragment(s_.substr(colon + 1), false);
    return hier_query_fragment(s_, true);
  }

 private:
  static constexpr std::string_view kUnreserved = "-._~";
  static constexpr std::string_view kSubDelims = "!$&'()*+,;=";

  bool scheme(std::string_view s) {
    if (s.empty() || !is_alpha(s[0])) return false;
    for (char c : s)
      if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
  }

  // Checks every character of s against the allowed set, percent escapes included.
  bool chars(std::string_view s, std::string_view extra) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '%') {
        if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
        i += 2;
        continue;
      }
      if (c >= 0x80) {
        if (!intl_) return false;
        continue;
      }
      if (is_alpha(c) || is_digit(c) || kUnreserved.find(c) != std::string_view::npos ||
          kSubDelims.find(c) != std::string_view::npos || extra.find(c) != std::string_view::npos)
        continue;
      return false;
    }
    return true;
  }

  bool authority(std::string_view a) {
    std::string_view host = a;
    // With two '@' signs the first falls into the user information, where `chars` refuses it.
    if (auto at = a.rfind('@'); at != std::string_view::npos) {
      if (!chars(a.substr(0, at), ":")) return false;
      host = a.substr(at + 1);
    }
    // Bracketed literals are handled before the port search, since the colons of an IPv6 address
    // would otherwise be taken for the port separator.
    if (host.starts_with('[')) {
      auto close = host.find(']');
      if (close == std::string_view::npos) return false;
      std::string_view literal = host.substr(1, close - 1);
      std::string_view rest = host.substr(close + 1);
      bool ok = false;
      if (!literal.empty() && (literal[0] == 'v' || literal[0] == 'V')) {
        auto dot = literal.find('.');
        // The future-version form needs at least one hex digit between 'v' and the dot and
        // something after it: v1.a passes with `dot` at 2, v.a fails with `dot` at 1.
        ok = dot != std::string_view::npos && dot > 1 && dot + 1 < literal.size();
        for (std::size_t i = 1; ok && i < dot; ++i) ok = is_hex(literal[i]);
        ok = ok && chars(literal.substr(dot + 1), ":");
      } else {
        ok = ipv6(literal);
      }
      if (!ok) return false;
      if (rest.empty()) return true;
      if (rest[0] != ':') return false;
      for (char c : rest.substr(1))
        if (!is_digit(c)) return false;
      return true;
    }
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      for (char c : host.substr(colon + 1))
        if (!is_digit(c)) return false;
      host = host.substr(0, colon);
    }
    return chars(host, "");
  }

  bool hier_query_fragment(std::string_view s, bool relative) {
    std::string_view fragment, query;
    bool has_fragment = false, has_query = false;
    // The fragment is cut before the query because a '?' after '#' belongs to the fragment.
    if (auto h = s.find('#'); h != std::string_view::npos) {
      fragment = s.substr(h + 1);
      s = s.substr(0, h);
      has_fragment = true;
    }
    if (auto q = s.find('?'); q != std::string_view::npos) {
      query = s.substr(q + 1);
      s = s.substr(0, q);
      has_query = true;
    }
    if (has_fragment && !chars(fragment, ":@/?")) return false;
    if (has_query && !chars(query, ":@/?")) return false;
    std::string_view path = s;
    if (s.starts_with("//")) {
      // The search starts after the two slashes; the authority runs to the next one, which stays
      // with the path.
      auto slash = s.find('/', 2);
      std::string_view a = s.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2);
      if (!authority(a)) return false;
      path = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
    } else if (relative) {
      // A relative path may not carry a colon in its first segment (it would read as a scheme).
      auto first = path.substr(0, path.find('/'));
      if (first.find(':') != std::string_view::npos) return false;
    }
    return chars(path, ":@/");
  }

  std::string_view s_;
  bool intl_;
};

// Outside braces this checks literal characters; inside, an optional operator and then a
// comma-separated list of variables, each with an optional '*' or ':' length.
bool uri_template(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '{') {
      auto close = s.find('}', i);
      if (close == std::string_view::npos) return false;
      std::string_view expr = s.substr(i + 1, close - i - 1);
      if (!expr.empty() && std::string_view("+#./;?&=,!@|").find(expr[0]) != std::string_view::npos)
        expr.remove_prefix(1);
      // An operator alone, as in {+}, names no variable.
      if (expr.empty()) return false;
      std::size_t start = 0;
      while (true) {
        std::size_t comma = expr.find(',', start);
        std::string_view spec =
            expr.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        std::string_view name = spec;
        // The two modifiers exclude each other: in {a:3*} the name becomes a:3, and its colon is
        // refused below.
        if (spec.ends_with('*')) {
          name = spec.substr(0, spec.size() - 1);
        } else if (auto colon = spec.find(':'); colon != std::string_view::npos) {
          name = spec.substr(0, colon);
          std::string_view len = spec.substr(colon + 1);
          // The prefix length runs from 1 to 9999, without leading zeros.
          if (len.empty() || len.size() > 4 || len[0] < '1' || len[0] > '9') return false;
          for (char d : len)
            if (!is_digit(d)) return false;
        }
        if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos)
          return false;
        for (std::size_t k = 0; k < name.size(); ++k) {
          char n = name[k];
          if (n == '%') {
            if (k + 2 >= name.size() || !is_hex(name[k + 1]) || !is_hex(name[k + 2])) return false;
            k += 2;
          } else if (!is_alpha(n) && !is_digit(n) && n != '_' && n != '.') {
            return false;
          }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      // The loop increment then steps past the closing brace. A '}' with no opening brace reaches
      // the literal test and fails there.
      i = close;
      continue;
    }
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (c <= 0x20 || c == 0x7f || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

// The empty string is valid and points at the whole document. '~' exists only as ~0 or ~1, so a
// final '~' fails too.
bool json_pointer(std::string_view s) {
  if (!s.empty() && s[0] != '/') return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '~' && (i + 1 == s.size() || (s[i + 1] != '0' && s[i + 1] != '1'))) return false;
  return true;
}

bool relative_json_pointer(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  // The leading count is required and has no leading zeros: 0# and 1/a pass, 01/a does not.
  if (i == 0 || (i > 1 && s[0] == '0')) return false;
  std::string_view rest = s.substr(i);
  return rest == "#" || json_pointer(rest);
}

// Checks only the 8-4-4-4-12 layout in either letter case; version and variant digits are not
// examined.
bool uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// A pattern in the ECMAScript dialect: PCRE2 must accept it, and the PCRE-only constructs that
// ECMAScript lacks (inline flag groups, comments, Python-style named groups, undefined letter
// escapes such as \a) are refused.
bool regex(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char e = s[i + 1];
      if (is_alpha(e) && std::string_view("dDwWsSbBfnrtvcxukpP").find(e) == std::string_view::npos) return false;
      // Skipping the escaped character keeps the '(' of \(? from being read as the start of a
      // group.
      ++i;
      continue;
    }
    if (s[i] == '(' && i + 1 < s.size() && s[i + 1] == '?') {
      char k = i + 2 < s.size() ? s[i + 2] : '\0';
      bool lookaround = k == '=' || k == '!' || (k == '<' && i + 3 < s.size() && (s[i + 3] == '=' || s[i + 3] == '!'));
      // This covers named groups and lookbehinds alike; whether the rest of the construct is well
      // formed is left to PCRE2.
      bool named = k == '<';
      if (!(k == ':' || lookaround || named)) return false;
    }
  }
  std::string translated = ecma_to_pcre(s);
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                 PCRE2_UTF | PCRE2_DOLLAR_ENDONLY, &code, &offset, nullptr);
  // A null result means the pattern was refused, and there is nothing to free.
  if (!re) return false;
  pcre2_code_free(re);
  return true;
}

}  // namespace

bool format_check(std::string_view format, std::string_view s, Draft draft) {
  if (format == "date") return full_date(s);
  if (format == "time") return full_time(s);
  if (format == "date-time") {
    auto t = s.find_first_of("Tt");
    // The separator must sit at index 10, which also guarantees that `substr(11)` does not start
    // beyond the end.
    return t == 10 && full_date(s.substr(0, 10)) && full_time(s.substr(11));
  }
  if (format == "duration") return duration(s);
  if (format == "ipv4") return ipv4(s);
  if (format == "ipv6") return ipv6(s);
  if (format == "hostname") return hostname(s, false, draft >= Draft::Draft7);
  if (format == "email") return email(s, false);
  // Mailboxes of this format are checked; the flag only lets non-ASCII bytes through.
  if (format == "idn-email") return email(s, true);
  if (format == "uri") return UriChecker(s, false).uri();
  if (format == "uri-reference") return UriChecker(s, false).reference();
  if (format == "iri") return UriChecker(s, true).uri();
  if (format == "iri-reference") return UriChecker(s, true).reference();
  if (format == "uri-template") return uri_template(s);
  if (format == "json-pointer") return json_pointer(s);
  if (format == "relative-json-pointer") return relative_json_pointer(s);
  if (format == "uuid") return uuid(s);
  if (format == "regex") return regex(s);
  return true;
}

}  // namespace quarn::jsonschema::detail
