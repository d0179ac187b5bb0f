#include "store/common/time.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "util/civil_time.hpp"

#include <cstdio>

namespace quarn {

namespace {

using namespace std::chrono;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `width` digits at `pos`; false when the text ends first or a character is no digit,
// reporting which of the two through `fault`.
bool read_digits(std::string_view s, std::size_t& pos, int width, unsigned& out,
                 std::string_view& fault) {
  unsigned v = 0;
  for (int i = 0; i < width; ++i) {
    if (pos >= s.size()) {
      fault = kTimeTooShort;
      return false;
    }
    if (!is_digit(s[pos])) {
      fault = kTimeInvalid;
      return false;
    }
    v = v * 10 + static_cast<unsigned>(s[pos] - '0');
    ++pos;
  }
  out = v;
  return true;
}

bool expect_char(std::string_view s, std::size_t& pos, char c, std::string_view& fault) {
  if (pos >= s.size()) {
    fault = kTimeTooShort;
    return false;
  }
  if (s[pos] != c) {
    fault = kTimeInvalid;
    return false;
  }
  ++pos;
  return true;
}

struct Fields {
  int year;
  unsigned month, day, hour, minute, second;
  std::uint32_t nanos;  // 0..999'999'999
  int offset_seconds;   // east of UTC
};

Result<Fields, std::string_view> scan(std::string_view s) {
  std::string_view fault;
  // Date, separator and time come first; shorter texts are refused before anything else.
  if (s.size() < 19) return fail(kTimeTooShort);
  std::size_t pos = 0;
  Fields f{};
  unsigned year = 0;
  if (!read_digits(s, pos, 4, year, fault)) return fail(fault);
  f.year = static_cast<int>(year);
  if (!expect_char(s, pos, '-', fault)) return fail(fault);
  if (!read_digits(s, pos, 2, f.month, fault)) return fail(fault);
  if (f.month < 1 || f.month > 12) return fail(kTimeOutOfRange);
  if (!expect_char(s, pos, '-', fault)) return fail(fault);
  if (!read_digits(s, pos, 2, f.day, fault)) return fail(fault);
  if (f.day < 1 || f.day > 31) return fail(kTimeOutOfRange);
  {
    const char sep = s[pos];
    if (sep != 'T' && sep != 't' && sep != ' ') return fail(kTimeInvalid);
    ++pos;
  }
  if (!read_digits(s, pos, 2, f.hour, fault)) return fail(fault);
  if (f.hour > 23) return fail(kTimeOutOfRange);
  if (!expect_char(s, pos, ':', fault)) return fail(fault);
  if (!read_digits(s, pos, 2, f.minute, fault)) return fail(fault);
  if (f.minute > 59) return fail(kTimeOutOfRange);
  if (!expect_char(s, pos, ':', fault)) return fail(fault);
  if (!read_digits(s, pos, 2, f.second, fault)) return fail(fault);
  if (f.second > 60) return fail(kTimeOutOfRange);

  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (pos >= s.size()) return fail(kTimeTooShort);
    if (!is_digit(s[pos])) return fail(kTimeInvalid);
    std::uint32_t nanos = 0;
    int counted = 0;
    while (pos < s.size() && is_digit(s[pos])) {
      if (counted < 9) {
        nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
        ++counted;
      }
      ++pos;
    }
    for (; counted < 9; ++counted) nanos *= 10;
    f.nanos = nanos;
  }

  if (pos >= s.size()) return fail(kTimeTooShort);
  const char c = s[pos];
  if (c == 'Z' || c == 'z') {
    ++pos;
    f.offset_seconds = 0;
  } else {
    int sign = 0;
    if (c == '+') {
      sign = 1;
      ++pos;
    } else if (c == '-') {
      sign = -1;
      ++pos;
    } else if (s.substr(pos, 3) == "\xE2\x88\x92") {  // U+2212 MINUS SIGN
      sign = -1;
      pos += 3;
    } else if (static_cast<unsigned char>(c) == 0xE2 && s.size() - pos < 3 &&
               std::string_view("\xE2\x88\x92").starts_with(s.substr(pos))) {
      return fail(kTimeTooShort);
    } else {
      return fail(kTimeInvalid);
    }
    unsigned oh = 0, om = 0;
    if (!read_digits(s, pos, 2, oh, fault)) return fail(fault);
    if (!expect_char(s, pos, ':', fault)) return fail(fault);
    if (!read_digits(s, pos, 2, om, fault)) return fail(fault);
    if (oh >= 24 || om > 59) return fail(kTimeOutOfRange);
    f.offset_seconds = sign * static_cast<int>(oh * 3600 + om * 60);
  }
  if (pos != s.size()) return fail(kTimeTrailing);

