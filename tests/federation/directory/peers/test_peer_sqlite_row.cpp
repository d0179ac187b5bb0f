// The SQLite peer operations read their live row by position. Over a table of stored rows (as the
// store writes them, and as a writer behind its back could leave them: other storage classes, NULLs,
// non-ASCII and invalid UTF-8, other time forms, JSON texts in other forms, long texts, several
// broken columns at once), the row read by position must equal the row the by-name decoder of the
// peer columns reads followed by the stored hash, and a row neither can read must fail with the
// same error.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "federation/directory/backends.hpp"
#include "store/common/time.hpp"
#include "store/federation/sqlite_columns.hpp"
#include "store/sqlite/session.hpp"
#include "federation/directory/peers/sqlite_row.hpp"
#include "store/federation/rows.hpp"
#include "store/sqlite/backend.hpp"
#include "../../../support/sqlite_plan.hpp"

namespace quarn::federation {
namespace {

// One way to alter a stored row. The assignment text goes into an UPDATE unescaped, so it must be
// valid SQL with its own quoting, and the name only labels failures.
struct StoredCase {
  const char* name;
  std::string update;  // an SQL assignment list applied to the row of 'b'; empty: as written
};

// Appends whole units until at least n bytes are there, so a multi-byte character is never cut,
// though the result can run past n by less than one unit. The five-byte unit of the long alias
// reaches 100000 exactly, after 20000 rounds. The unit must not be empty, or the loop would not
// end for n above zero.
std::string long_text(std::size_t n, const std::string& unit) {
  std::string s;
  while (s.size() < n) s += unit;
  return s;
}

// Single-column cases show how each stored form reads or fails. The cases that break several
// columns at once fix which error wins, because both readings must report the same one. Cases that
// change key_id leave no row under 'b', so only the pass over the whole table reaches the altered
// row.
std::vector<StoredCase> stored_cases() {
  return {
      {"as written", ""},
      {"every optional", "alias = 'al', notes = 'n', policy_blob = '{\"b\":1.50,\"a\":null,\"c\":[1,-0,2e3]}', "
                         "transport_identity = 'rns:9'"},
      {"no optional", "alias = NULL, notes = NULL, policy_blob = NULL, transport_identity = NULL"},
      {"empty texts", "alias = '', notes = '', transport_identity = '', key_id = ''"},
      {"non-ASCII", "alias = 'd\u00e9j\u00e0', notes = '\u2603 \U0001F600', transport_identity = '\u00fc'"},
      {"control characters", "notes = 'a' || char(1) || char(31) || char(127) || 'b'"},
      {"embedded U+0000", "notes = CAST(x'610062' AS TEXT)"},
      {"invalid UTF-8 key", "key_id = CAST(x'61ff' AS TEXT)"},
      {"invalid UTF-8 alias", "alias = CAST(x'c0af' AS TEXT)"},
      {"invalid UTF-8 trust", "trust = CAST(x'ff' AS TEXT)"},
      {"invalid UTF-8 policy", "policy_blob = CAST(x'22ff22' AS TEXT)"},
      {"invalid UTF-8 hash", "dizoziz_row_hash = CAST(x'ff' AS TEXT)"},
      {"blob key", "key_id = x'41'"},
      {"blob alias", "alias = x'41'"},
      {"blob trust", "trust = x'74727573746564'"},
      {"blob notes", "notes = x''"},
      {"blob policy", "policy_blob = x'7b7d'"},
      {"blob transport", "transport_identity = x'00'"},
      {"blob removed_at", "removed_at = x'00'"},
      {"blob inserted_at", "inserted_at = x'00'"},
      {"blob updated_at", "updated_at = x'00'"},
      {"blob hash", "dizoziz_row_hash = x'00'"},
      {"integer key", "key_id = 5"},
      {"integer alias", "alias = 5"},
      {"real notes", "notes = 1.5"},
      {"integer trust", "trust = 1"},
      {"integer policy", "policy_blob = 7"},
      {"integer transport", "transport_identity = -3"},
      {"integer removed_at", "removed_at = 5"},
      {"integer inserted_at", "inserted_at = 5"},
      {"real updated_at", "updated_at = 2.5"},
      {"integer hash", "dizoziz_row_hash = 5"},
      {"NULL key", "key_id = NULL"},
      {"every trust", "trust = 'trusted'"},
      {"restricted", "trust = 'restricted'"},
      {"blocked", "trust = 'blocked'"},
      {"unknown trust", "trust = 'TRUSTED'"},
      {"empty trust", "trust = ''"},
      {"non-ASCII trust", "trust = 'tr\u00fcsted \"q\"'"},
      {"JSON null policy", "policy_blob = 'null'"},
      {"JSON scalar policy", "policy_blob = '\"s\"'"},
      {"JSON with blanks", "policy_blob = ' { \"b\" : [ 1 , -0 , 2.0E+1 ] , \"a\" : \"\\u00e9\\/\" } '"},
      {"JSON repeated key", "policy_blob = '{\"a\":1,\"a\":2}'"},
      {"JSON big numbers", "policy_blob = '[18446744073709551616,-9223372036854775809,1e400]'"},
      {"JSON broken", "policy_blob = '{\"a\":'"},
      {"JSON trailing text", "policy_blob = '[1] x'"},
      {"JSON empty text", "policy_blob = ''"},
      {"soft-removed", "removed_at = '2026-03-04T05:06:07.500000Z'"},
      {"removed space form", "removed_at = '2026-01-02 03:04:05'"},
      {"removed not a time", "removed_at = 'noon'"},
      {"removed empty", "removed_at = ''"},
      {"inserted space form", "inserted_at = '2026-01-02 03:04:05'"},
      {"inserted offset", "inserted_at = '2026-01-02T05:04:05.5+02:00'"},
      {"inserted lower-case zone", "inserted_at = '2026-01-02T03:04:05.123456z'"},
      {"inserted leap second", "inserted_at = '2016-12-31T23:59:60.000000Z'"},
      {"inserted nanoseconds", "inserted_at = '2026-01-02T03:04:05.123456789Z'"},
      {"inserted not a time", "inserted_at = 'noon'"},
      {"inserted impossible date", "inserted_at = '2026-02-29T00:00:00Z'"},
      {"inserted empty", "inserted_at = ''"},
      {"updated space form", "updated_at = '2026-01-02 03:04:05.250'"},
      {"updated year ends", "updated_at = '9999-12-31T23:59:59.999999Z', inserted_at = '0001-01-01T00:00:00Z'"},
      {"updated hour 24", "updated_at = '2026-01-01T24:00:00Z'"},
      {"updated not a time", "updated_at = 'noon'"},
      {"empty hash", "dizoziz_row_hash = ''"},
      {"bad trust and hash", "trust = 'x', dizoziz_row_hash = 5"},
      {"bad policy and inserted", "policy_blob = '{', inserted_at = 'noon'"},
      {"bad trust and policy", "trust = 'x', policy_blob = '{'"},
      {"bad inserted and removed", "inserted_at = 5, removed_at = 'noon'"},
      {"bad removed and updated", "removed_at = 'noon', updated_at = 'noon'"},
      {"bad alias and key", "alias = x'00', key_id = 5"},
      {"bad notes and trust", "notes = 1, trust = 2"},
      {"bad transport and times", "transport_identity = 1, inserted_at = 1, updated_at = 1"},
      {"bad updated and trust", "updated_at = 'noon', trust = 'x'"},
      {"long ASCII notes", "notes = '" + long_text(200000, "abcdefgh") + "'"},
      {"long non-ASCII alias", "alias = '" + long_text(100000, "\u00e9\u2603") + "'"},
      {"long policy", "policy_blob = '[" + long_text(60000, "1,") + "1]'"},
  };
}

// Holds one in-memory database that the directory, the raw SQL and both row readers share, so a
// row spoilt by SQL is the very row the directory then reads.
class PeerSqliteRow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = store::SqliteBackend::open("sqlite::memory:");
    ASSERT_TRUE(b.has_value()) << b.error().message;
    backend_ = std::move(*b);
    // The index over the policy's JSON refuses a text that is not JSON; a writer behind the
    // store's back could have left one from before the index.
    sql("DROP INDEX IF EXISTS federation_peer_metadata_cohort_scope");
  }

