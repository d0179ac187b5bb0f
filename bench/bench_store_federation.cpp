// Federation key rows: decodes per second through the row decoders, beside two loops over the same
// rows in the same run: "raw", which only reads the eighteen columns by position into owned values,
// and "by hand", which makes the same record by position with the same conversions (JSON, times,
// hex) and none of the decoders' name lookups or error plumbing. decode/raw is the goal figure
// (at least 0.8); decode/by-hand shows what the decoder machinery itself costs.
// SQLite in memory always; PostgreSQL in a database of its own when QUARN_TEST_PG_DSN is set.
// Never asserts timings.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "store/embedded_migrations.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "store/common/time.hpp"
#include "federation/rows/key_select.hpp"
#include "federation/rows/rows.hpp"
#include "store/federation/sqlite_columns.hpp"
#include "store/postgres/client.hpp"
#include "store/postgres/dsn.hpp"
#include "store/postgres/migrate.hpp"
#include "store/sqlite/backend.hpp"
#include "build_type.hpp"

namespace {

using quarn::store::SqliteBackend;
using quarn::store::SqliteRow;
namespace pg = quarn::store::pg;
namespace fed = quarn::store::fed;
namespace fedrows = quarn::federation::rows;

// The PostgreSQL insert in run_postgres spells out the same 2000 in its generate_series, so change
// both together to keep the two backends on equal tables.
constexpr int kRows = 2000;
constexpr int kRounds = 7;

// The raw and by-hand loops read these selects by position, 0 to 17. Adding or moving a column
// means updating the indexes in those loops, for both backends.
constexpr auto kSelectSqlite = fedrows::sqlite_key_select("");
constexpr auto kSelectPg = fedrows::pg_key_select("");

// A registration envelope of the size the registration path stores.
constexpr const char* kEnvelope =
    R"({"identity_ref":"agent-7","identity_type":"agent","key_id":"k","pubkey_ed25519_base64":)"
    R"("MCowBQYDK2VwAyEA0123456789abcdefghijklmnopqrstuvwxyzABCD=","valid_from":"2025-03-01T12:00:00+00:00"})";

// duration<double> converts the clock's ticks to seconds, so 2000 rows in 10 ms come out as 200000
// rows per second.
double rate(std::chrono::steady_clock::duration d, long rows) {
  return static_cast<double>(rows) / std::chrono::duration<double>(d).count();
}

// Collects a size from each row so that the compiler cannot drop the decoding as unused work.
// report() prints the total, which makes the sum an observable result.
struct Sink {
  std::size_t n = 0;
  void take(std::size_t v) { n += v; }
};

// SQLite: one pass over the table per call.
double sqlite_decode(SqliteBackend& backend, Sink& sink) {
  auto lease = backend.lock();
  if (!lease) std::abort();
  // Preparing happens before the clock starts, so statement compilation is left out. Stepping is
  // inside the timed loop, so the SQLite figures include the cost of SQLite producing each row.
  auto stmt = lease->prepare(kSelectSqlite);
  if (!stmt) std::abort();
  long rows = 0;
  auto start = std::chrono::steady_clock::now();
  while (*stmt->step()) {
    auto r = fedrows::sqlite_row_to_key_record(*stmt);
    if (!r) std::abort();
    // Key "key-17" with one role adds 6 + 1 = 7. sqlite_by_hand adds the same amount for the same
    // row.
    sink.take(r->key_id.size() + r->roles.size());
    ++rows;
  }
  return rate(std::chrono::steady_clock::now() - start, rows);
}

double sqlite_raw(SqliteBackend& backend, Sink& sink) {
  auto lease = backend.lock();
  if (!lease) std::abort();
  auto stmt = lease->prepare(kSelectSqlite);
  if (!stmt) std::abort();
  long rows = 0;
  auto start = std::chrono::steady_clock::now();
  while (*stmt->step()) {
    std::size_t n = 0;
    for (int c = 0; c < 18; ++c) {
      // Column 9 is the content hash, the one blob in the select. The rest are read as optional
      // text, whatever they mean to the decoder.
      if (c == 9) {
        n += stmt->blob(c)->size();
      } else {
        auto v = stmt->opt_text(c);
        // There are two layers here: an empty outer value is a failed read and aborts, while an
        // empty inner one is SQL NULL and adds 0.
        if (!v) std::abort();
        n += *v ? (*v)->size() : 0;
      }
    }
    sink.take(n);
    ++rows;
  }
  return rate(std::chrono::steady_clock::now() - start, rows);
}

// Gives the record's time type from stored text, through microseconds since the epoch:
// 2025-03-01T12:00:00.123456+00:00 becomes 1740830400123456. Text that does not parse ends the
// bench, since the rows are its own.
quarn::json::Timestamp stored(std::string_view text) {
  auto t = quarn::parse_stored_time(text);
  if (!t) std::abort();
  return quarn::json::Timestamp::from_micros(t->time_since_epoch().count());
}

// NULL stays an empty optional; only text that is present goes through the parser.
std::optional<quarn::json::Timestamp> stored_opt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return stored(std::string_view(*text));
}

