#include "secrets/core/time_text.hpp"

#include <chrono>

#include "util/civil_time.hpp"
#include "util/fmt.hpp"

namespace quarn::secrets {

Result<Timestamp, errors::SecretsError> parse_secrets_datetime(std::string_view text) {
  std::string rewritten;
  std::string_view candidate = text;
  if (text.find('T') == std::string_view::npos) {
    rewritten.assign(text);
    if (auto blank = rewritten.find(' '); blank != std::string::npos) rewritten[blank] = 'T';
    rewritten.append("+00:00");
    candidate = rewritten;
  }
  auto t = json::parse_rfc3339(candidate);
  if (!t) return fail(errors::SecretsError::backend(fmt::fill("datetime parse: {} (raw={})", t.error(), text)));
  return *t;
}

Timestamp now_micros() {
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  return Timestamp::from_micros(now.time_since_epoch().count());
}

std::string sqlite_write_text(Timestamp t) {
  t = t.truncated_to_micros();
  std::string out;
  civil::append_date_time(out, t.seconds, 'T');
  const std::uint32_t micros = t.nanos / 1000;
  char frac[8];
  frac[0] = '.';
  for (int i = 6, v = static_cast<int>(micros); i >= 1; --i, v /= 10) frac[i] = static_cast<char>('0' + v % 10);
  out.append(frac, 7);
  out.push_back('Z');
  return out;
}

std::string sqlite_default_form_ceil(Timestamp t) {
  std::int64_t seconds = t.seconds;
  std::uint32_t millis = t.nanos / 1'000'000;
  if (t.nanos % 1'000'000 != 0) ++millis;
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
