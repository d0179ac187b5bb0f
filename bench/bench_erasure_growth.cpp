// The cost per event of erasing one large trace and of a retention pass over its older half, at
// 10^3, 3*10^3, 10^4 and 3*10^4 events, every call the first of a fresh process that has done
// nothing else on the store since it opened it (the store seeded by the benchmark's own process
// before): a call's cost must not grow with the events it deletes, first call included. Beside the
// engine's figures is their raw bound, the DELETE statements the call makes written by hand, run
// alike in fresh processes on the engine's own connection (SQLite) or server session (PostgreSQL);
// the listing rows' triggers follow them alike. Sides take turns: engine, raw, raw, engine. Compare
// a column's figures down the sizes. Never asserts timings.
//
//   bench_erasure_growth       SQLite in temporary WAL files; QUARN_TEST_PG_DSN adds PostgreSQL.
//   bench_erasure_growth --one <sqlite|postgres> <erase|retain> <events> <engine|raw> <file|dsn>
//                              one such call on a seeded store (what the first form runs), printed
//                              as its seconds.
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "erasure/store.hpp"
#include "maintenance/store.hpp"
#include "scratch_backends.hpp"

namespace {

using namespace quarn;
using Clock = std::chrono::steady_clock;

constexpr long kKeeperEvents = 10000;  // rows every call must leave alone
constexpr long kFirstSecond = 1767225600;
constexpr long kVictimFrom = 20000;  // the victim's events begin this many seconds after the keeper's

double seconds_of(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Raw {
  sqlite3* sq = nullptr;
  PGconn* pg = nullptr;
  void exec(const std::string& sql) const { bench::exec_raw(sq, pg, sql); }
  bool is_pg() const { return sq == nullptr; }
  std::string table(const char* name) const { return is_pg() ? std::string("quarnvorn.") + name : name; }
};

// `rows` events of `agent` one second apart from second `first` (after the keeper's first), each
// with one LLM call it issued: in traces and tasks of five (`grouped`) or all in one trace and task;
// then the listing rows ingest would have written for the agent's traces and tasks.
void seed(const Raw& raw, long rows, long first, const std::string& agent, bool grouped) {
  const std::string from = std::to_string(first), to = std::to_string(first + rows - 1);
  if (!raw.is_pg()) {
    const std::string group = grouped ? "printf('%08d', i / 5)" : "'99999999'";
    raw.exec("WITH RECURSIVE n(i) AS (SELECT " + from + " UNION ALL SELECT i + 1 FROM n WHERE i < " + to +
             ") INSERT INTO trace_events (trace_id, thought_id, task_id, event_type, attempt_index, ts, "
             "agent_id_hash, agent_name, trace_level, payload, signature, signing_key_id, schema_version, "
             "cohort_scope) SELECT 'tr' || " + group + ", 'th', 'task' || " + group +
             ", 'DMA_RESULTS', i % 5, strftime('%Y-%m-%dT%H:%M:%S+00:00', " + std::to_string(kFirstSecond) +
             " + i, 'unixepoch'), '" + agent + "', 'n', 'detailed', '{}', 's', 'k', '2.7.9', 'federation' FROM n");
  } else {
    const std::string group = grouped ? "lpad((i / 5)::text, 8, '0')" : "'99999999'";
    raw.exec("INSERT INTO quarnvorn.trace_events (trace_id, thought_id, task_id, event_type, attempt_index, ts, "
             "agent_id_hash, agent_name, trace_level, payload, signature, signing_key_id, schema_version, "
             "cohort_scope) SELECT 'tr' || " + group + ", 'th', 'task' || " + group +
             ", 'DMA_RESULTS', i % 5, to_timestamp(" + std::to_string(kFirstSecond) + " + i), '" + agent +
             "', 'n', 'detailed', '{}', 's', 'k', '2.7.9', 'federation' FROM generate_series(" + from + ", " + to +
             ") AS i");
  }
  const std::string mine = "agent_id_hash = '" + agent + "'";
  raw.exec("INSERT INTO " + raw.table("trace_llm_calls") +
           " (trace_id, thought_id, task_id, parent_event_id, parent_event_type, parent_attempt_index, "
           "attempt_index, ts, duration_ms, handler_name, service_name, model, status) SELECT trace_id, thought_id, "
           "task_id, event_id, event_type, attempt_index, 0, ts, 1.0, 'h', 's', 'm', 'ok' FROM " +
           raw.table("trace_events") + " WHERE " + mine);
  if (raw.is_pg()) {
    raw.exec("SELECT quarnvorn.trace_summary_rows_remake(ARRAY(SELECT DISTINCT trace_id FROM quarnvorn.trace_events "
             "WHERE " + mine + "))");
    raw.exec("SELECT quarnvorn.task_summary_rows_remake(ARRAY(SELECT DISTINCT task_id FROM quarnvorn.trace_events "
             "WHERE " + mine + "))");
    raw.exec("ANALYZE quarnvorn.trace_events; ANALYZE quarnvorn.trace_llm_calls; ANALYZE quarnvorn.task_summary_rows; "
             "ANALYZE quarnvorn.trace_summary_rows; ANALYZE quarnvorn.task_first_rows");
    return;
  }
  constexpr const char* kTraceColumns =
      "trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level, signature_verified, "
      "schema_version, cognitive_state, cohort_scope, cohort_target_id";
  constexpr const char* kTaskColumns =
      "task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, cohort_target_id";
  raw.exec("DELETE FROM trace_summary_rows WHERE trace_id IN (SELECT trace_id FROM trace_events WHERE " + mine + ")");
  raw.exec("DELETE FROM task_summary_rows WHERE task_id IN (SELECT task_id FROM trace_events WHERE " + mine + ")");
  raw.exec(std::string("INSERT INTO trace_summary_rows (") + kTraceColumns + ", started_at, completed_at) SELECT " +
           kTraceColumns + ", MIN(ts), MAX(ts) FROM trace_events WHERE trace_id IN (SELECT trace_id FROM trace_events "
           "WHERE " + mine + ") GROUP BY " + kTraceColumns);
  raw.exec(std::string("INSERT INTO task_summary_rows (") + kTaskColumns + ", started_at, completed_at) SELECT " +
           kTaskColumns + ", MIN(ts), MAX(ts) FROM trace_events WHERE task_id IN (SELECT task_id FROM trace_events "
           "WHERE " + mine + ") GROUP BY " + kTaskColumns);
}

// The stored form of the instant `second` seconds after the seeds' first, as an SQL literal.
std::string stored_literal(const Raw& raw, long second) {
  const std::time_t t = kFirstSecond + second;
  char buf[40];
  std::strftime(buf, sizeof buf, raw.is_pg() ? "'%Y-%m-%dT%H:%M:%SZ'" : "'%Y-%m-%dT%H:%M:%S+00:00'",
                std::gmtime(&t));
  return buf;
}

// The store a case starts from: for an erasure the keeper's events and the victim's one trace of
// `events`; for a retention pass the victim's trace of twice the events, the older half of which
// expires (no other rows, which would expire with it).
void seed_case(const engine::BackendDispatch& backend, const Raw& raw, std::string_view op, long events) {
  if (op == "erase") {
    seed(raw, kKeeperEvents, 0, "keeper", true);
    seed(raw, events, kVictimFrom, "victim", false);
    return;
  }
  seed(raw, 2 * events, kVictimFrom, "victim", false);
  auto policy = engine::with_store<maintenance::Store>(backend, [&](auto& s) {
    return s.put_policy(raw.table("trace_events"), 3600, "ts", std::nullopt, std::nullopt, 86400);
  });
  if (!policy) std::fprintf(stderr, "bench_erasure_growth: set_retention failed\n");
}

// The victim's events a call deleted (all of its trace, or the trace's older half), put back for
// the next call.
void reseed(const Raw& raw, long events) { seed(raw, events, kVictimFrom, "victim", false); }

// One call of `op` over the case's `events`, by the engine or by hand: its seconds, or -1 when it
// failed. The caller's process has done nothing else on the store since it opened it.
double one_call(const engine::BackendDispatch& backend, const Raw& raw, std::string_view op, long events,
                bool by_engine) {
  const std::string events_table = raw.table("trace_events"), calls = raw.table("trace_llm_calls");
  bool failed = false;
  std::function<void()> call;
  if (op == "erase" && by_engine) {
    call = [&] {
      auto done = engine::with_store<erasure::Store>(
          backend, [](auto& s) { return s.delete_traces_for_agent_id_hash("victim"); });
      failed = !done || done->trace_events != static_cast<std::uint64_t>(events);
    };
  } else if (op == "erase") {
    call = [&] {
      raw.exec("BEGIN; DELETE FROM " + calls + " WHERE parent_event_id IN (SELECT event_id FROM " + events_table +
               " WHERE agent_id_hash = 'victim'); DELETE FROM " + events_table +
               " WHERE agent_id_hash = 'victim'; COMMIT");
    };
  } else if (by_engine) {
    const json::Timestamp now{kFirstSecond + kVictimFrom + events + 3600, 0};
    call = [&] {
      auto r = engine::with_store<maintenance::Store>(backend, [&](auto& s) { return s.run(now); });
      failed = !r || r->size() != 1 || (*r)[0].rows_deleted != static_cast<std::uint64_t>(events);
    };
  } else {
    call = [&] { raw.exec("DELETE FROM " + events_table + " WHERE ts < " + stored_literal(raw, kVictimFrom + events)); };
  }
  const double seconds = seconds_of(call);
  return failed ? -1 : seconds;
}

// A child's one call on the store at `target` (a SQLite file, or a PostgreSQL DSN), printed as its
// seconds.
int run_one(std::string_view backend_name, std::string_view op, long events, bool by_engine, const char* target) {
  double seconds = -1;
  if (backend_name == "sqlite") {
    auto opened = store::SqliteBackend::open(std::string("sqlite://") + target);
    if (!opened) {
      std::fprintf(stderr, "bench_erasure_growth: %s\n", opened.error().message.c_str());
      return 1;
    }
    const engine::BackendDispatch backend{engine::BackendKind::Sqlite, *opened, nullptr};
    sqlite3* handle = nullptr;
    if (auto lease = (*opened)->lock()) handle = lease->handle();
    seconds = one_call(backend, Raw{handle, nullptr}, op, events, by_engine);
  } else if (auto pg = bench::ScratchPg::open("bench_erasure_growth", target)) {
    PGconn* session = pg->engine_session();
    seconds = one_call(pg->dispatch, Raw{nullptr, session ? session : pg->conn}, op, events, by_engine);
  }
  std::printf("%.6f\n", seconds);
  return seconds < 0 ? 1 : 0;
}

// Runs this program again with `--one ...` and reads its line; -1 when it failed.
double child(const char* self, const char* backend_name, const char* op, long events, bool by_engine,
             const std::string& target) {
  const std::string command = std::string("'") + self + "' --one " + backend_name + " " + op + " " +
                              std::to_string(events) + " " + (by_engine ? "engine" : "raw") + " '" + target + "'";
  double out = -1;
  std::fflush(stdout);
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char line[128] = {0};
  if (std::fgets(line, sizeof line, p) == nullptr || std::sscanf(line, "%lf", &out) != 1) out = -1;
  ::pclose(p);
  return out;
}

// Every case on one backend. `fresh_target` gives a new empty store per case; `with_store` opens
// the benchmark's own engine and raw connection on it for the seeding, and lets them go before each
// child runs. The sides take turns: engine, raw, raw, engine.
void run_all(const char* self, const char* backend_name,
             const std::function<std::string()>& fresh_target,
             const std::function<void(const std::string&, const std::function<void(const engine::BackendDispatch&,
                                                                                 const Raw&)>&)>& with_store) {
  for (const char* op : {"erase", "retain"}) {
    const char* what = std::string_view(op) == "erase" ? "erase an agent's one trace" : "run_retention, older half";
    std::printf("%-8s %s: per event, each call a fresh process's first (two of each side)\n", backend_name, what);
    for (long events : {1000L, 3000L, 10000L, 30000L}) {
      const std::string target = fresh_target();
      if (target.empty()) return;
      with_store(target, [&](const engine::BackendDispatch& backend, const Raw& raw) {
        seed_case(backend, raw, op, events);
      });
      double engine[2] = {-1, -1}, raw_side[2] = {-1, -1};
      int e = 0, r = 0;
      for (int turn = 0; turn < 4; ++turn) {
        const bool by_engine = turn == 0 || turn == 3;
        if (turn > 0) with_store(target, [&](const engine::BackendDispatch&, const Raw& raw) { reseed(raw, events); });
        const double s = child(self, backend_name, op, events, by_engine, target);
        (by_engine ? engine[e++] : raw_side[r++]) = s;
      }
      if (engine[0] < 0 || engine[1] < 0 || raw_side[0] < 0 || raw_side[1] < 0) {
        std::printf("%-8s   %6ld events: failed\n", backend_name, events);
        continue;
      }
      const double n = static_cast<double>(events);
      const double engine_mean = (engine[0] + engine[1]) / 2, raw_mean = (raw_side[0] + raw_side[1]) / 2;
      std::printf("%-8s   %6ld events  engine %7.1f, %7.1f us  raw %7.1f, %7.1f us  speed %.2fx of raw\n",
                  backend_name, events, engine[0] * 1e6 / n, engine[1] * 1e6 / n, raw_side[0] * 1e6 / n,
                  raw_side[1] * 1e6 / n, raw_mean / engine_mean);
    }
  }
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_erasure_growth\n"
    "       bench_erasure_growth --one <sqlite|postgres> <erase|retain> <events> <engine|raw> <file|dsn>\n"
    "\n"
    "Erases one agent's single trace, and runs a retention pass over the older half of one trace, at\n"
    "10^3, 3*10^3, 10^4 and 3*10^4 deleted events, each call the first of a fresh process, on SQLite in\n"
    "temporary WAL files and, when QUARN_TEST_PG_DSN (or QUARN_BENCH_PG_DSN) is set, on PostgreSQL in a\n"
    "scratch database. Prints per size two engine calls and two of the raw DELETE statements (the\n"
    "sides taking turns), each as its cost per deleted event, and the speed ratio of their means.\n"
    "The cost per event should not grow with the events deleted.\n";

int main(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 7 && std::string_view(argv[1]) == "--one") {
    return run_one(argv[2], argv[3], std::atol(argv[4]), std::string_view(argv[5]) == "engine", argv[6]);
  }
  std::printf("bench_erasure_growth (%s build)\n", QUARN_BENCH_BUILD_TYPE);
  // The children are this program itself, whatever directory it was started from.
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    std::fprintf(stderr, "bench_erasure_growth: cannot find its own program\n");
    return 1;
  }
  self[length] = '\0';

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("bench_erasure_growth_" + std::to_string(::getpid()));
  int files = 0;
  run_all(
      self, "sqlite",
      [&] {
        const std::filesystem::path case_dir = dir / std::to_string(files++);
        std::filesystem::create_directories(case_dir);
        return (case_dir / "engine.db").string();
      },
      [](const std::string& file, const std::function<void(const engine::BackendDispatch&, const Raw&)>& use) {
        auto opened = store::SqliteBackend::open("sqlite://" + file);
        if (!opened) {
          std::fprintf(stderr, "bench_erasure_growth: %s\n", opened.error().message.c_str());
          return;
        }
        sqlite3* handle = nullptr;
        if (auto lease = (*opened)->lock()) handle = lease->handle();
        use(engine::BackendDispatch{engine::BackendKind::Sqlite, *opened, nullptr}, Raw{handle, nullptr});
      });
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  bench::with_scratch_pg_database("bench_erasure_growth_", [&](const std::string& dsn) {
    run_all(
        self, "postgres",
        [&] {
          // One database for every case: each case clears the tables it seeds.
          auto pg = bench::ScratchPg::open("bench_erasure_growth", dsn.c_str());
          if (!pg) return std::string();
          for (const char* t : {"trace_llm_calls", "trace_events", "task_summary_rows", "trace_summary_rows",
                                "task_first_rows"})
            pg->exec((std::string("DELETE FROM quarnvorn.") + t).c_str());
          return dsn;
        },
        [](const std::string& target,
           const std::function<void(const engine::BackendDispatch&, const Raw&)>& use) {
          auto pg = bench::ScratchPg::open("bench_erasure_growth", target.c_str());
          if (!pg) return;
          use(pg->dispatch, Raw{nullptr, pg->conn});
        });
  });
  return 0;
}