  // The assertion ends only this helper and not the calling test, which goes on with the failure
  // recorded. The statement is cut to 200 bytes in the message because some cases carry texts of
  // 200000 bytes.
  void sql(const std::string& text) {
    ASSERT_EQ(quarn::testing::run_sql_text(*backend_, text), "") << text.substr(0, 200);
  }

  // A row read one way: the row's JSON text and hash, or the error's display text.
  struct Answer {
    bool ok = false;
    std::string text;
    bool operator==(const Answer&) const = default;
  };
  // Turns either outcome into one comparable text. The hash is put after the JSON so that two rows
  // differing only in their hash still compare unequal.
  static Answer answer(const DirResult<PeerMetadataRow>& r) {
    if (!r) return {false, r.error().display()};
    return {true, peer_metadata_row_to_json(*r) + " " + r->dizoziz_row_hash};
  }

  // The reading the positional one replaces: the peer columns by name, then the hash.
  static DirResult<PeerMetadataRow> by_name(store::SqliteRow& row) {
    // A broken peer column returns here, before the hash is looked at. With trust = 'x' and a hash
    // of 5, the trust error is therefore the one reported, and the positional reader has to keep
    // that order.
    auto out = store::fed::sqlite_row_to_peer_metadata(row);
    if (!out) return out;
    // The hash is fetched by its place in the select list, so a column added before it there needs
    // this index changed too.
    auto hash = row.text(9);
    // The prefix is part of the display text being compared, so it must match the wording of the
    // positional reader letter for letter.
    if (!hash) return fail(FederationError::backend("peer_metadata_for query: " + hash.error().message));
    out->dizoziz_row_hash = std::move(*hash);
    return out;
  }

