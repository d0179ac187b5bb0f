// The SQLite session: statements, decoders of the three kinds, the "<op>: <message>" wording,
// transactions, run-time parameter lists and the dialect's binders.
#include <gtest/gtest.h>

#include <functional>

#include "sqlite_test_support.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::store {
namespace {

// A family error as the stores have them: a kind and a text.
struct TestError {
  std::string kind;
  std::string text;
  static TestError backend(std::string message) { return {"backend", std::move(message)}; }
  static TestError other(std::string message) { return {"other", std::move(message)}; }
};

using Session = SqliteSession<TestError>;

struct Item {
  std::int64_t id;
  std::string name;
  std::optional<std::string> note;
};

Item read_item(SqliteRow& row) { return Item{*row.i64(0), *row.text(1), *row.opt_text(2)}; }

class SqliteSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = testing::memory_backend();
    ASSERT_NE(backend_, nullptr);
    auto s = Session::lock(*backend_, "setup");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->exec(store::StepNames::same("create"),
                        "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, note TEXT, "
                        "at TEXT, doc TEXT, raw BLOB)"));
  }
  std::shared_ptr<SqliteBackend> backend_;
};

TEST_F(SqliteSessionTest, ExecOneAndAllReadWhatWasWritten) {
  auto s = Session::lock(*backend_, "op");
  ASSERT_TRUE(s);
  auto n = s->exec(store::StepNames::same("insert"), "INSERT INTO items (id, name, note) VALUES (?1, ?2, ?3)", 1,
                   std::string("a"), std::optional<std::string>());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  ASSERT_TRUE(s->exec(store::StepNames::same("insert"), "INSERT INTO items (id, name, note) VALUES (?1, ?2, ?3)", 2,
                      "b", std::optional<std::string>("x")));

  auto one = s->one(store::StepNames::same("get"), "SELECT id, name, note FROM items WHERE id = ?1", read_item, 2);
  ASSERT_TRUE(one);
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((*one)->name, "b");
  EXPECT_EQ((*one)->note, "x");

  auto none = s->one(store::StepNames::same("get"), "SELECT id, name, note FROM items WHERE id = ?1", read_item, 9);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto needed =
      s->required(store::StepNames::same("need"), "SELECT id, name, note FROM items WHERE id = ?1", read_item, 9);
  ASSERT_FALSE(needed);
  EXPECT_EQ(needed.error().text, "need: Query returned no rows");
  auto found = s->required(store::StepNames::same("need"), "SELECT id, name, note FROM items WHERE id = ?1", read_item, 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "a");

  auto all = s->all(store::StepNames::same("list"), "SELECT id, name, note FROM items ORDER BY id", read_item);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].name, "a");
  EXPECT_FALSE((*all)[0].note.has_value());

  // A run-time list stands for all the parameters.
  std::vector<SqlValue> values{SqlValue(std::int64_t{1})};
  auto listed =
      s->all(store::StepNames::same("list"), "SELECT id, name, note FROM items WHERE id > ?1", read_item, values);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, 2);
}

TEST_F(SqliteSessionTest, FailuresReadOpColonMessage) {
  auto s = Session::lock(*backend_, "op");
  ASSERT_TRUE(s);
  struct Case {
    const char* op;
    const char* sql;
    std::string want;
  };
  const Case cases[] = {
      {"list_things", "SELECT nope FROM items", "list_things: no such column: nope"},
      {"insert item", "INSERT INTO items (id) VALUES (1)", "insert item: NOT NULL constraint failed: items.name"},
  };
  for (const Case& c : cases) {
    auto r = s->exec(store::StepNames::same(c.op), c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().kind, "backend");
    EXPECT_EQ(r.error().text, c.want);
  }
  // An empty op leaves the message alone.
  auto bare = s->exec(store::StepNames::same(""), "SELECT nope FROM items");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text, "no such column: nope");
}

