// The durable outbound queue under load, through the engine's outbound::Store and, in the same run,
// through raw SQLite and raw libpq running the same statements and transaction shapes.
//
//   bench_outbound [rows=100000] [rounds=3]   (PostgreSQL too when QUARN_TEST_PG_DSN is set)
//
// Each backend: `rows` enqueues (1 KiB envelopes, every second row requiring an ACK), then 4 and 8
// workers, as threads and then as processes, each looping claim(100), mark_transport_delivered,
// and for ACK rows match and receipt, until nothing is due. Prints enqueues/s, claimed rows/s,
// ACKs/s, the p99 of a claim and of a delivery report, the rows claimed twice (must be 0), the
// engine/raw ratios (goal >= 0.7), and the time of a list_outbound page over 10^3 and 10^5 rows.
// The two sides alternate: enqueues in ten slices each, worker runs round by round (medians).
// Figures only: nothing here asserts a timing.
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "outbound/store.hpp"
#include "store/postgres/backend.hpp"
#include "store/postgres/client.hpp"
#include "store/postgres/dsn.hpp"
#include "store/sqlite/backend.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace pg = quarn::store::pg;

constexpr int kBatch = 100;
const std::string kEnvelope(1024, 'e');

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_outbound: %s\n", what.c_str());
  std::exit(1);
}

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

quarn::outbound::Digest digest_of(int i) {
  quarn::outbound::Digest d{};
  std::memcpy(d.data(), &i, sizeof i);
  d[31] = 0xb5;
  return d;
}

// ---- one worker's connection: the five calls of the cycle ---------------------------------------------

struct Claimed {
  std::string id;
  bool requires_ack = false;
  quarn::outbound::Digest digest{};
};

struct Conn {
  virtual ~Conn() = default;
  virtual void enqueue(int i) = 0;
  virtual std::vector<Claimed> claim(const std::string& worker) = 0;
  virtual void delivered(const std::string& id) = 0;
  // Match by digest and destination, then the receipt.
  virtual void ack(const quarn::outbound::Digest& d) = 0;
};

// The engine's queue over a backend of its own or a shared one.
struct EngineConn : Conn {
  quarn::engine::BackendDispatch backend;
  explicit EngineConn(quarn::engine::BackendDispatch b) : backend(std::move(b)) {}
  // f(store) with the queue over this connection's backend.
  template <class F>
  auto q(F&& f) const {
    return quarn::engine::with_store<quarn::outbound::Store>(backend, std::forward<F>(f));
  }
  void enqueue(int i) override {
    quarn::outbound::EnqueueRequest r;
    r.sender_key_id = "bench-a";
    r.destination_key_id = "bench-b";
    r.message_type = "bench";
    r.edge_schema_version = "1";
    r.envelope_bytes = {reinterpret_cast<const std::uint8_t*>(kEnvelope.data()), kEnvelope.size()};
    r.body_sha256 = digest_of(i);
    r.body_size_bytes = 1024;
    r.requires_ack = i % 2 == 0;
    r.max_attempts = 5;
    r.ttl_seconds = 86400;
    r.next_attempt_after = quarn::utc_time(2020, 1, 1);
    if (r.requires_ack) r.ack_timeout_seconds = 3600;
    if (auto id = q([&](auto& s) { return s.enqueue_outbound(r); }); !id) die(id.error().display());
  }
  std::vector<Claimed> claim(const std::string& worker) override {
    auto rows = q([&](auto& s) { return s.claim_pending_outbound({kBatch, 3600, worker}); });
    if (!rows) die(rows.error().display());
    std::vector<Claimed> out;
    out.reserve(rows->size());
    for (auto& r : *rows) {
      Claimed c{std::move(r.queue_id), r.requires_ack, {}};
      std::copy(r.body_sha256.begin(), r.body_sha256.end(), c.digest.begin());
      out.push_back(std::move(c));
    }
    return out;
  }
  void delivered(const std::string& id) override {
    if (auto r = q([&](auto& s) { return s.mark_transport_delivered(id, "bench"); }); !r) die(r.error().display());
  }
  void ack(const quarn::outbound::Digest& d) override {
    auto m = q([&](auto& s) { return s.match_ack_to_outbound({d, std::string_view("bench-b")}); });
    if (!m || !*m) die("match failed");
    static const std::uint8_t kAck[16] = {1};
    if (auto r = q([&](auto& s) { return s.mark_ack_received((*m)->queue_id, kAck); }); !r) die(r.error().display());
  }
};

