// The connection pool: bounded size, waiting checkouts, health checks, rollback on return, error texts.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "pg_test_env.hpp"
#include "store/postgres/pool.hpp"

namespace quarn::store::pg {
namespace {

using testing::PgTest;

// Checks a bounded PostgreSQL connection pool against a live server, comparing what the pool
// reports with the sessions the server really has. Tests build a pool, take a client with get(),
// and give it back by destroying the handle; the next checkout then shows what became of that
// client. Backend pids serve as identity: an equal pid means the same session was reused, a
// different one that it was replaced. Tests with a second thread wait until status() or a step
// counter shows that thread in place before they act, so the order of events is fixed.
class PgPoolTest : public PgTest {
 protected:
  // A `cfg` with empty `options` counts as not given, and the fixture's own config_ is used
  // instead. A refused creation is recorded as a test failure and yields a null pointer.
  std::shared_ptr<PgPool> make_pool(std::size_t max_size, PgConnectConfig cfg = {}) {
    PoolOptions o;
    o.max_size = max_size;
    auto p = PgPool::create(cfg.options.empty() ? config_ : cfg, std::move(o));
    EXPECT_TRUE(p);
    return p ? *p : nullptr;
  }

  // Client sessions open on this test's database, other than the admin's (an autovacuum worker
  // visiting the database is a session of the server's own, not the pool's).
  std::int64_t sessions() {
    // Asks the server rather than the pool, so a session the pool had lost track of would still be
    // counted. A failed query gives -1.
    auto r = admin_->query_one(
        "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = $1 AND backend_type = 'client backend'",
        {text(db_)});
    return r ? *r->i64("n") : -1;
  }

