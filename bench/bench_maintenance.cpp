// Retention and the archive beside their bound, in the same run: run_retention deleting half of a
// table of `rows` rows beside the bare DELETE of the same rows (on SQLite the bound compares the
// stored text directly; the engine reads each time through quarn_instant_micros, which keeps the
// microseconds, and the julianday() form of the same DELETE is printed as a third figure), and the
// archive of `rows`/20 expired rows per module (telemetry, the secrets access log, closed incidents,
// federation keys) beside the four bare DELETEs of the same rows, the one of the keys with the same
// check that no other row names the key (that check is the rule, not the engine's overhead). Every
// figure is one run of each side on freshly seeded tables, the sides taking turns over three
// rounds, the medians printed. Never asserts timings.
//
//   bench_maintenance [rows]   SQLite in a temporary WAL file; QUARN_TEST_PG_DSN adds PostgreSQL.
//                              rows defaults to 2000000 (the 2*10^6, so 10^5 expired rows
//                              per archived module); use less on a laptop.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/backend.hpp"
#include "maintenance/rules.hpp"
#include "maintenance/store.hpp"
#include "store_bench.hpp"

namespace {

using quarn::engine::BackendDispatch;
using quarn::bench::Raw;
using quarn::bench::report;
using Clock = std::chrono::steady_clock;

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

struct Dialect {
  const char* name;
  std::string table, create, seed_prefix, bare_delete, julianday_delete;
  std::function<std::string(long rows)> seed;
  std::string cutoff_text;  // the bare DELETE's bound: half the rows are older
  // The archive: one script seeding `rows` expired rows in each archived module's table, and the
  // four bare DELETEs that remove them.
  std::function<std::string(long rows)> seed_expired;
  std::vector<std::string> bare_archive;
};

// Rows i = 0 .. rows-1 at one second apart from 2026-01-01; the cutoff lies at rows/2.
Dialect sqlite_dialect() {
  Dialect d;
  d.name = "sqlite";
  d.table = "bench_retention";
  d.create = "CREATE TABLE IF NOT EXISTS bench_retention (id INTEGER PRIMARY KEY, ts TEXT NOT NULL)";
  d.seed = [](long rows) {
    return "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows - 1) +
           ") INSERT INTO bench_retention (id, ts) SELECT i, strftime('%Y-%m-%dT%H:%M:%S.000000Z', 1767225600 + i, "
           "'unixepoch') FROM n";
  };
  d.bare_delete = "DELETE FROM bench_retention WHERE ts < ?1";
  d.julianday_delete = "DELETE FROM bench_retention WHERE julianday(ts) < julianday(?1)";
  d.seed_expired = [](long rows) {
    const std::string n = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(rows - 1) + ") ";
    const std::string at = "'2020-01-01T00:00:00.000000Z'";
    return n +
           "INSERT INTO quarngraph_telemetry_metrics (metric_id, metric_name, tenant_id, value, observed_at, "
           "expires_at, created_at) SELECT 'm' || i, 'm', 't', 1, " + at + ", " + at + ", " + at + " FROM n; " + n +
           "INSERT INTO quarnvorn_secrets_access_log (accessor, operation, success, created_at) SELECT 'a', "
           "'retrieve', 1, " + at + " FROM n; " + n +
           "INSERT INTO quarnvorn_incident_records (incident_id, tenant_id, severity, category, title, state, "
           "first_seen_at, last_seen_at, dizoziz_row_hash, created_at) SELECT 'i' || i, 't', 'info', 'c', 'x', "
           "'closed', " + at + ", " + at + ", 'h', " + at + " FROM n; " + n +
           "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
           "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
           "scrub_key_id, scrub_timestamp, dizoziz_row_hash) SELECT 'k' || i, 'AA==', 'hybrid', 'agent', 'r', " +
           at + ", " + at + ", '{}', X'00', 's', 'k' || i, " + at + ", 'h' FROM n";
  };
  const std::string cutoff = "'2021-01-01T00:00:00.000000Z'";
  d.bare_archive = {
      "DELETE FROM quarngraph_telemetry_metrics WHERE expires_at < " + cutoff,
      "DELETE FROM quarnvorn_secrets_access_log WHERE created_at < " + cutoff,
      "DELETE FROM quarnvorn_incident_records WHERE state = 'closed' AND last_seen_at < " + cutoff,
      "DELETE FROM federation_keys AS k WHERE valid_until IS NOT NULL AND valid_until < " + cutoff +
          quarn::maintenance::unreferenced_key_condition(""),
  };
  return d;
}

Dialect pg_dialect() {
  Dialect d;
  d.name = "postgres";
  d.table = "public.bench_retention";
  d.create = "CREATE TABLE IF NOT EXISTS public.bench_retention (id BIGINT PRIMARY KEY, ts TIMESTAMPTZ NOT NULL)";
  d.seed = [](long rows) {
    return "INSERT INTO public.bench_retention (id, ts) SELECT i, to_timestamp(1767225600 + i) FROM generate_series(0, " +
           std::to_string(rows - 1) + ") i";
  };
  d.bare_delete = "DELETE FROM public.bench_retention WHERE ts < $1::timestamptz";
  d.seed_expired = [](long rows) {
    const std::string n = " FROM generate_series(0, " + std::to_string(rows - 1) + ") i; ";
    const std::string at = "'2020-01-01T00:00:00Z'";
    return "INSERT INTO quarngraph.telemetry_metrics (metric_id, metric_name, tenant_id, value, observed_at, "
           "expires_at, created_at) SELECT md5('m' || i)::uuid, 'm', 't', 1, " + at + ", " + at + ", " + at + n +
           "INSERT INTO quarnvorn_secrets.access_log (accessor, operation, success, created_at) SELECT 'a', "
           "'retrieve', true, " + at + n +
           "INSERT INTO quarnvorn.incident_records (incident_id, tenant_id, severity, category, title, state, "
           "first_seen_at, last_seen_at, dizoziz_row_hash, created_at) SELECT md5('i' || i)::uuid, 't', 'info', "
           "'c', 'x', 'closed', " + at + ", " + at + ", 'h', " + at + n +
           "INSERT INTO quarnvorn.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
           "identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
           "scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash) SELECT 'k' || i, 'AA==', "
           "'hybrid', 'agent', 'r', " + at + ", " + at + ", '{}', '\\x00'::bytea, 's', 'k' || i, " + at + ", 'h'" + n;
  };
  const std::string cutoff = "'2021-01-01T00:00:00Z'::timestamptz";
  d.bare_archive = {
      "DELETE FROM quarngraph.telemetry_metrics WHERE expires_at < " + cutoff,
      "DELETE FROM quarnvorn_secrets.access_log WHERE created_at < " + cutoff,
      "DELETE FROM quarnvorn.incident_records WHERE state = 'closed' AND last_seen_at < " + cutoff,
      "DELETE FROM quarnvorn.federation_keys AS k WHERE valid_until IS NOT NULL AND valid_until < " + cutoff +
          quarn::maintenance::unreferenced_key_condition("quarnvorn."),
  };
  return d;
}

std::string iso(long seconds) {
  const std::time_t t = 1767225600 + seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000000Z", &tm);
  return buf;
}

// The archive with its default windows (every seeded row is years past them) beside the four bare
// DELETEs; each side starts from the same freshly seeded tables.
void run_archive(const BackendDispatch& b, Raw& raw, const Dialect& d, long per_module) {
  namespace m = quarn::maintenance;
  if (per_module < 1) return;
  const auto reseed = [&] {
    for (const auto& del : d.bare_archive) raw.script(del);
    raw.script(d.seed_expired(per_module));
  };
  const auto archive = [&] {
    auto r = quarn::engine::with_store<m::Store>(b, [](auto& s) { return s.archive(std::nullopt); });
    require(r && r->total_removed == 4 * static_cast<std::uint64_t>(per_module), "archive_expired");
  };
  const auto bare = [&] {
    for (const auto& del : d.bare_archive) raw.script(del);
  };
  std::vector<double> ours, bound;
  for (int round = 0; round < 3; ++round) {
    if (round % 2 == 0) {
      reseed();
      ours.push_back(timed(archive));
      reseed();
      bound.push_back(timed(bare));
    } else {
      reseed();
      bound.push_back(timed(bare));
      reseed();
      ours.push_back(timed(archive));
    }
  }
  report(d.name, "archive of " + std::to_string(per_module) + " expired rows x 4 modules", median(ours),
         median(bound), ">= 0.7x");
}

void run_all(const BackendDispatch& b, Raw& raw, const Dialect& d, long rows) {
  namespace m = quarn::maintenance;
  raw.script(d.create);
  const long half = rows / 2;
  // now - min_keep_secs = the instant of row `half`: rows 0 .. half-1 go.
  const long keep = 3600;
  const quarn::json::Timestamp now{1767225600 + half + keep, 0};
  require(static_cast<bool>(quarn::engine::with_store<m::Store>(b, [&](auto& s) {
            return s.put_policy(d.table, static_cast<std::uint64_t>(keep), "ts", std::nullopt, std::nullopt, 86400);
          })),
          "set_retention");
  std::vector<double> ours, bound, jd;
  for (int round = 0; round < 3; ++round) {
    raw.script("DELETE FROM " + d.table);
    raw.script(d.seed(rows));
    const auto run = [&] {
      auto r = quarn::engine::with_store<m::Store>(b, [&](auto& s) { return s.run(now); });
      require(r && r->size() == 1 && (*r)[0].rows_deleted == static_cast<std::uint64_t>(half), "run_retention");
    };
    const auto bare = [&] { raw.run(d.bare_delete, {iso(half)}); };
    if (round % 2 == 0) {
      ours.push_back(timed(run));
      raw.script(d.seed(half));  // put the deleted half back
      bound.push_back(timed(bare));
    } else {
      bound.push_back(timed(bare));
      raw.script(d.seed(half));
      ours.push_back(timed(run));
    }
    if (!d.julianday_delete.empty()) {
      raw.script(d.seed(half));
      jd.push_back(timed([&] { raw.run(d.julianday_delete, {iso(half)}); }));
    }
  }
  const std::string what = "run_retention deleting " + std::to_string(half) + " of " + std::to_string(rows);
  report(d.name, what, median(ours), median(bound), ">= 0.7x");
  if (!jd.empty()) report(d.name, "  (julianday() form of the same DELETE)", median(jd), median(bound), "information");
  run_archive(b, raw, d, rows / 20);
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 2000000;
  return quarn::bench::run_on_scratch_backends(
      "bench_maintenance", [&](const BackendDispatch& b, Raw& raw) { run_all(b, raw, sqlite_dialect(), rows); },
      [&](const BackendDispatch& b, Raw& raw) { run_all(b, raw, pg_dialect(), rows); });
}
