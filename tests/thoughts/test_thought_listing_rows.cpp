// The SQLite thought listing and walk as JSON answer what the decoded Thought records written by the
// record writer answer. Over a table of stored rows (as the store writes them, and as a writer
// behind its back could leave them), the page and the walk must agree byte for byte, and a row
// neither can read must fail with the same error. (The shadow-check build also holds the page
// writer to the decoder on each of these rows.)
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "store/common/cursor.hpp"
#include "store/common/row_json.hpp"
#include "store/sqlite/backend.hpp"
#include "thoughts/store.hpp"
#include "thoughts/thought.hpp"
#include "../support/sqlite_plan.hpp"

namespace quarn::thoughts {
namespace {

// Checks two ways of reading thoughts against each other, one stored form per test. Three thoughts
// a, b and c are written through the store, b is then altered by the case's raw SQL, and the
// altered table is read by the _rows helpers, which ask the store for JSON, and by the _records
// helpers, which fetch records and serialize them. Each helper returns an Answer, a success flag
// with either the JSON or the error's text, so one comparison covers agreement on failure too. A
// case's update is the text between SET and WHERE, and an empty one leaves b as written.
struct StoredCase {
  const char* name;
  const char* update;
};

// Some values sit just past a limit: 2147483648 is one more than a signed 32-bit integer holds,
// and 2026 has no 29 February. CAST(x'61ff' AS TEXT) keeps the bytes but types them as text, and
// 0xff never occurs in UTF-8; a bare x'41' stays a blob.
const StoredCase kCases[] = {
    {"as written", ""},
    {"every optional", "channel_id = 'ch', context_json = '{\"b\":[1,2.5,-0],\"a\":\"\\u00e9\"}', "
                       "ponder_notes_json = '[\"x\",null]', final_action_json = 'null', parent_thought_id = 'p'"},
    {"non-ASCII and escapes", "content = 'd\u00e9j\u00e0 \"q\" \\ ' || char(1), thought_type = '\u2603'"},
    {"invalid UTF-8 text", "content = CAST(x'61ff' AS TEXT)"},
    {"invalid UTF-8 JSON", "context_json = CAST(x'225aff22' AS TEXT)"},
    {"blob in a text column", "source_task_id = x'41'"},
    {"integer in a text column", "content = 5"},
    {"real in a text column", "thought_type = 1.5"},
    {"unknown status", "status = 'Pending'"},
    {"depth out of range", "thought_depth = 2147483648"},
    {"round real", "round_number = 1.5"},
    {"space separated time", "created_at = '2026-01-02 03:04:05'"},
    {"offset time", "updated_at = '2026-01-02T05:04:05.5+02:00'"},
    {"whole seconds", "updated_at = '2026-01-02T03:04:05.000000Z'"},
    {"impossible date", "updated_at = '2026-02-29T00:00:00.000000Z'"},
    {"not a time", "created_at = 'noon'"},
    {"JSON with blanks", "final_action_json = ' { \"b\" : 1 , \"a\" : [ ] } '"},
    {"JSON repeated key", "ponder_notes_json = '{\"a\":1,\"a\":2}'"},
    {"JSON broken", "context_json = '{\"a\":'"},
    {"JSON empty text", "final_action_json = ''"},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct's raw bytes.
void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.name; }

class ThoughtListingRows : public ::testing::TestWithParam<StoredCase> {
 protected:
  // Each case gets its own in-memory database, so an altered row cannot reach the next case. A
  // fatal failure here keeps the test body from running.
  void SetUp() override {
    auto b = store::SqliteBackend::open("sqlite::memory:");
    ASSERT_TRUE(b.has_value()) << b.error().message;
    backend_ = std::move(*b);
    // The task every thought comes from.
    sql("INSERT INTO quarnvorn_tasks (task_id, channel_id, description, status, priority, created_at, updated_at, "
        "retry_count, updated_info_available, agent_occurrence_id) VALUES ('task', 'c', 'd', 'pending', 0, "
        "'2026-01-01T00:00:00.000000Z', '2026-01-01T00:00:00.000000Z', 0, 0, 'occ')");
  }

  // An empty result text means success. The assertion returns from this helper only, so the caller
  // goes on after a failure.
  void sql(const std::string& text) {
    ASSERT_EQ(quarn::testing::run_sql_text(*backend_, text), "") << text.substr(0, 200);
  }

