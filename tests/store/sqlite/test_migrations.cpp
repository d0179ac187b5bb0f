// The SQLite migration runner: order, history, idempotence, checksums, failures, timing log.
#include <cstdlib>
#include <regex>
#include <sstream>

#include "sqlite_test_support.hpp"

namespace quarn::store {
namespace {

using testing::ScratchDir;

// Checksums here are labels: the runner compares, it does not recompute.
const EmbeddedMigration kThree[] = {
    {1, "first_table", "CREATE TABLE first_table (id INTEGER PRIMARY KEY, v TEXT NOT NULL);\n", "c1"},
    {2, "seed_rows", "INSERT INTO first_table (v) VALUES ('a');\nINSERT INTO first_table (v) VALUES ('b');\n", "c2"},
    {5, "second_table",
     "CREATE TABLE second_table (id INTEGER PRIMARY KEY, first_id INTEGER NOT NULL REFERENCES first_table(id));\n"
     "CREATE INDEX second_table_first ON second_table (first_id);\n",
     "c5"},
};

// One decoded row of the history table, its fields in the column order of the SELECT in history().
// Versions are 64-bit here because r.i64() reads them, while a run's report lists them as int;
// that is why the tests compare against two vector types.
struct HistoryRow {
  std::int64_t version;
  std::string name;
  std::string checksum;
  std::string applied_at;
  std::int64_t execution_ms;
};

// Reads the history in ascending version order. The table must already exist, so call this after a
// run or an open that made it. A failed query marks the test as failed and yields an empty vector,
// so the caller carries on with no rows.
std::vector<HistoryRow> history(SqliteLease& lease) {
  auto rows = lease.query_all(
      "SELECT version, name, checksum, applied_at, execution_ms FROM quarn_dizoziz_schema_history ORDER BY version",
      [](SqliteRow& r) -> Result<HistoryRow, SqliteError> {
        HistoryRow h;
        auto v = r.i64(0);
        auto n = r.text(1);
        auto c = r.text(2);
        auto a = r.text(3);
        auto ms = r.i64(4);
        // A single column that does not decode turns the whole row into an error. The check must
        // come before the return below, which dereferences all five results.
        if (!v || !n || !c || !a || !ms) return fail(SqliteError::make(SQLITE_MISMATCH, "history row"));
        return HistoryRow{*v, *n, *c, *a, *ms};
      });
  // EXPECT and not ASSERT: gtest's fatal assertions return without a value, which a function with
  // a result cannot do.
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message);
  return rows.value_or(std::vector<HistoryRow>{});
}

// Reduces history() to its version numbers. They come sorted by version, so a comparison shows
// what is recorded and how often, not the order in which it was applied.
std::vector<std::int64_t> versions(SqliteLease& lease) {
  std::vector<std::int64_t> out;
  for (const auto& h : history(lease)) out.push_back(h.version);
  return out;
}

// Looks the name up in SQLite's own catalogue, where a table has one row and an absent one none.
// The type filter leaves out indexes such as second_table_first. A failed query counts as 0 and so
// reads as absent.
bool table_exists(SqliteLease& lease, std::string_view name) {
  return lease.query_one("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
                         [](SqliteRow& r) { return r.i64(0); }, name)
             .value_or(0) == 1;
}

std::shared_ptr<SqliteBackend> bare_memory() { return testing::memory_backend(); }

TEST(SqliteMigrations, AppliesInOrderAndRecordsHistory) {
  auto backend = bare_memory();
  auto lease = backend->lock();
  auto report = run_sqlite_migrations(*lease, kThree);
  ASSERT_TRUE(report.has_value()) << report.error().display();
  // The report carries version numbers, not positions in the list: a gap such as 2 to 5 is
  // allowed.
  EXPECT_EQ(report->applied, (std::vector<int>{1, 2, 5}));
  EXPECT_EQ(report->already_applied, 0);
  EXPECT_FALSE(lease->in_transaction());

  auto rows = history(*lease);
  // Fatal, because the loop below indexes kThree by the number of rows read; a fourth row would
  // reach past its end.
  ASSERT_EQ(rows.size(), 3u);
  // Fixes the form to exactly six fractional digits and a Z, as in 2024-01-02T03:04:05.000006Z. It
  // tests the shape alone: a month of 99 would match too.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  // history() sorts by version and kThree is written in rising order, so row i belongs to entry i.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].version, kThree[i].version);
    EXPECT_EQ(rows[i].name, kThree[i].name);
    EXPECT_EQ(rows[i].checksum, kThree[i].checksum);
    EXPECT_TRUE(std::regex_match(rows[i].applied_at, rfc3339)) << rows[i].applied_at;
    // Zero is allowed, as a small migration can finish within a millisecond.
    EXPECT_GE(rows[i].execution_ms, 0);
  }
  // Both INSERTs of V002 must have run, so a script of several statements is carried out to its
  // end.
  EXPECT_EQ(lease->query_one("SELECT count(*) FROM first_table", [](SqliteRow& r) { return r.i64(0); }).value(), 2);
  EXPECT_TRUE(table_exists(*lease, "second_table"));

