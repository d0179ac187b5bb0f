// PostgresBackend::connect and its migration phase.
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "pg_test_env.hpp"
#include "store/postgres/backend.hpp"

namespace quarn::store::pg {
namespace {

using testing::PgTest;

// These tests open PostgresBackend against a real PostgreSQL database and check what its migration
// phase applies, records and reports. Each test passes an embedded migration list through the
// options to connect, then reads either the outcome or the error text. What the database itself
// holds is checked over separate connections, so the backend's own report is not taken at its
// word. Opens within one test share the database db_, so each one builds on what earlier ones left
// there.
PostgresOptions with(std::span<const EmbeddedMigration> list, std::size_t pool = 2) {
  PostgresOptions o;
  o.max_pool_size = pool;
  o.migrations = list;
  return o;
}

// The second entry needs the table made by the first, so running them in the wrong order fails.
// The checksums are short labels, and the tests expect them back unchanged in the history table.
const EmbeddedMigration kBase[] = {
    {1, "create_items", "CREATE TABLE items (id int8 PRIMARY KEY, body text NOT NULL);", "c1"},
    {2, "seed_items", "INSERT INTO items VALUES (1, 'first');", "c2"},
};

class PgMigrateTest : public PgTest {
 protected:
  // Reads the history over a new connection. A failed connect or query gives an empty vector, so
  // the caller's comparison fails instead of the helper aborting.
  std::vector<std::tuple<int, std::string, std::string>> history() {
    auto c = connect();
    std::vector<std::tuple<int, std::string, std::string>> out;
    if (!c) return out;
    auto rows = c->query("SELECT version, name, checksum FROM public.quarn_dizoziz_schema_history ORDER BY version");
    if (!rows) return out;
    for (const PgRow& r : *rows) out.emplace_back(*r.i32("version"), *r.text("name"), *r.text("checksum"));
    return out;
  }
  // Expects a single int8 in the first column, which is what count(*) returns. A failed query
  // gives -1, a value no real count can equal.
  std::int64_t count(const std::string& sql) {
    auto c = connect();
    auto r = c->query_one(sql);
    return r ? *r->i64(0) : -1;
  }
};

TEST_F(PgMigrateTest, MigrationsApplyOnceInOrderAndAreRecorded) {
  // The database name keeps the path separate for each test database. A leftover file is removed
  // first, because extra lines would upset the line count at the end.
  const std::string log_path = "/tmp/qdz_migration_timing_" + db_ + ".log";
  std::remove(log_path.c_str());
  // Must be set before the first open and stay set through the third, since the log is expected to
  // cover all three.
  setenv("QUARN_DIZOZIZ_MIGRATION_TIMING_LOG", log_path.c_str(), 1);

  // Given out of order: applied by version.
  const EmbeddedMigration reversed[] = {kBase[1], kBase[0]};
  auto first = PostgresBackend::connect(dsn_, with(reversed));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)->migration_outcome().applied, (std::vector<int>{1, 2}));

  // Same versions and checksums as already recorded, so nothing is pending: applied is empty and
  // both entries count as already applied.
  auto second = PostgresBackend::connect(dsn_, with(kBase));
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE((*second)->migration_outcome().applied.empty());
  EXPECT_EQ((*second)->migration_outcome().already_applied, 2u);

  // Only version 3 is new here. Running version 1 again would fail, because its CREATE TABLE has
  // no IF NOT EXISTS.
  const EmbeddedMigration more[] = {kBase[0], kBase[1], {3, "add_flag", "ALTER TABLE items ADD COLUMN flag bool;", "c3"}};
  auto third = PostgresBackend::connect(dsn_, with(more));
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ((*third)->migration_outcome().applied, (std::vector<int>{3}));
  unsetenv("QUARN_DIZOZIZ_MIGRATION_TIMING_LOG");

