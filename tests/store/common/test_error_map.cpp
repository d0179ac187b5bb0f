/*
 * Feeds SQLite and PostgreSQL failures to the error mappers and checks the errors that come out.
 * Each table test passes a failure together with a context text, then compares the kind and the
 * text built from both. Table store mappers and insert mappers sort the same failures differently,
 * so each family has its own table. The last test hands locally defined error structs to the
 * mappers. No database is opened, since the failures are all literals.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/common/error_map.hpp"

namespace quarn {
namespace {

using errors::TableStoreErrorKind;

// message holds the full expected text, with the context already in front of SQLite's own words.
struct SqliteCase {
  // Braced as primary result code, extended result code, text. SQLite keeps the primary code in
  // the low byte of the extended one: 787 is 3 * 256 + 19, a foreign key failure under the
  // constraint code 19.
  SqliteFailure failure;
  TableStoreErrorKind kind;
  std::string message;
};

TEST(MapSqliteError, ByResultCode) {
  // Among the constraint failures, 787 (foreign key), 1555 (primary key) and 2067 (unique) are
  // conflicts and put FK or UNIQUE after the context. 275 (check) and 1299 (not null) are invalid
  // arguments and add no label. Codes outside the constraint family, such as 5 for a locked
  // database, end as Backend.
  const std::vector<SqliteCase> cases = {
      {{19, 787, "FOREIGN KEY constraint failed"}, TableStoreErrorKind::Conflict,
       "wa_cert insert FK: FOREIGN KEY constraint failed"},
      {{19, 1555, "UNIQUE constraint failed: t.id"}, TableStoreErrorKind::Conflict,
       "wa_cert insert UNIQUE: UNIQUE constraint failed: t.id"},
      {{19, 2067, "UNIQUE constraint failed: t.kid"}, TableStoreErrorKind::Conflict,
       "wa_cert insert UNIQUE: UNIQUE constraint failed: t.kid"},
      {{19, 275, "CHECK constraint failed: role"}, TableStoreErrorKind::InvalidArgument,
       "wa_cert insert: CHECK constraint failed: role"},
      {{19, 1299, "NOT NULL constraint failed: t.name"}, TableStoreErrorKind::InvalidArgument,
       "wa_cert insert: NOT NULL constraint failed: t.name"},
      {{5, 5, "database is locked"}, TableStoreErrorKind::Backend, "wa_cert insert: database is locked"},
      {{1, 1, "no such table: x"}, TableStoreErrorKind::Backend, "wa_cert insert: no such table: x"},
      // A message that mentions a key but is no constraint stays a backend failure.
      {{1, 1, "FOREIGN KEY mismatch"}, TableStoreErrorKind::Backend, "wa_cert insert: FOREIGN KEY mismatch"},
  };
  for (const auto& c : cases) {
    // The first argument comes back as domain() and the second opens the message; the domain
    // itself is not added to the message.
    const auto e = map_sqlite_error("wa_cert", "wa_cert insert", c.failure);
    EXPECT_EQ(e.variant(), c.kind) << c.message;
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.domain(), "wa_cert");
  }
}

TEST(MapSqliteErrorByText, ByMessage) {
  // This mapper adds no FK or UNIQUE label: the message is the context, a colon and SQLite's text.
  // Rows with 19 as the extended code carry no constraint detail in their numbers, so the text
  // alone has to make them conflicts.
  const std::vector<SqliteCase> cases = {
      {{19, 787, "FOREIGN KEY constraint failed"}, TableStoreErrorKind::Conflict,
       "delete_task exec: FOREIGN KEY constraint failed"},
      // Found by the text even when the extended code was not kept.
      {{19, 19, "FOREIGN KEY constraint failed"}, TableStoreErrorKind::Conflict,
       "delete_task exec: FOREIGN KEY constraint failed"},
      // Duplicates are conflicts, as on PostgreSQL.
      {{19, 1555, "UNIQUE constraint failed: quarnvorn_tasks.task_id"}, TableStoreErrorKind::Conflict,
       "delete_task exec: UNIQUE constraint failed: quarnvorn_tasks.task_id"},
      {{19, 19, "UNIQUE constraint failed: quarnvorn_tasks.task_id"}, TableStoreErrorKind::Conflict,
       "delete_task exec: UNIQUE constraint failed: quarnvorn_tasks.task_id"},
      {{19, 275, "CHECK constraint failed: retry_count >= 0"}, TableStoreErrorKind::InvalidArgument,
       "delete_task exec: CHECK constraint failed: retry_count >= 0"},
      {{5, 5, "database is locked"}, TableStoreErrorKind::Backend, "delete_task exec: database is locked"},
      {{101, 101, "no row"}, TableStoreErrorKind::Backend, "delete_task exec: no row"},
  };
  for (const auto& c : cases) {
    const auto e = map_sqlite_error_by_text("tasks", "delete_task exec", c.failure);
    EXPECT_EQ(e.variant(), c.kind) << c.message;
    EXPECT_EQ(e.message(), c.message);
    // kind() joins the domain and the variant in lower case, as in tasks_conflict. The last branch
    // takes whatever is neither Conflict nor Backend, which fits the three kinds used in this
    // table; a row with another kind would need its own branch.
    EXPECT_EQ(e.kind(), std::string("tasks_") + std::string(e.variant() == TableStoreErrorKind::Conflict ? "conflict"
                                                               : e.variant() == TableStoreErrorKind::Backend ? "backend"
                                                                                                             : "invalid_argument"));
  }
  // display() puts the variant's word before the message and leaves the domain out.
  EXPECT_EQ(map_sqlite_error_by_text("tasks", "x", SqliteFailure{19, 787, "FOREIGN KEY constraint failed"}).display(),
            "conflict: x: FOREIGN KEY constraint failed");
}

struct PgCase {
  PgFailure failure;
  TableStoreErrorKind kind;
  std::string message;
};

// Makes a failure that carries a server report. Its last text is the client's own wording, which
// appears in none of the expected messages, so a mapper that preferred it over the server's
// message would fail.
PgFailure server(std::string_view state, std::string_view message) {
  return PgFailure{true, state, message, "db error: ERROR: server text"};
}

TEST(MapPgError, BySqlstate) {
  // SQLSTATE 23503 is a foreign key violation, 23505 a unique one, 23514 a check and 23502 a null
  // in a NOT NULL column. Here the check and null cases are labelled too, unlike in the SQLite
  // table. The last row has the state 23505 but no server report, so it must stay Backend without
  // a UNIQUE label.
  const std::vector<PgCase> cases = {
      {server("23503", "insert or update violates foreign key"), TableStoreErrorKind::Conflict,
       "get_thought FK: insert or update violates foreign key"},
      {server("23505", "duplicate key value"), TableStoreErrorKind::Conflict, "get_thought UNIQUE: duplicate key value"},
      {server("23514", "violates check constraint"), TableStoreErrorKind::InvalidArgument,
       "get_thought CHECK: violates check constraint"},
      {server("23502", "null value in column"), TableStoreErrorKind::InvalidArgument,
       "get_thought NOT NULL: null value in column"},
      {server("42P01", "relation does not exist"), TableStoreErrorKind::Backend,
       "get_thought: relation does not exist"},
      // No server report: the client's own text.
      {PgFailure{false, "", "", "connection closed"}, TableStoreErrorKind::Backend, "get_thought: connection closed"},
      {PgFailure{false, "23505", "ignored", "client side"}, TableStoreErrorKind::Backend, "get_thought: client side"},
  };
  for (const auto& c : cases) {
    using Mapper = errors::TableStoreError (*)(std::string_view, std::string_view, const PgFailure&);
    // Converting to the pointer type selects the signature that takes a PgFailure. Both mappers
    // must agree on every row, the 23502 one included.
    for (Mapper mapper : {Mapper(&map_pg_error), Mapper(&map_pg_error_not_null)}) {
      const auto e = mapper("thoughts", "get_thought", c.failure);
      EXPECT_EQ(e.variant(), c.kind) << c.message;
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// The sqlite flag decides which failure is read; the other one is left empty in the table.
struct InsertCase {
  bool sqlite;
  SqliteFailure s;
  PgFailure p;
  errors::FederationErrorKind kind;
  std::string display;
};

TEST(MapInsertErr, FederationKinds) {
  using K = errors::FederationErrorKind;
  // A foreign key failure is an invalid argument here, not a conflict, and a duplicate is a plain
  // backend error. The mapper gets just the table name and builds its own wording around it.
  const std::vector<InsertCase> cases = {
      {true, {19, 787, "FOREIGN KEY constraint failed"}, {}, K::InvalidArgument,
       "invalid argument: FK constraint violated on location_proof insert: FOREIGN KEY constraint failed"},
      {true, {19, 2067, "UNIQUE constraint failed: x.y"}, {}, K::Backend,
       "backend: insert location_proof: UNIQUE constraint failed: x.y"},
      {true, {5, 5, "database is locked"}, {}, K::Backend, "backend: insert location_proof: database is locked"},
      {false, {}, server("23503", "violates foreign key constraint"), K::InvalidArgument,
       "invalid argument: FK constraint violated on location_proof insert: violates foreign key constraint"},
      {false, {}, server("23505", "duplicate key"), K::Backend, "backend: insert location_proof: duplicate key"},
      {false, {}, PgFailure{false, "", "", "pool closed"}, K::Backend, "backend: insert location_proof: pool closed"},
  };
  for (const auto& c : cases) {
    const auto e = c.sqlite ? map_sqlite_insert_err("location_proof", c.s) : map_pg_insert_err("location_proof", c.p);
    EXPECT_EQ(e.variant(), c.kind);
    EXPECT_EQ(e.display(), c.display);
  }
}

// The client layers' own error types are accepted as they are.
struct FakeSqliteError {
  int primary_code;
  int extended_code;
  std::string message;
};
// It has no flag for a server report, so kind takes that part: a Server error is mapped by its
// sqlstate and message, a Connection error by its display text.
struct FakePgError {
  enum class Kind { Server, Connection };
  Kind kind;
  std::string sqlstate, message, display;
};

TEST(MapErrors, AcceptClientErrorTypes) {
  EXPECT_EQ(map_sqlite_error("tickets", "c", FakeSqliteError{19, 787, "FOREIGN KEY constraint failed"}).message(),
            "c FK: FOREIGN KEY constraint failed");
  EXPECT_EQ(map_pg_error("tickets", "c", FakePgError{FakePgError::Kind::Server, "23505", "dup", "db error"}).message(),
            "c UNIQUE: dup");
  EXPECT_EQ(map_pg_error("tickets", "c", FakePgError{FakePgError::Kind::Connection, "", "", "gone"}).message(),
            "c: gone");
  // The display text "x" must not show up, because a Server error speaks through its message.
  EXPECT_EQ(map_pg_insert_err("t", FakePgError{FakePgError::Kind::Server, "23503", "fk", "x"}).display(),
            "invalid argument: FK constraint violated on t insert: fk");
}

}  // namespace
}  // namespace quarn