  // A second run applies nothing.
  auto again = run_sqlite_migrations(*lease, kThree);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->applied.empty());
  EXPECT_EQ(again->already_applied, 3);
  // V002 is not repeatable by itself: run again it would leave 4 rows. Still having 2 shows it was
  // skipped, independently of what the report says.
  EXPECT_EQ(lease->query_one("SELECT count(*) FROM first_table", [](SqliteRow& r) { return r.i64(0); }).value(), 2);

  // A longer list applies only what is new.
  const EmbeddedMigration more[] = {kThree[0], kThree[1], kThree[2],
                                    {7, "third_table", "CREATE TABLE third_table (x TEXT);", "c7"}};
  auto grown = run_sqlite_migrations(*lease, more);
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(grown->applied, (std::vector<int>{7}));
  EXPECT_EQ(versions(*lease), (std::vector<std::int64_t>{1, 2, 5, 7}));
}

TEST(SqliteMigrations, SecondOpenOfAFileAppliesNothing) {
  ScratchDir dir;
  SqliteOpenOptions options;
  options.migrations = std::span<const EmbeddedMigration>(kThree);
  const std::string dsn = "sqlite://" + (dir / "m.db").string();
  {
    // The inner block drops this backend before the second open, which therefore has to learn from
    // the file what was applied.
    auto first = SqliteBackend::open(dsn, options);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ((*first)->migrations().applied.size(), 3u);
  }
  auto second = SqliteBackend::open(dsn, options);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_TRUE((*second)->migrations().applied.empty());
  EXPECT_EQ((*second)->migrations().already_applied, 3);
  auto lease = (*second)->lock();
  EXPECT_EQ(versions(*lease), (std::vector<std::int64_t>{1, 2, 5}));
}

TEST(SqliteMigrations, TheEmbeddedListOpensAFreshDatabase) {
  auto backend = SqliteBackend::open("sqlite::memory:");
  ASSERT_TRUE(backend.has_value()) << backend.error().message;
  // Compared with the list's own size, so adding an embedded migration needs no change here.
  EXPECT_EQ((*backend)->migrations().applied.size(), sqlite_migrations().size());
  auto lease = (*backend)->lock();
  EXPECT_TRUE(table_exists(*lease, "quarn_dizoziz_schema_history"));
}

