// Fountain content and aggregation tiers beside their bounds, in the same run, per backend:
//   put_fountain_content with 16 and 256 symbols of 1 KiB beside one Ed25519 and one ML-DSA-65
//     verify, the symbols' SHA-256 and a prepared BEGIN, k INSERTs, COMMIT (goal: at most 1.3x time);
//   get_fountain_content (with its JSON answer) beside a raw SELECT, SHA-256 and a plain writer
//     (goal: at least 0.8x the raw rate);
//   list_held_fountain_content over 10^3 and 10^5 manifests beside its raw statement (the correlated
//     COUNT is one index probe per row, so the cost per row stays flat);
//   descend_aggregated_sources over 1000 sources beside the root and the raw deletes (goal <= 1.3x).
// Raw statements run on the engine's own SQLite handle between store calls, or on a libpq
// connection. Never asserts timings.
//
//   bench_fountain [ops]      SQLite in a temporary file; QUARN_TEST_PG_DSN adds PostgreSQL.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "engine/backend.hpp"
#include "scratch_backends.hpp"
#include "fountain/records.hpp"
#include "fountain/store.hpp"
#include "fountain/verify.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/verify/wholeness_witness.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace {

using quarn::engine::BackendDispatch;
using namespace quarn::fountain;
using Clock = std::chrono::steady_clock;
namespace crypto = quarn::crypto;

// Times the store's fountain calls against hand-written equivalents on one database and prints the
// two figures with their ratio. main opens a scratch backend, wraps its handle in a Raw runner for
// that SQL dialect and gives both to run_all, whose order matters: the read benchmark fetches a
// unit the write benchmark left behind, and the listing benchmark counts manifests that are filled
// in two steps. Test data is built and signed before the clock starts. A failed call or statement
// ends the process through require, so a printed figure stands for calls that succeeded.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads the clock once before and once after the whole loop, so the result is a mean and a slow
// first call is spread over n. n is the divisor and must be positive.
double per_call(long n, const std::function<void(long)>& f) {
  auto start = Clock::now();
  for (long i = 0; i < n; ++i) f(i);
  return seconds(Clock::now() - start) / static_cast<double>(n);
}

// Unlike assert, the condition is evaluated in every build, so it can wrap calls that do the work,
// such as preparing a statement. It does not return on failure, so callers dereference the checked
// result right after it.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_fountain: %s failed\n", what);
    std::exit(1);
  }
}

// The key pairs sign and verify. The base64 texts are the same public keys, encoded once here
// because each unit's envelope carries them.
struct Keys {
  crypto::Ed25519KeyPair ed;
  crypto::MlDsa65KeyPair pq;
  std::string ed_b64, pq_b64;
};

Keys make_keys() {
  auto ed = crypto::ed25519_generate();
  auto pq = crypto::mldsa65_generate();
  require(ed.has_value() && pq.has_value(), "keys");
  Keys k{*ed, pq->key_pair, crypto::base64_encode(ed->public_key), crypto::base64_encode(pq->key_pair.public_key)};
  return k;
}

// A manifest and its symbols in matching order: entry i of symbol_hashes is the SHA-256 of
// symbols[i].
struct Unit {
  FountainManifestV1 manifest;
  std::vector<FountainSymbolV1> symbols;
};

