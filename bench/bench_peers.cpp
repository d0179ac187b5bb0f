// Deny-list hits and peer metadata lookups per backend, over 10^4 rules and 10^4 peers, on 1 and 8
// threads: blackhole_record_hit and peer_metadata_for beside the same UPDATE and SELECT prepared once
// through the SQLite API and libpq (goal >= 0.8 of the raw rate). SQLite in a scratch file;
// PostgreSQL when QUARN_BENCH_PG_DSN (or QUARN_TEST_PG_DSN) is set. Prints figures only.
//
// The store and the raw statement are timed in turns, so that both see the same moments of a busy
// machine (and the same table, whose rows the hits keep rewriting): each side first makes one
// untimed call per thread (all threads at once), then kRounds rounds each run kCalls / kRounds calls
// of one side and then of the other, the side that goes first alternating from round to round, on
// the same threads for both sides. A side's figure is the median of its rounds' rates; each side
// makes kCalls timed calls in all.
//
// On PostgreSQL each thread's raw statements run on the server session the engine's pool keeps for
// that thread (all threads first hold a pooled client at once, so that each has one of its own and
// the pool gives it back to the same thread), as the SQLite raw side runs on the engine's own
// connection. A raw side on sessions of its own measured where the scheduler had put two separate
// sets of server processes: with both sides running the very same libpq calls, one set could run
// twice as fast as the other for a whole run, on either side, so the ratio said nothing about the
// engine.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blackhole/store.hpp"
#include "build_type.hpp"
#include "federation/directory/backends.hpp"
#include "scratch_backends.hpp"

namespace {

namespace fed = quarn::federation;
using Clock = std::chrono::steady_clock;
using Hash = std::vector<std::uint8_t>;

constexpr int kRows = 10'000;
constexpr int kCalls = 20'000;

std::string run_tag() { return std::to_string(::getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count()); }

constexpr int kRounds = 20;
constexpr int kPerRound = kCalls / kRounds;

using Call = std::function<bool(int thread, int i)>;

struct Rates {
  double store = 0;
  double raw = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Run once on every thread before the warm-up, all threads at once; `together` is a barrier of the
// threads alone (what a thread holds while it waits there, no other thread holds).
using Seat = std::function<void(int thread, std::barrier<>& together)>;

// The two sides' rates (calls per second, medians of kRounds rounds) on `threads` threads, timed in
// turns as the header says. Thread t makes the calls i = t, t + threads, ... of each round's block.
Rates rates_in_turns(int threads, const Call& store, const Call& raw, const Seat& seat = {}) {
  std::atomic<int> failures{0};
  // One step at a time for all threads: which side, and which block of calls (-1: the warm-up call,
  // -2: the seating).
  const Call* side = nullptr;
  int block = 0;
  bool stop = false;
  std::barrier sync(threads + 1);
  std::barrier<> together(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (;;) {
        sync.arrive_and_wait();  // the step is set
        if (stop) return;
        if (block == -2) {
          seat(t, together);
        } else if (block < 0) {
          if (!(*side)(t, t)) failures.fetch_add(1);
        } else {
          for (int i = t; i < kPerRound; i += threads)
            if (!(*side)(t, block * kPerRound + i)) failures.fetch_add(1);
        }
        sync.arrive_and_wait();  // the step is done
      }
    });
  // Runs one step on all threads; its time in seconds.
  auto step = [&](const Call& which, int b) {
    side = &which;
    block = b;
    const auto start = Clock::now();
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  if (seat) (void)step(store, -2);
  (void)step(store, -1);
  (void)step(raw, -1);
  std::vector<double> store_rates, raw_rates;
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      store_rates.push_back(kPerRound / step(store, round));
      raw_rates.push_back(kPerRound / step(raw, round));
    } else {
      raw_rates.push_back(kPerRound / step(raw, round));
      store_rates.push_back(kPerRound / step(store, round));
    }
  }
  stop = true;
  sync.arrive_and_wait();
  for (auto& th : pool) th.join();
  if (failures.load() > 0) std::printf("  (%d failed calls)\n", failures.load());
  return Rates{median(store_rates), median(raw_rates)};
}

