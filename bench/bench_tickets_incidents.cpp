// Ticket and correlation stores beside the same statements run raw, in the same run: the SQLite C
// API on the engine's own connection handle and libpq with prepared statements. The raw statements
// are the stores' own texts with every column bound as the store binds it. Writes: each side's
// median call over rounds in which engine and raw take turns call by call (every round starts from
// an emptied SQLite log). Listings: walks of 20 pages of 100 through ticket_list (unfiltered and by
// {sop, status}) and correlation_query (unfiltered, by service_type, by metric_name), at 10^3 and
// 2x10^5 stored rows, beside the raw keyset SELECT, alternating walk by walk; each figure is rows
// over the sum of the pages' median times. incident_record at a 50% match rate and
// incident_correlate(tenant, key) among 10^3 and 10^5 open incidents of one tenant and category,
// beside the raw probe plus bump or insert in one transaction (with the PostgreSQL advisory lock)
// and the raw key lookup; both read the incidents that hold the key (SQLite's key rows, PostgreSQL's
// GIN indexes), so their cost stays flat as the tenant's incidents grow. incident_record again,
// each report folding into one of 250 open incidents, over 10^3 and 10^5 resolved and closed
// incidents that share the keys, beside the raw probe plus bump: the probe reads the open and
// investigating incidents alone, so its cost stays flat as the history grows. SQLite gathers no
// table statistics here, as the engine never does. Never asserts timings.
//
//   bench_tickets_incidents [ops]   SQLite in a temporary WAL file; QUARN_TEST_PG_DSN adds PostgreSQL.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "correlations/store.hpp"
#include "incidents/store.hpp"
#include "engine/backend.hpp"
#include "raw_statements.hpp"
#include "scratch_backends.hpp"
#include "store/common/time.hpp"
#include "tickets/store.hpp"
#include "util/shadow.hpp"

namespace {

using quarn::bench::PgRaw;
using quarn::bench::Raw;
using quarn::bench::RawArg;
using quarn::bench::SqliteRaw;
using quarn::engine::BackendDispatch;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_tickets_incidents: %s failed\n", what);
    std::exit(1);
  }
}

quarn::json::Timestamp at(long i) { return quarn::json::Timestamp{1767225600 + i, 0}; }

// The stores' statements, as each dialect writes them.
struct Dialect {
  bool pg = false;
  std::string table(const char* name) const { return std::string(pg ? "quarnvorn." : "quarnvorn_") + name; }
  std::string p(int n) const { return (pg ? "$" : "?") + std::to_string(n); }
  std::string limit(int n) const { return (pg ? "$" : "+?") + std::to_string(n); }
  std::string time(quarn::json::Timestamp t) const {
    return pg ? quarn::json::format_rfc3339(t) : quarn::format_sqlite_time(t.to_sys_micros());
  }
};

#define TICKET_COLS                                                                                    \
  "ticket_id, sop, ticket_type, status, priority, email, user_identifier, submitted_at, deadline, "   \
  "last_updated, completed_at, metadata, notes, automated, correlation_id, agent_occurrence_id, created_at"
#define CORRELATION_COLS                                                                                       \
  "correlation_id, service_type, handler_name, action_type, request_data, response_data, status, created_at, " \
  "updated_at, correlation_type, timestamp, metric_name, metric_value, log_level, trace_id, span_id, "         \
  "parent_span_id, tags, retention_policy, agent_occurrence_id"

std::string values_list(const Dialect& d, int n) {
  std::string out = " VALUES (";
  for (int i = 1; i <= n; ++i) out += (i > 1 ? ", " : "") + d.p(i);
  return out + ")";
}

quarn::tickets::Ticket make_ticket(const std::string& id, long i) {
  quarn::tickets::Ticket t;
  t.ticket_id = id;
  t.sop = "sop-" + std::to_string(i % 4);
  t.ticket_type = "review";
  t.status = i % 2 ? quarn::tickets::TicketStatus::Pending : quarn::tickets::TicketStatus::InProgress;
  t.email = "a@example.org";
  t.submitted_at = t.last_updated = t.created_at = at(i);
  return t;
}

