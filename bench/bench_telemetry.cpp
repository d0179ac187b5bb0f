// The telemetry store beside the same work done raw, in the same run: the SQLite C API on the
// engine's own connection handle and libpq on the engine's own server session. Each figure is the
// median of rounds in which the engine and the raw side take turns (which side opens a round
// alternates), printed beside its raw bound with their ratio of time (goal: at most 1/0.7).
//   batch       one batch of 1000 observations (raw: a prepared INSERT loop in BEGIN IMMEDIATE;
//               one UNNEST statement through libpq)
//   rollup      a basic consolidation of 10^5 observations in 100 metrics (raw: the aggregate,
//               the 100 node writes and the delete in one transaction)
//   page        a page of 100 observations deep into 10^3 and 10^5 stored rows, with and without
//               metric_name (raw: the listing's SELECT), and a walk of 10 pages at limit 1000
//   summaries   tsdb_query_summaries / tsdb_query_summary_nodes for 100 summaries among 10^3 and
//               10^5 nodes (raw: the same SELECT)
// Never asserts timings.
//
//   bench_telemetry            SQLite in a temporary WAL file; QUARN_TEST_PG_DSN adds PostgreSQL.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "scratch_backends.hpp"
#include "store/common/time.hpp"
#include "telemetry/sql_time.hpp"
#include "telemetry/store.hpp"

namespace {

namespace tm = quarn::telemetry;
using quarn::engine::BackendDispatch;
using Clock = std::chrono::steady_clock;

// An odd count, so the median is a sample that was really measured. With 5 rounds each side is
// timed 5 times, and the engine opens rounds 0, 2 and 4 while the raw side opens rounds 1 and 3.
constexpr int kRounds = 5;

// Takes the samples by value, so sorting leaves the caller's order alone. Index size / 2 is the
// true middle for an odd count (5 samples give index 2) and the upper of the two middle ones for
// an even count. The vector must not be empty, so figure needs at least one round.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Answers elapsed seconds as a double. The clock is monotonic, so a change of the system time
// during a run cannot distort or negate a sample.
double timed(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// kRounds rounds of one call of each side, the sides taking turns; `prepare` (untimed) runs before
// every call of either side and is handed which side comes next.
void figure(const char* backend, const std::string& name, double units, const char* unit,
            const std::function<void()>& ours, const std::function<void()>& raw,
            const std::function<void(bool)>& prepare = [](bool) {}, int rounds = kRounds) {
  // Seconds per call: o for the engine side, r for the raw side.
  std::vector<double> o, r;
  for (int i = 0; i < rounds; ++i) {
    for (int k = 0; k < 2; ++k) {
      // The parity swaps the opening side from one round to the next, so effects of going first,
      // such as a cold cache, do not fall on one side alone.
      const bool engine_side = (i + k) % 2 == 0;
      // Runs outside the timed call and twice per round, so a default figure prepares 10 times. A
      // prepare that seeds rows must therefore give either side the same amount of work.
      prepare(engine_side);
      (engine_side ? o : r).push_back(timed(engine_side ? ours : raw));
    }
  }
  // Rates are units over seconds, but the last column is a ratio of times, so lower is better for
  // the engine. With 1000 units, mo = 0.02 and mr = 0.01 the line shows 50000/s beside 100000/s
  // and x2.00.
  const double mo = median(o), mr = median(r);
  std::printf("%-8s %-44s %12.0f %s/s   raw %12.0f %s/s   time x%.2f\n", backend, name.c_str(), units / mo, unit,
              units / mr, unit, mo / mr);
  // Shows a finished figure at once even when stdout is a pipe or a file, as the next figure can
  // take long to seed.
  std::fflush(stdout);
}

// Ends the whole process with status 1 on the first failure, so no figure is printed from a call
// that reported an error. It is also used inside timed calls, where the cost is one branch.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_telemetry: %s failed\n", what);
    std::exit(1);
  }
}

// Puts the number in decimal, zero-padded to 12 digits, in the last UUID group: 7 ends in
// 000000000007. Distinct numbers give distinct ids, and the padding makes text order follow
// numeric order, which the listing's tie-break on metric_id relies on. The 36 characters and the
// terminator fit in buf.
std::string uuid_of(long i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012ld", i);
  return buf;
}