// Fills the manifest, then the symbols and their hashes, and signs last, because the signed bytes
// are taken from the filled manifest. size must be at least 1, since the first byte of each symbol
// is overwritten.
Unit make_unit(const Keys& keys, const std::string& cid, std::uint32_t count, std::size_t size, const char* kind = "k",
               const char* publisher = "pub") {
  Unit u;
  FountainManifestV1& m = u.manifest;
  m.content_id = cid;
  m.corpus_kind = kind;
  m.manifest_version = 1;
  m.n_source = count;
  m.k_repair = 0;
  m.symbol_size = static_cast<std::uint32_t>(size);
  // The symbols hold the content exactly, with no padding: 256 symbols of 1024 bytes give 262144.
  m.original_content_length = count * size;
  // With no repair symbols, all source symbols are needed.
  m.min_viable_symbols = count;
  m.pqc_key_id = publisher;
  quarn::json::Object env;
  env.insert_or_assign("pubkey_ed25519", quarn::json::Value(keys.ed_b64));
  env.insert_or_assign("pubkey_ml_dsa_65", quarn::json::Value(keys.pq_b64));
  m.envelope.value = quarn::json::Value(std::move(env));
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each symbol is filled with its own index modulo 256, and the retention priority cycles
    // through 0 to 6.
    FountainSymbolV1 s{cid, i, static_cast<std::uint8_t>(i % 7), std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(i))};
    // Makes the first byte depend on the length of the id as well. For "put-16-0", 8 characters
    // long, symbol 3 starts with 11 and goes on with bytes of 3. This has to come before the hash
    // on the next line.
    s.symbol_bytes[0] = static_cast<std::uint8_t>(cid.size() + i);
    m.symbol_hashes.push_back(symbol_sha256_hex(s.symbol_bytes));
    u.symbols.push_back(std::move(s));
  }
  // Taken while both signature fields are still unset. bench_put computes these bytes again from
  // the finished manifest and verifies the signatures against them, so they must come out the same
  // with the signatures in place.
  const std::string body = fountain_manifest_signing_bytes(m);
  auto sig = crypto::ed25519_sign(keys.ed.seed, crypto::as_bytes(body));
  require(sig.has_value(), "ed25519 sign");
  // The ML-DSA signature covers the body followed by the raw bytes of the Ed25519 signature, so
  // the Ed25519 one has to be made first. bench_put joins the message in the same order to verify
  // it.
  std::string pq_message = body;
  pq_message.append(reinterpret_cast<const char*>(sig->data()), sig->size());
  auto pq_sig = crypto::mldsa65_sign(keys.pq.secret_key, crypto::as_bytes(pq_message));
  require(pq_sig.has_value(), "ml-dsa sign");
  m.signature = crypto::base64_encode(*sig);
  m.signature_ml_dsa_65 = crypto::base64_encode(*pq_sig);
  return u;
}

// The raw side: statements by text, parameters as text (blobs as bytes on SQLite, hex on PostgreSQL).
struct Raw {
  virtual ~Raw() = default;
  // For statements without parameters, such as BEGIN and COMMIT; these are not kept prepared.
  virtual void exec(const std::string& sql) = 0;
  // Runs a prepared statement; params as texts, `blob_param` (1-based, 0 for none) bound as bytes.
  virtual long run(const std::string& sql, const std::vector<std::string>& params, int blob_param = 0,
                   const std::vector<std::uint8_t>* blob = nullptr,
                   const std::function<void(const void*, int)>& on_blob = {}) = 0;
  // The placeholder for parameter n, counted from 1. fill_manifests and bench_descend also compare
  // param(1) with "?1" to tell the SQLite dialect from the PostgreSQL one.
  virtual std::string param(int n) const = 0;
  virtual std::string table(const char* name) const = 0;
  // Untimed, before each block of timed writes: the database starts every block in the same state.
  virtual void settle() {}
};

