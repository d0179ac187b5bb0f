// PgError: what every operation of the PostgreSQL client layer reports when it fails.
//
// Server errors carry the fields the server sent (SQLSTATE, primary message, constraint, ...); failures found on the
// client side (a refused parameter, a row-count mismatch, a column that does not decode, a lost connection) carry an
// empty or client-chosen SQLSTATE. `display` is the text callers embed in their own messages.
#pragma once

#include <string>
#include <string_view>

struct pg_result;

namespace quarn::store::pg {

struct PgError {
  enum class Kind {
    Server,      // the server answered with an error
    Connection,  // no usable connection (connect failure, lost connection)
    Parameter,   // a parameter was refused before the statement ran
    RowCount,    // the query returned another number of rows than asked for
    Decode,      // a column could not be read as the asked type
    Usage,       // the call does not fit the connection's state
  };

  Kind kind = Kind::Server;
  std::string sqlstate;    // five characters for server errors
  std::string message;     // the primary message
  std::string constraint;  // the violated constraint's name, when the server named one
  std::string detail;
  std::string schema;
  std::string table;
  std::string column;
  std::string severity;  // "ERROR", "FATAL", ... (non-localised)
  std::string display;   // "db error: ERROR: ...", or the client-side text

  const std::string& to_string() const { return display; }
  bool is(std::string_view code) const { return sqlstate == code; }
  // The server aborted the statement's transaction to break a deadlock (40P01) or because it could
  // not be serialized with a concurrent one (40001): nothing the transaction did was wrong, and the
  // same transaction run again can succeed.
  bool lock_fault() const { return kind == Kind::Server && (is(kSqlstateDeadlock) || is(kSqlstateSerialization)); }

  static constexpr std::string_view kSqlstateDeadlock = "40P01";
  static constexpr std::string_view kSqlstateSerialization = "40001";

  static PgError server_from(const pg_result* res, std::string_view fallback);
  static PgError connection(std::string message);
  static PgError parameter(std::string message);
  static PgError row_count();
  static PgError decode(std::string_view column, std::string_view reason);
  static PgError usage(std::string message);
};

// The row-count failure text of query_one().
inline constexpr std::string_view kRowCountText = "query returned an unexpected number of rows";

}  // namespace quarn::store::pg