  // Every row of `sql_text` (?1 bound to `key` when given) read both ways; the number of rows.
  int expect_rows_alike(const std::string& sql_text, const std::optional<std::string>& key) {
    // The lease is held until this method returns, so the caller's next SQL runs only after the
    // backend has been given back.
    auto lease = backend_->lock();
    EXPECT_TRUE(lease.has_value());
    // A method that returns a value cannot use the ASSERT macros, so each failed step is recorded
    // by EXPECT and then left by hand with a count of 0.
    if (!lease) return 0;
    auto stmt = lease->prepare(sql_text);
    EXPECT_TRUE(stmt.has_value());
    if (!stmt) return 0;
    // The statement over the whole table has no parameter, so a key is bound only when the caller
    // passes one.
    if (key) {
      EXPECT_TRUE(stmt->bind_all(*key).has_value());
    }
    int rows = 0;
    for (;;) {
      auto more = stmt->step();
      EXPECT_TRUE(more.has_value());
      // A failed step and the end of the rows both leave the loop; only the failed step has been
      // recorded as an error by the line above.
      if (!more || !*more) break;
      ++rows;
      // The statement is not stepped between the readings, so both decode the same current row.
      const Answer fast = answer(peer_rows::sqlite_live_peer_row(*stmt));
      const Answer slow = answer(by_name(*stmt));
      // The message shows the error of whichever reading failed: when the positional one
      // succeeded, the text of the other holds it.
      EXPECT_EQ(fast.ok, slow.ok) << (fast.ok ? slow.text : fast.text);
      EXPECT_EQ(fast.text, slow.text);
      // The two typed rows too, member for member.
      auto a = peer_rows::sqlite_live_peer_row(*stmt);
      auto b = by_name(*stmt);
      // Typed rows can be compared only when both readings succeeded. Failures have already been
      // compared by their text above.
      if (a && b) {
        EXPECT_TRUE(*a == *b);
      }
    }
    // The count lets the caller make sure that rows were really compared, since an empty result
    // would otherwise pass unnoticed.
    return rows;
  }

  std::shared_ptr<store::SqliteBackend> backend_;
};

// Each case starts from the same three rows, spoils only 'b', and then reads the table twice over:
// all rows at once, and one key at a time through the statement the operation uses. The untouched
// 'a' and 'c' would show it if a broken neighbour affected their reading.
TEST_F(PeerSqliteRow, EveryStoredFormReadsAlike) {
  SqliteFederationDirectory dir(backend_);
  ASSERT_TRUE(dir.add_peer_record("a", "cHVi", "peer", std::nullopt));
  ASSERT_TRUE(dir.add_peer_record("b", "cHVi", "peer", std::string("rns:1")));
  ASSERT_TRUE(dir.add_peer_record("c", "cHVi", "peer", std::string("rns:2")));
  // Cutting the statement before its first " WHERE " keeps the select list and the table but drops
  // the condition and its parameter. The columns thus stay in the order the positional reader
  // expects. Were " WHERE " missing, the whole text would be kept.
  const std::string live(peer_rows::kSqliteLivePeer);
  // The same columns over every row, the soft-removed ones included.
  const std::string every_row = live.substr(0, live.find(" WHERE "));
  // A table made from a SELECT takes over the data without the constraints, which is enough for a
  // copy that only serves to refill the real table.
  sql("CREATE TABLE kept AS SELECT * FROM federation_peer_metadata");
  for (const StoredCase& c : stored_cases()) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.update.substr(0, 120));
    sql("PRAGMA foreign_keys = OFF; DELETE FROM federation_peer_metadata; "
        "INSERT INTO federation_peer_metadata SELECT * FROM kept; PRAGMA foreign_keys = ON");
    // An empty SET list would be a syntax error, so the case that leaves the row as written skips
    // the update.
    if (!c.update.empty()) {
      sql("PRAGMA ignore_check_constraints = ON; PRAGMA foreign_keys = OFF; UPDATE federation_peer_metadata SET " +
          c.update + " WHERE key_id = 'b'; PRAGMA foreign_keys = ON; PRAGMA ignore_check_constraints = OFF");
    }
    // All three rows must be stepped through, the unreadable one included. The counts of the keyed
    // reads below are left unchecked, because 'b' may be soft-removed or renamed by the case and
    // then rightly gives no row.
    EXPECT_EQ(expect_rows_alike(every_row, std::nullopt), 3);
    // The operation's own statement, for each key.
    for (const char* key : {"a", "b", "c"}) expect_rows_alike(live, std::string(key));
  }
}