  EXPECT_EQ(history(), (std::vector<std::tuple<int, std::string, std::string>>{
                           {1, "create_items", "c1"}, {2, "seed_items", "c2"}, {3, "add_flag", "c3"}}));
  EXPECT_EQ(count("SELECT count(*) FROM items"), 1);
  // Zero is allowed for execution_ms because a quick migration can take less than a whole
  // millisecond.
  EXPECT_EQ(count("SELECT count(*) FROM public.quarn_dizoziz_schema_history"
                  " WHERE applied_at IS NOT NULL AND execution_ms >= 0"),
            3);
  // Column types of the history table.
  auto c = connect();
  // Sorting by ordinal_position makes the comparison below fix the column order as well as the
  // names and types.
  auto types = c->query(
      "SELECT column_name::text AS c, data_type::text AS t FROM information_schema.columns"
      " WHERE table_schema = 'public' AND table_name = 'quarn_dizoziz_schema_history' ORDER BY ordinal_position");
  ASSERT_TRUE(types);
  std::vector<std::string> got;
  for (const PgRow& r : *types) got.push_back(*r.text("c") + " " + *r.text("t"));
  EXPECT_EQ(got, (std::vector<std::string>{"version integer", "name text", "checksum text",
                                           "applied_at timestamp with time zone", "execution_ms integer"}));

  std::ifstream log(log_path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  std::remove(log_path.c_str());
  ASSERT_EQ(lines.size(), 3u);
  // regex_match needs the whole line to fit: version, name and a digits-only time, separated by
  // tabs.
  const std::regex v1("1\tcreate_items\t[0-9]+"), v2("2\tseed_items\t[0-9]+"), v3("3\tadd_flag\t[0-9]+");
  EXPECT_TRUE(std::regex_match(lines[0], v1)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], v2)) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], v3)) << lines[2];
}