  // Waits until the server has removed a terminated session.
  void await_gone(int pid) {
    // pg_terminate_backend only signals the backend, so its row can linger in pg_stat_activity for
    // a moment. A failed query ends the wait too, so a lost admin connection cannot keep the loop
    // going.
    for (;;) {
      auto r = admin_->query_one("SELECT count(*) AS n FROM pg_stat_activity WHERE pid = $1", {int4(pid)});
      if (!r || *r->i64("n") == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

TEST(PgPoolDefaults, MaximumIsTwicePerLogicalProcessor) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  // Counts the processors this process may run on, not those of the machine: pinned to 4 of 16,
  // the expected maximum is 8.
  EXPECT_EQ(default_max_pool_size(), 2u * static_cast<std::size_t>(CPU_COUNT(&set)));
  EXPECT_EQ(PoolOptions{}.max_size, default_max_pool_size());
}

TEST_F(PgPoolTest, CreateRefusesAnEmptyPool) {
  PoolOptions o;
  o.max_size = 0;
  auto p = PgPool::create(config_, o);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "max_size must be greater than 0");
}

TEST_F(PgPoolTest, ManyCallersShareFewClients) {
  auto pool = make_pool(2);
  std::atomic<int> ok{0}, failed{0};
  std::atomic<std::size_t> max_seen{0};
  std::vector<std::thread> threads;
  // Eight threads with ten checkouts each make the 80 successes expected below.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto c = pool->get();
        if (!c) {
          ++failed;
          continue;
        }
        std::size_t size = pool->status().size;
        // A failed compare_exchange_weak reloads `seen`, so the loop retries only while this
        // thread's size is still the larger one.
        for (std::size_t seen = max_seen.load(); size > seen && !max_seen.compare_exchange_weak(seen, size);) {
        }
        // The short sleep keeps clients busy so that checkouts overlap, and the echoed `i` shows
        // that each answer belongs to its own call.
        auto r = (*c)->query_one("SELECT pg_sleep(0.002), $1::int4 AS v", {int4(i)});
        if (r && *r->i32("v") == i) ++ok; else ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(max_seen.load(), 2u);
  // Returned clients stay open and counted, so the pool is still at its full size once the threads
  // are done.
  EXPECT_EQ(pool->status().size, 2u);
  EXPECT_LE(sessions(), 2);
}

TEST_F(PgPoolTest, CheckoutWaitsForAReturnedClient) {
  auto pool = make_pool(2);
  // Both places are taken here, which leaves the third checkout nothing to do but wait.
  auto a = pool->get();
  auto b = pool->get();
  ASSERT_TRUE(a && b);
  const int pid_b = (*b)->backend_pid();

  std::atomic<int> got_pid{0};
  std::thread waiter([&] {
    auto c = pool->get();
    if (c) got_pid = (*c)->backend_pid();
  });
  while (pool->status().waiting == 0) std::this_thread::yield();
  // The waiter is queued by now and nothing has been returned; 0 means that it has no client yet.
  EXPECT_EQ(got_pid.load(), 0);
  { auto release = std::move(*b); }  // returns b's client
  waiter.join();
  // The same pid shows that the waiter was handed b's live session, not a newly opened one.
  EXPECT_EQ(got_pid.load(), pid_b);
  EXPECT_EQ(pool->status().size, 2u);
}

TEST_F(PgPoolTest, AThreadGetsBackTheClientItGaveBack) {
  auto pool = make_pool(2);
  auto a = pool->get();
  ASSERT_TRUE(a);
  const int mine = (*a)->backend_pid();
  // 1 means the other thread holds its client, 2 that this thread has returned its own. `theirs`
  // can be a plain int because it is read only after the join.
  std::atomic<int> step{0};
  int theirs = 0;
  std::thread other([&] {
    auto b = pool->get();
    if (b) theirs = (*b)->backend_pid();
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
  });  // gives its client back after this thread gave back its own
  while (step.load() != 1) std::this_thread::yield();
  { auto release = std::move(*a); }
  step = 2;
  other.join();
  ASSERT_NE(theirs, 0);
  // The other thread's client went back last; this thread still takes its own again.
  auto again = pool->get();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->backend_pid(), mine);
  EXPECT_EQ(pool->status().size, 2u);
}

struct LeftOpen {
  std::string name;
  std::string statements;  // run on the client before it goes back
};

TEST_F(PgPoolTest, ClientReturnedInsideATransactionIsRolledBack) {
  auto pool = make_pool(1);
  {
    // Created outside any transaction, so the table is committed at once and survives the
    // rollbacks provoked below.
    auto c = pool->get();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->batch_execute("CREATE TABLE pt (v int4)"));
  }
  const LeftOpen cases[] = {
      {"open transaction", "BEGIN; INSERT INTO pt VALUES (1)"},
      {"failed transaction", "BEGIN; INSERT INTO pt VALUES (2)"},  // followed by a failing statement below
      {"read-only transaction", "BEGIN ISOLATION LEVEL SERIALIZABLE; SELECT count(*) FROM pt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pid = 0;
    {
      auto client = pool->get();
      ASSERT_TRUE(client);
      pid = (*client)->backend_pid();
      ASSERT_TRUE((*client)->batch_execute(c.statements));
      // The division by zero puts the transaction into its failed state, where the server refuses
      // ordinary statements until a rollback.
      if (c.name == "failed transaction") {
        ASSERT_FALSE((*client)->execute("SELECT 1 / 0"));
      }
      EXPECT_NE((*client)->tx_state(), PgConnection::TxState::Idle);
    }
    auto again = pool->get();
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->backend_pid(), pid);  // the same session, reused
    EXPECT_EQ((*again)->tx_state(), PgConnection::TxState::Idle);
    // Left in a failed transaction this query would be refused, and a kept insert would make the
    // count 1.
    auto n = (*again)->query_one("SELECT count(*) AS n FROM pt");
    ASSERT_TRUE(n) << n.error().display;
    EXPECT_EQ(*n->i64("n"), 0);
  }
}

TEST_F(PgPoolTest, BrokenClientsAreReplaced) {
  auto pool = make_pool(1);
  struct Case {
    std::string name;
    bool while_checked_out;  // terminated while the caller holds it, rather than while idle in the pool
  };
  const Case cases[] = {{"terminated while idle", false}, {"terminated while checked out", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int old_pid = 0;
    {
      auto client = pool->get();
      ASSERT_TRUE(client);
      old_pid = (*client)->backend_pid();
      if (c.while_checked_out) {
        ASSERT_TRUE(admin_->query_one("SELECT pg_terminate_backend($1)", {int4(old_pid)}));
        await_gone(old_pid);
        // The statement fails on the dead socket, so the client goes back already known to be
        // broken.
        EXPECT_FALSE((*client)->execute("SELECT 1"));
      }
    }
    // The client went back healthy and no caller has used it since, so the next get() has to
    // notice the loss by itself.
    if (!c.while_checked_out) {
      ASSERT_TRUE(admin_->query_one("SELECT pg_terminate_backend($1)", {int4(old_pid)}));
      await_gone(old_pid);
    }
    auto fresh = pool->get();
    ASSERT_TRUE(fresh) << fresh.error().display;
    EXPECT_NE((*fresh)->backend_pid(), old_pid);
    auto r = (*fresh)->query_one("SELECT 1::int4 AS v");
    ASSERT_TRUE(r) << r.error().display;
    // The dead client no longer counts; with a maximum of 1, a slot still held by it would leave
    // no room for the new one.
    EXPECT_EQ(pool->status().size, 1u);
  }
}

TEST_F(PgPoolTest, ClosedPoolRefusesAndWakesWaiters) {
  auto pool = make_pool(1);
  auto held = pool->get();
  ASSERT_TRUE(held);
  std::string waiter_error;
  std::thread waiter([&] {
    auto c = pool->get();
    waiter_error = c ? "got a client" : c.error().display;
  });
  while (pool->status().waiting == 0) std::this_thread::yield();
  // Closing only after the waiter is counted tests the wake-up; closed earlier, the pool would
  // simply refuse a fresh get().
  pool->close();
  waiter.join();
  EXPECT_EQ(waiter_error, "Pool has been closed");

  auto again = pool->get();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, PoolError::Kind::Closed);
  EXPECT_EQ(again.error().display, "Pool has been closed");

  // The retry helper gives up after four attempts and puts that count in front of the last
  // checkout error.
  auto retried = pool_get_with_retry(*pool);
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error(), "pool get (after 4 attempts): Pool has been closed");