// A statement whose steps after the first row have a name of its own: a failure at the first row's
// step keeps the row name, one at any later step (all() and each() alike) the later name. abs() of
// the smallest integer overflows when that row is stepped to.
TEST_F(SqliteSessionTest, StepsAfterTheFirstRowFailUnderTheirOwnName) {
  auto s = Session::lock(*backend_, "op");
  ASSERT_TRUE(s);
  constexpr StepNames kSteps = StepNames{"read prepare", "read query", "read next"}.then("read next2");
  const auto read_i64 = [](SqliteRow& row) { return row.i64(0); };
  struct Case {
    const char* failing_row;
    std::string want;
  };
  const Case cases[] = {
      {"1", "read next: integer overflow"},
      {"2", "read next2: integer overflow"},
      {"3", "read next2: integer overflow"},
  };
  for (const Case& c : cases) {
    const std::string sql = std::string("WITH t(v) AS (VALUES (1), (2), (3)) SELECT CASE WHEN v = ") + c.failing_row +
                            " THEN abs(v * 0 - 9223372036854775807 - 1) ELSE v END FROM t";
    auto all = s->all(kSteps, sql, read_i64);
    ASSERT_FALSE(all) << c.failing_row;
    EXPECT_EQ(all.error().text, c.want);
    auto each = s->each(kSteps, sql, [](SqliteRow&) {});
    ASSERT_FALSE(each) << c.failing_row;
    EXPECT_EQ(each.error().text, c.want);
  }
  // Without a later name every row's step is the row step.
  auto plain = s->all(StepNames{"read prepare", "read query", "read next"},
                      "WITH t(v) AS (VALUES (1), (2)) SELECT CASE WHEN v = 2 THEN abs(v * 0 - 9223372036854775807 - 1) ELSE v "
                      "END FROM t",
                      read_i64);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text, "read next: integer overflow");
}

TEST_F(SqliteSessionTest, DecoderErrorsFamilyPassesClientIsMapped) {
  auto s = Session::lock(*backend_, "op");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->exec(store::StepNames::same("insert"), "INSERT INTO items (id, name) VALUES (1, 'a')"));
  // A decoder answering the family error: passed on unchanged.
  auto family = s->one(store::StepNames::same("get"), "SELECT id FROM items",
                       [](SqliteRow&) -> Result<int, TestError> { return fail(TestError::other("bad row")); });
  ASSERT_FALSE(family);
  EXPECT_EQ(family.error().kind, "other");
  EXPECT_EQ(family.error().text, "bad row");
  // A decoder answering the client's error: a failure of the step.
  auto client =
      s->all(store::StepNames::same("list"), "SELECT name FROM items", [](SqliteRow& row) { return row.i64(0); });
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, "backend");
  EXPECT_EQ(client.error().text.rfind("list: Invalid column type Text at index: 0, name: name", 0), 0u) << client.error().text;
}

TEST_F(SqliteSessionTest, EachFoldsRowsAndStopsAtTheFirstFailure) {
  auto s = Session::lock(*backend_, "op");
  ASSERT_TRUE(s);
  ASSERT_TRUE(
      s->exec(store::StepNames::same("insert"), "INSERT INTO items (id, name) VALUES (1, 'a'), (2, 'b'), (3, 'c')"));
  std::int64_t sum = 0;
  auto folded = s->each(
      store::StepNames::same("sum"), "SELECT id FROM items WHERE id >= ?1", [&](SqliteRow& r) { sum += *r.i64(0); }, 2);
  ASSERT_TRUE(folded);
  EXPECT_EQ(sum, 5);
  int seen = 0;
  auto family = s->each(store::StepNames::same("scan"), "SELECT id FROM items ORDER BY id",
                        [&](SqliteRow&) -> Result<void, TestError> {
                          if (++seen == 2) return fail(TestError::other("stop"));
                          return {};
                        });
  ASSERT_FALSE(family);
  EXPECT_EQ(family.error().text, "stop");
  EXPECT_EQ(seen, 2);
  auto client =
      s->each(store::StepNames::same("scan"), "SELECT name FROM items", [](SqliteRow& r) -> Result<void, SqliteError> {
        auto v = r.i64(0);
        if (!v) return fail(std::move(v.error()));
        return {};
      });
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text.rfind("scan: Invalid column type Text at index: 0, name: name", 0), 0u) << client.error().text;
}

TEST_F(SqliteSessionTest, PlainTextFamilyGetsTheWordingItself) {
  auto s = SqliteSession<std::string>::lock(*backend_, "op");
  ASSERT_TRUE(s);
  auto r = s->exec(store::StepNames::same("list tenants"), "SELECT nope FROM items");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "list tenants: no such column: nope");
}

