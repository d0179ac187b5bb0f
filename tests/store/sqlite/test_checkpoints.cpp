// WAL checkpoints of a file database run on a background thread: the log stays bounded, every row
// written survives, and closing with a checkpoint asked for (or running) is clean.
#include <chrono>
#include <thread>

#include "sqlite_test_support.hpp"

namespace quarn::store {
namespace {

using testing::ScratchDir;

constexpr int kRowBytes = 3000;  // about one page a row
constexpr int kHotRows = 200;

std::shared_ptr<SqliteBackend> open_file(const std::filesystem::path& path) {
  SqliteOpenOptions options;
  options.migrations = std::span<const EmbeddedMigration>();
  auto backend = SqliteBackend::open("sqlite://" + path.string(), options);
  EXPECT_TRUE(backend.has_value()) << (backend ? "" : backend.error().message);
  return backend ? *backend : nullptr;
}

void create_tables(SqliteBackend& backend) {
  auto lease = backend.lock();
  ASSERT_TRUE(lease.has_value());
  ASSERT_TRUE(lease->execute_batch("CREATE TABLE hot (id INTEGER PRIMARY KEY, version INTEGER NOT NULL, body BLOB);"
                                   "CREATE TABLE log (id INTEGER PRIMARY KEY, round INTEGER NOT NULL, body BLOB);"));
  ASSERT_TRUE(lease->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
                             "INSERT INTO hot (id, version, body) SELECT i, 0, randomblob(?1) FROM n",
                             kRowBytes, kHotRows));
}

// One transaction: rewrites `rows` hot rows (new version) and appends `appended` log rows; about
// rows + appended + 2 WAL pages.
void write_round(SqliteBackend& backend, int round, int rows, int appended = 1) {
  auto lease = backend.lock();
  ASSERT_TRUE(lease.has_value());
  auto tx = lease->begin();
  ASSERT_TRUE(tx.has_value());
  for (int i = 0; i < rows; ++i) {
    const int id = 1 + (round * rows + i) % kHotRows;
    ASSERT_TRUE(lease->execute("UPDATE hot SET version = ?1, body = randomblob(?2) WHERE id = ?3", round, kRowBytes, id));
  }
  ASSERT_TRUE(lease->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?3) "
                             "INSERT INTO log (round, body) SELECT ?1, randomblob(?2) FROM n", round,
                             kRowBytes, appended));
  ASSERT_TRUE(tx->commit());
}

std::int64_t count(SqliteBackend& backend, const char* sql) {
  auto lease = backend.lock();
  EXPECT_TRUE(lease.has_value());
  auto n = lease->query_one(sql, [](SqliteRow& row) { return row.i64(0); });
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message);
  return n ? *n : -1;
}

std::uintmax_t wal_bytes(const std::filesystem::path& db) {
  std::error_code ec;
  auto size = std::filesystem::file_size(db.string() + "-wal", ec);
  return ec ? 0 : size;
}

TEST(SqliteCheckpoints, OnlyFileDatabasesInWalModeUseTheThread) {
  EXPECT_EQ(testing::memory_backend()->connection()->checkpointer(), nullptr);
  ScratchDir dir;
  auto file = open_file(dir / "x.db");
  ASSERT_TRUE(file);
  EXPECT_NE(file->connection()->checkpointer(), nullptr);
}

TEST(SqliteCheckpoints, WalStaysBoundedAndKeepsEveryRow) {
  ScratchDir dir;
  const auto path = dir / "bounded.db";
  constexpr int kRounds = 600;
  constexpr int kRowsPerRound = 20;
  {
    auto backend = open_file(path);
    ASSERT_TRUE(backend);
    create_tables(*backend);
    std::uintmax_t largest = 0;
    for (int round = 1; round <= kRounds; ++round) {
      write_round(*backend, round, kRowsPerRound);
      largest = std::max(largest, wal_bytes(path));
    }
    // Well past several times the writer's own threshold: some checkpoint ran.
    const auto* checkpointer = backend->connection()->checkpointer();
    ASSERT_NE(checkpointer, nullptr);
    EXPECT_GT(checkpointer->background_runs() + checkpointer->writer_runs(), 0u);
    // Never more than the writer's threshold plus the rounds committed past it (a header and
    // page size + 24 bytes a frame).
    const std::uintmax_t frame = 4096 + 24;
    EXPECT_LE(largest, 32 + frame * (SqliteBackend::kWriterCheckpointPages + 4 * (kRowsPerRound + 8)));
    EXPECT_EQ(count(*backend, "SELECT count(*) FROM log"), kRounds);
  }
  // Reopened: every round's rows are there, each hot row at the last version written to it.
  auto backend = open_file(path);
  ASSERT_TRUE(backend);
  EXPECT_EQ(count(*backend, "SELECT count(*) FROM log"), kRounds);
  EXPECT_EQ(count(*backend, "SELECT count(*) FROM log WHERE length(body) = 3000"), kRounds);
  EXPECT_EQ(count(*backend, "SELECT count(*) FROM hot"), kHotRows);
  // Rounds write hot rows in turn, kRowsPerRound at a time: the last 10 rounds covered all 200.
  EXPECT_EQ(count(*backend, "SELECT min(version) FROM hot"), kRounds - kHotRows / kRowsPerRound + 1);
  auto lease = backend->lock();
  ASSERT_TRUE(lease.has_value());
  auto check = lease->query_one("PRAGMA integrity_check", [](SqliteRow& row) { return row.text(0); });
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(*check, "ok");
}

