#include "json/time.hpp"

#include "json/any_year_time.hpp"
#include "util/civil_time.hpp"

#include <array>
#include <charconv>

namespace quarn::json {

namespace {

constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTrailing = "trailing input";

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && leap_year(y)) ? 29 : kDays[m - 1];
}

struct Scanner {
  std::string_view s;
  std::size_t i = 0;
  const char* err = nullptr;

  bool at_end() const { return i >= s.size(); }
  char cur() const { return s[i]; }
  bool failf(const char* e) {
    if (!err) err = e;
    return false;
  }
  bool digits(int n, unsigned& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (at_end()) return failf(kTooShort);
      char c = cur();
      if (c < '0' || c > '9') return failf(kInvalid);
      out = out * 10 + static_cast<unsigned>(c - '0');
      ++i;
    }
    return true;
  }
  bool lit(char c) {
    if (at_end()) return failf(kTooShort);
    if (cur() != c) return failf(kInvalid);
    ++i;
    return true;
  }
  void spaces() {
    while (!at_end() && (cur() == ' ' || cur() == '\t')) ++i;
  }
};

struct Fields {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  int offset_seconds = 0;
};

// Fraction digits after the point: the first nine count, the rest are dropped.
bool fraction(Scanner& sc, std::uint32_t& nanos) {
  std::size_t start = sc.i;
  std::uint32_t v = 0;
  int n = 0;
  while (!sc.at_end() && sc.cur() >= '0' && sc.cur() <= '9') {
    if (n < 9) {
      v = v * 10 + static_cast<std::uint32_t>(sc.cur() - '0');
      ++n;
    }
    ++sc.i;
  }
  if (sc.i == start) return sc.failf(sc.at_end() ? kTooShort : kInvalid);
  for (; n < 9; ++n) v *= 10;
  nanos = v;
  return true;
}

Result<Timestamp, std::string> assemble(const Fields& f) {
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month) || f.hour > 23 ||
      f.minute > 59 || f.second > 60) {
    return quarn::fail(std::string(kOutOfRange));
  }
  std::int64_t days = civil::to_days(f.year, f.month, f.day);
  std::uint32_t nanos = f.nanos;
  unsigned second = f.second;
  if (second == 60) {
    // A leap second: held inside second 59 so the instant order stays right.
    second = 59;
    nanos += 1'000'000'000u;
  }
  std::int64_t secs = days * 86400 + f.hour * 3600 + f.minute * 60 + second - f.offset_seconds;
  return Timestamp{secs, nanos};
}

}  // namespace

Timestamp Timestamp::from_micros(std::int64_t us) {
  std::int64_t s = us / 1'000'000;
  std::int64_t rem = us % 1'000'000;
  if (rem < 0) {
    rem += 1'000'000;
    --s;
  }
  return Timestamp{s, static_cast<std::uint32_t>(rem * 1000)};
}

Timestamp now_utc() { return now_utc_precise().truncated_to_micros(); }

