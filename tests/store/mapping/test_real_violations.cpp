// Real constraint violations on both dialects, through the shared mappers: the same failure must
// give the same error kind on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <string>

#include "../postgres/pg_test_env.hpp"
#include "store/common/error_map.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::store {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
    "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER NOT NULL REFERENCES parent(id),"
    " code TEXT UNIQUE, qty INTEGER CHECK (qty >= 0));"
    "INSERT INTO parent (id) VALUES (1);"
    "INSERT INTO child (id, parent_id, code, qty) VALUES (1, 1, 'a', 1);";

struct Violation {
  const char* name;
  const char* sql;
  const char* kind;          // the mapped token in the tickets domain
  const char* text_prefix;   // the display text up to the database's own message
};

const Violation kViolations[] = {
    {"foreign key", "INSERT INTO child (id, parent_id, code, qty) VALUES (2, 99, 'b', 1)", "tickets_conflict",
     "conflict: insert child FK: "},
    {"unique", "INSERT INTO child (id, parent_id, code, qty) VALUES (3, 1, 'a', 1)", "tickets_conflict",
     "conflict: insert child UNIQUE: "},
    {"primary key", "INSERT INTO child (id, parent_id, code, qty) VALUES (1, 1, 'z', 1)", "tickets_conflict",
     "conflict: insert child UNIQUE: "},
    {"check", "INSERT INTO child (id, parent_id, code, qty) VALUES (4, 1, 'c', -1)", "tickets_invalid_argument",
     "invalid argument: insert child"},
    {"not null", "INSERT INTO child (id, parent_id, code, qty) VALUES (5, NULL, 'd', 1)",
     "tickets_invalid_argument", "invalid argument: insert child"},
    {"syntax", "INSERT INTO nowhere VALUES (1)", "tickets_backend", "backend: insert child: "},
};

TEST(RealViolations, SqliteAndPostgresMapAlike) {
  auto sqlite = SqliteBackend::open("sqlite::memory:");
  ASSERT_TRUE(sqlite) << sqlite.error().message;
  auto lease = (*sqlite)->lock();
  ASSERT_TRUE(lease);
  ASSERT_TRUE(lease->execute_batch(kSchema));

  const bool have_pg = !pg::testing::server_dsn().empty();
  if (!have_pg && pg::testing::in_ci()) FAIL() << "QUARN_TEST_PG_DSN is not set (CI=true)";
  std::unique_ptr<pg::PgConnection> admin, conn;
  std::string db;
  if (have_pg) {
    admin = pg::testing::admin_connection();
    ASSERT_NE(admin, nullptr);
    db = "qdz_map_" + pg::testing::random_suffix();
    ASSERT_TRUE(admin->batch_execute("CREATE DATABASE " + db));
    auto cfg = pg::parse_pg_dsn(pg::testing::dsn_with_database(pg::testing::server_dsn(), db));
    ASSERT_TRUE(cfg);
    auto c = pg::PgConnection::open(*cfg);
    ASSERT_TRUE(c) << c.error().display;
    conn = std::move(*c);
    ASSERT_TRUE(conn->batch_execute(kSchema));
  }

  for (const auto& v : kViolations) {
    SCOPED_TRACE(v.name);
    auto s = lease->execute(v.sql);
    ASSERT_FALSE(s);
    auto mapped = map_sqlite_error(errors::domain::kTickets, "insert child", sqlite_failure(s.error()));
    EXPECT_EQ(mapped.kind(), v.kind) << mapped.display();
    EXPECT_TRUE(mapped.display().starts_with(v.text_prefix)) << mapped.display();
    if (have_pg) {
      auto p = conn->execute(v.sql);
      ASSERT_FALSE(p);
      auto pm = map_pg_error(errors::domain::kTickets, "insert child", pg_failure(p.error()));
      EXPECT_EQ(pm.kind(), v.kind) << pm.display();
      EXPECT_TRUE(pm.display().starts_with(v.text_prefix)) << pm.display();
    }
  }
  if (have_pg) {
    conn.reset();
    (void)admin->batch_execute("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
  }
}

}  // namespace
}  // namespace quarn::store