// Borrows the connection and owns the statements prepared on it. It must be destroyed before the
// connection closes; main gets this by declaring it after the scratch database.
struct SqliteRaw : Raw {
  sqlite3* db;
  std::vector<std::pair<std::string, sqlite3_stmt*>> stmts;
  explicit SqliteRaw(sqlite3* h) : db(h) {}
  ~SqliteRaw() override {
    for (auto& s : stmts) sqlite3_finalize(s.second);
  }
  // Looks a statement up by its full text and prepares it on first use, so the first run of a text
  // also pays for the preparation. In bench_put the untimed first write of a block absorbs that.
  sqlite3_stmt* get(const std::string& sql) {
    for (auto& s : stmts) {
      if (s.first == sql) return s.second;
    }
    sqlite3_stmt* st = nullptr;
    require(sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) == SQLITE_OK, sql.c_str());
    stmts.emplace_back(sql, st);
    return st;
  }
  void exec(const std::string& sql) override {
    require(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, sql.c_str());
  }
  long run(const std::string& sql, const std::vector<std::string>& params, int blob_param,
           const std::vector<std::uint8_t>* blob, const std::function<void(const void*, int)>& on_blob) override {
    sqlite3_stmt* st = get(sql);
    // SQLITE_STATIC makes SQLite keep the pointers instead of copying, which holds because params
    // and blob outlive the stepping below. A reset leaves the old bindings in place, so every run
    // has to bind all placeholders of the statement again.
    for (std::size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()),
                        SQLITE_STATIC);
    }
    if (blob_param) sqlite3_bind_blob(st, blob_param, blob->data(), static_cast<int>(blob->size()), SQLITE_STATIC);
    long n = 0;
    int rc;
    // Fetches every column of every row, so that the raw side pays for reading the values and not
    // just for moving the cursor. Blobs go to on_blob when one is given; other values are read as
    // text.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        if (sqlite3_column_type(st, c) == SQLITE_BLOB && on_blob) {
          on_blob(sqlite3_column_blob(st, c), sqlite3_column_bytes(st, c));
        } else {
          (void)sqlite3_column_text(st, c);
        }
      }
      ++n;
    }
    require(rc == SQLITE_DONE, sql.c_str());
    // SQLite refuses new bindings on a stepped statement until it is reset, so this readies the
    // cached statement for its next run.
    sqlite3_reset(st);
    // Without result rows the value is the count of the connection's latest INSERT, UPDATE or
    // DELETE, which belongs to this statement only if it was such a write. The callers here ignore
    // it.
    return n == 0 ? sqlite3_changes(db) : n;
  }
  std::string param(int n) const override { return "?" + std::to_string(n); }
  std::string table(const char* name) const override { return name; }
  // An empty log: every block then pays for the log it fills itself (its checkpoints included).
  void settle() override { exec("PRAGMA wal_checkpoint(TRUNCATE)"); }
};

// Borrows the connection. names is a flat list of pairs, the SQL text at an even index and its
// prepared name right after it.
struct PgRaw : Raw {
  PGconn* conn;
  std::vector<std::string> names;
  explicit PgRaw(PGconn* c) : conn(c) {}
  const char* get(const std::string& sql) {
    for (std::size_t i = 0; i < names.size(); i += 2) {
      if (names[i] == sql) return names[i + 1].c_str();
    }
    // Numbered by the pairs already stored: with two statements known, names holds four strings
    // and the next one is bench_fountain_2.
    std::string name = "bench_fountain_" + std::to_string(names.size() / 2);
    PGresult* r = PQprepare(conn, name.c_str(), sql.c_str(), 0, nullptr);
    require(PQresultStatus(r) == PGRES_COMMAND_OK, sql.c_str());
    PQclear(r);
    names.push_back(sql);
    names.push_back(name);
    // The pointer stays good only until names grows again. run passes it straight to
    // PQexecPrepared, before another statement can be added.
    return names.back().c_str();
  }
  void exec(const std::string& sql) override {
    PGresult* r = PQexec(conn, sql.c_str());
    // Accepts both statuses because a statement may return rows or only a completion tag.
    require(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK, sql.c_str());
    PQclear(r);
  }
  long run(const std::string& sql, const std::vector<std::string>& params, int blob_param,
           const std::vector<std::uint8_t>* blob, const std::function<void(const void*, int)>& on_blob) override {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const auto& p : params) {
      values.push_back(p.c_str());
      lengths.push_back(static_cast<int>(p.size()));
      formats.push_back(0);
    }
    // The blob is appended after the texts whatever the value of blob_param, so it has to be the
    // last placeholder: parameter 4 after three texts, 3 after two. SQLite binds it by number and
    // has no such limit.
    if (blob_param) {
      values.push_back(reinterpret_cast<const char*>(blob->data()));
      lengths.push_back(static_cast<int>(blob->size()));
      formats.push_back(1);
    }
    // The final 1 asks for results in binary format, so blob columns arrive as plain bytes and
    // on_blob needs no decoding, just as on SQLite.
    PGresult* r = PQexecPrepared(conn, get(sql), static_cast<int>(values.size()), values.data(), lengths.data(),
                                 formats.data(), 1);
    const auto status = PQresultStatus(r);
    require(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK, sql.c_str());
    long n = PQntuples(r);
    if (on_blob) {
      for (long i = 0; i < n; ++i) {
        for (int c = 0; c < PQnfields(r); ++c) {
          // Only columns of this type reach on_blob, the counterpart of the SQLITE_BLOB test in
          // SqliteRaw.
          if (PQftype(r, c) == 17) on_blob(PQgetvalue(r, static_cast<int>(i), c), PQgetlength(r, static_cast<int>(i), c));
        }
      }
    }
    // With no rows returned, the count comes from the completion tag; a command whose tag has no
    // count gives an empty text, which atol turns into 0.
    if (n == 0) n = std::atol(PQcmdTuples(r));
    PQclear(r);
    return n;
  }
  std::string param(int n) const override { return "$" + std::to_string(n); }
  std::string table(const char* name) const override { return std::string("quarnvorn.") + name; }
};

