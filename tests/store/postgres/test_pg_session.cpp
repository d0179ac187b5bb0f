// The PostgreSQL session: statements, decoders of the three kinds, the "<op>: <message>" wording,
// transactions, run-time parameter lists, checkout failures and the dialect's binders.
#include "pg_test_env.hpp"
#include "store/postgres/session.hpp"

namespace quarn::store::pg {
namespace {

using testing::PgTest;

// Runs a typed session over a pooled PostgreSQL connection and checks what each verb returns and
// how its failures are worded. A test checks out a session, runs statements under an operation
// name, and gets either decoded rows or an error of the family the session was instantiated with.
// The family's static factories build errors from client failures, while errors the test creates
// itself must come through unchanged; the `kind` field tells the two apart. The fixture creates
// one `items` table through a two-client pool before each test, and the tests insert the rows they
// need.
struct TestError {
  std::string kind;
  std::string text;
  // The session's default mapping goes through this factory, so a `kind` of "backend" marks a
  // failure that came from the client library or the server.
  static TestError backend(std::string message) { return {"backend", std::move(message)}; }
  // Used by the tests for errors of their own, so "other" in a result shows that the session did
  // not remap it.
  static TestError other(std::string message) { return {"other", std::move(message)}; }
};

using Session = PgSession<TestError>;

struct Item {
  std::int64_t id;
  std::string name;
  std::optional<std::string> note;
};

// The plainest decoder, returning a bare value. It dereferences each column without a check, so
// the statement must select id, name and note with matching types.
Item read_item(const PgRow& row) { return Item{*row.i64("id"), *row.text("name"), *row.opt_text("note")}; }

class PgSessionTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A fatal assertion or skip in the base SetUp only returns from that function, so it has to be
    // looked for here before config_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    PoolOptions o;
    o.max_size = 2;
    auto p = PgPool::create(config_, std::move(o));
    ASSERT_TRUE(p);
    pool_ = *p;
    // This session's client goes back to the pool when SetUp returns, so a test starts with both
    // clients available.
    auto s = Session::checkout(*pool_);
    ASSERT_TRUE(s);
    auto r = s->conn().batch_execute(
        "CREATE TABLE items (id bigint PRIMARY KEY, name text NOT NULL, note text, at timestamptz, doc jsonb, "
        "raw bytea)");
    ASSERT_TRUE(r) << r.error().display;
  }
  void TearDown() override {
    // The pool goes before the base teardown, in reverse order of SetUp; it is null when SetUp
    // stopped early.
    if (pool_) pool_->close();
    pool_.reset();
    PgTest::TearDown();
  }
  std::shared_ptr<PgPool> pool_;
};

TEST_F(PgSessionTest, ExecOneAndAllReadWhatWasWritten) {
  auto s = Session::checkout(*pool_);
  ASSERT_TRUE(s);
  // An empty optional binds as SQL NULL, and the result is the number of affected rows.
  auto n = s->exec("insert", "INSERT INTO items (id, name, note) VALUES ($1, $2, $3)", std::int64_t{1},
                   std::string("a"), std::optional<std::string>());
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(*n, 1u);
  ASSERT_TRUE(s->exec("insert", "INSERT INTO items (id, name, note) VALUES ($1, $2, $3)", std::int64_t{2}, "b",
                      std::optional<std::string>("x")));

  auto one = s->one("get", "SELECT id, name, note FROM items WHERE id = $1", read_item, std::int64_t{2});
  ASSERT_TRUE(one) << one.error().text;
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->name, "b");
  EXPECT_EQ((*one)->note, "x");

  // No matching row is a success for one(): the outer result holds, and the optional inside it is
  // empty.
  auto none = s->one("get", "SELECT id, name, note FROM items WHERE id = $1", read_item, std::int64_t{9});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // For required() the same empty answer is a failure, worded with the operation name and the
  // row-count text.
  auto needed = s->required("need", "SELECT id, name, note FROM items WHERE id = $1", read_item, std::int64_t{9});
  ASSERT_FALSE(needed);
  EXPECT_EQ(needed.error().text, "need: " + std::string(kRowCountText));
  auto found = s->required("need", "SELECT id, name, note FROM items WHERE id = $1", read_item, std::int64_t{1});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "a");

  auto all = s->all("list", "SELECT id, name, note FROM items ORDER BY id", read_item);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].name, "a");
  EXPECT_FALSE((*all)[0].note.has_value());

  // A run-time list stands for all the parameters.
  std::vector<PgParam> params;
  params.push_back(int8(1));
  // The vector takes the place of the separate arguments, so its first element is $1; only id 2 is
  // greater than 1.
  auto listed = s->all("list", "SELECT id, name, note FROM items WHERE id > $1", read_item, params);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, 2);
}

