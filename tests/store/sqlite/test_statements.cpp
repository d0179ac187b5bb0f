// The lease, statement binding, strict typed reads, transactions and constraint errors.
#include <atomic>
#include <future>
#include <thread>

#include "sqlite_test_support.hpp"

namespace quarn::store {
namespace {

using testing::memory_backend;
using testing::ScratchDir;

// ---- the lease ------------------------------------------------------------------------------

TEST(SqliteLease, ReentryFromTheHoldingThreadIsRefused) {
  // Each test opens its own in-memory backend, so table names such as t can repeat from one test
  // to the next.
  auto backend = memory_backend();
  auto conn = backend->connection();
  auto lease = conn->lock();
  ASSERT_TRUE(lease.has_value());
  // The answer depends on the calling thread: it becomes true once this thread takes the lease and
  // goes false again after the unlock further down.
  EXPECT_TRUE(conn->held_by_this_thread());

  // Waiting here would never end, because the thread that would have to release the lease is the
  // one asking. The second lock therefore returns an error at once, and the first lease stays
  // usable, as the CREATE TABLE below shows.
  auto again = conn->lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().primary_code, SQLITE_MISUSE);
  EXPECT_EQ(again.error().message, "sqlite connection is already held by this thread; nested use refused");

  // A row callback that reaches back for the connection gets the same refusal, and the scan ends.
  ASSERT_TRUE(lease->execute("CREATE TABLE t (x INTEGER)").has_value());
  // Two rows are needed: with a single row, calls would be 1 whether or not the scan stopped
  // early.
  ASSERT_TRUE(lease->execute("INSERT INTO t VALUES (1), (2)").has_value());
  int calls = 0;
  auto scan = lease->for_each("SELECT x FROM t", [&](SqliteRow&) -> Result<void, SqliteError> {
    ++calls;
    auto nested = conn->lock();
    // Handing the nested error back as the callback's own result is what makes for_each stop and
    // return that same error to the caller.
    if (!nested) return fail(nested.error());
    return {};
  });
  ASSERT_FALSE(scan.has_value());
  EXPECT_EQ(scan.error().primary_code, SQLITE_MISUSE);
  EXPECT_EQ(calls, 1);

  // unlock ends the hold while the lease variable is still in scope, so the next lock on this same
  // thread must succeed.
  lease->unlock();
  EXPECT_FALSE(conn->held_by_this_thread());
  auto after = conn->lock();
  EXPECT_TRUE(after.has_value());
}

// The order is proved by stage: it becomes 1 while this thread still holds the lease, so the
// second thread can only read 1 if its lock really waited.
TEST(SqliteLease, AnotherThreadWaitsUntilTheLeaseIsDropped) {
  auto backend = memory_backend();
  auto conn = backend->connection();
  std::atomic<int> stage{0};
  std::promise<void> started;
  // Declared outside the block so that join can run after the lease has gone. Joining inside the
  // block would deadlock, since the thread cannot finish until it gets the connection.
  std::thread other;
  {
    auto lease = conn->lock();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE(lease->execute("CREATE TABLE t (x INTEGER)").has_value());
    other = std::thread([&] {
      // This signals only that the thread is running, not that it is already blocked in lock. The
      // test holds either way, because the lease is kept until after stage is set.
      started.set_value();
      auto theirs = conn->lock();  // blocks until the lease above is dropped
      ASSERT_TRUE(theirs.has_value());
      EXPECT_EQ(stage.load(), 1);
      EXPECT_TRUE(theirs->execute("INSERT INTO t VALUES (2)").has_value());
    });
    started.get_future().wait();
    ASSERT_TRUE(lease->execute("INSERT INTO t VALUES (1)").has_value());
    // Must stay inside the block. Set after the lease is dropped, it would race with the other
    // thread's check of stage.
    stage = 1;
  }
  other.join();
  auto lease = conn->lock();
  auto rows = lease->query_all("SELECT x FROM t ORDER BY rowid", [](SqliteRow& r) { return r.i64(0); });
  ASSERT_TRUE(rows.has_value());
  // Ordering by rowid gives insertion order here, so {1, 2} also shows that the other thread's row
  // went in second.
  EXPECT_EQ(*rows, (std::vector<std::int64_t>{1, 2}));
}

TEST(SqliteLease, StatementsAreCachedBySqlTextAndNestedUseGetsItsOwn) {
  auto backend = memory_backend();
  auto conn = backend->connection();
  auto lease = conn->lock();
  ASSERT_TRUE(lease->execute("CREATE TABLE t (x INTEGER)").has_value());
  // Counted after the CREATE, so the check below measures only what the INSERT adds, whatever the
  // cache already holds.
  const std::size_t base = conn->cached_statement_count();
  // Five runs with different values but one SQL text add a single cache entry: the text is the key
  // and the bindings play no part in it.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(lease->execute("INSERT INTO t VALUES (?1)", i).has_value());
  EXPECT_EQ(conn->cached_statement_count(), base + 1);

  // The same text inside its own scan: the inner query must not disturb the outer cursor.
  std::int64_t pairs = 0;
  // The table holds 0 to 4 and both queries bind 0, so each of 5 outer rows sees 5 inner rows,
  // giving 25 pairs. If the inner query reused the busy outer statement, its reset would move the
  // outer cursor and the total would differ.
  auto outer = lease->for_each("SELECT x FROM t WHERE x >= ?1", [&](SqliteRow&) -> Result<void, SqliteError> {
    auto inner = lease->query_all("SELECT x FROM t WHERE x >= ?1", [](SqliteRow& r) { return r.i64(0); }, 0);
    if (!inner) return fail(inner.error());
    pairs += static_cast<std::int64_t>(inner->size());
    return {};
  }, 0);
  ASSERT_TRUE(outer.has_value()) << outer.error().message;
  EXPECT_EQ(pairs, 25);

  // A cached statement comes back reset with its bindings cleared.
  {
    // The block ends the statement's life with 7 still bound and no step taken, so it goes back to
    // the cache carrying a value that must be cleared.
    auto stmt = lease->prepare("SELECT ?1");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind(1, std::int64_t{7}).has_value());
  }
  auto stmt = lease->prepare("SELECT ?1");
  // Nothing is bound this time. SQLite reads an unbound parameter as NULL, so a leftover 7 would
  // show up in the next check.
  ASSERT_TRUE(stmt->step().value());
  EXPECT_TRUE(stmt->is_null(0));
}

