// Stored SQLite times of the audit log and the Merkle store.
#pragma once

#include <string>
#include <string_view>

#include "json/time.hpp"
#include "util/result.hpp"

namespace quarn::audit {

// A stored SQLite time text: one holding an upper-case "T" is RFC 3339 as it stands; any other has
// its first blank replaced by "T" and "+00:00" appended, so SQLite's own "date time" form reads as
// UTC. Nanoseconds are kept. The error is the parser's bare description ("premature end of input",
// "input contains invalid characters", "input is out of range", "trailing input").
Result<json::Timestamp, std::string> parse_db_time(std::string_view raw);

// The same with the full message "datetime parse: {} (raw={})".
Result<json::Timestamp, std::string> parse_db_datetime_exact(std::string_view raw);

}  // namespace quarn::audit