TEST_F(PgSessionTest, AllAfreshReadsATableWhoseColumnsChangedTypeSinceTheLastRead) {
  // One text, one connection: a kept plan is refused once the table's result types changed; a
  // statement planned for its run reads the table as it is now.
  auto s = Session::checkout(*pool_);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->exec("insert", "INSERT INTO items (id, name) VALUES (1, 'a')"));
  constexpr std::string_view kSql = "SELECT id, name FROM items";
  auto read_name = [](const PgRow& row) { return *row.text("name"); };
  // The second round runs the kept statement again, with a freshly planned run of the same text in
  // between, to show that neither disturbs the other.
  for (int round = 0; round < 2; ++round) {
    auto kept = s->all("read kept", kSql, read_name);
    ASSERT_TRUE(kept) << kept.error().text;
    auto fresh = s->all_afresh("read afresh", kSql, read_name);
    ASSERT_TRUE(fresh) << fresh.error().text;
    EXPECT_EQ(*fresh, std::vector<std::string>{"a"});
  }
  // Going from text to varchar(20) changes the type the statement returns but leaves the stored
  // 'a' as it was, so only the plan can cause a failure.
  ASSERT_TRUE(s->conn().batch_execute("ALTER TABLE items ALTER COLUMN name TYPE varchar(20)"));
  auto kept = s->all("read kept", kSql, read_name);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text, "read kept: db error: ERROR: cached plan must not change result type");
  // The fresh reads work right after the refused one, on the same connection, and go on working
  // when repeated.
  for (int round = 0; round < 2; ++round) {
    auto fresh = s->all_afresh("read afresh", kSql, read_name);
    ASSERT_TRUE(fresh) << fresh.error().text;
    EXPECT_EQ(*fresh, std::vector<std::string>{"a"});
  }
  // Its failures read as every other verb's, and nothing of it stays in the statement cache.
  const std::size_t cached = s->conn().cached_statements();
  auto missing = s->all_afresh("read afresh", "SELECT nothing FROM items", read_name);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "read afresh: db error: ERROR: column \"nothing\" does not exist");
  EXPECT_EQ(s->conn().cached_statements(), cached);
}

TEST_F(PgSessionTest, FailuresReadOpColonDisplay) {
  auto s = Session::checkout(*pool_);
  ASSERT_TRUE(s);
  struct Case {
    const char* op;
    const char* sql;
    // Only the start is compared, because the server's message goes on with details such as the
    // relation name.
    std::string want_prefix;
  };
  const Case cases[] = {
      {"list_things", "SELECT nope FROM items", "list_things: db error: ERROR: column \"nope\" does not exist"},
      {"insert item", "INSERT INTO items (id) VALUES (1)",
       "insert item: db error: ERROR: null value in column \"name\""},
  };
  // Each statement runs outside a transaction, so a failure leaves the session usable for the next
  // case.
  for (const Case& c : cases) {
    auto r = s->exec(c.op, c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().kind, "backend");
    // Searching backwards from position 0 can match only at the very start, so 0 means that the
    // text begins with the prefix.
    EXPECT_EQ(r.error().text.rfind(c.want_prefix, 0), 0u) << r.error().text;
  }
  // More than one row for one(): the client's row-count failure under the op.
  ASSERT_TRUE(s->exec("insert", "INSERT INTO items (id, name) VALUES (1, 'a'), (2, 'b')"));
  auto many = s->one("pick", "SELECT id, name, note FROM items", read_item);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text, "pick: " + std::string(kRowCountText));
}

TEST_F(PgSessionTest, DecoderErrorsFamilyPassesClientIsMapped) {
  auto s = Session::checkout(*pool_);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->exec("insert", "INSERT INTO items (id, name) VALUES (1, 'a')"));
  // A decoder that returns the family's own error type has its error handed on untouched, without
  // the operation name.
  auto family = s->one("get", "SELECT id FROM items", [](const PgRow&) -> Result<int, TestError> {
    return fail(TestError::other("bad row"));
  });
  ASSERT_FALSE(family);
  EXPECT_EQ(family.error().kind, "other");
  EXPECT_EQ(family.error().text, "bad row");
  // This decoder returns the client's result type instead. Reading a text column as an integer
  // fails there, and the session turns that into a family error with the operation in front.
  auto client = s->all("list", "SELECT name FROM items", [](const PgRow& row) { return row.i64("name"); });
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, "backend");
  EXPECT_EQ(client.error().text.rfind("list: decode column name: ", 0), 0u) << client.error().text;
}

