// The JSON task listing answers the page of the Task listing's records as the record writer writes
// them. Over a table of stored rows (as the store writes them, and as a writer behind its back could
// leave them: other storage classes, NULLs, non-ASCII and invalid UTF-8, embedded U+0000,
// out-of-range integers, other time forms, JSON texts in other forms, long texts), the two listings
// must agree byte for byte, and a row neither can read must fail with the same error. (The
// shadow-check build also holds the page writer to the decoder on each of these rows.)
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/common/cursor.hpp"
#include "store/common/row_json.hpp"
#include "store/sqlite/backend.hpp"
#include "tasks/store.hpp"
#include "tasks/task.hpp"
#include "../support/sqlite_plan.hpp"

namespace quarn::tasks {
namespace {

// A row inserted as the store writes it, then changed by `update` (an SQL assignment list, CHECKs
// and foreign keys ignored as another writer could).
struct StoredCase {
  const char* name;
  std::string update;
};

std::string long_text(std::size_t n, const std::string& unit) {
  std::string s;
  while (s.size() < n) s += unit;
  return s;
}

std::vector<StoredCase> stored_cases() {
  std::vector<StoredCase> c = {
      {"as written", ""},
      {"every optional", "parent_task_id = 'p', context_json = '{\"correlation_id\":\"c\",\"n\":[1,2.5,-0]}', "
                         "outcome_json = '{\"r\":\"ok\"}', retry_count = 3, signed_by = 'k\u00e9y', "
                         "signature = 'c2ln', signed_at = '2026-03-04T05:06:07.500000Z', "
                         "updated_info_available = 1, updated_info_content = 'line\nnext \u2603 \"q\" \\ /', "
                         "images_json = '[\"x\",2.5e-3,false]'"},
      {"empty texts", "channel_id = '', description = '', agent_occurrence_id = '', parent_task_id = '', "
                      "signed_by = '', signature = '', updated_info_content = ''"},
      {"non-ASCII", "channel_id = '\u00fc', description = 'd\u00e9j\u00e0 \U0001F600', "
                    "agent_occurrence_id = '\u2603'"},
      {"control characters", "description = 'a' || char(1) || char(31) || char(127) || 'b'"},
      {"embedded U+0000", "description = CAST(x'610062' AS TEXT)"},
      {"invalid UTF-8 text", "description = CAST(x'61ff' AS TEXT)"},
      {"invalid UTF-8 optional", "signature = CAST(x'c0af' AS TEXT)"},
      {"blob in a text column", "channel_id = x'41'"},
      {"blob in an optional column", "signed_by = x'ff'"},
      {"blob in a JSON column", "images_json = x'5b5d'"},
      {"blob status", "status = x'70656e64696e67'"},
      {"integer in a text column", "description = 5"},
      {"real in a text column", "signature = 1.5"},
      {"NULL task_id", "task_id = NULL"},
      {"unknown status", "status = 'PENDING'"},
      {"empty status", "status = ''"},
      {"priority extremes", "priority = -2147483648, retry_count = 2147483647"},
      {"priority out of range", "priority = 2147483648"},
      {"priority below range", "priority = -2147483649"},
      {"retry_count out of range", "retry_count = 9223372036854775807"},
      {"priority real", "priority = 1.5"},
      {"priority text", "priority = 'x'"},
      {"priority NULL by blob", "priority = x'00'"},
      {"flag 2", "updated_info_available = 2"},
      {"flag negative", "updated_info_available = -1"},
      {"flag text", "updated_info_available = 'yes'"},
      {"flag real", "updated_info_available = 0.5"},
      {"whole seconds", "created_at = '2026-01-02T03:04:05.000000Z', updated_at = '2026-01-02T03:04:05.000000Z'"},
      {"millisecond time", "updated_at = '2026-01-02T03:04:05.120000Z', signed_at = '2026-01-02T03:04:05.120000Z'"},
      {"space separated time", "created_at = '2026-01-02 03:04:05'"},
      {"offset time", "updated_at = '2026-01-02T05:04:05.5+02:00'"},
      {"lower-case zone", "signed_at = '2026-01-02T03:04:05.123456z'"},
      {"short fraction", "created_at = '2026-01-02T03:04:05.123Z'"},
      {"leap second", "updated_at = '2016-12-31T23:59:60.000000Z'"},
      {"year ends", "created_at = '0001-01-01T00:00:00.000001Z', updated_at = '9999-12-31T23:59:59.999999Z'"},
      {"impossible date", "updated_at = '2026-02-29T00:00:00.000000Z'"},
      {"hour 24", "created_at = '2026-01-01T24:00:00.000000Z'"},
      {"minute 60", "signed_at = '2026-01-01T12:60:00.000000Z'"},
      {"bad fraction digit", "created_at = '2026-01-01T12:00:00.00000xZ'"},
      {"not a time", "updated_at = 'noon'"},
      {"empty time", "signed_at = ''"},
      {"integer time", "created_at = 5"},
      {"JSON with blanks", "outcome_json = ' { \"b\" : [ 1 , -0 , 2.0E+1 ] , \"a\" : \"\\u00e9\\/\" } '"},
      {"JSON repeated key", "outcome_json = '{\"a\":1,\"a\":2}'"},
      {"JSON scalars", "outcome_json = 'null', images_json = '\"s\"'"},
      {"JSON empty forms", "context_json = '[]', outcome_json = '{}', images_json = '[]'"},
      {"JSON big numbers", "images_json = '[18446744073709551616,-9223372036854775809,1e400]'"},
      {"JSON broken", "outcome_json = '{\"a\":'"},
      {"JSON trailing text", "images_json = '[1] x'"},
      {"JSON empty text", "images_json = ''"},
      {"JSON non-ASCII", "outcome_json = '{\"\u00e9\":\"\u2603\\u0001\"}'"},
      {"long ASCII text", "description = '" + long_text(200000, "abcdefgh") + "'"},
      {"long non-ASCII text", "updated_info_content = '" + long_text(100000, "\u00e9\u2603") + "'"},
      {"long escaped text", "signature = '" + long_text(50000, "\"\\\n") + "'"},
      {"long JSON", "images_json = '[" + long_text(60000, "1,") + "1]'"},
  };
  // Short texts of every length up to two words with one byte that is not plain ASCII (or none) at
  // the start, the middle or the end: the plain-text test reads them in whole and overlapping words.
  const char* const marks[] = {"", "\"", "\\", "' || char(1) || '", "' || char(127) || '", "\u00e9"};
  for (int n = 1; n <= 17; ++n) {
    for (const char* mark : marks) {
      for (const int at : {0, n / 2, n - 1}) {
        std::string text(static_cast<std::size_t>(n - 1), 'x');
        text.insert(static_cast<std::size_t>(at), *mark ? mark : "y");
        const std::string value = "'" + text + "'";
        c.push_back({"short text", "description = " + value + ", agent_occurrence_id = " + value});
      }
    }
  }
  return c;
}

class TaskListingRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = store::SqliteBackend::open("sqlite::memory:");
    ASSERT_TRUE(b.has_value()) << b.error().message;
    backend_ = std::move(*b);
  }

