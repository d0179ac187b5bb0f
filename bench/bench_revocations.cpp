// Revocations per backend: put_revocation per second (signer lookup and liveness, Ed25519 check,
// authority walk, anti-rollback lookup and insert in one transaction) beside the same run's bound,
// an Ed25519 verification plus a raw prepared insert of the same row (goal >= 0.7); and sweep rows
// per second (listing, signing, verified completion) beside raw ML-DSA-65 signing of the same
// messages (goal >= 0.9), the median of five passes over 300 fresh rows each (one pass of 150 rows
// swung by a third between runs). SQLite in a file; PostgreSQL when QUARN_BENCH_PG_DSN is set. Never
// asserts timings.
#include <algorithm>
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
#include "federation/directory/pqc_sweep/pqc_sweep.hpp"
#include "federation/directory/revocations/revocations.hpp"
#include "federation/directory/sqlite_text.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/crypto/random.hpp"
#include "quarn/keyring/ml_dsa_signer.hpp"
#include "quarn/verify/jcs.hpp"
#include "store/postgres/types.hpp"
#include "store/sqlite/backend.hpp"
#include "build_type.hpp"

namespace {

namespace fed = quarn::federation;
namespace crypto = quarn::crypto;
namespace json = quarn::json;
namespace pg = quarn::store::pg;

// Number of child keys and of rows on each side of the first comparison. With blocks of 25 this
// gives 16 alternating turns.
constexpr int kRevocations = 400;
constexpr int kSweepRows = 300;
// Odd, so that the sorted passes have a true middle: 5 / 2 gives index 2, with two passes below it
// and two above.
constexpr int kSweepPasses = 5;

using Clock = std::chrono::steady_clock;

// Borrows the string's bytes without copying them, so the string must outlive the view.
crypto::ByteView view(const std::string& s) {
  return crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Converts the clock's ticks to seconds as a double before dividing: 300 rows in 0.15 s give 2000.
double per_second(int n, Clock::duration d) { return n / std::chrono::duration<double>(d).count(); }

std::string new_uuid() {
  std::array<std::uint8_t, 16> b{};
  (void)crypto::random_fill(b);
  // Sets the version nibble to 4 and, two bytes on, the top two bits to binary 10, as a random
  // UUID requires. A byte 0xab becomes 0x4b here, and 0xff becomes 0xbf there.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return *fed::canonical_uuid_text(crypto::hex_encode(b));
}

// An Ed25519 key pair with the id it is registered under. The seed stays raw for signing, while
// the public key is kept as base64 because the key records carry it in that form.
struct Signer {
  crypto::Bytes seed;
  std::string public_b64;
  std::string key_id;
  std::string sign_b64(const std::string& bytes) const {
    auto sig = crypto::ed25519_sign(seed, view(bytes));
    return crypto::base64_encode(crypto::Bytes(sig->begin(), sig->end()));
  }
};

Signer make_signer(std::string key_id) {
  auto kp = crypto::ed25519_generate();
  return Signer{crypto::Bytes(kp->seed.begin(), kp->seed.end()), crypto::base64_encode(kp->public_key),
                std::move(key_id)};
}

// Counts from a fixed base rather than the clock, so the order of the timestamps depends only on
// the offsets passed in.
json::Timestamp at(int i) { return json::Timestamp{1767225600 + i, 0}; }

// Builds the record of `key`, vouched for by `by`; passing the same signer twice gives a
// self-signed root. The id is spliced into the JSON unescaped, so it must hold no quotes or
// backslashes, which the fixed prefixes, UUID digits and counters used here respect.
fed::KeyRecord key_record(const Signer& key, const Signer& by, const std::optional<std::string>& pqc_pub) {
  fed::KeyRecord r;
  r.key_id = key.key_id;
  r.pubkey_ed25519_base64 = key.public_b64;
  r.pubkey_ml_dsa_65_base64 = pqc_pub;
  r.algorithm = "hybrid";
  r.identity_type = "agent";
  r.identity_ref = "ref";
  r.valid_from = at(0);
  r.registration_envelope = *json::parse(R"({"purpose":"federation","key_id":")" + key.key_id + "\"}");
  // The hash and the signature must cover the same canonical bytes, so the envelope has to be
  // final before this step.
  std::string bytes = *quarn::verify::jcs_canonicalize(r.registration_envelope);
  r.original_content_hash = crypto::sha256_hex(view(bytes));
  r.scrub_signature_classical = by.sign_b64(bytes);
  r.scrub_key_id = by.key_id;
  r.scrub_timestamp = r.valid_from;
  return r;
}

// Builds a signed revocation with a fresh id, leaving the post-quantum fields unset so that the
// row is still pending for a sweep. `i` shifts both times, so a larger `i` gives a later
// revocation; the id and the revoked key are also repeated inside the signed envelope.
fed::Revocation make_revocation(const Signer& by, const std::string& revoked, int i) {
  fed::Revocation r;
  r.revocation_id = new_uuid();
  r.revoked_key_id = revoked;
  r.revoking_key_id = by.key_id;
  r.revoked_at = at(1000 + i);
  r.effective_at = at(100000 + i);
  r.revocation_envelope = *json::parse(R"({"revocation_id":")" + r.revocation_id + R"(","revoked_key_id":")" +
                                       revoked + R"(","reason":null})");
  std::string bytes = *quarn::verify::jcs_canonicalize(r.revocation_envelope);
  r.original_content_hash = crypto::sha256_hex(view(bytes));
  r.scrub_signature_classical = by.sign_b64(bytes);
  r.scrub_key_id = by.key_id;
  r.scrub_timestamp = r.revoked_at;
  return r;
}

