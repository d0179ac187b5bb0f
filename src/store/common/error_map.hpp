// Turning database failures into the error families of the stores.
//
// The mappers take the facts of a failure as plain values, so they work for any client layer:
// SQLite's primary and extended result codes with its message, or a PostgreSQL failure's SQLSTATE,
// primary message and display text. Template overloads accept the client layers' own error types
// (anything with the same member names) without this library depending on them.
//
// A constraint surfaces as the same kind on both backends: a foreign key or a duplicate key is a
// conflict, a CHECK or NOT NULL violation an invalid argument, whichever mapper a store uses.
#pragma once

#include <string_view>

#include "errors/federation.hpp"
#include "errors/graph.hpp"
#include "errors/table_store.hpp"

namespace quarn {

// SQLite result codes the mappers look at.
inline constexpr int kSqliteConstraint = 19;
inline constexpr int kSqliteMismatch = 20;
inline constexpr int kSqliteConstraintCheck = 275;
inline constexpr int kSqliteConstraintNotNull = 1299;
inline constexpr int kSqliteConstraintTrigger = 1811;
inline constexpr int kSqliteConstraintRowId = 2579;
inline constexpr int kSqliteConstraintDataType = 3091;
inline constexpr int kSqliteConstraintForeignKey = 787;
inline constexpr int kSqliteConstraintPrimaryKey = 1555;
inline constexpr int kSqliteConstraintUnique = 2067;

// PostgreSQL SQLSTATEs of the integrity class.
inline constexpr std::string_view kPgNotNullViolation = "23502";
inline constexpr std::string_view kPgForeignKeyViolation = "23503";
inline constexpr std::string_view kPgUniqueViolation = "23505";
inline constexpr std::string_view kPgCheckViolation = "23514";

struct SqliteFailure {
  int primary_code = 1;
  int extended_code = 1;
  std::string_view message;  // SQLite's own text
};

struct PgFailure {
  bool from_server = false;    // the server answered with an error report
  std::string_view sqlstate;   // meaningful only from the server
  std::string_view message;    // the server's primary message
  std::string_view display;    // the client error's full text
  // The text that goes into the messages: the server's message, else the client's display.
  std::string_view text() const { return from_server ? message : display; }
};

// A constraint failure: SQLITE_CONSTRAINT as the primary code (the low byte of the extended one).
bool is_constraint(const SqliteFailure& f);

// By result code: 787 Conflict "{} FK: {}"; 1555/2067 Conflict "{} UNIQUE: {}"; any other
// constraint InvalidArgument "{}: {}"; everything else Backend "{}: {}".
errors::TableStoreError map_sqlite_error(std::string_view domain, std::string_view context,
                                         const SqliteFailure& f);

// By message, always "{}: {}": a constraint whose text names a FOREIGN KEY, or a duplicate
// (UNIQUE / PRIMARY KEY), is Conflict; any other constraint InvalidArgument; else Backend.
errors::TableStoreError map_sqlite_error_by_text(std::string_view domain, std::string_view context,
                                                 const SqliteFailure& f);

// By SQLSTATE: 23503 Conflict "{} FK: {}"; 23505 Conflict "{} UNIQUE: {}"; 23514 InvalidArgument
// "{} CHECK: {}"; 23502 InvalidArgument "{} NOT NULL: {}"; anything else, and a failure without
// a server report, Backend "{}: {}".
errors::TableStoreError map_pg_error(std::string_view domain, std::string_view context,
                                     const PgFailure& f);
// The stores that name the NOT NULL case use this name; the mapping is the same.
errors::TableStoreError map_pg_error_not_null(std::string_view domain, std::string_view context,
                                              const PgFailure& f);

// Federation inserts: a foreign-key failure is federation_invalid_argument
// "FK constraint violated on {} insert: {}"; any other federation_backend "insert {}: {}".
errors::FederationError map_sqlite_insert_err(std::string_view table, const SqliteFailure& f);
errors::FederationError map_pg_insert_err(std::string_view table, const PgFailure& f);

// The graph store's mappers (the node store classifies with them too). Both backends classify
// alike: a primary key, unique or foreign key failure is Conflict; a CHECK or NOT NULL failure, an
// aborting trigger and a type mismatch (SQLITE_MISMATCH, a STRICT column's type) InvalidArgument;
// anything else Backend. SQLite reads the extended code; the text is "{op}: {SQLite's message}".
// PostgreSQL writes "{op} FK: {}" for a foreign key, "{op} CHECK: {}" for a CHECK and "{op}: {}"
// otherwise, with the server's primary message (or the client's display text).
errors::GraphStoreError graph_sqlite_error(const SqliteFailure& f, std::string_view op);
errors::GraphStoreError graph_pg_error(const PgFailure& f, std::string_view op);

// Adapters for the client layers' error types.
template <class E>
SqliteFailure sqlite_failure(const E& e) {
  return SqliteFailure{e.primary_code, e.extended_code, e.message};
}

template <class E>
PgFailure pg_failure(const E& e) {
  return PgFailure{e.kind == E::Kind::Server, e.sqlstate, e.message, e.display};
}

template <class E>
  requires requires(const E& e) { e.extended_code; }
errors::TableStoreError map_sqlite_error(std::string_view domain, std::string_view context,
                                         const E& e) {
  return map_sqlite_error(domain, context, sqlite_failure(e));
}
template <class E>
  requires requires(const E& e) { e.extended_code; }
errors::TableStoreError map_sqlite_error_by_text(std::string_view domain, std::string_view context,
                                                 const E& e) {
  return map_sqlite_error_by_text(domain, context, sqlite_failure(e));
}
template <class E>
  requires requires(const E& e) { e.sqlstate; }
errors::TableStoreError map_pg_error(std::string_view domain, std::string_view context, const E& e) {
  return map_pg_error(domain, context, pg_failure(e));
}
template <class E>
  requires requires(const E& e) { e.sqlstate; }
errors::TableStoreError map_pg_error_not_null(std::string_view domain, std::string_view context,
                                              const E& e) {
  return map_pg_error_not_null(domain, context, pg_failure(e));
}
template <class E>
  requires requires(const E& e) { e.extended_code; }
errors::GraphStoreError graph_sqlite_error(const E& e, std::string_view op) {
  return graph_sqlite_error(sqlite_failure(e), op);
}
template <class E>
  requires requires(const E& e) { e.sqlstate; }
errors::GraphStoreError graph_pg_error(const E& e, std::string_view op) {
  return graph_pg_error(pg_failure(e), op);
}
template <class E>
  requires requires(const E& e) { e.extended_code; }
errors::FederationError map_sqlite_insert_err(std::string_view table, const E& e) {
  return map_sqlite_insert_err(table, sqlite_failure(e));
}
template <class E>
  requires requires(const E& e) { e.sqlstate; }
errors::FederationError map_pg_insert_err(std::string_view table, const E& e) {
  return map_pg_insert_err(table, pg_failure(e));
}

}  // namespace quarn