TEST(SqliteLease, ACachedStatementKeepsItsPlanAcrossNewBindings) {
  // A bound LIMIT and a bound LIKE pattern would otherwise make each new binding recompile the
  // statement; a cached statement must serve every page as it was prepared.
  auto backend = memory_backend();
  auto conn = backend->connection();
  auto lease = conn->lock();
  // SQLite's LIKE ignores ASCII case by default, so a prefix pattern can use an index only if that
  // index is NOCASE. This key makes the bound pattern matter to the query plan, which is the
  // situation the test needs.
  ASSERT_TRUE(lease->execute("CREATE TABLE t (x TEXT COLLATE NOCASE PRIMARY KEY)").has_value());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(lease->execute("INSERT INTO t VALUES (?1)", "k" + std::to_string(i)).has_value());
  for (const char* sql : {"SELECT x FROM t ORDER BY x LIMIT ?1", "SELECT x FROM t WHERE x LIKE ?2 ORDER BY x LIMIT ?1"}) {
    SCOPED_TRACE(sql);
    std::vector<std::size_t> counts;
    sqlite3_stmt* first = nullptr;
    for (std::int64_t limit : {1, 5, 3, 20}) {
      auto stmt = lease->prepare(sql);
      ASSERT_TRUE(stmt.has_value());
      // The first pass records the raw statement pointer. Later passes must get the same one,
      // which works because stmt is destroyed at the end of each pass and is free again for the
      // next prepare.
      if (!first) first = stmt->handle();
      EXPECT_EQ(stmt->handle(), first);
      ASSERT_TRUE(stmt->bind(1, limit).has_value());
      // Only the LIKE query has a second parameter. Binding index 2 on the plain LIMIT query would
      // be out of range.
      if (sqlite3_bind_parameter_count(stmt->handle()) == 2) {
        // The keys are k0 to k19. Odd limits use k1%, which matches k1 and k10 to k19, 11 rows and
        // so enough for limits 1, 5 and 3. The even limit 20 uses k%, which matches all 20. The
        // limit thus decides the row count in both queries.
        ASSERT_TRUE(stmt->bind(2, std::string(limit % 2 ? "k1%" : "k%")).has_value());
      }
      std::size_t rows = 0;
      while (stmt->step().value()) ++rows;
      counts.push_back(rows);
      // The last argument 0 reads the counter without resetting it, so it adds up over the passes
      // and a recompile in an earlier pass would still be seen in a later one.
      EXPECT_EQ(sqlite3_stmt_status(stmt->handle(), SQLITE_STMTSTATUS_REPREPARE, 0), 0) << "limit " << limit;
    }
    EXPECT_EQ(counts, (std::vector<std::size_t>{1, 5, 3, 20}));
  }
}

