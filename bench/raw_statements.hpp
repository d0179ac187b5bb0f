// Raw baselines of the store benchmarks: the same statements a store runs, prepared once and run
// through the SQLite C API (on the engine's own connection handle) or libpq. A parameter is bound
// as the store binds it: text, an integer (INTEGER on SQLite; its digits, typed by the server, on
// PostgreSQL) or NULL.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <libpq-fe.h>
#include <sqlite3.h>

namespace quarn::bench {

inline void raw_require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "raw baseline: %s failed\n", what);
    std::exit(1);
  }
}

// One bound value of a raw statement. A text or a std::string is text, nullptr is NULL, and
// RawArg::integer(n) an integer.
struct RawArg {
  enum Kind : unsigned char { Null, Text, Int };
  Kind kind = Null;
  std::string text;  // a Text's bytes; an Int's digits (what PostgreSQL is sent)
  long long n = 0;

  RawArg() = default;
  RawArg(std::nullptr_t) {}  // NOLINT: NULL, as the store binds an absent value
  RawArg(const char* s) : kind(s != nullptr ? Text : Null), text(s != nullptr ? s : "") {}  // NOLINT
  RawArg(std::string s) : kind(Text), text(std::move(s)) {}                                 // NOLINT
  static RawArg integer(long long v) {
    RawArg a;
    a.kind = Int;
    a.n = v;
    a.text = std::to_string(v);
    return a;
  }
};
using RawArgs = std::vector<RawArg>;

// A raw baseline: one prepared statement per text.
struct Raw {
  virtual ~Raw() = default;

  // Rows read; the last row's columns `ts_col` and `id_col` into ts and id when asked.
  long run(const std::string& sql, std::initializer_list<RawArg> args, int ts_col = -1, int id_col = -1,
           std::string* ts = nullptr, std::string* id = nullptr) {
    return rows(sql, std::span<const RawArg>(args.begin(), args.size()), ts_col, id_col, ts, id);
  }
  long run(const std::string& sql, const RawArgs& args, int ts_col = -1, int id_col = -1, std::string* ts = nullptr,
           std::string* id = nullptr) {
    return rows(sql, std::span<const RawArg>(args), ts_col, id_col, ts, id);
  }
  // Every value a text.
  long run(const std::string& sql, const std::vector<std::string>& args, int ts_col = -1, int id_col = -1,
           std::string* ts = nullptr, std::string* id = nullptr) {
    thread_local RawArgs bound;
    bound.assign(args.begin(), args.end());
    return rows(sql, std::span<const RawArg>(bound), ts_col, id_col, ts, id);
  }

  // A statement text run as it is, unprepared (seeding, DDL, several statements).
  virtual void script(const std::string& sql) = 0;
  // The transaction a store's write takes: BEGIN IMMEDIATE on SQLite, BEGIN on PostgreSQL.
  virtual void begin() = 0;
  virtual void commit() = 0;
  // Between rounds: SQLite truncates its write-ahead log, so every round starts from an empty log.
  virtual void settle() {}

 protected:
  virtual long rows(const std::string& sql, std::span<const RawArg> args, int ts_col, int id_col, std::string* ts,
                    std::string* id) = 0;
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
  void script(const std::string& sql) override {
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) std::fprintf(stderr, "raw baseline: %s\n", sqlite3_errmsg(db));
    raw_require(ok, sql.c_str());
  }
  void begin() override { run("BEGIN IMMEDIATE", {}); }
  void commit() override { run("COMMIT", {}); }
  void settle() override {
    for (int tries = 0; tries < 10000; ++tries) {
      if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK) return;
      usleep(1000);
    }
    raw_require(false, "log checkpoint");
  }

 protected:
  long rows(const std::string& sql, std::span<const RawArg> args, int ts_col, int id_col, std::string* ts,
            std::string* id) override {
    sqlite3_stmt* st = get(sql);
    for (std::size_t i = 0; i < args.size(); ++i) {
      const int at = static_cast<int>(i + 1);
      const RawArg& a = args[i];
      switch (a.kind) {
        case RawArg::Null: sqlite3_bind_null(st, at); break;
        case RawArg::Int: sqlite3_bind_int64(st, at, a.n); break;
        case RawArg::Text:
          sqlite3_bind_text(st, at, a.text.data(), static_cast<int>(a.text.size()), SQLITE_STATIC);
          break;
      }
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
  void script(const std::string& sql) override {
    PGresult* r = PQexec(conn, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) std::fprintf(stderr, "raw baseline: %s", PQresultErrorMessage(r));
    raw_require(ok, sql.c_str());
    PQclear(r);
  }
  void begin() override { script("BEGIN"); }
  void commit() override { script("COMMIT"); }

 protected:
  long rows(const std::string& sql, std::span<const RawArg> args, int ts_col, int id_col, std::string* ts,
            std::string* id) override {
    thread_local std::vector<const char*> values;
    values.clear();
    for (const RawArg& a : args) values.push_back(a.kind == RawArg::Null ? nullptr : a.text.c_str());
    PGresult* r = PQexecPrepared(conn, get(sql), static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
    const auto status = PQresultStatus(r);
    raw_require(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK, sql.c_str());
    long n = PQntuples(r);
    if (ts && n > 0) *ts = PQgetvalue(r, n - 1, ts_col);
    if (id && n > 0) *id = PQgetvalue(r, n - 1, id_col);
    PQclear(r);
    return n;
  }
};

}  // namespace quarn::bench
