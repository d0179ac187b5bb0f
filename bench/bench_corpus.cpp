// The corpus reads and the per-key trace deletion beside a raw bound of the same run: the task and
// LLM-call pages over 10^3 and 10^5 stored event rows (five events per trace and task, one LLM call
// per event) at limits 100, 500 and 1000, and the deletion of one agent's 10^4 events with their
// calls. The raw bound of a page is the page's own statements (the same SQL texts and values the
// store builds: for a task page its page statement, then its traces statement over the page's task
// ids), run to their last row through SQLite's C API on the engine's own connection or libpq on the
// engine's own server session, without decoding; the raw bound of the deletion is its two DELETE
// statements in one transaction. Engine and raw take turns call by call; each figure is a side's
// median, and the ratio is the engine's speed as a fraction of the raw bound's. A page's cost should
// not grow with the stored rows (the listing indexes make a page O(page)), nor with tasks whose
// events interleave in time (nor, for such tasks, with a window that holds every stored event; nor
// with a window holding the newest half of a store of tasks one after another, where many tasks
// began before the window and one is open at its start) or
// whose traces come from many agents (with or without a window that holds every stored event); corpus_shape and aggregate_llm_costs over a fixed window of
// 100 traces should not grow with the rows outside it (their raw side is the SQL a user would write
// for the same figures); erasing an agent's one trace of 10^3 and of 10^4 events, and a retention
// pass over the older 10^3 and 3*10^3 events of one trace, should grow as the events they delete
// (beside the same DELETEs written by hand, which the listing rows' triggers follow alike, and
// erasing the 10^4 events five to a trace for reference). Never asserts timings.
//
//   bench_corpus               SQLite in a temporary WAL file; QUARN_TEST_PG_DSN adds PostgreSQL.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/store.hpp"
#include "store/common/time.hpp"
#include "erasure/store.hpp"
#include "federation/directory/directory.hpp"
#include "maintenance/store.hpp"
#include "scratch_backends.hpp"

namespace {

using namespace quarn;
using Clock = std::chrono::steady_clock;
using SqliteCorpus = corpus::Store<engine::SqliteDialect>;
using PgCorpus = corpus::Store<engine::PostgresDialect>;

double seconds_of(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Pair {
  double ours = 0, raw = 0;
};

// `rounds` calls of each side, taking turns (which side opens a pair changes every pair), after one
// warm-up call of each; `reset` (untimed) runs before every call.
Pair alternate(int rounds, const std::function<void()>& ours, const std::function<void()>& raw,
               const std::function<void()>& reset = [] {}) {
  reset();
  ours();
  reset();
  raw();
  std::vector<double> o, w;
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      const bool engine_side = (side == 0) == (r % 2 == 0);
      reset();
      (engine_side ? o : w).push_back(seconds_of(engine_side ? ours : raw));
    }
  }
  return Pair{median(o), median(w)};
}

void report(const char* backend, const std::string& what, Pair p) {
  std::printf("%-8s %-46s engine %9.3f ms  raw %9.3f ms  speed %.2fx of raw (goal >= 0.7x)\n", backend, what.c_str(),
              p.ours * 1e3, p.raw * 1e3, p.raw / p.ours);
}

// A raw side: one statement run to its last row.
struct Raw {
  sqlite3* sq = nullptr;
  PGconn* pg = nullptr;

  void exec(const std::string& sql) const { bench::exec_raw(sq, pg, sql); }