TEST(SqliteLease, PrepareRefusesTextsItWouldCutShort) {
  auto backend = memory_backend();
  auto lease = backend->lock();
  struct Case {
    std::string sql;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"SELECT 1; SELECT 2", SQLITE_MISUSE, "SQL text holds more than one statement"},
      {"   ", SQLITE_MISUSE, "empty SQL statement"},
      {"SELEC 1", SQLITE_ERROR, "near \"SELEC\": syntax error"},
      {"SELECT * FROM nowhere", SQLITE_ERROR, "no such table: nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto stmt = lease->prepare(c.sql);
    // The refusal comes from prepare itself, before any step. For two statements this matters
    // because SQLite compiles only the first and merely points at the remaining text.
    ASSERT_FALSE(stmt.has_value());
    EXPECT_EQ(stmt.error().primary_code, c.code);
    EXPECT_EQ(stmt.error().message, c.text);
  }
  // Whitespace after the final semicolon is not a second statement, so this text must still be
  // accepted.
  EXPECT_TRUE(lease->prepare("SELECT 1;  \n").has_value());
}

// ---- binding --------------------------------------------------------------------------------

struct Stored {
  // The storage class as typeof() names it: null, integer, real, text or blob.
  std::string type;
  std::string text;  // quote() of the stored value
};

// Binds the arguments in order, steps once and reads the type and quoted form from the row. A
// failed step counts as no row, and an unreadable column becomes "?", so problems show up as
// failed expectations. The columns are copied into strings before stmt ends, because SQLite's
// column text does not outlive the statement's current row.
Stored stored(SqliteLease& lease, std::string_view sql, auto&&... bind) {
  auto stmt = lease.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << stmt.error().message;
  auto b = stmt->bind_all(bind...);
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message);
  EXPECT_TRUE(stmt->step().value_or(false));
  return Stored{std::string(stmt->text_view(0).value_or("?")), std::string(stmt->text_view(1).value_or("?"))};
}