// ---- raw SQLite: the same statements on sqlite3 directly (one connection per process, shared by
// its threads under a mutex, as the engine shares its one connection) --------------------------------

struct RawSqlite {
  sqlite3* db = nullptr;
  std::mutex mutex;
  sqlite3_stmt *insert, *due, *claim_one, *delivered, *match, *ack;
  std::atomic<long> next_id{0};

  explicit RawSqlite(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      die("raw sqlite open");
    }
    sqlite3_busy_timeout(db, 30000);
    // As the engine's connection: a bound LIMIT does not make the statement re-prepare on each binding.
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
    sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr,
                 nullptr, nullptr);
    insert = prep(
        "INSERT INTO edge_outbound_queue (queue_id, sender_key_id, destination_key_id, message_type, "
        "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, next_attempt_after, "
        "max_attempts, ttl_seconds, requires_ack, ack_timeout_seconds) VALUES (?1, 'bench-a', 'bench-b', 'raw', '1', "
        "?2, ?3, 1024, 'pending', ?4, '2020-01-01T00:00:00+00:00', 5, 86400, ?5, ?6)");
    due = prep(
        "SELECT queue_id FROM edge_outbound_queue WHERE status = 'pending' AND next_attempt_after <= ?1 "
        "ORDER BY next_attempt_after ASC, queue_id ASC LIMIT ?2");
    claim_one = prep(
        "UPDATE edge_outbound_queue SET status = 'sending', last_attempt_at = ?1, attempt_count = attempt_count + 1, "
        "claimed_until = ?2, claimed_by = ?3 WHERE queue_id = ?4 RETURNING queue_id, requires_ack, body_sha256, "
        "sender_key_id, destination_key_id, message_type, edge_schema_version, envelope_bytes, body_size_bytes, "
        "status, enqueued_at, next_attempt_after, last_attempt_at, transport_delivered_at, delivered_at, "
        "abandoned_at, abandoned_reason, attempt_count, max_attempts, ttl_seconds, last_error_class, "
        "last_error_detail, last_transport, ack_timeout_seconds, ack_envelope_bytes, ack_received_at, "
        "claimed_until, claimed_by");
    delivered = prep(
        "UPDATE edge_outbound_queue SET status = CASE WHEN requires_ack THEN 'awaiting_ack' ELSE 'delivered' END, "
        "transport_delivered_at = ?1, delivered_at = CASE WHEN requires_ack THEN NULL ELSE ?1 END, "
        "last_transport = ?2, claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?3 AND status = 'sending'");
    match = prep(
        "SELECT queue_id FROM edge_outbound_queue WHERE body_sha256 = ?1 AND status = 'awaiting_ack' "
        "AND destination_key_id = ?2 ORDER BY transport_delivered_at ASC, queue_id ASC LIMIT 1");
    ack = prep(
        "UPDATE edge_outbound_queue SET status = 'delivered', ack_envelope_bytes = ?1, ack_received_at = ?2, "
        "delivered_at = ?2 WHERE queue_id = ?3 AND status = 'awaiting_ack'");
  }
  ~RawSqlite() {
    for (auto* s : {insert, due, claim_one, delivered, match, ack}) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  sqlite3_stmt* prep(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    return s;
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  }
  void done(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(s);
  }
  static std::string now() { return quarn::outbound::format_queue_time(quarn::utc_now()); }
};