  // Runs one statement of the store with its SQLite values (or, on PostgreSQL, the same values as
  // text) to its last row; answers column 0 of every row as text.
  std::vector<std::string> run(const std::string& sql, const std::vector<store::SqlValue>& sqlite_values,
                               const std::vector<std::string>& pg_values) const {
    std::vector<std::string> first;
    if (sq) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(sq, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(sq));
        return first;
      }
      for (std::size_t i = 0; i < sqlite_values.size(); ++i) {
        const int at = static_cast<int>(i + 1);
        if (auto* n = std::get_if<std::int64_t>(&sqlite_values[i])) sqlite3_bind_int64(st, at, *n);
        else if (auto* t = std::get_if<std::string>(&sqlite_values[i]))
          sqlite3_bind_text(st, at, t->data(), static_cast<int>(t->size()), SQLITE_STATIC);
      }
      while (sqlite3_step(st) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        first.emplace_back(text ? text : "");
      }
      sqlite3_finalize(st);
      return first;
    }
    std::vector<const char*> values;
    for (const auto& v : pg_values) values.push_back(v.c_str());
    PGresult* r = PQexecParams(pg, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) std::fprintf(stderr, "pg: %s", PQresultErrorMessage(r));
    for (int i = 0; i < PQntuples(r); ++i) first.emplace_back(PQgetvalue(r, i, 0));
    PQclear(r);
    return first;
  }
  bool is_pg() const { return sq == nullptr; }
  std::string table(const char* name) const { return is_pg() ? std::string("quarnvorn.") + name : name; }
};

// How seeded events fall into traces and tasks, and whose they are.
enum class Shape {
  Grouped,      // five consecutive events per trace and task
  Interleaved,  // five per trace and task, a fifth of the run apart, so tasks stay open while newer ones start
  OneTrace,     // all in one trace and task of their own ("tr99999999", "task99999999")
  Spread,       // interleaved tasks as above, each of whose five events comes from another agent
                // ("<agent>-<n>" for the n-th fifth of the run) in a trace of its own: a task has five
                // rows of listing columns, four of them newer than every task that began after it
};