Timestamp now_utc_precise() {
  return Timestamp::from_sys(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

Timestamp Timestamp::from_sys(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  std::int64_t ns = t.time_since_epoch().count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --s;
  }
  return Timestamp{s, static_cast<std::uint32_t>(rem)};
}

std::int64_t Timestamp::micros() const { return seconds * 1'000'000 + static_cast<std::int64_t>(nanos / 1000); }

namespace {

// U+2212 MINUS SIGN in UTF-8.
constexpr std::string_view kMinusSign = "\xE2\x88\x92";

// The lenient reader; `any_year` keeps an instant that an offset carries out of the years
// 0000-9999 instead of refusing it.
Result<Timestamp, std::string> parse_lenient(std::string_view text, bool any_year) {
  Scanner sc{text};
  Fields f;
  bool ok = sc.digits(4, f.year) && sc.lit('-') && sc.digits(2, f.month) && sc.lit('-') && sc.digits(2, f.day);
  if (ok) {
    if (sc.at_end()) {
      ok = sc.failf(kTooShort);
    } else if (sc.cur() == 'T' || sc.cur() == 't') {
      ++sc.i;
      sc.spaces();
    } else if (sc.cur() == ' ' || sc.cur() == '\t') {
      sc.spaces();
    } else {
      ok = sc.failf(kInvalid);
    }
  }
  ok = ok && sc.digits(2, f.hour) && sc.lit(':') && sc.digits(2, f.minute) && sc.lit(':') && sc.digits(2, f.second);
  if (ok && !sc.at_end() && sc.cur() == '.') {
    ++sc.i;
    ok = fraction(sc, f.nanos);
  }
  if (ok) {
    sc.spaces();
    if (sc.at_end()) {
      ok = sc.failf(kTooShort);
    } else if (sc.cur() == 'Z' || sc.cur() == 'z') {
      ++sc.i;
    } else if (sc.cur() == '+' || sc.cur() == '-' || text.substr(sc.i).starts_with(kMinusSign)) {
      // The minus sign U+2212 stands for '-'; hours and minutes are separated by a colon, by spaces
      // or by nothing.
      const bool minus_sign = sc.cur() != '+' && sc.cur() != '-';
      const int sign = minus_sign || sc.cur() == '-' ? -1 : 1;
      sc.i += minus_sign ? kMinusSign.size() : 1;
      unsigned oh = 0, om = 0;
      ok = sc.digits(2, oh);
      if (ok && !sc.at_end() && sc.cur() == ':') {
        ++sc.i;
      } else if (ok) {
        sc.spaces();
      }
      ok = ok && sc.digits(2, om);
      if (ok && (oh > 23 || om > 59)) ok = sc.failf(kOutOfRange);
      f.offset_seconds = sign * static_cast<int>(oh * 3600 + om * 60);
    } else if (text.size() - sc.i >= 3 && (text[sc.i] | 0x20) == 'u' && (text[sc.i + 1] | 0x20) == 't' &&
               (text[sc.i + 2] | 0x20) == 'c') {
      sc.i += 3;
    } else {
      ok = sc.failf(kInvalid);
    }
  }
  if (ok && !sc.at_end()) ok = sc.failf(kTrailing);
  if (!ok) return quarn::fail(std::string(sc.err));
  auto t = assemble(f);
  if (t && !any_year && !civil::in_four_digit_years(t->seconds)) return quarn::fail(std::string(kOutOfRange));
  return t;
}

}  // namespace

// An offset may carry the instant out of the years 0000-9999 ("9999-12-31T23:59:59-23:59" is in
// year 10000). Such an instant has no RFC 3339 text that reads again, so a record holding it could
// be stored but never read back: it is refused as out of range. This is also the typed reader's
// time codec, so every record that reads its times through it refuses them alike.
Result<Timestamp, std::string> parse_rfc3339(std::string_view text) { return parse_lenient(text, false); }

Result<Timestamp, std::string> parse_rfc3339_any_year(std::string_view text) { return parse_lenient(text, true); }

std::optional<Timestamp> parse_rfc3339_strict(std::string_view text) {
  Scanner sc{text};
  Fields f;
  bool ok = sc.digits(4, f.year) && sc.lit('-') && sc.digits(2, f.month) && sc.lit('-') && sc.digits(2, f.day);
  if (!ok || sc.at_end()) return std::nullopt;
  if (sc.cur() != 'T' && sc.cur() != 't' && sc.cur() != ' ') return std::nullopt;
  ++sc.i;
  ok = sc.digits(2, f.hour) && sc.lit(':') && sc.digits(2, f.minute) && sc.lit(':') && sc.digits(2, f.second);
  if (ok && !sc.at_end() && sc.cur() == '.') {
    ++sc.i;
    ok = fraction(sc, f.nanos);
  }
  if (!ok || sc.at_end()) return std::nullopt;
  if (sc.cur() == 'Z' || sc.cur() == 'z') {
    ++sc.i;
  } else {
    int sign = 0;
    if (sc.cur() == '+') {
      sign = 1;
      ++sc.i;
    } else if (sc.cur() == '-') {
      sign = -1;
      ++sc.i;
    } else if (text.substr(sc.i).starts_with(kMinusSign)) {
      sign = -1;
      sc.i += kMinusSign.size();
    } else {
      return std::nullopt;
    }
    unsigned oh = 0, om = 0;
    if (!(sc.digits(2, oh) && sc.lit(':') && sc.digits(2, om)) || oh > 23 || om > 59) return std::nullopt;
    f.offset_seconds = sign * static_cast<int>(oh * 3600 + om * 60);
  }
  if (!sc.at_end()) return std::nullopt;
  auto t = assemble(f);
  if (!t || !civil::in_four_digit_years(t->seconds)) return std::nullopt;
  return *t;
}

void append_rfc3339(std::string& out, Timestamp t) {
  // A leap second is held as second 59 with nanos >= 1e9 and written as second 60.
  const bool leap = t.nanos >= 1'000'000'000u;
  civil::append_date_time(out, t.seconds, 'T', leap);
  civil::append_fraction(out, leap ? t.nanos - 1'000'000'000u : t.nanos);
  out.push_back('Z');
}

std::string format_rfc3339(Timestamp t) {
  std::string s;
  append_rfc3339(s, t);
  return s;
}

}  // namespace quarn::json