quarn::correlations::Correlation make_correlation(const std::string& id, long i) {
  quarn::correlations::Correlation c;
  c.correlation_id = id;
  c.service_type = "llm";
  c.handler_name = "h";
  c.action_type = "call";
  c.created_at = c.updated_at = at(i);
  c.agent_occurrence_id = "occ";
  return c;
}

struct Pair {
  double ours = 0, raw = 0;
};

Pair alternate(long ops, const std::function<void(long)>& ours, const std::function<void(long)>& raw, Raw& r) {
  std::vector<double> o, w;
  auto one = [](const std::function<void(long)>& f, long i) {
    const auto start = Clock::now();
    f(i);
    return seconds(Clock::now() - start);
  };
  r.settle();
  for (long i = 0; i < ops / 10 + 1; ++i) {
    one(ours, i);
    one(raw, i);
  }
  long i = ops / 10 + 1;
  for (int round = 0; round < kRounds; ++round) {
    r.settle();
    for (long k = 0; k < ops; ++k, ++i) {
      if (i % 2 == 0) {
        o.push_back(one(ours, i));
        w.push_back(one(raw, i));
      } else {
        w.push_back(one(raw, i));
        o.push_back(one(ours, i));
      }
    }
  }
  return Pair{median(std::move(o)), median(std::move(w))};
}

void report(const char* backend, const char* what, Pair p) {
  std::printf("%-8s %-34s engine %9.0f calls/s  raw %9.0f calls/s  ratio %.2fx of raw throughput (goal >= 0.7x)\n",
              backend, what, 1.0 / p.ours, 1.0 / p.raw, p.raw / p.ours);
}

void run_writes(const char* name, const BackendDispatch& b, Raw& raw, const Dialect& d, long ops) {
  using namespace quarn;
  const std::string upsert = "INSERT INTO " + d.table("tickets") + " (" TICKET_COLS ")" + values_list(d, 17) +
                             " ON CONFLICT (ticket_id) DO UPDATE SET sop = excluded.sop, ticket_type = "
                             "excluded.ticket_type, status = excluded.status, priority = excluded.priority, email = "
                             "excluded.email, user_identifier = excluded.user_identifier, deadline = "
                             "excluded.deadline, last_updated = excluded.last_updated, completed_at = "
                             "excluded.completed_at, metadata = excluded.metadata, notes = excluded.notes, automated "
                             "= excluded.automated, correlation_id = excluded.correlation_id, agent_occurrence_id = "
                             "excluded.agent_occurrence_id";
  report(name, "ticket_upsert (new)", alternate(ops, [&](long i) {
    require(engine::with_store<tickets::Store>(b, [&](auto& s) {
              return s.upsert(make_ticket("e-" + std::to_string(i), i));
            }).has_value(),
            "ticket upsert");
  }, [&](long i) {
    const std::string id = "r-" + std::to_string(i), ts = d.time(at(i)), sop = "sop-" + std::to_string(i % 4);
    if (!d.pg) raw.begin();  // as the store writes on SQLite
    raw.run(upsert, {id, sop, "review", i % 2 ? "pending" : "in_progress", RawArg::integer(5), "a@example.org",
                     nullptr, ts, nullptr, ts, nullptr, "{}", nullptr, d.pg ? RawArg("false") : RawArg::integer(0),
                     nullptr, "__shared__", ts});
    if (!d.pg) raw.commit();
  }, raw));
  const std::string record = "INSERT INTO " + d.table("service_correlations") + " (" CORRELATION_COLS ")" +
                             values_list(d, 20) + " ON CONFLICT (correlation_id) DO NOTHING";
  report(name, "correlation_record (new)", alternate(ops, [&](long i) {
    require(engine::with_store<correlations::Store>(b, [&](auto& s) { return s.record(make_correlation("e-" + std::to_string(i), i)); }).has_value(),
            "correlation record");
  }, [&](long i) {
    const std::string id = "r-" + std::to_string(i), ts = d.time(at(i));
    if (!d.pg) raw.begin();
    raw.run(record, {id, "llm", "h", "call", nullptr, nullptr, "pending", ts, ts, "service_interaction", nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "raw", "occ"});
    if (!d.pg) raw.commit();
  }, raw));
}

