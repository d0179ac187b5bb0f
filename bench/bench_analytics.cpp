// The override count and the per-agent override rates beside the same statements run raw, per
// backend, in one run.
//
//   bench_analytics [EVENTS=100000] [ROUNDS=15]
//
// Fills a scratch SQLite store and (when QUARN_BENCH_PG_DSN or QUARN_TEST_PG_DSN is set) a scratch
// PostgreSQL database with EVENTS event rows of 200 agents in one deployment domain, a fifth of
// them conscience results (one in four of those overriding), through the ingest row store; then
// times count_overrides and conscience_override_rates, anonymous and for an admitted caller, each
// call beside the identical statement text with the same parameters run through SQLite's C API on
// the engine's own connection or through libpq on the engine's own server session, every value of
// every row read. The two sides alternate call by call; the figures are medians. The admission of
// the caller (its directory lookups) is timed apart. Prints figures only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "analytics/store.hpp"
#include "federation/directory/directory.hpp"
#include "ingest/store/store.hpp"
#include "reads/filter.hpp"
#include "reads/store.hpp"
#include "build_type.hpp"
#include "scratch_backends.hpp"

using namespace quarn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAgents = 200;
constexpr const char* kDomain = "bench-domain";
constexpr const char* kCaller = "bench-caller-key";
const UtcTime kStart = utc_time(2026, 4, 1);

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

std::size_t g_sink = 0;

bool fill(const engine::BackendDispatch& backend, int events) {
  std::vector<ingest::NewTraceEventRow> rows;
  const json::Object dma = *json::parse(R"({"csdma_plausibility_score":0.5})")->if_object();
  const json::Object overridden = *json::parse(R"({"action_was_overridden":true})")->if_object();
  const json::Object kept = *json::parse(R"({"action_was_overridden":false})")->if_object();
  for (int i = 0; i < events; ++i) {
    ingest::NewTraceEventRow r;
    const int agent = i % kAgents;
    const int trace = i / 5;  // five events a trace, the fifth its conscience result
    r.trace_id = "trace-" + std::to_string(trace);
    r.thought_id = "th-" + std::to_string(i);
    const bool conscience = i % 5 == 4;
    r.event_type = conscience ? verify::TraceEventType::ConscienceResult : verify::TraceEventType::DmaResults;
    r.ts = json::Timestamp::from_sys_micros(kStart + std::chrono::seconds(i));
    r.agent_id_hash = "agent-" + std::to_string(agent);
    r.agent_name = "name-" + std::to_string(agent);
    r.payload = conscience ? (trace % 4 == 0 ? overridden : kept) : dma;
    r.signature = "sig";
    r.signing_key_id = "key";
    r.schema_version = "2.7.0";
    r.deployment_domain = kDomain;
    rows.push_back(std::move(r));
    if (rows.size() >= 5000 || i + 1 == events) {
      auto ok = engine::with_store<ingest::Store>(backend, [&](auto& s) { return s.insert_trace_rows(rows); });
      if (!ok) {
        std::fprintf(stderr, "fill: %s\n", ok.error().display().c_str());
        return false;
      }
      rows.clear();
    }
  }
  return true;
}

// One raw run of a statement: its SQL and its parameters as text.
struct RawCall {
  std::string sql;
  std::vector<std::string> params;
};

// SQLite's C API on the engine's own connection, each text prepared once.
class RawSqlite {
 public:
  explicit RawSqlite(sqlite3* db) : db_(db) {}
  // The engine gathers no statistics on SQLite; neither does its bound.
  void analyze() {}
  ~RawSqlite() {
    for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
  }
  void run(const RawCall& c) {
    sqlite3_stmt*& stmt = stmts_[c.sql];
    if (!stmt && sqlite3_prepare_v2(db_, c.sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      std::fprintf(stderr, "raw prepare: %s\n", sqlite3_errmsg(db_));
    for (std::size_t i = 0; i < c.params.size(); ++i)
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), c.params[i].data(), static_cast<int>(c.params[i].size()),
                        SQLITE_STATIC);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int j = 0; j < sqlite3_column_count(stmt); ++j) {
        if (sqlite3_column_type(stmt, j) == SQLITE_TEXT) g_sink += static_cast<std::size_t>(sqlite3_column_bytes(stmt, j));
        else g_sink += static_cast<std::size_t>(sqlite3_column_int64(stmt, j));
      }
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }

 private:
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*> stmts_;
};

