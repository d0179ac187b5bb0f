// Federation key registrations per second through the full registration gate (canonical forms,
// content hash, envelope agreement, signer liveness, strict hybrid verification, the key write),
// beside the raw verification cost of the same records in the same run: only the RFC 8785 bytes
// and verify_hybrid. gate/raw is the goal figure (at least 0.8). SQLite in memory. Never asserts
// timings.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "federation/directory/backends.hpp"
#include "federation/directory/key_registration/key_registration.hpp"
#include "json/reader.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/verify/hybrid.hpp"
#include "quarn/verify/jcs.hpp"
#include "store/sqlite/backend.hpp"
#include "build_type.hpp"

namespace {

namespace fed = quarn::federation;
namespace crypto = quarn::crypto;

// The same 400 records serve all the rounds. Each round opens new databases, so a key id is not
// registered twice in one directory.
constexpr int kRecords = 400;
constexpr int kRounds = 3;

using Clock = std::chrono::steady_clock;

// Borrows the bytes of s without copying, so the string must outlive each use of the view.
crypto::ByteView view(const std::string& s) {
  return crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Builds a record signed with its own fresh keys. The order matters: the envelope fixes the
// canonical bytes, the hash and the Ed25519 signature cover those bytes, and the ML-DSA signature
// covers the bytes and the Ed25519 signature together.
fed::KeyRecord make_record(int i) {
  auto ed = crypto::ed25519_generate();
  auto pq = crypto::mldsa65_generate();
  fed::KeyRecord r;
  r.key_id = "bench-" + std::to_string(i);
  r.pubkey_ed25519_base64 = crypto::base64_encode(ed->public_key);
  r.pubkey_ml_dsa_65_base64 = crypto::base64_encode(pq->key_pair.public_key);
  r.algorithm = "hybrid";
  r.identity_type = "agent";
  r.identity_ref = "ref-" + std::to_string(i);
  r.valid_from = *quarn::json::parse_rfc3339("2026-01-01T00:00:00Z");
  // The key id is spliced in without JSON escaping, which works because "bench-" plus digits holds
  // no character that needs it.
  r.registration_envelope =
      *quarn::json::parse(R"({"purpose":"federation","key_id":")" + r.key_id + R"(","capabilities":["a","b"],"n":1})");
  // The hash and signatures use the canonical form, not the text above: members are sorted, so
  // record 0 gives {"capabilities":["a","b"],"key_id":"bench-0","n":1,"purpose":"federation"}.
  std::string bytes = *quarn::verify::jcs_canonicalize(r.registration_envelope);
  r.original_content_hash = crypto::sha256_hex(view(bytes));
  auto sig = crypto::ed25519_sign(ed->seed, view(bytes));
  crypto::Bytes classical(sig->begin(), sig->end());
  // The ML-DSA message is the canonical bytes followed by the raw 64-byte Ed25519 signature, not
  // its Base64 text.
  crypto::Bytes message(bytes.begin(), bytes.end());
  message.insert(message.end(), classical.begin(), classical.end());
  r.scrub_signature_classical = crypto::base64_encode(classical);
  r.scrub_signature_pqc = crypto::base64_encode(*crypto::mldsa65_sign(pq->key_pair.secret_key, message));
  // Naming the record's own key as signer means that no other key has to be registered before it.
  r.scrub_key_id = r.key_id;
  r.scrub_timestamp = r.valid_from;
  return r;
}

// The double duration keeps fractions of a second: 400 records in 0.05 s give 8000.
double per_second(int n, Clock::duration d) {
  return n / std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
  quarn::bench_build::print_build_type("bench_key_registration");
  std::vector<fed::KeyRecord> records;
  records.reserve(kRecords);
  // Key generation and signing happen here, outside the timed sections.
  for (int i = 0; i < kRecords; ++i) records.push_back(make_record(i));
  auto now = quarn::json::Timestamp::from_sys(std::chrono::system_clock::now());

  // Each maximum is kept on its own, so the final ratio may pair figures from different rounds.
  double best_raw = 0, best_gate = 0, best_write = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Raw: the canonical bytes and the strict hybrid check, nothing else.
    auto t0 = Clock::now();
    int ok = 0;
    for (const auto& r : records) {
      auto bytes = quarn::verify::jcs_canonicalize(r.registration_envelope);
      auto v = quarn::verify::verify_hybrid(view(*bytes), r.scrub_signature_classical, *r.scrub_signature_pqc,
                                            r.pubkey_ed25519_base64, *r.pubkey_ml_dsa_65_base64,
                                            quarn::verify::PolicyStrict{}, std::nullopt);
      // Adds 1 for each verified record. The total must reach 400, or quick rejections would be
      // counted as verification speed.
      ok += v.has_value();
    }
    auto raw = Clock::now() - t0;
    if (ok != kRecords) {
      std::fprintf(stderr, "raw verification failed\n");
      return 1;
    }

    // The full gate into a fresh database, each record once.
    auto backend = quarn::store::SqliteBackend::open("sqlite::memory:");
    if (!backend) {
      std::fprintf(stderr, "open: %s\n", backend.error().message.c_str());
      return 1;
    }
    fed::SqliteFederationDirectory dir(*backend);
    // The clock restarts after the database is open and the directory built, so setup is not
    // charged to the gate.
    t0 = Clock::now();
    for (const auto& r : records) {
      auto res = fed::register_federation_key(dir, r, now);
      if (!res) {
        std::fprintf(stderr, "gate: %s\n", res.error().display().c_str());
        return 1;
      }
    }
    auto gate = Clock::now() - t0;

    // The key write alone, into another fresh database: what the gate adds beyond verification.
    auto backend2 = quarn::store::SqliteBackend::open("sqlite::memory:");
    fed::SqliteFederationDirectory dir2(*backend2);
    t0 = Clock::now();
    for (const auto& r : records) (void)dir2.put_public_key(r);
    auto write = Clock::now() - t0;
    best_write = std::max(best_write, per_second(kRecords, write));
    best_raw = std::max(best_raw, per_second(kRecords, raw));
    best_gate = std::max(best_gate, per_second(kRecords, gate));
  }
  std::printf("records                 %d (self-signed, hybrid, RFC 8785 envelope)\n", kRecords);
  std::printf("raw verification        %10.0f /s\n", best_raw);
  std::printf("registrations (gate)    %10.0f /s   (sqlite in memory)\n", best_gate);
  std::printf("key write alone         %10.0f /s\n", best_write);
  // Both are rates, so a lower ratio means a dearer gate: 8000 against 10000 gives 0.80.
  std::printf("gate / raw              %10.2f   (goal >= 0.80)\n", best_gate / best_raw);
  return 0;
}