  const year_month_day ymd{std::chrono::year{f.year}, std::chrono::month{f.month},
                           std::chrono::day{f.day}};
  if (!ymd.ok()) return fail(kTimeOutOfRange);
  return f;
}

// "YYYY-MM-DDTHH:MM:SS" and the 0/3/6/9-digit fraction, followed by the zone text.
std::string rfc3339_text(sys_seconds secs, std::uint32_t nanos, std::string_view zone) {
  std::string out;
  out.reserve(40);
  civil::append_date_time(out, secs.time_since_epoch().count(), 'T');
  civil::append_fraction(out, nanos);
  out.append(zone);
  return out;
}

UtcNanos to_nanos(UtcTime t) {
  const auto secs = floor<seconds>(t);
  return UtcNanos{secs, static_cast<std::uint32_t>((t - secs).count()) * 1000u};
}

}  // namespace

UtcTime utc_now() { return floor<microseconds>(system_clock::now()); }

UtcTime truncate_to_micros(const UtcNanos& t) {
  return UtcTime{duration_cast<microseconds>(t.seconds.time_since_epoch())} +
         microseconds{t.nanos / 1000};
}

UtcTime truncate_to_micros(sys_time<nanoseconds> t) { return floor<microseconds>(t); }

UtcTime utc_time(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                 unsigned second, std::uint32_t micros) {
  const sys_days d{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
  return UtcTime{d} + hours{hour} + minutes{minute} + seconds{second} + microseconds{micros};
}

Result<UtcNanos, std::string_view> parse_rfc3339_exact(std::string_view text) {
  auto f = scan(text);
  if (!f) return fail(f.error());
  const sys_days d{std::chrono::year{f->year} / std::chrono::month{f->month} /
                   std::chrono::day{f->day}};
  const sys_seconds secs = d + hours{f->hour} + minutes{f->minute} + seconds{f->second} -
                           seconds{f->offset_seconds};
  // An offset can carry the instant out of the years 0000-9999 ("9999-12-31T23:59:59-01:00" is in
  // year 10000). No stored text form of such an instant orders or reads back, so it is refused.
  constexpr std::int64_t kYear0000 = -62'167'219'200;
  constexpr std::int64_t kYear10000 = 253'402'300'800;
  const std::int64_t at = secs.time_since_epoch().count();
  if (at < kYear0000 || at >= kYear10000) return fail(kTimeOutOfRange);
  return UtcNanos{secs, f->nanos};
}

Result<UtcTime, std::string_view> parse_rfc3339(std::string_view text) {
  auto t = parse_rfc3339_exact(text);
  if (!t) return fail(t.error());
  return truncate_to_micros(*t);
}

UtcTime parse_rfc3339_or_now(std::string_view text, const UtcClock& now) {
  auto t = parse_rfc3339(text);
  if (t) return *t;
  return now ? now() : utc_now();
}

std::string datetime_parse_message(std::string_view description, std::string_view raw) {
  std::string out = "datetime parse: ";
  out.append(description);
  out.append(" (raw=");
  out.append(raw);
  out.push_back(')');
  return out;
}

Result<UtcTime, std::string> parse_db_datetime(std::string_view raw) {
  // The projections' own RFC 3339 text is read where it lies; only SQLite's default form is copied
  // to be mended.
  if (raw.find('T') != std::string_view::npos) {
    auto t = parse_rfc3339(raw);
    if (!t) return fail(datetime_parse_message(t.error(), raw));
    return *t;
  }
  std::string candidate(raw);
  const auto blank = candidate.find(' ');
  if (blank != std::string::npos) candidate[blank] = 'T';
  candidate += "+00:00";
  auto t = parse_rfc3339(candidate);
  if (!t) return fail(datetime_parse_message(t.error(), raw));
  return *t;
}

Result<UtcTime, std::string> parse_stored_time(std::string_view raw) {
  if (auto t = parse_rfc3339(raw)) return *t;
  return parse_db_datetime(raw);
}

std::string format_rfc3339_z(const UtcNanos& t) {
  return rfc3339_text(t.seconds, t.nanos, "Z");
}

std::string format_rfc3339_z(UtcTime t) { return format_rfc3339_z(to_nanos(t)); }

void append_rfc3339_z(std::string& out, UtcTime t) {
  const UtcNanos n = to_nanos(t);
  civil::append_date_time(out, n.seconds.time_since_epoch().count(), 'T');
  civil::append_fraction(out, n.nanos);
  out.push_back('Z');
}

std::string format_sqlite_time(UtcTime t) {
  // Table stores always write six fraction digits.
  const UtcNanos n = to_nanos(t);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%06u", n.nanos / 1000);
  return rfc3339_text(n.seconds, 0, std::string(frac) + "Z");
}

namespace {

// "YYYY-MM-DDTHH:MM:SS.ffffffZ": 'D' where a digit belongs, else the character itself.
constexpr std::string_view kSqliteTimeForm = "DDDD-DD-DDTDD:DD:DD.DDDDDDZ";
static_assert(kSqliteTimeForm.size() == kSqliteTimeFormSize);

// The fields of a text of the form's shape (every digit and separator in place); zero-based
// fields are read from their digits.
struct SqliteTimeFields {
  unsigned year, month, day, hour, minute, second, micros;
};

// Whether `s` has the form's shape: every separator in place, every other byte a digit.
bool sqlite_time_shape(std::string_view s) {
  if (s.size() != kSqliteTimeForm.size()) return false;
  // Eight characters at a time (words at 0, 8, 16 and 19, the last two overlapping): each
  // separator equal to the form's, each other byte a digit (high half 3, and low half plus 6
  // still below 0x10), the separators counted as '0' in the digit test.
  struct WordForm {
    std::uint64_t separators_mask, separators, digits_mask, zeros;
  };
  static constexpr auto word_form = [](std::size_t at) {
    WordForm f{0, 0, 0, 0};
    for (std::size_t i = 0; i < 8; ++i) {
      const char c = kSqliteTimeForm[at + i];
      const unsigned shift = static_cast<unsigned>(8 * i);
      if (c == 'D') {
        f.digits_mask |= std::uint64_t{0xFF} << shift;
      } else {
        f.separators_mask |= std::uint64_t{0xFF} << shift;
        f.separators |= std::uint64_t{static_cast<unsigned char>(c)} << shift;
        f.zeros |= std::uint64_t{'0'} << shift;
      }
    }
    return f;
  };
  static constexpr std::array<std::size_t, 4> kAt = {0, 8, 16, kSqliteTimeForm.size() - 8};
  static constexpr std::array<WordForm, 4> kForms = {word_form(kAt[0]), word_form(kAt[1]), word_form(kAt[2]),
                                                     word_form(kAt[3])};
  constexpr std::uint64_t kHighHalves = 0xF0F0F0F0F0F0F0F0ULL;
  constexpr std::uint64_t kThrees = 0x3030303030303030ULL;
  constexpr std::uint64_t kSixes = 0x0606060606060606ULL;
  static_assert(std::endian::native == std::endian::little, "byte i of a word is its bits 8i..8i+7");
  bool shape = true;
  for (std::size_t k = 0; k < kAt.size(); ++k) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + kAt[k], 8);
    const WordForm& f = kForms[k];
    const std::uint64_t digits = (w & f.digits_mask) | f.zeros;
    shape &= (w & f.separators_mask) == f.separators;
    shape &= (digits & kHighHalves) == kThrees && ((digits + kSixes) & kHighHalves) == kThrees;
  }
  return shape;
}

