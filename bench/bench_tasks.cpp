// Task and thought stores beside the same statements run raw, in the same run: the SQLite C API on
// the engine's own connection handle (never a second SQLite library on the same file) and libpq
// with prepared statements. The raw statements are the store's own texts with every column bound as
// the store binds it; JSON is pre-encoded and the transaction shape is the store's. Each figure
// comes after a warm-up of both sides, from rounds in which engine and raw take turns call by call
// (every round starts from an emptied SQLite log; the figure is each side's median call). Prints
// calls/s and the ratio of time per call (goal: at most 1.3x), the listing's rows/s 50 pages deep
// into 10^3 and 10^5 tasks (goal: at least 0.8x of the raw keyset SELECT, page cost flat with
// depth), and the descendants of a 10^4-thought tree beside the raw recursive statement.
// Never asserts timings.
//
//   bench_tasks [ops]          SQLite in a temporary WAL file; QUARN_TEST_PG_DSN adds PostgreSQL.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "engine/backend.hpp"
#include "scratch_backends.hpp"
#include "store/postgres/backend.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/backend.hpp"
#include "tasks/store.hpp"
#include "thoughts/store.hpp"

namespace {

using quarn::engine::BackendDispatch;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds per call of f(i) for i in [from, from + n).
double per_call(long from, long n, const std::function<void(long)>& f) {
  auto start = Clock::now();
  for (long i = from; i < from + n; ++i) f(i);
  return seconds(Clock::now() - start) / static_cast<double>(n);
}

constexpr int kRounds = 7;

struct Pair {
  double ours = 0, raw = 0;  // seconds per call
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Both sides warmed up (a tenth of `ops` calls each), then kRounds rounds of `ops` calls of each
// side, the two sides taking turns call by call (which side opens a pair changes every pair), so
// the log's growth, the checkpoints it sets off and any change of machine load fall on both sides
// alike; every round starts from the same state of the write-ahead log (`settle`, untimed). Each
// call is timed; a side's figure is its median call over all rounds: on a shared machine a call
// now and then loses the processor for a scheduler tick, which the median leaves out where the
// mean of a round of fast calls does not. The calls of one side see consecutive indices from
// `first` on (warm-up included): a write of a new row stays new.
Pair alternate(long ops, long first, const std::function<void(long)>& ours, const std::function<void(long)>& raw,
               const std::function<void()>& settle) {
  const long warm = ops / 10 > 0 ? ops / 10 : 1;
  settle();
  per_call(first, warm, ours);
  settle();
  per_call(first, warm, raw);
  std::vector<double> o, w;
  o.reserve(static_cast<std::size_t>(kRounds * ops));
  w.reserve(static_cast<std::size_t>(kRounds * ops));
  for (int r = 0; r < kRounds; ++r) {
    settle();
    const long from = first + warm + r * ops;
    for (long i = from; i < from + ops; ++i) {
      if (i % 2 == 0) {
        o.push_back(per_call(i, 1, ours));
        w.push_back(per_call(i, 1, raw));
      } else {
        w.push_back(per_call(i, 1, raw));
        o.push_back(per_call(i, 1, ours));
      }
    }
  }
  return Pair{median(std::move(o)), median(std::move(w))};
}

// How many indices alternate() hands each side.
long indices_used(long ops) { return (ops / 10 > 0 ? ops / 10 : 1) + kRounds * ops; }

void report(const char* backend, const char* what, Pair p) {
  std::printf("%-8s %-34s engine %10.0f calls/s  raw %10.0f calls/s  ratio %.2fx (goal <= 1.3x)\n", backend, what,
              1.0 / p.ours, 1.0 / p.raw, p.ours / p.raw);
}

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_tasks: %s failed\n", what);
    std::exit(1);
  }
}

quarn::json::Timestamp at(long i) { return quarn::json::Timestamp{1767225600 + i, 0}; }

quarn::tasks::Task make_task(const std::string& id, long i) {
  quarn::tasks::Task t;
  t.task_id = id;
  t.channel_id = "bench";
  t.description = "benchmark task";
  t.created_at = at(i);
  t.updated_at = at(i);
  t.agent_occurrence_id = "occ";
  t.context = quarn::json::Value(quarn::json::Object());
  return t;
}