// `rows` events of agent `agent` and key "k" (one second apart from `first`; in traces and tasks as
// `shape` says), each with one LLM call that it issued, and the per-trace and per-task listing rows
// ingest would have written for them. No statistics are gathered on SQLite, as the engine gathers
// none; PostgreSQL's are taken, as its autovacuum would.
void seed(const Raw& raw, long rows, long first, const std::string& agent, Shape shape = Shape::Grouped) {
  const std::string n = std::to_string(std::max(rows / 5, 1L));
  const std::string trace_group = shape == Shape::Interleaved ? "(i % " + n + ")"
                                  : shape == Shape::OneTrace  ? "99999999"
                                  : shape == Shape::Spread    ? "i"
                                                              : "(i / 5)";
  const std::string task_group = shape == Shape::Spread ? "(i % " + n + ")" : trace_group;
  const bool spread = shape == Shape::Spread;
  std::string sql;
  if (!raw.is_pg()) {
    const std::string who = spread ? "'" + agent + "-' || (i / " + n + ")" : "'" + agent + "'";
    const std::string trace =
        spread ? "printf('tr%08d-%d', i % " + n + ", i / " + n + ")" : "printf('tr%08d', " + trace_group + ")";
    sql = "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
          std::to_string(first + rows) +
          ") INSERT INTO trace_events (trace_id, thought_id, task_id, event_type, attempt_index, ts, agent_id_hash, "
          "agent_name, trace_level, payload, signature, signing_key_id, schema_version, cohort_scope) SELECT " +
          trace + ", 'th', printf('task%08d', " + task_group + "), CASE WHEN i % 5 = 0 THEN "
          "'THOUGHT_START' ELSE 'DMA_RESULTS' END, i % 5, strftime('%Y-%m-%dT%H:%M:%S+00:00', 1767225600 + i, "
          "'unixepoch'), " + who + ", 'n', 'detailed', '{}', 's', 'k', '2.7.9', 'federation' FROM n";
  } else {
    const std::string who = spread ? "'" + agent + "-' || (i / " + n + ")" : "'" + agent + "'";
    const std::string trace = spread ? "'tr' || lpad((i % " + n + ")::text, 8, '0') || '-' || (i / " + n + ")"
                                     : "'tr' || lpad(" + trace_group + "::text, 8, '0')";
    sql = "INSERT INTO quarnvorn.trace_events (trace_id, thought_id, task_id, event_type, attempt_index, ts, "
          "agent_id_hash, agent_name, trace_level, payload, signature, signing_key_id, schema_version, cohort_scope) "
          "SELECT " + trace + ", 'th', 'task' || lpad(" + task_group + "::text, 8, '0'), CASE "
          "WHEN i % 5 = 0 THEN 'THOUGHT_START' ELSE 'DMA_RESULTS' END, i % 5, to_timestamp(1767225600 + i), " +
          who + ", 'n', 'detailed', '{}', 's', 'k', '2.7.9', 'federation' FROM generate_series(" +
          std::to_string(first) + ", " + std::to_string(first + rows - 1) + ") AS i";
  }
  raw.exec(sql);
  const std::string mine = spread ? "agent_id_hash LIKE '" + agent + "-%'" : "agent_id_hash = '" + agent + "'";
  raw.exec("INSERT INTO " + raw.table("trace_llm_calls") +
           " (trace_id, thought_id, task_id, parent_event_id, parent_event_type, parent_attempt_index, "
           "attempt_index, ts, duration_ms, handler_name, service_name, model, status) SELECT trace_id, thought_id, "
           "task_id, event_id, event_type, attempt_index, 0, ts, 1.0, 'h', 's', 'm' || (event_id % 3), 'ok' FROM " +
           raw.table("trace_events") + " WHERE " + mine);
  if (raw.is_pg()) {
    raw.exec("SELECT quarnvorn.trace_summary_rows_remake(ARRAY(SELECT DISTINCT trace_id FROM quarnvorn.trace_events "
             "WHERE " + mine + "))");
    raw.exec("SELECT quarnvorn.task_summary_rows_remake(ARRAY(SELECT DISTINCT task_id FROM quarnvorn.trace_events "
             "WHERE " + mine + "))");
    raw.exec("ANALYZE quarnvorn.trace_events; ANALYZE quarnvorn.trace_llm_calls; ANALYZE quarnvorn.task_summary_rows; "
             "ANALYZE quarnvorn.trace_summary_rows; ANALYZE quarnvorn.task_first_rows");
  } else {
    constexpr const char* kTraceColumns =
        "trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level, signature_verified, "
        "schema_version, cognitive_state, cohort_scope, cohort_target_id";
    constexpr const char* kTaskColumns =
        "task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, cohort_target_id";
    raw.exec("DELETE FROM trace_summary_rows WHERE trace_id IN (SELECT trace_id FROM trace_events WHERE " + mine +
             "); INSERT INTO trace_summary_rows (" + kTraceColumns + ", started_at, completed_at) SELECT " +
             kTraceColumns + ", MIN(ts), MAX(ts) FROM trace_events WHERE trace_id IN (SELECT trace_id FROM "
             "trace_events WHERE " + mine + ") GROUP BY " + kTraceColumns);
    raw.exec("DELETE FROM task_summary_rows WHERE task_id IN (SELECT task_id FROM trace_events WHERE " + mine +
             "); INSERT INTO task_summary_rows (" + kTaskColumns + ", started_at, completed_at) SELECT " +
             kTaskColumns + ", MIN(ts), MAX(ts) FROM trace_events WHERE task_id IN (SELECT task_id FROM "
             "trace_events WHERE " + mine + ") GROUP BY " + kTaskColumns);
  }
}

void clear(const Raw& raw) {
  raw.exec("DELETE FROM " + raw.table("trace_llm_calls"));
  raw.exec("DELETE FROM " + raw.table("trace_events"));
  raw.exec("DELETE FROM " + raw.table("task_summary_rows"));
  raw.exec("DELETE FROM " + raw.table("trace_summary_rows"));
  raw.exec("DELETE FROM " + raw.table("task_first_rows"));
}

