// Trace reads on PostgreSQL beside the same SQL run through libpq in a plain loop, in one run.
//
//   bench_reads_pg DSN [EVENTS=100000]
//
// Fills the store with EVENTS event rows (four per trace, one agent of its own) through the ingest row
// store and ANALYZEs the tables (as autovacuum would before users read), then times
// list_trace_summaries (pages of 100), get_trace_detail and fetch_trace_events_page (pages of 1000)
// against the identical statement texts, each prepared once on a libpq connection of its own and
// read in binary, every value of every row fetched. The two sides alternate call by call, so both
// see the same cache and plan state. Prints figures only.
#include <libpq-fe.h>

#include <chrono>
#include <map>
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
      auto ok = engine::with_store<ingest::Store>(backend, [&](auto& s) { return s.insert_trace_rows(rows); });
      if (!ok) std::fprintf(stderr, "fill: %s\n", ok.error().display().c_str());
      rows.clear();
    }
  }
  return ids;
}

// Sizes of the values read, so the loops cannot be optimised away.
std::size_t g_sink = 0;

// Statements prepared once per text on one connection, as the engine's client prepares its own.
class Raw {
 public:
  explicit Raw(PGconn* c) : c_(c) {}

  // Runs `sql` with text parameters, binary results, and touches every value; answers the result
  // (the caller clears it).
  PGresult* run(const std::string& sql, const std::vector<std::string>& params) {
    auto it = names_.find(sql);
    if (it == names_.end()) {
      const std::string name = "bench_raw_" + std::to_string(names_.size());
      PGresult* p = PQprepare(c_, name.c_str(), sql.c_str(), static_cast<int>(params.size()), nullptr);
      if (PQresultStatus(p) != PGRES_COMMAND_OK) std::fprintf(stderr, "prepare: %s\n", PQresultErrorMessage(p));
      PQclear(p);
      it = names_.emplace(sql, name).first;
    }
    std::vector<const char*> values;
    for (const auto& v : params) values.push_back(v.c_str());
    PGresult* r = PQexecPrepared(c_, it->second.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                                 nullptr, 1);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) std::fprintf(stderr, "raw: %s\n", PQresultErrorMessage(r));
    for (int i = 0; i < PQntuples(r); ++i)
      for (int j = 0; j < PQnfields(r); ++j) g_sink += static_cast<std::size_t>(PQgetlength(r, i, j));
    return r;
  }

  int count(const std::string& sql, const std::vector<std::string>& params) {
    PGresult* r = run(sql, params);
    const int n = PQntuples(r);
    PQclear(r);
    return n;
  }

 private:
  PGconn* c_;
  std::map<std::string, std::string> names_;
};

// A page's cursor as the statement's text parameters.
std::string cursor_time_text(UtcTime t) { return format_trace_ts(t); }

}  // namespace

