// The retention run and the archive beside their raw bound, at two table sizes in one run, so the
// figures show how each grows with the table.
//
//   retention: run_retention deleting the same 100 expired rows from an indexed table of `rows`
//     rows, beside the DELETE a user would write (`WHERE ts < ?`, the cutoff as the column's own
//     text on SQLite, a timestamptz on PostgreSQL). The 100 rows lie one second apart before the
//     cutoff, the others one minute apart after it. After each side the 100 rows are put back.
//   archive: maintenance_archive_expired with nothing to expire, beside the four bare DELETEs of the
//     same cutoffs. The telemetry metrics and the secrets access log (the two modules whose time
//     column has an index of its own) hold `rows` rows each: metrics expiring from two days ahead on,
//     access-log rows written within the last 28 days. Closed incidents and federation keys hold ten
//     rows each: their time columns have no index on either backend, so their DELETE reads the
//     whole table whoever writes it.
//
// On PostgreSQL the tables are analysed after seeding, as autovacuum would; SQLite gets no
// statistics (the engine gathers none outside maintain's ANALYZE), so its plans are those of a
// database never analysed. The sides take turns (engine first in even rounds, raw first in odd
// ones); each figure is the median of the rounds. Never asserts timings.
//
//   bench_maintenance [--rounds N] [--sizes A,B]   default: 9 rounds at 1000 and 100000 rows
//   SQLite in a scratch WAL file; QUARN_BENCH_PG_DSN or QUARN_TEST_PG_DSN adds PostgreSQL.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "engine/backend.hpp"
#include "maintenance/rules.hpp"
#include "maintenance/store.hpp"
#include "store_bench.hpp"

namespace {

using quarn::bench::Raw;
using quarn::bench::RawArg;
using quarn::engine::BackendDispatch;
using Clock = std::chrono::steady_clock;

constexpr long kExpired = 100;
constexpr std::int64_t kCutoff = 1767258000;  // 2026-01-01T09:00:00Z
constexpr std::int64_t kKeep = 3600;

int g_rounds = 9;
std::vector<long> g_sizes = {1000, 100000};

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_maintenance: %s failed\n", what);
    std::exit(1);
  }
}

