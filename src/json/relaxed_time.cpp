#include "json/relaxed_time.hpp"

#include <array>
#include <cstdint>

#include "util/civil_time.hpp"

namespace quarn::json {

namespace {

constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTrailing = "trailing input";

// U+2212 MINUS SIGN in UTF-8.
constexpr std::string_view kMinusSign = "\xE2\x88\x92";

// A signed year of this size or more is out of range whatever its offset; the bound also keeps
// the day arithmetic far from overflow.
constexpr std::int64_t kYearBound = 1'000'000'000;

class Relaxed {
 public:
  explicit Relaxed(std::string_view s) : s_(s) {}

  Result<Timestamp, std::string> read() {
    if (!(year() && sep('-') && field(month_) && sep('-') && field(day_) && date_time_separator() &&
          field(hour_) && sep(':') && field(minute_) && sep(':') && field(second_) && fraction() && zone())) {
      return quarn::fail(std::string(err_));
    }
    skip_ws();
    if (i_ < s_.size()) return quarn::fail(std::string(kTrailing));
    return assemble();
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  const char* err_ = nullptr;
  std::int64_t year_ = 0;
  bool year_too_long_ = false;
  unsigned month_ = 0, day_ = 0, hour_ = 0, minute_ = 0, second_ = 0;
  std::uint32_t nanos_ = 0;
  int offset_seconds_ = 0;

  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool at_end() const { return i_ >= s_.size(); }
  void skip_ws() {
    while (!at_end() && is_ws(s_[i_])) ++i_;
  }
  bool fail(const char* e) {
    err_ = e;
    return false;
  }
  // The reason for a character that is not what the rule wants here.
  bool unexpected() { return fail(at_end() ? kTooShort : kInvalid); }

  bool year() {
    skip_ws();
    int sign = 0;
    if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) {
      sign = s_[i_] == '-' ? -1 : 1;
      ++i_;
    }
    const std::size_t start = i_;
    std::int64_t v = 0;
    while (!at_end() && is_digit(s_[i_])) {
      // Leading zeros leave v at zero, so only significant digits count against the bound.
      if (v < kYearBound) {
        v = v * 10 + (s_[i_] - '0');
      }
      if (v >= kYearBound) year_too_long_ = true;
      ++i_;
    }
    const std::size_t n = i_ - start;
    if (n == 0) return unexpected();
    // Without a sign the year has at most four digits; a longer one names a year past 9999.
    if (sign == 0 && n > 4) year_too_long_ = true;
    year_ = sign < 0 ? -v : v;
    return true;
  }

  // One or two digits, after optional white space.
  bool field(unsigned& out) {
    skip_ws();
    if (at_end() || !is_digit(s_[i_])) return unexpected();
    out = static_cast<unsigned>(s_[i_++] - '0');
    if (!at_end() && is_digit(s_[i_])) out = out * 10 + static_cast<unsigned>(s_[i_++] - '0');
    return true;
  }

  // A "-" or ":" between fields, after optional white space.
  bool sep(char c) {
    skip_ws();
    if (at_end() || s_[i_] != c) return unexpected();
    ++i_;
    return true;
  }

  // "T", "t" or a blank; white space may stand before a "T", and more may follow a blank.
  bool date_time_separator() {
    const std::size_t start = i_;
    skip_ws();
    if (!at_end() && (s_[i_] == 'T' || s_[i_] == 't')) {
      ++i_;
      return true;
    }
    if (s_.substr(start, i_ - start).find(' ') != std::string_view::npos) return true;
    return unexpected();
  }

  // An optional "." and its digits: the first nine count, the rest are dropped.
  bool fraction() {
    if (at_end() || s_[i_] != '.') return true;
    ++i_;
    const std::size_t start = i_;
    std::uint32_t v = 0;
    int n = 0;
    while (!at_end() && is_digit(s_[i_])) {
      if (n < 9) {
        v = v * 10 + static_cast<std::uint32_t>(s_[i_] - '0');
        ++n;
      }
      ++i_;
    }
    if (i_ == start) return unexpected();
    for (; n < 9; ++n) v *= 10;
    nanos_ = v;
    return true;
  }

  bool two_digits(unsigned& out) {
    out = 0;
    for (int k = 0; k < 2; ++k) {
      if (at_end() || !is_digit(s_[i_])) return unexpected();
      out = out * 10 + static_cast<unsigned>(s_[i_++] - '0');
    }
    return true;
  }

  bool zone() {
    skip_ws();
    if (at_end()) return fail(kTooShort);
    const char c = s_[i_];
    if (c == 'Z' || c == 'z') {
      ++i_;
      return true;
    }
    if (s_.size() - i_ >= 3 && (s_[i_] | 0x20) == 'u' && (s_[i_ + 1] | 0x20) == 't' && (s_[i_ + 2] | 0x20) == 'c') {
      i_ += 3;
      return true;
    }
    const bool minus_sign = s_.substr(i_).starts_with(kMinusSign);
    if (c != '+' && c != '-' && !minus_sign) return fail(kInvalid);
    const int sign = c == '+' ? 1 : -1;
    i_ += minus_sign ? kMinusSign.size() : 1;
    unsigned oh = 0, om = 0;
    if (!two_digits(oh)) return false;
    if (!at_end() && s_[i_] == ':') ++i_;
    if (!two_digits(om)) return false;
    if (oh > 23 || om > 59) return fail(kOutOfRange);
    offset_seconds_ = sign * static_cast<int>(oh * 3600 + om * 60);
    return true;
  }

  static bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

  Result<Timestamp, std::string> assemble() const {
    static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year_too_long_ || month_ < 1 || month_ > 12 || day_ < 1 ||
        day_ > kDays[month_ - 1] + (month_ == 2 && leap_year(year_) ? 1u : 0u) || hour_ > 23 || minute_ > 59 ||
        second_ > 60) {
      return quarn::fail(std::string(kOutOfRange));
    }
    std::uint32_t nanos = nanos_;
    unsigned second = second_;
    if (second == 60) {
      // A leap second: held inside second 59 so the instant order stays right.
      second = 59;
      nanos += 1'000'000'000u;
    }
    const std::int64_t secs = civil::to_days(year_, month_, day_) * 86400 + hour_ * 3600 + minute_ * 60 + second -
                              offset_seconds_;
    if (!civil::in_four_digit_years(secs)) return quarn::fail(std::string(kOutOfRange));
    return Timestamp{secs, nanos};
  }
};

}  // namespace

Result<Timestamp, std::string> parse_rfc3339_relaxed(std::string_view text) { return Relaxed(text).read(); }

}  // namespace quarn::json
