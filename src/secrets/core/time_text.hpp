// Times of the secrets store.
//
// SQLite columns hold two forms: the column defaults write "datetime('now', 'subsec')" (UTC, a
// blank between date and time, milliseconds) and the engine writes RFC 3339 UTC with six fraction
// digits and "Z". Both read back as the same instants. JSON results carry RFC 3339 UTC with "Z" and
// the fewest of 0, 3, 6 or 9 fraction digits that keep the value exact.
#pragma once

#include <string>
#include <string_view>

#include "errors/secrets.hpp"
#include "json/time.hpp"
#include "util/result.hpp"

namespace quarn::secrets {

using Timestamp = json::Timestamp;

// A stored time text: with a "T" it is RFC 3339 as it stands; otherwise its first blank becomes "T"
// and "+00:00" is appended. Failure: Backend "datetime parse: {} (raw={})".
Result<Timestamp, errors::SecretsError> parse_secrets_datetime(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" (27 characters): the form the engine writes to SQLite.
std::string sqlite_write_text(Timestamp t);

// The form of a default-filled SQLite column ("YYYY-MM-DD HH:MM:SS.mmm"), for comparing a bound
// with such a column. A time between two milliseconds is rounded up to the next one, so that
// "at or after" and "before" keep their meaning for every stored millisecond.
std::string sqlite_default_form_ceil(Timestamp t);

}  // namespace quarn::secrets