// Fills a table to `rows` rows with one statement (untimed seeding).
void fill(Raw& raw, const Dialect& d, const char* table, long rows) {
  const std::string series =
      d.pg ? "generate_series(1, " + std::to_string(rows) + ") AS s(n)"
           : "(WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " + std::to_string(rows) +
                 ") SELECT n FROM c) AS s";
  const std::string ts = d.pg ? "to_timestamp(1767225600 + n / 3)"
                              : "strftime('%Y-%m-%dT%H:%M:%S.000000Z', 1767225600 + n / 3, 'unixepoch')";
  raw.script("DELETE FROM " + d.table(table));
  if (std::string(table) == "tickets") {
    raw.script("INSERT INTO " + d.table("tickets") + " (" TICKET_COLS ") SELECT 'f-' || n, 'sop-' || (n % 4), "
             "'review', CASE WHEN n % 2 = 1 THEN 'pending' ELSE 'in_progress' END, 5, 'a@example.org', NULL, " + ts +
             ", NULL, " + ts + ", NULL, '{}', NULL, " + (d.pg ? "false" : "0") + ", NULL, '__shared__', " + ts +
             " FROM " + series);
  } else {
    // A quarter of the rows of each service type; metric points of eight names on every other row.
    raw.script("INSERT INTO " + d.table("service_correlations") + " (" CORRELATION_COLS ") SELECT 'f-' || n, "
             "'svc-' || (n % 4), 'h', 'call', NULL, NULL, 'pending', " + ts + ", " + ts + ", CASE WHEN n % 2 = 0 "
             "THEN 'metric' ELSE 'service_interaction' END, NULL, CASE WHEN n % 2 = 0 THEN 'm-' || (n % 16 / 2) END, "
             "NULL, NULL, NULL, NULL, NULL, NULL, 'raw', 'occ' FROM " + series);
  }
  // PostgreSQL's autovacuum gathers statistics anyway; SQLite plans without them, as the engine's
  // databases do.
  if (d.pg) raw.script("ANALYZE");
}

// One walk of up to 20 pages: the time of each page.
using Walk = std::vector<double>;

double walk_rate(const std::vector<Walk>& walks, long rows_per_walk) {
  double total = 0;
  for (std::size_t p = 0; p < walks.front().size(); ++p) {
    std::vector<double> t;
    for (const Walk& w : walks) t.push_back(p < w.size() ? w[p] : 0.0);
    total += median(std::move(t));
  }
  return static_cast<double>(rows_per_walk) / total;
}

void run_walk(const char* name, const char* what, long stored, Raw& raw, const std::string& first,
              const std::string& next, int ts_col, const std::function<std::string(const std::string*)>& page) {
  constexpr int kPages = 20;
  auto ours = [&] {
    Walk w;
    std::string cursor;
    for (int p = 0; p < kPages; ++p) {
      const auto start = Clock::now();
      std::string text = page(p == 0 ? nullptr : &cursor);
      w.push_back(seconds(Clock::now() - start));
      const auto at = text.rfind("\"next_cursor\":");
      if (at == std::string::npos) break;
      cursor = text.substr(at + 14, text.size() - at - 15);
    }
    return w;
  };
  auto raw_walk = [&] {
    Walk w;
    std::string ts, id;
    for (int p = 0; p < kPages; ++p) {
      const auto start = Clock::now();
      const long n = p == 0 ? raw.run(first, {RawArg::integer(100)}, ts_col, 0, &ts, &id)
                            : raw.run(next, {ts, id, RawArg::integer(100)}, ts_col, 0, &ts, &id);
      w.push_back(seconds(Clock::now() - start));
      if (n < 100) break;
    }
    return w;
  };
  ours();
  raw_walk();
  std::vector<Walk> o, r;
  for (int round = 0; round < kRounds; ++round) {
    raw.settle();
    if (round % 2 == 0) {
      o.push_back(ours());
      r.push_back(raw_walk());
    } else {
      r.push_back(raw_walk());
      o.push_back(ours());
    }
  }
  const long rows = static_cast<long>(o.front().size()) * 100;
  const double ours_rate = walk_rate(o, rows), raw_rate = walk_rate(r, rows);
  std::printf("%-8s %-30s over %6ld rows: engine %8.0f rows/s  raw %8.0f rows/s  ratio %.2fx (goal >= 0.7x); "
              "a page %.0f us\n", name, what, stored, ours_rate, raw_rate, ours_rate / raw_rate, 100.0 / ours_rate * 1e6);
}