// The bound: Ed25519 verification and one prepared insert per row, nothing else.
using RawInsert = std::function<bool(const fed::Revocation&, const crypto::Bytes&)>;

// Runs both comparisons on one store and prints the figures at the end. `dir`, `backend` and
// `raw_insert` must all reach the same database, because the sweep has to find the rows that `dir`
// stored. A failure to store the root or a revocation through `dir` ends the run before any figure
// is printed.
void run(const char* label, fed::FederationDirectory& dir, const quarn::engine::BackendDispatch& backend,
         const RawInsert& raw_insert) {
  // Makes the key ids new for each call, so a PostgreSQL database kept between runs does not meet
  // the same ids again.
  const std::string tag = new_uuid().substr(0, 8);
  // A constant 32-byte seed yields the same ML-DSA-65 key each time, unlike the Ed25519 keys,
  // which are generated afresh.
  auto pq = quarn::keyring::MlDsa65SoftwareSigner::from_seed(crypto::Bytes(32, 9), "bench");
  const std::string pq_pub = crypto::base64_encode(*(*pq)->public_key());
  Signer root = make_signer("bench-root-" + tag);
  // The root goes in first because the child records below carry its signature and name it as
  // their scrub key.
  if (auto ok = dir.put_public_key(key_record(root, root, std::nullopt)); !ok) {
    std::fprintf(stderr, "%s root: %s\n", label, ok.error().display().c_str());
    return;
  }
  std::vector<Signer> children;
  for (int i = 0; i < kRevocations; ++i) {
    children.push_back(make_signer("bench-child-" + tag + "-" + std::to_string(i)));
    (void)dir.put_public_key(key_record(children.back(), root, std::nullopt));
  }
  std::vector<fed::Revocation> rows, raw_rows;
  // All rows are built and signed before the clocks start, so key generation, signing and UUIDs
  // count for neither side.
  for (int i = 0; i < kRevocations; ++i) rows.push_back(make_revocation(root, children[i].key_id, i));
  // The raw rows revoke the same children but with earlier times: for child 0 the raw row has
  // at(100) and the engine's row at(1000). The raw row of each child is inserted first, so the
  // engine's row is the newer of the two.
  for (int i = 0; i < kRevocations; ++i) raw_rows.push_back(make_revocation(root, children[i].key_id, i - 900));

  // The bound and the engine take turns in blocks, so that both see the same moments of a busy
  // machine.
  constexpr int kBlock = 25;
  // Both durations add up over the blocks, and only the loops between the clock readings are
  // counted.
  Clock::duration raw{}, put{};
  int ok = 0, stored = 0;
  for (int from = 0; from < kRevocations; from += kBlock) {
    const int to = std::min(kRevocations, from + kBlock);
    auto t0 = Clock::now();
    for (int i = from; i < to; ++i) {
      const fed::Revocation& r = raw_rows[i];
      // Canonicalising and decoding are inside the timed part, so the bound starts from the stored
      // form of a row rather than from ready-made bytes.
      std::string bytes = *quarn::verify::jcs_canonicalize(r.revocation_envelope);
      auto pk = crypto::base64_decode(root.public_b64);
      auto sig = crypto::base64_decode(r.scrub_signature_classical);
      auto v = crypto::verify_ed25519_strict(*pk, view(bytes), *sig);
      auto hash = crypto::hex_decode(r.original_content_hash);
      // The chain stops at a verification error, then at a negative verdict, and only then
      // inserts. A row counts when all three succeed, but the time of a failed one is still
      // included.
      ok += (v && *v && raw_insert(r, *hash));
    }
    raw += Clock::now() - t0;
    t0 = Clock::now();
    for (int i = from; i < to; ++i) {
      auto res = dir.put_revocation(rows[i]);
      if (!res) {
        std::fprintf(stderr, "%s put_revocation: %s\n", label, res.error().display().c_str());
        return;
      }
      ++stored;
    }
    put += Clock::now() - t0;
  }

  // The sweep: pending revocations of a local root that carries the ML-DSA-65 key.
  Signer local = make_signer("bench-local-" + tag);
  // Self-signed with Ed25519 first, since the post-quantum signature below also covers that
  // classical signature.
  fed::KeyRecord local_key = key_record(local, local, std::nullopt);
  {
    std::string bytes = *quarn::verify::jcs_canonicalize(local_key.registration_envelope);
    auto classical = crypto::base64_decode(local_key.scrub_signature_classical);
    crypto::Bytes message(bytes.begin(), bytes.end());
    // The ML-DSA-65 message is the canonical envelope followed by the decoded signature bytes, not
    // their base64 text. The sweep messages further down are built in the same order.
    message.insert(message.end(), classical->begin(), classical->end());
    local_key.pubkey_ml_dsa_65_base64 = pq_pub;
    local_key.scrub_signature_pqc = crypto::base64_encode(*(*pq)->sign(message));
    local_key.pqc_completed_at = at(0);
  }
  (void)dir.put_public_key(local_key);
  // Passes of kSweepRows fresh pending rows each; a pass's sweep is timed beside the raw signing of
  // its own messages (before and after the sweep, averaged, so that both see the same stretch of a
  // busy machine), and the median pass is reported with the spread of the ratios.
  struct Pass {
    // Both rates come from the same pass, so the ratio compares work done under similar load; 1.0
    // means the sweep was as quick as signing alone.
    double sweep_rate = 0, sign_rate = 0;
    std::uint64_t signed_rows = 0, scanned = 0;
    double ratio() const { return sweep_rate / sign_rate; }
  };
  std::vector<Pass> passes;
  for (int pass = 0; pass < kSweepPasses; ++pass) {
    std::vector<std::string> messages;
    for (int i = 0; i < kSweepRows; ++i) {
      // The pass and row numbers in the id keep the keys distinct across passes, so each pass adds
      // fresh rows.
      Signer child = make_signer("bench-sweep-" + tag + "-" + std::to_string(pass) + "-" + std::to_string(i));
      (void)dir.put_public_key(key_record(child, local, std::nullopt));
      // The offset runs on across passes: row 5 of pass 2 gets 2 * 300 + 5 = 605, so no two sweep
      // rows share a time.
      fed::Revocation r = make_revocation(local, child.key_id, pass * kSweepRows + i);
      std::string bytes = *quarn::verify::jcs_canonicalize(r.revocation_envelope);
      auto classical = crypto::base64_decode(r.scrub_signature_classical);
      // The message must be finished before `r` is moved into the directory below.
      bytes.append(classical->begin(), classical->end());
      messages.push_back(std::move(bytes));
      if (auto res = dir.put_revocation(std::move(r)); !res) {
        std::fprintf(stderr, "%s sweep setup: %s\n", label, res.error().display().c_str());
        return;
      }
    }
    // Signs the whole pass's messages and drops the signatures, so the result is the time for all
    // 300, not for one.
    auto time_signing = [&] {
      const auto t0 = Clock::now();
      for (const auto& m : messages) (void)(*pq)->sign(view(m));
      return Clock::now() - t0;
    };
    // Pairs the ML-DSA-65 signer with the Ed25519 public key under which this pass's rows were
    // signed.
    fed::LocalPqcIdentity identity{*pq, local.public_b64};
    // One untimed call of each side first: a signature, and a sweep that lists nothing (limit 0),
    // so that neither timed side pays for first use (connections, statement plans, caches).
    (void)(*pq)->sign(view(messages.front()));
    (void)fed::sweep_hybrid_pending_rows(dir, backend, identity, 0);
    auto sign = time_signing();
    auto t0 = Clock::now();
    // The limit equals the number of rows just added, so one call has room for the whole pass.
    auto report = fed::sweep_hybrid_pending_rows(dir, backend, identity, kSweepRows);
    auto sweep = Clock::now() - t0;
    // The mean of the two signing times: 90 ms before and 110 ms after count as 100 ms, or 3000
    // signatures per second.
    sign = (sign + time_signing()) / 2;
    // The sweep is credited only with the rows it reports as signed, so a partial sweep shows up
    // as a lower rate.
    passes.push_back(Pass{per_second(static_cast<int>(report.revocations.signed_rows), sweep),
                          per_second(kSweepRows, sign), report.revocations.signed_rows, report.revocations.scanned});
  }
  // Sorting by ratio rather than by either rate keeps the reported pair from a single pass, and
  // leaves the lowest and highest ratios at the ends for the printed spread. `median` refers into
  // the vector, which must not change afterwards.
  std::sort(passes.begin(), passes.end(), [](const Pass& a, const Pass& b) { return a.ratio() < b.ratio(); });
  const Pass& median = passes[passes.size() / 2];

  const double put_rate = per_second(stored, put), raw_rate = per_second(ok, raw);
  std::printf("[%s]\n", label);
  std::printf("  put_revocation            %10.0f /s   (%d rows)\n", put_rate, stored);
  std::printf("  bound: verify + insert    %10.0f /s\n", raw_rate);
  std::printf("  put / bound               %10.2f     (goal >= 0.70)\n", put_rate / raw_rate);
  std::printf("  sweep (median of %d passes of %d rows; each pass times the raw signing just before and just after\n"
              "  its sweep and takes their mean, after one untimed signature and one untimed empty sweep)\n",
              kSweepPasses, kSweepRows);
  std::printf("  sweep                     %10.0f rows/s (%llu signed of %llu scanned)\n", median.sweep_rate,
              static_cast<unsigned long long>(median.signed_rows), static_cast<unsigned long long>(median.scanned));
  std::printf("  raw ML-DSA-65 signing     %10.0f /s\n", median.sign_rate);
  std::printf("  sweep / signing           %10.2f     (goal >= 0.90; passes %.2f-%.2f)\n", median.ratio(),
              passes.front().ratio(), passes.back().ratio());
}

}  // namespace