unsigned sqlite_time_digits(std::string_view s, std::size_t at, std::size_t width) {
  unsigned v = 0;
  for (std::size_t i = at; i < at + width; ++i) v = v * 10 + static_cast<unsigned>(s[i] - '0');
  return v;
}

// Whether the fields of a text of the form's shape name a real instant: a year from 1000, a month
// and a day of that month (29 February in leap years only), an hour below 24, a minute and a
// second below 60. Compared on the digit characters; only a day past the 28th needs the calendar.
bool sqlite_time_in_range(std::string_view s) {
  const char m0 = s[5], m1 = s[6];
  const bool month = m0 == '0' ? m1 != '0' : (m0 == '1' && m1 <= '2');
  const bool hour = s[11] < '2' || (s[11] == '2' && s[12] <= '3');
  if (s[0] == '0' || !month || !hour || s[14] > '5' || s[17] > '5') return false;
  const unsigned day = sqlite_time_digits(s, 8, 2);
  if (day == 0) return false;
  if (day <= 28) return true;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const unsigned m = sqlite_time_digits(s, 5, 2);
  if (m != 2) return day <= kDays[m - 1];
  const unsigned year = sqlite_time_digits(s, 0, 4);
  const bool leap_year = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day == 29 && leap_year;
}

std::optional<SqliteTimeFields> sqlite_time_fields(std::string_view s) {
  if (!sqlite_time_shape(s) || !sqlite_time_in_range(s)) return std::nullopt;
  return SqliteTimeFields{sqlite_time_digits(s, 0, 4),  sqlite_time_digits(s, 5, 2),  sqlite_time_digits(s, 8, 2),
                          sqlite_time_digits(s, 11, 2), sqlite_time_digits(s, 14, 2), sqlite_time_digits(s, 17, 2),
                          sqlite_time_digits(s, 20, 6)};
}

}  // namespace

std::optional<UtcTime> read_sqlite_time_form(std::string_view s) {
  const auto f = sqlite_time_fields(s);
  if (!f) return std::nullopt;
  const std::int64_t days = civil::to_days(f->year, f->month, f->day);
  const std::int64_t secs = days * 86400 + f->hour * 3600 + f->minute * 60 + f->second;
  return UtcTime(microseconds(secs * 1'000'000 + f->micros));
}

bool is_sqlite_time_form(std::string_view text) { return sqlite_time_shape(text) && sqlite_time_in_range(text); }

std::size_t sqlite_time_form_rfc3339_z_prefix(std::string_view text) {
  const std::string_view fraction = text.substr(19, 7);  // ".ffffff"
  if (fraction == ".000000") return 19;
  if (fraction.substr(4) == "000") return 23;
  return 26;
}

void append_sqlite_time_form_as_rfc3339_z(std::string& out, std::string_view text) {
  out.append(text.substr(0, sqlite_time_form_rfc3339_z_prefix(text)));
  out.push_back('Z');
}

std::string format_trace_ts(UtcTime t) {
  const UtcNanos n = to_nanos(t);
  return rfc3339_text(n.seconds, n.nanos, "+00:00");
}

}  // namespace quarn
