// The two engine backends a store benchmark measures, each with the raw connection its baseline
// runs on: a SQLite file in a scratch directory, and PostgreSQL on QUARN_TEST_PG_DSN.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <memory>
#include <string>
#include <system_error>

#include <unistd.h>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "engine/backend.hpp"
#include "store/postgres/backend.hpp"
#include "store/postgres/client.hpp"
#include "store/postgres/dsn.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::bench {

// A SQLite engine backend on a WAL file in a fresh directory, removed with it. The raw baseline
// borrows the engine's own connection handle between the store's calls (the store takes the
// connection's lock for each call; the baseline runs when none is running). Declare the raw
// statements after this so they are finalized before the connection closes.
struct ScratchSqlite {
  std::filesystem::path dir;
  engine::BackendDispatch dispatch;
  sqlite3* handle = nullptr;

  ScratchSqlite() = default;
  ScratchSqlite(const ScratchSqlite&) = delete;
  ScratchSqlite& operator=(const ScratchSqlite&) = delete;
  ~ScratchSqlite() {
    dispatch = {};
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Null, with the reason on stderr, when the backend cannot be opened.
  static std::unique_ptr<ScratchSqlite> open(const char* bench) {
    auto s = std::make_unique<ScratchSqlite>();
    s->dir = std::filesystem::temp_directory_path() / (std::string(bench) + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(s->dir);
    auto backend = store::SqliteBackend::open("sqlite://" + (s->dir / "engine.db").string());
    if (!backend) {
      std::fprintf(stderr, "%s: %s\n", bench, backend.error().message.c_str());
      return nullptr;
    }
    s->dispatch = engine::BackendDispatch{engine::BackendKind::Sqlite, *backend, nullptr};
    auto lease = (*backend)->lock();
    if (!lease) {
      std::fprintf(stderr, "%s: cannot lock the SQLite connection\n", bench);
      return nullptr;
    }
    s->handle = lease->handle();
    return s;
  }
};

// The engine's PostgreSQL backend and a second, plain libpq connection for the raw baseline.
struct ScratchPg {
  engine::BackendDispatch dispatch;
  PGconn* conn = nullptr;

  ScratchPg() = default;
  ScratchPg(const ScratchPg&) = delete;
  ScratchPg& operator=(const ScratchPg&) = delete;
  ~ScratchPg() {
    if (conn) PQfinish(conn);
  }

  // Null, with the reason on stderr, when either connection fails.
  static std::unique_ptr<ScratchPg> open(const char* bench, const char* dsn) {
    auto backend = store::pg::PostgresBackend::connect(dsn);
    if (!backend) {
      std::fprintf(stderr, "%s: %s\n", bench, backend.error().c_str());
      return nullptr;
    }
    auto s = std::make_unique<ScratchPg>();
    s->dispatch = engine::BackendDispatch{engine::BackendKind::Postgres, nullptr, *backend};
    s->conn = PQconnectdb(dsn);
    if (PQstatus(s->conn) != CONNECTION_OK) {
      std::fprintf(stderr, "%s: raw connect: %s", bench, PQerrorMessage(s->conn));
      return nullptr;
    }
    return s;
  }

  void exec(const char* sql) const { PQclear(PQexec(conn, sql)); }

  // The server session of the pooled client the engine's calls on this thread use, for a raw
  // baseline that runs on the same server process as the engine (as the SQLite baseline runs on the
  // engine's own connection); null when no client can be had. A single-threaded benchmark's pool
  // holds that one client and hands it back to this thread on every call, so the baseline may use
  // it between the engine's calls, while it lies idle in the pool. A baseline on a session of its
  // own measures where the scheduler put two different server processes: on a machine of many
  // processors one of them can run a whole run at twice the speed of the other, on either side.
  PGconn* engine_session() const {
    auto client = dispatch.postgres->checkout_with_retry();
    return client ? client->conn().raw() : nullptr;
  }
};

// One statement on whichever raw connection is set (SQLite when `sq`, else libpq), its failure
// printed and passed over: the seeding of a benchmark, not a measured step.
inline void exec_raw(sqlite3* sq, PGconn* pg, const std::string& sql) {
  if (sq) {
    char* err = nullptr;
    if (sqlite3_exec(sq, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
      sqlite3_free(err);
    }
    return;
  }
  PGresult* r = PQexec(pg, sql.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "pg: %s", PQresultErrorMessage(r));
  }
  PQclear(r);
}

// Runs `run` on the DSN of a fresh database "<prefix><random>" of the server that
// QUARN_BENCH_PG_DSN (or QUARN_TEST_PG_DSN) names, dropped afterwards; says so when neither is set.
inline void with_scratch_pg_database(const std::string& prefix, const std::function<void(const std::string&)>& run) {
  const char* pg_dsn = std::getenv("QUARN_BENCH_PG_DSN");
  if (!pg_dsn || !*pg_dsn) pg_dsn = std::getenv("QUARN_TEST_PG_DSN");
  if (!pg_dsn || !*pg_dsn) {
    std::printf("postgres: skipped (set QUARN_BENCH_PG_DSN or QUARN_TEST_PG_DSN)\n");
    return;
  }
  std::unique_ptr<store::pg::PgConnection> admin;
  if (auto cfg = store::pg::parse_pg_dsn(pg_dsn)) {
    if (auto c = store::pg::PgConnection::open(*cfg)) admin = std::move(*c);
  }
  std::mt19937_64 rng{std::random_device{}()};
  const std::string db = prefix + std::to_string(rng() % 1000000000000ULL);
  if (!admin || !admin->batch_execute("CREATE DATABASE " + db)) {
    std::fprintf(stderr, "postgres: cannot create %s\n", db.c_str());
    return;
  }
  // Same server, the benchmark's own database.
  std::string dsn = pg_dsn;
  const auto slash = dsn.find('/', dsn.find("://") + 3);
  const auto query = dsn.find('?');
  dsn = dsn.substr(0, slash == std::string::npos ? dsn.size() : slash) + "/" + db +
        (query == std::string::npos ? "" : dsn.substr(query));
  run(dsn);
  (void)admin->batch_execute("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
}

}  // namespace quarn::bench