// Results are dereferenced without checks, because leaving out error handling is the point of the
// comparison. That relies on run_sqlite having inserted well-formed rows.
double sqlite_by_hand(SqliteBackend& backend, Sink& sink) {
  auto lease = backend.lock();
  if (!lease) std::abort();
  auto stmt = lease->prepare(kSelectSqlite);
  if (!stmt) std::abort();
  long rows = 0;
  auto start = std::chrono::steady_clock::now();
  while (*stmt->step()) {
    // The row is a view of the statement's current position, not a copy. Whatever text_view and
    // blob_view return is used up within the same iteration, before the next step() moves on.
    const SqliteRow& r = *stmt;
    quarn::federation::KeyRecord k;
    k.key_id = *r.text(0);
    k.pubkey_ed25519_base64 = *r.text(1);
    k.pubkey_ml_dsa_65_base64 = *r.opt_text(2);
    k.algorithm = *r.text(3);
    k.identity_type = *r.text(4);
    k.identity_ref = *r.text(5);
    k.valid_from = stored(*r.text_view(6));
    k.valid_until = stored_opt(*r.opt_text(7));
    k.registration_envelope = *quarn::json::parse(*r.text_view(8));
    // The 32 hash bytes become 64 lowercase hex digits; here each byte is 7, so the text is "07"
    // repeated.
    k.original_content_hash = fed::hex_lower(*r.blob_view(9));
    k.scrub_signature_classical = *r.text(10);
    k.scrub_signature_pqc = *r.opt_text(11);
    k.scrub_key_id = *r.text(12);
    k.scrub_timestamp = stored(*r.text_view(13));
    k.pqc_completed_at = stored_opt(*r.opt_text(14));
    k.dizoziz_row_hash = *r.text(15);
    // SQLite holds the roles as JSON text, so '["agent"]' has to be decoded into a vector of one
    // string. NULL leaves the vector empty.
    if (auto roles = *r.opt_text(16)) k.roles = *quarn::json::decode<std::vector<std::string>>(*roles);
    if (auto evidence = *r.opt_text(17)) k.attestation_evidence = *quarn::json::parse(*evidence);
    sink.take(k.key_id.size() + k.roles.size());
    ++rows;
  }
  return rate(std::chrono::steady_clock::now() - start, rows);
}

// PostgreSQL timestamps arrive as time points, so unlike stored() this needs no text parsing and
// has no failure case.
quarn::json::Timestamp instant(pg::Timestamp t) {
  return quarn::json::Timestamp::from_micros(t.time_since_epoch().count());
}

// The rows were fetched beforehand, so query and network time are not in this figure, nor in the
// other two PostgreSQL loops. The SQLite and PostgreSQL rates are therefore not directly
// comparable.
double pg_by_hand(const pg::PgRows& rows, Sink& sink) {
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    pg::PgRow r = rows[i];
    quarn::federation::KeyRecord k;
    k.key_id = *r.text(0);
    k.pubkey_ed25519_base64 = *r.text(1);
    k.pubkey_ml_dsa_65_base64 = *r.opt_text(2);
    k.algorithm = *r.text(3);
    k.identity_type = *r.text(4);
    k.identity_ref = *r.text(5);
    k.valid_from = instant(*r.timestamp(6));
    if (auto t = *r.opt_timestamp(7)) k.valid_until = instant(*t);
    k.registration_envelope = *quarn::json::parse(r.json(8)->text);
    k.original_content_hash = fed::hex_lower(*r.bytes(9));
    k.scrub_signature_classical = *r.text(10);
    k.scrub_signature_pqc = *r.opt_text(11);
    k.scrub_key_id = *r.text(12);
    k.scrub_timestamp = instant(*r.timestamp(13));
    if (auto t = *r.opt_timestamp(14)) k.pqc_completed_at = instant(*t);
    k.dizoziz_row_hash = *r.text(15);
    // Here the roles are a native text array and need no JSON decoding, unlike the SQLite column.
    // The two JSON columns still have to be parsed from their text.
    if (auto roles = *r.get<std::optional<std::vector<std::string>>>(16)) k.roles = std::move(*roles);
    if (auto evidence = *r.opt_json(17)) k.attestation_evidence = *quarn::json::parse(evidence->text);
    sink.take(k.key_id.size() + k.roles.size());
  }
  return rate(std::chrono::steady_clock::now() - start, static_cast<long>(rows.size()));
}