// Compares write_content with a bound that does the cryptography and the symbol inserts by hand.
// All units are signed up front, so signing is never timed. At the default 40 ops and 256 symbols
// that is 84 units, about 21 MiB of symbol bytes held in memory.
void bench_put(const char* name, const BackendDispatch& b, Raw& raw, const Keys& keys, std::uint32_t count, long ops) {
  std::vector<Unit> ours, theirs;
  // Two more each than timed: the untimed first write of each block.
  for (long i = 0; i < ops + 2; ++i) {
    // The prefix keeps the two sides apart, and the count keeps the 16-symbol run apart from the
    // 256-symbol one, so no id is written twice.
    ours.push_back(make_unit(keys, "put-" + std::to_string(count) + "-" + std::to_string(i), count, 1024));
    theirs.push_back(make_unit(keys, "raw-" + std::to_string(count) + "-" + std::to_string(i), count, 1024));
  }
  auto engine_put = [&](long i) {
    require(quarn::engine::with_store<Store>(b, [&](auto& s) { return s.write_content(ours[i].manifest, ours[i].symbols); }).has_value(),
            "put_fountain_content");
  };
  const std::string insert = "INSERT INTO " + raw.table("content_symbols") +
                             " (content_id, symbol_id, retention_priority, symbol_bytes) VALUES (" + raw.param(1) +
                             "," + raw.param(2) + "," + raw.param(3) + "," + raw.param(4) + ")";
  auto bound_put = [&](long i) {
    const Unit& u = theirs[i];
    const std::string body = fountain_manifest_signing_bytes(u.manifest);
    auto ed_sig = crypto::base64_decode(u.manifest.signature);
    auto pq_sig = crypto::base64_decode(u.manifest.signature_ml_dsa_65);
    require(ed_sig && pq_sig, "decode signatures");
    // value_or(false) treats an error from the verifier like a signature that does not match.
    require(crypto::verify_ed25519(keys.ed.public_key, crypto::as_bytes(body), *ed_sig).value_or(false), "ed25519");
    std::string pq_message = body;
    pq_message.append(reinterpret_cast<const char*>(ed_sig->data()), ed_sig->size());
    require(crypto::verify_ml_dsa_65(keys.pq.public_key, crypto::as_bytes(pq_message), *pq_sig).value_or(false),
            "ml-dsa");
    // The digests are dropped; only the time they take belongs in the bound.
    for (const auto& s : u.symbols) (void)crypto::sha256(s.symbol_bytes);
    // One transaction per unit, holding symbol rows only; the bound writes no manifest row.
    raw.exec("BEGIN");
    for (const auto& s : u.symbols) {
      raw.run(insert, {s.content_id, std::to_string(s.symbol_id), std::to_string(s.retention_priority)}, 4,
              &s.symbol_bytes);
    }
    raw.exec("COMMIT");
  };
  // In blocks from an empty log, so that each side pays for the checkpoints of its own writes. The
  // commit that takes the log past its automatic checkpoint size copies every page logged since the
  // last one into the database and syncs it (more work than a whole 256-symbol put), and the next
  // write syncs the restarted log's header. Calls interleaved one by one would charge that to
  // whichever side the fixed order of calls makes cross the mark, whoever logged the pages. Each
  // block's first write, untimed, takes the header's sync (once per ~1000 logged pages in a long run,
  // it would weigh on a short block several times over). Two rounds, each side first once, so that
  // both meet the same file size and page cache.
  double engine = 0, bound = 0;
  // Both sides use the same index ranges. With 40 ops the first round writes units 0 to 19 and the
  // second 20 to 39, while units 40 and 41 serve as the untimed first writes.
  const long half = ops / 2;
  // The clock starts after settle and the first write, and both stay outside the returned time.
  auto block = [&](const std::function<void(long)>& put, long warm, long from, long to) {
    raw.settle();
    put(warm);
    auto start = Clock::now();
    for (long i = from; i < to; ++i) put(i);
    return seconds(Clock::now() - start);
  };
  engine += block(engine_put, ops, 0, half);
  bound += block(bound_put, ops, 0, half);
  bound += block(bound_put, ops + 1, half, ops);
  engine += block(engine_put, ops + 1, half, ops);
  engine /= static_cast<double>(ops);
  bound /= static_cast<double>(ops);
  std::printf("%-8s put_fountain_content %3u x 1 KiB: engine %8.2f ms, bound %8.2f ms, ratio %.2fx (goal <= 1.3x)\n",
              name, count, engine * 1e3, bound * 1e3, engine / bound);
}

