// The two engine backends a store benchmark measures, each with the raw connection its baseline
// runs on: a SQLite file in a scratch directory, and PostgreSQL on QUARN_TEST_PG_DSN.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <unistd.h>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "engine/backend.hpp"
#include "store/postgres/backend.hpp"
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
};

}  // namespace quarn::bench