double timed(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string iso(std::int64_t seconds) {
  const std::time_t t = seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000Z", &tm);
  return buf;
}

struct Dialect {
  const char* name;
  bool sqlite;
  std::string table;
  std::string create;
  // Rows [from, to) of the retention table: row i at kCutoff - kExpired + i seconds for i below
  // kExpired, else one minute apart after the cutoff.
  std::function<std::string(long from, long to)> seed;
  std::string bare_delete;
  std::string telemetry, access_log, incidents, keys;
  std::function<std::string(long rows)> seed_archive;
  std::vector<std::string> bare_archive;
};

std::string series_sqlite(long from, long to) {
  return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(to - 1) + ") ";
}

Dialect sqlite_dialect() {
  Dialect d;
  d.name = "sqlite";
  d.sqlite = true;
  d.table = "bench_retention";
  d.create =
      "CREATE TABLE IF NOT EXISTS bench_retention (id INTEGER PRIMARY KEY, ts TEXT NOT NULL); "
      "CREATE INDEX IF NOT EXISTS bench_retention_ts ON bench_retention (ts)";
  d.seed = [](long from, long to) {
    const std::string at = "CASE WHEN i < " + std::to_string(kExpired) + " THEN " +
                           std::to_string(kCutoff - kExpired) + " + i ELSE " + std::to_string(kCutoff) + " + 60 * (i - " +
                           std::to_string(kExpired - 1) + ") END";
    return series_sqlite(from, to) +
           "INSERT INTO bench_retention (id, ts) SELECT i, strftime('%Y-%m-%dT%H:%M:%S.000000Z', " + at +
           ", 'unixepoch') FROM n";
  };
  d.bare_delete = "DELETE FROM bench_retention WHERE ts < ?1";
  d.seed_archive = [](long rows) {
    const std::string n = series_sqlite(0, rows);
    const std::string ten = series_sqlite(0, 10);
    return n +
           "INSERT INTO quarngraph_telemetry_metrics (metric_id, metric_name, tenant_id, value, observed_at, "
           "expires_at, created_at) SELECT 'm' || i, 'm', 't', 1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
           "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+2 days', '+' || i || ' seconds'), "
           "strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM n; " + n +
           "INSERT INTO quarnvorn_secrets_access_log (accessor, operation, success, created_at) SELECT 'a', "
           "'retrieve', 1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (i % 2419200) || ' seconds') FROM n; " +
           ten +
           "INSERT INTO quarnvorn_incident_records (incident_id, tenant_id, severity, category, title, state, "
           "first_seen_at, last_seen_at, dizoziz_row_hash, created_at) SELECT 'i' || i, 't', 'info', 'c', 'x', "
           "'closed', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 'h', "
           "strftime('%Y-%m-%dT%H:%M:%fZ', 'now') FROM n; " + ten +
           "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
           "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
           "scrub_key_id, scrub_timestamp, dizoziz_row_hash) SELECT 'k' || i, 'AA==', 'hybrid', 'agent', 'r', "
           "'2020-01-01T00:00:00Z', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+1 year'), '{}', X'00', 's', 'k' || i, "
           "'2020-01-01T00:00:00Z', 'h' FROM n";
  };
  const std::string now = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";
  const auto before = [](const char* secs) {
    return "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-" + std::string(secs) + " seconds')";
  };
  d.bare_archive = {
      "DELETE FROM quarngraph_telemetry_metrics WHERE expires_at < " + now,
      "DELETE FROM quarnvorn_secrets_access_log WHERE created_at < " + before("2592000"),
      "DELETE FROM quarnvorn_incident_records WHERE state = 'closed' AND last_seen_at < " + before("7776000"),
      "DELETE FROM federation_keys AS k WHERE valid_until IS NOT NULL AND valid_until < " + before("15552000") +
          quarn::maintenance::unreferenced_key_condition(""),
  };
  d.telemetry = "quarngraph_telemetry_metrics";
  d.access_log = "quarnvorn_secrets_access_log";
  d.incidents = "quarnvorn_incident_records";
  d.keys = "federation_keys";
  return d;
}

Dialect pg_dialect() {
  Dialect d;
  d.name = "postgres";
  d.sqlite = false;
  d.table = "public.bench_retention";
  d.create =
      "CREATE TABLE IF NOT EXISTS public.bench_retention (id BIGINT PRIMARY KEY, ts TIMESTAMPTZ NOT NULL); "
      "CREATE INDEX IF NOT EXISTS bench_retention_ts ON public.bench_retention (ts)";
  d.seed = [](long from, long to) {
    return "INSERT INTO public.bench_retention (id, ts) SELECT i, to_timestamp(CASE WHEN i < " +
           std::to_string(kExpired) + " THEN " + std::to_string(kCutoff - kExpired) + " + i ELSE " +
           std::to_string(kCutoff) + " + 60 * (i - " + std::to_string(kExpired - 1) + ") END) FROM generate_series(" +
           std::to_string(from) + ", " + std::to_string(to - 1) + ") i";
  };
  d.bare_delete = "DELETE FROM public.bench_retention WHERE ts < $1::timestamptz";
  d.seed_archive = [](long rows) {
    const std::string n = " FROM generate_series(0, " + std::to_string(rows - 1) + ") i; ";
    const std::string ten = " FROM generate_series(0, 9) i; ";
    return "INSERT INTO quarngraph.telemetry_metrics (metric_id, metric_name, tenant_id, value, observed_at, "
           "expires_at, created_at) SELECT md5('m' || i)::uuid, 'm', 't', 1, now(), now() + interval '2 days' + "
           "i * interval '1 second', now()" + n +
           "INSERT INTO quarnvorn_secrets.access_log (accessor, operation, success, created_at) SELECT 'a', "
           "'retrieve', true, now() - (i % 2419200) * interval '1 second'" + n +
           "INSERT INTO quarnvorn.incident_records (incident_id, tenant_id, severity, category, title, state, "
           "first_seen_at, last_seen_at, dizoziz_row_hash, created_at) SELECT md5('i' || i)::uuid, 't', 'info', "
           "'c', 'x', 'closed', now(), now(), 'h', now()" + ten +
           "INSERT INTO quarnvorn.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
           "identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
           "scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash) SELECT 'k' || i, 'AA==', "
           "'hybrid', 'agent', 'r', '2020-01-01T00:00:00Z', now() + interval '1 year', '{}', '\\x00'::bytea, 's', "
           "'k' || i, '2020-01-01T00:00:00Z', 'h'" + ten;
  };
  d.bare_archive = {
      "DELETE FROM quarngraph.telemetry_metrics WHERE expires_at < NOW()",
      "DELETE FROM quarnvorn_secrets.access_log WHERE created_at < NOW() - interval '2592000 seconds'",
      "DELETE FROM quarnvorn.incident_records WHERE state = 'closed' AND last_seen_at < NOW() - "
      "interval '7776000 seconds'",
      "DELETE FROM quarnvorn.federation_keys AS k WHERE valid_until IS NOT NULL AND valid_until < NOW() - "
      "interval '15552000 seconds'" + quarn::maintenance::unreferenced_key_condition("quarnvorn."),
  };
  d.telemetry = "quarngraph.telemetry_metrics";
  d.access_log = "quarnvorn_secrets.access_log";
  d.incidents = "quarnvorn.incident_records";
  d.keys = "quarnvorn.federation_keys";
  return d;
}

struct Figure {
  double engine = 0, bound = 0;
};

void line(const Dialect& d, const std::string& what, const Figure& f) {
  std::printf("%-8s %-52s engine %9.3f ms  bound %9.3f ms  engine/bound %7.2fx\n", d.name, what.c_str(),
              f.engine * 1e3, f.bound * 1e3, f.engine / f.bound);
}

void growth(const Dialect& d, const char* what, const Figure& small, const Figure& large) {
  std::printf("%-8s %-52s engine x%.2f  bound x%.2f  (%ld -> %ld rows)\n", d.name, what, large.engine / small.engine,
              large.bound / small.bound, g_sizes.front(), g_sizes.back());
}

// The two sides in turns over the rounds; `reset` runs untimed after each side.
Figure alternate(const std::function<void()>& engine, const std::function<void()>& bound,
                 const std::function<void()>& reset) {
  std::vector<double> ours, raw;
  for (int round = 0; round < g_rounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool engine_side = (round % 2 == 0) == (side == 0);
      (engine_side ? ours : raw).push_back(timed(engine_side ? engine : bound));
      reset();
    }
  }
  return Figure{median(ours), median(raw)};
}

