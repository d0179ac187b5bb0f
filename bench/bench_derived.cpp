// Derived detection records and the trace features column beside their raw bounds, in the same run,
// per backend:
//   put_detection_event with 4 KiB canonical_bytes (the directory verify and the store's write)
//     beside the raw key SELECT, one Ed25519 and one ML-DSA-65 verify and the prepared INSERT;
//   get_detection_events (the 1000 newest of all, and the 100 of one detector) beside the raw
//     15-column SELECT and a plain writer, at 10^3 and 10^5 stored rows;
//   put_edge_detection_event beside its prepared INSERT; get_edge_detection_events (a page of 100 of
//     one tenant) beside its SELECT and a plain writer, at 10^3 and 10^5 rows;
//   get_features and set_features beside their raw statements.
// Engine and raw take turns call by call after a warm-up; each figure is that side's median call.
// Goals: writes and pages at least 0.7x the raw rate; a page of 100 at most 2x dearer at 10^5 rows
// than at 10^3. Raw statements run on the engine's own SQLite handle between store calls, or on a
// libpq connection. Never asserts timings.
//
//   bench_derived [ops]      SQLite in a temporary file; QUARN_TEST_PG_DSN adds PostgreSQL.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "derived/columns.hpp"  // the raw statements write the store's columns
#include "derived/store.hpp"
#include "engine/backend.hpp"
#include "features/store.hpp"
#include "ingest/verify/verify_at_ingest.hpp"
#include "pipeline/extract/features.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/verify/directory.hpp"
#include "quarn/verify/hybrid.hpp"
#include "scratch_backends.hpp"
#include "store/common/session.hpp"

namespace {

using namespace quarn;
using Clock = std::chrono::steady_clock;

// Ends the process with status 1 on the first failed call, so a fast error path never enters a
// median as if it were a good call.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_derived: %s failed\n", what);
    std::exit(1);
  }
}

// Seconds for one call on a clock that can't be set back. The cost of going through std::function
// falls on both sides alike.
double time_one(const std::function<void(long)>& f, long i) {
  const auto start = Clock::now();
  f(i);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes its own copy because it sorts. Needs at least one value; with an even count it returns the
// upper of the two middle ones: for 500 samples that is v[250], the 251st smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Pair {
  double ours = 0, raw = 0;  // seconds per call
};

constexpr int kRounds = 5;

// A warm-up of a tenth of `ops` calls each, then kRounds * ops calls of each side, the sides taking
// turns call by call (which one opens a pair changes every pair); each side's median call. The calls
// of one side see consecutive indices from 0 on, warm-up included.
Pair alternate(long ops, const std::function<void(long)>& ours, const std::function<void(long)>& raw) {
  // At the default of 100 ops this is 10 untimed calls per side, then indices 10 to 509 are timed:
  // 500 samples each. Below 10 ops one warm-up call remains.
  const long warm = std::max(1L, ops / 10);
  for (long i = 0; i < warm; ++i) {
    ours(i);
    raw(i);
  }
  std::vector<double> o, w;
  for (long i = warm; i < warm + kRounds * ops; ++i) {
    // Swapping the opener each time keeps one side from always finding the caches as the other has
    // just left them.
    if (i % 2 == 0) {
      o.push_back(time_one(ours, i));
      w.push_back(time_one(raw, i));
    } else {
      w.push_back(time_one(raw, i));
      o.push_back(time_one(ours, i));
    }
  }
  return Pair{median(std::move(o)), median(std::move(w))};
}

// Pair holds times, not rates, so raw / ours is the engine's rate relative to raw. With 2 ms ours
// and 1 ms raw it prints 500/s, 1000/s and 0.50x.
void report(const char* backend, const std::string& what, Pair p) {
  std::printf("%-8s %-44s engine %9.0f/s  raw %9.0f/s  engine/raw %.2fx (goal >= 0.7x)\n", backend, what.c_str(),
              1.0 / p.ours, 1.0 / p.raw, p.raw / p.ours);
}

// ---- raw statements ---------------------------------------------------------------------------