// The instant `seconds` after the seeds' first event, as a filter's JSON text.
std::string seed_time(long seconds) {
  const std::time_t t = 1767225600 + seconds;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

// The same instant as a literal of the backend's stored form.
std::string seed_literal(const Raw& raw, long seconds) {
  std::string t = seed_time(seconds);
  if (!raw.is_pg()) t = t.substr(0, t.size() - 1) + "+00:00";
  return "'" + t + "'";
}

// The store's own statements of a first page of the unfiltered, anonymous listing.
void raw_task_page(const Raw& raw, std::int64_t limit) {
  const std::string n = std::to_string(limit);
  std::vector<std::string> ids;
  if (!raw.is_pg()) {
    auto page = SqliteCorpus::task_page_statement(corpus::TaskFilter{}, std::nullopt, limit, std::nullopt);
    ids = raw.run(page.sql, page.params, {});
    if (ids.empty()) return;
    auto traces = SqliteCorpus::task_traces_statement(ids, std::nullopt);
    raw.run(traces.sql, traces.params, {});
    return;
  }
  auto page = PgCorpus::task_page_statement(corpus::TaskFilter{}, std::nullopt, limit, std::nullopt);
  ids = raw.run(page.sql, {}, {n});
  if (ids.empty()) return;
  std::string array = "{";
  for (const auto& id : ids) array += (array.size() > 1 ? "," : "") + id;
  array += "}";
  auto traces = PgCorpus::task_traces_statement(ids, std::nullopt);
  raw.run(traces.sql, {}, {array});
}

void raw_llm_page(const Raw& raw, std::int64_t limit) {
  if (!raw.is_pg()) {
    auto page = SqliteCorpus::llm_calls_statement(corpus::LlmCallFilter{}, std::nullopt, limit, std::nullopt);
    raw.run(page.sql, page.params, {});
    return;
  }
  auto page = PgCorpus::llm_calls_statement(corpus::LlmCallFilter{}, std::nullopt, limit, std::nullopt);
  raw.run(page.sql, {}, {std::to_string(limit)});
}

// The store's own statements of a first page of the anonymous listing over a time window: the
// counts of the task rows open at its start and of the events inside it that choose the walk, the
// page statement of that walk, then its traces statement over the page's task ids. `since` and
// `until` are the window's bounds as the filter's JSON writes them.
void raw_task_window_page(const Raw& raw, const corpus::TaskFilter& filter, const std::string& since,
                          const std::string& until, std::int64_t limit) {
  // The two counts as one text column, the raw runner's first.
  const auto counts_of = [&](const std::string& sql, const std::vector<store::SqlValue>& sqlite_values,
                             const std::vector<std::string>& pg_values) {
    auto text = raw.run("SELECT CAST(open_at_start AS TEXT) || ' ' || CAST(inside AS TEXT) FROM (" + sql + ") AS c",
                        sqlite_values, pg_values);
    reads::WindowWalkCounts counts;
    if (!text.empty()) std::sscanf(text[0].c_str(), "%" SCNd64 " %" SCNd64, &counts.open_at_start, &counts.inside);
    return reads::windowed_walk_of(counts, limit);
  };
  std::vector<std::string> ids;
  if (!raw.is_pg()) {
    auto count = SqliteCorpus::task_window_walk_statement(filter, limit, std::nullopt);
    const auto walk = counts_of(count.sql, count.params, {});
    auto page = SqliteCorpus::task_page_statement(filter, std::nullopt, limit, std::nullopt, walk);
    ids = raw.run(page.sql, page.params, {});
    if (ids.empty()) return;
    auto traces = SqliteCorpus::task_traces_statement(ids, std::nullopt);
    raw.run(traces.sql, traces.params, {});
    return;
  }
  // The span classes' starts follow the counts' cap and the row walk's limit.
  std::vector<std::string> starts;
  for (UtcTime start : reads::span_class_starts(filter.time_window->since)) starts.push_back(format_trace_ts(start));
  std::vector<std::string> values = {since, until, std::to_string(reads::window_walk_cap(limit))};
  values.insert(values.end(), starts.begin(), starts.end());
  const auto walk = counts_of(PgCorpus::task_window_walk_statement(filter, limit, std::nullopt).sql, {}, values);
  auto page = PgCorpus::task_page_statement(filter, std::nullopt, limit, std::nullopt, walk);
  values = {since, until, std::to_string(limit)};
  if (walk == reads::WindowedWalk::Rows) values.insert(values.end(), starts.begin(), starts.end());
  ids = raw.run(page.sql, {}, values);
  if (ids.empty()) return;
  std::string array = "{";
  for (const auto& id : ids) array += (array.size() > 1 ? "," : "") + id;
  array += "}";
  auto traces = PgCorpus::task_traces_statement(ids, std::nullopt);
  raw.run(traces.sql, {}, {array});
}

// The first page of 100 tasks, beside the raw statements of the same page.
Pair first_task_page(const engine::BackendDispatch& backend, federation::FederationDirectory& directory,
                     const Raw& raw) {
  return alternate(
      9,
      [&] {
        auto page = engine::with_store<corpus::Store>(backend, [&](auto& s) {
          return s.list_tasks(directory, corpus::TaskFilter{}, std::nullopt, 100, std::nullopt);
        });
        if (!page || page->items.size() != 100) std::fprintf(stderr, "list_tasks failed\n");
      },
      [&] { raw_task_page(raw, 100); });
}

// A page of 50 tasks under the window [since, until], beside the raw statements of the same page;
// nothing when the window's filter is refused. `what` names the page in a failure's line.
std::optional<Pair> windowed_task_page(const engine::BackendDispatch& backend,
                                       federation::FederationDirectory& directory, const Raw& raw,
                                       const std::string& since, const std::string& until, const char* what) {
  auto window = corpus::task_filter_from_json(R"({"time_window":{"since":")" + since + R"(","until":")" + until +
                                              R"("}})");
  if (!window) {
    std::fprintf(stderr, "window filter\n");
    return std::nullopt;
  }
  return alternate(
      9,
      [&] {
        auto page = engine::with_store<corpus::Store>(
            backend, [&](auto& s) { return s.list_tasks(directory, *window, std::nullopt, 50, std::nullopt); });
        if (!page || page->items.size() != 50) std::fprintf(stderr, "%s failed\n", what);
      },
      [&] { raw_task_window_page(raw, *window, since, until, 50); });
}