void report(const char* backend, const char* what, int threads, Rates r) {
  const double store = r.store, raw = r.raw;
  std::printf("%-8s %-22s threads=%d  store %9.0f/s  raw %9.0f/s  ratio %.2f\n", backend, what, threads, store, raw,
              store / raw);
  std::fflush(stdout);
}

struct Seeds {
  std::vector<Hash> hashes;
  std::vector<std::string> keys;
};

bool seed(const quarn::engine::BackendDispatch& backend, fed::FederationDirectory& dir, const std::string& tag,
          Seeds& out) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < kRows; ++i) {
    Hash h(16);
    for (auto& b : h) b = static_cast<std::uint8_t>(rng());
    if (!quarn::engine::with_store<quarn::blackhole::Store>(
            backend, [&](auto& rules) { return rules.upsert(h, std::nullopt, std::string("bench")); }))
      return false;
    out.hashes.push_back(std::move(h));
    std::string key = "bench-peer-" + tag + "-" + std::to_string(i);
    if (!dir.add_peer_record(key, "cHVi", "peer", std::string("rns:") + std::to_string(i))) return false;
    out.keys.push_back(std::move(key));
  }
  return true;
}

void run_sqlite() {
  auto s = quarn::bench::ScratchSqlite::open("bench_peers");
  if (!s) return;
  fed::SqliteFederationDirectory dir(s->dispatch.sqlite);
  Seeds seeds;
  if (!seed(s->dispatch, dir, "s", seeds)) {
    std::fprintf(stderr, "bench_peers: sqlite seeding failed\n");
    return;
  }
  // The raw statements run on the engine's own connection, one at a time as the store's do.
  std::mutex raw_lock;
  sqlite3_stmt* hit = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_prepare_v2(s->handle, "UPDATE blackhole_rules SET hits = hits + 1 WHERE identity_hash = ?1", -1, &hit,
                     nullptr);
  sqlite3_prepare_v2(s->handle,
                     "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, removed_at, inserted_at, "
                     "updated_at, dizoziz_row_hash FROM federation_peer_metadata WHERE key_id = ?1 AND removed_at IS NULL",
                     -1, &get, nullptr);
  for (int threads : {1, 8}) {
    const Call store_hit = [&](int, int i) {
      return quarn::engine::with_store<quarn::blackhole::Store>(
                 s->dispatch, [&](auto& rules) { return rules.record_hit(seeds.hashes[i % kRows]); })
          .has_value();
    };
    const Call raw_hit = [&](int, int i) {
      std::lock_guard g(raw_lock);
      const Hash& h = seeds.hashes[i % kRows];
      sqlite3_bind_blob(hit, 1, h.data(), static_cast<int>(h.size()), SQLITE_STATIC);
      const bool ok = sqlite3_step(hit) == SQLITE_DONE;
      sqlite3_reset(hit);
      return ok;
    };
    report("sqlite", "blackhole_record_hit", threads, rates_in_turns(threads, store_hit, raw_hit));
    const Call store_get = [&](int, int i) {
      auto row = dir.peer_metadata_for(seeds.keys[i % kRows]);
      return row && *row;
    };
    const Call raw_get = [&](int, int i) {
      std::lock_guard g(raw_lock);
      const std::string& k = seeds.keys[i % kRows];
      sqlite3_bind_text(get, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      bool ok = sqlite3_step(get) == SQLITE_ROW;
      std::string cells;
      for (int c = 0; ok && c < 10; ++c) {
        const unsigned char* v = sqlite3_column_text(get, c);
        if (v) cells.append(reinterpret_cast<const char*>(v));
      }
      sqlite3_reset(get);
      return ok;
    };
    report("sqlite", "peer_metadata_for", threads, rates_in_turns(threads, store_get, raw_get));
  }
  sqlite3_finalize(hit);
  sqlite3_finalize(get);
}

void run_postgres(const char* dsn) {
  auto p = quarn::bench::ScratchPg::open("bench_peers", dsn);
  if (!p) return;
  fed::PostgresFederationDirectory dir(p->dispatch.postgres);
  const std::string tag = run_tag();
  Seeds seeds;
  if (!seed(p->dispatch, dir, tag, seeds)) {
    std::fprintf(stderr, "bench_peers: postgres seeding failed\n");
    return;
  }
  // Thread t's raw statements run on sessions[t]: the server session of the pooled client that thread
  // holds while every other thread holds one too, which the pool then gives back to it on each call.
  // The raw side uses it while it lies idle in the pool, which is safe because a raw step never
  // overlaps a store step. Both statements are prepared once per session.
  std::vector<PGconn*> sessions(8, nullptr);
  std::mutex prepared_lock;
  std::set<PGconn*> prepared;
  int seat_failures = 0;
  const Seat seat = [&](int t, std::barrier<>& together) {
    auto client = p->dispatch.postgres->checkout_with_retry();
    together.arrive_and_wait();
    std::lock_guard g(prepared_lock);
    if (!client) {
      sessions[t] = nullptr;  // its raw calls fail and are counted
      ++seat_failures;
      return;
    }
    PGconn* c = client->conn().raw();
    sessions[t] = c;
    if (!prepared.insert(c).second) return;
    PQclear(PQprepare(c, "hit", "UPDATE quarnvorn.blackhole_rules SET hits = hits + 1 WHERE identity_hash = $1", 1,
                      nullptr));
    PQclear(PQprepare(c, "get",
                      "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, removed_at, inserted_at, "
                      "updated_at, dizoziz_row_hash FROM quarnvorn.federation_peer_metadata WHERE key_id = $1 "
                      "AND removed_at IS NULL",
                      1, nullptr));
  };
  for (int threads : {1, 8}) {
    const Call store_hit = [&](int, int i) {
      return quarn::engine::with_store<quarn::blackhole::Store>(
                 p->dispatch, [&](auto& rules) { return rules.record_hit(seeds.hashes[i % kRows]); })
          .has_value();
    };
    const Call raw_hit = [&](int t, int i) {
      const Hash& h = seeds.hashes[i % kRows];
      const char* values[] = {reinterpret_cast<const char*>(h.data())};
      const int lengths[] = {16};
      const int formats[] = {1};
      PGresult* r = PQexecPrepared(sessions[t], "hit", 1, values, lengths, formats, 0);
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      return ok;
    };
    report("postgres", "blackhole_record_hit", threads, rates_in_turns(threads, store_hit, raw_hit, seat));
    const Call store_get = [&](int, int i) {
      auto row = dir.peer_metadata_for(seeds.keys[i % kRows]);
      return row && *row;
    };
    const Call raw_get = [&](int t, int i) {
      const char* values[] = {seeds.keys[i % kRows].c_str()};
      PGresult* r = PQexecPrepared(sessions[t], "get", 1, values, nullptr, nullptr, 0);
      const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
      PQclear(r);
      return ok;
    };
    report("postgres", "peer_metadata_for", threads, rates_in_turns(threads, store_get, raw_get, seat));
  }
  if (seat_failures > 0) std::printf("  (%d threads found no pooled client)\n", seat_failures);
  // Leave the shared database as it was.
  const std::string like = "bench-peer-" + tag + "-%";
  const char* values[] = {like.c_str()};
  PQclear(PQexecParams(p->conn, "DELETE FROM quarnvorn.federation_keys WHERE key_id LIKE $1", 1, nullptr, values,
                       nullptr, nullptr, 0));
  p->exec("DELETE FROM quarnvorn.blackhole_rules WHERE reason = 'bench'");
}

}  // namespace

int main() {
  quarn::bench_build::print_build_type("bench_peers");
  std::printf("%d rules, %d peers, %d calls per side and figure; store and raw timed in turns: %d rounds of %d calls "
              "per side, the first side alternating, after one untimed call per thread; medians of the rounds\n",
              kRows, kRows, kCalls, kRounds, kPerRound);
  std::printf("raw sides on the engine's own connections: SQLite's connection; on PostgreSQL each thread's pooled "
              "server session\n");
  run_sqlite();
  const char* dsn = std::getenv("QUARN_BENCH_PG_DSN");
  if (!dsn) dsn = std::getenv("QUARN_TEST_PG_DSN");
  if (dsn) run_postgres(dsn);
  return 0;
}