// One bound value: text (also JSON and times), an integer, or bytes.
struct Arg {
  enum Kind { Text, Int, Blob } kind = Text;
  std::string text;
  long long n = 0;
  // Borrowed, not copied: the vector passed to b() must stay alive until run() has returned.
  const std::vector<std::uint8_t>* blob = nullptr;
};
Arg t(std::string s) { return Arg{Arg::Text, std::move(s), 0, nullptr}; }
Arg i64(long long n) { return Arg{Arg::Int, {}, n, nullptr}; }
Arg b(const std::vector<std::uint8_t>& v) { return Arg{Arg::Blob, {}, 0, &v}; }

// A row as the raw side reads it: each column's bytes and whether it is a byte column.
using Visit = std::function<void(int column, const char* data, int length, bool bytes)>;

// Lets run_backend issue the same statements on both databases. The default for visit belongs to
// this declaration, so it applies to calls made through Raw.
struct Raw {
  virtual ~Raw() = default;
  // Returns the number of rows read, or for a write the number changed. The data pointers handed
  // to visit are good only during that call, so a visitor has to copy what it keeps.
  virtual long run(const std::string& sql, const std::vector<Arg>& args, const Visit& visit = {}) = 0;
};

// Borrows the connection but owns its prepared statements. It has to be destroyed before the
// connection closes, as its destructor finalizes them.
struct SqliteRaw : Raw {
  sqlite3* db;
  std::vector<std::pair<std::string, sqlite3_stmt*>> stmts;
  explicit SqliteRaw(sqlite3* h) : db(h) {}
  ~SqliteRaw() override {
    for (auto& s : stmts) sqlite3_finalize(s.second);
  }
  // Prepares each distinct SQL text once and finds it again by comparing the whole text, so after
  // the warm-up a timed call pays for no parsing or planning. The list stays short enough for a
  // linear search.
  sqlite3_stmt* get(const std::string& sql) {
    for (auto& s : stmts) {
      if (s.first == sql) return s.second;
    }
    sqlite3_stmt* st = nullptr;
    // The persistent flag tells SQLite that the statement will be kept and reused many times.
    require(sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) == SQLITE_OK,
            sql.c_str());
    stmts.emplace_back(sql, st);
    return st;
  }
  long run(const std::string& sql, const std::vector<Arg>& args, const Visit& visit) override {
    sqlite3_stmt* st = get(sql);
    for (std::size_t i = 0; i < args.size(); ++i) {
      const int at = static_cast<int>(i + 1);
      const Arg& a = args[i];
      if (a.kind == Arg::Int) sqlite3_bind_int64(st, at, a.n);
      // SQLITE_STATIC makes SQLite keep the pointer instead of copying, which holds because args
      // outlives the stepping below. The stale pointers left after the reset aren't read: the next
      // run binds anew before it steps.
      if (a.kind == Arg::Text) sqlite3_bind_text(st, at, a.text.data(), static_cast<int>(a.text.size()), SQLITE_STATIC);
      if (a.kind == Arg::Blob) sqlite3_bind_blob(st, at, a.blob->data(), static_cast<int>(a.blob->size()), SQLITE_STATIC);
    }
    long n = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      for (int c = 0; visit && c < sqlite3_column_count(st); ++c) {
        // The type is asked for before the value, because reading a column as text may convert it
        // and leave its type undefined.
        const bool bytes = sqlite3_column_type(st, c) == SQLITE_BLOB;
        // Read before sqlite3_column_bytes is called below, so that the length belongs to the form
        // just fetched.
        const void* p = bytes ? sqlite3_column_blob(st, c) : static_cast<const void*>(sqlite3_column_text(st, c));
        visit(c, static_cast<const char*>(p), sqlite3_column_bytes(st, c), bytes);
      }
      ++n;
    }
    require(rc == SQLITE_DONE, sql.c_str());
    // Without the reset the next run could not bind its values, and a finished SELECT is left
    // ready for reuse by the next call.
    sqlite3_reset(st);
    return n ? n : sqlite3_changes(db);
  }
};

