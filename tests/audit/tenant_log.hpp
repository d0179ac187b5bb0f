// One tenant's Merkle log on a test's backend: each call runs the store's member through
// engine::with_store<merkle::Store>, as the engine's callers do, and keeps that run's I/O figures.
#pragma once

#include <string>
#include <utility>

#include "audit/merkle_store/store.hpp"
#include "engine/backend.hpp"

namespace quarn::audit::merkle {

// Binds a backend and a tenant, so that a test names only leaves, sizes and heads. No store is
// kept between calls: what one call sees of an earlier one has come through the backend.
class TenantLog {
 private:
  engine::BackendDispatch backend_;
  std::string tenant_;
  // Holds the figures of the latest call only. Each run overwrites them, so read them before the
  // next call.
  MerkleIoStats stats_;

  // The callback is generic because the store's type depends on the backend. The figures are
  // copied after the call and before its result is returned, so a call that answers with an error
  // updates them too.
  template <class F>
  auto run(F&& f) {
    return engine::with_store<Store>(backend_, [&](auto& s) {
      auto r = f(s);
      stats_ = s.stats();
      return r;
    });
  }

 public:
  TenantLog(engine::BackendDispatch backend, std::string tenant)
      : backend_(std::move(backend)), tenant_(std::move(tenant)) {}

  const MerkleIoStats& stats() const { return stats_; }

  MResult<AppendOutcome> append_leaf(AuditLeaf leaf) {
    return run([&](auto& s) { return s.append_leaf(tenant_, std::move(leaf)); });
  }
  // There are two layers to check before use: first the result, then the optional inside it. Leaf
  // indexes start at 0.
  MResult<std::optional<AuditLeaf>> get_leaf(std::uint64_t i) {
    return run([&](auto& s) { return s.get_leaf(tenant_, i); });
  }
  MResult<std::optional<Hash32>> leaf_hash_at(std::uint64_t i) {
    return run([&](auto& s) { return s.leaf_hash_at(tenant_, i); });
  }
  MResult<std::uint64_t> tree_size() {
    return run([&](auto& s) { return s.tree_size(tenant_); });
  }
  MResult<std::optional<SignedTreeHead>> latest_sth() {
    return run([&](auto& s) { return s.latest_sth(tenant_); });
  }
  MResult<void> insert_sth(const SignedTreeHead& head) {
    return run([&](auto& s) { return s.insert_sth(tenant_, head); });
  }
  MResult<std::vector<Hash32>> all_leaf_hashes() {
    return run([&](auto& s) { return s.all_leaf_hashes(tenant_); });
  }
  MResult<Hash32> root() {
    return run([&](auto& s) { return s.root(tenant_); });
  }
  MResult<Hash32> root_at(std::uint64_t size) {
    return run([&](auto& s) { return s.root_at(tenant_, size); });
  }
  MResult<MerkleProof> inclusion_proof(std::uint64_t i) {
    return run([&](auto& s) { return s.inclusion_proof(tenant_, i); });
  }
  MResult<MerkleProof> inclusion_proof_at(std::uint64_t i, std::uint64_t size) {
    return run([&](auto& s) { return s.inclusion_proof_at(tenant_, i, size); });
  }
  MResult<ConsistencyProof> consistency_proof(std::uint64_t old_size, std::uint64_t new_size) {
    return run([&](auto& s) { return s.consistency_proof(tenant_, old_size, new_size); });
  }
};

}  // namespace quarn::audit::merkle