// Four openers race on an empty database. The 0.2 second sleep in version 1 keeps that migration
// running long enough for the others to arrive meanwhile.
TEST_F(PgMigrateTest, ConcurrentOpensApplyEachMigrationOnce) {
  // Not idempotent on purpose: a second application would fail or add a row.
  const EmbeddedMigration list[] = {
      {1, "create", "CREATE TABLE once (n int4); SELECT pg_sleep(0.2);", "a"},
      {2, "insert", "INSERT INTO once VALUES (1);", "b"},
      {3, "schema", "CREATE SCHEMA quarnvorn; CREATE TABLE quarnvorn.t (id int4);", "c"},
  };
  constexpr int kOpeners = 4;
  // Both vectors get their full size before any thread starts, and each thread writes only its own
  // slot, so no mutex is needed. A failed opener leaves its applied count at 0.
  std::vector<std::string> errors(kOpeners);
  std::vector<std::size_t> applied(kOpeners);
  std::vector<std::thread> threads;
  for (int i = 0; i < kOpeners; ++i) {
    // The index is captured by value because the loop changes it while threads run. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      auto b = PostgresBackend::connect(dsn_, with(list));
      if (!b) errors[i] = b.error();
      else applied[i] = (*b)->migration_outcome().applied.size();
    });
  }
  for (auto& t : threads) t.join();
  std::size_t total = 0;
  for (int i = 0; i < kOpeners; ++i) {
    EXPECT_EQ(errors[i], "") << "opener " << i;
    total += applied[i];
  }
  // Only the sum is fixed. One opener may apply all three (3 + 0 + 0 + 0) or the work may be
  // split.
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(count("SELECT count(*) FROM once"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM public.quarn_dizoziz_schema_history"), 3);
  // The advisory lock went with the dedicated connections. pg_locks spans the whole cluster, where
  // other tests migrate their own databases at the same time: look at this database only.
  EXPECT_EQ(count("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = "
                  "(SELECT oid FROM pg_database WHERE datname = current_database())"),
            0);
}

// One refused open. The cases run in order on the same database, so they use separate version
// numbers to avoid disturbing each other.
struct OpenFailure {
  std::string name;
  std::vector<EmbeddedMigration> first;   // applied beforehand (may be empty)
  std::vector<EmbeddedMigration> second;  // the open under test
  std::string error;                      // expected, exactly
};

// The expected texts show versions padded to three digits: 1 becomes V001 and 11 becomes V011.
// Later lists omit version 1 although the first case recorded it, and that alone is not an error.
TEST_F(PgMigrateTest, MigrationFailuresAreRefusedWithTheirTexts) {
  const OpenFailure cases[] = {
      {"checksum mismatch",
       {{1, "create_items", "CREATE TABLE items (id int8);", "aaaa"}},
       {{1, "create_items", "CREATE TABLE items (id int8, x text);", "bbbb"}},
       "migrations: migration: checksum mismatch for V001__create_items: applied aaaa, embedded bbbb"},
      {"failing migration",
       {},
       {{10, "fine", "CREATE TABLE fine (v int4);", "f"},
        {11, "broken", "CREATE TABLE half (v int4); INSERT INTO nope VALUES (1);", "g"}},
       "migrations: migration: V011__broken: db error: ERROR: relation \"nope\" does not exist"},
      {"migration with its own COMMIT",
       {},
       {{30, "commits", "CREATE TABLE c30 (v int4); COMMIT;", "h"}},
       "migrations: migration: V030__commits: ends the runner's transaction (COMMIT or ROLLBACK in the migration)"},
      {"duplicate versions",
       {},
       {{20, "a", "SELECT 1;", "x"}, {20, "b", "SELECT 2;", "y"}},
       "migrations: migration: duplicate migration version 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the checksum case needs this step: it records version 1 with aaaa, so the next open,
    // carrying bbbb, conflicts with it.
    if (!c.first.empty()) {
      auto pre = PostgresBackend::connect(dsn_, with(c.first));
      ASSERT_TRUE(pre) << pre.error();
    }
    auto b = PostgresBackend::connect(dsn_, with(c.second));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), c.error);
  }
  // The failing migration left nothing behind; the one before it stays applied.
  EXPECT_EQ(count("SELECT count(*) FROM public.quarn_dizoziz_schema_history WHERE version IN (10, 11)"), 1);
  // The table was created before the INSERT failed, so its absence shows that both statements were
  // rolled back together.
  EXPECT_EQ(count("SELECT count(*) FROM pg_tables WHERE tablename = 'half'"), 0);
  // Once mended, it applies.
  const EmbeddedMigration mended[] = {{10, "fine", "CREATE TABLE fine (v int4);", "f"},
                                      {11, "broken", "CREATE TABLE half (v int4);", "g2"}};
  // The new checksum g2 causes no mismatch because the failed version 11 was never recorded.
  // Version 10 still matches f and is skipped, leaving only 11 to apply.
  auto ok = PostgresBackend::connect(dsn_, with(mended));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)->migration_outcome().applied, (std::vector<int>{11}));
}