// A first task page over tasks that interleave in time: the page's cost must not follow the rows
// stored before it. The same over a window that holds every stored event, as a dashboard's "last
// 30 days" holds a young store's: the window must not make the page walk the events; and over one
// that holds the newest half of a store of tasks one after another.
void interleaved_pages(const char* label, const engine::BackendDispatch& backend,
                       federation::FederationDirectory& directory, const Raw& raw) {
  for (long rows : {1000L, 100000L}) {
    clear(raw);
    seed(raw, rows, 0, "a1", Shape::Interleaved);
    const std::string size = std::to_string(rows) + " rows, limit 100";
    Pair t = first_task_page(backend, directory, raw);
    report(label, "list_tasks first page, interleaved, " + size, t);

    const std::string since = seed_time(0), until = seed_time(rows);
    auto w = windowed_task_page(backend, directory, raw, since, until, "list_tasks window");
    if (!w) return;
    report(label, "list_tasks whole window, interleaved, " + std::to_string(rows) + " rows, limit 50", *w);
  }
  // The newest half of the store, as a "last 30 days" window holds an older store's: tasks of five
  // events one after another, so that many began before the window and only the one open at its
  // start is looked up.
  for (long rows : {1000L, 100000L}) {
    clear(raw);
    seed(raw, rows, 0, "a1", Shape::Grouped);
    const std::string since = seed_time(rows / 2 + 2), until = seed_time(rows);
    auto h = windowed_task_page(backend, directory, raw, since, until, "list_tasks newest half");
    if (!h) return;
    report(label, "list_tasks newest half window, " + std::to_string(rows) + " rows, limit 50", *h);
  }
}