TEST_F(PgSessionTest, EachFoldsRowsAndStopsAtTheFirstFailure) {
  auto s = Session::checkout(*pool_);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->exec("insert", "INSERT INTO items (id, name) VALUES (1, 'a'), (2, 'b'), (3, 'c')"));
  std::int64_t sum = 0;
  // A callback that returns nothing cannot stop the scan; the rows with ids 2 and 3 are added up
  // to 5.
  auto folded = s->each("sum", "SELECT id FROM items WHERE id >= $1",
                        [&](const PgRow& r) { sum += *r.i64("id"); }, std::int64_t{2});
  ASSERT_TRUE(folded);
  EXPECT_EQ(sum, 5);
  int seen = 0;
  // Fails on the second of three rows, so `seen` would end at 3 if the remaining rows were still
  // delivered.
  auto family = s->each("scan", "SELECT id FROM items ORDER BY id", [&](const PgRow&) -> Result<void, TestError> {
    if (++seen == 2) return fail(TestError::other("stop"));
    return {};
  });
  ASSERT_FALSE(family);
  EXPECT_EQ(family.error().text, "stop");
  EXPECT_EQ(seen, 2);
  // A client error from the callback is worded with the operation name, just as it is for a
  // decoder.
  auto client = s->each("scan", "SELECT name FROM items", [](const PgRow& r) -> Result<void, PgError> {
    auto v = r.i64("name");
    if (!v) return fail(std::move(v.error()));
    return {};
  });
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text.rfind("scan: decode column name: ", 0), 0u) << client.error().text;
}

TEST_F(PgSessionTest, PlainTextFamilyGetsTheWordingItself) {
  // With a plain string as the family there are no factories to call, so the worded message itself
  // is the error.
  auto s = PgSession<std::string>::checkout(*pool_);
  ASSERT_TRUE(s);
  auto r = s->exec("list tenants", "SELECT nope FROM items");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("list tenants: db error: ERROR: ", 0), 0u) << r.error();
}

TEST_F(PgSessionTest, CustomMapperSeesOpAndCause) {
  // A mapper given at checkout replaces the default wording completely, so it has to put the
  // operation into the text itself.
  auto s = Session::checkout(*pool_, [](const PgFailure& f) {
    return TestError::other("[" + std::string(f.op) + "] " + f.cause.sqlstate);
  });
  ASSERT_TRUE(s);
  // Both rows carry id 1, so a single statement breaks the primary key, which PostgreSQL reports
  // as 23505.
  auto r = s->exec("twice", "INSERT INTO items (id, name) VALUES (1, 'a'), (1, 'b')");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "[twice] 23505");
}

TEST_F(PgSessionTest, TransactionCommitsOnSuccessAndRollsBackOnFailure) {
  auto s = Session::checkout(*pool_);
  ASSERT_TRUE(s);
  auto ok = s->transaction("tx", [](Session& t) -> Result<void, TestError> {
    auto r = t.exec("insert", "INSERT INTO items (id, name) VALUES (1, 'a')");
    if (!r) return fail(std::move(r.error()));
    return {};
  });
  ASSERT_TRUE(ok) << ok.error().text;
  // The insert succeeds, so it is the body's returned error alone that causes the rollback. That
  // error reaches the caller without the "tx" prefix.
  auto bad = s->transaction("tx", [](Session& t) -> Result<void, TestError> {
    auto r = t.exec("insert", "INSERT INTO items (id, name) VALUES (2, 'b')");
    if (!r) return fail(std::move(r.error()));
    return fail(TestError::other("changed my mind"));
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "changed my mind");
  EXPECT_EQ(s->conn().tx_state(), PgConnection::TxState::Idle);
  auto count = s->one("count", "SELECT COUNT(*)::bigint AS n FROM items", [](const PgRow& r) { return r.i64("n"); });
  ASSERT_TRUE(count);
  // Row 1 was committed and row 2 rolled back; a count of 2 would mean that the failed body had
  // been committed.
  EXPECT_EQ(**count, 1);
  // A failed statement aborts the transaction: COMMIT then reports an error, under the commit op.
  auto aborted = s->transaction("begin tx", "commit tx", [](Session& t) -> Result<void, TestError> {
    (void)t.exec("bad", "SELECT nope FROM items");
    return {};
  });
  // The body dropped the statement's error and returned success, so this failure comes from the
  // commit step and carries the second of the two names.
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().text.rfind("commit tx: ", 0), 0u) << aborted.error().text;
}