// Text parameters and results, bytes sent and read in binary.
struct PgRaw : Raw {
  PGconn* conn;
  // Flat pairs: the SQL text at even positions, its statement name right after it. The lookup
  // therefore steps by two.
  std::vector<std::string> names;
  explicit PgRaw(PGconn* c) : conn(c) {}
  // Finds or prepares the statement for this SQL text. The pointer returned goes into names, which
  // the next new statement may reallocate, so use it at once, as run() does.
  const char* get(const std::string& sql) {
    for (std::size_t i = 0; i < names.size(); i += 2) {
      if (names[i] == sql) return names[i + 1].c_str();
    }
    // Two entries per statement, so the first is bench_0, the second bench_1. Names only need to
    // be unique within this session.
    std::string name = "bench_" + std::to_string(names.size() / 2);
    // No parameter types are given; the server infers them from the statement, which is how a time
    // or JSON value can be sent as plain text.
    PGresult* r = PQprepare(conn, name.c_str(), sql.c_str(), 0, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) std::fprintf(stderr, "%s", PQresultErrorMessage(r));
    require(PQresultStatus(r) == PGRES_COMMAND_OK, sql.c_str());
    PQclear(r);
    names.push_back(sql);
    names.push_back(name);
    return names.back().c_str();
  }
  long run(const std::string& sql, const std::vector<Arg>& args, const Visit& visit) override {
    // Sized in full before the loop: values keeps pointers into these strings, and growing the
    // vector later could move them.
    std::vector<std::string> ints(args.size());
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const Arg& a = args[i];
      if (a.kind == Arg::Int) ints[i] = std::to_string(a.n);
      const std::string& s = a.kind == Arg::Int ? ints[i] : a.text;
      values.push_back(a.kind == Arg::Blob ? reinterpret_cast<const char*>(a.blob->data()) : s.c_str());
      lengths.push_back(a.kind == Arg::Blob ? static_cast<int>(a.blob->size()) : static_cast<int>(s.size()));
      // 1 marks a binary parameter, 0 a text one. Binary spares the byte columns the escaping and
      // the larger size of bytea's text form.
      formats.push_back(a.kind == Arg::Blob ? 1 : 0);
    }
    // The final 1 asks for all result columns in binary. A text column's bytes are the same either
    // way, while a column of another type reaches the visitor in its wire form.
    PGresult* r = PQexecPrepared(conn, get(sql), static_cast<int>(values.size()), values.data(), lengths.data(),
                                 formats.data(), 1);
    const auto status = PQresultStatus(r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) std::fprintf(stderr, "%s", PQresultErrorMessage(r));
    require(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK, sql.c_str());
    const long n = PQntuples(r);
    for (long row = 0; visit && row < n; ++row) {
      for (int c = 0; c < PQnfields(r); ++c) {
        visit(c, PQgetvalue(r, static_cast<int>(row), c), PQgetlength(r, static_cast<int>(row), c),
              PQftype(r, c) == 17 /* bytea */);
      }
    }
    // A statement that returns no rows has its count in the command tag: 1 after an insert, 0 when
    // ON CONFLICT DO NOTHING skipped the row.
    const long changed = n ? n : std::atol(PQcmdTuples(r));
    // Frees the result and with it each pointer the visitor was given.
    PQclear(r);
    return changed;
  }
};

// The plain writer of the raw listings: every column as a JSON string, byte columns as arrays of
// numbers (what the engine's writer does for its record; the raw side knows no field names).
struct PlainWriter {
  std::string out;
  // Set this to the number of selected columns before running: the closing brace of a row is
  // written after column columns - 1.
  int columns = 0;
  // The visitor holds a pointer to this writer, so the writer must outlive the run() it is passed
  // to. The caller appends the final ']' itself.
  Visit visit() {
    return [this](int c, const char* d, int n, bool bytes) {
      // Column 0 opens the array or separates two rows, the later columns separate values. Two
      // rows of two columns give [{"a","b"},{"c","d"} before the caller's ']'.
      out.push_back(c == 0 ? (out.empty() ? '[' : ',') : ',');
      if (c == 0) out.push_back('{');
      if (bytes) {
        out.push_back('[');
        for (int i = 0; i < n; ++i) {
          if (i) out.push_back(',');
          // The cast keeps high bytes positive: 0xFF is written as 255, not -1.
          out.append(std::to_string(static_cast<unsigned char>(d[i])));
        }
        out.push_back(']');
      } else {
        out.push_back('"');
        out.append(d, static_cast<std::size_t>(n));
        out.push_back('"');
      }
      if (c == columns - 1) out.push_back('}');
    };
  }
};

