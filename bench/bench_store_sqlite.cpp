// SQLite statement round trip: through the store layer (lease, cached statement, bind, step,
// typed read) and through a store session (lock, one()), against a raw sqlite3_step loop on the
// same database, in the same run. Prints ns/op for each and the ratios to the raw loop (goal: at
// most 1.2x). Never asserts timings.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sqlite3.h>

#include "store/sqlite/backend.hpp"
#include "store/sqlite/session.hpp"
#include "build_type.hpp"

namespace {

using quarn::store::SqliteBackend;
using quarn::store::SqliteRow;

constexpr const char* kQuery = "SELECT v FROM bench_kv WHERE k = ?1";
constexpr int kRows = 1024;

double ns_per_op(std::chrono::steady_clock::duration d, long ops) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / static_cast<double>(ops);
}

// Through the store layer, the way a store body reads one value.
double store_layer(SqliteBackend& backend, long ops, std::int64_t& sink) {
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < ops; ++i) {
    auto lease = backend.lock();
    if (!lease) std::abort();
    auto v = lease->query_one(kQuery, [](SqliteRow& row) { return row.i64(0); }, static_cast<std::int64_t>(i % kRows));
    if (!v) std::abort();
    sink += *v;
  }
  return ns_per_op(std::chrono::steady_clock::now() - start, ops);
}

// Through a store session, the way a converted store body reads one value.
double session_layer(SqliteBackend& backend, long ops, std::int64_t& sink) {
  using Session = quarn::store::SqliteSession<std::string>;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < ops; ++i) {
    auto session = Session::lock(backend, "bench");
    if (!session) std::abort();
    auto v = session->one(
        quarn::store::StepNames::same("bench"), kQuery, [](SqliteRow& row) { return row.i64(0); },
        static_cast<std::int64_t>(i % kRows));
    if (!v || !*v) std::abort();
    sink += **v;
  }
  return ns_per_op(std::chrono::steady_clock::now() - start, ops);
}

// The floor: one statement prepared up front, reset/bind/step/column by hand.
double raw_loop(sqlite3* db, long ops, std::int64_t& sink) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, kQuery, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) std::abort();
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < ops; ++i) {
    sqlite3_bind_int64(stmt, 1, i % kRows);
    if (sqlite3_step(stmt) != SQLITE_ROW) std::abort();
    sink += sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  double ns = ns_per_op(std::chrono::steady_clock::now() - start, ops);
  sqlite3_finalize(stmt);
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  quarn::bench_build::print_build_type("bench_store_sqlite");
  long ops = argc > 1 ? std::atol(argv[1]) : 500000;
  quarn::store::SqliteOpenOptions options;
  options.migrations = std::span<const quarn::store::EmbeddedMigration>();
  auto backend = SqliteBackend::open("sqlite::memory:", options);
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().message.c_str());
    return 1;
  }
  {
    auto lease = (*backend)->lock();
    if (!lease->execute("CREATE TABLE bench_kv (k INTEGER PRIMARY KEY, v INTEGER NOT NULL)")) return 1;
    for (int k = 0; k < kRows; ++k) {
      if (!lease->execute("INSERT INTO bench_kv (k, v) VALUES (?1, ?2)", k, k * 3)) return 1;
    }
  }

  std::int64_t sink = 0;
  // Warm both paths, then alternate rounds and keep each path's best round, so neither profits
  // from running last and a neighbour's burst of load does not decide the ratio.
  store_layer(**backend, ops / 10, sink);
  session_layer(**backend, ops / 10, sink);
  constexpr int kRounds = 7;
  double store_ns = 1e300, session_ns = 1e300, raw_ns = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    auto lease = (*backend)->lock();
    sqlite3* db = lease->handle();
    raw_ns = std::min(raw_ns, raw_loop(db, ops, sink));
    lease->unlock();
    store_ns = std::min(store_ns, store_layer(**backend, ops, sink));
    session_ns = std::min(session_ns, session_layer(**backend, ops, sink));
  }
  std::printf("sqlite round trip (%ld ops, best of %d): store layer %.1f ns/op, raw sqlite3_step %.1f ns/op, "
              "ratio %.3fx (goal <= 1.2x)\n",
              ops, kRounds, store_ns, raw_ns, store_ns / raw_ns);
  std::printf("sqlite round trip through a session: %.1f ns/op, ratio %.3fx to raw, %.3fx to the lease\n", session_ns,
              session_ns / raw_ns, session_ns / store_ns);
  std::printf("checksum %lld\n", static_cast<long long>(sink));
  return 0;
}