TEST(SqliteMigrations, AChangedChecksumIsRefusedBeforeAnythingRuns) {
  ScratchDir dir;
  const std::string dsn = "sqlite://" + (dir / "m.db").string();
  SqliteOpenOptions options;
  // Applies V001 and V002 and leaves V005 pending, so that the refused open below has something it
  // could wrongly have run.
  options.migrations = std::span<const EmbeddedMigration>(kThree, 2);
  ASSERT_TRUE(SqliteBackend::open(dsn, options).has_value());

  // V002 keeps its SQL and changes its label alone, which is enough for a refusal. V001 still
  // matches and V005 is new. The span set below views this array, so it must stay alive through
  // the open.
  const EmbeddedMigration changed[] = {kThree[0], {2, "seed_rows", kThree[1].sql, "c2-edited"}, kThree[2]};
  options.migrations = std::span<const EmbeddedMigration>(changed);
  auto refused = SqliteBackend::open(dsn, options);
  ASSERT_FALSE(refused.has_value());
  // The text is built in layers: open() puts "sqlite migrations: " before the runner's own
  // "migration: ..." message. Versions are padded to three digits, so 2 reads V002.
  EXPECT_EQ(refused.error().message,
            "sqlite migrations: migration: checksum mismatch for V002__seed_rows: recorded c2, embedded c2-edited");

  // An empty list applies nothing, and recorded versions that it does not name are no reason to
  // refuse. That lets the test look at the file as the refused open left it.
  options.migrations = std::span<const EmbeddedMigration>();
  auto plain = SqliteBackend::open(dsn, options);
  ASSERT_TRUE(plain.has_value());
  auto lease = (*plain)->lock();
  EXPECT_EQ(versions(*lease), (std::vector<std::int64_t>{1, 2}));  // V005 was not applied
  EXPECT_FALSE(table_exists(*lease, "second_table"));
}

TEST(SqliteMigrations, AFailingMigrationIsRolledBackAndEarlierOnesStay) {
  auto backend = bare_memory();
  auto lease = backend->lock();
  const EmbeddedMigration broken[] = {
      kThree[0],
      // The first statement succeeds, the second fails: neither may remain.
      {3, "half_done", "CREATE TABLE half_done (x INTEGER);\nINSERT INTO missing_table VALUES (1);\n", "c3"},
      {4, "after", "CREATE TABLE after_table (x INTEGER);", "c4"},
  };
  auto r = run_sqlite_migrations(*lease, broken);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "migration: V003__half_done failed: no such table: missing_table");
  // The rollback must also end the transaction, or the mended run below could not begin its own on
  // this same connection.
  EXPECT_FALSE(lease->in_transaction());
  EXPECT_EQ(versions(*lease), (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(table_exists(*lease, "first_table"));
  // SQLite's CREATE TABLE is transactional, so the rollback removes the table although that
  // statement succeeded.
  EXPECT_FALSE(table_exists(*lease, "half_done"));
  EXPECT_FALSE(table_exists(*lease, "after_table"));

  // Mended, the run picks up where it stopped.
  const EmbeddedMigration mended[] = {kThree[0], {3, "half_done", "CREATE TABLE half_done (x INTEGER);", "c3"},
                                      broken[2]};
  // V003 left no history row, so there is no recorded checksum to compare and its new SQL is
  // simply run. V001 is recorded and is skipped.
  auto ok = run_sqlite_migrations(*lease, mended);
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(ok->applied, (std::vector<int>{3, 4}));
}

TEST(SqliteMigrations, ATransactionStatementInsideAMigrationFails) {
  auto backend = bare_memory();
  auto lease = backend->lock();
  // The runner already has a transaction open when the script starts, so the script's BEGIN is
  // what fails.
  const EmbeddedMigration own_tx[] = {{1, "own_tx", "BEGIN;\nCREATE TABLE t (x);\nCOMMIT;\n", "c"}};
  auto r = run_sqlite_migrations(*lease, own_tx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "migration: V001__own_tx failed: cannot start a transaction within a transaction");
  EXPECT_FALSE(lease->in_transaction());
  EXPECT_FALSE(table_exists(*lease, "t"));
}

TEST(SqliteMigrations, AListOutOfOrderIsRefused) {
  auto backend = bare_memory();
  auto lease = backend->lock();
  const EmbeddedMigration unordered[] = {kThree[1], kThree[0]};
  // V002 inserts into a table that V001 creates. Had it been run first, the error would have been
  // a missing table; the order message shows the list is checked before that.
  auto r = run_sqlite_migrations(*lease, unordered);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "migration: migrations out of order: V001__first_table after V002__seed_rows");
  // Versions must rise strictly: the same one twice is refused even with equal name, SQL and
  // checksum.
  const EmbeddedMigration twice[] = {kThree[0], kThree[0]};
  EXPECT_FALSE(run_sqlite_migrations(*lease, twice).has_value());
}