void run_listings(const char* name, const BackendDispatch& b, Raw& raw, const Dialect& d, long stored) {
  using namespace quarn;
  fill(raw, d, "tickets", stored);
  const std::string head = "SELECT " TICKET_COLS " FROM " + d.table("tickets") + " WHERE ";
  const std::string order = " ORDER BY last_updated DESC, ticket_id DESC LIMIT ";
  auto ticket_page = [&](const tickets::TicketFilter& f) {
    return [&b, f](const std::string* cursor) {
      std::optional<tickets::TicketCursor> c;
      if (cursor) c = *json::decode<tickets::TicketCursor>(*cursor);
      auto text = engine::with_store<tickets::Store>(b, [&](auto& s) { return s.list_json(f, c, 100); });
      require(text.has_value(), "ticket_list");
      return std::move(*text);
    };
  };
  run_walk(name, "ticket_list unfiltered", stored, raw, head + (d.pg ? "TRUE" : "1=1") + order + d.limit(1),
           head + "(last_updated, ticket_id) < (" + d.p(1) + ", " + d.p(2) + ")" + order + d.limit(3), 9,
           ticket_page({}));
  tickets::TicketFilter by;
  by.sop = "sop-1";
  by.status = tickets::TicketStatus::Pending;
  run_walk(name, "ticket_list {sop, status}", stored, raw,
           head + "sop = 'sop-1' AND status = 'pending'" + order + d.limit(1),
           head + "sop = 'sop-1' AND status = 'pending' AND (last_updated, ticket_id) < (" + d.p(1) + ", " + d.p(2) +
               ")" + order + d.limit(3), 9, ticket_page(by));
  fill(raw, d, "service_correlations", stored);
  const std::string chead = "SELECT " CORRELATION_COLS " FROM " + d.table("service_correlations") + " WHERE ";
  const std::string corder = " ORDER BY updated_at DESC, correlation_id DESC LIMIT ";
  auto correlation_page = [&b](const correlations::CorrelationFilter& f) {
    return [&b, f](const std::string* cursor) {
      std::optional<correlations::CorrelationCursor> c;
      if (cursor) c = *json::decode<correlations::CorrelationCursor>(*cursor);
      auto text = engine::with_store<correlations::Store>(b, [&](auto& s) { return s.query_json(f, c, 100); });
      require(text.has_value(), "correlation_query");
      return std::move(*text);
    };
  };
  run_walk(name, "correlation_query unfiltered", stored, raw, chead + (d.pg ? "TRUE" : "1=1") + corder + d.limit(1),
           chead + "(updated_at, correlation_id) < (" + d.p(1) + ", " + d.p(2) + ")" + corder + d.limit(3), 8,
           correlation_page({}));
  correlations::CorrelationFilter by_service;
  by_service.service_type = "svc-1";
  run_walk(name, "correlation_query {service_type}", stored, raw, chead + "service_type = 'svc-1'" + corder + d.limit(1),
           chead + "service_type = 'svc-1' AND (updated_at, correlation_id) < (" + d.p(1) + ", " + d.p(2) + ")" +
               corder + d.limit(3), 8, correlation_page(by_service));
  correlations::CorrelationFilter by_metric;
  by_metric.metric_name = "m-3";
  run_walk(name, "correlation_query {metric_name}", stored, raw, chead + "metric_name = 'm-3'" + corder + d.limit(1),
           chead + "metric_name = 'm-3' AND (updated_at, correlation_id) < (" + d.p(1) + ", " + d.p(2) + ")" +
               corder + d.limit(3), 8, correlation_page(by_metric));
}