struct RawSqliteConn : Conn {
  RawSqlite& r;
  explicit RawSqliteConn(RawSqlite& raw) : r(raw) {}
  void enqueue(int i) override {
    std::lock_guard lock(r.mutex);
    const std::string id = "raw-" + std::to_string(r.next_id++);
    const std::string now = RawSqlite::now();
    const auto d = digest_of(i);
    sqlite3_bind_text(r.insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_blob(r.insert, 2, kEnvelope.data(), static_cast<int>(kEnvelope.size()), SQLITE_STATIC);
    sqlite3_bind_blob(r.insert, 3, d.data(), 32, SQLITE_STATIC);
    sqlite3_bind_text(r.insert, 4, now.data(), static_cast<int>(now.size()), SQLITE_STATIC);
    sqlite3_bind_int(r.insert, 5, i % 2 == 0);
    if (i % 2 == 0) sqlite3_bind_int64(r.insert, 6, 3600); else sqlite3_bind_null(r.insert, 6);
    r.done(r.insert);
  }
  std::vector<Claimed> claim(const std::string& worker) override {
    const std::string now = RawSqlite::now();
    const std::string until = quarn::outbound::format_queue_time(quarn::utc_now() + std::chrono::hours(1));
    std::lock_guard lock(r.mutex);
    r.exec("BEGIN IMMEDIATE");
    std::vector<std::string> ids;
    sqlite3_bind_text(r.due, 1, now.data(), static_cast<int>(now.size()), SQLITE_STATIC);
    sqlite3_bind_int(r.due, 2, kBatch);
    while (sqlite3_step(r.due) == SQLITE_ROW) {
      ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(r.due, 0)));
    }
    sqlite3_reset(r.due);
    std::vector<Claimed> out;
    for (const auto& id : ids) {
      sqlite3_bind_text(r.claim_one, 1, now.data(), static_cast<int>(now.size()), SQLITE_STATIC);
      sqlite3_bind_text(r.claim_one, 2, until.data(), static_cast<int>(until.size()), SQLITE_STATIC);
      sqlite3_bind_text(r.claim_one, 3, worker.data(), static_cast<int>(worker.size()), SQLITE_STATIC);
      sqlite3_bind_text(r.claim_one, 4, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      if (sqlite3_step(r.claim_one) != SQLITE_ROW) die(sqlite3_errmsg(r.db));
      Claimed c{reinterpret_cast<const char*>(sqlite3_column_text(r.claim_one, 0)),
                sqlite3_column_int(r.claim_one, 1) != 0, {}};
      std::memcpy(c.digest.data(), sqlite3_column_blob(r.claim_one, 2), 32);
      // Read the whole row, as the engine decodes it.
      for (int col = 3; col < sqlite3_column_count(r.claim_one); ++col) (void)sqlite3_column_bytes(r.claim_one, col);
      out.push_back(std::move(c));
      sqlite3_reset(r.claim_one);
    }
    r.exec("COMMIT");
    return out;
  }
  void delivered(const std::string& id) override {
    const std::string now = RawSqlite::now();
    std::lock_guard lock(r.mutex);
    sqlite3_bind_text(r.delivered, 1, now.data(), static_cast<int>(now.size()), SQLITE_STATIC);
    sqlite3_bind_text(r.delivered, 2, "bench", 5, SQLITE_STATIC);
    sqlite3_bind_text(r.delivered, 3, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    r.done(r.delivered);
  }
  void ack(const quarn::outbound::Digest& d) override {
    const std::string now = RawSqlite::now();
    std::string id;
    {
      std::lock_guard lock(r.mutex);
      sqlite3_bind_blob(r.match, 1, d.data(), 32, SQLITE_STATIC);
      sqlite3_bind_text(r.match, 2, "bench-b", 7, SQLITE_STATIC);
      if (sqlite3_step(r.match) != SQLITE_ROW) die("raw match");
      id = reinterpret_cast<const char*>(sqlite3_column_text(r.match, 0));
      sqlite3_reset(r.match);
    }
    static const std::uint8_t kAck[16] = {1};
    std::lock_guard lock(r.mutex);
    sqlite3_bind_blob(r.ack, 1, kAck, sizeof kAck, SQLITE_STATIC);
    sqlite3_bind_text(r.ack, 2, now.data(), static_cast<int>(now.size()), SQLITE_STATIC);
    sqlite3_bind_text(r.ack, 3, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    r.done(r.ack);
  }
};

// ---- raw libpq: one connection per worker, the same statements prepared once ---------------------------

struct RawPgConn : Conn {
  PGconn* c;
  explicit RawPgConn(const std::string& conninfo) : c(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(c) != CONNECTION_OK) die(PQerrorMessage(c));
    prep("ins",
         "INSERT INTO quarnvorn.edge_outbound_queue (sender_key_id, destination_key_id, message_type, "
         "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, next_attempt_after, "
         "max_attempts, ttl_seconds, requires_ack, ack_timeout_seconds) VALUES ('bench-a', 'bench-b', 'raw', '1', "
         "$1::bytea, $2::bytea, 1024, 'pending', '2020-01-01T00:00:00Z', 5, 86400, $3::boolean, $4::bigint) "
         "RETURNING queue_id::text");
    prep("claim",
         "WITH picked AS (SELECT queue_id FROM quarnvorn.edge_outbound_queue WHERE status = 'pending' "
         "AND next_attempt_after <= $1::timestamptz ORDER BY next_attempt_after ASC, queue_id ASC LIMIT $2::bigint "
         "FOR UPDATE SKIP LOCKED) UPDATE quarnvorn.edge_outbound_queue q SET status = 'sending', "
         "last_attempt_at = $1::timestamptz, attempt_count = attempt_count + 1, claimed_until = $3::timestamptz, "
         "claimed_by = $4 FROM picked WHERE q.queue_id = picked.queue_id RETURNING q.queue_id::text, requires_ack, "
         "body_sha256, sender_key_id, destination_key_id, message_type, edge_schema_version, envelope_bytes, "
         "body_size_bytes, status, enqueued_at, next_attempt_after, last_attempt_at, transport_delivered_at, "
         "delivered_at, abandoned_at, abandoned_reason, attempt_count, max_attempts, ttl_seconds, last_error_class, "
         "last_error_detail, last_transport, ack_timeout_seconds, ack_envelope_bytes, ack_received_at, "
         "claimed_until, claimed_by");
    prep("delivered",
         "UPDATE quarnvorn.edge_outbound_queue SET status = CASE WHEN requires_ack THEN 'awaiting_ack' ELSE "
         "'delivered' END, transport_delivered_at = $1::timestamptz, delivered_at = CASE WHEN requires_ack THEN "
         "NULL ELSE $1::timestamptz END, last_transport = $2, claimed_until = NULL, claimed_by = NULL "
         "WHERE queue_id = $3::text::uuid AND status = 'sending'");
    prep("match",
         "SELECT queue_id::text FROM quarnvorn.edge_outbound_queue WHERE body_sha256 = $1::bytea AND "
         "status = 'awaiting_ack' AND destination_key_id = $2 ORDER BY transport_delivered_at ASC, queue_id ASC "
         "LIMIT 1");
    prep("ack",
         "UPDATE quarnvorn.edge_outbound_queue SET status = 'delivered', ack_envelope_bytes = $1::bytea, "
         "ack_received_at = $2::timestamptz, delivered_at = $2::timestamptz WHERE queue_id = $3::text::uuid AND "
         "status = 'awaiting_ack'");
  }
  ~RawPgConn() override { PQfinish(c); }
  void prep(const char* name, const char* sql) {
    PGresult* r = PQprepare(c, name, sql, 0, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) die(PQerrorMessage(c));
    PQclear(r);
  }
  PGresult* run(const char* name, std::vector<const char*> values, std::vector<int> lengths, std::vector<int> formats,
                ExecStatusType want) {
    PGresult* r = PQexecPrepared(c, name, static_cast<int>(values.size()), values.data(), lengths.data(),
                                 formats.data(), 1);
    if (PQresultStatus(r) != want) die(PQerrorMessage(c));
    return r;
  }
  void command(const char* sql) { PQclear(PQexec(c, sql)); }
  static std::string now(std::chrono::seconds plus = {}) {
    return quarn::outbound::format_queue_time(quarn::utc_now() + plus);
  }
  void enqueue(int i) override {
    const auto d = digest_of(i);
    const char* ack = i % 2 == 0 ? "t" : "f";
    const char* timeout = i % 2 == 0 ? "3600" : nullptr;
    PQclear(run("ins", {kEnvelope.data(), reinterpret_cast<const char*>(d.data()), ack, timeout},
                {static_cast<int>(kEnvelope.size()), 32, 0, 0}, {1, 1, 0, 0}, PGRES_TUPLES_OK));
  }
  std::vector<Claimed> claim(const std::string& worker) override {
    const std::string at = now(), until = now(std::chrono::hours(1)), batch = std::to_string(kBatch);
    command("BEGIN");
    PGresult* r = run("claim", {at.c_str(), batch.c_str(), until.c_str(), worker.c_str()}, {0, 0, 0, 0},
                      {0, 0, 0, 0}, PGRES_TUPLES_OK);
    std::vector<Claimed> out;
    for (int row = 0; row < PQntuples(r); ++row) {
      Claimed cl{PQgetvalue(r, row, 0), PQgetvalue(r, row, 1)[0] != 0, {}};
      std::memcpy(cl.digest.data(), PQgetvalue(r, row, 2), 32);
      out.push_back(std::move(cl));
    }
    PQclear(r);
    command("COMMIT");
    return out;
  }
  void delivered(const std::string& id) override {
    const std::string at = now();
    PQclear(run("delivered", {at.c_str(), "bench", id.c_str()}, {0, 0, 0}, {0, 0, 0}, PGRES_COMMAND_OK));
  }
  void ack(const quarn::outbound::Digest& d) override {
    PGresult* m = run("match", {reinterpret_cast<const char*>(d.data()), "bench-b"}, {32, 0}, {1, 0},
                      PGRES_TUPLES_OK);
    if (PQntuples(m) != 1) die("raw match");
    const std::string id = PQgetvalue(m, 0, 0);
    PQclear(m);
    const std::string at = now();
    static const char kAck[16] = {1};
    PQclear(run("ack", {kAck, at.c_str(), id.c_str()}, {16, 0, 0}, {1, 0, 0}, PGRES_COMMAND_OK));
  }
};

// ---- the worker loop and its figures ------------------------------------------------------------------------

struct Tally {
  long rows = 0, acks = 0;
  std::vector<double> claim_us, report_us;
  std::vector<std::string> ids;
  void add(Tally&& o) {
    rows += o.rows;
    acks += o.acks;
    claim_us.insert(claim_us.end(), o.claim_us.begin(), o.claim_us.end());
    report_us.insert(report_us.end(), o.report_us.begin(), o.report_us.end());
    for (auto& id : o.ids) ids.push_back(std::move(id));
  }
};

Tally work(Conn& conn, const std::string& name) {
  Tally t;
  for (;;) {
    auto start = Clock::now();
    auto rows = conn.claim(name);
    t.claim_us.push_back(us_since(start));
    if (rows.empty()) return t;
    for (auto& row : rows) {
      start = Clock::now();
      conn.delivered(row.id);
      t.report_us.push_back(us_since(start));
      if (row.requires_ack) {
        conn.ack(row.digest);
        ++t.acks;
      }
      ++t.rows;
      t.ids.push_back(std::move(row.id));
    }
  }
}

// Threads share `shared`; processes each make their own connection with `fresh` after fork and send
// their tally back through a pipe.
Tally run_workers(int workers, bool processes, const std::function<std::unique_ptr<Conn>()>& fresh, Conn* shared) {
  Tally total;
  if (!processes) {
    std::vector<Tally> tallies(workers);
    std::vector<std::unique_ptr<Conn>> own(workers);
    for (int w = 0; w < workers; ++w) {
      if (!shared) own[w] = fresh();
    }
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] { tallies[w] = work(shared ? *shared : *own[w], "t" + std::to_string(w)); });
    }
    for (auto& t : threads) t.join();
    for (auto& t : tallies) total.add(std::move(t));
    return total;
  }
  std::vector<std::pair<pid_t, FILE*>> children;
  for (int w = 0; w < workers; ++w) {
    int fds[2];
    if (pipe(fds) != 0) die("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      Tally t;
      {
        auto conn = fresh();
        t = work(*conn, "p" + std::to_string(w));
      }
      FILE* f = fdopen(fds[1], "w");
      std::fprintf(f, "%ld %ld\n", t.rows, t.acks);
      for (double v : t.claim_us) std::fprintf(f, "c %.3f\n", v);
      for (double v : t.report_us) std::fprintf(f, "r %.3f\n", v);
      for (auto& id : t.ids) std::fprintf(f, "i %s\n", id.c_str());
      std::fclose(f);
      _exit(0);
    }
    close(fds[1]);
    children.emplace_back(pid, fdopen(fds[0], "r"));
  }
  for (auto& [pid, f] : children) {
    Tally t;
    if (std::fscanf(f, "%ld %ld\n", &t.rows, &t.acks) != 2) die("child tally");
    char kind;
    char buf[128];
    while (std::fscanf(f, "%c %127s\n", &kind, buf) == 2) {
      if (kind == 'c') t.claim_us.push_back(std::atof(buf));
      if (kind == 'r') t.report_us.push_back(std::atof(buf));
      if (kind == 'i') t.ids.emplace_back(buf);
    }
    std::fclose(f);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("worker process failed");
    total.add(std::move(t));
  }
  return total;
}