TEST(SqliteBind, EachParameterTypeIsStoredAsItsSqliteType) {
  auto backend = memory_backend();
  auto lease = backend->lock();
  // Both uses of ?1 are one parameter, so a single bind fills both columns. quote() adds what
  // typeof() cannot tell: the exact value, with text in quotes and blobs as X'..' hex.
  constexpr std::string_view q = "SELECT typeof(?1), quote(?1)";
  const std::string owned = "owned";
  const std::vector<std::uint8_t> bytes{0x00, 0xff, 0x10};
  std::optional<std::string> some = "opt";
  std::optional<std::string> none;
  std::optional<std::int32_t> some_i32 = -5;

  struct Case {
    const char* label;
    Stored got;
    Stored want;
  };
  // Two integers guard against narrowing: 1 << 40 does not fit 32 bits, and 4000000000 is above
  // the signed 32-bit maximum, so passing it through an int32 would store -294967296. The empty
  // text and empty blob rows guard the line between empty and NULL, where a null data pointer
  // could blur the two.
  const Case cases[] = {
      {"string_view", stored(*lease, q, std::string_view("view")), {"text", "'view'"}},
      {"std::string", stored(*lease, q, owned), {"text", "'owned'"}},
      {"literal", stored(*lease, q, "lit"), {"text", "'lit'"}},
      {"empty text is not NULL", stored(*lease, q, std::string_view()), {"text", "''"}},
      {"optional text", stored(*lease, q, some), {"text", "'opt'"}},
      {"absent text", stored(*lease, q, none), {"null", "NULL"}},
      {"nullptr", stored(*lease, q, nullptr), {"null", "NULL"}},
      {"nullopt", stored(*lease, q, std::nullopt), {"null", "NULL"}},
      {"i32", stored(*lease, q, std::int32_t{-7}), {"integer", "-7"}},
      {"optional i32", stored(*lease, q, some_i32), {"integer", "-5"}},
      {"i64", stored(*lease, q, std::int64_t{1} << 40), {"integer", "1099511627776"}},
      {"u32", stored(*lease, q, std::uint32_t{4000000000u}), {"integer", "4000000000"}},
      {"bool", stored(*lease, q, true), {"integer", "1"}},
      {"f64", stored(*lease, q, 2.5), {"real", "2.5"}},
      {"blob", stored(*lease, q, bytes), {"blob", "X'00FF10'"}},
      {"empty blob", stored(*lease, q, std::vector<std::uint8_t>()), {"blob", "X''"}},
      {"SqlValue null", stored(*lease, q, SqlValue{}), {"null", "NULL"}},
      {"SqlValue text", stored(*lease, q, SqlValue{std::string("v")}), {"text", "'v'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got.type, c.want.type);
    EXPECT_EQ(c.got.text, c.want.text);
  }
}

TEST(SqliteBind, NumberedAndBareParametersBindByPosition) {
  auto backend = memory_backend();
  auto lease = backend->lock();
  // Numbers choose the argument, not the place in the text: ?1 is "a" and ?2 is "b", so ?2 || ?1
  // || ?2 gives "bab" from only two arguments.
  auto numbered = lease->query_one("SELECT ?2 || ?1 || ?2", [](SqliteRow& r) { return r.text(0); }, "a", "b");
  ASSERT_TRUE(numbered.has_value());
  EXPECT_EQ(*numbered, "bab");
  // Bare parameters are numbered from left to right, so three marks need three arguments.
  auto bare = lease->query_one("SELECT ? || ? || ?", [](SqliteRow& r) { return r.text(0); }, "x", "y", "z");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, "xyz");

  // bind_values takes a list built at run time, and each element's held type decides how it is
  // bound; a default SqlValue binds NULL.
  std::vector<SqlValue> values{std::int64_t{3}, std::string("t"), 1.5, std::vector<std::uint8_t>{1}, SqlValue{}};
  auto stmt = lease->prepare("SELECT typeof(?1), typeof(?2), typeof(?3), typeof(?4), typeof(?5)");
  ASSERT_TRUE(stmt->bind_values(values).has_value());
  ASSERT_TRUE(stmt->step().value());
  std::string types;
  for (int i = 0; i < 5; ++i) types += std::string(stmt->text_view(i).value()) + " ";
  EXPECT_EQ(types, "integer text real blob null ");
}

TEST(SqliteBind, RefusesWhatItCannotBindExactly) {
  auto backend = memory_backend();
  auto lease = backend->lock();
  // 1 << 63 is 9223372036854775808, one more than SQLite's largest signed integer. Binding it as
  // int64 would turn it negative, so the bind is refused with a mismatch.
  auto big = lease->execute("SELECT ?1", std::uint64_t{1} << 63);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().primary_code, SQLITE_MISMATCH);
  // The statement has one parameter, so the second argument has no slot. The expected message is
  // SQLite's own wording for SQLITE_RANGE, which says "column" even for a parameter index.
  auto range = lease->execute("SELECT ?1", 1, 2);
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error().primary_code, SQLITE_RANGE);
  EXPECT_EQ(range.error().message, "column index out of range");
}

TEST(SqliteBind, TextKeepsItsFullLengthAndCopiesRvalues) {
  auto backend = memory_backend();
  auto lease = backend->lock();
  // SQLite's length() stops at the first NUL character in TEXT. The cast to BLOB makes it count
  // bytes, so the result shows all that was bound: k, NUL and x. The view needs its explicit
  // length 3 for the same reason.
  auto len = lease->query_one("SELECT length(CAST(?1 AS BLOB))", [](SqliteRow& r) { return r.i64(0); },
                              std::string_view("k\0x", 3));
  ASSERT_TRUE(len.has_value());
  EXPECT_EQ(*len, 3);  // never cut at the NUL

  auto stmt = lease->prepare("SELECT ?1");
  // 64 characters exceed the inline buffer of common std::string implementations, so the text
  // lives on the heap. A bind that only kept the pointer would read freed memory at the step.
  ASSERT_TRUE(stmt->bind(1, std::string(64, 'q')).has_value());  // the temporary is gone before the step
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->text(0).value(), std::string(64, 'q'));
}

// ---- typed reads ----------------------------------------------------------------------------

struct ReadCase {
  // Results of different types are turned into one string form, so a single table can hold every
  // read method, and both the error code and the full message are compared.
  const char* label;
  std::function<std::string(SqliteRow&)> read;  // "ok:<value>" or "err:<code>:<message>"
  std::string want;
};

template <class T>
std::string show(const Result<T, SqliteError>& r, auto&& format) {
  // Uses the extended code, which for the plain mismatch and range errors below is the same number
  // as the primary code.
  if (!r) return "err:" + std::to_string(r.error().extended_code) + ":" + r.error().message;
  return "ok:" + format(*r);
}

// Keeps a NULL that was read successfully ("ok:none") apart from a refused read ("err:...").
std::string opt_show(const auto& v, auto&& format) { return v ? format(*v) : std::string("none"); }

