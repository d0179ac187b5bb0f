// Scoring-factor aggregates beside raw statements of the same run, on a scratch SQLite file and
// (with QUARN_BENCH_PG_DSN or QUARN_TEST_PG_DSN) on PostgreSQL.
//
//   bench_scoring
//
// One agent with 10^4 events in 500 traces over 24 h: a miss of aggregate_scoring_factors (each
// call another window, so another key) beside one raw fetch of the agent's window rows, and a hit
// beside the raw newest-event statement; then 200 agents with 20 events each, a batch read from
// the hourly rollup beside the same batch computed agent by agent. The two sides alternate, and
// each figure is the median of its rounds. PostgreSQL's tables are analysed after each fill, as
// autovacuum would do before users read.
//
// get_repository_statistics (each call another window, so a miss) over 10^3 and then 10^5 traces
// of 4 events in a day of their own, beside the raw per-trace statement with every column read
// (the plain fold); its cost should grow linearly with the traces. Then a rollup refresh after
// 1000 new events, on tables of 10^4 and 10^5 events spread over the year before, beside a raw
// read of the new events; its cost should not grow with the table. Prints figures only.
//
//   bench_scoring [divisor]   (the repository and refresh sizes divided by it, for a quick run)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "aggregates/repository/store.hpp"
#include "aggregates/scoring/store.hpp"
#include "federation/directory/backends.hpp"
#include "ingest/store/store.hpp"
#include "json/reader.hpp"
#include "store/common/time.hpp"
#include "store_bench.hpp"

using namespace quarn;