struct Figures {
  double rows_per_s = 0, acks_per_s = 0, claim_p99 = 0, report_p99 = 0;
  long twice = 0;
};

Figures measure(int workers, bool processes, const std::function<std::unique_ptr<Conn>()>& fresh, Conn* shared,
                long expected) {
  const auto start = Clock::now();
  Tally t = run_workers(workers, processes, fresh, shared);
  const double secs = us_since(start) / 1e6;
  std::unordered_set<std::string> seen;
  Figures f;
  for (const auto& id : t.ids) f.twice += !seen.insert(id).second;
  if (t.rows != expected) std::printf("    (claimed %ld of %ld rows)\n", t.rows, expected);
  f.rows_per_s = t.rows / secs;
  f.acks_per_s = t.acks / secs;
  f.claim_p99 = p99(t.claim_us);
  f.report_p99 = p99(t.report_us);
  return f;
}

void print(const char* label, const Figures& f) {
  std::printf("    %-7s %10.0f rows/s %9.0f ACKs/s   p99 claim %8.1f us   p99 report %7.1f us   claimed twice %ld\n",
              label, f.rows_per_s, f.acks_per_s, f.claim_p99, f.report_p99, f.twice);
}

// Every row back to pending, for the next run.
constexpr const char* kResetTail =
    " SET status = 'pending', attempt_count = 0, last_attempt_at = NULL, transport_delivered_at = NULL, "
    "delivered_at = NULL, ack_envelope_bytes = NULL, ack_received_at = NULL, claimed_until = NULL, claimed_by = NULL, "
    "last_transport = NULL";