int main() {
  quarn::bench_build::print_build_type("bench_revocations");
  namespace fs = std::filesystem;
  // The UUID keeps runs going on at the same time from sharing a directory.
  const fs::path dir = fs::temp_directory_path() / ("quarn-bench-revocations-" + new_uuid());
  fs::create_directories(dir);
  {
    // The enclosing block ends before the directory is removed, so the directory object, the
    // dispatch and the raw insert give up their hold on the database first.
    auto sqlite = quarn::store::SqliteBackend::open("sqlite://" + (dir / "bench.db").string());
    if (!sqlite) {
      std::fprintf(stderr, "sqlite open: %s\n", sqlite.error().message.c_str());
      return 1;
    }
    fed::SqliteFederationDirectory d(*sqlite);
    quarn::engine::BackendDispatch b;
    b.kind = quarn::engine::BackendKind::Sqlite;
    b.sqlite = *sqlite;
    auto backend = *sqlite;
    // Captures the backend by value, and takes the lock anew for each row. Returning false, for a
    // missing lease or a failed statement, leaves the row out of the bound's count. The arguments
    // follow the column list by position.
    RawInsert raw = [backend](const fed::Revocation& r, const crypto::Bytes& hash) {
      using fed::sqlite_text::sqlite_time;
      auto lease = backend->lock();
      if (!lease) return false;
      auto n = lease->execute(
          "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, "
          "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
          "scrub_key_id, scrub_timestamp, pqc_completed_at, observed_region, dizoziz_row_hash) VALUES (?1, ?2, ?3, "
          "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
          r.revocation_id, r.revoked_key_id, r.revoking_key_id, r.reason, sqlite_time(r.revoked_at),
          sqlite_time(r.effective_at), json::to_text(r.revocation_envelope), std::span<const std::uint8_t>(hash),
          r.scrub_signature_classical, r.scrub_signature_pqc, r.scrub_key_id, sqlite_time(r.scrub_timestamp),
          sqlite_time(r.pqc_completed_at), r.observed_region, std::string(64, '0'));
      return n.has_value();
    };
    run("sqlite", d, b, raw);
  }
  // An unset variable skips PostgreSQL, and a failed connection only prints a message; neither
  // changes the exit status, whereas failing to open SQLite returns 1.
  if (const char* dsn = std::getenv("QUARN_BENCH_PG_DSN")) {
    auto postgres = pg::PostgresBackend::connect(dsn);
    if (!postgres) {
      std::fprintf(stderr, "postgres connect: %s\n", postgres.error().c_str());
    } else {
      fed::PostgresFederationDirectory d(*postgres);
      quarn::engine::BackendDispatch b;
      b.kind = quarn::engine::BackendKind::Postgres;
      b.postgres = *postgres;
      auto backend = *postgres;
      RawInsert raw = [backend](const fed::Revocation& r, const crypto::Bytes& hash) {
        auto client = backend->checkout_with_retry();
        if (!client) return false;
        auto id = pg::Uuid::parse(r.revocation_id);
        // The order must match $1 to $15. The nulls stand for the reason, the post-quantum
        // signature and its completion time, none of which make_revocation sets. The envelope is
        // bound as text and cast to json in the statement.
        const pg::PgParam params[] = {
            pg::uuid(*id), pg::text(r.revoked_key_id), pg::text(r.revoking_key_id), pg::null(),
            pg::timestamptz(r.revoked_at.to_sys_micros()), pg::timestamptz(r.effective_at.to_sys_micros()),
            pg::text(json::to_text(r.revocation_envelope)), pg::bytea(std::span<const std::uint8_t>(hash)),
            pg::text(r.scrub_signature_classical), pg::null(), pg::text(r.scrub_key_id),
            pg::timestamptz(r.scrub_timestamp.to_sys_micros()), pg::null(), pg::text(r.observed_region),
            pg::text(std::string(64, '0'))};
        auto n = (*client)->execute(
            "INSERT INTO quarnvorn.federation_revocations (revocation_id, revoked_key_id, revoking_key_id, reason, "
            "revoked_at, effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, "
            "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, observed_region, "
            "dizoziz_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7::text::json, $8, $9, $10, $11, $12, $13, $14, $15)",
            params);
        return n.has_value();
      };
      run("postgres", d, b, raw);
    }
  } else {
    std::printf("[postgres] skipped (set QUARN_BENCH_PG_DSN)\n");
  }
  std::error_code ec;
  // The error_code overload does not throw on a filesystem error, so a failed cleanup does not
  // spoil a finished run. Only the SQLite directory is removed; rows written to PostgreSQL stay.
  fs::remove_all(dir, ec);
  return 0;
}