quarn::thoughts::Thought make_thought(const std::string& id, const std::string& parent, long i, int depth) {
  quarn::thoughts::Thought t;
  t.thought_id = id;
  t.source_task_id = "root-task";
  t.created_at = at(i);
  t.updated_at = at(i);
  t.content = "a step of reasoning";
  t.agent_occurrence_id = "occ";
  t.thought_depth = depth;
  if (!parent.empty()) t.parent_thought_id = parent;
  return t;
}

// One bound value of a raw statement: NULL, text or an integer (SQLite binds each as its own type,
// as the store does; libpq sends every value as text).
struct Arg {
  enum Kind { Null, Text, Int } kind = Null;
  std::string text;
  long long n = 0;
};
Arg null_arg() { return Arg{}; }
Arg text_arg(std::string s) { return Arg{Arg::Text, std::move(s), 0}; }
Arg int_arg(long long n) { return Arg{Arg::Int, {}, n}; }

using Args = std::vector<Arg>;

// What each backend's raw baseline runs.
struct Raw {
  virtual ~Raw() = default;
  // Brings the store to the same state before every timed round (SQLite: the log checkpointed and
  // emptied).
  virtual void settle() {}
  virtual void run(const char* key, const Args& args, bool in_tx) = 0;
  virtual long rows(const char* key, const Args& args) = 0;
  // Rows read, with the last row's columns `ts_col` and `id_col` as text.
  virtual long rows_last(const char* key, const Args& args, int ts_col, int id_col, std::string& ts,
                         std::string& id) = 0;
};

#define TASK_COLS                                                                                               \
  "task_id, channel_id, description, status, priority, created_at, updated_at, parent_task_id, context_json, " \
  "outcome_json, retry_count, signed_by, signature, signed_at, updated_info_available, updated_info_content, " \
  "agent_occurrence_id, images_json"
#define THOUGHT_COLS                                                                                     \
  "thought_id, source_task_id, channel_id, thought_type, status, created_at, updated_at, round_number, " \
  "content, context_json, thought_depth, ponder_notes_json, parent_thought_id, final_action_json, "      \
  "agent_occurrence_id"