TEST_F(SqliteSessionTest, CustomMapperSeesOpAndCause) {
  auto s = Session::lock(*backend_, "op", [](const SqliteFailure& f) {
    return TestError::other("[" + std::string(f.op) + "] " + std::to_string(f.cause.primary_code));
  });
  ASSERT_TRUE(s);
  auto r = s->exec(store::StepNames::same("twice"), "INSERT INTO items (id, name) VALUES (1, 'a'), (1, 'b')");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "[twice] 19");
}

TEST_F(SqliteSessionTest, TransactionCommitsOnSuccessAndRollsBackOnFailure) {
  auto s = Session::lock(*backend_, "op");
  ASSERT_TRUE(s);
  auto ok = s->transaction("tx", [](Session& t) -> Result<void, TestError> {
    auto r = t.exec(store::StepNames::same("insert"), "INSERT INTO items (id, name) VALUES (1, 'a')");
    if (!r) return fail(std::move(r.error()));
    return {};
  });
  ASSERT_TRUE(ok);
  auto bad = s->transaction("tx", [](Session& t) -> Result<void, TestError> {
    auto r = t.exec(store::StepNames::same("insert"), "INSERT INTO items (id, name) VALUES (2, 'b')");
    if (!r) return fail(std::move(r.error()));
    return fail(TestError::other("changed my mind"));
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "changed my mind");
  EXPECT_FALSE(s->lease().in_transaction());
  auto count =
      s->one(store::StepNames::same("count"), "SELECT COUNT(*) FROM items", [](SqliteRow& r) { return r.i64(0); });
  ASSERT_TRUE(count);
  EXPECT_EQ(**count, 1);
  // BEGIN inside a transaction fails, reported under the begin op.
  ASSERT_TRUE(s->exec(store::StepNames::same("begin"), "BEGIN"));
  auto nested = s->transaction("begin tx", "commit tx", [](Session&) -> Result<void, TestError> { return {}; });
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text, "begin tx: cannot start a transaction within a transaction");
  ASSERT_TRUE(s->exec(store::StepNames::same("rollback"), "ROLLBACK"));
}

TEST_F(SqliteSessionTest, ReadRunsInOneDeferredTransactionAndLeavesAnOuterOneOpen) {
  auto s = Session::lock(*backend_, "op");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->exec(store::StepNames::same("insert"), "INSERT INTO items (id, name) VALUES (1, 'a'), (2, 'b')"));
  // Deferred: BEGIN takes no lock of the file until the first statement reads (IMMEDIATE takes the
  // write lock at once, which would hold off every other writer for a mere read).
  auto names = s->read([](Session& r) -> Result<std::vector<std::string>, TestError> {
    EXPECT_TRUE(r.lease().in_transaction());
    EXPECT_EQ(sqlite3_txn_state(r.lease().handle(), nullptr), SQLITE_TXN_NONE);
    return r.all(store::StepNames::same("names"), "SELECT name FROM items ORDER BY id",
                 [](SqliteRow& row) { return *row.text(0); });
  });
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(s->lease().in_transaction());
  // A read's failure is its own, worded by its step.
  auto bad = s->read([](Session& r) { return r.exec(store::StepNames::same("bad"), "SELECT nope FROM items"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "bad: no such column: nope");
  EXPECT_FALSE(s->lease().in_transaction());
  // Inside a transaction already open the reads run in it, and it stays open.
  ASSERT_TRUE(s->exec(store::StepNames::same("begin"), "BEGIN"));
  ASSERT_TRUE(s->exec(store::StepNames::same("insert"), "INSERT INTO items (id, name) VALUES (3, 'c')"));
  auto inner = s->read([](Session& r) {
    return r.required(store::StepNames::same("count"), "SELECT COUNT(*) FROM items",
                      [](SqliteRow& row) { return row.i64(0); });
  });
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, 3);
  EXPECT_TRUE(s->lease().in_transaction());
  ASSERT_TRUE(s->exec(store::StepNames::same("rollback"), "ROLLBACK"));
}

TEST_F(SqliteSessionTest, LockRefusedOnTheHoldingThreadIsMapped) {
  auto held = Session::lock(*backend_, "first");
  ASSERT_TRUE(held);
  auto second = Session::lock(*backend_, "second");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text.rfind("second: ", 0), 0u) << second.error().text;
}