// ---- the records ------------------------------------------------------------------------------

struct Keys {
  crypto::Ed25519KeyPair ed;
  crypto::MlDsa65KeyPair pq;
  // The inserted key row, the detections and both sides' key lookups must all use this same id, or
  // verification finds no key.
  std::string key_id = "bench-derived-key";
};

// One message with both of its signatures. ed covers the message alone; pq covers the message
// followed by ed.
struct Signed {
  std::vector<std::uint8_t> message, ed, pq;
};

// Builds a message of the given size and signs it with both keys. The content is a fixed pattern,
// so runs differ only in their keys and signatures.
Signed sign(const Keys& k, std::size_t size) {
  Signed s;
  s.message.assign(size, 0);
  // Only the low byte is kept: i = 0 gives 7, i = 1 gives 38, and i = 9 gives 286, stored as 30.
  for (std::size_t i = 0; i < size; ++i) s.message[i] = static_cast<std::uint8_t>(i * 31 + 7);
  auto ed = crypto::ed25519_sign(k.ed.seed, s.message);
  require(ed.has_value(), "ed25519 sign");
  s.ed.assign(ed->begin(), ed->end());
  // The second signature binds the first one. The raw side of put_detection_event rebuilds this
  // same concatenation, so the order must match there.
  std::vector<std::uint8_t> pq_message = s.message;
  pq_message.insert(pq_message.end(), s.ed.begin(), s.ed.end());
  auto pq = crypto::mldsa65_sign(k.pq.secret_key, pq_message);
  require(pq.has_value(), "ml-dsa-65 sign");
  s.pq.assign(pq->begin(), pq->end());
  return s;
}

// Writes both numbers in hex: uuid_of(3, 255) is 00000003-0000-4000-8000-0000000000ff. Each use
// has its own prefix, because two rows with one id would meet ON CONFLICT DO NOTHING and the
// insert would time a no-op.
std::string uuid_of(long prefix, long i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08lx-0000-4000-8000-%012lx", prefix, i);
  return buf;
}

// The time advances by one with each index, so rows sort by ts in the order they were numbered.
json::Timestamp at(long i) { return json::Timestamp{1767225600 + i, 0}; }

// The record the engine side stores. detection_args repeats its fixed values as literals, so a
// change to the severity, the JSON or the version 7 here has to be made there too.
derived::DetectionEvent detection(const Keys& k, const Signed& s, const std::string& id, long i,
                                  const std::string& detector) {
  derived::DetectionEvent e;
  // Dereferenced unchecked: id must be valid UUID text, as uuid_of produces.
  e.detection_id.bytes = *util::parse_uuid(id);
  e.trace_id = "trace-" + std::to_string(i % 997);
  e.body_sha256.assign(32, 7);
  e.detector = detector;
  e.severity = derived::DetectionSeverity::Warning;
  e.cohort_cell = *json::parse(R"({"region":"eu"})");
  e.conformity_variant = derived::ConformityVariant::Numeric;
  e.conformity_payload = *json::parse(R"({"score":0.5})");
  e.vorn_core_version = "1.2.0";
  e.rizuror_calibration_version = 7;
  e.canonical_bytes = s.message;
  e.ed25519_sig = s.ed;
  e.ml_dsa_65_sig = s.pq;
  e.signing_key_id = k.key_id;
  e.ts = at(i);
  return e;
}

// The differences in SQL text between the two databases, so that each raw statement is written
// once.
struct Dialect {
  bool pg;
  std::string table(const char* name) const { return pg ? std::string("quarnvorn.") + name : name; }
  std::string derived_table() const {
    return pg ? "quarnvorn_derived.detection_events" : "quarnvorn_derived_detection_events";
  }
  // Numbered placeholders in both dialects, $3 or ?3, so one value can be used at several places
  // in a statement.
  std::string p(int n) const { return (pg ? "$" : "?") + std::to_string(n); }
  std::string time(json::Timestamp ts) const {
    std::string s = json::format_rfc3339(ts);
    if (!pg) {
      // Swaps the trailing Z for a numeric offset: a time ending in 00:00:05Z is stored as
      // 00:00:05+00:00.
      s.pop_back();
      s += "+00:00";
    }
    return s;
  }
};