TEST(SqliteRead, TypedReadsAreStrictAndNameTheColumn) {
  auto backend = memory_backend();
  auto lease = backend->lock();
  // One row of ten columns, indexes 0 to 9, supplies all the cases. In bad_utf8 the byte C3 opens
  // a two-byte sequence but 28 cannot continue it, hence "1 bytes from index 0" in the expected
  // error. i32min is the lowest int32, and i32over is one above the highest, 2147483647.
  auto stmt = lease->prepare(
      "SELECT 'text' AS t, 42 AS i, 2.5 AS r, X'0102' AS b, NULL AS n, 5000000000 AS big, "
      "CAST(X'C328' AS TEXT) AS bad_utf8, -2147483648 AS i32min, 2147483648 AS i32over, '7' AS digits");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->step().value());
  auto str = [](const auto& v) { return std::string(v); };
  // std::to_string prints a double with six decimals, which is why 2.5 is expected as "2.500000"
  // and the widened integer 42 as "42.000000".
  auto num = [](auto v) { return std::to_string(v); };
  auto bytes = [](const auto& v) { return std::to_string(v.size()) + "B"; };
  const int mism = SQLITE_MISMATCH;
  const std::string E = "err:" + std::to_string(mism) + ":";
  const ReadCase cases[] = {
      {"text", [&](SqliteRow& r) { return show(r.text(0), str); }, "ok:text"},
      {"text of INTEGER", [&](SqliteRow& r) { return show(r.text(1), str); }, E + "Invalid column type Integer at index: 1, name: i"},
      {"text of NULL", [&](SqliteRow& r) { return show(r.text(4), str); }, E + "Invalid column type Null at index: 4, name: n"},
      {"text of BLOB", [&](SqliteRow& r) { return show(r.text(3), str); }, E + "Invalid column type Blob at index: 3, name: b"},
      {"text not UTF-8", [&](SqliteRow& r) { return show(r.text(6), str); },
       E + "Conversion error from type Text at index: 6, invalid utf-8 sequence of 1 bytes from index 0"},
      {"opt_text NULL", [&](SqliteRow& r) { return show(r.opt_text(4), [&](auto& v) { return opt_show(v, str); }); }, "ok:none"},
      {"opt_text REAL", [&](SqliteRow& r) { return show(r.opt_text(2), [&](auto& v) { return opt_show(v, str); }); },
       E + "Invalid column type Real at index: 2, name: r"},
      {"i64", [&](SqliteRow& r) { return show(r.i64(5), num); }, "ok:5000000000"},
      {"i64 of REAL", [&](SqliteRow& r) { return show(r.i64(2), num); }, E + "Invalid column type Real at index: 2, name: r"},
      {"i64 of digit TEXT", [&](SqliteRow& r) { return show(r.i64(9), num); },
       E + "Invalid column type Text at index: 9, name: digits"},
      {"i64 of NULL", [&](SqliteRow& r) { return show(r.i64(4), num); }, E + "Invalid column type Null at index: 4, name: n"},
      {"opt_i64 NULL", [&](SqliteRow& r) { return show(r.opt_i64(4), [&](auto& v) { return opt_show(v, num); }); }, "ok:none"},
      {"i32", [&](SqliteRow& r) { return show(r.i32(1), num); }, "ok:42"},
      {"i32 minimum", [&](SqliteRow& r) { return show(r.i32(7), num); }, "ok:-2147483648"},
      {"i32 overflow", [&](SqliteRow& r) { return show(r.i32(8), num); },
       E + "column 8 (i32over): value 2147483648 out of range for a 32-bit integer"},
      {"opt_i32 overflow", [&](SqliteRow& r) { return show(r.opt_i32(5), [&](auto& v) { return opt_show(v, num); }); },
       E + "column 5 (big): value 5000000000 out of range for a 32-bit integer"},
      {"opt_i32 NULL", [&](SqliteRow& r) { return show(r.opt_i32(4), [&](auto& v) { return opt_show(v, num); }); }, "ok:none"},
      {"f64 REAL", [&](SqliteRow& r) { return show(r.f64(2), num); }, "ok:2.500000"},
      {"f64 widens INTEGER", [&](SqliteRow& r) { return show(r.f64(1), num); }, "ok:42.000000"},
      {"f64 of TEXT", [&](SqliteRow& r) { return show(r.f64(0), num); }, E + "Invalid column type Text at index: 0, name: t"},
      {"opt_f64 widens", [&](SqliteRow& r) { return show(r.opt_f64(1), [&](auto& v) { return opt_show(v, num); }); },
       "ok:42.000000"},
      {"opt_f64 NULL", [&](SqliteRow& r) { return show(r.opt_f64(4), [&](auto& v) { return opt_show(v, num); }); }, "ok:none"},
      {"blob", [&](SqliteRow& r) { return show(r.blob(3), bytes); }, "ok:2B"},
      {"blob of TEXT", [&](SqliteRow& r) { return show(r.blob(0), bytes); }, E + "Invalid column type Text at index: 0, name: t"},
      {"opt_blob NULL", [&](SqliteRow& r) {
         return show(r.opt_blob(4), [&](auto& v) { return v ? bytes(*v) : std::string("none"); });
       }, "ok:none"},
      {"boolean", [&](SqliteRow& r) { return show(r.boolean(1), num); }, "ok:1"},
      {"column past the end", [&](SqliteRow& r) { return show(r.text(10), str); },
       "err:" + std::to_string(SQLITE_RANGE) + ":column index 10 out of range (10 columns)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share the row reached by the single step above. A refused read must leave that row
    // intact for the cases after it.
    EXPECT_EQ(c.read(*stmt), c.want);
  }
  // column_index answers an optional, with nothing for an unknown name, while column_named answers
  // a result whose error names the missing column, so it can be passed on directly.
  EXPECT_EQ(stmt->column_index("big"), 5);
  EXPECT_EQ(stmt->column_index("nope"), std::nullopt);
  EXPECT_EQ(stmt->i64(stmt->column_named("big").value()).value(), 5000000000);
  EXPECT_EQ(stmt->column_named("nope").error().message, "no result column named nope");
}