struct Backend {
  const char* name;
  std::function<std::unique_ptr<Conn>()> engine_conn;  // a backend of its own
  std::function<std::unique_ptr<Conn>()> raw_conn;
  std::function<void(const std::string&)> sql;         // raw statement on the bench database
  std::string table;
  quarn::engine::BackendDispatch shared;
  // SQLite threads share one raw connection under a mutex, as the engine shares its one; a libpq
  // connection serves one thread at a time, so PostgreSQL threads each have their own, as the
  // engine's pool gives them.
  bool raw_shared_by_threads = false;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median figures of the rounds: each member's median on its own.
Figures median_of(const std::vector<Figures>& runs) {
  auto pick = [&](auto member) {
    std::vector<double> v;
    for (const auto& f : runs) v.push_back(static_cast<double>(f.*member));
    return median(v);
  };
  Figures f;
  f.rows_per_s = pick(&Figures::rows_per_s);
  f.acks_per_s = pick(&Figures::acks_per_s);
  f.claim_p99 = pick(&Figures::claim_p99);
  f.report_p99 = pick(&Figures::report_p99);
  for (const auto& r : runs) f.twice += r.twice;
  return f;
}

void run(Backend& b, int rows, int rounds) {
  std::printf("%s (%d rows, 1 KiB envelopes, every second row with an ACK; %d rounds a figure)\n", b.name, rows,
              rounds);
  EngineConn engine(b.shared);
  auto raw = b.raw_conn();
  // The enqueues run in ten slices, the engine's and the raw one's in turn, so both sides see the
  // same machine and the same table growth. The raw enqueues go to rows of their own, removed
  // afterwards; the claim runs share the engine's rows.
  constexpr int kSlices = 10;
  double engine_us = 0, raw_us = 0;
  for (int k = 0; k < kSlices; ++k) {
    const int lo = rows / kSlices * k, hi = k + 1 == kSlices ? rows : rows / kSlices * (k + 1);
    auto start = Clock::now();
    for (int i = lo; i < hi; ++i) {
      engine.enqueue(i);
      if (i + 1 == 1000) {
        engine_us += us_since(start);
        const auto t = Clock::now();
        auto page = quarn::engine::with_store<quarn::outbound::Store>(
            b.shared, [&](auto& s) { return s.list_outbound({100, {}, {}, {}, {}, {}}); });
        std::printf("  list_outbound(limit=100) over 10^3 rows: %8.1f us (%zu rows)\n", us_since(t),
                    page ? page->size() : 0);
        start = Clock::now();
      }
    }
    engine_us += us_since(start);
    start = Clock::now();
    for (int i = lo; i < hi; ++i) raw->enqueue(rows + i);
    raw_us += us_since(start);
  }
  {
    const auto t = Clock::now();
    auto page = quarn::engine::with_store<quarn::outbound::Store>(
            b.shared, [&](auto& s) { return s.list_outbound({100, {}, {}, {}, {}, {}}); });
    std::printf("  list_outbound(limit=100) over %d rows: %8.1f us (%zu rows)\n", rows, us_since(t),
                page ? page->size() : 0);
  }
  b.sql("DELETE FROM " + b.table + " WHERE message_type = 'raw'");
  const double e_enq = rows / (engine_us / 1e6), r_enq = rows / (raw_us / 1e6);
  std::printf("  enqueue: engine %9.0f/s   raw %9.0f/s   ratio %.2f\n", e_enq, r_enq, e_enq / r_enq);
  for (bool processes : {false, true}) {
    for (int workers : {4, 8}) {
      std::printf("  %d workers as %s\n", workers, processes ? "processes" : "threads");
      // Engine and raw runs alternate, round by round, over the same rows reset each time.
      std::vector<Figures> engine_runs, raw_runs;
      for (int round = 0; round < rounds; ++round) {
        b.sql("UPDATE " + b.table + kResetTail);
        engine_runs.push_back(measure(workers, processes, b.engine_conn, processes ? nullptr : &engine, rows));
        b.sql("UPDATE " + b.table + kResetTail);
        auto raw_shared = processes || !b.raw_shared_by_threads ? nullptr : b.raw_conn();
        raw_runs.push_back(measure(workers, processes, b.raw_conn, raw_shared.get(), rows));
      }
      const Figures e = median_of(engine_runs), r = median_of(raw_runs);
      print("engine", e);
      print("raw", r);
      std::printf("    ratio engine/raw: rows %.2f, ACKs %.2f (goal >= 0.7)\n", e.rows_per_s / r.rows_per_s,
                  e.acks_per_s / r.acks_per_s);
    }
  }
}

constexpr const char* kKeysSqlite =
    "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, "
    "registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
    "dizoziz_row_hash, roles) SELECT k, 'MCowBQYDK2VwAyEA0123456789abcdefghijklmnopqrstuvwxyzABCD=', 'hybrid', "
    "'agent', k, '2025-03-01T12:00:00+00:00', '{}', randomblob(32), 'c2ln', k, '2025-03-01T12:00:01+00:00', '', "
    "'[]' FROM (SELECT 'bench-a' AS k UNION ALL SELECT 'bench-b')";
constexpr const char* kKeysPostgres =
    "INSERT INTO quarnvorn.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
    "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
    "scrub_timestamp, dizoziz_row_hash, roles) SELECT k, 'MCowBQYDK2VwAyEA0123456789abcdefghijklmnopqrstuvwxyzABCD=', "
    "'hybrid', 'agent', k, '2025-03-01T12:00:00Z', '{}'::json, decode(repeat('07', 32), 'hex'), 'c2ln', k, "
    "'2025-03-01T12:00:01Z', '', ARRAY[]::text[] FROM unnest(ARRAY['bench-a', 'bench-b']) AS k";

void run_sqlite(int rows, int rounds) {
  char dir[] = "/tmp/bench_outbound_XXXXXX";
  if (!mkdtemp(dir)) die("mkdtemp");
  const std::string path = std::string(dir) + "/queue.db";
  const std::string dsn = "sqlite://" + path;
  auto open = [dsn] {
    auto b = quarn::store::SqliteBackend::open(dsn);
    if (!b) die(b.error().message);
    quarn::engine::BackendDispatch d;
    d.kind = quarn::engine::BackendKind::Sqlite;
    d.sqlite = *b;
    return d;
  };
  Backend b{"SQLite (file, WAL)", [open] { return std::make_unique<EngineConn>(open()); }, {}, {},
            "edge_outbound_queue", open()};
  auto raw_db = std::make_shared<RawSqlite>(path);
  b.raw_conn = [path] {
    // One raw connection (per process) shared by its threads, as the engine shares its one.
    struct Owned : RawSqliteConn {
      std::unique_ptr<RawSqlite> db;
      explicit Owned(std::unique_ptr<RawSqlite> d) : RawSqliteConn(*d), db(std::move(d)) {}
    };
    return std::make_unique<Owned>(std::make_unique<RawSqlite>(path));
  };
  b.sql = [raw_db](const std::string& sql) { raw_db->exec(sql.c_str()); };
  b.raw_shared_by_threads = true;
  raw_db->exec(kKeysSqlite);
  run(b, rows, rounds);
  std::string cleanup = std::string("rm -rf ") + dir;
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "bench_outbound: could not remove %s\n", dir);
}