// libpq on the engine's own server session, each text prepared once, results in binary.
class RawPg {
 public:
  explicit RawPg(PGconn* c) : c_(c) {}
  // Statistics first, as autovacuum would have gathered them before users read the table.
  void analyze() { PQclear(PQexec(c_, "ANALYZE quarnvorn.trace_events")); }
  void run(const RawCall& c) {
    auto it = names_.find(c.sql);
    if (it == names_.end()) {
      const std::string name = "bench_analytics_raw_" + std::to_string(names_.size());
      PGresult* p = PQprepare(c_, name.c_str(), c.sql.c_str(), static_cast<int>(c.params.size()), nullptr);
      if (PQresultStatus(p) != PGRES_COMMAND_OK) std::fprintf(stderr, "raw prepare: %s\n", PQresultErrorMessage(p));
      PQclear(p);
      it = names_.emplace(c.sql, name).first;
    }
    std::vector<const char*> values;
    for (const auto& v : c.params) values.push_back(v.c_str());
    PGresult* r =
        PQexecPrepared(c_, it->second.c_str(), static_cast<int>(values.size()), values.data(), nullptr, nullptr, 1);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) std::fprintf(stderr, "raw: %s\n", PQresultErrorMessage(r));
    for (int i = 0; i < PQntuples(r); ++i)
      for (int j = 0; j < PQnfields(r); ++j) g_sink += static_cast<std::size_t>(PQgetlength(r, i, j));
    PQclear(r);
  }

 private:
  PGconn* c_;
  std::map<std::string, std::string> names_;
};

// The scope condition's values as text (a PostgreSQL group list in its array text form).
void add_scope_params(std::vector<std::string>& out, const ScopeCondition& scope) {
  for (const auto& p : scope.params) {
    if (const auto* s = std::get_if<std::string>(&p)) {
      out.push_back(*s);
      continue;
    }
    const auto& ids = std::get<std::vector<std::string>>(p);
    if (scope.sql.find('$') == std::string::npos) {
      for (const auto& id : ids) out.push_back(id);
      continue;
    }
    std::string array = "{";
    for (std::size_t i = 0; i < ids.size(); ++i) array += (i ? ",\"" : "\"") + ids[i] + "\"";
    out.push_back(array + "}");
  }
}

// The statements each call runs, with the same parameters, for the raw side.
struct Statements {
  RawCall count;
  RawCall rates;
};

Statements statements(bool sqlite, const reads::TraceFilter& filter, const std::optional<CallerScope>& scope,
                      const TimeWindow& w) {
  Statements s;
  if (sqlite) {
    auto where = reads::sqlite_trace_filter_where_cohort(filter, scope);
    s.count.sql = analytics::Store<engine::SqliteDialect>::count_overrides_sql(where.sql);
    for (const auto& v : where.params) s.count.params.push_back(std::get<std::string>(v));
    const ScopeCondition c = bind_read_scope_sqlite(scope, "cohort_target_id", 3);
    s.rates.sql = analytics::Store<engine::SqliteDialect>::override_counts_sql(c.sql);
    s.rates.params = {kDomain, format_trace_ts(w.since), format_trace_ts(w.until)};
    add_scope_params(s.rates.params, c);
  } else {
    // The filter names only the domain: its one parameter, then the scope's.
    auto where = reads::pg_trace_filter_where(filter, scope);
    s.count.sql = analytics::Store<engine::PostgresDialect>::count_overrides_sql(where.sql);
    s.count.params = {kDomain};
    add_scope_params(s.count.params, bind_read_scope_pg(scope, "cohort_target_id", 1));
    const ScopeCondition c = bind_read_scope_pg(scope, "cohort_target_id", 3);
    s.rates.sql = analytics::Store<engine::PostgresDialect>::override_counts_sql(c.sql);
    s.rates.params = {kDomain, format_trace_ts(w.since), format_trace_ts(w.until)};
    add_scope_params(s.rates.params, c);
  }
  return s;
}