// Checks the public operations on top of the row reader: first that a non-ASCII key and transport
// survive writing, lookup and hashing, then that a row which cannot be decoded stops each of them.
TEST_F(PeerSqliteRow, OperationsAnswerAsBefore) {
  SqliteFederationDirectory dir(backend_);
  EXPECT_FALSE(*dir.peer_metadata_for("none"));
  ASSERT_TRUE(dir.add_peer_record("k\u00e9", "cHVi", "peer", std::string("rns:\u2603")));
  auto row = dir.peer_metadata_for("k\u00e9");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->key_id, "k\u00e9");
  EXPECT_EQ((*row)->transport_identity, std::optional<std::string>("rns:\u2603"));
  EXPECT_EQ(*peer_metadata_row_hash(**row), (*row)->dizoziz_row_hash);
  // A broken stored row fails the lookup, the updates and the removal alike.
  sql("PRAGMA ignore_check_constraints = ON; UPDATE federation_peer_metadata SET trust = 'x'; "
      "PRAGMA ignore_check_constraints = OFF");
  const std::string expected =
      "federation_peer_metadata.trust has unrecognized value \"x\" (CHECK constraint bypass \u2014 direct SQL write?)";
  auto looked = dir.peer_metadata_for("k\u00e9");
  ASSERT_FALSE(looked);
  // The lookup puts its own words around this message, so the text is searched for and not
  // compared as a whole.
  EXPECT_NE(looked.error().display().find(expected), std::string::npos) << looked.error().display();
  auto updated = dir.update_peer_alias("k\u00e9", std::string("a"));
  ASSERT_FALSE(updated);
  // The update and the removal must answer with exactly the lookup's text. Neither goes through on
  // a row that cannot be decoded, even though the new alias has nothing to do with the broken
  // trust value.
  EXPECT_EQ(updated.error().display(), looked.error().display());
  auto removed = dir.remove_peer_record("k\u00e9", false);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().display(), looked.error().display());
}

