// Opening: connection-string forms, boot settings, and the failures of unusable database files.
#include <unistd.h>
#include <utility>

#include "sqlite_test_support.hpp"

namespace quarn::store {
namespace {

using testing::ScratchDir;

// Asks for an explicitly empty list, which is not the same as leaving the option alone: an open
// with default options applies the embedded migrations. The databases opened here thus hold just
// what the tests put in them.
SqliteOpenOptions no_migrations() {
  SqliteOpenOptions options;
  options.migrations = std::span<const EmbeddedMigration>();
  return options;
}

// One connection string and what parsing it should give. For a refused string, file_name holds the
// expected error text and the uri flag is not looked at.
struct DsnCase {
  std::string dsn;
  bool ok;
  std::string file_name;  // or the error
  bool in_memory;
  bool uri;
};

TEST(SqliteDsn, ParsesTheConnectionStringForms) {
  const DsnCase cases[] = {
      {"sqlite::memory:", true, ":memory:", true, false},
      {"sqlite://:memory:", true, ":memory:", true, false},
      {"sqlite:///:memory:", true, ":memory:", true, false},
      {"sqlite://rel.db", true, "rel.db", false, false},
      {"sqlite:///abs/x.db", true, "/abs/x.db", false, false},
      {"sqlite://dir/sub/x.db", true, "dir/sub/x.db", false, false},
      {"sqlite://file:x.db?mode=ro", true, "file:x.db?mode=ro", false, true},
      {"sqlite://file:///abs/x.db", true, "file:///abs/x.db", false, true},
      // Near misses of the in-memory forms are file names or refused, never in memory.
      {"sqlite:////:memory:", true, "//:memory:", false, false},
      {"sqlite::memory", false, "connection string does not begin with \"sqlite://\"", false, false},
      {"sqlite:rel.db", false, "connection string does not begin with \"sqlite://\"", false, false},
      {"postgres://u@h/db", false, "connection string does not begin with \"sqlite://\"", false, false},
      {"sqlite://", false, "connection string names no database file", false, false},
      {std::string("sqlite://a\0b.db", 15), false, "database file name contains NUL", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    // This check takes the raw string and must agree with the parser, answering false for strings
    // the parser refuses.
    EXPECT_EQ(is_sqlite_memory_dsn(c.dsn), c.ok && c.in_memory);
    auto target = parse_sqlite_dsn(c.dsn);
    // Fatal, because the branches below read either the value or the error, and c.ok decides which
    // one exists.
    ASSERT_EQ(target.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(target->file_name, c.file_name);
      EXPECT_EQ(target->in_memory, c.in_memory);
      EXPECT_EQ(target->uri, c.uri);
    } else {
      // The parser's error is the bare text; open() puts "sqlite open: " before it.
      EXPECT_EQ(target.error(), c.file_name);
    }
  }
}

std::string pragma_text(SqliteLease& lease, const std::string& sql) {
  auto v = lease.query_one(sql, [](SqliteRow& row) -> Result<std::string, SqliteError> {
    if (row.column_type(0) == SQLITE_TEXT) return row.text(0);
    auto n = row.i64(0);
    if (!n) return fail(n.error());
    return std::to_string(*n);
  });
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message);
  return v ? *v : "";
}

// Checks the settings of an opened backend. The journal mode also tells a file database ("wal")
// from an in-memory one, which have different size limits. It takes the lease itself, so the
// caller must not be holding one on this thread: a second lock there is refused.
void expect_boot_settings(SqliteBackend& backend, std::string_view journal_mode) {
  auto lease = backend.lock();
  ASSERT_TRUE(lease.has_value());
  // SQLite keeps this setting per connection and not in the file, so each open has to make it
  // anew.
  EXPECT_EQ(pragma_text(*lease, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(pragma_text(*lease, "PRAGMA journal_mode"), journal_mode);
  EXPECT_EQ(pragma_text(*lease, "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(pragma_text(*lease, "PRAGMA busy_timeout"), "30000");
  // A file database's page cache may grow to 16 MiB; an in-memory one keeps SQLite's setting.
  EXPECT_EQ(pragma_text(*lease, "PRAGMA cache_size"), journal_mode == std::string_view("wal") ? "-16384" : "-2000");
  // A file database's log is cut back to 16 MiB whenever it restarts; an in-memory one has no file.
  EXPECT_EQ(pragma_text(*lease, "PRAGMA journal_size_limit"),
            journal_mode == std::string_view("wal") ? "16777216" : "-1");
}

TEST(SqliteOpen, BootPragmasAreOneBatchInOrder) {
  // The whole text is compared, so order and spacing count. The cache and log size limits that
  // expect_boot_settings() checks are not part of this batch.
  EXPECT_EQ(sqlite_boot_pragmas(),
            "PRAGMA foreign_keys = ON;PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;PRAGMA busy_timeout = 30000;");
}

TEST(SqliteOpen, TheBusyWaitVariableTakesDecimalMillisecondsElseTheDefault) {
  // The whole string must be digits after an optional plus sign. 0 is a value of its own and not
  // "unset". The top is the largest int: 2147483647 is taken, while 2147483648 falls back to 30000
  // and is not cut down to the limit.
  const std::pair<const char*, int> cases[] = {
      {nullptr, 30000},      {"250", 250},     {"+40", 40},       {"0", 0},          {"2147483647", 2147483647},
      {"2147483648", 30000}, {"", 30000},      {"+", 30000},      {"-5", 30000},     {" 5", 30000},
      {"5ms", 30000},        {"1e3", 30000},   {"99999999999", 30000},
      // Every digit is a digit.
      {"90", 90},            {"9", 9},         {"1234567890", 1234567890},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(busy_timeout_ms_from(raw), want) << (raw ? raw : "(unset)");
}

TEST(SqliteOpen, InMemoryFormsOpenWithBootSettings) {
  for (const char* dsn : {"sqlite::memory:", "sqlite://:memory:", "sqlite:///:memory:"}) {
    SCOPED_TRACE(dsn);
    auto backend = SqliteBackend::open(dsn, no_migrations());
    ASSERT_TRUE(backend.has_value()) << backend.error().message;
    EXPECT_TRUE((*backend)->in_memory());
    expect_boot_settings(**backend, "memory");  // an in-memory database keeps its own journal
  }
}

TEST(SqliteOpen, InMemoryDatabasesArePrivate) {
  auto a = testing::memory_backend();
  auto b = testing::memory_backend();
  {
    auto lease = a->lock();
    ASSERT_TRUE(lease->execute("CREATE TABLE t (x INTEGER)").has_value());
  }
  auto lease = b->lock();
  // Asks the catalogue and not the table itself: selecting from a missing table would be an error,
  // where this gives a plain 0.
  auto n = lease->query_one("SELECT count(*) FROM sqlite_master WHERE name = 't'", [](SqliteRow& r) { return r.i64(0); });
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0);
}

TEST(SqliteOpen, FileFormsCreateTheDatabaseInWalMode) {
  ScratchDir dir;
  auto absolute = dir / "abs.db";
  // A relative name is resolved against the working directory, so the path is worked out from
  // there to make the file land in the scratch directory.
  auto relative = std::filesystem::relative(dir / "rel.db", std::filesystem::current_path());
  auto uri_file = dir / "uri.db";
  // A connection string and the place where its file must appear, kept apart so that the check
  // does not depend on how the string was parsed.
  struct Case {
    std::string dsn;
    std::filesystem::path file;
  };
  const Case cases[] = {
      {"sqlite://" + absolute.string(), absolute},
      {"sqlite://" + relative.string(), dir / "rel.db"},
      {"sqlite://file:" + uri_file.string() + "?mode=rwc", uri_file},
  };
  ASSERT_TRUE(relative.is_relative());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto backend = SqliteBackend::open(c.dsn, no_migrations());
    ASSERT_TRUE(backend.has_value()) << backend.error().message;
    EXPECT_FALSE((*backend)->in_memory());
    expect_boot_settings(**backend, "wal");
    EXPECT_TRUE(std::filesystem::exists(c.file));
  }
}

TEST(SqliteOpen, UriParametersAreHonoured) {
  ScratchDir dir;
  auto file = dir / "ro.db";
  {
    // The file and its table are made by an ordinary open first, since mode=ro creates nothing.
    // The block closes this backend before the read-only one opens.
    auto backend = SqliteBackend::open("sqlite://" + file.string(), no_migrations());
    ASSERT_TRUE(backend.has_value());
    ASSERT_TRUE((*backend)->lock()->execute("CREATE TABLE t (x INTEGER)").has_value());
  }
  auto backend = SqliteBackend::open("sqlite://file:" + file.string() + "?mode=ro", no_migrations());
  ASSERT_TRUE(backend.has_value()) << backend.error().message;
  auto lease = (*backend)->lock();
  // Table t exists, so a missing table cannot be what stops this INSERT; the code below pins the
  // reason to the read-only mode.
  auto write = lease->execute("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().primary_code, SQLITE_READONLY);

  // A URI naming a shared in-memory database is opened as such, not as a file called "file:...".
  auto mem = SqliteBackend::open("sqlite://file:quarn_uri_mem?mode=memory&cache=shared", no_migrations());
  ASSERT_TRUE(mem.has_value()) << mem.error().message;
  // Both names are relative: a misread URI would have left its file in the working directory,
  // named with or without the parameters.
  EXPECT_FALSE(std::filesystem::exists("file:quarn_uri_mem?mode=memory&cache=shared"));
  EXPECT_FALSE(std::filesystem::exists("quarn_uri_mem"));
}

TEST(SqliteOpen, UnusableTargetsFailWithTheOpenText) {
  ScratchDir dir;
  auto garbage = dir / "garbage.db";
  {
    // The file must have content, because SQLite takes an empty file for a new database. The block
    // closes the stream, so the bytes are on disk before the open.
    std::ofstream out(garbage, std::ios::binary);
    out << std::string(8192, 'x');
  }
  std::filesystem::create_directories(dir / "a-directory");
  struct Case {
    std::string dsn;
    std::string text;
  };
  // SQLite creates a missing file but not a missing directory, hence the first case. The last one
  // names the garbage file too, yet fails on its mode: the URI is judged before the content is
  // read.
  const Case cases[] = {
      {"sqlite://" + (dir / "missing" / "x.db").string(), "sqlite open: unable to open database file"},
      {"sqlite://" + (dir / "a-directory").string(), "sqlite open: unable to open database file"},
      {"sqlite://" + garbage.string(), "sqlite open: file is not a database"},
      {"sqlite://", "sqlite open: connection string names no database file"},
      {"mysql://x", "sqlite open: connection string does not begin with \"sqlite://\""},
      {"sqlite://file:" + garbage.string() + "?mode=bogus", "sqlite open: no such access mode: bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto backend = SqliteBackend::open(c.dsn, no_migrations());
    ASSERT_FALSE(backend.has_value());
    EXPECT_EQ(backend.error().message, c.text);
  }
}

TEST(SqliteOpen, ADatabaseLockedByAnotherWriterFailsAfterTheBusyWait) {
  ScratchDir dir;
  auto file = dir / "locked.db";
  // A plain SQLite handle plays the other writer, so the lock is held outside the backend under
  // test.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
  // A rollback-journal database under an exclusive lock: nobody else may even read it.
  ASSERT_EQ(sqlite3_exec(holder, "CREATE TABLE t (x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  SqliteOpenOptions options = no_migrations();
  // Replaces the default wait of 30000 ms, which the open below would otherwise sit through before
  // failing.
  options.busy_timeout_ms = 20;
  auto backend = SqliteBackend::open("sqlite://" + file.string(), options);
  ASSERT_FALSE(backend.has_value());
  EXPECT_EQ(backend.error().message, "sqlite open: database is locked");

  // Once the holder lets go, the same database opens.
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  // The holder is finished before the second open, which finds a database in rollback-journal mode
  // with table t in it and must still succeed, now with the default wait.
  sqlite3_close(holder);
  auto again = SqliteBackend::open("sqlite://" + file.string(), no_migrations());
  ASSERT_TRUE(again.has_value()) << again.error().message;
}

}  // namespace
}  // namespace quarn::store