// Reads "put-256-0", which bench_put must have written with 256 symbols beforehand. The engine
// side runs first because the size of its JSON answer sets the buffer the raw side reserves.
void bench_get(const char* name, const BackendDispatch& b, Raw& raw, long ops) {
  const std::string select = "SELECT content_id, symbol_id, retention_priority, symbol_bytes FROM " +
                             raw.table("content_symbols") + " WHERE content_id = " + raw.param(1) +
                             " ORDER BY symbol_id ASC";
  std::size_t bytes = 0;
  const double engine = per_call(ops, [&](long) {
    auto read = quarn::engine::with_store<Store>(b, [](auto& s) { return s.read_content("put-256-0", "k"); });
    // The outer check catches a failed read, the inner one content that was not found.
    require(read.has_value() && read->has_value(), "get_fountain_content");
    bytes = content_read_json(**read).size();
  });
  const double bound = per_call(ops, [&](long) {
    std::string out;
    // Reserving the final size keeps the repeated growth of the string out of the raw figure.
    out.reserve(bytes);
    // Hashes each blob and writes it as a list of decimal numbers. Symbol 0 of this nine-character
    // id starts with 9 and goes on with zeros, so its text begins [9,0,0. The other columns are
    // fetched but not written.
    raw.run(select, {"put-256-0"}, 0, nullptr, [&](const void* p, int n) {
      const auto* data = static_cast<const std::uint8_t*>(p);
      (void)crypto::sha256(crypto::ByteView(data, static_cast<std::size_t>(n)));
      out.push_back('[');
      for (int i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        out.append(std::to_string(data[i]));
      }
      out.push_back(']');
    });
  });
  // The goal is set on rates, so the ratio is raw time over engine time: 5 ms for the engine
  // against 4 ms raw prints 0.80.
  std::printf("%-8s get_fountain_content 256 x 1 KiB: engine %8.0f calls/s, raw %8.0f calls/s, ratio %.2fx "
              "(goal >= 0.8x)\n",
              name, 1.0 / engine, 1.0 / bound, bound / engine);
}

// Inserts rows for ids from up to but not including to, straight into the table with fixed filler
// values and no symbols, so each of them lists with a held count of 0.
void fill_manifests(Raw& raw, long from, long to, const char* publisher) {
  const std::string insert =
      "INSERT INTO " + raw.table("content_manifest") +
      " (content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, original_content_length, "
      "min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, pqc_key_id" +
      (raw.param(1) == "?1" ? std::string(", admitted_at) VALUES (?1,'k',1,4,2,8,32,2,'[]','{}','s','p',?2,?3)")
                            : std::string(") VALUES ($1,'k',1,4,2,8,32,2,'[]','{}','s','p',$2)"));
  raw.exec("BEGIN");
  for (long i = from; i < to; ++i) {
    std::vector<std::string> params{"fill-" + std::to_string(i), publisher};
    if (raw.param(1) == "?1") params.push_back("2026-01-01T00:00:00+00:00");
    raw.run(insert, params);
  }
  raw.exec("COMMIT");
}