TEST_F(SqliteSessionTest, BindersStoreTimesJsonAndBytes) {
  auto s = Session::lock(*backend_, "op");
  ASSERT_TRUE(s);
  const json::Timestamp t{1700000000, 123456000};
  const std::string doc = R"({"b":1.50,"a":[]})";
  const std::vector<std::uint8_t> raw{0, 1, 255};
  ASSERT_TRUE(s->exec(store::StepNames::same("insert"),
                      "INSERT INTO items (id, name, at, doc, raw) VALUES (1, 'a', ?1, ?2, ?3)", SqliteDialect::time(t),
                      SqliteDialect::json(doc), SqliteDialect::bytes(raw)));
  ASSERT_TRUE(s->exec(store::StepNames::same("insert"), "INSERT INTO items (id, name, at, doc) VALUES (2, 'b', ?1, ?2)",
                      SqliteDialect::time(std::optional<json::Timestamp>()),
                      SqliteDialect::json(std::optional<std::string>())));
  struct Stored {
    std::optional<std::string> at, doc;
    std::optional<std::vector<std::uint8_t>> raw;
  };
  auto rows = s->all(store::StepNames::same("list"), "SELECT at, doc, raw FROM items ORDER BY id", [](SqliteRow& r) {
    return Stored{*r.opt_text(0), *r.opt_text(1), *r.opt_blob(2)};
  });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].at, "2023-11-14T22:13:20.123456+00:00");
  EXPECT_EQ((*rows)[0].doc, doc);  // the exact text
  EXPECT_EQ((*rows)[0].raw, raw);
  EXPECT_FALSE((*rows)[1].at);
  EXPECT_FALSE((*rows)[1].doc);
}

TEST_F(SqliteSessionTest, RequiredUnlessAnswersTheRefusalItAccepts) {
  auto s = Session::lock(*backend_, "op");
  ASSERT_TRUE(s);
  constexpr const char* kInsert = "INSERT INTO items (id, name) VALUES (?1, ?2) RETURNING id, name, note";
  const auto key_clash = [](const SqliteError& e) { return e.extended_code == SQLITE_CONSTRAINT_PRIMARYKEY; };

  auto stored = s->required_unless("insert", kInsert, key_clash, read_item, 1, "a");
  ASSERT_TRUE(stored) << stored.error().text;
  ASSERT_EQ(stored->index(), 0u);
  EXPECT_EQ(std::get<0>(*stored).name, "a");

  // The clash the test accepts is answered, with SQLite's own text; nothing was written.
  auto clash = s->required_unless("insert", kInsert, key_clash, read_item, 1, "b");
  ASSERT_TRUE(clash) << clash.error().text;
  ASSERT_EQ(clash->index(), 1u);
  EXPECT_EQ(std::get<1>(*clash).message, "UNIQUE constraint failed: items.id");
  auto kept =
      s->required(store::StepNames::same("get"), "SELECT id, name, note FROM items WHERE id = ?1", read_item, 1);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "a");

  // Any other failure is the step's, worded "<op>: <message>"; so is a statement that yields no row.
  auto other = s->required_unless("insert", kInsert, key_clash, read_item, 2, std::optional<std::string>());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "insert: NOT NULL constraint failed: items.name");
  auto none = s->required_unless("insert", "INSERT INTO items (id, name) VALUES (?1, ?2) ON CONFLICT DO NOTHING "
                                           "RETURNING id, name, note",
                                 key_clash, read_item, 1, "c");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "insert: Query returned no rows");
}

// Outside a transaction SQLite commits a write when the statement ends, after the rows it returns
// were read; a deferred foreign key is checked only then. Every reader of a write's first row must
// see that commit fail (and the write undone) instead of answering the row, however many rows the
// write returns: with two, the statement is stepped past the second before it ends.
class SqliteWriteCommit : public SqliteSessionTest, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(ReturnedRows, SqliteWriteCommit,
                         ::testing::Values("INSERT INTO pets (id, owner) VALUES (?1, ?2) RETURNING id",
                                           "INSERT INTO pets (id, owner) VALUES (?1, ?2), (?1 + 1000, ?2) RETURNING id"),
                         [](const auto& info) { return info.index == 0 ? "OneRow" : "TwoRows"; });

