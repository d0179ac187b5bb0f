// Connection strings: "postgres://" and "postgresql://" URIs, read with libpq's own parser.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace quarn::store::pg {

struct PgConnectConfig {
  // libpq keyword/value pairs, ready for PQconnectdbParams.
  std::vector<std::pair<std::string, std::string>> options;
  std::string user;
  std::string password;    // kept only to mask it out of error texts
  std::string masked_dsn;  // the connection string with any password shown as "***"

  // The value of a libpq keyword, or empty.
  std::string option(std::string_view keyword) const;
};

// Parses a "postgres://" or "postgresql://" URI. The user falls back to $USER, then to the OS user. The URI's own
// sslmode is honoured (libpq's default otherwise). The error text never contains the password.
Result<PgConnectConfig, std::string> parse_pg_dsn(std::string_view dsn);

// The connection string with any password (in the user-info part or a "password=" parameter) replaced by "***".
std::string mask_dsn_password(std::string_view dsn);

// `text` with every occurrence of `secret` replaced by "***" (short secrets are left alone: they would
// mangle ordinary words).
std::string mask_secret(std::string text, std::string_view secret);

}  // namespace quarn::store::pg