// A family with a transient kind: the default mapper gives it a lock fault.
struct RetryError {
  std::string kind;
  std::string text;
  static RetryError backend(std::string message) { return {"backend", std::move(message)}; }
  static RetryError transient(std::string message) { return {"transient", std::move(message)}; }
};

// A transaction the server aborts for a lock fault (a deadlock it broke, a serialization failure)
// is rolled back and run again, a bounded number of times; any other failure ends it at once. The
// last lock fault reaches the family as its transient error, and only the run that committed left
// its rows.
TEST_F(PgSessionTest, TransactionRunsAgainAfterALockFault) {
  using RetrySession = PgSession<RetryError>;
  constexpr int kAll = RetrySession::kLockFaultAttempts;
  {
    auto s = Session::checkout(*pool_);
    ASSERT_TRUE(s);
    // The function raises whatever SQLSTATE it is given, so a lock fault can be produced at will
    // without making real sessions collide.
    auto made = s->conn().batch_execute(
        "CREATE FUNCTION planted_fault(code text) RETURNS void LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'planted %', code USING ERRCODE = code; END $$");
    ASSERT_TRUE(made) << made.error().display;
  }
  struct Case {
    const char* code;
    int faults;    // the first runs that meet the fault
    bool ignored;  // the body goes on as if the statement had not failed
    int runs;      // the runs the transaction gets
    const char* kind;  // the family error's kind, empty for success
  };
  // With one fault the first run fails and the second commits, which makes 2 runs. With kAll - 1
  // faults the last permitted run still succeeds, while 1000 faults outlast the limit. The unique
  // violation is no lock fault, so it gets a single run.
  const Case cases[] = {
      {"40P01", 1, false, 2, ""},
      {"40001", kAll - 1, false, kAll, ""},
      {"40P01", 1000, false, kAll, "transient"},
      {"40001", 1, true, 2, ""},  // COMMIT refuses the aborted run; it is run again all the same
      {"23505", 1, false, 1, "backend"},
  };
  // Counts the cases that should succeed. Each one may leave exactly one row, however many runs it
  // needed.
  std::int64_t committed = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.code) + " x" + std::to_string(c.faults));
    auto s = RetrySession::checkout(*pool_);
    ASSERT_TRUE(s);
    int runs = 0;
    auto r = s->transaction("tx", [&](RetrySession& t) -> Result<int, RetryError> {
      ++runs;
      // The key is built from the case and the run, for example 102 for case 1 in run 2, so no run
      // can hit a key clash that would hide the planted fault.
      auto w = t.exec("insert", "INSERT INTO items (id, name) VALUES ($1, 'x')",
                      static_cast<std::int64_t>(i * 100 + static_cast<std::size_t>(runs)));
      if (!w) return fail(std::move(w.error()));
      if (runs <= c.faults) {
        auto f = t.exec("fault", "SELECT planted_fault($1)", c.code);
        // With `ignored` set the error is dropped and the body returns success, so the fault has
        // to be recognised when the aborted transaction is committed.
        if (!f && !c.ignored) return fail(std::move(f.error()));
      }
      // Returning the run number lets the caller check that the value handed back comes from the
      // run that committed.
      return runs;
    });
    EXPECT_EQ(runs, c.runs);
    if (*c.kind == '\0') {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, c.runs);
      ++committed;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.kind);
      // The last fault keeps the name of the statement that met it, "fault", and not that of the
      // transaction.
      EXPECT_EQ(r.error().text, std::string("fault: db error: ERROR: planted ") + c.code);
    }
    EXPECT_EQ(s->conn().tx_state(), PgConnection::TxState::Idle);
  }
  auto s = Session::checkout(*pool_);
  ASSERT_TRUE(s);
  auto count = s->one("count", "SELECT COUNT(*)::bigint AS n FROM items", [](const PgRow& r) { return r.i64("n"); });
  ASSERT_TRUE(count);
  // Three of the five cases succeed, so three rows are expected; a row surviving from a
  // rolled-back run would raise the count.
  EXPECT_EQ(**count, committed);
}

