// PostgreSQL round trip: pool checkout + "SELECT 1" through the store layer, against a raw libpq connection doing
// the same, in the same run. Prints microseconds per operation and the ratio (goal: at most 1.2).
//
//   QUARN_TEST_PG_DSN=postgres://... bench_store_pg [iterations]
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "store/postgres/pool.hpp"
#include "store/postgres/session.hpp"
#include "build_type.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace pg = quarn::store::pg;

double time_us_per_op(int iterations, const std::function<bool()>& op) {
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    if (!op()) {
      std::fprintf(stderr, "bench_store_pg: operation failed\n");
      std::exit(1);
    }
  }
  const std::chrono::duration<double, std::micro> elapsed = Clock::now() - start;
  return elapsed.count() / iterations;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  quarn::bench_build::print_build_type("bench_store_pg");
  const char* dsn = std::getenv("QUARN_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    std::printf("bench_store_pg: skipped (QUARN_TEST_PG_DSN is not set)\n");
    return 0;
  }
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  constexpr int kRounds = 7;

  // Raw libpq: one connection, simple-protocol "SELECT 1", and the same statement prepared once.
  PGconn* raw = PQconnectdb(dsn);
  if (PQstatus(raw) != CONNECTION_OK) {
    std::fprintf(stderr, "bench_store_pg: raw connect failed: %s", PQerrorMessage(raw));
    return 1;
  }
  PQclear(PQprepare(raw, "bench_select_1", "SELECT 1", 0, nullptr));
  auto raw_simple = [raw] {
    PGresult* r = PQexec(raw, "SELECT 1");
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && PQgetvalue(r, 0, 0)[0] == '1';
    PQclear(r);
    return ok;
  };
  auto raw_prepared = [raw] {
    PGresult* r = PQexecPrepared(raw, "bench_select_1", 0, nullptr, nullptr, nullptr, 1);
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    PQclear(r);
    return ok;
  };

  // Store layer: a pool, one checkout per operation, typed read of the result.
  auto cfg = pg::parse_pg_dsn(dsn);
  if (!cfg) {
    std::fprintf(stderr, "bench_store_pg: %s\n", cfg.error().c_str());
    return 1;
  }
  auto pool = pg::PgPool::create(*cfg);
  if (!pool) {
    std::fprintf(stderr, "bench_store_pg: pool create: %s\n", pool.error().c_str());
    return 1;
  }
  auto pooled = [&pool] {
    auto client = (*pool)->get();
    if (!client) return false;
    auto row = (*client)->query_one("SELECT 1");
    return row && row->i32(0).value_or(0) == 1;
  };

  // The same through a store session: checkout, required() with a typed decoder.
  auto session = [&pool] {
    auto s = pg::PgSession<std::string>::checkout(**pool);
    if (!s) return false;
    auto one = s->required("bench", "SELECT 1", [](const pg::PgRow& row) { return row.i32(0); });
    return one && *one == 1;
  };

  // Warm up all four (connections, statement caches, server plan caches).
  time_us_per_op(200, raw_simple);
  time_us_per_op(200, raw_prepared);
  time_us_per_op(200, pooled);
  time_us_per_op(200, session);

  std::vector<double> t_simple, t_prepared, t_pooled, t_session;
  for (int round = 0; round < kRounds; ++round) {  // interleaved, so drift hits all four alike
    t_simple.push_back(time_us_per_op(iterations, raw_simple));
    t_prepared.push_back(time_us_per_op(iterations, raw_prepared));
    t_pooled.push_back(time_us_per_op(iterations, pooled));
    t_session.push_back(time_us_per_op(iterations, session));
  }
  PQfinish(raw);

  const double simple = median(t_simple), prepared = median(t_prepared), ours = median(t_pooled);
  std::printf("bench_store_pg: %d rounds x %d ops, medians\n", kRounds, iterations);
  std::printf("  raw libpq PQexec(\"SELECT 1\")            %8.2f us/op\n", simple);
  std::printf("  raw libpq prepared SELECT 1              %8.2f us/op\n", prepared);
  std::printf("  pool checkout + query_one(\"SELECT 1\")    %8.2f us/op\n", ours);
  std::printf("  ratio pool/raw simple   %.3f (goal <= 1.2)\n", ours / simple);
  std::printf("  ratio pool/raw prepared %.3f\n", ours / prepared);
  const double via_session = median(t_session);
  std::printf("  session checkout + required(\"SELECT 1\") %8.2f us/op, ratio to pool + query_one %.3f\n",
              via_session, via_session / ours);
  return 0;
}