void run_postgres(const std::string& dsn, int rows, int rounds) {
  auto admin_cfg = pg::parse_pg_dsn(dsn);
  if (!admin_cfg) die(admin_cfg.error());
  auto admin = pg::PgConnection::open(*admin_cfg);
  if (!admin) die(admin.error().display);
  char name[40];
  std::snprintf(name, sizeof name, "qdz_bench_outbound_%d", static_cast<int>(getpid()));
  if (!(*admin)->batch_execute(std::string("CREATE DATABASE ") + name)) die("create database");
  // The bench database's connection string: the server's, another database name.
  std::string db_dsn = dsn.substr(0, dsn.find('?'));
  db_dsn = db_dsn.substr(0, db_dsn.rfind('/') + 1) + name;
  {
    auto open = [db_dsn] {
      auto b = pg::PostgresBackend::connect(db_dsn);
      if (!b) die(b.error());
      quarn::engine::BackendDispatch d;
      d.kind = quarn::engine::BackendKind::Postgres;
      d.postgres = *b;
      return d;
    };
    Backend b{"PostgreSQL", [open] { return std::make_unique<EngineConn>(open()); },
              [db_dsn] { return std::make_unique<RawPgConn>(db_dsn); }, {}, "quarnvorn.edge_outbound_queue", open()};
    auto control = std::make_shared<RawPgConn>(db_dsn);
    b.sql = [control](const std::string& sql) { control->command(sql.c_str()); };
    control->command(kKeysPostgres);
    run(b, rows, rounds);
  }
  (void)(*admin)->batch_execute(std::string("DROP DATABASE IF EXISTS ") + name + " WITH (FORCE)");
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_outbound [rows, default 100000, at least 1000] [rounds, default 3]\n"
    "\n"
    "The outbound queue through the engine and through raw SQLite / libpq running the same statements\n"
    "(PostgreSQL too when QUARN_TEST_PG_DSN is set, in a scratch database). Prints enqueues/s of both\n"
    "sides (alternating in ten slices), then for 4 and 8 workers as threads and as processes the\n"
    "median over the rounds (engine and raw alternating) of claimed rows/s, ACKs/s, p99 claim and\n"
    "delivery-report latency, rows claimed twice (must be 0) and the engine/raw ratios, and the time\n"
    "of a list_outbound page over 10^3 and over all rows.\n";

int main(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rows = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 100000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  run_sqlite(rows, rounds);
  if (const char* dsn = std::getenv("QUARN_TEST_PG_DSN"); dsn && *dsn) {
    run_postgres(dsn, rows, rounds);
  } else {
    std::printf("PostgreSQL: skipped (QUARN_TEST_PG_DSN is not set)\n");
  }
  return 0;
}
