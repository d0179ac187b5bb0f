// Scoped reachability per backend: reachable_under_scope over a 16-deep chain of delegates_to
// grants (sixteen listings, the liveness checks of every key on the way) beside the same run's
// bound, the sixteen listings of those keys as raw prepared statements (goal >= 0.8): on SQLite
// each row's columns are read by position into owned text, on PostgreSQL the client has the whole
// result in hand when the statement returns. SQLite in a file; PostgreSQL when QUARN_BENCH_PG_DSN is set. Never asserts
// timings.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "federation/directory/attestations/attestations.hpp"
#include "federation/directory/backends.hpp"
#include "federation/directory/delegation/delegation.hpp"
#include "federation/directory/sqlite_text.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/crypto/random.hpp"
#include "quarn/verify/jcs.hpp"
#include "store/postgres/types.hpp"
#include "store/sqlite/backend.hpp"
#include "build_type.hpp"
#include "raw_rows.hpp"

namespace {

namespace fed = quarn::federation;
namespace crypto = quarn::crypto;
namespace json = quarn::json;
namespace pg = quarn::store::pg;
namespace fs = std::filesystem;

// Number of grants, so a chain has 17 keys. The result line spells out 16 in its text and must be
// changed along with this.
constexpr int kDepth = 16;
// Walks per round. One round therefore makes 300 walks and 300 * 16 = 4800 raw listings.
constexpr int kWalks = 300;
constexpr int kRounds = 5;

using Clock = std::chrono::steady_clock;

// Borrows the string's storage without copying, so the string must outlive the view.
crypto::ByteView view(const std::string& s) {
  return crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::string new_uuid() {
  std::array<std::uint8_t, 16> b{};
  (void)crypto::random_fill(b);
  // Forces the version 4 and variant bits of a random UUID: a byte of 0xff becomes 0x4f here and
  // 0xbf on the next line.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return *fed::canonical_uuid_text(crypto::hex_encode(b));
}

// A fixed base plus i seconds, so stored times do not depend on when the benchmark runs. Keys
// become valid at at(0) and grants are asserted at at(10), ten seconds later.
json::Timestamp at(int i) { return json::Timestamp{1767225600 + i, 0}; }

// A self-signed key row: the directory's key write checks the registration signature.
fed::KeyRecord key_record(const std::string& key_id) {
  // A fresh pair per record. The seed is dropped on return, as it is needed just for the one
  // signature below.
  auto kp = crypto::ed25519_generate();
  fed::KeyRecord r;
  r.key_id = key_id;
  r.pubkey_ed25519_base64 = crypto::base64_encode(kp->public_key);
  r.algorithm = "hybrid";
  r.identity_type = "agent";
  r.identity_ref = "ref";
  r.valid_from = at(0);
  // key_id is spliced in without JSON escaping, which holds for the letters, digits and hyphens
  // that run() builds; an id with a quote or backslash would break the parse.
  r.registration_envelope = *json::parse(R"({"purpose":"federation","key_id":")" + key_id + "\"}");
  // The hash and the signature must cover these same canonical bytes, so the envelope has to be
  // final before this point.
  std::string bytes = *quarn::verify::jcs_canonicalize(r.registration_envelope);
  r.original_content_hash = crypto::sha256_hex(view(bytes));
  auto sig = crypto::ed25519_sign(crypto::Bytes(kp->seed.begin(), kp->seed.end()), view(bytes));
  r.scrub_signature_classical = crypto::base64_encode(crypto::Bytes(sig->begin(), sig->end()));
  // Naming the record's own key as signer is what makes the row self-signed.
  r.scrub_key_id = key_id;
  r.scrub_timestamp = r.valid_from;
  return r;
}

// One grant of the chain, as the ceremony writes it; the rows go in raw (the walk reads, it does not
// verify).
struct Grant {
  // from is stored as attesting_key_id and to as attested_key_id, so a listing by from finds the
  // next hop. envelope is JSON already turned into text.
  std::string id, from, to, envelope;
};

using RawInsert = std::function<bool(const Grant&)>;
using RawListing = std::function<std::size_t(const std::string&)>;  // rows read

// Builds one chain through the given backend, proves it reachable, then times walks and raw
// listings alternately. Any failed step prints to stderr and returns before a result line, so a
// printed figure implies that each round gave the expected answers.
void run(const char* label, fed::FederationDirectory& dir, const RawInsert& insert, const RawListing& listing) {
  // Eight random hex digits set this run's keys apart from rows that earlier runs left in a
  // lasting database.
  const std::string tag = new_uuid().substr(0, 8);
  std::vector<std::string> keys;
  // The bound is inclusive because 16 grants join 17 keys, numbered 0 to 16.
  for (int i = 0; i <= kDepth; ++i) {
    keys.push_back("bench-" + tag + "-" + std::to_string(i));
    if (auto ok = dir.put_public_key(key_record(keys.back())); !ok) {
      std::fprintf(stderr, "%s key: %s\n", label, ok.error().display().c_str());
      return;
    }
  }
  for (int i = 0; i < kDepth; ++i) {
    // The grant lists scopes s and t; the walk asks for s, so each hop has to match one entry of a
    // longer list.
    json::Value envelope = fed::delegates_to_envelope(keys[i + 1], std::vector<std::string>{"s", "t"}, true);
    if (!insert(Grant{new_uuid(), keys[i], keys[i + 1], json::to_text(envelope)})) {
      std::fprintf(stderr, "%s: grant insert failed\n", label);
      return;
    }
  }
  // Checked once untimed, with the depth limit equal to the chain length. An error and a plain
  // false are reported differently.
  auto check = fed::reachable_under_scope(dir, keys.front(), keys.back(), "s", kDepth);
  if (!check || !*check) {
    std::fprintf(stderr, "%s: the chain is not reachable (%s)\n", label,
                 check ? "false" : check.error().display().c_str());
    return;
  }
  double best_walk = 0, best_raw = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    int reached = 0;
    for (int w = 0; w < kWalks; ++w) {
      auto r = fed::reachable_under_scope(dir, keys.front(), keys.back(), "s", kDepth);
      // An error counts as not reached, so it surfaces in the comparison after the round.
      reached += r && *r;
    }
    auto t1 = Clock::now();
    std::size_t rows = 0;
    // Lists keys 0 to 15. The last key is the target and has no outgoing grant, so it is left out;
    // the others yield one row each.
    for (int w = 0; w < kWalks; ++w)
      for (int i = 0; i < kDepth; ++i) rows += listing(keys[i]);
    auto t2 = Clock::now();
    // Expects 300 walks and 4800 rows. A failed PostgreSQL listing returns 0 and so stops the run
    // here, keeping a fast failure out of the figures.
    if (reached != kWalks || rows != static_cast<std::size_t>(kWalks) * kDepth) {
      std::fprintf(stderr, "%s: unexpected answers (%d walks, %zu rows)\n", label, reached, rows);
      return;
    }
    // Both rates divide by kWalks, so one raw unit is a full set of 16 listings. 300 walks in 0.15
    // s give 2000 per second. The two bests may come from different rounds.
    best_walk = std::max(best_walk, kWalks / std::chrono::duration<double>(t1 - t0).count());
    best_raw = std::max(best_raw, kWalks / std::chrono::duration<double>(t2 - t1).count());
  }
  std::printf("[%s] reachable_under_scope, 16-deep chain: %.0f walks/s; bound (16 raw listings): %.0f /s; "
              "ratio %.2f (goal >= 0.80)\n",
              label, best_walk, best_raw, best_walk / best_raw);
}

