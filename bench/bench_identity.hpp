// The local hybrid identity the signing benchmarks use: fixed Ed25519 and ML-DSA-65 seeds written
// into the benchmark's scratch directory, so every run signs with the same keys.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "signing/local_signer.hpp"

namespace quarn::bench_keys {

inline auto load_bench_identity(const std::filesystem::path& dir) {
  for (auto [name, fill] : {std::pair{"ed", 5}, std::pair{"pq", 6}})
    std::ofstream(dir / name, std::ios::binary) << std::string(32, static_cast<char>(fill));
  signing::LocalIdentityArgs args{"bench", (dir / "ed").string(), "bench-pq", (dir / "pq").string()};
  return signing::load_local_identity(args);
}

}  // namespace quarn::bench_keys