// Takes an offset in seconds from the base instant that observations also uses; 3600 means one
// hour after it.
std::string time_of(long second) {
  const auto t = quarn::json::Timestamp{1714521600 + second, 0};  // 2024-05-01T00:00:00Z
  return quarn::json::format_rfc3339(t);
}

// Builds n observations purely from their index, so equal arguments give equal rows. Ids run from
// `from` to from + n - 1, and callers move `from` forward to avoid repeating one. Names cycle
// through m0 to m(metrics - 1), so 100000 rows over 100 metrics give exactly 1000 rows per name.
std::vector<tm::MetricObservation> observations(long from, long n, const std::string& tenant, int metrics) {
  std::vector<tm::MetricObservation> v;
  v.reserve(static_cast<std::size_t>(n));
  for (long i = from; i < from + n; ++i) {
    tm::MetricObservation o;
    o.metric_id = uuid_of(i);
    o.metric_name = "m" + std::to_string(i % metrics);
    o.tenant_id = tenant;
    o.value = static_cast<double>(i % 97);
    // Wraps after 21600 seconds, which keeps the times inside the six hours that the rollup
    // consolidates. Beyond 21600 rows several share a second: 100000 rows put 4 or 5 on each, so
    // ordering by time alone would be ambiguous.
    o.observed_at = quarn::json::Timestamp{1714521600 + i % 21600, 0};
    v.push_back(std::move(o));
  }
  return v;
}

// The raw side of one backend: a statement with text parameters, on the engine's own connection.
struct Raw {
  // One of the two handles is set and the other is null; a non-null sq selects SQLite throughout.
  // Both are borrowed: nothing here closes them, so their owner must outlive this object.
  sqlite3* sq = nullptr;
  PGconn* pg = nullptr;
  const char* table(const char* sqlite_name, const char* pg_name) const { return sq ? sqlite_name : pg_name; }

  // Runs `sql` with `params` (?N / $N); answers the rows read.
  long run(const std::string& sql, const std::vector<std::string>& params) const {
    if (sq) {
      sqlite3_stmt* st = nullptr;
      // The statement is compiled on each call to run, so that cost is part of the raw time. The
      // batch figure's SQLite loop does not go through here and prepares once.
      require(sqlite3_prepare_v3(sq, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) == SQLITE_OK,
              sqlite3_errmsg(sq));
      for (std::size_t i = 0; i < params.size(); ++i) {
        // Parameters count from 1. SQLITE_STATIC makes SQLite keep the pointer without copying,
        // which holds because params outlives the statement finalized below.
        sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_STATIC);
      }
      long rows = 0;
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        // Fetches each column as text and drops it, so the raw side pays for reading and
        // converting the values and not just for stepping over rows.
        for (int c = 0; c < sqlite3_column_count(st); ++c) (void)sqlite3_column_text(st, c);
        ++rows;
      }
      // The loop stops on any code other than SQLITE_ROW, so this check tells the normal end from
      // an error midway.
      require(rc == SQLITE_DONE, sqlite3_errmsg(sq));
      sqlite3_finalize(st);
      return rows;
    }
    // Holds pointers into params, not copies; they need to last until PQexecParams returns.
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    // The null type array leaves the server to infer parameter types from the SQL, null lengths
    // and formats mean NUL-terminated text, and the final 0 asks for text results.
    PGresult* r = PQexecParams(pg, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    // A SELECT ends in PGRES_TUPLES_OK, while an INSERT or DELETE without returned rows ends in
    // PGRES_COMMAND_OK; both count as success.
    require(PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK, PQresultErrorMessage(r));
    const long rows = PQntuples(r);
    PQclear(r);
    return rows;
  }
  // For statements without parameters: transaction control, clearing tables, ANALYZE and the bulk
  // node inserts.
  void exec(const std::string& sql) const { quarn::bench::exec_raw(sq, pg, sql); }
};