TEST(SqliteRead, QueryHelpers) {
  auto backend = memory_backend();
  auto lease = backend->lock();
  // execute_batch accepts several statements in one text, which prepare refuses.
  ASSERT_TRUE(lease->execute_batch("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER); "
                                   "INSERT INTO t VALUES ('a', 1), ('b', 2), ('c', 3);")
                  .has_value());
  auto one = lease->query_one("SELECT v FROM t WHERE k = ?1", [](SqliteRow& r) { return r.i64(0); }, "b");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, 2);

  // For query_one a missing row is an error, so a caller can tell it from a database failure only
  // by the SQLITE_NOTFOUND code.
  auto none = lease->query_one("SELECT v FROM t WHERE k = ?1", [](SqliteRow& r) { return r.i64(0); }, "z");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().primary_code, SQLITE_NOTFOUND);
  EXPECT_EQ(none.error().message, "Query returned no rows");

  // The same lookup through query_optional succeeds with an empty value: the outer result reports
  // failure, the inner optional reports absence.
  auto maybe = lease->query_optional("SELECT v FROM t WHERE k = ?1", [](SqliteRow& r) { return r.i64(0); }, "z");
  ASSERT_TRUE(maybe.has_value());
  EXPECT_FALSE(maybe->has_value());

  // A decoder may answer a plain value.
  auto all = lease->query_all("SELECT k FROM t ORDER BY k DESC", [](SqliteRow& r) { return std::string(r.text_view(0).value()); });
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<std::string>{"c", "b", "a"}));

  // A decoding failure stops the scan and is the answer.
  auto bad = lease->query_all("SELECT v FROM t", [](SqliteRow& r) { return r.text(0); });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "Invalid column type Integer at index: 0, name: v");

  // Rows 2 and 3 match v >= 2, so the returned count is 2.
  auto changed = lease->execute("UPDATE t SET v = v + 1 WHERE v >= ?1", 2);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, 2);
  // Run straight after an UPDATE on purpose. SQLite's change counter keeps its last value across a
  // SELECT, so returning it unchecked would give 2 here instead of 0.
  auto selected = lease->execute("SELECT * FROM t");
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(*selected, 0);
}

// ---- transactions ---------------------------------------------------------------------------

std::int64_t count_rows(SqliteLease& lease, std::string_view table_sql) {
  // An error becomes -1, which count(*) can never return, so a failed query cannot pass for an
  // empty table.
  return lease.query_one(table_sql, [](SqliteRow& r) { return r.i64(0); }).value_or(-1);
}

// Gives each test a fresh database with the parent and child tables. The foreign key tests need
// enforcement switched on for the connection, which SQLite leaves off by default.
class SqliteTx : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = memory_backend();
    // This lease ends with SetUp. If it were kept, the tests' own lock on the same thread would be
    // refused as nested use.
    auto lease = backend_->lock();
    // The two references differ in timing: parent_id is checked only at COMMIT, strict_parent when
    // the statement ends. The commit test relies on the first, the constraint test on the second.
    ASSERT_TRUE(lease->execute_batch("CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT UNIQUE); "
                                     "CREATE TABLE child (id INTEGER PRIMARY KEY, "
                                     "  parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED, "
                                     "  strict_parent INTEGER REFERENCES parent(id), note TEXT NOT NULL DEFAULT '');")
                    .has_value());
  }
  std::shared_ptr<SqliteBackend> backend_;
};