struct SqliteRaw : Raw {
  sqlite3* db;
  std::vector<std::pair<std::string, sqlite3_stmt*>> stmts;
  explicit SqliteRaw(sqlite3* h) : db(h) {}
  ~SqliteRaw() override {
    for (auto& s : stmts) sqlite3_finalize(s.second);
  }
  sqlite3_stmt* get(const char* sql) {
    for (auto& s : stmts) {
      if (s.first == sql) return s.second;
    }
    sqlite3_stmt* st = nullptr;
    require(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) == SQLITE_OK, sql);
    stmts.emplace_back(sql, st);
    return st;
  }
  long step_all(const char* sql, const Args& args, int ts_col = -1, int id_col = -1, std::string* ts = nullptr,
                std::string* id = nullptr) {
    sqlite3_stmt* st = get(sql);
    for (std::size_t i = 0; i < args.size(); ++i) {
      const int at = static_cast<int>(i + 1);
      switch (args[i].kind) {
        case Arg::Null: sqlite3_bind_null(st, at); break;
        case Arg::Int: sqlite3_bind_int64(st, at, args[i].n); break;
        case Arg::Text:
          sqlite3_bind_text(st, at, args[i].text.data(), static_cast<int>(args[i].text.size()), SQLITE_STATIC);
          break;
      }
    }
    long n = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) (void)sqlite3_column_text(st, c);
      if (ts) *ts = reinterpret_cast<const char*>(sqlite3_column_text(st, ts_col));
      if (id) *id = reinterpret_cast<const char*>(sqlite3_column_text(st, id_col));
      ++n;
    }
    require(rc == SQLITE_DONE, sql);
    sqlite3_reset(st);
    return n;
  }
  // The engine's checkpoint thread may hold the checkpoint for a moment: tried again until the whole
  // log is copied into the database and emptied.
  void settle() override {
    for (int tries = 0; tries < 10000; ++tries) {
      if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK) return;
      usleep(1000);
    }
    require(false, "log checkpoint");
  }
  void run(const char* sql, const Args& args, bool in_tx) override {
    if (in_tx) require(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
    step_all(sql, args);
    if (in_tx) require(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
  }
  long rows(const char* sql, const Args& args) override { return step_all(sql, args); }
  long rows_last(const char* sql, const Args& args, int ts_col, int id_col, std::string& ts,
                 std::string& id) override {
    return step_all(sql, args, ts_col, id_col, &ts, &id);
  }
};

struct PgRaw : Raw {
  PGconn* conn;
  std::vector<std::string> names;
  explicit PgRaw(PGconn* c) : conn(c) {}
  const char* get(const char* sql) {
    for (std::size_t i = 0; i < names.size(); i += 2) {
      if (names[i] == sql) return names[i + 1].c_str();
    }
    std::string name = "bench_" + std::to_string(names.size() / 2);
    PGresult* r = PQprepare(conn, name.c_str(), sql, 0, nullptr);
    require(PQresultStatus(r) == PGRES_COMMAND_OK, sql);
    PQclear(r);
    names.push_back(sql);
    names.push_back(name);
    return names.back().c_str();
  }
  long exec(const char* sql, const Args& args, int ts_col = -1, int id_col = -1, std::string* ts = nullptr,
            std::string* id = nullptr) {
    std::vector<std::string> ints(args.size());
    std::vector<const char*> values;
    for (std::size_t i = 0; i < args.size(); ++i) {
      switch (args[i].kind) {
        case Arg::Null: values.push_back(nullptr); break;
        case Arg::Text: values.push_back(args[i].text.c_str()); break;
        case Arg::Int:
          ints[i] = std::to_string(args[i].n);
          values.push_back(ints[i].c_str());
          break;
      }
    }
    PGresult* r = PQexecPrepared(conn, get(sql), static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
    const auto status = PQresultStatus(r);
    require(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK, sql);
    long n = PQntuples(r);
    if (ts && n > 0) *ts = PQgetvalue(r, n - 1, ts_col);
    if (id && n > 0) *id = PQgetvalue(r, n - 1, id_col);
    PQclear(r);
    return n;
  }
  // The store runs its PostgreSQL writes as single statements (no explicit transaction).
  void run(const char* sql, const Args& args, bool) override { exec(sql, args); }
  long rows(const char* sql, const Args& args) override { return exec(sql, args); }
  long rows_last(const char* sql, const Args& args, int ts_col, int id_col, std::string& ts,
                 std::string& id) override {
    return exec(sql, args, ts_col, id_col, &ts, &id);
  }
};

struct Dialect {
  const char* name;
  std::string upsert_task, get_task, upsert_thought, get_thought, list_first, list_next, descendants, clear_tasks;
  std::function<std::string(quarn::json::Timestamp)> time;
  // How the store binds a boolean column.
  std::function<Arg(bool)> boolean;
};

void run_suite(const char* name, const BackendDispatch& b, Raw& raw, const Dialect& d, long ops) {
  using namespace quarn;
  const std::string prefix = std::to_string(static_cast<long>(Clock::now().time_since_epoch().count() % 1000000));
  require(engine::with_store<tasks::Store>(b, [&](auto& s) { return s.upsert(make_task("root-task", 0)); }).has_value(), "root task");
  auto eid = [&](long i) { return "e" + prefix + "-" + std::to_string(i); };
  auto rid = [&](long i) { return "r" + prefix + "-" + std::to_string(i); };

  // The eighteen columns make_task gives the store, bound as the store binds them.
  auto task_args = [&](const std::string& id, long i) {
    return Args{text_arg(id), text_arg("bench"), text_arg("benchmark task"), text_arg("pending"), int_arg(0),
                text_arg(d.time(at(i))), text_arg(d.time(at(i))), null_arg(), text_arg("{}"), null_arg(), int_arg(0),
                null_arg(), null_arg(), null_arg(), d.boolean(false), null_arg(), text_arg("occ"), null_arg()};
  };
  // New tasks, then the same ids again (overwrite), then reads.
  const long made = indices_used(ops);
  const auto settle = [&raw] { raw.settle(); };
  report(name, "task upsert (new)", alternate(ops, 0, [&](long i) {
    require(engine::with_store<tasks::Store>(b, [&](auto& s) { return s.upsert(make_task(eid(i), i)); }).has_value(), "upsert");
  }, [&](long i) { raw.run(d.upsert_task.c_str(), task_args(rid(i), i), true); }, settle));
  report(name, "task upsert (overwrite)", alternate(ops, 0, [&](long i) {
    require(engine::with_store<tasks::Store>(b, [&](auto& s) { return s.upsert(make_task(eid(i % made), i + 1)); }).has_value(), "upsert");
  }, [&](long i) { raw.run(d.upsert_task.c_str(), task_args(rid(i % made), i + 1), true); }, settle));
  report(name, "task get", alternate(ops, 0, [&](long i) {
    require(engine::with_store<tasks::Store>(b, [&](auto& s) { return s.get(eid(i % made)); }).has_value(), "get");
  }, [&](long i) { raw.rows(d.get_task.c_str(), {text_arg(rid(i % made))}); }, settle));

  auto thought_args = [&](const std::string& id, long i) {
    return Args{text_arg(id), text_arg("root-task"), null_arg(), text_arg("standard"), text_arg("pending"),
                text_arg(d.time(at(i))), text_arg(d.time(at(i))), int_arg(0), text_arg("a step of reasoning"),
                null_arg(), int_arg(0), null_arg(), null_arg(), null_arg(), text_arg("occ")};
  };
  report(name, "thought upsert", alternate(ops, 0, [&](long i) {
    require(engine::with_store<thoughts::Store>(b, [&](auto& s) { return s.upsert(make_thought(eid(i), "", i, 0)); }).has_value(), "thought upsert");
  }, [&](long i) { raw.run(d.upsert_thought.c_str(), thought_args(rid(i), i), true); }, settle));
  report(name, "thought get", alternate(ops, 0, [&](long i) {
    require(engine::with_store<thoughts::Store>(b, [&](auto& s) { return s.get(eid(i % made)); }).has_value(), "thought get");
  }, [&](long i) { raw.rows(d.get_thought.c_str(), {text_arg(rid(i % made))}); }, settle));
}

// A walk 50 pages of 100 deep through the listing, beside the same walk through the raw keyset
// SELECT: one walk of each to warm up, then kRounds walks of each, alternating; the figures are
// each side's rows over the sum of its pages' median times, and its median first and last page.
struct Walk {
  long rows = 0;
  int pages = 0;
  double total = 0, first_page = 0, last_page = 0;  // seconds
  std::vector<double> page_times;                   // seconds, page by page
};

// Rows/s of a side's walks, each page's time taken as its median over the walks: a page that lost
// the processor for a scheduler tick in one walk does not decide the figure.
double walk_rate(const std::vector<Walk>& walks) {
  double total = 0;
  for (std::size_t p = 0; p < walks.front().page_times.size(); ++p) {
    std::vector<double> times;
    for (const Walk& w : walks) times.push_back(p < w.page_times.size() ? w.page_times[p] : 0.0);
    total += median(std::move(times));
  }
  return static_cast<double>(walks.front().rows) / total;
}

void run_listing(const char* name, const BackendDispatch& b, Raw& raw, const Dialect& d, long table_rows) {
  using namespace quarn;
  constexpr int kPages = 50;
  constexpr std::int64_t kLimit = 100;
  auto timed_page = [](Walk& w, double took, long n) {
    w.total += took;
    w.page_times.push_back(took);
    if (w.pages == 0) w.first_page = took;
    w.last_page = took;
    ++w.pages;
    w.rows += n;
  };
  // The engine's answer is the page's JSON text (what task_list returns); the cursor and the row
  // count are read back from it outside the timed part. `by_records` times the page built as Task
  // records and then written, for comparison.
  auto page_walk = [&](bool by_records) {
    Walk w;
    std::optional<tasks::TaskCursor> cursor;
    for (int p = 0; p < kPages; ++p) {
      auto page_start = Clock::now();
      std::string text;
      if (by_records) {
        auto page = engine::with_store<tasks::Store>(b, [&](auto& s) { return s.list(tasks::TaskFilter{}, cursor, kLimit); });
        require(page.has_value(), "list");
        text = tasks::task_list_page_to_json(*page);
      } else {
        auto page = engine::with_store<tasks::Store>(b, [&](auto& s) { return s.list_json(tasks::TaskFilter{}, cursor, kLimit); });
        require(page.has_value(), "list");
        text = std::move(*page);
      }
      const double took = seconds(Clock::now() - page_start);
      auto page = json::decode<tasks::TaskListPage>(text);
      require(page.has_value(), "list page");
      timed_page(w, took, static_cast<long>(page->items.size()));
      if (!page->next_cursor) break;
      cursor = page->next_cursor;
    }
    return w;
  };
  auto ours_walk = [&]() { return page_walk(false); };
  auto raw_walk = [&]() {
    Walk w;
    std::string ts, id;
    for (int p = 0; p < kPages; ++p) {
      auto page_start = Clock::now();
      long n = p == 0 ? raw.rows_last(d.list_first.c_str(), {int_arg(kLimit)}, 6, 0, ts, id)
                      : raw.rows_last(d.list_next.c_str(), {text_arg(ts), text_arg(id), int_arg(kLimit)}, 6, 0, ts, id);
      timed_page(w, seconds(Clock::now() - page_start), n);
      if (n < kLimit) break;
    }
    return w;
  };
  ours_walk();
  raw_walk();
  page_walk(true);
  std::vector<double> ours_first, ours_last, raw_first, raw_last;
  std::vector<Walk> ours_walks, raw_walks, records_walks;
  int pages = 0;
  for (int r = 0; r < kRounds; ++r) {
    // Each walk starts from the same emptied log, the engine's before the raw one on even rounds
    // and after it on odd ones.
    Walk o, w;
    if (r % 2 == 0) {
      raw.settle();
      o = ours_walk();
      raw.settle();
      w = raw_walk();
    } else {
      raw.settle();
      w = raw_walk();
      raw.settle();
      o = ours_walk();
    }
    raw.settle();
    const Walk k = page_walk(true);
    records_walks.push_back(k);
    ours_walks.push_back(o);
    raw_walks.push_back(w);
    ours_first.push_back(o.first_page);
    ours_last.push_back(o.last_page);
    raw_first.push_back(w.first_page);
    raw_last.push_back(w.last_page);
    pages = o.pages;
  }
  const double ours = walk_rate(ours_walks), raw_r = walk_rate(raw_walks), records = walk_rate(records_walks);
  std::printf("%-8s task_list %dx100 over %6ld tasks: engine %9.0f rows/s, raw %9.0f rows/s, ratio %.2fx "
              "(goal >= 0.8x); page 1 / page %d: engine %.0f / %.0f us, raw %.0f / %.0f us\n",
              name, pages, table_rows, ours, raw_r, ours / raw_r, pages, median(ours_first) * 1e6,
              median(ours_last) * 1e6, median(raw_first) * 1e6, median(raw_last) * 1e6);
  std::printf("%-8s task_list as Task records then written: %9.0f rows/s, ratio %.2fx of raw\n", name,
              records, records / raw_r);
}

// Fills the task table up to `n` rows through the store (one write each).
void fill_tasks(const BackendDispatch& b, long from, long to) {
  for (long i = from; i < to; ++i) {
    require(quarn::engine::with_store<quarn::tasks::Store>(b, [&](auto& s) { return s.upsert(make_task("fill-" + std::to_string(i), i)); }).has_value(), "fill");
  }
}

// The descendants of a 10^4-thought tree (a root with 100 children of 99 children each).
void run_descendants(const char* name, const BackendDispatch& b, Raw& raw, const Dialect& d) {
  using namespace quarn;
  const auto upsert = [&](const thoughts::Thought& t) {
    return engine::with_store<thoughts::Store>(b, [&](auto& s) { return s.upsert(t); });
  };
  require(upsert(make_thought("tree", "", 0, 0)).has_value(), "tree root");
  long made = 1;
  for (int c = 0; c < 100 && made < 10000; ++c, ++made) {
    const std::string child = "tree-" + std::to_string(c);
    require(upsert(make_thought(child, "tree", made, 1)).has_value(), "tree child");
    for (int g = 0; g < 99 && made + 1 < 10000; ++g) {
      ++made;
      require(upsert(make_thought(child + "-" + std::to_string(g), child, made, 2)).has_value(),
              "tree grandchild");
    }
  }
  // The engine's answer is the JSON array thought_get_descendants returns; the records' path is
  // timed beside it for comparison.
  long got = 0;
  const Pair p = alternate(2, 0, [&](long) {
    auto all = engine::with_store<thoughts::Store>(b, [](auto& s) { return s.descendants_json("tree"); });
    require(all.has_value(), "descendants");
    got = static_cast<long>(std::count(all->begin(), all->end(), '{'));
  }, [&](long) { raw.rows(d.descendants.c_str(), {text_arg("tree")}); }, [&raw] { raw.settle(); });
  const Pair records = alternate(2, 0, [&](long) {
    auto all = engine::with_store<thoughts::Store>(b, [](auto& s) { return s.descendants("tree"); });
    require(all.has_value(), "descendants");
    (void)thoughts::serialize_thoughts(*all);
  }, [&](long) { raw.rows(d.descendants.c_str(), {text_arg("tree")}); }, [&raw] { raw.settle(); });
  std::printf("%-8s descendants of a %ld-thought tree: engine %.1f ms, raw %.1f ms, ratio %.2fx; as Thought records "
              "then written %.1f ms, ratio %.2fx\n",
              name, got, p.ours * 1e3, p.raw * 1e3, p.ours / p.raw, records.ours * 1e3, records.ours / records.raw);
}

// The store's own statements (src/tasks, src/thoughts), copied here as text.
Dialect sqlite_dialect() {
  Dialect d;
  d.name = "sqlite";
  d.upsert_task =
      "INSERT INTO quarnvorn_tasks (" TASK_COLS
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
      "ON CONFLICT(task_id) DO UPDATE SET channel_id = excluded.channel_id, description = excluded.description, "
      "status = excluded.status, priority = excluded.priority, created_at = excluded.created_at, "
      "updated_at = excluded.updated_at, parent_task_id = excluded.parent_task_id, "
      "context_json = excluded.context_json, outcome_json = excluded.outcome_json, "
      "retry_count = excluded.retry_count, signed_by = excluded.signed_by, signature = excluded.signature, "
      "signed_at = excluded.signed_at, updated_info_available = excluded.updated_info_available, "
      "updated_info_content = excluded.updated_info_content, agent_occurrence_id = excluded.agent_occurrence_id, "
      "images_json = excluded.images_json RETURNING " TASK_COLS;
  d.get_task = "SELECT " TASK_COLS " FROM quarnvorn_tasks WHERE task_id = ?1";
  d.upsert_thought =
      "INSERT INTO quarnvorn_thoughts (" THOUGHT_COLS
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) ON CONFLICT(thought_id) DO UPDATE "
      "SET created_at = excluded.created_at, source_task_id = excluded.source_task_id, "
      "channel_id = excluded.channel_id, thought_type = excluded.thought_type, status = excluded.status, "
      "updated_at = excluded.updated_at, round_number = excluded.round_number, content = excluded.content, "
      "context_json = excluded.context_json, thought_depth = excluded.thought_depth, "
      "ponder_notes_json = excluded.ponder_notes_json, parent_thought_id = excluded.parent_thought_id, "
      "final_action_json = excluded.final_action_json, agent_occurrence_id = excluded.agent_occurrence_id";
  d.get_thought = "SELECT " THOUGHT_COLS " FROM quarnvorn_thoughts WHERE thought_id = ?1";
  // The limit as the store writes it on SQLite ("+?n": a bare "LIMIT ?n" is prepared again after
  // every binding).
  d.list_first =
      "SELECT " TASK_COLS " FROM quarnvorn_tasks WHERE 1=1 ORDER BY updated_at DESC, task_id DESC LIMIT +?1";
  d.list_next = "SELECT " TASK_COLS " FROM quarnvorn_tasks WHERE (updated_at, task_id) < (?1, ?2) "
                "ORDER BY updated_at DESC, task_id DESC LIMIT +?3";
  d.descendants =
      "WITH RECURSIVE descendants(thought_id) AS ( SELECT thought_id FROM quarnvorn_thoughts WHERE thought_id = ?1 "
      "UNION SELECT c.thought_id FROM quarnvorn_thoughts c JOIN descendants d ON c.parent_thought_id = d.thought_id ) "
      "SELECT t.* FROM quarnvorn_thoughts t JOIN descendants d ON t.thought_id = d.thought_id "
      "ORDER BY t.thought_depth, t.thought_id";
  d.clear_tasks = "DELETE FROM quarnvorn_tasks";
  d.time = [](quarn::json::Timestamp t) { return quarn::format_sqlite_time(t.to_sys_micros()); };
  d.boolean = [](bool v) { return int_arg(v ? 1 : 0); };
  return d;
}

Dialect pg_dialect() {
  Dialect d = sqlite_dialect();
  auto pgify = [](std::string s) {
    for (auto [from, to] : {std::pair<const char*, const char*>{"quarnvorn_", "quarnvorn."}}) {
      for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at)) s.replace(at, 10, to);
    }
    for (std::size_t at = s.find("LIMIT +"); at != std::string::npos; at = s.find("LIMIT +", at)) s.erase(at + 6, 1);
    for (int n = 18; n >= 1; --n) {
      const std::string q = "?" + std::to_string(n), dollar = "$" + std::to_string(n);
      for (std::size_t at = s.find(q); at != std::string::npos; at = s.find(q, at)) s.replace(at, q.size(), dollar);
    }
    return s;
  };
  d.name = "postgres";
  d.upsert_task = pgify(d.upsert_task);
  d.get_task = pgify(d.get_task);
  d.upsert_thought = pgify(d.upsert_thought);
  d.get_thought = pgify(d.get_thought);
  d.list_first = pgify(d.list_first);
  d.list_next = pgify(d.list_next);
  d.descendants = pgify(d.descendants);
  d.clear_tasks = pgify(d.clear_tasks);
  d.time = [](quarn::json::Timestamp t) { return quarn::json::format_rfc3339(t); };
  d.boolean = [](bool v) { return text_arg(v ? "true" : "false"); };
  return d;
}