// manifests is only printed. The rates use the number of rows the engine returned, so the caller
// has to have filled that many for "lister" already.
void bench_list(const char* name, const BackendDispatch& b, Raw& raw, long manifests) {
  const std::string statement =
      "SELECT m.content_id, m.corpus_kind, m.pqc_key_id, m.original_content_length, m.n_source, m.k_repair, "
      "m.min_viable_symbols, m.symbol_size, m.admitted_at, (SELECT COUNT(*) FROM " + raw.table("content_symbols") +
      " s WHERE s.content_id = m.content_id) AS held FROM " + raw.table("content_manifest") +
      " m WHERE m.pqc_key_id = " + raw.param(1) + " ORDER BY m.admitted_at DESC, m.content_id ASC";
  long rows = 0;
  const double engine = per_call(3, [&](long) {
    auto items = quarn::engine::with_store<Store>(b, [](auto& s) { return s.list_held("lister"); });
    require(items.has_value(), "list_held_fountain_content");
    rows = static_cast<long>(items->size());
    (void)held_list_json(*items);
  });
  const double bound = per_call(3, [&](long) { raw.run(statement, {"lister"}); });
  // Here the ratio is engine time over raw time, so lower is better. The engine's time includes
  // writing the list as JSON, which the raw side does not do.
  std::printf("%-8s list_held_fountain_content %6ld manifests: engine %8.0f rows/s (%.2f us/row), raw %8.0f rows/s, "
              "ratio %.2fx\n",
              name, manifests, rows / engine, engine / rows * 1e6, rows / bound, engine / bound);
}

// Stores one composite over 1000 sources, then in each round removes the symbols of all sources
// once through the engine and once by hand, refilling the tables untimed before each.
void bench_descend(const char* name, const BackendDispatch& b, Raw& raw, const Keys& keys) {
  constexpr long kSources = 1000;
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (long i = 0; i < kSources; ++i) {
    ids.push_back("src-" + std::to_string(i));
    pairs.emplace_back(ids.back(), "src");
  }
  const std::string symbol_insert = "INSERT INTO " + raw.table("content_symbols") +
                                    " (content_id, symbol_id, retention_priority, symbol_bytes) VALUES (" +
                                    raw.param(1) + "," + raw.param(2) + ",0," + raw.param(3) + ")";
  // The manifests are inserted again on every refill, so rows that are still there are skipped.
  // The symbol insert has no such clause and counts on the previous half having deleted all
  // symbols.
  const std::string manifest_insert =
      "INSERT INTO " + raw.table("content_manifest") +
      " (content_id, corpus_kind, manifest_version, n_source, k_repair, symbol_size, original_content_length, "
      "min_viable_symbols, symbol_hashes, envelope, signature, signature_ml_dsa_65, pqc_key_id" +
      (raw.param(1) == "?1" ? std::string(", admitted_at) VALUES (?1,'src',1,4,0,8,32,4,'[]','{}','s','p','d',"
                                          "'2026-01-01T00:00:00+00:00') ON CONFLICT DO NOTHING")
                            : std::string(") VALUES ($1,'src',1,4,0,8,32,4,'[]','{}','s','p','d') ON CONFLICT DO NOTHING"));
  const std::vector<std::uint8_t> blob(8, 1);
  auto refill = [&] {
    raw.exec("BEGIN");
    for (const auto& id : ids) {
      raw.run(manifest_insert, {id});
      for (int s = 0; s < 4; ++s) raw.run(symbol_insert, {id, std::to_string(s)}, 3, &blob);
    }
    raw.exec("COMMIT");
  };
  // Depends on ids as listed; the timed bound recomputes it and must reach the same value.
  const auto root = quarn::verify::wholeness_merkle_root(ids);
  Unit composite = make_unit(keys, "composite", 1, 8, "aggregate:src");
  AggregationMetaV1 meta;
  meta.aggregate_content_id = "composite";
  meta.source_corpus_kind = "src";
  meta.aggregation_level = 1;
  meta.fan_in = kSources;
  meta.member_commitment = crypto::hex_encode(root);
  AggregationMetaVerifyInputsV1& v = meta.verification;
  v.version = 1;
  v.content_id = "composite";
  v.corpus_kind = "aggregate:src";
  v.tier = 1;
  v.aggregation_algorithm_id = "mean";
  v.source_count = kSources;
  v.member_commitment_hex = meta.member_commitment;
  // The signed bytes need the finished verification fields and the raw root, whose hex form is in
  // member_commitment. Both signatures are then chained as in make_unit.
  const std::string agg_bytes = aggregation_meta_canonical_bytes(v, root);
  auto sig = crypto::ed25519_sign(keys.ed.seed, crypto::as_bytes(agg_bytes));
  std::string pq_message = agg_bytes;
  pq_message.append(reinterpret_cast<const char*>(sig->data()), sig->size());
  v.sig_ed25519_b64 = crypto::base64_encode(*sig);
  v.sig_ml_dsa_65_b64 = crypto::base64_encode(*crypto::mldsa65_sign(keys.pq.secret_key, crypto::as_bytes(pq_message)));
  // Written once, before the rounds, because each descend call refers to this composite by its id.
  require(quarn::engine::with_store<Store>(b, [&](auto& s) {
            return s.write_aggregated(composite.manifest, composite.symbols, meta, 1);
          }).has_value(),
          "put_aggregated_tier");

  const std::string del = "DELETE FROM " + raw.table("content_symbols") + " WHERE content_id = " + raw.param(1);
  double engine = 0, bound = 0;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    refill();
    raw.settle();
    auto start = Clock::now();
    auto n = quarn::engine::with_store<Store>(b, [&](auto& s) {
      return s.descend_aggregated_sources("composite", pairs, DescentConsent::Withdrawn, false, std::nullopt);
    });
    engine += seconds(Clock::now() - start);
    // Four symbols for each of 1000 sources: anything but 4000 means that some were left or
    // counted twice.
    require(n.has_value() && *n == 4 * kSources, "descend_aggregated_sources");
    refill();
    raw.settle();
    start = Clock::now();
    require(quarn::verify::wholeness_merkle_root(ids) == root, "root");
    // No BEGIN surrounds these deletes, so each of the 1000 commits by itself and the bound
    // includes those commits.
    for (const auto& id : ids) raw.run(del, {id});
    bound += seconds(Clock::now() - start);
  }
  std::printf("%-8s descend_aggregated_sources %ld sources: engine %8.1f ms, root + raw deletes %8.1f ms, ratio %.2fx "
              "(goal <= 1.3x)\n",
              name, kSources, engine / kRounds * 1e3, bound / kRounds * 1e3, engine / bound);
}