// The corpus shape and the cost rollup over a fixed window of 100 traces (500 events and calls) in
// the middle of the stored rows: their cost must not follow the rows outside the window. The raw
// side is the SQL a user would write for the same figures: the window's traces and the model
// counts of their calls; the window's calls grouped by model.
void window_reads(const char* label, const engine::BackendDispatch& backend,
                  federation::FederationDirectory& directory, const Raw& raw) {
  for (long rows : {1000L, 100000L}) {
    clear(raw);
    seed(raw, rows, 0, "a1");
    const long since = rows / 2 - (rows / 2) % 5, until = since + 500;
    const std::string window =
        R"({"time_window":{"since":")" + seed_time(since) + R"(","until":")" + seed_time(until) + R"("}})";
    const std::string events = raw.table("trace_events"), calls = raw.table("trace_llm_calls");
    const std::string in_window = " ts >= " + seed_literal(raw, since) + " AND ts < " + seed_literal(raw, until);
    const std::string size = std::to_string(rows) + " rows, 100-trace window";
    auto shape_filter = corpus::corpus_shape_filter_from_json(window);
    auto call_filter = corpus::llm_call_filter_from_json(window);
    if (!shape_filter || !call_filter) {
      std::fprintf(stderr, "window filter\n");
      return;
    }
    Pair shape = alternate(
        9,
        [&] {
          auto out = engine::with_store<corpus::Store>(
              backend, [&](auto& s) { return s.corpus_shape(directory, *shape_filter, std::nullopt); });
          if (!out || out->total_traces != 100) std::fprintf(stderr, "corpus_shape failed\n");
        },
        [&] {
          raw.exec("SELECT COUNT(DISTINCT trace_id) FROM " + events + " WHERE" + in_window);
          raw.exec("SELECT model, COUNT(*) FROM " + calls + " WHERE trace_id IN (SELECT trace_id FROM " + events +
                   " WHERE" + in_window + ") GROUP BY model");
        });
    report(label, "corpus_shape, " + size, shape);
    Pair costs = alternate(
        9,
        [&] {
          auto out = engine::with_store<corpus::Store>(
              backend, [&](auto& s) { return s.aggregate_llm_costs(directory, *call_filter, std::nullopt); });
          if (!out || out->totals.call_count != 500) std::fprintf(stderr, "aggregate_llm_costs failed\n");
        },
        [&] {
          raw.exec("SELECT model, COUNT(*), SUM(prompt_tokens), SUM(completion_tokens), SUM(cost_usd) FROM " + calls +
                   " WHERE" + in_window + " GROUP BY model");
        });
    report(label, "aggregate_llm_costs, " + size, costs);
  }
}

void pages(const char* label, const engine::BackendDispatch& backend, federation::FederationDirectory& directory,
           const Raw& raw) {
  for (long rows : {1000L, 100000L}) {
    clear(raw);
    seed(raw, rows, 0, "a1");
    for (std::int64_t limit : {100, 500, 1000}) {
      const std::string size = std::to_string(rows) + " rows, limit " + std::to_string(limit);
      Pair t = alternate(
          9,
          [&] {
            auto page = engine::with_store<corpus::Store>(backend, [&](auto& s) {
              return s.list_tasks(directory, corpus::TaskFilter{}, std::nullopt, limit, std::nullopt);
            });
            if (!page) std::fprintf(stderr, "list_tasks failed\n");
          },
          [&] { raw_task_page(raw, limit); });
      report(label, "list_tasks first page, " + size, t);
      Pair c = alternate(
          9,
          [&] {
            auto page = engine::with_store<corpus::Store>(backend, [&](auto& s) {
              return s.list_llm_calls(directory, corpus::LlmCallFilter{}, std::nullopt, limit, std::nullopt);
            });
            if (!page) std::fprintf(stderr, "list_llm_calls failed\n");
          },
          [&] { raw_llm_page(raw, limit); });
      report(label, "list_llm_calls first page, " + size, c);
    }
  }
}

