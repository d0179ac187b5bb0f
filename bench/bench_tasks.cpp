// Task and thought stores beside the same statements run raw, in the same run: the SQLite C API on
// the engine's own connection handle (never a second SQLite library on the same file) and libpq
// with prepared statements. JSON is pre-encoded and the transaction shape is the store's. Prints
// calls/s and the ratio of time per call (goal: at most 1.3x), the listing's rows/s 50 pages deep
// into 10^3 and 10^5 tasks (goal: at least 0.8x of the raw keyset SELECT, page cost flat with
// depth), and the descendants of a 10^4-thought tree beside the raw recursive statement.
// Never asserts timings.
//
//   bench_tasks [ops]          SQLite in a temporary WAL file; QUARN_TEST_PG_DSN adds PostgreSQL.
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
#include "store/postgres/backend.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/backend.hpp"
#include "tasks/store.hpp"
#include "thoughts/store.hpp"

namespace {

using quarn::engine::BackendDispatch;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds per call of f(i) for i in [0, n).
double per_call(long n, const std::function<void(long)>& f) {
  auto start = Clock::now();
  for (long i = 0; i < n; ++i) f(i);
  return seconds(Clock::now() - start) / static_cast<double>(n);
}

void report(const char* backend, const char* what, double ours, double raw) {
  std::printf("%-8s %-34s engine %10.0f calls/s  raw %10.0f calls/s  ratio %.2fx (goal <= 1.3x)\n", backend, what,
              1.0 / ours, 1.0 / raw, ours / raw);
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

// What each backend's raw baseline runs; `args` are the statement's texts in parameter order.
struct Raw {
  virtual ~Raw() = default;
  virtual void run(const char* key, const std::vector<std::string>& args, bool in_tx) = 0;
  virtual long rows(const char* key, const std::vector<std::string>& args) = 0;
  // Rows read, with the last row's columns `ts_col` and `id_col` as text.
  virtual long rows_last(const char* key, const std::vector<std::string>& args, int ts_col, int id_col,
                         std::string& ts, std::string& id) = 0;
};

constexpr const char* kTaskCols =
    "task_id, channel_id, description, status, priority, created_at, updated_at, parent_task_id, context_json, "
    "outcome_json, retry_count, signed_by, signature, signed_at, updated_info_available, updated_info_content, "
    "agent_occurrence_id, images_json";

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
  long step_all(const char* sql, const std::vector<std::string>& args, int ts_col = -1, int id_col = -1,
                std::string* ts = nullptr, std::string* id = nullptr) {
    sqlite3_stmt* st = get(sql);
    for (std::size_t i = 0; i < args.size(); ++i) {
      sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()), SQLITE_STATIC);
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
  void run(const char* sql, const std::vector<std::string>& args, bool in_tx) override {
    if (in_tx) require(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
    step_all(sql, args);
    if (in_tx) require(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
  }
  long rows(const char* sql, const std::vector<std::string>& args) override { return step_all(sql, args); }
  long rows_last(const char* sql, const std::vector<std::string>& args, int ts_col, int id_col, std::string& ts,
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
  long exec(const char* sql, const std::vector<std::string>& args, int ts_col = -1, int id_col = -1,
           std::string* ts = nullptr, std::string* id = nullptr) {
    std::vector<const char*> values;
    for (const auto& a : args) values.push_back(a.c_str());
    PGresult* r = PQexecPrepared(conn, get(sql), static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
    const auto status = PQresultStatus(r);
    require(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK, sql);
    long n = PQntuples(r);
    if (ts && n > 0) *ts = PQgetvalue(r, n - 1, ts_col);
    if (id && n > 0) *id = PQgetvalue(r, n - 1, id_col);
    PQclear(r);
    return n;
  }
  void run(const char* sql, const std::vector<std::string>& args, bool) override { exec(sql, args); }
  long rows(const char* sql, const std::vector<std::string>& args) override { return exec(sql, args); }
  long rows_last(const char* sql, const std::vector<std::string>& args, int ts_col, int id_col, std::string& ts,
                 std::string& id) override {
    return exec(sql, args, ts_col, id_col, &ts, &id);
  }
};

struct Dialect {
  const char* name;
  std::string upsert_task, get_task, upsert_thought, get_thought, list_first, list_next, descendants;
  std::function<std::string(quarn::json::Timestamp)> time;
};

void run_suite(const char* name, const BackendDispatch& b, Raw& raw, const Dialect& d, long ops) {
  using namespace quarn;
  const std::string prefix = std::to_string(static_cast<long>(Clock::now().time_since_epoch().count() % 1000000));
  require(tasks::upsert_task(b, make_task("root-task", 0)).has_value(), "root task");

  auto task_args = [&](const std::string& id, long i) {
    return std::vector<std::string>{id, "bench", "benchmark task", "pending", "0", d.time(at(i)), d.time(at(i)),
                                    "{}", "0", "false", "occ"};
  };
  // New tasks, then the same ids again (overwrite), then reads.
  double ours_new = per_call(ops, [&](long i) {
    require(tasks::upsert_task(b, make_task("e" + prefix + "-" + std::to_string(i), i)).has_value(), "upsert");
  });
  double raw_new = per_call(ops, [&](long i) {
    raw.run(d.upsert_task.c_str(), task_args("r" + prefix + "-" + std::to_string(i), i), true);
  });
  report(name, "task upsert (new)", ours_new, raw_new);
  double ours_over = per_call(ops, [&](long i) {
    require(tasks::upsert_task(b, make_task("e" + prefix + "-" + std::to_string(i), i + 1)).has_value(), "upsert");
  });
  double raw_over = per_call(ops, [&](long i) {
    raw.run(d.upsert_task.c_str(), task_args("r" + prefix + "-" + std::to_string(i), i + 1), true);
  });
  report(name, "task upsert (overwrite)", ours_over, raw_over);
  double ours_get = per_call(ops, [&](long i) {
    require(tasks::get_task(b, "e" + prefix + "-" + std::to_string(i)).has_value(), "get");
  });
  double raw_get = per_call(ops, [&](long i) { raw.rows(d.get_task.c_str(), {"r" + prefix + "-" + std::to_string(i)}); });
  report(name, "task get", ours_get, raw_get);

  double ours_th = per_call(ops, [&](long i) {
    require(thoughts::upsert_thought(b, make_thought("e" + prefix + "-" + std::to_string(i), "", i, 0)).has_value(),
            "thought upsert");
  });
  double raw_th = per_call(ops, [&](long i) {
    raw.run(d.upsert_thought.c_str(),
            {"r" + prefix + "-" + std::to_string(i), "root-task", "standard", "pending", d.time(at(i)), d.time(at(i)),
             "0", "a step of reasoning", "0", "occ"},
            true);
  });
  report(name, "thought upsert", ours_th, raw_th);
  double ours_tg = per_call(ops, [&](long i) {
    require(thoughts::get_thought(b, "e" + prefix + "-" + std::to_string(i)).has_value(), "thought get");
  });
  double raw_tg =
      per_call(ops, [&](long i) { raw.rows(d.get_thought.c_str(), {"r" + prefix + "-" + std::to_string(i)}); });
  report(name, "thought get", ours_tg, raw_tg);
}

// A walk 50 pages of 100 deep through the listing, beside the same walk through the raw keyset SELECT.
void run_listing(const char* name, const BackendDispatch& b, Raw& raw, const Dialect& d, long table_rows) {
  using namespace quarn;
  constexpr int kPages = 50;
  constexpr std::int64_t kLimit = 100;
  long ours_rows = 0, raw_rows = 0;
  double first_page = 0, last_page = 0;
  std::optional<tasks::TaskCursor> cursor;
  auto start = Clock::now();
  for (int p = 0; p < kPages; ++p) {
    auto page_start = Clock::now();
    auto page = tasks::list_tasks(b, tasks::TaskFilter{}, cursor, kLimit);
    require(page.has_value(), "list");
    (p == 0 ? first_page : last_page) = seconds(Clock::now() - page_start);
    ours_rows += static_cast<long>(page->items.size());
    if (!page->next_cursor) break;
    cursor = page->next_cursor;
  }
  const double ours = seconds(Clock::now() - start);
  std::string ts, id;
  start = Clock::now();
  for (int p = 0; p < kPages; ++p) {
    long n = p == 0 ? raw.rows_last(d.list_first.c_str(), {"100"}, 6, 0, ts, id)
                    : raw.rows_last(d.list_next.c_str(), {ts, id, "100"}, 6, 0, ts, id);
    raw_rows += n;
    if (n < kLimit) break;
  }
  const double raw_s = seconds(Clock::now() - start);
  std::printf("%-8s task_list 50x100 over %6ld tasks: engine %9.0f rows/s, raw %9.0f rows/s, ratio %.2fx "
              "(goal >= 0.8x); engine page 1 %.0f us, last page %.0f us\n",
              name, table_rows, ours_rows / ours, raw_rows / raw_s, (ours_rows / ours) / (raw_rows / raw_s),
              first_page * 1e6, last_page * 1e6);
}

// Fills the task table up to `n` rows through the store (one write each).
void fill_tasks(const BackendDispatch& b, long from, long to) {
  for (long i = from; i < to; ++i) {
    require(quarn::tasks::upsert_task(b, make_task("fill-" + std::to_string(i), i)).has_value(), "fill");
  }
}

// The descendants of a 10^4-thought tree (a root with 100 children of 99 children each).
void run_descendants(const char* name, const BackendDispatch& b, Raw& raw, const Dialect& d) {
  using namespace quarn;
  require(thoughts::upsert_thought(b, make_thought("tree", "", 0, 0)).has_value(), "tree root");
  long made = 1;
  for (int c = 0; c < 100 && made < 10000; ++c, ++made) {
    const std::string child = "tree-" + std::to_string(c);
    require(thoughts::upsert_thought(b, make_thought(child, "tree", made, 1)).has_value(), "tree child");
    for (int g = 0; g < 99 && made + 1 < 10000; ++g) {
      ++made;
      require(thoughts::upsert_thought(b, make_thought(child + "-" + std::to_string(g), child, made, 2)).has_value(),
              "tree grandchild");
    }
  }
  long got = 0;
  double ours = per_call(5, [&](long) {
    auto all = thoughts::get_descendants(b, "tree");
    require(all.has_value(), "descendants");
    got = static_cast<long>(all->size());
  });
  double raw_s = per_call(5, [&](long) { raw.rows(d.descendants.c_str(), {"tree"}); });
  std::printf("%-8s descendants of a %ld-thought tree: engine %.1f ms, raw %.1f ms, ratio %.2fx\n", name, got,
              ours * 1e3, raw_s * 1e3, ours / raw_s);
}

Dialect sqlite_dialect() {
  Dialect d;
  d.name = "sqlite";
  d.upsert_task = std::string("INSERT INTO quarnvorn_tasks (task_id, channel_id, description, status, priority, created_at, "
                  "updated_at, context_json, retry_count, updated_info_available, agent_occurrence_id) VALUES "
                  "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10 = 'true', ?11) ON CONFLICT(task_id) DO UPDATE SET "
                  "channel_id = excluded.channel_id, description = excluded.description, status = excluded.status, "
                  "priority = excluded.priority, created_at = excluded.created_at, updated_at = excluded.updated_at, "
                  "context_json = excluded.context_json, retry_count = excluded.retry_count, "
                  "updated_info_available = excluded.updated_info_available, "
                  "agent_occurrence_id = excluded.agent_occurrence_id RETURNING ") + kTaskCols;
  d.get_task = std::string("SELECT ") + kTaskCols + " FROM quarnvorn_tasks WHERE task_id = ?1";
  d.upsert_thought =
      "INSERT INTO quarnvorn_thoughts (thought_id, source_task_id, thought_type, status, created_at, updated_at, "
      "round_number, content, thought_depth, agent_occurrence_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
      "ON CONFLICT(thought_id) DO UPDATE SET updated_at = excluded.updated_at, content = excluded.content";
  d.get_thought = "SELECT * FROM quarnvorn_thoughts WHERE thought_id = ?1";
  d.list_first = std::string("SELECT ") + kTaskCols + " FROM quarnvorn_tasks WHERE 1=1 ORDER BY updated_at DESC, "
                 "task_id DESC LIMIT ?1";
  d.list_next = std::string("SELECT ") + kTaskCols + " FROM quarnvorn_tasks WHERE (updated_at, task_id) < (?1, ?2) "
                "ORDER BY updated_at DESC, task_id DESC LIMIT ?3";
  d.descendants =
      "WITH RECURSIVE descendants(thought_id) AS ( SELECT thought_id FROM quarnvorn_thoughts WHERE thought_id = ?1 "
      "UNION SELECT c.thought_id FROM quarnvorn_thoughts c JOIN descendants d ON c.parent_thought_id = d.thought_id ) "
      "SELECT t.* FROM quarnvorn_thoughts t JOIN descendants d ON t.thought_id = d.thought_id "
      "ORDER BY t.thought_depth, t.thought_id";
  d.time = [](quarn::json::Timestamp t) { return quarn::format_sqlite_time(t.to_sys_micros()); };
  return d;
}

Dialect pg_dialect() {
  Dialect d = sqlite_dialect();
  auto pgify = [](std::string s) {
    for (auto [from, to] : {std::pair<const char*, const char*>{"quarnvorn_", "quarnvorn."}}) {
      for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at)) s.replace(at, 10, to);
    }
    for (int n = 11; n >= 1; --n) {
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
  d.time = [](quarn::json::Timestamp t) { return quarn::json::format_rfc3339(t); };
  return d;
}

void run_all(const char* name, const BackendDispatch& b, Raw& raw, const Dialect& d, long ops) {
  run_suite(name, b, raw, d, ops);
  fill_tasks(b, 0, 1000 - 2 * ops - 1 > 0 ? 1000 - 2 * ops - 1 : 0);
  run_listing(name, b, raw, d, 1000);
  fill_tasks(b, 1000, 100000);
  run_listing(name, b, raw, d, 100000);
  run_descendants(name, b, raw, d);
}

}  // namespace

int main(int argc, char** argv) {
  long ops = argc > 1 ? std::atol(argv[1]) : 400;
  std::printf("bench_tasks (%s build)\n", QUARN_BENCH_BUILD_TYPE);
  {
    auto dir = std::filesystem::temp_directory_path() / ("bench_tasks_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto backend = quarn::store::SqliteBackend::open("sqlite://" + (dir / "engine.db").string());
    if (!backend) {
      std::fprintf(stderr, "bench_tasks: %s\n", backend.error().message.c_str());
      return 1;
    }
    BackendDispatch b{quarn::engine::BackendKind::Sqlite, *backend, nullptr};
    // The raw baseline borrows the engine's own connection handle between the store's calls (the
    // store takes the connection's lock for each call; the baseline runs when none is running).
    sqlite3* handle = nullptr;
    {
      auto lease = (*backend)->lock();
      require(lease.has_value(), "lock");
      handle = lease->handle();
    }
    SqliteRaw raw(handle);
    run_all("sqlite", b, raw, sqlite_dialect(), ops);
    std::filesystem::remove_all(dir);
  }
  if (const char* dsn = std::getenv("QUARN_TEST_PG_DSN")) {
    auto backend = quarn::store::pg::PostgresBackend::connect(dsn);
    if (!backend) {
      std::fprintf(stderr, "bench_tasks: %s\n", backend.error().c_str());
      return 1;
    }
    BackendDispatch b{quarn::engine::BackendKind::Postgres, nullptr, *backend};
    PGconn* conn = PQconnectdb(dsn);
    require(PQstatus(conn) == CONNECTION_OK, "raw connect");
    PgRaw raw(conn);
    PQclear(PQexec(conn, "DELETE FROM quarnvorn.thoughts; DELETE FROM quarnvorn.tasks"));
    run_all("postgres", b, raw, pg_dialect(), ops);
    PQclear(PQexec(conn, "DELETE FROM quarnvorn.thoughts; DELETE FROM quarnvorn.tasks"));
    PQfinish(conn);
  } else {
    std::printf("postgres: set QUARN_TEST_PG_DSN to measure PostgreSQL too\n");
  }
  return 0;
}