TEST_F(SqliteTx, CommitKeepsAndDropRollsBack) {
  auto lease = backend_->lock();
  for (auto mode : {SqliteTxMode::Immediate, SqliteTxMode::Deferred}) {
    auto tx = lease->begin(mode);
    ASSERT_TRUE(tx.has_value());
    EXPECT_TRUE(lease->in_transaction());
    // name is UNIQUE, so each mode inserts a different value; the same name twice would fail in
    // the second pass.
    ASSERT_TRUE(lease->execute("INSERT INTO parent (name) VALUES (?1)", mode == SqliteTxMode::Immediate ? "i" : "d")
                    .has_value());
    ASSERT_TRUE(tx->commit().has_value());
    EXPECT_FALSE(tx->active());
    EXPECT_FALSE(lease->in_transaction());
  }
  EXPECT_EQ(count_rows(*lease, "SELECT count(*) FROM parent"), 2);
  {
    // Never committed: leaving the block destroys tx, which must roll back the insert, so the
    // count stays at 2.
    auto tx = lease->begin();
    ASSERT_TRUE(lease->execute("INSERT INTO parent (name) VALUES ('gone')").has_value());
  }
  EXPECT_FALSE(lease->in_transaction());
  EXPECT_EQ(count_rows(*lease, "SELECT count(*) FROM parent"), 2);
  {
    auto tx = lease->begin();
    ASSERT_TRUE(lease->execute("INSERT INTO parent (name) VALUES ('gone')").has_value());
    ASSERT_TRUE(tx->rollback().has_value());
    // A finished transaction refuses commit instead of reporting success for work that has been
    // undone.
    EXPECT_FALSE(tx->commit().has_value());  // finished
  }
  EXPECT_EQ(count_rows(*lease, "SELECT count(*) FROM parent"), 2);
}

TEST_F(SqliteTx, FailedCommitRollsBackAndReportsCommitsError) {
  auto lease = backend_->lock();
  auto tx = lease->begin();
  ASSERT_TRUE(lease->execute("INSERT INTO parent (id, name) VALUES (1, 'p')").has_value());
  // A deferred foreign key is checked at COMMIT; SQLite leaves the transaction open when it fails.
  ASSERT_TRUE(lease->execute("INSERT INTO child (parent_id) VALUES (99)").has_value());
  // Three things must hold after the failure: the error is COMMIT's own and not the result of the
  // rollback that follows, no transaction stays open, and the valid parent row is undone along
  // with the bad child row.
  auto c = tx->commit();
  ASSERT_FALSE(c.has_value());
  // 787 is SQLite's extended code for a foreign key failure: 19 for a constraint in the low byte
  // plus 3 * 256.
  EXPECT_EQ(c.error().extended_code, 787);
  EXPECT_EQ(c.error().message, "FOREIGN KEY constraint failed");
  EXPECT_FALSE(lease->in_transaction());
  EXPECT_EQ(count_rows(*lease, "SELECT count(*) FROM parent"), 0);
}