TEST_F(PgSessionTest, PipelineAnswersEveryStatementAndWordsTheFailedOne) {
  auto s = Session::checkout(*pool_);
  ASSERT_TRUE(s);
  const PgParam one[] = {int8(1), text("a")};
  const PgParam two[] = {int8(2), text("b")};
  const PgPipelineStatement writes[] = {{"BEGIN", {}},
                                        {"INSERT INTO items (id, name) VALUES ($1, $2)", one},
                                        {"INSERT INTO items (id, name) VALUES ($1, $2)", two},
                                        {"SELECT COUNT(*)::bigint AS n FROM items", {}},
                                        {"COMMIT", {}}};
  // The answers come back in statement order: index 1 is the first insert and index 3 the count,
  // which already sees both inserts of its own transaction.
  auto done = s->pipeline("write items", writes);
  ASSERT_TRUE(done) << done.error().text;
  ASSERT_EQ(done->size(), 5u);
  EXPECT_EQ((*done)[1].affected(), 1u);
  EXPECT_EQ(*(*done)[3][0].i64("n"), 2);

  // The second insert repeats a key: the op named for that statement words the failure, and the
  // transaction the flight opened is rolled back (the first insert is gone too).
  const PgParam three[] = {int8(3), text("c")};
  // Id 1 was committed by the first flight, so inserting `one` again fails at index 2, after the
  // insert of id 3 has succeeded.
  const PgPipelineStatement clash[] = {{"BEGIN", {}},
                                       {"INSERT INTO items (id, name) VALUES ($1, $2)", three},
                                       {"INSERT INTO items (id, name) VALUES ($1, $2)", one},
                                       {"COMMIT", {}}};
  // The callback receives the failed statement's index and returns an operation name. A wrong
  // index would show up as "other" in the text.
  auto named = s->pipeline(clash, [](std::size_t i, const PgError&) {
    return i == 2 ? std::string("insert item ") + std::to_string(i) : std::string("other");
  });
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().kind, "backend");
  EXPECT_EQ(named.error().text.rfind("insert item 2: ", 0), 0u) << named.error().text;
  EXPECT_NE(named.error().text.find("duplicate key"), std::string::npos) << named.error().text;
  EXPECT_EQ(s->conn().tx_state(), PgConnection::TxState::Idle);
  auto count =
      s->required("count", "SELECT COUNT(*)::bigint AS n FROM items", [](const PgRow& r) { return r.i64("n"); });
  ASSERT_TRUE(count);
  // Still the two rows of the first flight; id 3 went with the rollback.
  EXPECT_EQ(*count, 2);

  // A family error answered for the failure is passed on as it is.
  auto own = s->pipeline(clash, [](std::size_t i, const PgError& e) {
    return TestError::other(std::to_string(i) + (e.is("23505") ? " unique" : " ?"));
  });
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().kind, "other");
  EXPECT_EQ(own.error().text, "2 unique");
}

