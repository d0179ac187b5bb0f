/*
 * Brings a stored time text into RFC 3339 form, parses it and hands on seconds since the epoch
 * with the nanoseconds; the exact variant changes just the error text.
 */
#include "audit/time.hpp"

#include "store/common/time.hpp"

namespace quarn::audit {

Result<json::Timestamp, std::string> parse_db_time(std::string_view raw) {
  std::string candidate(raw);
  if (raw.find('T') == std::string_view::npos) {
    // "2024-05-01 10:20:30" becomes "2024-05-01T10:20:30+00:00".
    if (auto sp = candidate.find(' '); sp != std::string::npos) candidate[sp] = 'T';
    candidate += "+00:00";
  }
  auto t = parse_rfc3339_exact(candidate);
  if (!t) return fail(std::string(t.error()));
  return json::Timestamp{t->seconds.time_since_epoch().count(), t->nanos};
}

Result<json::Timestamp, std::string> parse_db_datetime_exact(std::string_view raw) {
  auto t = parse_db_time(raw);
  if (!t) return fail(datetime_parse_message(t.error(), raw));
  return *t;
}

}  // namespace quarn::audit