TEST_P(SqliteWriteCommit, AWriteWhoseCommitFailsAnswersNoRow) {
  auto s = Session::lock(*backend_, "op");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->exec(StepNames::same("create"), "CREATE TABLE owners (id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(s->exec(StepNames::same("create"), "CREATE TABLE pets (id INTEGER PRIMARY KEY, owner INTEGER REFERENCES owners (id) "
                                "DEFERRABLE INITIALLY DEFERRED)"));
  const char* const kInsert = GetParam();
  const auto read_id = [](SqliteRow& row) { return row.i64(0); };
  const auto never = [](const SqliteError&) { return false; };
  struct Case {
    const char* reader;
    std::function<Result<std::int64_t, TestError>(Session&, std::int64_t id, std::int64_t owner)> write;
  };
  const Case cases[] = {
      {"one",
       [&](Session& t, std::int64_t id, std::int64_t owner) -> Result<std::int64_t, TestError> {
         auto r = t.one(StepNames::same("write"), kInsert, read_id, id, owner);
         if (!r) return fail(std::move(r.error()));
         return r->value_or(-1);
       }},
      {"required",
       [&](Session& t, std::int64_t id, std::int64_t owner) { return t.required(StepNames::same("write"), kInsert, read_id, id, owner); }},
      {"required_unless",
       [&](Session& t, std::int64_t id, std::int64_t owner) -> Result<std::int64_t, TestError> {
         auto r = t.required_unless("write", kInsert, never, read_id, id, owner);
         if (!r) return fail(std::move(r.error()));
         return std::get<0>(*r);
       }},
      {"the lease's query_optional",
       [&](Session& t, std::int64_t id, std::int64_t owner) -> Result<std::int64_t, TestError> {
         auto r = t.lease().query_optional(kInsert, read_id, id, owner);
         if (!r) return fail(t.failure("write", r.error()));
         return r->value_or(-1);
       }},
  };
  ASSERT_TRUE(s->exec(StepNames::same("owner"), "INSERT INTO owners (id) VALUES (1)"));
  std::int64_t id = 0;
  for (const Case& c : cases) {
    // A sound write answers its row and keeps it.
    auto stored = c.write(*s, ++id, 1);
    ASSERT_TRUE(stored) << c.reader << ": " << stored.error().text;
    EXPECT_EQ(*stored, id) << c.reader;
    // The commit fails after the row was read: the row step's failure, and nothing stored.
    auto dangling = c.write(*s, ++id, 99);
    ASSERT_FALSE(dangling) << c.reader;
    EXPECT_EQ(dangling.error().text, "write: FOREIGN KEY constraint failed") << c.reader;
    EXPECT_FALSE(s->lease().in_transaction()) << c.reader;
    auto kept = s->required(StepNames::same("count"), "SELECT count(*) FROM pets WHERE id IN (?1, ?1 + 1000)",
                            read_id, id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, 0) << c.reader;
    // Inside a transaction the statement's end commits nothing: its row is answered, and the
    // failure is the COMMIT's.
    auto tx = s->transaction("begin", "commit", [&](Session& t) { return c.write(t, id, 99); });
    ASSERT_FALSE(tx) << c.reader;
    EXPECT_EQ(tx.error().text, "commit: FOREIGN KEY constraint failed") << c.reader;
  }
  // A read that is left after its first row keeps nothing open either.
  auto first = s->one(StepNames::same("first"), "SELECT id FROM pets ORDER BY id", read_id);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value_or(-1), 1);
}

