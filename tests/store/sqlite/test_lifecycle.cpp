// The connection's life: leases that let go inside a transaction, a child process after fork, and close.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "sqlite_test_support.hpp"

namespace quarn::store {
namespace {

using testing::memory_backend;
using testing::ScratchDir;

TEST(SqliteLifecycle, ALeaseReleasedInsideATransactionRollsItBack) {
  auto backend = memory_backend();
  {
    auto lease = backend->lock();
    ASSERT_TRUE(lease->execute("CREATE TABLE t (x INTEGER)").has_value());
    auto tx = lease->begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(lease->execute("INSERT INTO t VALUES (1)").has_value());
    lease->unlock();  // before the transaction is dropped
    EXPECT_FALSE(tx->commit().has_value());
  }
  auto lease = backend->lock();
  EXPECT_FALSE(lease->in_transaction());
  EXPECT_EQ(lease->query_one("SELECT count(*) FROM t", [](SqliteRow& r) { return r.i64(0); }).value(), 0);

  // A transaction opened by hand and left open is not inherited by the next holder either.
  ASSERT_TRUE(lease->execute("BEGIN").has_value());
  ASSERT_TRUE(lease->execute("INSERT INTO t VALUES (2)").has_value());
  lease->unlock();
  auto next = backend->lock();
  EXPECT_FALSE(next->in_transaction());
  EXPECT_EQ(next->query_one("SELECT count(*) FROM t", [](SqliteRow& r) { return r.i64(0); }).value(), 0);
}

TEST(SqliteLifecycle, AChildAfterForkLeavesTheParentsConnectionAlone) {
  ScratchDir dir;
  SqliteOpenOptions options;
  options.migrations = std::span<const EmbeddedMigration>();
  auto opened = SqliteBackend::open("sqlite://" + (dir / "fork.db").string(), options);
  ASSERT_TRUE(opened.has_value());
  auto backend = *opened;
  ASSERT_TRUE(backend->lock()->execute("CREATE TABLE t (x INTEGER)").has_value());

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto conn = backend->connection();
    conn->abandon_after_fork();
    auto refused = conn->lock();
    int code = refused.has_value() ? 2 : (refused.error().message == "sqlite connection belongs to the parent process" ? 0 : 3);
    conn.reset();
    backend.reset();  // closes nothing
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto lease = backend->lock();
  ASSERT_TRUE(lease.has_value());
  EXPECT_TRUE(lease->execute("INSERT INTO t VALUES (1)").has_value());
}

TEST(SqliteLifecycle, CloseWaitsForTheHolderThenRefusesEveryLaterLease) {
  ScratchDir dir;
  SqliteOpenOptions options;
  options.migrations = std::span<const EmbeddedMigration>();
  const std::string file = (dir / "close.db").string();
  auto opened = SqliteBackend::open("sqlite://" + file, options);
  ASSERT_TRUE(opened.has_value());
  auto backend = *opened;
  std::atomic<bool> closed{false};
  std::thread closer;
  {
    auto lease = backend->lock();
    ASSERT_TRUE(lease->execute("CREATE TABLE t (x INTEGER)").has_value());
    closer = std::thread([&] {
      backend->connection()->close();
      closed = true;
    });
    // The holder finishes its work first: close waits for the lease.
    ASSERT_TRUE(lease->execute("INSERT INTO t VALUES (1)").has_value());
    EXPECT_FALSE(closed.load());
  }
  closer.join();
  EXPECT_TRUE(closed.load());
  auto refused = backend->lock();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "sqlite connection is closed");
  backend->connection()->close();  // a second close does nothing
  // The last close checkpointed the log into the file and removed it.
  EXPECT_FALSE(std::filesystem::exists(file + "-wal"));
  backend.reset();
  auto again = SqliteBackend::open("sqlite://" + file, options);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->lock()->query_one("SELECT count(*) FROM t", [](SqliteRow& r) { return r.i64(0); }).value(), 1);
}

}  // namespace
}  // namespace quarn::store
