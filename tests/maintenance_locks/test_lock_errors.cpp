// The lock store's wording of failed statements: every SQLite constraint is the caller's, and of the
// PostgreSQL integrity failures only a duplicate and a CHECK are told apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "maintenance_locks/errors.hpp"

namespace quarn::maintenance_locks {
namespace {

using errors::TableStoreErrorKind;

// Passes hand-built failures through the SQLite and PostgreSQL mapping functions and checks the
// kind, full text and domain of the resulting error. No database is opened: a case holds the codes
// and message a driver would report, beside the expected outcome. The two tests differ on purpose,
// because a foreign key or NOT NULL failure is an invalid argument from SQLite but a backend error
// from PostgreSQL.
struct SqliteCase {
  SqliteFailure failure;
  TableStoreErrorKind kind;
  std::string display;
};

TEST(LockErrors, SqliteConstraintsAreInvalidArgumentsWhateverTheirKind) {
  // Each failure gives the primary code, the extended code and the message. SQLite keeps the
  // primary code in the low byte of the extended one: 787 is 3 * 256 + 19, and 19 is the
  // constraint code. The case with primary code 1 and extended code 787 must still count as a
  // constraint, while "FOREIGN KEY mismatch" with code 1 in both places must not, so the codes
  // decide and not the wording.
  const std::vector<SqliteCase> cases = {
      {{19, 787, "FOREIGN KEY constraint failed"}, TableStoreErrorKind::InvalidArgument,
       "invalid argument: try_acquire_lock commit: FOREIGN KEY constraint failed"},
      {{19, 1555, "UNIQUE constraint failed: t.id"}, TableStoreErrorKind::InvalidArgument,
       "invalid argument: try_acquire_lock commit: UNIQUE constraint failed: t.id"},
      {{19, 2067, "UNIQUE constraint failed: t.k"}, TableStoreErrorKind::InvalidArgument,
       "invalid argument: try_acquire_lock commit: UNIQUE constraint failed: t.k"},
      {{19, 275, "CHECK constraint failed: n > 0"}, TableStoreErrorKind::InvalidArgument,
       "invalid argument: try_acquire_lock commit: CHECK constraint failed: n > 0"},
      {{19, 1299, "NOT NULL constraint failed: t.n"}, TableStoreErrorKind::InvalidArgument,
       "invalid argument: try_acquire_lock commit: NOT NULL constraint failed: t.n"},
      {{19, 1811, "refused"}, TableStoreErrorKind::InvalidArgument,
       "invalid argument: try_acquire_lock commit: refused"},
      {{19, 19, "constraint failed"}, TableStoreErrorKind::InvalidArgument,
       "invalid argument: try_acquire_lock commit: constraint failed"},
      // Known by the extended code alone.
      {{1, 787, "FOREIGN KEY constraint failed"}, TableStoreErrorKind::InvalidArgument,
       "invalid argument: try_acquire_lock commit: FOREIGN KEY constraint failed"},
      // Everything else is the database's, a text that names a constraint included.
      {{5, 5, "database is locked"}, TableStoreErrorKind::Backend,
       "backend: try_acquire_lock commit: database is locked"},
      {{6, 262, "database table is locked"}, TableStoreErrorKind::Backend,
       "backend: try_acquire_lock commit: database table is locked"},
      {{10, 10, "disk I/O error"}, TableStoreErrorKind::Backend, "backend: try_acquire_lock commit: disk I/O error"},
      {{12, 12, "Query returned no rows"}, TableStoreErrorKind::Backend,
       "backend: try_acquire_lock commit: Query returned no rows"},
      {{25, 25, "column index out of range"}, TableStoreErrorKind::Backend,
       "backend: try_acquire_lock commit: column index out of range"},
      {{1, 1, "FOREIGN KEY mismatch"}, TableStoreErrorKind::Backend,
       "backend: try_acquire_lock commit: FOREIGN KEY mismatch"},
  };
  for (const auto& c : cases) {
    // The operation text is placed between the kind and the database's message, so " commit"
    // appears in the expected texts because it is passed in here.
    const auto e = map_lock_sqlite_error("try_acquire_lock commit", c.failure);
    EXPECT_EQ(e.variant(), c.kind) << c.display;
    EXPECT_EQ(e.display(), c.display);
    EXPECT_EQ(e.domain(), "maintenance_locks");
  }
}

// Expected outcome of one PostgreSQL failure; display is the whole text, including the kind prefix
// and any constraint label the mapping adds.
struct PgCase {
  PgFailure failure;
  TableStoreErrorKind kind;
  std::string display;
};

// Builds a failure that has a server report. Its client text is deliberately unlike the message,
// so a mapping that picked the client text would fail the display comparison.
PgFailure server(std::string_view state, std::string_view message) {
  return PgFailure{true, state, message, "db error: ERROR: the client's text"};
}

TEST(LockErrors, PostgresSetsApartOnlyADuplicateAndACheck) {
  // SQLSTATE 23505 gives a conflict labelled UNIQUE and 23514 an invalid argument labelled CHECK.
  // Other codes of the same integrity class, such as 23503 and 23P01, stay backend errors without
  // a label. The last case carries 23505 but no server report: it must not become a conflict, so
  // the flag has to be considered before the code.
  const std::vector<PgCase> cases = {
      {server("23505", "duplicate key value"), TableStoreErrorKind::Conflict,
       "conflict: try_acquire_lock UNIQUE: duplicate key value"},
      {server("23514", "violates check constraint"), TableStoreErrorKind::InvalidArgument,
       "invalid argument: try_acquire_lock CHECK: violates check constraint"},
      {server("23503", "violates foreign key constraint"), TableStoreErrorKind::Backend,
       "backend: try_acquire_lock: violates foreign key constraint"},
      {server("23502", "null value in column"), TableStoreErrorKind::Backend,
       "backend: try_acquire_lock: null value in column"},
      {server("23P01", "conflicting key value violates exclusion constraint"), TableStoreErrorKind::Backend,
       "backend: try_acquire_lock: conflicting key value violates exclusion constraint"},
      {server("40001", "could not serialize access"), TableStoreErrorKind::Backend,
       "backend: try_acquire_lock: could not serialize access"},
      // Without a server report the client's text, whatever SQLSTATE it carries.
      {PgFailure{false, "", "", "connection closed"}, TableStoreErrorKind::Backend,
       "backend: try_acquire_lock: connection closed"},
      {PgFailure{false, "23505", "ignored", "client side"}, TableStoreErrorKind::Backend,
       "backend: try_acquire_lock: client side"},
  };
  for (const auto& c : cases) {
    // Only the operation name is passed; the labels UNIQUE and CHECK in the expected texts come
    // from the mapping itself.
    const auto e = map_lock_pg_error("try_acquire_lock", c.failure);
    EXPECT_EQ(e.variant(), c.kind) << c.display;
    EXPECT_EQ(e.display(), c.display);
    // Both mappings report the same domain, so callers cannot tell from it which database failed.
    EXPECT_EQ(e.domain(), "maintenance_locks");
  }
}

}  // namespace
}  // namespace quarn::maintenance_locks