  { auto back = std::move(*held); }  // a client coming back to a closed pool is closed
  EXPECT_EQ(pool->status().size, 0u);
}

TEST_F(PgPoolTest, CreationFailuresKeepTheirTextsAndNoPassword) {
  const std::string bad_password = "not-the-password-0123";
  auto cfg = parse_pg_dsn(testing::dsn_with_password(dsn_, bad_password));
  ASSERT_TRUE(cfg);
  auto pool = make_pool(2, *cfg);

  auto c = pool->get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, PoolError::Kind::Create);
  EXPECT_TRUE(c.error().display.starts_with("Error occurred while creating a new object: connection error: "))
      << c.error().display;
  EXPECT_NE(c.error().display.find("password authentication failed"), std::string::npos);
  EXPECT_EQ(c.error().display.find(bad_password), std::string::npos);
  ASSERT_TRUE(c.error().cause.has_value());
  // A failed creation gives its slot back, so repeated failures cannot use up the pool.
  EXPECT_EQ(pool->status().size, 0u);

  auto retried = pool_get_with_retry(*pool);
  ASSERT_FALSE(retried);
  EXPECT_TRUE(retried.error().starts_with(
      "pool get (after 4 attempts): Error occurred while creating a new object: connection error: "))
      << retried.error();
  EXPECT_EQ(retried.error().find(bad_password), std::string::npos);
}