namespace {

constexpr std::int64_t kDayStartMicros = 1'772'323'200'000'000;  // 2026-03-01T00:00:00Z
constexpr std::int64_t kDayMicros = 86'400'000'000;

long g_divisor = 1;

// `traces` traces of the agent spread evenly over [start, start + span), trace ids numbered from
// `first` so that a later fill adds traces rather than events to the same ones.
void fill(const engine::BackendDispatch& backend, const std::string& agent, int traces, int events_per_trace,
          std::int64_t start = kDayStartMicros, std::int64_t span = kDayMicros, int first = 0) {
  const verify::TraceEventType types[] = {verify::TraceEventType::DmaResults,
                                          verify::TraceEventType::ConscienceResult,
                                          verify::TraceEventType::ActionResult, verify::TraceEventType::IdmaResult};
  const char* payloads[] = {R"({"csdma_plausibility_score":0.5,"attempt_index":0})",
                            R"({"action_was_overridden":false,"conscience_passed":true,"coherence_passed":true})",
                            R"({"success":true,"audit_sequence_number":7})", R"({"idma_k_eff":2.0})"};
  std::vector<ingest::NewTraceEventRow> rows;
  const std::int64_t spacing = span / traces;
  for (int t = 0; t < traces; ++t) {
    for (int k = 0; k < events_per_trace; ++k) {
      ingest::NewTraceEventRow r;
      r.trace_id = agent + "-" + std::to_string(first + t);
      r.thought_id = "th-" + std::to_string(k / 4);
      r.event_type = types[k % 4];
      r.ts = json::Timestamp::from_micros(start + t * spacing + k * 1000);
      r.agent_id_hash = agent;
      r.trace_level = verify::TraceLevel::Detailed;
      r.payload = *json::parse(payloads[k % 4])->if_object();
      r.signature = "sig";
      r.signing_key_id = "key";
      r.signature_verified = true;
      r.schema_version = "2.7.0";
      rows.push_back(std::move(r));
    }
    if (rows.size() >= 2000 || t + 1 == traces) {
      auto ok = engine::with_store<ingest::Store>(backend, [&](auto& s) { return s.insert_trace_rows(rows); });
      if (!ok) std::fprintf(stderr, "fill: %s\n", ok.error().display().c_str());
      rows.clear();
    }
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TimeWindow day(long shift_ms) {
  const UtcTime since{std::chrono::microseconds(kDayStartMicros)};
  return TimeWindow{since, since + std::chrono::hours(24) + std::chrono::milliseconds(shift_ms)};
}

// The stored `ts` form, which PostgreSQL reads as a timestamptz too.
std::string pg_or_sqlite_ts(std::int64_t micros, bool) {
  return format_trace_ts(UtcTime{std::chrono::microseconds(micros)});
}

// The per-trace statement of the repository statistics, reduced to its grouping and a few members.
std::string repository_raw_sql(bool pg) {
  if (pg) {
    return "SELECT MAX(deployment_domain COLLATE \"C\"), MAX(agent_id_hash COLLATE \"C\"), "
           "AVG(CASE WHEN jsonb_typeof(payload->'csdma_plausibility_score') = 'number' THEN "
           "(payload->>'csdma_plausibility_score')::numeric::float8 END) FILTER (WHERE event_type = 'DMA_RESULTS'), "
           "BOOL_AND(CASE WHEN payload->'conscience_passed' IN ('true'::jsonb, '1'::jsonb) THEN TRUE WHEN "
           "payload->'conscience_passed' IN ('false'::jsonb, '0'::jsonb) THEN FALSE END) "
           "FILTER (WHERE event_type = 'CONSCIENCE_RESULT'), "
           "BOOL_AND(CASE WHEN payload->'success' IN ('true'::jsonb, '1'::jsonb) THEN TRUE WHEN "
           "payload->'success' IN ('false'::jsonb, '0'::jsonb) THEN FALSE END) FILTER (WHERE event_type = 'ACTION_RESULT') "
           "FROM quarnvorn.trace_events WHERE ts >= $1::timestamptz AND ts < $2::timestamptz GROUP BY trace_id";
  }
  return "SELECT MAX(deployment_domain), MAX(agent_id_hash), "
         "AVG(CASE WHEN event_type = 'DMA_RESULTS' AND json_type(payload, '$.csdma_plausibility_score') IN "
         "('integer', 'real') THEN json_extract(payload, '$.csdma_plausibility_score') END), "
         "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.conscience_passed') END), "
         "MIN(CASE WHEN event_type = 'ACTION_RESULT' THEN json_extract(payload, '$.success') END) "
         "FROM trace_events WHERE ts >= ?1 AND ts < ?2 GROUP BY trace_id";
}

void repository(const char* name, const engine::BackendDispatch& backend, bench::Raw& raw, bool pg) {
  std::unique_ptr<federation::FederationDirectory> dir;
  if (pg) {
    dir = std::make_unique<federation::PostgresFederationDirectory>(backend.postgres);
  } else {
    dir = std::make_unique<federation::SqliteFederationDirectory>(backend.sqlite);
  }
  const std::int64_t start = kDayStartMicros + 2 * kDayMicros;  // a day no other fill touches
  const std::string raw_sql = repository_raw_sql(pg);
  long shift = 1;
  int stored = 0;
  for (const int traces : {1000, 100000}) {
    const int want = static_cast<int>(std::max<long>(10, traces / g_divisor));
    if (want > stored) fill(backend, "repo-agent", want - stored, 4, start, kDayMicros - 1000, stored);
    stored = std::max(stored, want);
    if (pg) raw.script("ANALYZE quarnvorn.trace_events");
    std::vector<double> ours, bound;
    for (int round = 0; round < 7; ++round) {
      const UtcTime since{std::chrono::microseconds(start)};
      aggregates::repository::RepositoryFilter f;
      f.window = TimeWindow{since, since + std::chrono::hours(24) + std::chrono::milliseconds(shift++)};
      ours.push_back(bench::per_call(1, [&](long) {
        auto r = engine::with_store<aggregates::repository::Store>(
            backend, [&](auto& s) { return s.statistics(*dir, f, std::nullopt); });
        if (!r) std::fprintf(stderr, "repository: failed\n");
        else if (r->cache_hit) std::fprintf(stderr, "repository: unexpected cache hit\n");
      }));
      bound.push_back(bench::per_call(1, [&](long) {
        raw.run(raw_sql, {pg_or_sqlite_ts(start, pg), pg_or_sqlite_ts(start + kDayMicros, pg)});
      }));
    }
    bench::report(name, "get_repository_statistics, " + std::to_string(stored) +
                            " traces (raw: grouped statement + fold)",
                  median(ours), median(bound), ">= 0.7x");
  }
}

void refresh(const char* name, const engine::BackendDispatch& backend, bench::Raw& raw, bool pg) {
  const std::int64_t year_start = kDayStartMicros - 365 * kDayMicros;
  const std::string events = pg ? "quarnvorn.trace_events" : "trace_events";
  const std::string recent = "SELECT trace_id, ts, event_type, payload FROM " + events +
                             (pg ? " WHERE ts >= $1::timestamptz" : " WHERE ts >= ?1");
  // New events land after everything stored so far (the other fills end before day 3).
  std::int64_t next = kDayStartMicros + 10 * kDayMicros;
  int stored = 0;
  int batch = 0;
  for (const int table : {10000, 100000}) {
    const int want = static_cast<int>(std::max<long>(40, table / g_divisor));
    if (want > stored) fill(backend, "year-agent", (want - stored) / 4, 4, year_start, 364 * kDayMicros, stored / 4);
    stored = std::max(stored, want);
    if (pg) raw.script("ANALYZE quarnvorn.trace_events");
    (void)engine::with_store<aggregates::scoring::Store>(backend, [](auto& s) { return s.refresh_rollup(); });
    std::vector<double> ours, bound;
    for (int round = 0; round < 5; ++round) {
      // 1000 new events: 250 traces of 4 over the next hour.
      fill(backend, "new-agent-" + std::to_string(batch++), 250, 4, next, 3'600'000'000);
      const std::string from = pg_or_sqlite_ts(next, pg);
      next += 3'600'000'000;
      ours.push_back(bench::per_call(1, [&](long) {
        auto r = engine::with_store<aggregates::scoring::Store>(backend, [](auto& s) { return s.refresh_rollup(); });
        if (!r) std::fprintf(stderr, "refresh: %s\n", r.error().display().c_str());
      }));
      bound.push_back(bench::per_call(1, [&](long) { raw.run(recent, {from}); }));
    }
    bench::report(name, "rollup refresh after 1000 events, table " + std::to_string(stored) +
                            " events over a year (raw: read the new events)",
                  median(ours), median(bound), "flat in table size");
  }
}

void run(const char* name, const engine::BackendDispatch& backend, bench::Raw& raw, bool pg) {
  const std::string agent = "bench-agent";
  fill(backend, agent, 500, 20);
  // As autovacuum would before users read.
  if (pg) raw.script("ANALYZE quarnvorn.trace_events");
  const std::string events = pg ? "quarnvorn.trace_events" : "trace_events";
  const std::string fetch = "SELECT trace_id, ts, event_type, payload, audit_sequence_number FROM " + events +
                            (pg ? " WHERE agent_id_hash = $1 AND ts >= $2::timestamptz AND ts < $3::timestamptz"
                                : " WHERE agent_id_hash = ?1 AND ts >= ?2 AND ts < ?3");
  const std::string newest = "SELECT MAX(ts) FROM " + events + (pg ? " WHERE agent_id_hash = $1" : " WHERE agent_id_hash = ?1");
  const std::string since = pg ? "2026-03-01T00:00:00Z" : "2026-03-01T00:00:00+00:00";
  const std::string until = pg ? "2026-03-02T00:00:00Z" : "2026-03-02T00:00:00+00:00";
  const std::string agents[] = {agent};

  std::vector<double> miss, fetch_t, hit, newest_t;
  long shift = 1;
  for (int round = 0; round < 15; ++round) {
    miss.push_back(bench::per_call(1, [&](long) {
      aggregates::scoring::ScoringRequest req{agents, day(shift++), std::nullopt};
      auto r = aggregates::scoring::aggregate_scoring_factors(backend, req, std::nullopt);
      if (!r) std::fprintf(stderr, "miss: %s\n", r.error().display().c_str());
    }));
    fetch_t.push_back(bench::per_call(1, [&](long) { raw.run(fetch, {agent, since, until}); }));
  }
  aggregates::scoring::ScoringRequest same{agents, day(0), std::nullopt};
  (void)aggregates::scoring::aggregate_scoring_factors(backend, same, std::nullopt);
  for (int round = 0; round < 15; ++round) {
    hit.push_back(bench::per_call(50, [&](long) {
      (void)aggregates::scoring::aggregate_scoring_factors(backend, same, std::nullopt);
    }));
    newest_t.push_back(bench::per_call(50, [&](long) { raw.run(newest, {agent}); }));
  }
  bench::report(name, "miss, 1 agent, 10^4 events (raw: fetch rows)", median(miss), median(fetch_t), "see note");
  bench::report(name, "hit (raw: newest-event statement)", median(hit), median(newest_t), ">= 0.7x");

  std::vector<std::string> fleet;
  for (int i = 0; i < 200; ++i) {
    fleet.push_back("fleet-" + std::to_string(i));
    fill(backend, fleet.back(), 5, 4);
  }
  if (pg) raw.script("ANALYZE quarnvorn.trace_events");
  const CallerScope someone{"bench-caller", {}, {}};
  std::vector<double> rollup, direct;
  for (int round = 0; round < 5; ++round) {
    rollup.push_back(bench::per_call(1, [&](long) {
      aggregates::scoring::ScoringRequest req{fleet, day(shift++), std::nullopt};
      auto r = aggregates::scoring::aggregate_scoring_factors(backend, req, std::nullopt);
      if (!r) std::fprintf(stderr, "rollup: %s\n", r.error().display().c_str());
    }));
    direct.push_back(bench::per_call(1, [&](long) {
      aggregates::scoring::ScoringRequest req{fleet, day(shift++), std::nullopt};
      auto r = aggregates::scoring::aggregate_scoring_factors(backend, req, someone);
      if (!r) std::fprintf(stderr, "direct: %s\n", r.error().display().c_str());
    }));
  }
  bench::report(name, "200-agent batch: rollup (bound: direct path)", median(rollup), median(direct), "faster");

  repository(name, backend, raw, pg);
  refresh(name, backend, raw, pg);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_divisor = std::max(1L, std::atol(argv[1]));
  return bench::run_on_scratch_backends(
      "bench_scoring",
      [](const engine::BackendDispatch& d, bench::SqliteRaw& raw) { run("sqlite", d, raw, false); },
      [](const engine::BackendDispatch& d, bench::PgRaw& raw) { run("postgres", d, raw, true); });
}