constexpr const char* kUsage =
    "usage: bench_reads_pg DSN [EVENTS, default 100000]\n"
    "\n"
    "Fills the PostgreSQL store DSN names with EVENTS event rows of one new agent (four a trace),\n"
    "ANALYZEs, then times list_trace_summaries (pages of 100), get_trace_detail (300 traces) and\n"
    "fetch_trace_events_page (pages of 1000) in turn with the same statements run through libpq.\n"
    "Prints per read: the engine's pages/s, calls/s or rows/s, and libpq's, with the engine's share.\n";

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  quarn::bench_build::print_build_type("bench_reads_pg");
  if (argc < 2) {
    std::fputs(kUsage, stderr);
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
  // The reads as the engine runs them on PostgreSQL (engine::with_store's store).
  using PgReads = reads::Store<engine::PostgresDialect>;
  PgReads reads_store(**pg);
  const std::string agent = "bench-pg-" + std::to_string(std::random_device{}());
  auto t0 = Clock::now();
  std::vector<std::string> ids = fill(backend, events, agent);
  std::printf("filled %d events in %.1fs\n", events, seconds_since(t0));
  PGconn* conn = PQconnectdb(argv[1]);
  if (PQstatus(conn) != CONNECTION_OK) {
    std::fprintf(stderr, "libpq: %s\n", PQerrorMessage(conn));
    return 1;
  }

  // Statistics first, as autovacuum would have gathered them before users read the tables.
  PQclear(PQexec(conn, "ANALYZE quarnvorn.trace_events, quarnvorn.trace_summary_rows, quarnvorn.trace_llm_calls"));
  Raw raw(conn);

  auto filter = reads::trace_filter_from_json(R"({"agent_id_hash":")" + agent + R"("})");
  const std::string scope = "(cohort_scope IN ('affiliations','species','biosphere','federation'))";

  // Listing: up to 50 pages of 100, the engine's page and the same statement's, in turn. The raw
  // side walks with the cursor the engine's page gave (the same page of the same statement).
  int pages = 0, rows = 0, raw_rows = 0;
  double list_s = 0, raw_list_s = 0;
  std::optional<PageCursor> cursor;
  while (pages < 50) {
    auto t = Clock::now();
    auto page = reads_store.list_trace_summaries(*directory, *filter, cursor, 100, std::nullopt);
    if (!page) return 1;
    std::string text = reads::trace_list_page_to_json(*page);
    list_s += seconds_since(t);
    const auto statement = PgReads::list_trace_summaries_statement(*filter, cursor, 100, std::nullopt);
    std::vector<std::string> params = {agent};
    if (cursor) {
      params.push_back(cursor_time_text(cursor->last_at));
      params.push_back(cursor->last_id);
    }
    params.push_back("100");
    t = Clock::now();
    raw_rows += raw.count(statement.sql, params);
    raw_list_s += seconds_since(t);
    ++pages;
    rows += static_cast<int>(page->items.size());
    if (!page->next_cursor) break;
    cursor = page->next_cursor;
  }

  // Detail: 300 random traces, the engine's read and its three statements, in turn.
  std::mt19937 rng(7);
  std::vector<std::string> sample;
  for (int i = 0; i < 300 && !ids.empty(); ++i) sample.push_back(ids[rng() % ids.size()]);
  const std::string summary_sql = "SELECT " + std::string(reads::kPgSummaryProjection) +
                                  " FROM quarnvorn.trace_events WHERE trace_id = $1 AND " + scope + " GROUP BY trace_id";
  const std::string events_sql = "SELECT " + std::string(reads::kPgTraceEventColumns) +
                                 " FROM quarnvorn.trace_events WHERE trace_id = $1 AND " + scope +
                                 " ORDER BY ts ASC, event_id ASC";
  const std::string llm_sql = "SELECT " + std::string(reads::kLlmCallColumns) +
                              " FROM quarnvorn.trace_llm_calls WHERE trace_id = $1 AND thought_id IN (SELECT "
                              "thought_id FROM quarnvorn.trace_events WHERE trace_id = $1 AND " + scope +
                              ") ORDER BY ts ASC, call_id ASC";
  double detail_s = 0, raw_detail_s = 0;
  for (const auto& id : sample) {
    auto t = Clock::now();
    auto d = reads_store.get_trace_detail(*directory, id, std::nullopt);
    if (!d || !*d) return 1;
    std::string text = reads::trace_detail_to_json(**d);
    detail_s += seconds_since(t);
    t = Clock::now();
    raw.count(summary_sql, {id});
    raw.count(events_sql, {id});
    raw.count(llm_sql, {id});
    raw_detail_s += seconds_since(t);
  }

  // Event page walk over this agent's rows, pages of 1000, in turn.
  std::int64_t total = 0, raw_total = 0, after = 0;
  double page_s = 0, raw_page_s = 0;
  const std::string page_sql = "SELECT " + std::string(reads::kPgTraceEventColumns) +
                               " FROM quarnvorn.trace_events WHERE event_id > $1 AND agent_id_hash = $2 "
                               "ORDER BY event_id ASC LIMIT $3";
  for (;;) {
    auto t = Clock::now();
    auto page = reads_store.fetch_trace_events_page(after, 1000, agent);
    page_s += seconds_since(t);
    if (!page || page->empty()) break;
    t = Clock::now();
    raw_total += raw.count(page_sql, {std::to_string(after), agent, "1000"});
    raw_page_s += seconds_since(t);
    total += static_cast<std::int64_t>(page->size());
    after = page->back().event_id;
  }
  const int raw_pages = pages;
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
