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
// autovacuum would do before users read. Prints figures only.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "aggregates/scoring/store.hpp"
#include "ingest/store/store.hpp"
#include "json/reader.hpp"
#include "store_bench.hpp"

using namespace quarn;

namespace {

constexpr std::int64_t kDayStartMicros = 1'772'323'200'000'000;  // 2026-03-01T00:00:00Z

void fill(const engine::BackendDispatch& backend, const std::string& agent, int traces, int events_per_trace) {
  const verify::TraceEventType types[] = {verify::TraceEventType::DmaResults,
                                          verify::TraceEventType::ConscienceResult,
                                          verify::TraceEventType::ActionResult, verify::TraceEventType::IdmaResult};
  const char* payloads[] = {R"({"csdma_plausibility_score":0.5,"attempt_index":0})",
                            R"({"action_was_overridden":false,"conscience_passed":true,"coherence_passed":true})",
                            R"({"success":true,"audit_sequence_number":7})", R"({"idma_k_eff":2.0})"};
  std::vector<ingest::NewTraceEventRow> rows;
  const std::int64_t spacing = 86'400'000'000 / traces;
  for (int t = 0; t < traces; ++t) {
    for (int k = 0; k < events_per_trace; ++k) {
      ingest::NewTraceEventRow r;
      r.trace_id = agent + "-" + std::to_string(t);
      r.thought_id = "th-" + std::to_string(k / 4);
      r.event_type = types[k % 4];
      r.ts = json::Timestamp::from_micros(kDayStartMicros + t * spacing + k * 1000);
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
      auto ok = ingest::insert_trace_rows(backend, rows);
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
}

}  // namespace

int main() {
  return bench::run_on_scratch_backends(
      "bench_scoring",
      [](const engine::BackendDispatch& d, bench::SqliteRaw& raw) { run("sqlite", d, raw, false); },
      [](const engine::BackendDispatch& d, bench::PgRaw& raw) { run("postgres", d, raw, true); });
}