// Alternates the engine's call and the raw statement `rounds` times; prints both medians and the
// engine's share of the raw speed (1.0: as fast as the raw statement).
template <class EngineCall, class Raw>
void measure(const char* backend, const char* what, int rounds, EngineCall&& engine_call, Raw&& raw_call) {
  std::vector<double> engine_s, raw_s;
  engine_call();  // warm both: statements prepared, pages cached
  raw_call();
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    engine_call();
    engine_s.push_back(seconds_since(t));
    t = Clock::now();
    raw_call();
    raw_s.push_back(seconds_since(t));
  }
  const double e = median(engine_s), r = median(raw_s);
  std::printf("%-8s %-40s engine %8.3f ms   raw %8.3f ms   engine/raw speed %.2f\n", backend, what, e * 1e3,
              r * 1e3, e > 0 ? r / e : 0.0);
}

template <class RawRunner>
void run_backend(const char* name, const engine::BackendDispatch& backend, RawRunner& raw, bool sqlite, int events,
                 int rounds) {
  auto t0 = Clock::now();
  if (!fill(backend, events)) return;
  std::printf("%-8s filled %d events (%d agents) in %.1fs\n", name, events, kAgents, seconds_since(t0));
  raw.analyze();
  auto directory = federation::directory_for(backend);
  const TimeWindow window{kStart, kStart + std::chrono::seconds(events)};
  auto filter = reads::trace_filter_from_json(std::string(R"({"deployment_domain":")") + kDomain + "\"}");
  const std::optional<std::string_view> callers[] = {std::nullopt, std::string_view(kCaller)};
  for (const auto& caller : callers) {
    auto scope = reads::resolve_caller_admission(*directory, caller);
    if (!scope) {
      std::fprintf(stderr, "admission: %s\n", scope.error().message.c_str());
      return;
    }
    const Statements st = statements(sqlite, *filter, *scope, window);
    const bool admitted = caller.has_value();
    const std::string count_label = std::string("count_overrides ") + (admitted ? "admitted" : "anonymous");
    const std::string rates_label =
        std::string("conscience_override_rates ") + (admitted ? "admitted" : "anonymous");
    measure(
        name, count_label.c_str(), rounds,
        [&] {
          auto n = engine::with_store<analytics::Store>(
              backend, [&](auto& s) { return s.count_overrides(*directory, *filter, caller); });
          if (n) g_sink += static_cast<std::size_t>(*n);
        },
        [&] { raw.run(st.count); });
    measure(
        name, rates_label.c_str(), rounds,
        [&] {
          auto rows = engine::with_store<analytics::Store>(
              backend, [&](auto& s) { return s.conscience_override_rates(*directory, kDomain, window, caller); });
          if (rows) g_sink += analytics::override_rate_rows_to_json(*rows).size();
        },
        [&] { raw.run(st.rates); });
  }
  // The admission alone: what an admitted call adds before its statement.
  std::vector<double> admission_s;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    auto scope = reads::resolve_caller_admission(*directory, std::string_view(kCaller));
    admission_s.push_back(seconds_since(t));
    if (scope && *scope) g_sink += (*scope)->identity_key_id.size();
  }
  std::printf("%-8s %-40s %8.3f ms\n", name, "caller admission alone", median(admission_s) * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::puts("usage: bench_analytics [EVENTS=100000] [ROUNDS=15]  (PostgreSQL with QUARN_BENCH_PG_DSN or "
              "QUARN_TEST_PG_DSN)");
    return 0;
  }
  quarn::bench_build::print_build_type("bench_analytics");
  const int events = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  {
    auto sq = bench::ScratchSqlite::open("bench_analytics");
    if (!sq) return 1;
    RawSqlite raw(sq->handle);
    run_backend("sqlite", sq->dispatch, raw, true, events, rounds);
  }
  bench::with_scratch_pg_database("bench_analytics_", [&](const std::string& dsn) {
    auto pg = bench::ScratchPg::open("bench_analytics", dsn.c_str());
    if (!pg) return;
    PGconn* session = pg->engine_session();
    if (!session) return;
    RawPg raw(session);
    run_backend("postgres", pg->dispatch, raw, false, events, rounds);
  });
  std::printf("(sink %zu)\n", g_sink);
  return 0;
}