Figure retention_at(const BackendDispatch& b, Raw& raw, const Dialect& d, long rows) {
  namespace m = quarn::maintenance;
  raw.script("DELETE FROM " + d.table);
  raw.script(d.seed(0, rows));
  // PostgreSQL's autovacuum would have analysed the table by now; SQLite gathers no statistics.
  if (!d.sqlite) raw.script("VACUUM ANALYZE " + d.table);
  const quarn::json::Timestamp now{kCutoff + kKeep, 0};
  const std::string cutoff = iso(kCutoff);
  const auto engine = [&] {
    auto r = quarn::engine::with_store<m::Store>(b, [&](auto& s) { return s.run(now); });
    require(r && r->size() == 1 && (*r)[0].rows_deleted == static_cast<std::uint64_t>(kExpired), "run_retention");
  };
  const auto bound = [&] { raw.run(d.bare_delete, {RawArg(cutoff)}); };
  const auto reset = [&] { raw.script(d.seed(0, kExpired)); };
  return alternate(engine, bound, reset);
}

Figure archive_at(const BackendDispatch& b, Raw& raw, const Dialect& d, long rows) {
  namespace m = quarn::maintenance;
  for (const std::string* t : {&d.telemetry, &d.access_log, &d.incidents, &d.keys}) raw.script("DELETE FROM " + *t);
  raw.script(d.seed_archive(rows));
  if (!d.sqlite) raw.script("VACUUM ANALYZE");
  const auto engine = [&] {
    auto r = quarn::engine::with_store<m::Store>(b, [](auto& s) { return s.archive(std::nullopt); });
    require(r && r->total_removed == 0, "archive_expired");
  };
  const auto bound = [&] {
    for (const auto& del : d.bare_archive) raw.run(del, {});
  };
  return alternate(engine, bound, [] {});
}

void run_all(const BackendDispatch& b, Raw& raw, const Dialect& d) {
  namespace m = quarn::maintenance;
  raw.script(d.create);
  require(static_cast<bool>(quarn::engine::with_store<m::Store>(b, [&](auto& s) {
            return s.put_policy(d.table, static_cast<std::uint64_t>(kKeep), "ts", std::nullopt, std::nullopt, 86400);
          })),
          "set_retention");
  std::vector<Figure> retention, archive;
  for (long rows : g_sizes) {
    retention.push_back(retention_at(b, raw, d, rows));
    line(d, "run_retention, 100 expired of " + std::to_string(rows), retention.back());
  }
  for (long rows : g_sizes) {
    archive.push_back(archive_at(b, raw, d, rows));
    line(d, "archive, nothing expired, " + std::to_string(rows) + " rows x 2 modules", archive.back());
  }
  growth(d, "growth of run_retention", retention.front(), retention.back());
  growth(d, "growth of the archive", archive.front(), archive.back());
}

void usage() {
  std::printf(
      "bench_maintenance [--rounds N] [--sizes A,B]\n"
      "  The retention run deleting 100 expired rows of an indexed table, and the archive with nothing to\n"
      "  expire, each beside the raw SQL a user would write, at two table sizes (default 1000 and 100000\n"
      "  rows, 9 rounds, the sides alternating), on SQLite and, with QUARN_BENCH_PG_DSN or\n"
      "  QUARN_TEST_PG_DSN, on PostgreSQL. Prints the medians and their growth between the sizes.\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage();
      return 0;
    }
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      g_rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--sizes") == 0 && i + 1 < argc) {
      const char* text = argv[++i];
      const char* comma = std::strchr(text, ',');
      require(comma != nullptr, "--sizes A,B");
      g_sizes = {std::max(kExpired + 1, std::atol(text)), std::max(kExpired + 1, std::atol(comma + 1))};
    } else {
      usage();
      return 2;
    }
  }
  return quarn::bench::run_on_scratch_backends(
      "bench_maintenance", [&](const BackendDispatch& b, Raw& raw) { run_all(b, raw, sqlite_dialect()); },
      [&](const BackendDispatch& b, Raw& raw) { run_all(b, raw, pg_dialect()); });
}