void run_all(const char* name, const BackendDispatch& b, Raw& raw, const Dialect& d, long ops) {
  run_suite(name, b, raw, d, ops);
  // The listing counts its own rows: the suite's tasks (and, by the cascade, their thoughts) go.
  raw.run(d.clear_tasks.c_str(), {}, false);
  require(quarn::engine::with_store<quarn::tasks::Store>(b, [&](auto& s) { return s.upsert(make_task("root-task", 0)); }).has_value(), "root task");
  fill_tasks(b, 1, 1000);
  run_listing(name, b, raw, d, 1000);
  fill_tasks(b, 1000, 100000);
  run_listing(name, b, raw, d, 100000);
  run_descendants(name, b, raw, d);
}

}  // namespace

int main(int argc, char** argv) {
  long ops = argc > 1 ? std::atol(argv[1]) : 400;
  std::printf("bench_tasks (%s build)\n", QUARN_BENCH_BUILD_TYPE);
  std::printf("calls: each side's median call over %d rounds, the sides taking turns call by call (the first one "
              "alternating) and every round starting from an emptied SQLite log (checkpointed, untimed)\n",
              kRounds);
  std::printf("task_list: rows over the sum of each page's median time over %d walks per side, each walk starting "
              "from an emptied SQLite log\n", kRounds);
  if (auto s = quarn::bench::ScratchSqlite::open("bench_tasks")) {
    SqliteRaw raw(s->handle);
    run_all("sqlite", s->dispatch, raw, sqlite_dialect(), ops);
  } else {
    return 1;
  }
  if (const char* dsn = std::getenv("QUARN_TEST_PG_DSN")) {
    auto s = quarn::bench::ScratchPg::open("bench_tasks", dsn);
    if (!s) return 1;
    PgRaw raw(s->conn);
    s->exec("DELETE FROM quarnvorn.thoughts; DELETE FROM quarnvorn.tasks");
    run_all("postgres", s->dispatch, raw, pg_dialect(), ops);
    s->exec("DELETE FROM quarnvorn.thoughts; DELETE FROM quarnvorn.tasks");
  } else {
    std::printf("postgres: set QUARN_TEST_PG_DSN to measure PostgreSQL too\n");
  }
  return 0;
}