// Statements stay in the connection's cache whatever their StepNames say. When another connection
// renames a statement's table under it, SQLite prepares the cached statement again inside its
// first step, and that prepare fails: a statement marked `fresh` names the failure its prepare
// step, one without the mark its row step. A failure that is not the prepare's (the rows of a
// statement prepared again for a schema that still holds its table) stays the row step's.
TEST(SqliteSessionSchemaChange, AFreshStatementFailsAtItsPrepareWhenItsTableIsRenamedUnderIt) {
  testing::ScratchDir dir;
  const std::string file = (dir / "renamed.db").string();
  SqliteOpenOptions options;
  options.migrations = std::span<const EmbeddedMigration>();
  auto backend = SqliteBackend::open("sqlite://" + file, options);
  ASSERT_TRUE(backend) << backend.error().message;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  const auto other_runs = [&](const char* sql) { ASSERT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; };
  {
    auto s = Session::lock(**backend, "setup");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->exec(StepNames::same("create"), "CREATE TABLE items (id INTEGER PRIMARY KEY, doc TEXT)"));
    ASSERT_TRUE(s->exec(StepNames::same("insert"), "INSERT INTO items (id, doc) VALUES (1, 'not json'), (2, '{}')"));
  }
  const auto read_i64 = [](SqliteRow& row) { return row.i64(0); };
  struct Case {
    const char* call;
    std::function<Result<std::int64_t, TestError>(Session&, const StepNames&, const char* sql)> run;
  };
  const Case calls[] = {
      {"exec", [](Session& s, const StepNames& op, const char* sql) { return s.exec(op, sql); }},
      {"one",
       [&](Session& s, const StepNames& op, const char* sql) -> Result<std::int64_t, TestError> {
         auto r = s.one(op, sql, read_i64);
         if (!r) return fail(std::move(r.error()));
         return r->value_or(-1);
       }},
      {"all",
       [&](Session& s, const StepNames& op, const char* sql) -> Result<std::int64_t, TestError> {
         auto r = s.all(op, sql, read_i64);
         if (!r) return fail(std::move(r.error()));
         return static_cast<std::int64_t>(r->size());
       }},
      {"each",
       [](Session& s, const StepNames& op, const char* sql) -> Result<std::int64_t, TestError> {
         std::int64_t n = 0;
         auto r = s.each(op, sql, [&](SqliteRow&) { ++n; });
         if (!r) return fail(std::move(r.error()));
         return n;
       }},
  };
  for (const Case& c : calls) {
    for (const bool fresh : {true, false}) {
      SCOPED_TRACE(std::string(c.call) + (fresh ? " fresh" : " cached"));
      const StepNames op{"read prepare", "read query", "read row", fresh};
      // Each call and kind its own text, so that every case starts with a statement of its own.
      const std::string sql = std::string("SELECT id FROM items WHERE id < 2 AND '") + c.call + (fresh ? "f" : "c") + "' <> ''";
      const std::string rows_fail = "SELECT json(doc) FROM items WHERE '" + std::string(c.call) + (fresh ? "f" : "c") + "' <> ''";
      auto s = Session::lock(**backend, "op");
      ASSERT_TRUE(s);
      ASSERT_TRUE(c.run(*s, op, sql.c_str()));
      const std::size_t cached = (*backend)->connection()->cached_statement_count();

      other_runs("ALTER TABLE items RENAME TO items_moved");
      auto gone = c.run(*s, op, sql.c_str());
      ASSERT_FALSE(gone);
      EXPECT_EQ(gone.error().text, std::string(fresh ? "read prepare" : "read row") + ": no such table: items");
      // Asked again, the statement fails the same way: it is still the one it was.
      auto again = c.run(*s, op, sql.c_str());
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().text, gone.error().text);

      other_runs("ALTER TABLE items_moved RENAME TO items");
      auto back = c.run(*s, op, sql.c_str());
      ASSERT_TRUE(back) << back.error().text;
      // Prepared again in place: no statement was added to the cache for it.
      EXPECT_EQ((*backend)->connection()->cached_statement_count(), cached);

      // A statement that prepares again for a changed schema, and then fails at its rows.
      ASSERT_FALSE(c.run(*s, op, rows_fail.c_str()));
      other_runs("CREATE TABLE unrelated (x)");
      auto rows = c.run(*s, op, rows_fail.c_str());
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().text, "read row: malformed JSON");
      other_runs("DROP TABLE unrelated");
    }
  }
  sqlite3_close(other);
}

TEST(StoreClock, NowIsWholeMicroseconds) {
  const json::Timestamp now = now_utc();
  EXPECT_EQ(now.nanos % 1000, 0u);
  EXPECT_GT(now.seconds, 1700000000);
  EXPECT_EQ(step_message("op", "text"), "op: text");
  EXPECT_EQ(step_message("", "text"), "text");
}

}  // namespace
}  // namespace quarn::store