void deletion(const char* label, const engine::BackendDispatch& backend, const Raw& raw) {
  clear(raw);
  seed(raw, 10000, 0, "keeper");  // rows the deletion must leave alone
  const std::string events = raw.table("trace_events"), calls = raw.table("trace_llm_calls");
  const std::string raw_delete =
      "BEGIN; DELETE FROM " + calls + " WHERE parent_event_id IN (SELECT event_id FROM " + events +
      " WHERE agent_id_hash = 'victim' AND signing_key_id = 'k'); DELETE FROM " + events +
      " WHERE agent_id_hash = 'victim' AND signing_key_id = 'k'; COMMIT";
  Pair d = alternate(
      3,
      [&] {
        auto done = engine::with_store<erasure::Store>(
            backend, [](auto& s) { return s.delete_traces_for_agent("victim", "k", false); });
        if (!done || done->trace_events_deleted != 10000) std::fprintf(stderr, "delete_traces_for_agent failed\n");
      },
      [&] { raw.exec(raw_delete); }, [&] { seed(raw, 10000, 20000, "victim"); });
  report(label, "delete_traces_for_agent, 10^4 events", d);
}

// The erasure of an agent whose one trace holds 10^3 and then 10^4 events, beside the raw bound of
// its two DELETE statements in one transaction (which the listing rows' triggers follow alike): the
// cost of erasing k events must grow as k, however they fall into traces; the same 10^4 events five
// to a trace are the reference.
void trace_erasure(const char* label, const engine::BackendDispatch& backend, const Raw& raw) {
  const std::string events = raw.table("trace_events"), calls = raw.table("trace_llm_calls");
  const std::string raw_delete = "BEGIN; DELETE FROM " + calls + " WHERE parent_event_id IN (SELECT event_id FROM " +
                                 events + " WHERE agent_id_hash = 'victim'); DELETE FROM " + events +
                                 " WHERE agent_id_hash = 'victim'; COMMIT";
  struct Case {
    long events;
    Shape shape;
    const char* what;
  };
  for (const Case c : {Case{1000, Shape::OneTrace, "one trace"}, Case{10000, Shape::OneTrace, "one trace"},
                       Case{10000, Shape::Grouped, "five per trace"}}) {
    clear(raw);
    seed(raw, 10000, 0, "keeper");  // rows the erasure must leave alone
    Pair d = alternate(
        3,
        [&] {
          auto done = engine::with_store<erasure::Store>(
              backend, [](auto& s) { return s.delete_traces_for_agent_id_hash("victim"); });
          if (!done || done->trace_events != static_cast<std::uint64_t>(c.events))
            std::fprintf(stderr, "delete_traces_for_agent_id_hash failed\n");
        },
        [&] { raw.exec(raw_delete); }, [&] { seed(raw, c.events, 20000, "victim", c.shape); });
    report(label, "erase an agent, " + std::to_string(c.events) + " events, " + c.what, d);
  }
}

// A retention pass over trace_events whose expired events are the older half of one trace: 10^3
// and then 3*10^3 of them, beside the DELETE a user would write with the same cutoff. A pass that
// deletes k events must cost O(k) however long the trace they belong to.
void trace_retention(const char* label, const engine::BackendDispatch& backend, const Raw& raw) {
  namespace m = maintenance;
  const std::string events = raw.table("trace_events");
  auto policy = engine::with_store<m::Store>(
      backend, [&](auto& s) { return s.put_policy(events, 3600, "ts", std::nullopt, std::nullopt, 86400); });
  if (!policy) {
    std::fprintf(stderr, "set_retention failed\n");
    return;
  }
  for (long expired : {1000L, 3000L}) {
    clear(raw);
    // The trace's newer half from second `expired` on; the older half, before it, is put back
    // before every call.
    seed(raw, expired, expired, "victim", Shape::OneTrace);
    const json::Timestamp now{1767225600 + expired + 3600, 0};
    const std::string cutoff = seed_literal(raw, expired);
    Pair d = alternate(
        3,
        [&] {
          auto r = engine::with_store<m::Store>(backend, [&](auto& s) { return s.run(now); });
          if (!r || r->size() != 1 || (*r)[0].rows_deleted != static_cast<std::uint64_t>(expired))
            std::fprintf(stderr, "run_retention failed\n");
        },
        [&] { raw.exec("DELETE FROM " + events + " WHERE ts < " + cutoff); },
        [&] { seed(raw, expired, 0, "victim", Shape::OneTrace); });
    report(label, "run_retention, older " + std::to_string(expired) + " of one trace", d);
  }
}