  // Thoughts of one task, each the child of the one before, a second apart.
  void store(const std::string& id, const std::optional<std::string>& parent, int depth, std::int64_t second) {
    Thought t;
    t.thought_id = id;
    t.source_task_id = "task";
    t.content = "c";
    t.agent_occurrence_id = "occ";
    t.thought_depth = depth;
    t.parent_thought_id = parent;
    // 1767225600 is 2026-01-01T00:00:00Z, and second is an offset from it that may be negative.
    // updated_at falls 125 ms after created_at, so the written rows carry a fraction.
    t.created_at = json::Timestamp{1767225600 + second, 0};
    t.updated_at = json::Timestamp{1767225600 + second, 125000000};
    ASSERT_TRUE(Store<engine::SqliteDialect>(*backend_).upsert(t).has_value());
  }

  using Answer = std::pair<bool, std::string>;

  Answer page_by_rows(const std::optional<ThoughtCursor>& cursor, std::int64_t limit) {
    auto listed = Store<engine::SqliteDialect>(*backend_).list_json(ThoughtFilter{}, cursor, limit);
    if (!listed) return {false, listed.error().display()};
    return {true, std::move(*listed)};
  }
  Answer page_by_records(const std::optional<ThoughtCursor>& cursor, std::int64_t limit) {
    auto page = Store<engine::SqliteDialect>(*backend_).list(ThoughtFilter{}, cursor, limit);
    if (!page) return {false, page.error().display()};
    return {true, serialize_thought_list_page(*page)};
  }
  Answer walk_by_rows() {
    auto listed = Store<engine::SqliteDialect>(*backend_).descendants_json("a");
    if (!listed) return {false, listed.error().display()};
    return {true, std::move(*listed)};
  }
  Answer walk_by_records() {
    auto rows = Store<engine::SqliteDialect>(*backend_).descendants("a");
    if (!rows) return {false, rows.error().display()};
    return {true, serialize_thoughts(*rows)};
  }

  std::shared_ptr<store::SqliteBackend> backend_;
};

TEST_P(ThoughtListingRows, EveryStoredFormReadsAsItsRecord) {
  const StoredCase& c = GetParam();
  // Parents go in before their children. As written, c is the latest updated, then b ten seconds
  // earlier, then a two days before b.
  store("a", std::nullopt, 0, -86400 * 2);
  store("b", "a", 1, 0);
  store("c", "b", 2, 10);
  if (*c.update != '\0') {
    // With checks and foreign keys off, the UPDATE can leave values the schema may refuse, such as
    // the parent 'p', which has no row. Both are switched back on before anything is read.
    sql(std::string("PRAGMA ignore_check_constraints = ON; PRAGMA foreign_keys = OFF; UPDATE quarnvorn_thoughts SET ") +
        c.update + " WHERE thought_id = 'b'; PRAGMA foreign_keys = ON; PRAGMA ignore_check_constraints = OFF");
  }
  EXPECT_EQ(walk_by_rows(), walk_by_records());
  // Over three rows these limits give single-row pages, a split listing and one page with room to
  // spare, so the altered row also gets to be the one a cursor is made from.
  for (const std::int64_t limit : {1, 2, 10}) {
    std::optional<ThoughtCursor> cursor;
    // The bound ends the loop even if a next cursor kept coming back.
    for (int page = 0; page < 10; ++page) {
      SCOPED_TRACE("limit " + std::to_string(limit) + " page " + std::to_string(page));
      const Answer rows = page_by_rows(cursor, limit), records = page_by_records(cursor, limit);
      // Fatal, because the next cursor is taken from this answer and is then used for both
      // readers.
      ASSERT_EQ(rows, records);
      if (!rows.first) break;
      auto decoded = json::decode<ThoughtListPage>(rows.second);
      ASSERT_TRUE(decoded.has_value());
      if (!decoded->next_cursor) break;
      cursor = decoded->next_cursor;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(StoredForms, ThoughtListingRows, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StoredCase>& info) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores: "not a
                           // time" becomes not_a_time. Case names must still differ after this
                           // replacement.
                           for (const char* p = info.param.name; *p; ++p) name += std::isalnum(*p) ? *p : '_';
                           return name;
                         });

}  // namespace
}  // namespace quarn::thoughts