double pg_decode(const pg::PgRows& rows, Sink& sink) {
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto r = fedrows::pg_row_to_key_record(rows[i]);
    if (!r) std::abort();
    sink.take(r->key_id.size() + r->roles.size());
  }
  return rate(std::chrono::steady_clock::now() - start, static_cast<long>(rows.size()));
}

double pg_raw(const pg::PgRows& rows, Sink& sink) {
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    pg::PgRow row = rows[i];
    std::size_t n = 0;
    // Columns are grouped by type, not by order: ten text columns here, four timestamps next, then
    // the JSON, bytes and array columns one by one, which makes eighteen. Keep the groups disjoint
    // and complete when the select changes.
    for (int c : {0, 1, 2, 3, 4, 5, 10, 11, 12, 15}) {
      auto v = row.get<std::optional<std::string>>(c);
      if (!v) std::abort();
      n += *v ? (*v)->size() : 0;
    }
    // A timestamp has no length to add, so each one that is not NULL counts as 1.
    for (int c : {6, 7, 13, 14}) n += row.get<std::optional<pg::Timestamp>>(c)->has_value();
    // value() throws on NULL, so this counts on the envelope being present, as it is in the
    // inserted rows.
    n += row.get<std::optional<pg::Json>>(8)->value().text.size();
    n += row.get<pg::Bytes>(9)->size();
    n += row.get<std::optional<std::vector<std::string>>>(16)->value_or(std::vector<std::string>{}).size();
    n += row.get<std::optional<pg::Json>>(17)->has_value();
    sink.take(n);
  }
  return rate(std::chrono::steady_clock::now() - start, static_cast<long>(rows.size()));
}

// Warms every loop, then alternates rounds and keeps each loop's best, so none profits from
// running last and a neighbour's burst of load does not decide the ratio.
template <class Decode, class Raw, class ByHand>
void report(const char* backend, Decode decode, Raw raw, ByHand by_hand) {
  Sink sink;
  decode(sink);
  raw(sink);
  by_hand(sink);
  double best_decode = 0, best_raw = 0, best_hand = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Higher is better for a rate, so the best round is the maximum. The three loops take turns
    // within a round, which lets a slow spell hit each of them rather than one.
    best_decode = std::max(best_decode, decode(sink));
    best_raw = std::max(best_raw, raw(sink));
    best_hand = std::max(best_hand, by_hand(sink));
  }
  // A decode rate of 90000 against 100000 raw prints 0.90, which meets the goal. The best rates
  // may come from different rounds.
  std::printf("%-8s key rows/s: decode %9.0f   raw column reads %9.0f   by hand %9.0f   decode/raw %.2f   "
              "decode/by-hand %.2f  (sink %zu)\n",
              backend, best_decode, best_raw, best_hand, best_decode / best_raw, best_decode / best_hand, sink.n);
}

int run_sqlite() {
  auto backend = SqliteBackend::open("sqlite::memory:");
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().message.c_str());
    return 1;
  }
  {
    // This lease belongs to the block around the inserts and is released at its end, before
    // report() starts loops that each take a lease of their own.
    auto lease = (*backend)->lock();
    std::vector<std::uint8_t> hash(32, 7);
    for (int i = 0; i < kRows; ++i) {
      std::string id = "key-" + std::to_string(i);
      // ?1 is bound once and used for the key id, the identity reference and the scrub key id, so
      // the three are equal in each row. The first failed insert ends the run with 1.
      auto r = lease->execute(
          "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
          "identity_type, identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
          "scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash, roles) VALUES (?1, "
          "'MCowBQYDK2VwAyEA0123456789abcdefghijklmnopqrstuvwxyzABCD=', NULL, 'hybrid', 'agent', ?1, "
          "'2025-03-01T12:00:00.123456+00:00', '2027-03-01T12:00:00+00:00', ?2, ?3, "
          "'c2lnbmF0dXJlLXNpZ25hdHVyZS1zaWduYXR1cmUtc2lnbmF0dXJlLXNpZ25hdHVyZQ==', ?1, "
          "'2025-03-01T12:00:01+00:00', '5f1e0c3a9b7d2e4f6a8c0b1d3e5f7a9c2b4d6e8f0a1c3e5b7d9f1a3c5e7b9d0f', "
          "'[\"agent\"]')",
          id, std::string(kEnvelope), hash);
      if (!r) {
        std::fprintf(stderr, "%s\n", r.error().message.c_str());
        return 1;
      }
    }
  }
  report("sqlite", [&](Sink& s) { return sqlite_decode(**backend, s); },
         [&](Sink& s) { return sqlite_raw(**backend, s); }, [&](Sink& s) { return sqlite_by_hand(**backend, s); });
  return 0;
}