// Values in the order of DETECTION_COLUMNS, fifteen in all. The byte columns point into e, so e
// must live until the statement has run.
std::vector<Arg> detection_args(const Dialect& d, const derived::DetectionEvent& e) {
  return {t(e.detection_id.text()), t(e.trace_id), b(e.body_sha256), t(e.detector), t("warning"),
          t(R"({"region":"eu"})"), t("numeric"), t(R"({"score":0.5})"), t(e.vorn_core_version), i64(7),
          b(e.canonical_bytes), b(e.ed25519_sig), b(e.ml_dsa_65_sig), t(e.signing_key_id), t(d.time(e.ts))};
}

// Runs all comparisons on one backend, in an order that matters: the key row comes before any
// verify, the detections written by the put test are deleted before the listings count rows, and
// features are set before they are read.
void run_backend(const char* name, const engine::BackendDispatch& dispatch, Raw& raw, const Dialect& d,
                 const std::function<void(const std::string&)>& script, long ops) {
  Keys keys;
  {
    auto ed = crypto::ed25519_generate();
    auto pq = crypto::mldsa65_generate();
    require(ed.has_value() && pq.has_value(), "keys");
    keys.ed = *ed;
    keys.pq = pq->key_pair;
  }
  // A single zero byte as a literal of each dialect, for the column that needs some byte value.
  const std::string blob = d.pg ? "'\\x00'" : "x'00'";
  // The directory row that both sides look up: the public halves of the keys just generated, in
  // base64. Base64 text holds no quote, so it can stand inside the SQL literals.
  script("INSERT INTO " + d.table("federation_keys") +
         " (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, "
         "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
         "scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ('" + keys.key_id + "', '" +
         crypto::base64_encode(keys.ed.public_key) + "', '" + crypto::base64_encode(keys.pq.public_key) +
         "', 'hybrid', 'agent', 'ref', '2025-01-01T00:00:00Z', NULL, '{}', " + blob + ", 'sig', '" + keys.key_id +
         "', '2025-01-01T00:00:00Z', 'h')");
  // Signed and encoded once, outside the timed calls, so that signing is not part of either
  // figure.
  const Signed s4k = sign(keys, 4096);
  const std::string ed_b64 = crypto::base64_encode(s4k.ed);
  const std::string pq_b64 = crypto::base64_encode(s4k.pq);

  // put_detection_event: the method's path (directory verify, then the store) against the raw
  // key SELECT, both verifies and the INSERT.
  const std::string insert_detection = "INSERT INTO " + d.derived_table() + " (" DETECTION_COLUMNS ") VALUES (" +
                                       d.p(1) + [&] {
                                         std::string s;
                                         // Extends the first placeholder to $1, $2, ... $15. The
                                         // upper bound must equal the number of names in
                                         // DETECTION_COLUMNS.
                                         for (int i = 2; i <= 15; ++i) s += ", " + d.p(i);
                                         return s;
                                       }() + ") ON CONFLICT (detection_id) DO NOTHING";
  const std::string key_select = "SELECT pubkey_ed25519_base64, pubkey_ml_dsa_65_base64 FROM " +
                                 d.table("federation_keys") + " WHERE key_id = " + d.p(1);
  report(name, "put_detection_event (4 KiB canonical_bytes)", alternate(ops, [&](long i) {
    // Both sides build the record inside the timed call, so its cost weighs on them equally.
    const auto e = detection(keys, s4k, uuid_of(1, i), i, "drift");
    // Made anew on each call, so the cost of setting up the lookup counts for the engine.
    const verify::KeyLookup lookup = ingest::current_key_lookup(dispatch);
    auto v = verify::verify_hybrid_via_directory(lookup, e.canonical_bytes, e.signing_key_id, ed_b64,
                                                 std::string_view(pq_b64), verify::PolicyStrict{}, std::nullopt,
                                                 store::now_utc_precise());
    // A value alone isn't enough: the outcome must also say that both signatures were verified.
    require(v.has_value() && v->kind == verify::HybridOutcome::Kind::HybridVerified, "verify");
    require(engine::with_store<derived::Store>(
        dispatch, [&](auto& s) { return s.put_detection(e); }).has_value(), "put_detection_event");
  }, [&](long i) {
    const auto e = detection(keys, s4k, uuid_of(2, i), i, "drift");
    std::string ed_key, pq_key;
    raw.run(key_select, {t(keys.key_id)}, [&](int c, const char* p, int n, bool) {
      (c == 0 ? ed_key : pq_key).assign(p, static_cast<std::size_t>(n));
    });
    // The raw side starts from the stored base64 too, so decoding the keys is part of the bound.
    auto edk = crypto::base64_decode(ed_key);
    auto pqk = crypto::base64_decode(pq_key);
    require(edk && pqk, "key decode");
    require(crypto::verify_ed25519(*edk, e.canonical_bytes, e.ed25519_sig).value_or(false), "ed25519");
    std::vector<std::uint8_t> pq_message = e.canonical_bytes;
    pq_message.insert(pq_message.end(), e.ed25519_sig.begin(), e.ed25519_sig.end());
    require(crypto::verify_ml_dsa_65(*pqk, pq_message, e.ml_dsa_65_sig).value_or(false), "ml-dsa-65");
    raw.run(insert_detection, detection_args(d, e));
  }));
  // At 100 ops the put test leaves 510 rows per side, 1020 in all. They would otherwise add to the
  // row counts below and compete for the newest 1000.
  script("DELETE FROM " + d.derived_table());

  // The listings at 10^3 and 10^5 stored rows: one rare detector holds the same 100 rows at both
  // sizes (all among the first thousand).
  const Signed small = sign(keys, 64);
  const std::string list_all = "SELECT " DETECTION_COLUMNS " FROM " + d.derived_table() +
                               " WHERE erased_at IS NULL ORDER BY ts DESC, detection_id DESC LIMIT 1000";
  // Only 100 rows have the rare detector, so the limit of 1000 never cuts this listing.
  const std::string list_rare = "SELECT " DETECTION_COLUMNS " FROM " + d.derived_table() +
                                " WHERE erased_at IS NULL AND detector = " + d.p(1) +
                                " ORDER BY ts DESC, detection_id DESC LIMIT 1000";
  const std::string insert_edge = "INSERT INTO " + d.table("edge_detection_events") + " (" EDGE_COLUMNS ") VALUES (" +
                                  d.p(1) + [&] {
                                    std::string s;
                                    for (int i = 2; i <= 11; ++i) s += ", " + d.p(i);
                                    return s;
                                  }() + ") ON CONFLICT (detection_id) DO NOTHING";
  // Collation "C" sorts by byte value, independent of the database's locale. The tenant is fixed
  // by the filter, so the visible order comes from observed_at and then detection_id.
  const std::string list_edges = "SELECT " EDGE_COLUMNS " FROM " + d.table("edge_detection_events") +
                                 " WHERE 1 = 1 AND tenant_id = " + d.p(1) +
                                 std::string(d.pg ? " ORDER BY tenant_id COLLATE \"C\" ASC" : " ORDER BY tenant_id ASC") +
                                 ", observed_at ASC, detection_id ASC LIMIT " + d.p(2);
  // The eleven values in the order of EDGE_COLUMNS. Both the fill below and the raw side of
  // put_edge_detection_event use it.
  auto edge_args = [&](const std::string& id, const std::string& tenant, long i) {
    return std::vector<Arg>{t(id), t(tenant), t("excessive_recursion"), t(keys.key_id), t(d.time(at(i))),
                            t(R"({"depth":12})"), t("warn"), t("c2ln"), t("edge-key"),
                            d.pg ? t("true") : i64(1), t("hash-1")};
  };
  // Kept across both sizes: the second pass adds 99,000 rows to the first 1000 instead of starting
  // over.
  long stored = 0;
  for (long size : {1000L, 100000L}) {
    // One transaction for the whole fill, so the rows don't each pay for a commit.
    script("BEGIN");
    for (; stored < size; ++stored) {
      // True for 0, 10, ... 990: one hundred rows, all written in the first pass. Rows from 1000
      // on belong to the drift detectors.
      const bool rare = stored < 1000 && stored % 10 == 0;
      auto e = detection(keys, small, uuid_of(3, stored), stored, rare ? "rare" : "drift-" + std::to_string(stored % 7));
      raw.run(insert_detection, detection_args(d, e));
      // Each tenant gets every tenth row, so tenant-3 has 100 rows at the small size and 10,000 at
      // the large one, and a page of 100 is full at both.
      raw.run(insert_edge, edge_args(uuid_of(4, stored), "tenant-" + std::to_string(stored % 10), stored));
    }
    script("COMMIT");
    // Refreshes the planner's statistics, so that the plans at 10^5 rows don't rest on figures
    // from the smaller table.
    script("ANALYZE");
    const std::string rows = size == 1000L ? "10^3" : "10^5";
    // Listings are dearer than single writes, so they get a tenth of the calls: 100 ops give 10
    // per round and 50 timed calls per side.
    const long page_ops = std::max(4L, ops / 10);
    for (auto [what, sql, filter] : {std::tuple{"get_detection_events 1000 newest", list_all, std::string()},
                                     std::tuple{"get_detection_events 100 of one detector", list_rare,
                                                std::string("rare")}}) {
      derived::EventFilter f;
      // An empty filter string stands for the listing over all detectors, and the field then stays
      // unset.
      if (!filter.empty()) f.detector = filter;
      report(name, std::string(what) + " @" + rows, alternate(page_ops, [&](long) {
        require(engine::with_store<derived::Store>(
            dispatch, [&](auto& s) { return s.list_detections(f); }).has_value(), "get_detection_events");
      }, [&](long) {
        // A fresh writer per call, so growing the output buffer is part of the raw cost.
        PlainWriter w;
        w.columns = 15;
        if (filter.empty()) {
          raw.run(sql, {}, w.visit());
        } else {
          raw.run(sql, {t(filter)}, w.visit());
        }
        w.out.push_back(']');
      }));
    }
    derived::EdgeEventFilter ef;
    ef.tenant_id = "tenant-3";
    // The same tenant and limit as the raw call below, or the two sides would list different rows.
    ef.limit = 100;
    report(name, "get_edge_detection_events page of 100 @" + rows, alternate(std::max(4L, ops / 5), [&](long) {
      require(engine::with_store<derived::Store>(
          dispatch, [&](auto& s) { return s.list_edges(ef); }).has_value(), "get_edge_detection_events");
    }, [&](long) {
      PlainWriter w;
      w.columns = 11;
      raw.run(list_edges, {t("tenant-3"), i64(100)}, w.visit());
      w.out.push_back(']');
    }));
  }

  report(name, "put_edge_detection_event", alternate(ops, [&](long i) {
    derived::EdgeDetectionEvent e;
    e.detection_id = uuid_of(5, i);
    // A tenant of its own, shared with the raw side. These inserts go into the table that already
    // holds the 10^5 rows, so both sides maintain indexes of that size.
    e.tenant_id = "tenant-put";
    e.detector_kind = "excessive_recursion";
    e.subject_key_id = keys.key_id;
    e.observed_at = at(i);
    e.evidence = *json::parse(R"({"depth":12})");
    e.severity = "warn";
    e.signature = "c2ln";
    e.signing_key_id = "edge-key";
    e.signature_verified = true;
    e.dizoziz_row_hash = "hash-1";
    require(engine::with_store<derived::Store>(
        dispatch, [&](auto& s) { return s.put_edge(e); }).has_value(), "put_edge_detection_event");
  }, [&](long i) { raw.run(insert_edge, edge_args(uuid_of(6, i), "tenant-put", i)); }));

  // The features column: one pair of 8 trace_events rows among 1000 other pairs.
  script("BEGIN");
  // Integer division puts 8 consecutive rows on one trace: i = 17 goes to trace-2. 8008 rows make
  // trace-0 to trace-1000.
  for (long i = 0; i < 8008; ++i) {
    script("INSERT INTO " + d.table("trace_events") +
           " (trace_id, thought_id, event_type, ts, trace_level, payload) VALUES ('trace-" + std::to_string(i / 8) +
           "', 'thought', 'ACTION_RESULT', '" + d.time(at(i)) + "', 'detailed', '{}')");
  }
  script("COMMIT");
  pipeline::Features features;
  features.models_used = {"model-a"};
  // The number is spelled 1E2 on purpose for the text form: PostgreSQL's jsonb would give it back
  // as 100.
  features.component_blobs.emplace("ACTION_RESULT", *json::parse(R"({"score":1E2,"tokens":[1,2,3]})"));
  features.cost_estimate = 0.25;
  features.total_tokens = 1234;
  const std::string features_text = pipeline::features_to_json(features);
  // On PostgreSQL the text column is preferred because jsonb doesn't keep the original spelling or
  // key order; its rendering serves only where the text is null.
  const std::string read_features =
      d.pg ? "SELECT COALESCE(extracted_features_text, extracted_features::text) FROM quarnvorn.trace_events "
             "WHERE trace_id = $1 AND thought_id = $2 AND extracted_features IS NOT NULL ORDER BY event_id LIMIT 1"
           : "SELECT extracted_features FROM trace_events WHERE trace_id = ?1 AND thought_id = ?2 "
             "AND extracted_features IS NOT NULL ORDER BY event_id LIMIT 1";
  // The plain UPDATE, which locks the rows in scan order: the bound of the store's write, which
  // takes them in event_id order first.
  const std::string write_features =
      d.pg ? "UPDATE quarnvorn.trace_events SET extracted_features = $1::text::jsonb, extracted_features_text = $1 "
             "WHERE trace_id = $2 AND thought_id = $3"
           : "UPDATE trace_events SET extracted_features = ?1 WHERE trace_id = ?2 AND thought_id = ?3";
  // The engine takes trace-0 to trace-499 and the raw side trace-500 to trace-999, so neither
  // rewrites rows the other has just touched. Past index 499 a trace is written again.
  report(name, "set_features (8 rows)", alternate(ops, [&](long i) {
    require(engine::with_store<features::Store>(dispatch, [&](auto& s) { return s.write_features("trace-" + std::to_string(i % 500), "thought", features); }).has_value(),
            "set_features");
  }, [&](long i) {
    raw.run(write_features, {t(features_text), t("trace-" + std::to_string(500 + i % 500)), t("thought")});
  }));
  // Relies on set_features having run just before with the same ops: both pass through the same
  // indices, so each trace read here already has features.
  report(name, "get_features", alternate(ops, [&](long i) {
    auto r = engine::with_store<features::Store>(dispatch, [&](auto& s) { return s.read_features("trace-" + std::to_string(i % 500), "thought"); });
    // The outer check is for a failed call, the inner one for a pair without features.
    require(r.has_value() && r->has_value(), "get_features");
    (void)pipeline::features_to_json(**r);
  }, [&](long i) {
    std::string text;
    raw.run(read_features, {t("trace-" + std::to_string(500 + i % 500)), t("thought")},
            [&](int, const char* p, int n, bool) { text.assign(p, static_cast<std::size_t>(n)); });
    // Parsing is included because the engine's read hands back parsed features, not text.
    auto v = json::parse(text);
    require(v.has_value(), "raw features parse");
  }));
}

}  // namespace