// Runs the sections in a fixed order on one backend. They share the metrics and nodes tables, so
// clearing steps between them keep one section's rows from changing the table size another one
// measures.
void run_backend(const char* name, const BackendDispatch& b, const Raw& raw) {
  const char* metrics = raw.table("quarngraph_telemetry_metrics", "quarngraph.telemetry_metrics");
  const char* nodes = raw.table("quarngraph_nodes", "quarngraph.nodes");
  const bool sq = raw.sq != nullptr;
  // The next unused observation number. It moves only forward across the sections, so ids stay
  // distinct even for rows whose predecessors were deleted.
  long next_id = 0;

  // ---- batch ----
  {
    const long n = 1000;
    // Captured by reference: the prepare step refills it before each call, and whichever side runs
    // next inserts that content.
    std::vector<tm::MetricObservation> batch;
    figure(
        name, "record_metrics_batch of 1000", n, "rows",
        [&] { require(quarn::engine::with_store<tm::Store>(
            b, [&](auto& s) { return s.insert_batch(batch, tm::kDefaultLabelsCap); }).has_value(), "batch"); },
        [&] {
          if (sq) {
            // Takes the write lock up front and groups the 1000 inserts under one commit, instead
            // of one commit per row.
            raw.exec("BEGIN IMMEDIATE");
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v3(raw.sq,
                               "INSERT INTO quarngraph_telemetry_metrics (metric_id, metric_name, tenant_id, value, "
                               "labels, observed_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                               -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
            for (const auto& o : batch) {
              // These strings die at the end of the iteration while the bindings survive the
              // reset, hence SQLITE_TRANSIENT, which makes SQLite copy them. The name and tenant
              // live in batch, which outlasts the statement, so they are bound without a copy.
              const std::string id = *o.metric_id, at = quarn::format_sqlite_time(o.observed_at.to_sys_micros());
              sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
              sqlite3_bind_text(st, 2, o.metric_name.c_str(), -1, SQLITE_STATIC);
              sqlite3_bind_text(st, 3, o.tenant_id.c_str(), -1, SQLITE_STATIC);
              sqlite3_bind_double(st, 4, o.value);
              sqlite3_bind_text(st, 5, "null", -1, SQLITE_STATIC);
              sqlite3_bind_text(st, 6, at.c_str(), -1, SQLITE_TRANSIENT);
              // The raw row reuses its observation time as expires_at; the PostgreSQL statement
              // does the same by passing the times array twice.
              sqlite3_bind_text(st, 7, at.c_str(), -1, SQLITE_TRANSIENT);
              require(sqlite3_step(st) == SQLITE_DONE, "raw insert");
              // A statement that has been stepped must be reset before it accepts new bindings, so
              // this makes the next iteration possible.
              sqlite3_reset(st);
            }
            sqlite3_finalize(st);
            raw.exec("COMMIT");
            return;
          }
          // One PostgreSQL array literal per column, built in step so that position k in each
          // belongs to the same observation. The generated values contain no commas, braces or
          // quotes, so apart from labels they need no quoting.
          std::string ids = "{", names = "{", tenants = "{", values = "{", labels = "{", times = "{";
          for (const auto& o : batch) {
            // Worked out before ids grows: while ids is just the opening brace the separator is
            // empty, afterwards it is a comma for the six arrays alike.
            const char* sep = ids.size() > 1 ? "," : "";
            ids += sep + *o.metric_id;
            names += sep + o.metric_name;
            tenants += sep + o.tenant_id;
            values += sep + std::to_string(o.value);
            // The quotes matter: a bare null in an array literal is SQL NULL, while the quoted
            // element is parsed as the JSON value null, matching the text bound on SQLite.
            labels += std::string(sep) + "\"null\"";
            times += sep + quarn::json::format_rfc3339(o.observed_at);
          }
          for (auto* s : {&ids, &names, &tenants, &values, &labels, &times}) s->push_back('}');
          // UNNEST with several arrays pairs them by position into rows, so a batch of any size
          // takes seven parameters and one round trip. Outside an explicit transaction the
          // statement commits by itself.
          raw.run("INSERT INTO quarngraph.telemetry_metrics (metric_id, metric_name, tenant_id, value, labels, "
                  "observed_at, expires_at) SELECT * FROM UNNEST($1::uuid[], $2::text[], $3::text[], $4::float8[], "
                  "$5::jsonb[], $6::timestamptz[], $7::timestamptz[])",
                  {ids, names, tenants, values, labels, times, times});
        },
        [&](bool) {
          // New ids for each call, so neither side meets an id that is already stored. Ten calls
          // leave next_id at 10000, and the table keeps growing until the delete after the figure.
          batch = observations(next_id, n, "bench-batch", 10);
          next_id += n;
        });
    raw.exec(std::string("DELETE FROM ") + metrics);
  }

  // ---- rollup ----
  {
    const long n = 100000;
    // The six-hour window spans the times that observations generates, so the seeded rows all fall
    // in it.
    tm::ConsolidationRequest req{"bench-rollup", {1714521600, 0}, {1714521600 + 21600, 0}, "bench",
                                 tm::ConsolidationLevel::Basic};
    // The SQLite bound is compared as text, character by character, so it carries a fixed
    // six-digit fraction; PostgreSQL parses its bound as a timestamp.
    const std::string start = sq ? "2024-05-01T00:00:00.000000Z" : "2024-05-01T00:00:00Z";
    const std::string end = sq ? "2024-05-01T06:00:00.000000Z" : "2024-05-01T06:00:00Z";
    figure(
        name, "consolidate_period basic, 10^5 rows, 100 metrics", n, "rows",
        [&] { require(quarn::engine::with_store<tm::Store>(
            b, [&](auto& s) { return s.consolidate(req); }).has_value(), "rollup"); },
        [&] {
          raw.exec(sq ? "BEGIN IMMEDIATE" : "BEGIN");
          const std::string agg = std::string("SELECT metric_name, SUM(value), MIN(value), MAX(value), AVG(value), "
                                              "COUNT(*), COUNT(DISTINCT labels) FROM ") +
                                  metrics + (sq ? " WHERE tenant_id = ?1 AND observed_at >= ?2 AND observed_at < ?3"
                                                : " WHERE tenant_id = $1 AND observed_at >= $2 AND observed_at < $3") +
                                  " GROUP BY metric_name";
          // Reads one row per metric, 100 in all. The values are discarded: the node writes below
          // use a fixed attributes text.
          raw.run(agg, {"bench-rollup", start, end});
          for (int m = 0; m < 100; ++m) {
            const std::string id = "tsdb:basic:bench-rollup:m" + std::to_string(m) + ":raw";
            // The ids repeat in each raw round, so later rounds take the conflict branch and raise
            // the version. PostgreSQL needs the table-qualified version there, because the bare
            // name could also mean the proposed row's column.
            raw.run(std::string("INSERT INTO ") + nodes +
                        (sq ? " (node_id, scope, node_type, attributes, version, updated_by, consolidation_level) "
                              "VALUES (?1, 'ENVIRONMENT', 'tsdb_raw', ?2, 1, 'bench', 'basic') ON CONFLICT (node_id, "
                              "scope) DO UPDATE SET version = version + 1"
                            : " (node_id, scope, node_type, attributes, version, updated_by, consolidation_level) "
                              "VALUES ($1, 'ENVIRONMENT', 'tsdb_raw', $2, 1, 'bench', 'basic') ON CONFLICT (node_id, "
                              "scope) DO UPDATE SET version = quarngraph.nodes.version + 1"),
                    {id, "{\"metric_name\":\"m\",\"sum\":1.0}"});
          }
          // Uses the same half-open window as the aggregate, so the rows just summed are the ones
          // removed.
          raw.run(std::string("DELETE FROM ") + metrics +
                      (sq ? " WHERE tenant_id = ?1 AND observed_at >= ?2 AND observed_at < ?3"
                          : " WHERE tenant_id = $1 AND observed_at >= $2 AND observed_at < $3"),
                  {"bench-rollup", start, end});
          raw.exec("COMMIT");
        },
        [&](bool) {
          // Seeds 10^5 rows in ten slices of 10000 before each call. This costs far more than a
          // batch refill, and the figure asks for 3 rounds, which still means six seedings.
          for (long done = 0; done < n; done += 10000) {
            const auto seed = observations(next_id + done, 10000, "bench-rollup", 100);
            require(quarn::engine::with_store<tm::Store>(
                        b, [&](auto& s) { return s.insert_batch(seed, tm::kDefaultLabelsCap); })
                        .has_value(),
                    "rollup seed");
          }
          next_id += n;
        },
        3);
  }

  // ---- pages ----
  for (long stored : {1000L, 100000L}) {
    // Empties the table so that the row count in the figure's name is the real table size, without
    // leftovers from the rollup or the smaller pass.
    raw.exec(std::string("DELETE FROM ") + metrics);
    const std::string tenant = "bench-list";
    for (long done = 0; done < stored; done += 10000) {
      // The smaller size needs one slice of 1000, the larger one ten of 10000.
      const auto seed = observations(next_id + done, std::min(10000L, stored - done), tenant, 10);
      require(quarn::engine::with_store<tm::Store>(
                  b, [&](auto& s) { return s.insert_batch(seed, tm::kDefaultLabelsCap); })
                  .has_value(),
              "list seed");
    }
    next_id += stored;
    // A cursor halfway down: the row at the middle of the listing.
    tm::MetricFilter all{tenant, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // Asks for a page and keeps its end as the cursor. The limit is 500 for 1000 rows; for 100000
    // rows it is capped at 10000, so there the cursor lies 10000 rows deep.
    auto half = quarn::engine::with_store<tm::Store>(
        b, [&](auto& s) { return s.list(all, std::nullopt, std::min(stored / 2, 10000L)); });
    require(half.has_value() && half->next_cursor.has_value(), "list middle");
    const tm::MetricCursor cursor = *half->next_cursor;
    // The same instant in the text form that each backend's raw query binds.
    const std::string ts = sq ? quarn::format_sqlite_time(cursor.last_ts.to_sys_micros())
                              : quarn::json::format_rfc3339(cursor.last_ts);
    for (bool by_name : {false, true}) {
      tm::MetricFilter f = all;
      // One of the ten seeded names, so the filter keeps a tenth of the rows.
      if (by_name) f.metric_name = "m3";
      const std::string where = by_name ? (sq ? " AND metric_name = ?4" : " AND metric_name = $4") : "";
      // The row comparison takes up the listing strictly after the cursor: older times, and at an
      // equal time the smaller ids. It has to use the same column pair as the ORDER BY, or rows
      // sharing a second could be skipped or repeated.
      const std::string sql = std::string("SELECT metric_id, metric_name, tenant_id, value, labels, observed_at, "
                                          "expires_at FROM ") +
                              metrics +
                              (sq ? " WHERE tenant_id = ?1 AND (observed_at, metric_id) < (?2, ?3)"
                                  : " WHERE tenant_id = $1 AND (observed_at, metric_id) < ($2, $3)") +
                              where + " ORDER BY observed_at DESC, metric_id DESC LIMIT 100";
      std::vector<std::string> params{tenant, ts, cursor.last_id};
      // Must go together with the extra condition: PostgreSQL rejects a call whose parameter count
      // differs from the statement's.
      if (by_name) params.push_back("m3");
      // The rows the page holds (fewer than 100 when the filter leaves fewer below the cursor).
      auto probe = quarn::engine::with_store<tm::Store>(b, [&](auto& s) { return s.list(f, cursor, 100); });
      require(probe.has_value(), "page probe");
      // Used as the unit count, so rates refer to rows really returned. Among 1000 rows the cursor
      // leaves 500, of which 50 are named m3, and the rate is then per 50 rows.
      const double rows = static_cast<double>(probe->items.size());
      // No prepare is passed, since both sides just read and the table stays as seeded.
      figure(name,
             std::string("page of 100 among 10^") + (stored == 1000 ? "3" : "5") +
                 (by_name ? ", metric_name" : ", tenant only"),
             rows, "rows", [&] { require(quarn::engine::with_store<tm::Store>(
                 b, [&](auto& s) { return s.list(f, cursor, 100); }).has_value(), "page"); },
             [&] { raw.run(sql, params); });
    }
    if (stored == 100000) {
      figure(
          name, "walk of 10 pages at limit 1000", 10000, "rows",
          [&] {
            // Empty for the first page; afterwards it carries the end of one page into the next
            // call. The 100000 stored rows exceed the 10000 walked, so the walk does not run out
            // of rows.
            std::optional<tm::MetricCursor> c;
            for (int p = 0; p < 10; ++p) {
              auto page = quarn::engine::with_store<tm::Store>(b, [&](auto& s) { return s.list(all, c, 1000); });
              require(page.has_value(), "walk");
              c = page->next_cursor;
            }
          },
          [&] {
            // A starting cursor above the stored rows, whose times lie in 2024 and whose ids begin
            // with zeros, so the row comparison excludes nothing on the first page.
            std::string last_ts = sq ? "9999-12-31T00:00:00.000000Z" : "9999-12-31T00:00:00Z";
            std::string last_id = "ffffffff-ffff-4fff-bfff-ffffffffffff";
            for (int p = 0; p < 10; ++p) {
              raw.run(std::string("SELECT metric_id, metric_name, tenant_id, value, labels, observed_at, expires_at "
                                  "FROM ") +
                          metrics +
                          (sq ? " WHERE tenant_id = ?1 AND (observed_at, metric_id) < (?2, ?3)"
                              : " WHERE tenant_id = $1 AND (observed_at, metric_id) < ($2, $3)") +
                          " ORDER BY observed_at DESC, metric_id DESC LIMIT 1000",
                      {tenant, last_ts, last_id});
            }
          });
    }
  }
  raw.exec(std::string("DELETE FROM ") + metrics);

  // ---- summaries ----
  for (long stored : {1000L, 100000L}) {
    // The node ids below restart at 0 for each size, so the smaller pass has to be removed before
    // the larger one. This also drops the nodes left by the rollup.
    raw.exec(std::string("DELETE FROM ") + nodes);
    // `stored` summary nodes over stored / 100 tenants, 100 periods each, and as many task summaries.
    for (const char* type : {"tsdb_summary", "task_summary"}) {
      // One transaction per node type, so the larger size does not pay for 100 separate commits.
      raw.exec(sq ? "BEGIN" : "BEGIN");
      for (long i = 0; i < stored; i += 1000) {
        std::string sql = std::string("INSERT INTO ") + nodes +
                          " (node_id, scope, node_type, attributes, version, updated_by, consolidation_level) VALUES ";
        // Fills whole groups of 1000, so stored has to be a multiple of 1000.
        for (long j = i; j < i + 1000; ++j) {
          // Tenant j / 100 gets the hourly periods j % 100. For j = 342 that is tenant t3 with a
          // period starting 42 hours after the base, at 2024-05-02 18:00 UTC.
          const std::string tenant = "t" + std::to_string(j / 100);
          const std::string attrs = std::string("{\"metric_name\":\"m\",\"tenant_id\":\"") + tenant +
                                    "\",\"period_start\":\"" + time_of((j % 100) * 3600) + "\",\"period_end\":\"" +
                                    time_of((j % 100) * 3600 + 3600) +
                                    "\",\"sum\":1.0,\"min\":1.0,\"max\":1.0,\"avg\":1.0,\"count\":1,"
                                    "\"unique_label_combinations\":1,\"consolidation_level\":\"basic\"}";
          // The type prefix keeps the ids of the two node types apart. No generated value contains
          // a single quote, so the literals are joined without escaping.
          sql += std::string(j > i ? "," : "") + "('" + type + ":" + std::to_string(j) + "', 'ENVIRONMENT', '" + type +
                 "', '" + attrs + "', 1, 'bench', 'basic')";
        }
        raw.exec(sql);
      }
      raw.exec("COMMIT");
    }
    // Refreshes planner statistics after the bulk load, so query plans are chosen for the new
    // table size and not for the one before.
    raw.exec(sq ? "ANALYZE" : "ANALYZE quarngraph.nodes");
    const auto from = quarn::json::Timestamp{1714521600, 0};
    // 100 hours after the start. The last period begins at hour 99, so the half-open range holds
    // all 100 periods of a tenant.
    const auto to = quarn::json::Timestamp{1714521600 + 100 * 3600, 0};
    // f and t are the same instants as from and to, written out for the raw queries; a change to
    // one pair has to be made in the other.
    const std::string f = sq ? "2024-05-01T00:00:00.000000Z" : "2024-05-01T00:00:00.000000Z";
    const std::string t = sq ? "2024-05-05T04:00:00.000000Z" : "2024-05-05T04:00:00.000000Z";
    const std::string among = std::string(" among 10^") + (stored == 1000 ? "3" : "5");
    // The unit count is fixed at 100: tenant t3 owns numbers 300 to 399, which exist at both
    // sizes.
    figure(name, "query_summaries, 100" + among, 100, "rows",
           [&] { require(quarn::engine::with_store<tm::Store>(
               b, [&](auto& s) { return s.query_summaries(tm::ConsolidationLevel::Basic, "t3", from, to); }).has_value(), "qs"); },
           [&] {
             // The time macros expand to string literals that the compiler joins into the SQL. The
             // filter and the ORDER BY use the same expression over period_start, so rows are
             // sorted by the value they were selected on.
             raw.run(std::string("SELECT attributes FROM ") + nodes +
                         (sq ? " WHERE node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' AND consolidation_level "
                               "= ?1 AND json_extract(attributes, '$.tenant_id') = ?2 AND " QUARN_TSDB_SQLITE_TIME(
                                   "period_start") " >= ?3 AND " QUARN_TSDB_SQLITE_TIME("period_start") " < ?4 "
                                                                                                          "ORDER BY " QUARN_TSDB_SQLITE_TIME("period_start")
                             : " WHERE node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' AND consolidation_level "
                               "= $1 AND attributes->>'tenant_id' = $2 AND " QUARN_TSDB_PG_TIME(
                                   "period_start") " >= $3 AND " QUARN_TSDB_PG_TIME("period_start") " < $4 "
                                                                                                    "ORDER BY " QUARN_TSDB_PG_TIME("period_start")),
                     {"basic", "t3", f, t});
           });
    figure(name, "query_summary_nodes, 100" + among, 100, "rows",
           [&] {
             require(quarn::engine::with_store<tm::Store>(
                 b, [&](auto& s) { return s.query_summary_nodes("task_summary", tm::ConsolidationLevel::Basic, "t3", from, to); })
                         .has_value(),
                     "qsn");
           },
           [&] {
             // The node type is bound first, which shifts the other placeholders by one against
             // the previous query. task_summary is on the fixed IN list, so that second test
             // removes no row.
             raw.run(std::string("SELECT attributes FROM ") + nodes +
                         (sq ? " WHERE node_type = ?1 AND scope = 'ENVIRONMENT' AND node_type IN ('task_summary', "
                               "'conversation_summary', 'trace_summary', 'audit_summary') AND consolidation_level = ?2 AND "
                               "json_extract(attributes, '$.tenant_id') = ?3 AND " QUARN_TSDB_SQLITE_TIME(
                                   "period_start") " >= ?4 AND " QUARN_TSDB_SQLITE_TIME("period_start") " < ?5 "
                                                                                                          "ORDER BY " QUARN_TSDB_SQLITE_TIME("period_start")
                             : " WHERE node_type = $1 AND scope = 'ENVIRONMENT' AND node_type IN ('task_summary', "
                               "'conversation_summary', 'trace_summary', 'audit_summary') AND consolidation_level = $2 AND "
                               "attributes->>'tenant_id' = $3 AND " QUARN_TSDB_PG_TIME(
                                   "period_start") " >= $4 AND " QUARN_TSDB_PG_TIME("period_start") " < $5 "
                                                                                                    "ORDER BY " QUARN_TSDB_PG_TIME("period_start")),
                     {"task_summary", "basic", "t3", f, t});
           });
  }
  raw.exec(std::string("DELETE FROM ") + nodes);
}

}  // namespace

// SQLite is required: without its scratch database the run ends with status 1. PostgreSQL comes
// second, and failing to open its scratch store leaves the exit status at 0.
int main() {
  std::printf("bench_telemetry (%s build): each figure the median of %d rounds, engine and raw taking turns\n",
              QUARN_BENCH_BUILD_TYPE, kRounds);
  // s owns what the dispatch and handle refer to, so it has to stay in scope for the whole
  // run_backend call; it is destroyed before the PostgreSQL part starts.
  if (auto s = quarn::bench::ScratchSqlite::open("bench_telemetry")) {
    run_backend("sqlite", s->dispatch, Raw{s->handle, nullptr});
  } else {
    return 1;
  }
  quarn::bench::with_scratch_pg_database("bench_telemetry_", [](const std::string& dsn) {
    auto s = quarn::bench::ScratchPg::open("bench_telemetry", dsn.c_str());
    if (!s) return;
    PGconn* session = s->engine_session();
    // Prefers the engine's own session, so both sides share one server connection and its
    // settings, and falls back to the scratch object's connection when there is none.
    run_backend("postgres", s->dispatch, Raw{nullptr, session ? session : s->conn});
  });
  return 0;
}