// The times the peer writes put down, and texts near them, read by hand and by the general readers.
TEST(PeerTimeForm, ReadsAsTheGeneralReaders) {
  // Texts around the edges of the form: fractions of none to ten digits, zones other than +00:00,
  // fields out of range, missing digits and stray characters. Some differ only by the calendar:
  // 1900-02-29 does not exist, as 1900 divides by 100 but not by 400, while 2000-02-29 does.
  std::vector<std::string> texts = {
      "2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05.5+00:00", "2026-01-02T03:04:05.12+00:00",
      "2026-01-02T03:04:05.123+00:00", "2026-01-02T03:04:05.1234+00:00", "2026-01-02T03:04:05.12345+00:00",
      "2026-01-02T03:04:05.123456+00:00", "2026-01-02T03:04:05.1234567+00:00",
      "2026-01-02T03:04:05.12345678+00:00", "2026-01-02T03:04:05.123456789+00:00",
      "2026-01-02T03:04:05.1234567891+00:00", "2026-01-02T03:04:05.+00:00", "2026-01-02T03:04:05.000000+00:00",
      "2026-01-02T03:04:05.999999999+00:00", "1000-01-01T00:00:00+00:00", "0999-12-31T23:59:59.999999+00:00",
      "0001-01-01T00:00:00+00:00", "0000-01-01T00:00:00+00:00", "9999-12-31T23:59:59.999999999+00:00",
      "1969-12-31T23:59:59.999999+00:00", "1970-01-01T00:00:00+00:00", "1900-02-28T12:00:00+00:00",
      "1900-02-29T12:00:00+00:00", "2000-02-29T12:00:00+00:00", "2024-02-29T00:00:00+00:00",
      "2026-02-29T00:00:00+00:00", "2026-04-31T00:00:00+00:00", "2026-04-30T00:00:00+00:00",
      "2026-12-31T00:00:00+00:00", "2026-13-01T00:00:00+00:00", "2026-00-01T00:00:00+00:00",
      "2026-01-00T00:00:00+00:00", "2026-01-32T00:00:00+00:00", "2026-01-01T24:00:00+00:00",
      "2026-01-01T23:60:00+00:00", "2026-01-01T23:59:60+00:00", "2016-12-31T23:59:60.5+00:00",
      "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.123456Z", "2026-01-02T03:04:05.123456z",
      "2026-01-02T03:04:05-00:00", "2026-01-02T03:04:05+01:00", "2026-01-02T03:04:05+00:30",
      "2026-01-02T03:04:05\u221200:00", "2026-01-02 03:04:05+00:00", "2026-01-02t03:04:05+00:00",
      "2026-01-02 03:04:05", "2026-01-02 03:04:05.250", "2026-01-02T03:04:05", "2026-01-02T03:04:05+0000",
      "2026-01-02T03:04:05+00:00 ", " 2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05+00:00+00:00",
      "2026-1-02T03:04:05+00:00", "2026-01-02T3:04:05+00:00", "2026-01-02T03:04:5+00:00", "+2026-01-02T03:04:05",
      "2026-01-02T03:04:05.12a456+00:00", "2026-01-02T03:04:05,5+00:00", "2026/01/02T03:04:05+00:00",
      "2026-01-02T03-04-05+00:00", "202a-01-02T03:04:05+00:00", "2026-01-02T03:04:05.5+00:0", "+00:00", "",
      "noon", "20260102T030405+00:00", "2026-01-02T03:04:05.\u0661+00:00",
  };
  // The form of every instant the writes can put down: the store's own time text.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) {
    // Taken as seconds since 1970, a draw of 0 gives 1000-01-01T00:00:00Z, the earliest instant
    // possible here, so the years keep four digits without a leading zero.
    const std::int64_t seconds = static_cast<std::int64_t>(rng() % 253402300800ULL) - 30610224000LL;
    // Cycles through four precisions: whole seconds, milliseconds, microseconds and nanoseconds.
    // For i = 1 a draw of 250 becomes 250000000 nanoseconds, a quarter of a second.
    const std::uint32_t nanos = i % 4 == 0 ? 0 : i % 4 == 1 ? static_cast<std::uint32_t>(rng() % 1000) * 1000000
                                : i % 4 == 2 ? static_cast<std::uint32_t>(rng() % 1000000) * 1000
                                             : static_cast<std::uint32_t>(rng() % 1000000000);
    texts.push_back(store::SqliteDialect::time(json::Timestamp{seconds, nanos}));
  }
  int by_hand = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::optional<Timestamp> fast = peer_rows::read_peer_time_form(text);
    auto strict = quarn::parse_rfc3339(text);
    auto stored = store::fed::sqlite_stored_time(std::string_view(text));
    // The agreement is asked in one direction only. What the hand reader accepts, both general
    // readers must accept with the same instant; a text it declines is not compared, whatever they
    // make of it.
    if (fast) {
      ++by_hand;
      ASSERT_TRUE(strict.has_value());
      EXPECT_EQ(*fast, Timestamp::from_sys_micros(*strict));
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(*fast, *stored);
    }
  }
  // Every text the store writes (years 1000 and later) is read by hand.
  int written = 0;
  // The generated texts are the last 3000 entries, so this number has to change together with the
  // bound of the loop that made them.
  for (std::size_t i = texts.size() - 3000; i < texts.size(); ++i) {
    // Plain text order is enough here because the year comes first with four digits: "0999-12-31"
    // sorts before "1000", and "1000-01-01" after it.
    if (texts[i] >= "1000") ++written;
    if (texts[i] >= "1000") {
      EXPECT_TRUE(peer_rows::read_peer_time_form(texts[i]).has_value()) << texts[i];
    }
  }
  // Keeps the loop above from passing on too few texts to mean anything.
  EXPECT_GT(written, 2500);
  // All generated texts counted in written are read by hand, so a larger total means that at least
  // one of the handwritten texts was accepted too.
  EXPECT_GT(by_hand, written);
}

}  // namespace
}  // namespace quarn::federation
