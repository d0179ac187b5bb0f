/*
 * Converts between day counts and calendar dates and writes instants as text. Both conversions
 * count years from 1 March, which puts the leap day last, and group them in eras of 400 years or
 * 146097 days. append_date_time splits its seconds into a day and a second of that day, then gets
 * the date from from_days.
 */
#include "util/civil_time.hpp"

#include <charconv>
#include <cstdlib>

namespace quarn::civil {
namespace {

// The last two decimal digits of v at p.
void put_2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Pads but never cuts: 7 with four digits gives "0007", 12345 stays whole.
void append_padded(std::string& out, std::uint64_t v, int digits) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  for (int n = static_cast<int>(r.ptr - buf); n < digits; ++n) out.push_back('0');
  out.append(buf, r.ptr);
}

}  // namespace

void from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Days to civil date, valid over the whole 64-bit range of eras.
  z += 719468;
  // Division truncates toward zero, so negatives are shifted to round down: a shifted z of -1
  // gives era -1 and doe 146096, keeping doe in 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil year. Day 0
  // gives yoe 369, era 4 and month 1, hence 1970.
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

std::int64_t to_days(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void append_date_time(std::string& out, std::int64_t seconds, char sep, bool leap_second) {
  std::int64_t days = seconds / 86400;
  std::int64_t sod = seconds % 86400;
  // A remainder takes the sign of the dividend: -1 second becomes day -1, second 86399, which is
  // 1969-12-31 23:59:59.
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  from_days(days, y, m, d);
  // The digits are put in a buffer and appended at once: this runs for every time a record writes.
  char buf[20];
  char* p = buf;
  if (y >= 0 && y <= 9999) {
    const auto year = static_cast<unsigned>(y);
    put_2(p, year / 100);
    put_2(p + 2, year % 100);
    p += 4;
  } else {
    out.push_back(y < 0 ? '-' : '+');
    // Negating as unsigned avoids overflow for the lowest 64-bit value.
    append_padded(out, y < 0 ? 0 - static_cast<std::uint64_t>(y) : static_cast<std::uint64_t>(y), 4);
  }
  *p++ = '-';
  put_2(p, m);
  p[2] = '-';
  put_2(p + 3, d);
  p[5] = sep;
  put_2(p + 6, static_cast<unsigned>(sod / 3600));
  p[8] = ':';
  put_2(p + 9, static_cast<unsigned>(sod / 60 % 60));
  p[11] = ':';
  // Simply adds one, so the flag belongs only with an instant at second 59.
  put_2(p + 12, static_cast<unsigned>(sod % 60) + (leap_second ? 1u : 0u));
  out.append(buf, static_cast<std::size_t>(p + 14 - buf));
}

void append_fraction(std::string& out, std::uint32_t nanos) {
  char buf[10];
  out.append(buf, static_cast<std::size_t>(write_fraction(buf, nanos) - buf));
}

}  // namespace quarn::civil