TEST_F(SqliteTx, FailedStatementThenDropLeavesNoTransaction) {
  auto lease = backend_->lock();
  {
    auto tx = lease->begin();
    ASSERT_TRUE(lease->execute("INSERT INTO parent (id, name) VALUES (1, 'p')").has_value());
    auto dup = lease->execute("INSERT INTO parent (id, name) VALUES (1, 'q')");
    ASSERT_FALSE(dup.has_value());
    EXPECT_TRUE(lease->in_transaction());  // a statement failure does not end the transaction
  }
  EXPECT_FALSE(lease->in_transaction());
  EXPECT_EQ(count_rows(*lease, "SELECT count(*) FROM parent"), 0);

  // An error returned from the body makes with_transaction roll back and return that error. The
  // second insert repeats the unique name 'x', so row 5, which had gone in, must vanish as well.
  auto r = with_transaction(*lease, SqliteTxMode::Immediate, [](SqliteLease& l) -> Result<int, SqliteError> {
    if (auto a = l.execute("INSERT INTO parent (id, name) VALUES (5, 'x')"); !a) return fail(a.error());
    auto b = l.execute("INSERT INTO parent (id, name) VALUES (6, 'x')");
    if (!b) return fail(b.error());
    return 1;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().extended_code, 2067);
  EXPECT_FALSE(lease->in_transaction());
  EXPECT_EQ(count_rows(*lease, "SELECT count(*) FROM parent"), 0);

  auto ok = with_transaction(*lease, SqliteTxMode::Deferred, [](SqliteLease& l) -> Result<std::int64_t, SqliteError> {
    // Reuses id 5 and name 'x' from the failed run, which only works if that run left nothing
    // behind.
    return l.execute("INSERT INTO parent (id, name) VALUES (5, 'x')");
  });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(count_rows(*lease, "SELECT count(*) FROM parent"), 1);
}

TEST_F(SqliteTx, ABusyImmediateBeginReportsTheLock) {
  // The lock has to be contested between two connections to one database, hence a file instead of
  // the fixture's in-memory one.
  ScratchDir dir;
  auto file = dir / "busy.db";
  SqliteOpenOptions options;
  options.migrations = std::span<const EmbeddedMigration>();
  // A short wait lets the second BEGIN give up quickly, as the first transaction is not going to
  // end while it waits.
  options.busy_timeout_ms = 10;
  auto a = SqliteBackend::open("sqlite://" + file.string(), options);
  auto b = SqliteBackend::open("sqlite://" + file.string(), options);
  ASSERT_TRUE(a && b);
  auto la = (*a)->lock();
  // The same thread may hold both leases because they belong to different connections; nested use
  // is refused per connection.
  auto lb = (*b)->lock();
  auto ta = la->begin(SqliteTxMode::Immediate);
  ASSERT_TRUE(ta.has_value());
  // An immediate BEGIN takes the write lock straight away, and ta still holds it. A deferred BEGIN
  // would succeed here and meet the lock only at its first write.
  auto tb = lb->begin(SqliteTxMode::Immediate);
  ASSERT_FALSE(tb.has_value());
  EXPECT_EQ(tb.error().primary_code, SQLITE_BUSY);
  EXPECT_FALSE(lb->in_transaction());
}

// ---- constraint errors ----------------------------------------------------------------------

TEST_F(SqliteTx, ConstraintViolationsCarryTheirCodes) {
  auto lease = backend_->lock();
  ASSERT_TRUE(lease->execute("INSERT INTO parent (id, name) VALUES (1, 'p')").has_value());
  // A negative extended value marks the case whose message is not compared; the loop handles it
  // separately.
  struct Case {
    const char* sql;
    int extended;
    const char* message;
  };
  const Case cases[] = {
      {"INSERT INTO child (strict_parent) VALUES (42)", 787, "FOREIGN KEY constraint failed"},
      {"INSERT INTO parent (id, name) VALUES (1, 'other')", 1555, "UNIQUE constraint failed: parent.id"},
      {"INSERT INTO parent (id, name) VALUES (2, 'p')", 2067, "UNIQUE constraint failed: parent.name"},
      {"INSERT INTO child (note) VALUES (NULL)", 1299, "NOT NULL constraint failed: child.note"},
      {"DELETE FROM parent WHERE id = 1 AND EXISTS (SELECT 1 FROM child)", -1, nullptr},
  };
  // Must run before the loop. It gives parent 1 a child, so the DELETE case both finds a row
  // through EXISTS and breaks strict_parent. Without it the DELETE would match nothing and
  // succeed.
  ASSERT_TRUE(lease->execute("INSERT INTO child (strict_parent) VALUES (1)").has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // Each failing statement is undone by SQLite on its own, so every case starts from the same
    // rows. The parent inserts each break one rule only: (1, 'other') clashes on id, (2, 'p') on
    // name.
    auto r = lease->execute(c.sql);
    if (c.extended < 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().extended_code, 787);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // The primary code is the low byte of the extended one: 1555, 2067, 1299 and 787 all leave 19,
    // SQLITE_CONSTRAINT, after removing multiples of 256.
    EXPECT_EQ(r.error().primary_code, SQLITE_CONSTRAINT);
    EXPECT_EQ(r.error().extended_code, c.extended);
    EXPECT_EQ(r.error().display(), c.message);
  }
  // The message is a meaningless "x", so these checks pass only if the classification goes by the
  // code and not by the text.
  EXPECT_TRUE(SqliteError::make(787, "x").is_foreign_key());
  EXPECT_TRUE(SqliteError::make(1555, "x").is_primary_key());
  EXPECT_TRUE(SqliteError::make(2067, "x").is_unique());
}

}  // namespace
}  // namespace quarn::store
