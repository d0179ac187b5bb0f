/*
 * Sorts a database failure into an error family and writes its message, with one set of mappers
 * for each family: table stores, graph store and federation inserts. Each mapper tests the
 * failure's codes, SQLSTATE or message text in order, returns at the first match, and falls
 * through to a backend error. The PostgreSQL mappers trust a SQLSTATE only when the server
 * reported it. Nothing is kept between calls, and the views in a failure need to stay valid only
 * until the mapper returns, because the text is copied into the error's message.
 */
#include "store/common/error_map.hpp"

#include <string>

namespace quarn {

namespace {

using errors::FederationError;
using errors::TableStoreError;

// The infix brings its own leading space, so ("insert", " FK", "x") gives "insert FK: x" and an
// empty infix gives "insert: x". The extra 2 in the reserve is for the colon and space.
std::string join(std::string_view context, std::string_view infix, std::string_view text) {
  std::string out;
  out.reserve(context.size() + infix.size() + text.size() + 2);
  out.append(context);
  out.append(infix);
  out.append(": ");
  out.append(text);
  return out;
}

// Looks at extended codes alone; a failure that carries only the bare code 19 is not recognised
// here.
bool is_duplicate(const SqliteFailure& f) {
  return f.extended_code == kSqliteConstraintPrimaryKey || f.extended_code == kSqliteConstraintUnique;
}

bool names_foreign_key(std::string_view text) { return text.find("FOREIGN KEY") != std::string_view::npos; }

}  // namespace

bool is_constraint(const SqliteFailure& f) {
  // An extended code keeps its primary code in the low byte: 787 is 3 * 256 + 19, so masking
  // leaves 19. Either field is enough to recognise a constraint.
  return f.primary_code == kSqliteConstraint || (f.extended_code & 0xff) == kSqliteConstraint;
}

TableStoreError map_sqlite_error(std::string_view domain, std::string_view context,
                                 const SqliteFailure& f) {
  if (is_constraint(f)) {
    if (f.extended_code == kSqliteConstraintForeignKey) {
      return TableStoreError::conflict(domain, join(context, " FK", f.message));
    }
    if (is_duplicate(f)) return TableStoreError::conflict(domain, join(context, " UNIQUE", f.message));
    // A bare 19 also lands here, since no extended code tells which constraint failed.
    return TableStoreError::invalid_argument(domain, join(context, "", f.message));
  }
  return TableStoreError::backend(domain, join(context, "", f.message));
}

TableStoreError map_sqlite_error_by_text(std::string_view domain, std::string_view context,
                                         const SqliteFailure& f) {
  std::string message = join(context, "", f.message);
  if (is_constraint(f)) {
    // A duplicate key is a conflict on PostgreSQL too; only the message differs by backend.
    const bool duplicate = is_duplicate(f) || f.message.find("UNIQUE constraint failed") != std::string_view::npos;
    // The message stands in for a missing extended code, so a bare 19 can still become a conflict.
    if (names_foreign_key(f.message) || duplicate) return TableStoreError::conflict(domain, std::move(message));
    return TableStoreError::invalid_argument(domain, std::move(message));
  }
  return TableStoreError::backend(domain, std::move(message));
}

TableStoreError map_pg_error(std::string_view domain, std::string_view context, const PgFailure& f) {
  if (f.from_server) {
    if (f.sqlstate == kPgForeignKeyViolation) return TableStoreError::conflict(domain, join(context, " FK", f.message));
    if (f.sqlstate == kPgUniqueViolation) return TableStoreError::conflict(domain, join(context, " UNIQUE", f.message));
    if (f.sqlstate == kPgCheckViolation) {
      return TableStoreError::invalid_argument(domain, join(context, " CHECK", f.message));
    }
    if (f.sqlstate == kPgNotNullViolation) {
      return TableStoreError::invalid_argument(domain, join(context, " NOT NULL", f.message));
    }
  }
  // Reached by unlisted SQLSTATEs as well as client-side failures, hence text(), which picks
  // whichever message exists.
  return TableStoreError::backend(domain, join(context, "", f.text()));
}

TableStoreError map_pg_error_not_null(std::string_view domain, std::string_view context, const PgFailure& f) {
  return map_pg_error(domain, context, f);
}

errors::GraphStoreError graph_sqlite_error(const SqliteFailure& f, std::string_view op) {
  using errors::GraphStoreError;
  std::string message = join(op, "", f.message);
  // Only exact extended codes match; a bare 19 takes the default and ends as Backend.
  switch (f.extended_code) {
    case kSqliteConstraintPrimaryKey:
    case kSqliteConstraintUnique:
    case kSqliteConstraintForeignKey:
    case kSqliteConstraintRowId:
      return GraphStoreError::conflict(std::move(message));
    case kSqliteConstraintCheck:
    case kSqliteConstraintNotNull:
    case kSqliteConstraintTrigger:
    case kSqliteConstraintDataType:
      return GraphStoreError::invalid_argument(std::move(message));
    default:
      break;
  }
  // A mismatch is a primary code of its own, not a kind of constraint, so the switch cannot catch
  // it.
  if (f.primary_code == kSqliteMismatch) return GraphStoreError::invalid_argument(std::move(message));
  return GraphStoreError::backend(std::move(message));
}

errors::GraphStoreError graph_pg_error(const PgFailure& f, std::string_view op) {
  using errors::GraphStoreError;
  if (f.from_server) {
    if (f.sqlstate == kPgForeignKeyViolation) return GraphStoreError::conflict(join(op, " FK", f.message));
    if (f.sqlstate == kPgUniqueViolation) return GraphStoreError::conflict(join(op, "", f.message));
    if (f.sqlstate == kPgCheckViolation) return GraphStoreError::invalid_argument(join(op, " CHECK", f.message));
    if (f.sqlstate == kPgNotNullViolation) return GraphStoreError::invalid_argument(join(op, "", f.message));
  }
  return GraphStoreError::backend(join(op, "", f.text()));
}

FederationError map_sqlite_insert_err(std::string_view table, const SqliteFailure& f) {
  std::string table_s(table);
  // Decided by the message alone; the result codes are not consulted.
  if (names_foreign_key(f.message)) {
    return FederationError::invalid_argument("FK constraint violated on " + table_s + " insert: " + std::string(f.message));
  }
  return FederationError::backend("insert " + table_s + ": " + std::string(f.message));
}

FederationError map_pg_insert_err(std::string_view table, const PgFailure& f) {
  std::string table_s(table);
  const std::string text(f.text());
  if (f.from_server && f.sqlstate == kPgForeignKeyViolation) {
    return FederationError::invalid_argument("FK constraint violated on " + table_s + " insert: " + text);
  }
  return FederationError::backend("insert " + table_s + ": " + text);
}

}  // namespace quarn