// The grant inserts leave tier unset, so this filter relies on the column defaulting to
// 'federation'; otherwise no row would match and run() would stop on its row count.
constexpr const char* kSqliteListing =
    "SELECT attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, expires_at, "
    "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, dizoziz_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, "
    "tier, promoted_at FROM federation_attestations WHERE attesting_key_id = ?1 AND tier = 'federation' "
    "ORDER BY asserted_at DESC, attestation_id DESC";

// Same columns, filter and order as the SQLite text, with id and weight cast to text and float8.
// Keep the two lists in step so that both bounds read the same data.
constexpr std::string_view kPgListing =
    "SELECT attestation_id::text AS attestation_id, attesting_key_id, attested_key_id, attestation_type, "
    "weight::float8 AS weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "dizoziz_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, tier, promoted_at "
    "FROM quarnvorn.federation_attestations WHERE attesting_key_id = $1 AND tier = 'federation' "
    "ORDER BY asserted_at DESC, attestation_id DESC";

}  // namespace

int main() {
  quarn::bench_build::print_build_type("bench_delegation");
  const fs::path dir = fs::temp_directory_path() / ("quarn-bench-delegation-" + new_uuid().substr(0, 8));
  fs::create_directories(dir);
  // One pair serves all grants on both backends: the 32 bytes bind to original_content_hash, the
  // 64 characters to dizoziz_row_hash.
  const std::string hash(64, '0');
  const crypto::Bytes hash_bytes(32, 0);
  {
    // The enclosing block ends the lifetime of the backend, directory and lambdas before the
    // directory holding the database file is removed.
    auto sqlite = quarn::store::SqliteBackend::open("sqlite://" + (dir / "bench.db").string());
    if (!sqlite) {
      std::fprintf(stderr, "sqlite open: %s\n", sqlite.error().message.c_str());
      return 1;
    }
    fed::SqliteFederationDirectory d(*sqlite);
    auto backend = *sqlite;
    const std::string t = fed::sqlite_text::sqlite_time(at(10));
    RawInsert insert = [&](const Grant& g) {
      // Held until the lambda returns, so the lock covers one insert and is free again when the
      // directory code runs.
      auto lease = backend->lock();
      if (!lease) return false;
      // Numbered parameters are reused: ?2 is both attester and scrub key, and ?4 fills three time
      // columns. All grants thus share one asserted_at, leaving attestation_id to break ties in
      // the ordering.
      auto n = lease->execute(
          "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, "
          "asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
          "scrub_key_id, scrub_timestamp, pqc_completed_at, dizoziz_row_hash) VALUES (?1, ?2, ?3, 'delegates_to', ?4, "
          "?5, ?6, 'sig', 'sig', ?2, ?4, ?4, ?7)",
          g.id, g.from, g.to, t, g.envelope, std::span<const std::uint8_t>(hash_bytes), hash);
      return n.has_value();
    };
    RawListing listing = [&](const std::string& key) -> std::size_t {
      return quarn::bench::sqlite_text_rows(*backend, kSqliteListing, key);
    };
    run("sqlite", d, insert, listing);
  }
  // Without the variable this half is skipped, and a failed connection is just reported; either
  // way the cleanup below still runs and the exit code stays 0.
  if (const char* dsn = std::getenv("QUARN_BENCH_PG_DSN")) {
    auto postgres = pg::PostgresBackend::connect(dsn);
    if (!postgres) {
      std::fprintf(stderr, "postgres connect: %s\n", postgres.error().c_str());
    } else {
      fed::PostgresFederationDirectory d(*postgres);
      auto backend = *postgres;
      RawInsert insert = [&](const Grant& g) {
        auto client = backend->checkout_with_retry();
        if (!client) return false;
        auto id = pg::Uuid::parse(g.id);
        const auto when = pg::timestamptz(at(10).to_sys_micros());
        // Positions must follow $1 to $7 in the statement. The envelope is bound as text and
        // converted on the server by $5::text::json.
        const pg::PgParam params[] = {pg::uuid(*id), pg::text(g.from), pg::text(g.to), when,
                                      pg::text(g.envelope), pg::bytea(std::span<const std::uint8_t>(hash_bytes)),
                                      pg::text(hash)};
        auto n = (*client)->execute(
            "INSERT INTO quarnvorn.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
            "attestation_type, asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
            "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, dizoziz_row_hash) VALUES ($1, $2, "
            "$3, 'delegates_to', $4, $5::text::json, $6, 'sig', 'sig', $2, $4, $4, $7)",
            params);
        return n.has_value();
      };
      // The explicit return type is required: the literal 0 and size() have different types, so
      // deduction would fail.
      RawListing listing = [&](const std::string& key) -> std::size_t {
        // Checked out again for each listing, so the raw bound includes 16 checkouts per walk it
        // is compared with.
        auto client = backend->checkout_with_retry();
        if (!client) return 0;
        auto rows = (*client)->query(kPgListing, {pg::text(key)});
        return rows ? rows->size() : 0;
      };
      run("postgres", d, insert, listing);
    }
  } else {
    std::printf("[postgres] skipped (set QUARN_BENCH_PG_DSN)\n");
  }
  std::error_code ec;
  // The error_code overload does not throw on a filesystem error, so a failed cleanup leaves the
  // results and exit code untouched.
  fs::remove_all(dir, ec);
  return 0;
}