// A first task page, unfiltered, over interleaved tasks whose five traces come from five agents:
// the page's cost must not follow the rows of older tasks' later agents, which are newer than the
// page's first events.
void spread_pages(const char* label, const engine::BackendDispatch& backend,
                  federation::FederationDirectory& directory, const Raw& raw) {
  for (long rows : {1000L, 100000L}) {
    clear(raw);
    seed(raw, rows, 0, "sp", Shape::Spread);
    Pair t = first_task_page(backend, directory, raw);
    report(label, "list_tasks first page, spread, " + std::to_string(rows) + " rows, limit 100", t);

    // The same tasks under a window that holds every event: the page must not walk the rows of
    // older tasks' later agents either.
    const std::string since = seed_time(0), until = seed_time(rows);
    auto w = windowed_task_page(backend, directory, raw, since, until, "list_tasks spread window");
    if (!w) return;
    report(label, "list_tasks whole window, spread, " + std::to_string(rows) + " rows, limit 50", *w);
  }
}

// The parts a run measures: every one, or the one the command line names.
std::string_view g_only;
bool wanted(std::string_view part) { return g_only.empty() || g_only == part; }

void run(const char* label, const engine::BackendDispatch& backend, const Raw& raw) {
  auto directory = federation::directory_for(backend);
  if (wanted("pages")) pages(label, backend, *directory, raw);
  if (wanted("interleaved")) interleaved_pages(label, backend, *directory, raw);
  if (wanted("spread")) spread_pages(label, backend, *directory, raw);
  if (wanted("windows")) window_reads(label, backend, *directory, raw);
  if (wanted("deletion")) {
    deletion(label, backend, raw);
    trace_erasure(label, backend, raw);
    trace_retention(label, backend, raw);
  }
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_corpus [pages|interleaved|spread|windows|deletion]\n"
    "\n"
    "Runs on SQLite in a temporary WAL file and, when QUARN_TEST_PG_DSN (or QUARN_BENCH_PG_DSN) is set,\n"
    "on PostgreSQL in a scratch database. Prints per line the engine's median call beside the raw\n"
    "bound's median of the same run (taking turns call by call) and the speed ratio: the task and\n"
    "LLM-call first pages at 10^3 and 10^5 stored rows, the task first page over tasks that\n"
    "interleave in time (also over a window holding every event), over a window holding the newest\n"
    "half of the store, and over tasks spread over agents (also over a window holding every event),\n"
    "corpus_shape and aggregate_llm_costs over a fixed 100-trace window, the per-key deletion of 10^4\n"
    "events, the erasure of an agent's one trace of 10^3 and 10^4 events and a retention pass over the\n"
    "older 10^3 and 3*10^3 events of one trace.\n"
    "Compare a figure at its two sizes for its growth. A part named on the command line runs alone.\n";

int main(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 1) g_only = argv[1];
  std::printf("bench_corpus (%s build)\n", QUARN_BENCH_BUILD_TYPE);
  if (auto s = bench::ScratchSqlite::open("bench_corpus")) {
    run("sqlite", s->dispatch, Raw{s->handle, nullptr});
  }
  bench::with_scratch_pg_database("bench_corpus_", [](const std::string& dsn) {
    auto pg = bench::ScratchPg::open("bench_corpus", dsn.c_str());
    if (!pg) return;
    PGconn* session = pg->engine_session();
    run("postgres", pg->dispatch, Raw{nullptr, session ? session : pg->conn});
  });
  return 0;
}