TEST_F(PgSessionTest, RequiredUnlessAnswersTheRefusalItAccepts) {
  auto s = Session::checkout(*pool_);
  ASSERT_TRUE(s);
  // RETURNING makes the insert yield the stored row, which this verb needs for its decoder.
  constexpr const char* kInsert = "INSERT INTO items (id, name) VALUES ($1, $2) RETURNING id, name, note";
  // Decides which server errors count as an expected answer instead of a failure; here only a
  // unique violation does.
  const auto key_clash = [](const PgError& e) { return e.sqlstate == "23505"; };

  // Success holds a variant: index 0 is the decoded row, index 1 the client error that the test
  // accepted.
  auto stored = s->required_unless("insert", kInsert, key_clash, read_item, std::int64_t{1}, "a");
  ASSERT_TRUE(stored) << stored.error().text;
  ASSERT_EQ(stored->index(), 0u);
  EXPECT_EQ(std::get<0>(*stored).name, "a");

  // The clash the test accepts is answered, with the client's own text; nothing was written.
  auto clash = s->required_unless("insert", kInsert, key_clash, read_item, std::int64_t{1}, "b");
  ASSERT_TRUE(clash) << clash.error().text;
  ASSERT_EQ(clash->index(), 1u);
  EXPECT_EQ(std::get<1>(*clash).display.rfind("db error: ERROR: duplicate key value violates unique constraint", 0),
            0u)
      << std::get<1>(*clash).display;
  // Reading on the same session shows that the accepted refusal left it usable and the first row
  // unchanged.
  auto kept = s->required("get", "SELECT id, name, note FROM items WHERE id = $1", read_item, std::int64_t{1});
  ASSERT_TRUE(kept) << kept.error().text;
  EXPECT_EQ(kept->name, "a");

  // Any other failure is the step's, worded "<op>: <message>"; so is a statement that yields no row.
  auto other =
      s->required_unless("insert", kInsert, key_clash, read_item, std::int64_t{2}, std::optional<std::string>());
  // The empty name binds as NULL and breaks the NOT NULL constraint, whose SQLSTATE is not the one
  // key_clash accepts.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text.rfind("insert: db error: ERROR: null value in column \"name\"", 0), 0u)
      << other.error().text;
  // ON CONFLICT DO NOTHING swallows the clash, so there is no error for key_clash to judge. The
  // statement succeeds with no row, and that is what fails.
  auto none = s->required_unless("insert", "INSERT INTO items (id, name) VALUES ($1, $2) ON CONFLICT DO NOTHING "
                                           "RETURNING id, name, note",
                                 key_clash, read_item, std::int64_t{1}, "c");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "insert: " + std::string(kRowCountText));
}

TEST_F(PgSessionTest, CheckoutFailuresAreMapped) {
  // Closing the pool while a client is out must not hold up later checkouts; they are refused at
  // once.
  auto held = Session::checkout(*pool_);
  ASSERT_TRUE(held);
  pool_->close();
  auto closed = Session::checkout(*pool_);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text, "pool: Pool has been closed");
  // The third argument replaces the default operation name "pool"; the mapper comes before it, so
  // it has to be passed explicitly.
  auto named = Session::checkout(*pool_, &backend_failure<TestError, PgError>, "pool get");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().text, "pool get: Pool has been closed");
}

TEST_F(PgSessionTest, BindersStoreTimesJsonAndBytes) {
  auto s = Session::checkout(*pool_);
  ASSERT_TRUE(s);
  // Seconds and nanoseconds, with more digits than a timestamptz can hold, so the loss of
  // precision becomes visible.
  const json::Timestamp t{1700000000, 123456789};
  // The leading zero byte would cut the value short if it were handled as a C string, and 255 is
  // not valid as text.
  const std::vector<std::uint8_t> raw{0, 1, 255};
  ASSERT_TRUE(s->exec("insert", "INSERT INTO items (id, name, at, doc, raw) VALUES (1, 'a', $1, $2, $3)",
                      PgDialect::time(t), PgDialect::json(R"({"a": 1})"), PgDialect::bytes(raw)));
  // Empty optionals go through the same binders and arrive as NULL; `raw` is left out of the
  // column list and so is NULL as well.
  ASSERT_TRUE(s->exec("insert", "INSERT INTO items (id, name, at, doc) VALUES (2, 'b', $1, $2)",
                      PgDialect::time(std::optional<json::Timestamp>()),
                      PgDialect::json(std::optional<std::string>())));
  struct Stored {
    std::optional<Timestamp> at;
    std::optional<Json> doc;
    std::optional<Bytes> raw;
  };
  auto rows = s->all("list", "SELECT at, doc, raw FROM items ORDER BY id", [](const PgRow& r) {
    return Stored{*r.opt_timestamp("at"), *r.opt_json("doc"), *r.get<std::optional<Bytes>>("raw")};
  });
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_EQ(rows->size(), 2u);
  ASSERT_TRUE((*rows)[0].at);
  // Stored at microsecond precision: the nanoseconds below are cut.
  EXPECT_EQ((*rows)[0].at->time_since_epoch().count(), 1700000000123456);
  ASSERT_TRUE((*rows)[0].doc);
  // jsonb does not keep the input text but prints its own form, with a space after the colon. The
  // input is already written that way, so the two compare equal.
  EXPECT_EQ((*rows)[0].doc->text, R"({"a": 1})");
  EXPECT_EQ((*rows)[0].raw, raw);
  EXPECT_FALSE((*rows)[1].at);
  EXPECT_FALSE((*rows)[1].doc);
}

}  // namespace
}  // namespace quarn::store::pg