// Checks a timing log line by line against entries of the form "version name". The elapsed time
// varies, so it need only be a number. A fatal assertion in here leaves this helper but not the
// test that called it.
void expect_timing_lines(const std::string& log, const std::vector<std::string>& names_by_version) {
  std::istringstream in(log);
  std::string line;
  std::size_t i = 0;
  // Three fields parted by tabs. A line of 5, second_table and 0 gives the groups "5" and
  // "second_table", joined below with a space as "5 second_table".
  const std::regex shape(R"((\d+)\t([A-Za-z0-9_]+)\t(\d+))");
  while (std::getline(in, line)) {
    // Guards the index below and catches surplus lines; the count after the loop catches missing
    // ones.
    ASSERT_LT(i, names_by_version.size()) << line;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(m[1].str() + " " + m[2].str(), names_by_version[i]);
    ++i;
  }
  EXPECT_EQ(i, names_by_version.size());
}

TEST(SqliteMigrations, TimingLogGetsOneLinePerAppliedMigration) {
  ScratchDir dir;
  auto log = dir / "timing.log";
  auto backend = bare_memory();
  auto lease = backend->lock();
  SqliteMigrationOptions options{log};
  // Two runs share one log. The second must append and write nothing for V001 and V002, which it
  // skips; truncating the file would lose their lines.
  ASSERT_TRUE(run_sqlite_migrations(*lease, std::span(kThree, 2), options).has_value());
  ASSERT_TRUE(run_sqlite_migrations(*lease, kThree, options).has_value());  // appends V005 only
  expect_timing_lines(testing::read_file(log), {"1 first_table", "2 seed_rows", "5 second_table"});
}

TEST(SqliteMigrations, TimingLogPathComesFromTheEnvironment) {
  ScratchDir dir;
  auto log = dir / "env-timing.log";
  ::setenv(kMigrationTimingLogEnv, log.c_str(), 1);
  SqliteOpenOptions options;
  options.migrations = std::span<const EmbeddedMigration>(kThree);
  // The variable is read during open(), so it is set just before. It is unset right after, ahead
  // of the fatal check, so that a failure here cannot leave it set for later tests in this
  // process.
  auto backend = SqliteBackend::open("sqlite::memory:", options);
  ::unsetenv(kMigrationTimingLogEnv);
  ASSERT_TRUE(backend.has_value());
  expect_timing_lines(testing::read_file(log), {"1 first_table", "2 seed_rows", "5 second_table"});

  ::setenv(kMigrationTimingLogEnv, "", 1);
  // An empty value means the same as an unset variable: no log.
  EXPECT_EQ(migration_timing_log_from_env(), std::nullopt);
  ::unsetenv(kMigrationTimingLogEnv);
  EXPECT_EQ(migration_timing_log_from_env(), std::nullopt);
}

TEST(SqliteMigrations, AnUnwritableTimingLogDoesNotStopTheRun) {
  ScratchDir dir;
  auto backend = bare_memory();
  auto lease = backend->lock();
  // The parent directory does not exist, so the log file cannot be created.
  SqliteMigrationOptions options{dir / "no-such-dir" / "timing.log"};
  auto r = run_sqlite_migrations(*lease, kThree, options);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->applied.size(), 3u);
}

}  // namespace
}  // namespace quarn::store