int run_postgres(const std::string& dsn) {
  auto admin_cfg = pg::parse_pg_dsn(dsn);
  if (!admin_cfg) return 1;
  // This connection stays open for the whole run because PostgreSQL cannot drop a database from a
  // session connected to it. The timed rows come over a second connection.
  auto admin = pg::PgConnection::open(*admin_cfg);
  if (!admin) {
    std::fprintf(stderr, "postgres: %s\n", admin.error().display.c_str());
    return 1;
  }
  std::mt19937_64 rng{std::random_device{}()};
  char name[32];
  // The mask keeps 48 bits, which is exactly 12 hex digits, zero-padded. With the 10-character
  // prefix and the terminator that takes 23 of the 32 bytes.
  std::snprintf(name, sizeof name, "qdz_bench_%012llx", static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
  // The name is made here from hex digits only.
  if (!(*admin)->batch_execute(std::string("CREATE DATABASE ") + name)) return 1;
  // Once the database exists, failures set rc instead of returning, so that control reaches the
  // DROP DATABASE at the end.
  int rc = 0;
  {
    auto cfg = *admin_cfg;
    bool named = false;
    // Copies the caller's settings and changes only the database name. If the DSN gave no dbname,
    // one is appended after the loop.
    for (auto& [key, value] : cfg.options) {
      if (key == "dbname") {
        value = name;
        named = true;
      }
    }
    if (!named) cfg.options.emplace_back("dbname", name);
    auto conn = pg::PgConnection::open(cfg);
    // The order of the test matters: the connection is dereferenced for the migrations only when
    // it opened. They create the table that the insert below fills.
    if (!conn || !pg::run_postgres_migrations(**conn, quarn::store::postgres_migrations())) {
      rc = 1;
    } else {
      auto ins = (*conn)->execute(
          "INSERT INTO quarnvorn.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
          "identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
          "scrub_signature_classical, scrub_key_id, scrub_timestamp, dizoziz_row_hash, roles) SELECT 'key-' || g, "
          "'MCowBQYDK2VwAyEA0123456789abcdefghijklmnopqrstuvwxyzABCD=', 'hybrid', 'agent', 'key-' || g, "
          "'2025-03-01T12:00:00.123456Z', '2027-03-01T12:00:00Z', $1::json, decode(repeat('07', 32), 'hex'), "
          "'c2lnbmF0dXJlLXNpZ25hdHVyZS1zaWduYXR1cmUtc2lnbmF0dXJlLXNpZ25hdHVyZQ==', 'key-' || g, "
          "'2025-03-01T12:00:01Z', '5f1e0c3a9b7d2e4f6a8c0b1d3e5f7a9c2b4d6e8f0a1c3e5b7d9f1a3c5e7b9d0f', "
          "ARRAY['agent'] FROM generate_series(1, 2000) AS g",
          {pg::json(kEnvelope)});
      // Queried once and kept in memory, so each round of all three loops works on the same
      // result. The insert's outcome is checked together with this one.
      auto rows = (*conn)->query(kSelectPg);
      if (!ins || !rows) {
        rc = 1;
      } else {
        report("postgres", [&](Sink& s) { return pg_decode(*rows, s); }, [&](Sink& s) { return pg_raw(*rows, s); },
               [&](Sink& s) { return pg_by_hand(*rows, s); });
      }
    }
  }
  (void)(*admin)->batch_execute(std::string("DROP DATABASE IF EXISTS ") + name + " WITH (FORCE)");
  return rc;
}

}  // namespace

int main() {
  // Printed first so that the figures can be read with the build they came from; an unoptimised
  // build would distort the ratios.
  quarn::bench_build::print_build_type("bench_store_federation");
  // A non-zero code from the SQLite part ends the program at once, so PostgreSQL is tried only
  // after SQLite succeeded.
  if (int rc = run_sqlite()) return rc;
  const char* dsn = std::getenv("QUARN_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    std::printf("postgres skipped: QUARN_TEST_PG_DSN is not set\n");
    return 0;
  }
  return run_postgres(dsn);
}
