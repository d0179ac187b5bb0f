// The local hybrid identity the signing benchmarks use: fixed Ed25519 and ML-DSA-65 seeds written
// into the benchmark's scratch directory, so every run signs with the same keys.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <fstream>
#include <random>
#include <string>
#include <utility>

#include "quarn/crypto/encoding.hpp"
#include "quarn/verify/fedcode.hpp"
#include "signing/local_signer.hpp"

namespace quarn::bench_keys {

// Seconds since `start`.
inline double secs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Twelve random hexadecimal digits, to name a run's scratch directory and database.
inline std::string hex_suffix() {
  static std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 12; ++i) s.push_back(kHex[rng() & 15]);
  return s;
}

inline auto load_bench_identity(const std::filesystem::path& dir) {
  for (auto [name, fill] : {std::pair{"ed", 5}, std::pair{"pq", 6}})
    std::ofstream(dir / name, std::ios::binary) << std::string(32, static_cast<char>(fill));
  signing::LocalIdentityArgs args{"bench", (dir / "ed").string(), "bench-pq", (dir / "pq").string()};
  return signing::load_local_identity(args);
}

// The identity with the names the federation rows give it: the federation code its withdraws are
// attested by, and its two public keys in Base64.
struct HybridIdentity {
  std::shared_ptr<const signing::LocalSigner> signer;
  std::string key_id;
  std::string ed_b64;
  std::string pq_b64;
};

// The fixed identity of load_bench_identity with its names; none (after a line on stderr) when it
// does not load.
inline std::optional<HybridIdentity> load_hybrid_identity(const std::filesystem::path& dir) {
  auto signer = load_bench_identity(dir);
  if (!signer) {
    std::fprintf(stderr, "local identity did not load\n");
    return std::nullopt;
  }
  HybridIdentity id;
  id.signer = *signer;
  id.key_id = verify::derive_fedcode((*signer)->key_id(), (*signer)->public_key());
  id.ed_b64 = crypto::base64_encode((*signer)->public_key());
  id.pq_b64 = (*signer)->pqc_public_key_b64().value_or(std::nullopt).value_or("");
  return id;
}

}  // namespace quarn::bench_keys
