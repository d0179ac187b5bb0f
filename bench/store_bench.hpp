// What the store benchmarks that set a store beside its raw bound share: the time of one call, the
// report line of a figure beside its bound, numbered UUID texts, and the run on a scratch SQLite
// file and (when QUARN_BENCH_PG_DSN or QUARN_TEST_PG_DSN is set) on PostgreSQL, in a scratch database.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "raw_statements.hpp"
#include "scratch_backends.hpp"

namespace quarn::bench {

// Seconds per call of f(0) .. f(n - 1).
inline double per_call(long n, const std::function<void(long)>& f) {
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(n);
}

// One line: calls per second of the store and of its bound, and the store's share of the bound.
inline void report(const char* backend, const std::string& what, double ours, double bound, const char* goal) {
  std::printf("%-8s %-44s engine %10.1f /s  bound %10.1f /s  ratio %.2fx (goal %s)\n", backend, what.c_str(),
              1.0 / ours, 1.0 / bound, bound / ours, goal);
}

// The i-th id of a family of ids, the family's number in the first group.
inline std::string uuid_of(long i, int kind) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012ld", kind, i);
  return buf;
}

// The body of a benchmark's main: prints its name and build, runs on_sqlite(dispatch, raw) on a
// scratch SQLite file, then on_pg(dispatch, raw) in a scratch database of the PostgreSQL server that
// QUARN_BENCH_PG_DSN or QUARN_TEST_PG_DSN names.
// Answers the process's exit status.
template <class OnSqlite, class OnPg>
int run_on_scratch_backends(const char* bench, OnSqlite on_sqlite, OnPg on_pg) {
  std::printf("%s (%s build)\n", bench, QUARN_BENCH_BUILD_TYPE);
  auto sqlite = ScratchSqlite::open(bench);
  if (!sqlite) return 1;
  {
    // The raw statements are finalized before the connection closes.
    SqliteRaw raw(sqlite->handle);
    on_sqlite(sqlite->dispatch, raw);
  }
  // PostgreSQL in a fresh database of its own, dropped afterwards: the engine migrates it before
  // any raw statement runs, and no row left in the server's database by tests or another
  // benchmark (a vote on a contribution, an attestation on an event) can make a clean-up fail.
  int status = 0;
  with_scratch_pg_database(std::string(bench) + "_", [&](const std::string& dsn) {
    auto pg = ScratchPg::open(bench, dsn.c_str());
    if (!pg) {
      status = 1;
      return;
    }
    // The baseline runs on the engine's own server session (ScratchPg::engine_session).
    PGconn* session = pg->engine_session();
    if (!session) {
      std::fprintf(stderr, "%s: no pooled PostgreSQL client\n", bench);
      status = 1;
      return;
    }
    std::printf("postgres: raw statements on the engine's own server session\n");
    PgRaw raw(session);
    on_pg(pg->dispatch, raw);
  });
  return status;
}

}  // namespace quarn::bench