std::string incident_uuid(long i, int kind) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012ld", kind, i);
  return buf;
}

// The store's fold probe (tenant, category, the keys as a JSON array) and its bump, as each
// dialect writes them.
std::string probe_sql(const Dialect& d) {
  return d.pg ? "SELECT incident_id FROM quarnvorn.incident_records WHERE "
                "quarnvorn.incident_live_key_terms(tenant_id, state, correlation_keys) && "
                "quarnvorn.incident_live_key_terms($1, 'open', $3) AND category = $2 "
                "ORDER BY last_seen_at DESC, incident_id DESC LIMIT 1 FOR UPDATE"
              : "SELECT ir.incident_id FROM quarnvorn_incident_correlation_keys AS k INDEXED BY "
                "incident_correlation_keys_live CROSS JOIN quarnvorn_incident_records AS ir WHERE k.tenant_id = ?1 "
                "AND k.correlation_key IN (SELECT value FROM json_each(?3)) AND k.live = 1 AND ir.incident_id = "
                "k.incident_id AND ir.tenant_id = ?1 AND ir.category = ?2 AND ir.state IN ('open', "
                "'investigating') ORDER BY ir.last_seen_at DESC, ir.incident_id DESC LIMIT 1";
}
std::string bump_sql(const Dialect& d) {
  return "UPDATE " + d.table("incident_records") + " SET occurrences = CASE WHEN occurrences < 2147483647 THEN "
         "occurrences + 1 ELSE occurrences END, last_seen_at = " + d.p(2) + " WHERE incident_id = " + d.p(1);
}
// The text of the advisory lock a report of (tenant, category) takes on PostgreSQL.
std::string lock_text(const std::string& tenant, const std::string& category) {
  return std::to_string(tenant.size()) + ":" + tenant + category;
}
constexpr const char* kSqlPgLock = "SELECT pg_advisory_xact_lock(hashtextextended($1::text, 4802))";