void run_all(const char* name, const BackendDispatch& b, Raw& raw, const Keys& keys, long ops) {
  bench_put(name, b, raw, keys, 16, ops);
  bench_put(name, b, raw, keys, 256, ops);
  bench_get(name, b, raw, ops);
  fill_manifests(raw, 0, 1000, "lister");
  bench_list(name, b, raw, 1000);
  // Starts where the first fill ended, adding 99000 rows to reach 100000 without repeating an id.
  fill_manifests(raw, 1000, 100000, "lister");
  bench_list(name, b, raw, 100000);
  bench_descend(name, b, raw, keys);
}

}  // namespace

int main(int argc, char** argv) {
  // atol gives 0 for text that is not a number, while the averages divide by ops, so the argument
  // has to be a positive number.
  const long ops = argc > 1 ? std::atol(argv[1]) : 40;
  std::printf("bench_fountain (%s build)\n", QUARN_BENCH_BUILD_TYPE);
  const Keys keys = make_keys();
  if (auto s = quarn::bench::ScratchSqlite::open("bench_fountain")) {
    SqliteRaw raw(s->handle);
    run_all("sqlite", s->dispatch, raw, keys, ops);
  } else {
    return 1;
  }
  if (const char* dsn = std::getenv("QUARN_TEST_PG_DSN")) {
    auto s = quarn::bench::ScratchPg::open("bench_fountain", dsn);
    if (!s) return 1;
    PgRaw raw(s->conn);
    // The ids are the same in every run, so rows left by an earlier one would collide with the new
    // inserts. The tables are therefore emptied both before and after.
    const char* clear = "DELETE FROM quarnvorn.content_symbols; DELETE FROM quarnvorn.content_manifest; "
                        "DELETE FROM quarnvorn.content_aggregation";
    s->exec(clear);
    run_all("postgres", s->dispatch, raw, keys, ops);
    s->exec(clear);
  } else {
    std::printf("postgres: set QUARN_TEST_PG_DSN to measure PostgreSQL too\n");
  }
  return 0;
}
