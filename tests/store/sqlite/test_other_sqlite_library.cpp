// Another SQLite library in the same process (the system's, loaded apart as Python's sqlite3 module
// loads it) and the engine's SQLite on one file: each keeps the other out as another process would.
// Its close neither drops the engine's locks nor takes the log away, and it cannot write while the
// engine holds the write lock.
#include <dlfcn.h>

#include <filesystem>

#include "sqlite_test_support.hpp"

namespace quarn::store {
namespace {

using testing::ScratchDir;

// The few entry points of the other library, looked up by name in its own handle.
struct OtherSqlite {
  void* lib = nullptr;
  int (*open_v2)(const char*, void**, int, const char*) = nullptr;
  int (*exec)(void*, const char*, void*, void*, char**) = nullptr;
  int (*close)(void*) = nullptr;
  const char* (*errmsg)(void*) = nullptr;
  int (*busy_timeout)(void*, int) = nullptr;
  int (*prepare_v2)(void*, const char*, int, void**, const char**) = nullptr;
  int (*step)(void*) = nullptr;
  long long (*column_int64)(void*, int) = nullptr;
  int (*finalize)(void*) = nullptr;

  OtherSqlite() {
    lib = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    open_v2 = reinterpret_cast<decltype(open_v2)>(::dlsym(lib, "sqlite3_open_v2"));
    exec = reinterpret_cast<decltype(exec)>(::dlsym(lib, "sqlite3_exec"));
    close = reinterpret_cast<decltype(close)>(::dlsym(lib, "sqlite3_close"));
    errmsg = reinterpret_cast<decltype(errmsg)>(::dlsym(lib, "sqlite3_errmsg"));
    busy_timeout = reinterpret_cast<decltype(busy_timeout)>(::dlsym(lib, "sqlite3_busy_timeout"));
    prepare_v2 = reinterpret_cast<decltype(prepare_v2)>(::dlsym(lib, "sqlite3_prepare_v2"));
    step = reinterpret_cast<decltype(step)>(::dlsym(lib, "sqlite3_step"));
    column_int64 = reinterpret_cast<decltype(column_int64)>(::dlsym(lib, "sqlite3_column_int64"));
    finalize = reinterpret_cast<decltype(finalize)>(::dlsym(lib, "sqlite3_finalize"));
  }
  // Not dlclose()d: the library may keep threads or atexit work of its own.
  bool loaded() const { return lib && open_v2 && exec && close && errmsg && busy_timeout && prepare_v2 && step; }
  // The library must be another copy, not the engine's: the two sqlite3_open_v2 differ.
  bool is_another_copy() const { return reinterpret_cast<void*>(open_v2) != reinterpret_cast<void*>(&sqlite3_open_v2); }

  void* connect(const std::string& path) const {
    void* db = nullptr;
    EXPECT_EQ(open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    busy_timeout(db, 0);
    return db;
  }
  long long count(void* db, const char* sql) const {
    void* stmt = nullptr;
    EXPECT_EQ(prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << errmsg(db);
    long long n = -1;
    if (step(stmt) == SQLITE_ROW) n = column_int64(stmt, 0);
    finalize(stmt);
    return n;
  }
};

std::shared_ptr<SqliteBackend> open_engine_file(const std::filesystem::path& path) {
  SqliteOpenOptions options;
  options.migrations = std::span<const EmbeddedMigration>();
  auto backend = SqliteBackend::open("sqlite://" + path.string(), options);
  EXPECT_TRUE(backend.has_value()) << (backend ? "" : backend.error().message);
  return backend ? *backend : nullptr;
}

void engine_insert(SqliteBackend& backend, int value) {
  auto lease = backend.lock();
  ASSERT_TRUE(lease.has_value());
  ASSERT_TRUE(lease->execute("INSERT INTO t (x) VALUES (?1)", value)) << value;
}

std::int64_t engine_count(SqliteBackend& backend) {
  auto lease = backend.lock();
  EXPECT_TRUE(lease.has_value());
  auto n = lease->query_one("SELECT count(*) FROM t", [](SqliteRow& row) { return row.i64(0); });
  EXPECT_TRUE(n.has_value());
  return n ? *n : -1;
}

TEST(SqliteOtherLibrary, ItsCloseLeavesTheEngineItsLocksAndItsLog) {
  OtherSqlite other;
  if (!other.loaded()) GTEST_SKIP() << "no system SQLite library to load";
  ASSERT_TRUE(other.is_another_copy());
  ScratchDir dir;
  const auto path = dir / "shared.db";
  auto engine = open_engine_file(path);
  ASSERT_TRUE(engine);
  {
    auto lease = engine->lock();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE(lease->execute_batch("CREATE TABLE t (x INTEGER NOT NULL);"));
  }
  for (int i = 0; i < 5; ++i) engine_insert(*engine, i);

  // The other library looks and leaves: as the engine still has the file open, its close is not
  // the last, so it neither checkpoints nor removes the log.
  void* db = other.connect(path.string());
  EXPECT_EQ(other.count(db, "SELECT count(*) FROM t"), 5);
  EXPECT_EQ(other.close(db), SQLITE_OK);
  EXPECT_TRUE(std::filesystem::exists(path.string() + "-wal"));

  // The engine's later commits go to the log everybody reads.
  for (int i = 5; i < 25; ++i) engine_insert(*engine, i);
  db = other.connect(path.string());
  EXPECT_EQ(other.count(db, "SELECT count(*) FROM t"), 25);

  // While the engine holds the write lock, the other library cannot write...
  {
    auto lease = engine->lock();
    ASSERT_TRUE(lease.has_value());
    auto tx = lease->begin(SqliteTxMode::Immediate);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(lease->execute("INSERT INTO t (x) VALUES (100)"));
    EXPECT_EQ(other.exec(db, "INSERT INTO t (x) VALUES (200)", nullptr, nullptr, nullptr), SQLITE_BUSY);
    EXPECT_STREQ(other.errmsg(db), "database is locked");
    ASSERT_TRUE(tx->commit());
  }
  // ...and once it has committed, it can; each side sees both rows.
  EXPECT_EQ(other.exec(db, "INSERT INTO t (x) VALUES (200)", nullptr, nullptr, nullptr), SQLITE_OK) << other.errmsg(db);
  EXPECT_EQ(other.count(db, "SELECT count(*) FROM t"), 27);
  EXPECT_EQ(engine_count(*engine), 27);
  // Nor can it take the file from the engine by leaving WAL mode.
  EXPECT_EQ(other.exec(db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr), SQLITE_BUSY);
  EXPECT_EQ(other.close(db), SQLITE_OK);

  // The engine's close is the last: the log is checkpointed and removed, and nothing is missing.
  engine.reset();
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  db = other.connect(path.string());
  EXPECT_EQ(other.count(db, "SELECT count(*) FROM t"), 27);
  EXPECT_EQ(other.count(db, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"), 1);
  other.close(db);
}

}  // namespace
}  // namespace quarn::store
