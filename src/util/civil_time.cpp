#include "util/civil_time.hpp"

#include <charconv>
#include <cstdlib>

namespace quarn::civil {
namespace {

void append_2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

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
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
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
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  from_days(days, y, m, d);
  if (y >= 0 && y <= 9999) {
    append_padded(out, static_cast<std::uint64_t>(y), 4);
  } else {
    out.push_back(y < 0 ? '-' : '+');
    append_padded(out, y < 0 ? 0 - static_cast<std::uint64_t>(y) : static_cast<std::uint64_t>(y), 4);
  }
  out.push_back('-');
  append_2(out, m);
  out.push_back('-');
  append_2(out, d);
  out.push_back(sep);
  append_2(out, static_cast<unsigned>(sod / 3600));
  out.push_back(':');
  append_2(out, static_cast<unsigned>(sod / 60 % 60));
  out.push_back(':');
  append_2(out, static_cast<unsigned>(sod % 60) + (leap_second ? 1u : 0u));
}

void append_fraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  out.push_back('.');
  if (nanos % 1'000'000 == 0) {
    append_padded(out, nanos / 1'000'000, 3);
  } else if (nanos % 1000 == 0) {
    append_padded(out, nanos / 1000, 6);
  } else {
    append_padded(out, nanos, 9);
  }
}

}  // namespace quarn::civil