TEST_F(PgPoolTest, PostCreateHookFailureText) {
  PoolOptions o;
  o.max_size = 1;
  o.post_create = [](PgConnection&) -> Result<void, std::string> { return fail(std::string("nope")); };
  auto pool = PgPool::create(config_, o);
  ASSERT_TRUE(pool);
  auto c = (*pool)->get();
  // The hook runs as part of the checkout, so creating the pool succeeds and the failure appears
  // only here.
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display, "`post_create` hook failed: nope");
  EXPECT_EQ((*pool)->status().size, 0u);
}

TEST_F(PgPoolTest, DsnSslmodeIsHonoured) {
  // The throwaway cluster has no TLS: a DSN that requires it must fail rather than fall back to plain TCP.
  auto cfg = parse_pg_dsn(dsn_ + (dsn_.find('?') == std::string::npos ? "?" : "&") + "sslmode=require");
  ASSERT_TRUE(cfg);
  // The option passes parsing and takes effect only when a connection is opened, so the test
  // connects directly, without a pool.
  auto c = PgConnection::open(*cfg);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().display.find("SSL"), std::string::npos) << c.error().display;
}

TEST_F(PgPoolTest, PasswordsAreStoredAsScram) {
  // The server stores the method as a prefix of the password verifier, so a match shows how it was
  // hashed without reading the hash itself.
  auto r = admin_->query_one("SELECT rolpassword LIKE 'SCRAM-SHA-256$%' AS scram FROM pg_authid WHERE rolname = $1",
                             {text(config_.user)});
  ASSERT_TRUE(r) << r.error().display;
  EXPECT_TRUE(*r->boolean("scram"));
}

}  // namespace
}  // namespace quarn::store::pg

namespace quarn::store::pg {
namespace {

TEST_F(PgPoolTest, AChildProcessLeavesTheParentsSessionsAlone) {
  auto pool = make_pool(2);
  auto held = pool->get();
  ASSERT_TRUE(held);
  auto conn = connect();
  ASSERT_NE(conn, nullptr);
  // The child shares the parent's open sockets, so a goodbye message sent from its destructors
  // would end the parent's sessions.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Tear down what was inherited: nothing may reach the server on the parent's sockets.
    conn.reset();
    { auto gone = std::move(*held); }
    // Leaves without running exit handlers or static destructors, so the child does not go on as a
    // second test runner.
    _exit(0);
  }
  int status = 0;
  // Waiting first makes sure the child's teardown is complete before the parent tries its
  // sessions.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto a = conn->query_one("SELECT 1::int4 AS v");
  ASSERT_TRUE(a) << a.error().display;
  auto b = (*held)->query_one("SELECT 2::int4 AS v");
  ASSERT_TRUE(b) << b.error().display;
  EXPECT_EQ(*b->i32("v"), 2);
}

TEST_F(PgPoolTest, StatementCacheStaysBounded) {
  auto pool = make_pool(1);
  auto c = pool->get();
  ASSERT_TRUE(c);
  const int n = static_cast<int>(PgConnection::kStatementCacheLimit) + 20;
  for (int i = 0; i < n; ++i) {
    // The number is part of the text, so every round is a new statement to cache; as a parameter
    // it would reuse a single one.
    auto r = (*c)->query_one("SELECT " + std::to_string(i) + "::int4 AS v");
    ASSERT_TRUE(r) << r.error().display;
    ASSERT_EQ(*r->i32("v"), i);
  }
  EXPECT_LE((*c)->cached_statements(), PgConnection::kStatementCacheLimit);
  // Statements stay cached across checkouts of the same client.
  const std::size_t before = (*c)->cached_statements();
  { auto back = std::move(*c); }
  auto again = pool->get();
  ASSERT_TRUE(again);
  // With a pool of one this is the same client, so an equal count means that the clean-up on
  // return kept the prepared statements.
  EXPECT_EQ((*again)->cached_statements(), before);
}

}  // namespace
}  // namespace quarn::store::pg