  void sql(const std::string& text) {
    ASSERT_EQ(quarn::testing::run_sql_text(*backend_, text), "") << text.substr(0, 200);
  }

  void store(const std::string& id, std::int64_t second) {
    Task t;
    t.task_id = id;
    t.channel_id = "c";
    t.description = "d";
    t.agent_occurrence_id = "occ";
    t.created_at = json::Timestamp{1767225600 + second, 0};
    t.updated_at = json::Timestamp{1767225600 + second, 250000000};
    t.context = json::Value(json::Object());
    ASSERT_TRUE(Store<engine::SqliteDialect>(*backend_).upsert(t).has_value());
  }

  // Both answers for one page: the page text, or the error's display text.
  struct Answer {
    bool ok = false;
    std::string text;
    bool operator==(const Answer&) const = default;
  };
  Answer by_rows(const std::optional<TaskCursor>& cursor, std::int64_t limit) {
    auto listed = Store<engine::SqliteDialect>(*backend_).list_json(TaskFilter{}, cursor, limit);
    if (!listed) return {false, listed.error().display()};
    return {true, std::move(*listed)};
  }
  Answer by_records(const std::optional<TaskCursor>& cursor, std::int64_t limit) {
    auto page = Store<engine::SqliteDialect>(*backend_).list(TaskFilter{}, cursor, limit);
    if (!page) return {false, page.error().display()};
    return {true, task_list_page_to_json(*page)};
  }

  // The whole table walked page by page both ways.
  void expect_walks_alike(std::int64_t limit) {
    std::optional<TaskCursor> cursor;
    for (int page = 0; page < 100; ++page) {
      SCOPED_TRACE("limit " + std::to_string(limit) + " page " + std::to_string(page));
      const Answer rows = by_rows(cursor, limit), records = by_records(cursor, limit);
      ASSERT_EQ(rows.ok, records.ok) << (rows.ok ? records.text : rows.text);
      ASSERT_EQ(rows.text, records.text);
      if (!rows.ok) return;
      auto decoded = json::decode<TaskListPage>(rows.text);
      ASSERT_TRUE(decoded.has_value());
      if (!decoded->next_cursor) return;
      cursor = decoded->next_cursor;
    }
  }

  std::shared_ptr<store::SqliteBackend> backend_;
};

TEST_F(TaskListingRows, EveryStoredFormReadsAsItsRecord) {
  for (const StoredCase& c : stored_cases()) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.update.substr(0, 120));
    sql("DELETE FROM quarnvorn_tasks");
    // The changed row between two rows as the store writes them, the first of another date.
    store("a", -86400 * 3);
    store("b", 0);
    store("c", 10);
    if (!c.update.empty()) {
      sql("PRAGMA ignore_check_constraints = ON; PRAGMA foreign_keys = OFF; UPDATE quarnvorn_tasks SET " +
          c.update + " WHERE task_id = 'b'; PRAGMA foreign_keys = ON; PRAGMA ignore_check_constraints = OFF");
    }
    for (const std::int64_t limit : {1, 2, 10}) expect_walks_alike(limit);
  }
}

TEST_F(TaskListingRows, EmptyTableAndFullPagesReadAlike) {
  expect_walks_alike(10);
  for (int i = 0; i < 250; ++i) store("t" + std::to_string(i), i / 7);
  for (const std::int64_t limit : {1, 7, 100, 250, 251}) expect_walks_alike(limit);
}

}  // namespace
}  // namespace quarn::tasks
