// Trace reads on PostgreSQL beside the same SQL run through libpq in a plain loop, in one run.
//
//   bench_reads_pg DSN [EVENTS=100000]
//
// Fills the store with EVENTS event rows (four per trace, one agent of its own) through the ingest row
// store, then times list_trace_summaries (pages of 100), get_trace_detail and fetch_trace_events_page
// (pages of 1000) against the identical statements sent with PQexecParams, every value of every row
// fetched. Prints figures only.
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "federation/directory/directory.hpp"
#include "ingest/store/store.hpp"
#include "json/reader.hpp"
#include "reads/store.hpp"
#include "reads/trace_rows.hpp"
#include "store/postgres/backend.hpp"
#include "build_type.hpp"

using namespace quarn;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<std::string> fill(const engine::BackendDispatch& backend, int events, const std::string& agent) {
  std::vector<std::string> ids;
  std::vector<ingest::NewTraceEventRow> rows;
  const verify::TraceEventType types[] = {verify::TraceEventType::ThoughtStart, verify::TraceEventType::DmaResults,
                                          verify::TraceEventType::ConscienceResult,
                                          verify::TraceEventType::ActionResult};
  const char* payloads[] = {R"({"thought_type":"standard","thought_depth":2})", R"({"csdma_plausibility_score":0.5})",
                            R"({"conscience_passed":true})", R"({"action_executed":"speak","success":true})"};
  for (int t = 0; t < events / 4; ++t) {
    ids.push_back(agent + "-" + std::to_string(t));
    for (int k = 0; k < 4; ++k) {
      ingest::NewTraceEventRow r;
      r.trace_id = ids.back();
      r.thought_id = "th";
      r.event_type = types[k];
      r.ts = json::Timestamp::from_micros(1'772'000'000'000'000 + std::int64_t{t} * 1'000'000 + k * 1000);
      r.agent_id_hash = agent;
      r.trace_level = verify::TraceLevel::Detailed;
      r.payload = *json::parse(payloads[k])->if_object();
      r.signature = "sig";
      r.signing_key_id = "key";
      r.signature_verified = true;
      r.schema_version = "2.7.0";
      rows.push_back(std::move(r));
    }
    if (rows.size() >= 2000 || t + 1 == events / 4) {
      auto ok = ingest::insert_trace_rows(backend, rows);
      if (!ok) std::fprintf(stderr, "fill: %s\n", ok.error().display().c_str());
      rows.clear();
    }
  }
  return ids;
}

// Sizes of the values read, so the loops cannot be optimised away.
std::size_t g_sink = 0;

// Runs one statement with text parameters and touches every value; answers the row count.
int raw(PGconn* c, const std::string& sql, const std::vector<std::string>& params) {
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  PGresult* r = PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 1);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) std::fprintf(stderr, "raw: %s\n", PQresultErrorMessage(r));
  const int n = PQntuples(r);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < PQnfields(r); ++j) g_sink += static_cast<std::size_t>(PQgetlength(r, i, j));
  PQclear(r);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  quarn::bench_build::print_build_type("bench_reads_pg");
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DSN [EVENTS]\n", argv[0]);
    return 2;
  }
  const int events = argc > 2 ? std::atoi(argv[2]) : 100000;
  auto pg = store::pg::PostgresBackend::connect(argv[1]);
  if (!pg) {
    std::fprintf(stderr, "%s\n", pg.error().c_str());
    return 1;
  }
  engine::BackendDispatch backend{engine::BackendKind::Postgres, nullptr, *pg};
  // No engine here: the reads resolve caller scopes through a directory of their own.
  auto directory = federation::directory_for(backend);
  const std::string agent = "bench-pg-" + std::to_string(std::random_device{}());
  auto t0 = Clock::now();
  std::vector<std::string> ids = fill(backend, events, agent);
  std::printf("filled %d events in %.1fs\n", events, seconds_since(t0));
  PGconn* conn = PQconnectdb(argv[1]);
  if (PQstatus(conn) != CONNECTION_OK) {
    std::fprintf(stderr, "libpq: %s\n", PQerrorMessage(conn));
    return 1;
  }

  auto filter = reads::trace_filter_from_json(R"({"agent_id_hash":")" + agent + R"("})");
  const std::string scope = "(cohort_scope IN ('affiliations','species','biosphere','federation'))";
  const std::string where = "WHERE agent_id_hash = $1 AND " + scope;

  // Listing: up to 50 pages of 100.
  int pages = 0, rows = 0;
  t0 = Clock::now();
  std::optional<PageCursor> cursor;
  while (pages < 50) {
    auto page = reads::list_trace_summaries(backend, *directory, *filter, cursor, 100, std::nullopt);
    if (!page) return 1;
    std::string text = reads::trace_list_page_to_json(*page);
    ++pages;
    rows += static_cast<int>(page->items.size());
    if (!page->next_cursor) break;
    cursor = page->next_cursor;
  }
  const double list_s = seconds_since(t0);
  int raw_pages = 0, raw_rows = 0;
  t0 = Clock::now();
  std::string last_ts, last_id;
  while (raw_pages < pages) {
    std::string keys = "SELECT trace_id FROM quarnvorn.trace_events " + where + " GROUP BY trace_id ";
    std::vector<std::string> params = {agent};
    if (raw_pages > 0) {
      keys += "HAVING (MIN(ts), MIN(trace_id COLLATE \"C\")) < ($2, $3)";
      params.push_back(last_ts);
      params.push_back(last_id);
    }
    params.push_back("100");
    keys += " ORDER BY MIN(ts) DESC, trace_id COLLATE \"C\" DESC LIMIT $" + std::to_string(params.size());
    std::string sql = "SELECT " + std::string(reads::kPgSummaryProjection) + " FROM quarnvorn.trace_events " + where +
                      " AND trace_id IN (" + keys + ") GROUP BY trace_id ORDER BY started_at DESC, trace_id DESC";
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* r = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    const int n = PQntuples(r);
    if (n > 0) {
      last_ts = PQgetvalue(r, n - 1, PQfnumber(r, "started_at"));
      last_id = PQgetvalue(r, n - 1, PQfnumber(r, "trace_id"));
    }
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < PQnfields(r); ++j) g_sink += static_cast<std::size_t>(PQgetlength(r, i, j));
    PQclear(r);
    ++raw_pages;
    raw_rows += n;
    if (n < 100) break;
  }
  const double raw_list_s = seconds_since(t0);

  // Detail: 300 random traces.
  std::mt19937 rng(7);
  std::vector<std::string> sample;
  for (int i = 0; i < 300 && !ids.empty(); ++i) sample.push_back(ids[rng() % ids.size()]);
  t0 = Clock::now();
  for (const auto& id : sample) {
    auto d = reads::get_trace_detail(backend, *directory, id, std::nullopt);
    if (!d || !*d) return 1;
    std::string text = reads::trace_detail_to_json(**d);
  }
  const double detail_s = seconds_since(t0);
  t0 = Clock::now();
  for (const auto& id : sample) {
    raw(conn, "SELECT " + std::string(reads::kPgSummaryProjection) +
                  " FROM quarnvorn.trace_events WHERE trace_id = $1 AND " + scope + " GROUP BY trace_id",
        {id});
    raw(conn, "SELECT " + std::string(reads::kTraceEventColumns) +
                  " FROM quarnvorn.trace_events WHERE trace_id = $1 AND " + scope + " ORDER BY ts ASC, event_id ASC",
        {id});
    raw(conn, "SELECT " + std::string(reads::kLlmCallColumns) +
                  " FROM quarnvorn.trace_llm_calls WHERE trace_id = $1 AND thought_id IN (SELECT thought_id FROM "
                  "quarnvorn.trace_events WHERE trace_id = $1 AND " + scope + ") ORDER BY ts ASC, call_id ASC",
        {id});
  }
  const double raw_detail_s = seconds_since(t0);

  // Event page walk over this agent's rows, pages of 1000.
  std::int64_t total = 0, after = 0;
  t0 = Clock::now();
  for (;;) {
    auto page = reads::fetch_trace_events_page(backend, after, 1000, agent);
    if (!page || page->empty()) break;
    total += static_cast<std::int64_t>(page->size());
    after = page->back().event_id;
  }
  const double page_s = seconds_since(t0);
  std::int64_t raw_total = 0;
  std::string raw_after = "0";
  t0 = Clock::now();
  const std::string page_sql = "SELECT " + std::string(reads::kTraceEventColumns) +
                               " FROM quarnvorn.trace_events WHERE event_id > $1 AND agent_id_hash = $2 "
                               "ORDER BY event_id ASC LIMIT $3";
  for (;;) {
    const char* values[] = {raw_after.c_str(), agent.c_str(), "1000"};
    PGresult* r = PQexecParams(conn, page_sql.c_str(), 3, nullptr, values, nullptr, nullptr, 0);
    const int n = PQntuples(r);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < PQnfields(r); ++j) g_sink += static_cast<std::size_t>(PQgetlength(r, i, j));
    if (n > 0) raw_after = PQgetvalue(r, n - 1, 0);
    PQclear(r);
    if (n == 0) break;
    raw_total += n;
  }
  const double raw_page_s = seconds_since(t0);
  PQfinish(conn);
  if (g_sink == 0) std::printf("(no values read)\n");

  std::printf("reads   list_trace_summaries    %8.1f pages/s %10.0f rows/s\n", pages / list_s, rows / list_s);
  std::printf("libpq   list_trace_summaries    %8.1f pages/s %10.0f rows/s (reads %.0f%%)\n", raw_pages / raw_list_s,
              raw_rows / raw_list_s, 100.0 * (rows / list_s) / (raw_rows / raw_list_s));
  std::printf("reads   get_trace_detail        %8.1f calls/s\n", sample.size() / detail_s);
  std::printf("libpq   get_trace_detail        %8.1f calls/s (reads %.0f%%)\n", sample.size() / raw_detail_s,
              100.0 * raw_detail_s / detail_s);
  std::printf("reads   fetch_trace_events_page %8.0f rows/s\n", total / page_s);
  std::printf("libpq   fetch_trace_events_page %8.0f rows/s (reads %.0f%%)\n", raw_total / raw_page_s,
              100.0 * (total / page_s) / (raw_total / raw_page_s));
  return 0;
}