// `open` open incidents of tenant t, category c, each with a key of its own; then reports of which
// every other names a stored key (a bump) and the rest a new one (an insert).
void run_incidents(const char* name, const BackendDispatch& b, Raw& raw, const Dialect& d, long open, long ops) {
  using namespace quarn;
  const std::string t = d.table("incident_records");
  raw.script("DELETE FROM " + t);
  const std::string ts = d.time(at(0));
  if (d.pg) {
    raw.script("INSERT INTO " + t + " (incident_id, tenant_id, severity, category, title, correlation_keys, state, "
             "first_seen_at, last_seen_at, dizoziz_row_hash) SELECT ('00000001-0000-4000-8000-' || lpad(i::text, 12, "
             "'0'))::uuid, 't', 'info', 'c', 'x', jsonb_build_array('k-' || i), 'open', '" + ts + "', '" + ts +
             "', 'h' FROM generate_series(0, " + std::to_string(open - 1) + ") i");
  } else {
    raw.script("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(open - 1) +
             ") INSERT INTO " + t + " (incident_id, tenant_id, severity, category, title, correlation_keys, state, "
             "first_seen_at, last_seen_at, dizoziz_row_hash, created_at) SELECT printf('00000001-0000-4000-8000-%012d', "
             "i), 't', 'info', 'c', 'x', json_array('k-' || i), 'open', '" + ts + "', '" + ts + "', 'h', '" + ts +
             "' FROM n");
  }
  if (d.pg) raw.script("ANALYZE");
  const auto key = [&](long i, const char* side) {
    return i % 2 == 0 ? "k-" + std::to_string((i / 2) % open) : std::string("new-") + side + "-" + std::to_string(i);
  };
  const std::string probe = probe_sql(d), bump = bump_sql(d);
  const std::string insert = "INSERT INTO " + t + " (incident_id, tenant_id, severity, category, title, "
                             "correlation_keys, state, first_seen_at, last_seen_at, occurrences, dizoziz_row_hash) "
                             "VALUES (" + d.p(1) + ", 't', 'info', 'c', 'x', " + d.p(2) + ", 'open', " + d.p(3) + ", " +
                             d.p(3) + ", 1, " + d.p(4) + ")";
  const std::string what = "incident_record of " + std::to_string(open) + " open";
  report(name, what.c_str(), alternate(ops, [&](long i) {
    incidents::Incident inc;
    inc.incident_id = incident_uuid(i, 2);
    inc.tenant_id = "t";
    inc.category = "c";
    inc.title = "x";
    inc.correlation_keys = {key(i, "e")};
    inc.first_seen_at = at(i);
    inc.last_seen_at = at(i);
    require(engine::with_store<incidents::Store>(b, [&](auto& s) { return s.record(inc); }).has_value(), "incident record");
  }, [&](long i) {
    const std::string k = key(i, "r"), id_text = incident_uuid(i, 3), now = d.time(at(i));
    raw.begin();
    if (d.pg) raw.run(kSqlPgLock, {lock_text("t", "c")});
    const std::string keys_json = "[\"" + k + "\"]";
    std::string found;
    if (raw.run(probe, {"t", "c", keys_json}, -1, 0, nullptr, &found) > 0) {
      raw.run(bump, {found, now});
    } else {
      raw.run(insert, {id_text, keys_json, now, id_text});
    }
    raw.commit();
  }, raw));
  // The key lookup of a stored key (each names one incident), beside the same statement raw.
  const std::string lookup =
      d.pg ? "SELECT incident_id, severity, category, state, last_seen_at FROM " + t + " WHERE tenant_id = $1 AND "
                 "correlation_keys ? $2 ORDER BY last_seen_at DESC, incident_id DESC"
           : "SELECT ir.incident_id, ir.severity, ir.category, ir.state, ir.last_seen_at FROM "
                 "quarnvorn_incident_correlation_keys AS k CROSS JOIN " + t + " AS ir WHERE k.tenant_id = ?1 AND "
                 "k.correlation_key = ?2 AND ir.incident_id = k.incident_id AND ir.tenant_id = ?1 "
                 "ORDER BY ir.last_seen_at DESC, ir.incident_id DESC";
  const std::string correlate = "incident_correlate of " + std::to_string(open) + " open";
  report(name, correlate.c_str(), alternate(ops, [&](long i) {
    const std::string k = "k-" + std::to_string((i * 7919) % open);
    auto refs = engine::with_store<incidents::Store>(b, [&](auto& s) { return s.correlate("t", k); });
    require(refs.has_value() && !refs->empty(), "incident correlate");
  }, [&](long i) {
    const std::string k = "k-" + std::to_string((i * 7919) % open);
    require(raw.run(lookup, {"t", k}) > 0, "raw correlate");
  }, raw));
}