TEST(SqliteCheckpoints, TheThreadCheckpointsBelowTheWritersThreshold) {
  ScratchDir dir;
  const auto path = dir / "thread.db";
  auto backend = open_file(path);
  ASSERT_TRUE(backend);
  create_tables(*backend);
  // Past the thread's threshold, far below the writer's.
  for (int round = 1; round <= 60; ++round) write_round(*backend, round, 20);
  const auto* checkpointer = backend->connection()->checkpointer();
  ASSERT_NE(checkpointer, nullptr);
  // The thread runs when it is scheduled; wait for it (a liveness wait, not a measurement).
  for (int i = 0; i < 6000 && checkpointer->background_runs() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(checkpointer->background_runs(), 0u);
  EXPECT_EQ(checkpointer->writer_runs(), 0u);
  EXPECT_EQ(count(*backend, "SELECT count(*) FROM log"), 60);
}

// Another connection holding a read snapshot keeps SQLite from restarting the log, so PASSIVE
// checkpoints alone let it grow with every commit and never shrink the file. Past the limit the
// thread's TRUNCATE rounds are refused while the reader stays, and once it has gone (with no
// further commit to prompt anything) a retry empties the log.
TEST(SqliteCheckpoints, ALogGrownBehindAReaderIsEmptiedOnceTheReaderGoes) {
  ScratchDir dir;
  const auto path = dir / "starved.db";
  auto backend = open_file(path);
  ASSERT_TRUE(backend);
  create_tables(*backend);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM hot;", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::uintmax_t limit = SqliteBackend::kWalLimitBytes;
  int rounds = 0;
  while (wal_bytes(path) < limit + limit / 4 && rounds < 2000) write_round(*backend, ++rounds, 20);
  ASSERT_GE(wal_bytes(path), limit + limit / 4) << "the reader did not hold the log";
  const auto* checkpointer = backend->connection()->checkpointer();
  ASSERT_NE(checkpointer, nullptr);
  // The thread has tried and been refused (a liveness wait for the thread, not a measurement).
  for (int i = 0; i < 6000 && checkpointer->truncate_refusals() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(checkpointer->truncate_refusals(), 0u);
  EXPECT_EQ(checkpointer->truncate_runs(), 0u);
  EXPECT_GE(wal_bytes(path), limit);

  ASSERT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_close_v2(reader), SQLITE_OK);
  // Nothing is written from here on: only the thread's own retries can empty the log.
  // (The thread books its round after the file has been cut.)
  for (int i = 0; i < 6000 && (wal_bytes(path) > 0 || checkpointer->truncate_runs() == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(wal_bytes(path), 0u);
  EXPECT_GT(checkpointer->truncate_runs(), 0u);
  EXPECT_EQ(count(*backend, "SELECT count(*) FROM log"), rounds);
  // The next commits write a new log from its start.
  write_round(*backend, ++rounds, 20);
  EXPECT_GT(wal_bytes(path), 0u);
  EXPECT_LT(wal_bytes(path), limit);
  EXPECT_EQ(count(*backend, "SELECT count(*) FROM log"), rounds);
}

// Emptying the log at once (after a vacuum) waits for a reader in the log, trying again after
// pauses: the write lock is taken by each try alone, so another connection's write commits while
// the reader stays, and the log is empty once the reader has gone.
TEST(SqliteCheckpoints, EmptyingTheLogWaitsForAReaderWithoutHoldingTheWriteLock) {
  ScratchDir dir;
  const auto path = dir / "empty.db";
  auto backend = open_file(path);
  ASSERT_TRUE(backend);
  create_tables(*backend);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM hot;", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int round = 1; round <= 5; ++round) write_round(*backend, round, 20);
  ASSERT_GT(wal_bytes(path), 0u);
  const auto* checkpointer = backend->connection()->checkpointer();
  ASSERT_NE(checkpointer, nullptr);
  const std::uint64_t refusals = checkpointer->truncate_refusals();

  int written = SQLITE_ERROR;
  int let_go = SQLITE_ERROR;
  std::thread other([&] {
    // The reader has refused a try (a liveness wait, not a measurement).
    for (int i = 0; i < 6000 && checkpointer->truncate_refusals() == refusals; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A writer whose busy wait is far shorter than the emptying's budget: a write lock held for
    // the whole wait would fail it.
    sqlite3* writer = nullptr;
    if (sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(writer, 5000);
      written = sqlite3_exec(writer, "INSERT INTO log (round, body) VALUES (-1, x'00')", nullptr, nullptr, nullptr);
    }
    sqlite3_close_v2(writer);
    let_go = sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
  });
  const bool emptied = backend->connection()->empty_log(std::chrono::seconds(120));
  other.join();
  ASSERT_EQ(sqlite3_close_v2(reader), SQLITE_OK);
  EXPECT_EQ(written, SQLITE_OK);
  EXPECT_EQ(let_go, SQLITE_OK);
  EXPECT_TRUE(emptied);
  EXPECT_GT(checkpointer->truncate_refusals(), refusals);
  EXPECT_EQ(wal_bytes(path), 0u);
  EXPECT_EQ(count(*backend, "SELECT count(*) FROM log"), 6);
}

// The wait is bounded: a reader that stays has the call give up (the log left as it is), and a
// call after the reader has gone empties it. Without a checkpointer, or once closed, there is
// nothing to empty.
TEST(SqliteCheckpoints, EmptyingTheLogGivesUpAfterItsBudget) {
  ScratchDir dir;
  const auto path = dir / "budget.db";
  auto backend = open_file(path);
  ASSERT_TRUE(backend);
  create_tables(*backend);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM hot;", nullptr, nullptr, nullptr), SQLITE_OK);
  write_round(*backend, 1, 20);
  const std::uintmax_t held = wal_bytes(path);
  ASSERT_GT(held, 0u);
  EXPECT_FALSE(backend->connection()->empty_log(std::chrono::milliseconds(100)));
  EXPECT_GE(wal_bytes(path), held);
  EXPECT_GT(backend->connection()->checkpointer()->truncate_refusals(), 0u);
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_close_v2(reader), SQLITE_OK);
  EXPECT_TRUE(backend->connection()->empty_log(std::chrono::seconds(120)));
  EXPECT_EQ(wal_bytes(path), 0u);
  EXPECT_EQ(count(*backend, "SELECT count(*) FROM log"), 1);

  EXPECT_FALSE(testing::memory_backend()->connection()->empty_log(std::chrono::seconds(1)));
  write_round(*backend, 2, 20);
  backend->connection()->close();
  EXPECT_FALSE(backend->connection()->empty_log(std::chrono::seconds(1)));
}

TEST(SqliteCheckpoints, ClosingWithACheckpointAskedForIsClean) {
  ScratchDir dir;
  const auto path = dir / "close.db";
  {
    auto backend = open_file(path);
    ASSERT_TRUE(backend);
    create_tables(*backend);
  }
  int cycle_rounds = 0;
  for (int cycle = 0; cycle < 8; ++cycle) {
    auto backend = open_file(path);
    ASSERT_TRUE(backend);
    // One round larger than the thread's threshold: its commit asks for a checkpoint, and the
    // backend closes at once, while the thread starts, runs or has yet to run.
    write_round(*backend, ++cycle_rounds, 10, SqliteBackend::kCheckpointPages + 50);
  }
  // Every close was the last one on the file: it checkpointed the log and removed it.
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  auto backend = open_file(path);
  ASSERT_TRUE(backend);
  EXPECT_EQ(count(*backend, "SELECT count(DISTINCT round) FROM log"), cycle_rounds);
  EXPECT_EQ(count(*backend, "SELECT count(*) FROM log"), cycle_rounds * (SqliteBackend::kCheckpointPages + 50));
  EXPECT_EQ(count(*backend, "SELECT count(*) FROM hot"), kHotRows);
}

}  // namespace
}  // namespace quarn::store