// SQLite has to open, or the result is 1. PostgreSQL is an extra: if its scratch database or
// session isn't available, that part is skipped and the result stays 0.
int main(int argc, char** argv) {
  const long ops = argc > 1 ? std::atol(argv[1]) : 100;
  // The build type is printed because figures from differently optimised builds can't be compared.
  std::printf("bench_derived (%s build)\n", QUARN_BENCH_BUILD_TYPE);
  if (auto s = quarn::bench::ScratchSqlite::open("bench_derived")) {
    // Declared after the scratch database, so its statements are finalized before the handle goes
    // away.
    SqliteRaw raw(s->handle);
    run_backend("sqlite", s->dispatch, raw, Dialect{false},
                [&](const std::string& sql) { quarn::bench::exec_raw(s->handle, nullptr, sql); }, ops);
  } else {
    return 1;
  }
  quarn::bench::with_scratch_pg_database("bench_derived_", [&](const std::string& dsn) {
    auto s = quarn::bench::ScratchPg::open("bench_derived", dsn.c_str());
    if (!s) return;
    PGconn* session = s->engine_session();
    if (!session) return;
    // The raw statements and the scripts must share this one session: the BEGIN and COMMIT sent as
    // scripts have to enclose the inserts made through raw.
    PgRaw raw(session);
    run_backend("postgres", s->dispatch, raw, Dialect{true},
                [&](const std::string& sql) { quarn::bench::exec_raw(nullptr, session, sql); }, ops);
  });
  return 0;
}
