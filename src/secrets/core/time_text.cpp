/*
 * Converts between stored time texts and timestamps of seconds and nanoseconds. Reading tries a
 * fixed-position parser first; its empty answer is no error but hands the text to the RFC 3339
 * parser, which alone decides on refusal. Of the two writers, the one for stored values cuts to
 * microseconds, while the one for comparison bounds rounds up to milliseconds.
 */
#include "secrets/core/time_text.hpp"

#include <chrono>
#include <optional>

#include "util/civil_time.hpp"
#include "util/fmt.hpp"

namespace quarn::secrets {

namespace {

// The column default's form "YYYY-MM-DD HH:MM:SS[.f...]" (UTC), read without the general parser:
// listings read one or two of these per row.
std::optional<Timestamp> parse_default_form(std::string_view t) {
  // Reads exactly n digits and refuses signs and blanks. It does not check the length of the text,
  // so callers do that first; with at most nine digits the value cannot overflow.
  auto digits = [&](std::size_t at, std::size_t n, std::int64_t& out) {
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return std::nullopt;
  std::int64_t y, mo, d, h, mi, se;
  if (!digits(0, 4, y) || !digits(5, 2, mo) || !digits(8, 2, d) || !digits(11, 2, h) || !digits(14, 2, mi) ||
      !digits(17, 2, se)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  std::uint32_t nanos = 0;
  if (t.size() > 19) {
    // Lengths 21 to 29 leave one to nine fraction digits. A bare "." or a finer fraction goes to
    // the general parser.
    if (t[19] != '.' || t.size() == 20 || t.size() > 29) return std::nullopt;
    std::int64_t frac = 0;
    if (!digits(20, t.size() - 20, frac)) return std::nullopt;
    // Scales the fraction to nanoseconds: ".25" is read as 25 and multiplied by ten seven times,
    // giving 250000000.
    for (std::size_t n = t.size() - 20; n < 9; ++n) frac *= 10;
    nanos = static_cast<std::uint32_t>(frac);
  }
  // A day past the month's end is left to the general parser (and its refusal).
  std::int64_t cy;
  unsigned cm, cd;
  const std::int64_t days = civil::to_days(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  civil::from_days(days, cy, cm, cd);
  if (cd != static_cast<unsigned>(d)) return std::nullopt;
  return Timestamp{days * 86400 + h * 3600 + mi * 60 + se, nanos};
}

}  // namespace

Result<Timestamp, errors::SecretsError> parse_secrets_datetime(std::string_view text) {
  if (auto fast = parse_default_form(text)) return *fast;
  std::string rewritten;
  std::string_view candidate = text;
  // "2024-02-30 10:00:00", declined above for its day, becomes "2024-02-30T10:00:00+00:00" here.
  // The failure message still quotes the text as stored.
  if (text.find('T') == std::string_view::npos) {
    rewritten.assign(text);
    if (auto blank = rewritten.find(' '); blank != std::string::npos) rewritten[blank] = 'T';
    rewritten.append("+00:00");
    // Set only after the append, which may move the string's buffer and leave an earlier view
    // dangling.
    candidate = rewritten;
  }
  auto t = json::parse_rfc3339(candidate);
  if (!t) return fail(errors::SecretsError::backend(fmt::fill("datetime parse: {} (raw={})", t.error(), text)));
  return *t;
}

std::string sqlite_write_text(Timestamp t) {
  t = t.truncated_to_micros();
  std::string out;
  civil::append_date_time(out, t.seconds, 'T');
  const std::uint32_t micros = t.nanos / 1000;
  char frac[8];
  frac[0] = '.';
  // Fills the six places from the right, so leading zeros are kept: 4500 microseconds become
  // ".004500". Equal width keeps these texts in time order when compared as strings, for
  // four-digit years.
  for (int i = 6, v = static_cast<int>(micros); i >= 1; --i, v /= 10) frac[i] = static_cast<char>('0' + v % 10);
  out.append(frac, 7);
  out.push_back('Z');
  return out;
}

std::string sqlite_default_form_ceil(Timestamp t) {
  std::int64_t seconds = t.seconds;
  std::uint32_t millis = t.nanos / 1'000'000;
  if (t.nanos % 1'000'000 != 0) ++millis;
  // Rounding up can fill the second: 999000001 nanoseconds give 1000 milliseconds, which become
  // .000 of the next second.
  if (millis >= 1000) {
    millis -= 1000;
    ++seconds;
  }
  std::string out;
  civil::append_date_time(out, seconds, ' ');
  char frac[5] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                  static_cast<char>('0' + millis % 10), 0};
  out.append(frac, 4);
  return out;
}

}  // namespace quarn::secrets
