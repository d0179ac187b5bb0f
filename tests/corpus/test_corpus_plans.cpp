// How the corpus reads run on a store without table statistics (the engine never gathers any). On
// SQLite: a task page walks a listing-order index newest first (of the first rows per scope, of the
// per-task rows when the filter names a listing column, or of the events when a time window cuts
// into tasks that many rows began before) and probes each walked row's task by task id, so it reads
// about one page of rows however the tasks' events interleave (a windowed page over the rows reads
// one range for the rows begun inside the window and one for those begun before it); the cost
// rollup over a window
// walks the window's calls by time, and a page of calls walks them in page order, never the
// filter's agent through its listing index. On PostgreSQL, where plans follow the statistics, the
// properties fixed by the text are checked in a generic plan: the primary-model statement reads
// each window trace's calls by trace id, and the rollup over a window reads each call's parent
// event by primary key, never a hash of a whole table.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "../store/postgres/pg_test_env.hpp"
#include "../support/sqlite_plan.hpp"
#include "corpus/records.hpp"
#include "corpus/store.hpp"

namespace quarn::corpus {
namespace {

using SqliteStore = Store<engine::SqliteDialect>;
using PgStore = Store<engine::PostgresDialect>;

// A failed read's text, for the assertion's message.
std::string text_of(const errors::ReadFailure& f) {
  if (const auto* e = std::get_if<errors::ReadError>(&f)) return e->display();
  return std::get<errors::AdmissionFailure>(f).message;
}

using quarn::testing::sqlite_plans_of;
using quarn::testing::StatementPlan;

constexpr const char* kWindow = R"("time_window":{"since":"2026-03-01T00:00:00Z","until":"2026-03-02T00:00:00Z"})";

std::optional<CallerScope> caller(bool with) {
  if (!with) return std::nullopt;
  return CallerScope{"id-1", {"fam-1", "fam-2"}, {"com-1"}};
}

StatementPlan only_plan(store::SqliteBackend& backend, std::string_view fragment) {
  auto plans = sqlite_plans_of(backend, fragment);
  EXPECT_EQ(plans.size(), 1u) << fragment;
  return plans.empty() ? StatementPlan{} : plans.front();
}

// A plan line that reads `alias` through the index `index` (walking or searching it), by `key` when
// one is given (the start of the plan's search terms, as "task_id=?").
bool reads_through(const StatementPlan& plan, std::string_view alias, std::string_view index,
                   std::string_view key = {}) {
  const std::string used = "INDEX " + std::string(index) + (key.empty() ? "" : " (" + std::string(key));
  for (const auto& l : plan.lines) {
    const bool on_alias = l.detail.starts_with("SCAN " + std::string(alias) + " USING ") ||
                          l.detail.starts_with("SEARCH " + std::string(alias) + " USING ");
    if (on_alias && l.detail.find(used) != std::string::npos) return true;
  }
  return false;
}

// A task page case: the filter, and where its walk and its probe (by task id) must read.
struct TaskPlanCase {
  std::string filter;
  bool with_cursor;
  bool with_caller;
  const char* walk_from;
  const char* walk_alias;
  const char* walk_index;
  const char* probe;
};

const TaskPlanCase kTaskPlanCases[] = {
    // A filter that names no listing column walks the first rows per scope; one that names one
    // walks the per-task rows of its columns.
    {"{}", false, false, "FROM task_first_rows AS r", "r", "task_first_rows_listing_order", "task_first_rows_task"},
    {R"({"task_class":"discord"})", true, true, "FROM task_first_rows AS r", "r", "task_first_rows_listing_order",
     "task_first_rows_task"},
    {R"({"agent_name":"bob","task_class":"discord"})", true, true, "FROM task_summary_rows AS r", "r",
     "task_summary_rows_listing_order", "task_summary_rows_task"},
    {R"({"agent_id_hash":"agent-a"})", true, false, "FROM task_summary_rows AS r", "r",
     "task_summary_rows_agent_listing_order", "task_summary_rows_task"},
    // With many tasks begun before the window (seeded below), a windowed page walks the events.
    {std::string("{") + kWindow + "}", true, true, "FROM trace_events AS e", "e", "trace_events_listing_order",
     "trace_events_task_ts"},
    {std::string(R"({"agent_id_hash":"agent-a",)") + kWindow + "}", false, false, "FROM trace_events AS e", "e",
     "trace_events_agent_listing_order", "trace_events_task_ts"},
};

// Per-task rows of agent-a that began a month before kWindow and end after it: more open at its
// start than a page's row walk looks up, with no event inside it, so the page walks the events.
void seed_begun_before(store::SqliteBackend& backend) {
  auto lease = backend.lock();
  ASSERT_TRUE(lease.has_value());
  const char* sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) INSERT INTO task_summary_rows "
      "(task_id, agent_id_hash, cohort_scope, started_at, completed_at) SELECT 'old-' || i, 'agent-a', 'federation', "
      "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1769904000 + i, 'unixepoch'), "
      "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1772668800 + i, 'unixepoch') FROM n";
  ASSERT_EQ(sqlite3_exec(lease->handle(), sql, nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(lease->handle());
}

TEST(CorpusPlans, TaskPageWalksTheListingIndexAndProbesEachTask) {
  for (const auto& c : kTaskPlanCases) {
    SCOPED_TRACE(c.filter + (c.with_cursor ? " +cursor" : "") + (c.with_caller ? " +caller" : ""));
    auto backend = store::SqliteBackend::open("sqlite::memory:");
    ASSERT_TRUE(backend.has_value()) << backend.error().message;
    auto filter = task_filter_from_json(c.filter);
    ASSERT_TRUE(filter.has_value()) << filter.error();
    std::optional<PageCursor> cursor;
    if (c.with_cursor) {
      auto parsed = task_cursor_from_json(
          R"({"version":"v1","last_earliest_at":"2026-03-01T12:00:00Z","last_task_id":"task-9"})");
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      cursor = *parsed;
    }
    if (filter->time_window) seed_begun_before(**backend);
    auto page = SqliteStore(**backend).list_tasks(caller(c.with_caller), *filter, cursor, 100);
    ASSERT_TRUE(page.has_value()) << text_of(page.error());

    const StatementPlan plan = only_plan(**backend, c.walk_from);
    EXPECT_TRUE(reads_through(plan, c.walk_alias, c.walk_index)) << plan.text();
    EXPECT_TRUE(reads_through(plan, "o", c.probe, "task_id=?")) << plan.text();
    EXPECT_TRUE(plan.mentions("SEARCH trace_events USING INDEX trace_events_task_ts (task_id=?")) << plan.text();
    EXPECT_FALSE(plan.scans_table()) << plan.text();
    // The one full sort allowed is the outer statement's, over the page's own tasks; the event walk
    // may order the ties of one time by task id as it goes (a sort of the last term only).
    for (const auto& line : plan.lines) {
      if (line.detail.find("TEMP B-TREE") == std::string::npos) continue;
      if (line.parent == 0) EXPECT_EQ(line.detail, "USE TEMP B-TREE FOR ORDER BY") << plan.text();
      else EXPECT_EQ(line.detail, "USE TEMP B-TREE FOR LAST TERM OF ORDER BY") << plan.text();
    }
  }
}

// A windowed page over the per-task rows, on a store with few tasks open at the window's start:
// the rows begun inside it are one range of the filter's listing index read newest first (never
// sorted whole), each probed by its task's events and rows; the rows open at its start are one
// range of the span-class index per class, each looked up by its task's events. The counts that
// chose the walk read those ranges and the window's range of the events' listing index.
// A filter that names no listing column walks the first rows per scope, with their own indexes.
struct WindowPlanCase {
  std::string filter;
  bool with_cursor;
  bool with_caller;
  const char* table;
  const char* walk_index;
  const char* range;
};

const WindowPlanCase kWindowPlanCases[] = {
    {std::string("{") + kWindow + "}", true, true, "task_first_rows", "task_first_rows_listing_order", "(started_at"},
    {std::string(R"({"task_class":"discord",)") + kWindow + "}", false, false, "task_first_rows",
     "task_first_rows_listing_order", "(started_at"},
    {std::string(R"({"agent_name":"bob","task_class":"discord",)") + kWindow + "}", false, false,
     "task_summary_rows", "task_summary_rows_listing_order", "(started_at"},
    {std::string(R"({"agent_id_hash":"agent-a",)") + kWindow + "}", true, false, "task_summary_rows",
     "task_summary_rows_agent_listing_order", "(agent_id_hash=? AND started_at"},
};

// The rows open at a window's start: for each span class (the VALUES before it), the range of its
// rows begun in the class's span before the window's start.
std::string open_at_start_range(const std::string& table) {
  return "SEARCH r USING INDEX " + table + "_span_order (span_class=? AND started_at>? AND started_at<?)";
}

TEST(CorpusPlans, WindowedTaskPageReadsOneIndexRangeForEachPart) {
  for (const auto& c : kWindowPlanCases) {
    SCOPED_TRACE(c.filter + (c.with_cursor ? " +cursor" : "") + (c.with_caller ? " +caller" : ""));
    auto backend = store::SqliteBackend::open("sqlite::memory:");
    ASSERT_TRUE(backend.has_value()) << backend.error().message;
    auto filter = task_filter_from_json(c.filter);
    ASSERT_TRUE(filter.has_value()) << filter.error();
    std::optional<PageCursor> cursor;
    if (c.with_cursor) {
      auto parsed = task_cursor_from_json(
          R"({"version":"v1","last_earliest_at":"2026-03-01T12:00:00Z","last_task_id":"task-9"})");
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      cursor = *parsed;
    }
    auto page = SqliteStore(**backend).list_tasks(caller(c.with_caller), *filter, cursor, 100);
    ASSERT_TRUE(page.has_value()) << text_of(page.error());

    const std::string table = c.table;
    const StatementPlan plan = only_plan(**backend, "FROM " + table + " AS r");
    const std::string index = std::string(c.walk_index) + " " + c.range;
    EXPECT_TRUE(plan.mentions(index + ">? AND started_at<?)")) << plan.text();
    EXPECT_TRUE(plan.mentions(open_at_start_range(table))) << plan.text();
    EXPECT_TRUE(reads_through(plan, "o", "trace_events_task_ts", "task_id=?")) << plan.text();
    EXPECT_TRUE(reads_through(plan, "p", table + "_task", "task_id=? AND started_at=?")) << plan.text();
    int sorts = 0;
    for (const auto& line : plan.lines) {
      // No table or index is read whole; only the parts' own results are scanned.
      if (line.detail.starts_with("SCAN ")) {
        EXPECT_TRUE(line.detail == "SCAN m" || line.detail == "SCAN b" || line.detail.starts_with("SCAN (subquery") ||
                    line.detail == "SCAN 22-ROW VALUES CLAUSE")
            << plan.text();
      }
      if (line.detail.find("TEMP B-TREE") == std::string::npos) continue;
      // The union's, the merged page's and the tasks' own sorts: nothing else is sorted.
      if (line.detail == "USE TEMP B-TREE FOR ORDER BY") ++sorts;
      else EXPECT_EQ(line.detail, "UNION USING TEMP B-TREE") << plan.text();
    }
    EXPECT_EQ(sorts, 2) << plan.text();
    const StatementPlan counted = only_plan(**backend, "AS open_at_start");
    EXPECT_TRUE(counted.mentions(open_at_start_range(table))) << counted.text();
    const bool by_agent = std::string_view(c.walk_index).find("agent") != std::string_view::npos;
    const std::string events_index =
        by_agent ? "trace_events_agent_listing_order (agent_id_hash=? AND ts" : "trace_events_listing_order (ts";
    EXPECT_TRUE(counted.mentions(events_index + ">? AND ts<?)")) << counted.text();
    for (const auto& line : counted.lines) {
      if (line.detail.starts_with("SCAN ")) {
        EXPECT_TRUE(line.detail.starts_with("SCAN (subquery") || line.detail == "SCAN 22-ROW VALUES CLAUSE" ||
                    line.detail == "SCAN CONSTANT ROW")
            << counted.text();
      }
    }
  }
}

TEST(CorpusPlans, CostRollupOverAWindowWalksTheWindowsCalls) {
  for (const char* filter : {R"({"agent_id_hash":"agent-a",)", R"({"deployment_domain":"d","model":"m",)"}) {
    SCOPED_TRACE(filter);
    auto backend = store::SqliteBackend::open("sqlite::memory:");
    ASSERT_TRUE(backend.has_value()) << backend.error().message;
    auto f = llm_call_filter_from_json(std::string(filter) + kWindow + "}");
    ASSERT_TRUE(f.has_value()) << f.error();
    auto out = SqliteStore(**backend).aggregate_llm_costs(std::nullopt, *f);
    ASSERT_TRUE(out.has_value()) << text_of(out.error());
    const auto plans = sqlite_plans_of(**backend, "FROM trace_llm_calls AS lc");
    ASSERT_EQ(plans.size(), 4u);
    for (const StatementPlan& plan : plans) {
      EXPECT_TRUE(reads_through(plan, "lc", "trace_llm_calls_listing_order")) << plan.text();
      EXPECT_TRUE(plan.mentions("SEARCH e USING INTEGER PRIMARY KEY (rowid=?)")) << plan.text();
    }
  }
}

TEST(CorpusPlans, CallPageFilteredByAgentWalksTheCallsInPageOrder) {
  auto backend = store::SqliteBackend::open("sqlite::memory:");
  ASSERT_TRUE(backend.has_value()) << backend.error().message;
  auto f = llm_call_filter_from_json(R"({"agent_id_hash":"agent-a"})");
  ASSERT_TRUE(f.has_value()) << f.error();
  auto page = SqliteStore(**backend).list_llm_calls(caller(true), *f, std::nullopt, 100);
  ASSERT_TRUE(page.has_value()) << text_of(page.error());
  const StatementPlan plan = only_plan(**backend, "FROM trace_llm_calls AS lc");
  EXPECT_TRUE(reads_through(plan, "lc", "trace_llm_calls_listing_order")) << plan.text();
  EXPECT_TRUE(plan.mentions("SEARCH e USING INTEGER PRIMARY KEY (rowid=?)")) << plan.text();
  EXPECT_FALSE(plan.sorts()) << plan.text();
}

class CorpusPlansPg : public store::pg::testing::PgTest {};

// A statement of a read, found by a piece of its text, planned generically (parameters unknown, as
// after a few executions on one connection), and what its plan must and must not hold.
struct PgPlanCase {
  const char* what;
  const char* fragment;
  const char* must;
  std::vector<const char*> must_not;
};

const PgPlanCase kPgPlanCases[] = {
    {"corpus_shape", "CROSS JOIN LATERAL (SELECT lc.model", "Index Cond: (trace_id = t.trace_id)",
     {"Seq Scan on trace_llm_calls", "Hash Join"}},
    // The parent event is a subplan of each call (its own scan node under the loop), read by an index.
    {"aggregate_llm_costs", "GROUP BY e.agent_id_hash", "Subquery Scan on e",
     {"Seq Scan on trace_events", "Hash Join"}},
};

TEST_F(CorpusPlansPg, WindowReadsGoThroughTheWindowsTracesAndCalls) {
  for (const auto& c : kPgPlanCases) {
    SCOPED_TRACE(c.what);
    auto backend = store::pg::PostgresBackend::connect(dsn_, store::pg::PostgresOptions{.max_pool_size = 1});
    ASSERT_TRUE(backend.has_value()) << backend.error();
    if (std::string_view(c.what) == "corpus_shape") {
      auto f = corpus_shape_filter_from_json(std::string("{") + kWindow + "}");
      ASSERT_TRUE(f.has_value()) << f.error();
      auto out = PgStore(**backend).corpus_shape(std::nullopt, *f);
      ASSERT_TRUE(out.has_value()) << text_of(out.error());
    } else {
      auto f = llm_call_filter_from_json(std::string("{") + kWindow + "}");
      ASSERT_TRUE(f.has_value()) << f.error();
      auto out = PgStore(**backend).aggregate_llm_costs(std::nullopt, *f);
      ASSERT_TRUE(out.has_value()) << text_of(out.error());
    }
    // One pooled connection: the statements the body prepared are in this session.
    auto client = (*backend)->checkout_with_retry();
    ASSERT_TRUE(client.has_value());
    auto named = (*client)->query("SELECT name FROM pg_prepared_statements WHERE statement LIKE '%" +
                                  std::string(c.fragment) + "%' AND statement NOT LIKE '%pg_prepared_statements%'");
    ASSERT_TRUE(named.has_value()) << named.error().display;
    ASSERT_EQ(named->size(), 1u);
    auto name = (*named)[0].text(0);
    ASSERT_TRUE(name.has_value());
    ASSERT_TRUE((*client)->batch_execute("SET plan_cache_mode = force_generic_plan"));
    auto plan = (*client)->query("EXPLAIN EXECUTE " + *name + "('2026-03-01T00:00:00Z', '2026-03-02T00:00:00Z')");
    ASSERT_TRUE((*client)->batch_execute("RESET plan_cache_mode"));
    ASSERT_TRUE(plan.has_value()) << plan.error().display;
    std::string text;
    for (const auto& row : *plan) text += *row.text(0) + "\n";
    EXPECT_NE(text.find(c.must), std::string::npos) << text;
    for (const char* absent : c.must_not) EXPECT_EQ(text.find(absent), std::string::npos) << text;
  }
}

// The windowed task page that names no listing column, over the first rows per scope (which the
// per-task rows seeded below make), planned generically: the rows begun inside the window are read
// through the listing index, those open at its start through one range of the
// span-class index per class, never the whole table, and each probe stays a subplan of its walked
// row that reads the task's events by (task_id, ts), never a join over a range nor the window's
// range of the events' listing index.
TEST_F(CorpusPlansPg, WindowedTaskPageProbesEachRowsTaskByItsEvents) {
  auto backend = store::pg::PostgresBackend::connect(dsn_, store::pg::PostgresOptions{.max_pool_size = 1});
  ASSERT_TRUE(backend.has_value()) << backend.error();
  {
    // Many tasks begun after the window and many ended before it: the page walks the rows, over a
    // table whose whole read would cost.
    auto seeding = (*backend)->checkout_with_retry();
    ASSERT_TRUE(seeding.has_value());
    ASSERT_TRUE((*seeding)->batch_execute(
        "INSERT INTO quarnvorn.task_summary_rows (task_id, agent_id_hash, cohort_scope, listing_key, started_at, "
        "completed_at) SELECT 'later-' || i, 'agent-' || (i % 50), 'federation', 'k', timestamptz "
        "'2026-04-01T00:00:00Z' + i * interval '1 second', timestamptz '2026-04-01T00:00:00Z' + i * interval '2 "
        "second' FROM generate_series(1, 5000) AS i; "
        "INSERT INTO quarnvorn.task_summary_rows (task_id, agent_id_hash, cohort_scope, listing_key, started_at, "
        "completed_at) SELECT 'ended-' || i, 'agent-' || (i % 50), 'federation', 'k', timestamptz "
        "'2026-02-01T00:00:00Z' + i * interval '1 second', timestamptz '2026-02-01T00:00:00Z' + i * interval '2 "
        "second' FROM generate_series(1, 5000) AS i; ANALYZE quarnvorn.task_summary_rows; ANALYZE quarnvorn.task_first_rows"));
  }
  auto f = task_filter_from_json(std::string("{") + kWindow + "}");
  ASSERT_TRUE(f.has_value()) << f.error();
  auto page = PgStore(**backend).list_tasks(std::nullopt, *f, std::nullopt, 100);
  ASSERT_TRUE(page.has_value()) << text_of(page.error());
  auto client = (*backend)->checkout_with_retry();
  ASSERT_TRUE(client.has_value());
  auto named = (*client)->query(
      "SELECT name FROM pg_prepared_statements WHERE statement LIKE '%FROM quarnvorn.task_first_rows AS r %' AND "
      "statement NOT LIKE '%pg_prepared_statements%'");
  ASSERT_TRUE(named.has_value()) << named.error().display;
  ASSERT_EQ(named->size(), 1u);
  auto name = (*named)[0].text(0);
  ASSERT_TRUE(name.has_value());
  ASSERT_TRUE((*client)->batch_execute("SET plan_cache_mode = force_generic_plan"));
  // The window's bounds, the limit, then the span classes' starts.
  std::string arguments = "('2026-03-01T00:00:00Z', '2026-03-02T00:00:00Z', 100";
  for (UtcTime start : reads::span_class_starts(f->time_window->since))
    arguments += ", '" + format_trace_ts(start) + "'";
  auto plan = (*client)->query("EXPLAIN EXECUTE " + *name + arguments + ")");
  ASSERT_TRUE((*client)->batch_execute("RESET plan_cache_mode"));
  ASSERT_TRUE(plan.has_value()) << plan.error().display;
  std::string text;
  for (const auto& row : *plan) text += *row.text(0) + "\n";
  EXPECT_NE(text.find("Index Cond: ((task_id = r.task_id) AND (ts < r.started_at))"), std::string::npos) << text;
  EXPECT_NE(text.find("Index Cond: ((task_id = r_1.task_id) AND (ts >= $1))"), std::string::npos) << text;
  EXPECT_NE(text.find("Index Cond: (task_id = r.task_id)"), std::string::npos) << text;
  EXPECT_NE(text.find("Index Scan using task_first_rows_span_order on task_first_rows"), std::string::npos) << text;
  EXPECT_NE(text.find("Index Cond: ((span_class = \"*VALUES*\".column1) AND (started_at >= \"*VALUES*\".column2) "
                      "AND (started_at < $1))"),
            std::string::npos)
      << text;
  for (const char* absent : {"Anti Join", "Materialize", "Seq Scan"})
    EXPECT_EQ(text.find(absent), std::string::npos) << text;

  // The counts that chose the walk read the same ranges and the window's range of the events'
  // listing index: the window's bounds, the cap, then the span classes' starts are bound.
  auto counted = (*client)->query(
      "SELECT name FROM pg_prepared_statements WHERE statement LIKE '%AS open_at_start%' AND "
      "statement NOT LIKE '%pg_prepared_statements%'");
  ASSERT_TRUE(counted.has_value()) << counted.error().display;
  ASSERT_EQ(counted->size(), 1u);
  auto counts_name = (*counted)[0].text(0);
  ASSERT_TRUE(counts_name.has_value());
  std::string count_arguments = "('2026-03-01T00:00:00Z', '2026-03-02T00:00:00Z', 357";
  for (UtcTime start : reads::span_class_starts(f->time_window->since))
    count_arguments += ", '" + format_trace_ts(start) + "'";
  ASSERT_TRUE((*client)->batch_execute("SET plan_cache_mode = force_generic_plan"));
  auto counts_plan = (*client)->query("EXPLAIN EXECUTE " + *counts_name + count_arguments + ")");
  ASSERT_TRUE((*client)->batch_execute("RESET plan_cache_mode"));
  ASSERT_TRUE(counts_plan.has_value()) << counts_plan.error().display;
  std::string counts_text;
  for (const auto& row : *counts_plan) counts_text += *row.text(0) + "\n";
  EXPECT_NE(counts_text.find("Index Scan using task_first_rows_span_order on task_first_rows"), std::string::npos)
      << counts_text;
  EXPECT_NE(counts_text.find("Index Cond: ((ts >= $1) AND (ts < $2))"), std::string::npos) << counts_text;
  EXPECT_EQ(counts_text.find("Seq Scan"), std::string::npos) << counts_text;
}

// A task page whose filter names no listing column walks the first rows per scope newest first
// through their listing index and probes each walked task's earlier rows by its key, in the
// generic plan too: never a sort of all the rows, nor the per-task rows of every agent.
TEST_F(CorpusPlansPg, UnfilteredTaskPageWalksTheFirstRowsInOrder) {
  auto backend = store::pg::PostgresBackend::connect(dsn_, store::pg::PostgresOptions{.max_pool_size = 1});
  ASSERT_TRUE(backend.has_value()) << backend.error();
  auto page = PgStore(**backend).list_tasks(std::nullopt, TaskFilter{}, std::nullopt, 100);
  ASSERT_TRUE(page.has_value()) << text_of(page.error());
  auto client = (*backend)->checkout_with_retry();
  ASSERT_TRUE(client.has_value());
  auto named = (*client)->query(
      "SELECT name FROM pg_prepared_statements WHERE statement LIKE '%FROM quarnvorn.task_first_rows AS r%' AND "
      "statement NOT LIKE '%pg_prepared_statements%'");
  ASSERT_TRUE(named.has_value()) << named.error().display;
  ASSERT_EQ(named->size(), 1u);
  auto name = (*named)[0].text(0);
  ASSERT_TRUE(name.has_value());
  ASSERT_TRUE((*client)->batch_execute("SET plan_cache_mode = force_generic_plan"));
  auto plan = (*client)->query("EXPLAIN EXECUTE " + *name + "(100)");
  ASSERT_TRUE((*client)->batch_execute("RESET plan_cache_mode"));
  ASSERT_TRUE(plan.has_value()) << plan.error().display;
  std::string text;
  for (const auto& row : *plan) text += *row.text(0) + "\n";
  EXPECT_NE(text.find("Index Scan Backward using task_first_rows_listing_order on task_first_rows r"),
            std::string::npos)
      << text;
  // The probe, by the task's key (an index or a bitmap scan of it).
  EXPECT_NE(text.find("task_first_rows_key"), std::string::npos) << text;
  EXPECT_NE(text.find("Index Cond: (task_id = r.task_id)"), std::string::npos) << text;
  EXPECT_EQ(text.find("Seq Scan on task_first_rows"), std::string::npos) << text;
  EXPECT_EQ(text.find("task_summary_rows"), std::string::npos) << text;
}

}  // namespace
}  // namespace quarn::corpus