// 250 open incidents, one for each of 5 tenants x 50 keys, over a history of `closed` resolved and
// closed incidents of the same tenants, keys and category (each key in closed / 250 of them).
// Every report names the key of an open incident, so each is a probe and a bump; the probe reads
// only the open and investigating incidents sharing the key, so its cost is the same over either
// history.
void run_incident_history(const char* name, const BackendDispatch& b, Raw& raw, const Dialect& d, long closed,
                          long ops) {
  using namespace quarn;
  constexpr long kLive = 250;
  const std::string t = d.table("incident_records"), ts = d.time(at(0)), rows = std::to_string(kLive + closed - 1);
  raw.script("DELETE FROM " + t);
  if (d.pg) {
    raw.script("INSERT INTO " + t + " (incident_id, tenant_id, severity, category, title, correlation_keys, state, "
             "first_seen_at, last_seen_at, dizoziz_row_hash) SELECT ('00000004-0000-4000-8000-' || lpad(i::text, 12, "
             "'0'))::uuid, 'h' || (i / 50 % 5), 'info', 'c', 'x', jsonb_build_array('k-' || (i % 50)), CASE WHEN i < " +
             std::to_string(kLive) + " THEN 'open' WHEN i % 2 = 0 THEN 'resolved' ELSE 'closed' END, '" + ts + "', '" +
             ts + "', 'h' FROM generate_series(0, " + rows + ") i");
    raw.script("ANALYZE");
  } else {
    raw.script("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + rows + ") INSERT INTO " +
             t + " (incident_id, tenant_id, severity, category, title, correlation_keys, state, first_seen_at, "
             "last_seen_at, dizoziz_row_hash, created_at) SELECT printf('00000004-0000-4000-8000-%012d', i), 'h' || "
             "(i / 50 % 5), 'info', 'c', 'x', json_array('k-' || (i % 50)), CASE WHEN i < " + std::to_string(kLive) +
             " THEN 'open' WHEN i % 2 = 0 THEN 'resolved' ELSE 'closed' END, '" + ts + "', '" + ts + "', 'h', '" + ts +
             "' FROM n");
  }
  // Report i names the key of live incident (i * 7919) % 250.
  const auto tenant = [](long i) { return "h" + std::to_string((i * 7919) % kLive / 50 % 5); };
  const auto key = [](long i) { return "k-" + std::to_string((i * 7919) % kLive % 50); };
  const std::string probe = probe_sql(d), bump = bump_sql(d);
  const std::string what = "incident_record over " + std::to_string(closed) + " closed";
  report(name, what.c_str(), alternate(ops, [&](long i) {
    incidents::Incident inc;
    inc.incident_id = incident_uuid(i, 5);
    inc.tenant_id = tenant(i);
    inc.category = "c";
    inc.title = "x";
    inc.correlation_keys = {key(i)};
    inc.first_seen_at = at(i);
    inc.last_seen_at = at(i);
    auto id = engine::with_store<incidents::Store>(b, [&](auto& s) { return s.record(inc); });
    require(id.has_value() && id->starts_with("00000004-"), "incident record over history");
  }, [&](long i) {
    const std::string tn = tenant(i), keys_json = "[\"" + key(i) + "\"]";
    raw.begin();
    if (d.pg) raw.run(kSqlPgLock, {lock_text(tn, "c")});
    std::string found;
    require(raw.run(probe, {tn, "c", keys_json}, -1, 0, nullptr, &found) > 0, "raw probe over history");
    raw.run(bump, {found, d.time(at(i))});
    raw.commit();
  }, raw));
}

void run_all(const char* name, const BackendDispatch& b, Raw& raw, const Dialect& d, long ops) {
  run_writes(name, b, raw, d, ops);
  run_listings(name, b, raw, d, 1000);
  run_listings(name, b, raw, d, 200000);
  run_incidents(name, b, raw, d, 1000, ops);
  run_incidents(name, b, raw, d, 100000, ops / 10 + 1);
  run_incident_history(name, b, raw, d, 1000, ops);
  run_incident_history(name, b, raw, d, 100000, ops);
}

}  // namespace

int main(int argc, char** argv) {
  const long ops = argc > 1 ? std::atol(argv[1]) : 300;
  // With the shadow checks on, every listed row is also decoded and written a second time.
  std::printf("bench_tickets_incidents (%s build, shadow checks %s)\n", QUARN_BENCH_BUILD_TYPE,
              quarn::shadow::kEnabled ? "on" : "off");
  if (auto s = quarn::bench::ScratchSqlite::open("bench_tickets_incidents")) {
    SqliteRaw raw(s->handle);
    run_all("sqlite", s->dispatch, raw, Dialect{false}, ops);
  } else {
    return 1;
  }
  if (const char* dsn = std::getenv("QUARN_TEST_PG_DSN")) {
    auto s = quarn::bench::ScratchPg::open("bench_tickets_incidents", dsn);
    if (!s) return 1;
    PgRaw raw(s->conn);
    s->exec("DELETE FROM quarnvorn.tickets; DELETE FROM quarnvorn.service_correlations");
    run_all("postgres", s->dispatch, raw, Dialect{true}, ops);
    s->exec("DELETE FROM quarnvorn.tickets; DELETE FROM quarnvorn.service_correlations");
  } else {
    std::printf("postgres: set QUARN_TEST_PG_DSN to measure PostgreSQL too\n");
  }
  return 0;
}
