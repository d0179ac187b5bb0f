// How SQLite runs the summary page and the count: the page walks a listing-order index newest first
// (of the per-trace rows, or of the events when a time window cuts into traces that many rows began
// before) and probes each walked row's trace by trace id, so it reads about one page of rows; the
// count reads one covering index range. Neither reads the table row by row, and no sort runs before
// the page is chosen (the only sort orders the page's own summaries). A windowed page over the
// per-trace rows reads one range of the listing index for the rows begun inside the window and one
// for those begun before it. On PostgreSQL, where plans follow the statistics, the one property
// fixed by the text is checked: the first-event probe stays a per-row subplan even in a generic
// plan, never a join that materialises a range.
#include <gtest/gtest.h>

#include "../store/postgres/pg_test_env.hpp"
#include "../support/sqlite_plan.hpp"
#include "federation/directory/backends.hpp"
#include "reads/store.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::reads {
namespace {

using quarn::testing::sqlite_plan_of;
using quarn::testing::StatementPlan;
using SqliteReads = Store<engine::SqliteDialect>;
using PgReads = Store<engine::PostgresDialect>;

// Where a case's walk runs: the table and its alias in the page's key statement, the index the
// walk reads, the index each walked row's probe reads.
struct Walk {
  const char* from;
  const char* table;
  const char* probe;
};
constexpr Walk kRowWalk{"FROM trace_summary_rows AS r", "r", "SEARCH o USING INDEX trace_summary_rows_trace (trace_id=?"};
constexpr Walk kEventWalk{"FROM trace_events AS e", "e", "SEARCH o USING INDEX trace_events_trace_ts (trace_id=?"};

struct PlanCase {
  const char* filter;
  bool with_cursor;
  bool with_caller;
  const char* walk_index;
  Walk walk;
  const char* count_table;
};

const PlanCase kPlanCases[] = {
    {"{}", false, false, "trace_summary_rows_listing_order", kRowWalk, "trace_summary_rows"},
    {"{}", true, true, "trace_summary_rows_listing_order", kRowWalk, "trace_summary_rows"},
    {R"({"time_window":{"since":"2026-03-01T00:00:00Z","until":"2026-03-02T00:00:00Z"}})", true, false,
     "trace_events_listing_order", kEventWalk, "trace_events"},
    {R"({"agent_id_hash":"agent-a"})", false, true, "trace_summary_rows_agent_listing_order", kRowWalk,
     "trace_summary_rows"},
    {R"({"agent_id_hash":"agent-a"})", true, false, "trace_summary_rows_agent_listing_order", kRowWalk,
     "trace_summary_rows"},
    {R"({"agent_id_hash":"agent-a","time_window":{"since":"2026-03-01T00:00:00Z","until":"2026-03-02T00:00:00Z"}})",
     true, true, "trace_events_agent_listing_order", kEventWalk, "trace_events"},
};

std::optional<CallerScope> caller(bool with) {
  if (!with) return std::nullopt;
  return CallerScope{"id-1", {"fam-1", "fam-2"}, {"com-1"}};
}

// Runs the statement on the backend: the number of rows it answered, or its failure's text.
std::string rows_of(store::SqliteBackend& backend, const SqliteReads::Statement& statement, std::size_t& rows) {
  auto session = store::SqliteSession<errors::ReadError>::lock(backend, "plan test");
  if (!session) return session.error().display();
  auto all = session->all(
      store::StepNames::same("plan test"), statement.sql, [](const store::SqliteRow&) { return 0; }, statement.params);
  if (!all) return all.error().display();
  rows = all->size();
  return {};
}

TEST(TraceListingPlans, PageWalksTheListingIndexAndProbesEachTrace) {
  for (const auto& c : kPlanCases) {
    SCOPED_TRACE(std::string(c.filter) + (c.with_cursor ? " +cursor" : "") + (c.with_caller ? " +caller" : ""));
    auto backend = store::SqliteBackend::open("sqlite::memory:");
    ASSERT_TRUE(backend.has_value()) << backend.error().message;
    auto filter = trace_filter_from_json(c.filter);
    ASSERT_TRUE(filter.has_value());
    std::optional<PageCursor> cursor;
    if (c.with_cursor) {
      auto parsed = trace_cursor_from_json(
          R"({"version":"v1","last_started_at":"2026-03-01T12:00:00Z","last_trace_id":"t-9"})");
      ASSERT_TRUE(parsed.has_value());
      cursor = *parsed;
    }
    // The page's statement for a resolved caller scope, exactly as the listing runs it.
    const auto statement = SqliteReads::list_trace_summaries_statement(*filter, cursor, 100, caller(c.with_caller));
    std::size_t rows = 0;
    ASSERT_EQ(rows_of(**backend, statement, rows), "");
    EXPECT_EQ(rows, 0u);
    const StatementPlan plan = sqlite_plan_of(**backend, statement.sql);
    EXPECT_TRUE(plan.mentions(std::string(c.walk.table) + " USING COVERING INDEX " + c.walk_index)) << plan.text();
    EXPECT_TRUE(plan.mentions(c.walk.probe)) << plan.text();
    EXPECT_TRUE(plan.mentions("SEARCH trace_events USING INDEX trace_events_trace_ts (trace_id=?")) << plan.text();
    EXPECT_FALSE(plan.scans_table()) << plan.text();
    // The one sort allowed is the outer statement's, over the page's own summaries.
    for (const auto& line : plan.lines) {
      if (line.detail.find("TEMP B-TREE") != std::string::npos) {
        EXPECT_EQ(line.parent, 0) << plan.text();
        EXPECT_EQ(line.detail, "USE TEMP B-TREE FOR ORDER BY") << plan.text();
      }
    }
  }
}

TEST(TraceListingPlans, CountReadsOneCoveringIndexRange) {
  for (const auto& c : kPlanCases) {
    if (c.with_cursor) continue;
    SCOPED_TRACE(std::string(c.filter) + (c.with_caller ? " +caller" : ""));
    auto backend = store::SqliteBackend::open("sqlite::memory:");
    ASSERT_TRUE(backend.has_value()) << backend.error().message;
    auto filter = trace_filter_from_json(c.filter);
    ASSERT_TRUE(filter.has_value());
    const auto statement = SqliteReads::count_traces_statement(*filter, caller(c.with_caller));
    std::size_t rows = 0;
    ASSERT_EQ(rows_of(**backend, statement, rows), "");
    EXPECT_EQ(rows, 1u);  // the count's one row
    const StatementPlan plan = sqlite_plan_of(**backend, statement.sql);
    EXPECT_TRUE(plan.mentions(std::string(c.count_table) + " USING COVERING INDEX " + c.walk_index)) << plan.text();
    EXPECT_FALSE(plan.scans_table()) << plan.text();
  }
}

// A windowed page over the per-trace rows: the rows begun inside the window are one range of the
// filter's listing index read newest first (no sort before the page is chosen), each probed by its
// trace's events and rows; the rows open at its start are one range of the span-class index per
// class, each looked up by its trace's events. The counts that choose this walk read those ranges
// and the window's range of the events' listing index.
struct WindowPlanCase {
  const char* filter;
  bool with_cursor;
  bool with_caller;
  const char* walk_index;
};

const WindowPlanCase kWindowPlanCases[] = {
    {R"({"time_window":{"since":"2026-03-01T00:00:00Z","until":"2026-03-02T00:00:00Z"}})", false, false,
     "trace_summary_rows_listing_order"},
    {R"({"time_window":{"since":"2026-03-01T00:00:00Z","until":"2026-03-02T00:00:00Z"}})", true, true,
     "trace_summary_rows_listing_order"},
    {R"({"agent_id_hash":"agent-a","time_window":{"since":"2026-03-01T00:00:00Z","until":"2026-03-02T00:00:00Z"}})",
     true, false, "trace_summary_rows_agent_listing_order"},
    {R"({"agent_id_hash":"agent-a","trace_level":"detailed","time_window":{"since":"2026-03-01T00:00:00Z",)"
     R"("until":"2026-03-02T00:00:00Z"}})",
     false, true, "trace_summary_rows_agent_listing_order"},
};

// The rows open at a window's start: for each span class (the VALUES `k`), the range of its rows
// begun in the class's span before the window's start.
constexpr const char* kOpenAtStartRange =
    "SEARCH r USING INDEX trace_summary_rows_span_order (span_class=? AND started_at>? AND started_at<?)";

// A step that reads a table or an index whole; the parts' own results (`m`, `b`, a subquery, the
// span classes' VALUES, the counts' one row) may be.
bool reads_a_whole_table(const StatementPlan& plan) {
  for (const auto& line : plan.lines) {
    if (!line.detail.starts_with("SCAN ")) continue;
    if (line.detail == "SCAN m" || line.detail == "SCAN b" || line.detail.ends_with("-ROW VALUES CLAUSE") ||
        line.detail == "SCAN CONSTANT ROW" ||
        line.detail.starts_with("SCAN (subquery"))
      continue;
    return true;
  }
  return false;
}

TEST(TraceListingPlans, WindowedRowWalkReadsOneIndexRangeForEachPart) {
  for (const auto& c : kWindowPlanCases) {
    SCOPED_TRACE(std::string(c.filter) + (c.with_cursor ? " +cursor" : "") + (c.with_caller ? " +caller" : ""));
    auto backend = store::SqliteBackend::open("sqlite::memory:");
    ASSERT_TRUE(backend.has_value()) << backend.error().message;
    auto filter = trace_filter_from_json(c.filter);
    ASSERT_TRUE(filter.has_value());
    std::optional<PageCursor> cursor;
    if (c.with_cursor) {
      auto parsed = trace_cursor_from_json(
          R"({"version":"v1","last_started_at":"2026-03-01T12:00:00Z","last_trace_id":"t-9"})");
      ASSERT_TRUE(parsed.has_value());
      cursor = *parsed;
    }
    const auto statement = SqliteReads::list_trace_summaries_statement(*filter, cursor, 100, caller(c.with_caller),
                                                                       WindowedWalk::Rows);
    std::size_t rows = 0;
    ASSERT_EQ(rows_of(**backend, statement, rows), "");
    EXPECT_EQ(rows, 0u);
    const StatementPlan plan = sqlite_plan_of(**backend, statement.sql);
    const std::string range = c.filter[2] == 'a' ? "(agent_id_hash=? AND started_at" : "(started_at";
    // Begun inside: the range from the window's start to its end; open at its start: one range of
    // the span-class index per class, below the window's start.
    EXPECT_TRUE(plan.mentions(std::string(c.walk_index) + " " + range + ">? AND started_at<?)")) << plan.text();
    EXPECT_TRUE(plan.mentions(kOpenAtStartRange)) << plan.text();
    EXPECT_TRUE(plan.mentions("SEARCH o USING INDEX trace_events_trace_ts (trace_id=? AND ts>? AND ts<?)"))
        << plan.text();
    EXPECT_TRUE(plan.mentions("SEARCH p USING INDEX trace_summary_rows_trace (trace_id=? AND started_at=?"))
        << plan.text();
    EXPECT_FALSE(reads_a_whole_table(plan)) << plan.text();
    int sorts = 0;
    for (const auto& line : plan.lines) {
      if (line.detail.find("TEMP B-TREE") == std::string::npos) continue;
      // The union's, the merged page's and the summaries' own: the rows begun inside are read in
      // order, never sorted whole.
      if (line.detail == "USE TEMP B-TREE FOR ORDER BY") ++sorts;
      else EXPECT_EQ(line.detail, "UNION USING TEMP B-TREE") << plan.text();
    }
    EXPECT_EQ(sorts, 2) << plan.text();
    // The counts that choose the walk read the same ranges of the span-class index and one range of
    // the events' listing index, and nothing else.
    const auto counts = SqliteReads::window_walk_statement(*filter, 100, caller(c.with_caller));
    ASSERT_EQ(rows_of(**backend, counts, rows), "");
    EXPECT_EQ(rows, 1u);
    const StatementPlan counted = sqlite_plan_of(**backend, counts.sql);
    EXPECT_TRUE(counted.mentions(kOpenAtStartRange)) << counted.text();
    const std::string events_index = c.filter[2] == 'a' ? "trace_events_agent_listing_order (agent_id_hash=? AND ts"
                                                        : "trace_events_listing_order (ts";
    EXPECT_TRUE(counted.mentions(events_index + ">? AND ts<?)")) << counted.text();
    EXPECT_FALSE(reads_a_whole_table(counted)) << counted.text();
  }
}

class TraceListingPlansPg : public store::pg::testing::PgTest {};

// A PostgreSQL case: the filter, the key statement's walk, the generic plan's EXECUTE arguments (the
// span classes' starts follow them for a windowed row walk) and the index conditions the probe and,
// for a windowed row walk, the rows open at the window's start must read by.
struct PgPlanCase {
  const char* filter;
  const char* from;
  const char* arguments;
  const char* probe_condition;
  bool span_classes;
};

const PgPlanCase kPgPlanCases[] = {
    // agent-a has many rows open at the window's start (seeded below) and no event inside it: its
    // windowed page walks the events.
    {R"({"agent_id_hash":"agent-a","time_window":{"since":"2026-03-01T00:00:00Z","until":"2026-03-02T00:00:00Z"}})",
     "FROM quarnvorn.trace_events AS e ",
     "('2026-03-01T00:00:00Z', '2026-03-02T00:00:00Z', 'agent-a', '2026-03-01T12:00:00Z', 't-9', 100)",
     "Index Cond: ((trace_id = e.trace_id) AND (ts <= e.ts))", false},
    // agent-b has none: its windowed page walks the per-trace rows, those open at the window's start
    // one range of the span-class index per class.
    {R"({"agent_id_hash":"agent-b","time_window":{"since":"2026-03-01T00:00:00Z","until":"2026-03-02T00:00:00Z"}})",
     "FROM quarnvorn.trace_summary_rows AS r ",
     "('2026-03-01T00:00:00Z', '2026-03-02T00:00:00Z', 'agent-b', '2026-03-01T12:00:00Z', 't-9', 100)",
     "Index Cond: ((trace_id = r.trace_id) AND (ts < r.started_at))", true},
    {R"({"agent_id_hash":"agent-a"})", "FROM quarnvorn.trace_summary_rows AS r ",
     "('agent-a', '2026-03-01T12:00:00Z', 't-9', 100)", "Index Cond: (trace_id = r.trace_id)", false},
};

// The span classes' starts of a window beginning at `since`, as EXECUTE arguments.
std::string span_class_arguments(UtcTime since) {
  std::string out;
  for (UtcTime start : span_class_starts(since)) out += ", '" + format_trace_ts(start) + "'";
  return out;
}

// The engine's own prepared page statement, planned generically (parameters unknown, as after a
// few executions on one connection) for the widest filters: agent and cursor, with and without a
// time window.
TEST_F(TraceListingPlansPg, FirstEventProbeStaysAPerRowSubplanInAGenericPlan) {
  {
    auto seeded = store::pg::PostgresBackend::connect(dsn_, store::pg::PostgresOptions{.max_pool_size = 1});
    ASSERT_TRUE(seeded.has_value()) << seeded.error();
    auto client = (*seeded)->checkout_with_retry();
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE((*client)->batch_execute(
        "INSERT INTO quarnvorn.trace_summary_rows (trace_id, agent_id_hash, trace_level, signature_verified, "
        "cohort_scope, listing_key, started_at, completed_at) SELECT 'old-' || i, 'agent-a', 'detailed', true, "
        "'federation', 'k', timestamptz '2026-02-01T00:00:00Z' + i * interval '1 second', "
        "timestamptz '2026-03-05T00:00:00Z' + i * interval '1 second' FROM generate_series(1, 1000) AS i; "
        // And many of every other agent, all ended before the window: a read of them all would cost.
        "INSERT INTO quarnvorn.trace_summary_rows (trace_id, agent_id_hash, trace_level, signature_verified, "
        "cohort_scope, listing_key, started_at, completed_at) SELECT 'ended-' || i, 'agent-' || (i % 50), "
        "'detailed', true, 'federation', 'k', timestamptz '2026-02-01T00:00:00Z' + i * interval '1 second', "
        "timestamptz '2026-02-01T00:00:00Z' + i * interval '2 second' FROM generate_series(1, 5000) AS i"));
  }
  for (const auto& c : kPgPlanCases) {
    SCOPED_TRACE(c.filter);
    auto backend = store::pg::PostgresBackend::connect(dsn_, store::pg::PostgresOptions{.max_pool_size = 1});
    ASSERT_TRUE(backend.has_value()) << backend.error();
    auto filter = trace_filter_from_json(c.filter);
    ASSERT_TRUE(filter.has_value());
    auto cursor =
        trace_cursor_from_json(R"({"version":"v1","last_started_at":"2026-03-01T12:00:00Z","last_trace_id":"t-9"})");
    ASSERT_TRUE(cursor.has_value());
    // No caller key: the directory is never read.
    federation::PostgresFederationDirectory directory(*backend);
    auto page = PgReads(**backend).list_trace_summaries(directory, *filter, *cursor, 100, std::nullopt);
    ASSERT_TRUE(page.has_value()) << std::get<errors::ReadError>(page.error()).display();

    // One pooled connection: the statement the body prepared is in this session.
    auto client = (*backend)->checkout_with_retry();
    ASSERT_TRUE(client.has_value());
    auto named = (*client)->query("SELECT name FROM pg_prepared_statements WHERE statement LIKE '%" +
                                  std::string(c.from) + "%' AND statement NOT LIKE '%pg_prepared_statements%'");
    ASSERT_TRUE(named.has_value()) << named.error().display;
    ASSERT_EQ(named->size(), 1u);
    auto name = (*named)[0].text(0);
    ASSERT_TRUE(name.has_value());
    // The name is the client's own ("s" and digits); parameters: [since, until,] agent, cursor, limit.
    ASSERT_TRUE((*client)->batch_execute("SET plan_cache_mode = force_generic_plan"));
    std::string arguments = c.arguments;
    if (c.span_classes) {
      arguments.pop_back();
      arguments += span_class_arguments(filter->time_window->since) + ")";
    }
    auto plan = (*client)->query("EXPLAIN EXECUTE " + *name + arguments);
    ASSERT_TRUE((*client)->batch_execute("RESET plan_cache_mode"));
    ASSERT_TRUE(plan.has_value()) << plan.error().display;
    std::string text;
    for (const auto& row : *plan) text += *row.text(0) + "\n";
    EXPECT_NE(text.find("SubPlan"), std::string::npos) << text;
    // The trace's earlier rows are read by trace id, never through the filter's own index.
    EXPECT_NE(text.find(c.probe_condition), std::string::npos) << text;
    EXPECT_EQ(text.find("Anti Join"), std::string::npos) << text;
    EXPECT_EQ(text.find("Materialize"), std::string::npos) << text;
    EXPECT_EQ(text.find("Seq Scan on trace_summary_rows"), std::string::npos) << text;
    if (c.span_classes) {
      EXPECT_NE(text.find("Index Scan using trace_summary_rows_span_order on trace_summary_rows"), std::string::npos)
          << text;
      EXPECT_NE(text.find("Index Cond: ((span_class = \"*VALUES*\".column1) AND (started_at >= \"*VALUES*\".column2) "
                          "AND (started_at < $1))"),
                std::string::npos)
          << text;
    }
  }
}

}  // namespace
}  // namespace quarn::reads