TEST_F(PgMigrateTest, ConnectErrorTexts) {
  // A distinctive string, so finding it in an error can only mean the password leaked.
  const std::string bad_password = "wrong-pass-4f2a9c";
  struct Case {
    std::string name;
    std::string dsn;
    PostgresOptions options;
    std::string prefix;  // the error starts with this
  };
  const std::string wrong_pw = testing::dsn_with_password(dsn_, bad_password);
  PostgresOptions empty_pool;
  empty_pool.max_pool_size = 0;
  const Case cases[] = {
      {"wrong password", wrong_pw, {},
       "connect: Error occurred while creating a new object: connection error: connection to server at \"127.0.0.1\""},
      {"nothing listening", "postgres://u:" + bad_password + "@127.0.0.1:1/db", {},
       "connect: Error occurred while creating a new object: connection error: connection to server at \"127.0.0.1\""},
      {"malformed", "postgres://u:" + bad_password + "@[::1/db", {},
       "dsn parse: invalid connection string postgres://u:***@[::1/db: "},
      {"other scheme", "mysql://u:" + bad_password + "@h/db", {},
       "dsn parse: invalid connection string mysql://u:***@h/db: expected a postgres:// or postgresql:// URI"},
      {"empty pool", dsn_, empty_pool, "pool create: max_size must be greater than 0"},
  };
  // Both passwords are searched for, since the last case uses the working DSN and fails only
  // because of its pool size of 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = PostgresBackend::connect(c.dsn, c.options);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().starts_with(c.prefix)) << b.error();
    EXPECT_EQ(b.error().find(bad_password), std::string::npos) << b.error();
    EXPECT_EQ(b.error().find(testing::password_of(dsn_)), std::string::npos) << b.error();
  }
  // The wrong password and nothing listening cases share one prefix, so the loop cannot tell them
  // apart. This open checks that the server's own reason also reaches the caller.
  auto wrong = PostgresBackend::connect(wrong_pw);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("password authentication failed"), std::string::npos) << wrong.error();
}

// The database is dropped before the role at the end, because PostgreSQL refuses to drop a role
// that still holds grants.
TEST_F(PgMigrateTest, DedicatedConnectionFailureText) {
  // A role allowed one session: the pool's first client takes it, the migration connection is refused.
  const std::string role = "qdz_r_" + testing::random_suffix();
  const std::string password = testing::random_suffix() + testing::random_suffix();
  ASSERT_TRUE(admin_->batch_execute("CREATE ROLE " + role + " LOGIN CONNECTION LIMIT 1 PASSWORD '" + password + "'"));
  ASSERT_TRUE(admin_->batch_execute("GRANT ALL ON DATABASE " + db_ + " TO " + role));
  std::string dsn = testing::dsn_with_password(dsn_, password);
  dsn.replace(dsn.find("://") + 3, dsn.find(':', dsn.find("://") + 3) - dsn.find("://") - 3, role);

  auto b = PostgresBackend::connect(dsn, with(kBase));
  ASSERT_FALSE(b);
  // This prefix shows that the pool's client had already connected; a failure there would start
  // with "connect: " instead.
  EXPECT_TRUE(b.error().starts_with("dedicated connect: connection error: ")) << b.error();
  EXPECT_NE(b.error().find("too many connections for role"), std::string::npos) << b.error();
  EXPECT_EQ(b.error().find(password), std::string::npos);
  (void)admin_->batch_execute("DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
  (void)admin_->batch_execute("DROP ROLE IF EXISTS " + role);
}

TEST_F(PgMigrateTest, BackendHandsOutPooledClients) {
  auto b = PostgresBackend::connect(dsn_, with(kBase, 3));
  ASSERT_TRUE(b) << b.error();
  // 1024 * 1024, the default, since with() sets only the pool size and the migrations.
  EXPECT_EQ((*b)->inline_cap(), 1'048'576u);
  EXPECT_EQ((*b)->pool().status().max_size, 3u);
  EXPECT_EQ((*b)->masked_dsn().find(testing::password_of(dsn_)), std::string::npos);
  auto c = (*b)->checkout_with_retry();
  ASSERT_TRUE(c) << c.error();
  auto tx = (*c)->begin();
  ASSERT_TRUE(tx);
  // Uses id 2 because the seed migration already took 1, and id is the primary key.
  ASSERT_TRUE(tx->execute("INSERT INTO items (id, body) VALUES ($1, $2)", {int8(2), text("second")}));
  ASSERT_TRUE(tx->commit());
  // Runs on the same client after the commit, so it also shows that the connection is usable again
  // once the transaction ends.
  auto row = (*c)->query_one("SELECT body FROM items WHERE id = $1", {int8(2)});
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->text("body"), "second");
}

}  // namespace
}  // namespace quarn::store::pg
