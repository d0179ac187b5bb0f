// Raw baselines of the store benchmarks: the same statements a store runs, prepared once and run
// through the SQLite C API (on the engine's own connection handle) or libpq, every parameter bound
// as text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <libpq-fe.h>
#include <sqlite3.h>

namespace quarn::bench {

inline void raw_require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "raw baseline: %s failed\n", what);
    std::exit(1);
  }
}

// A raw baseline: one prepared statement per text, every parameter bound as text.
struct Raw {
  virtual ~Raw() = default;
  // Rows read; the last row's columns `ts_col` and `id_col` into ts and id when asked.
  virtual long run(const std::string& sql, const std::vector<std::string>& args, int ts_col = -1, int id_col = -1,
                   std::string* ts = nullptr, std::string* id = nullptr) = 0;
  virtual void script(const std::string& sql) = 0;
};

struct SqliteRaw : Raw {
  sqlite3* db;
  std::vector<std::pair<std::string, sqlite3_stmt*>> stmts;
  explicit SqliteRaw(sqlite3* h) : db(h) {}
  ~SqliteRaw() override {
    for (auto& s : stmts) sqlite3_finalize(s.second);
  }
  sqlite3_stmt* get(const std::string& sql) {
    for (auto& s : stmts) {
      if (s.first == sql) return s.second;
    }
    sqlite3_stmt* st = nullptr;
    raw_require(sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) == SQLITE_OK,
            sql.c_str());
    stmts.emplace_back(sql, st);
    return st;
  }
  long run(const std::string& sql, const std::vector<std::string>& args, int ts_col, int id_col, std::string* ts,
           std::string* id) override {
    sqlite3_stmt* st = get(sql);
    for (std::size_t i = 0; i < args.size(); ++i) {
      sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()), SQLITE_STATIC);
    }
    long n = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) (void)sqlite3_column_text(st, c);
      if (ts) *ts = reinterpret_cast<const char*>(sqlite3_column_text(st, ts_col));
      if (id) *id = reinterpret_cast<const char*>(sqlite3_column_text(st, id_col));
      ++n;
    }
    raw_require(rc == SQLITE_DONE, sql.c_str());
    sqlite3_reset(st);
    return n;
  }
  void script(const std::string& sql) override {
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) std::fprintf(stderr, "raw baseline: %s\n", sqlite3_errmsg(db));
    raw_require(ok, sql.c_str());
  }
};

struct PgRaw : Raw {
  PGconn* conn;
  std::vector<std::pair<std::string, std::string>> names;
  explicit PgRaw(PGconn* c) : conn(c) {}
  const char* get(const std::string& sql) {
    for (auto& n : names) {
      if (n.first == sql) return n.second.c_str();
    }
    std::string name = "bench_" + std::to_string(names.size());
    PGresult* r = PQprepare(conn, name.c_str(), sql.c_str(), 0, nullptr);
    raw_require(PQresultStatus(r) == PGRES_COMMAND_OK, sql.c_str());
    PQclear(r);
    names.emplace_back(sql, name);
    return names.back().second.c_str();
  }
  long run(const std::string& sql, const std::vector<std::string>& args, int ts_col, int id_col, std::string* ts,
           std::string* id) override {
    std::vector<const char*> values;
    for (const auto& a : args) values.push_back(a.c_str());
    PGresult* r = PQexecPrepared(conn, get(sql), static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
    const auto status = PQresultStatus(r);
    raw_require(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK, sql.c_str());
    long n = PQntuples(r);
    if (ts && n > 0) *ts = PQgetvalue(r, n - 1, ts_col);
    if (id && n > 0) *id = PQgetvalue(r, n - 1, id_col);
    PQclear(r);
    return n;
  }
  void script(const std::string& sql) override {
    PGresult* r = PQexec(conn, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) std::fprintf(stderr, "raw baseline: %s", PQresultErrorMessage(r));
    raw_require(ok, sql.c_str());
    PQclear(r);
  }
};

}  // namespace quarn::bench
