// The Merkle log's tree arithmetic and leaf mappings, shared by both dialects: a leaf's canonical
// bytes and hash, the hashes of complete subtrees read through a node view, and the RFC 6962 roots,
// audit paths and consistency proofs assembled from O(log n) of them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audit/entry.hpp"
#include "quarn/verify/sth.hpp"
#include "quarn/verify/transparency.hpp"
#include "util/result.hpp"

namespace quarn::audit::merkle {

using verify::ConsistencyProof;
using verify::Hash32;
using verify::MerkleProof;
using verify::SignedTreeHead;
using verify::WitnessSignature;
// Variants Storage, LeafSerialization, IndexOutOfRange, InvalidConsistencyRange, Signing,
// WitnessConsistency, with the texts "transparency storage error: {}", ...
using MerkleStoreError = verify::TransparencyError;

template <class T>
using MResult = Result<T, MerkleStoreError>;

inline constexpr std::uint64_t kMaxI64 = 9223372036854775807ULL;

// ---- leaves and heads ---------------------------------------------------------------------------------

// The canonical bytes of a leaf (its entry's hash pre-image), or LeafSerialization "audit canonical: {}".
MResult<std::string> audit_leaf_canonical_bytes(const AuditLeaf& leaf);
Hash32 audit_leaf_hash(std::string_view canonical_bytes);
// "tenant:" + tenant id.
std::string log_id_for(std::string_view tenant_id);
// Lower-case hex of the head signature's classical public key.
std::string signer_key_id(const SignedTreeHead& head);
// A stored signed 64-bit size read as unsigned (negative values read as 2^64 - 1).
std::uint64_t stored_size(std::int64_t v);
// A stored hash column: exactly 32 bytes, else Storage "{column} column expected 32 bytes, got {n}".
MResult<Hash32> hash32(std::span<const std::uint8_t> blob, std::string_view column);

// Read access to complete-subtree hashes of a tree of `size()` leaves whose nodes are complete.
class NodeView {
 public:
  virtual ~NodeView() = default;
  virtual std::uint64_t size() const = 0;
  // The hash of the complete subtree (level, index); level 0 is a leaf hash.
  virtual MResult<Hash32> node(unsigned level, std::uint64_t index) = 0;
};


// ---- tree arithmetic over a node view ---------------------------------------------------------------

// The complete subtrees that make up the first `n` leaves, left to right: (level, index).
struct NodePos {
  unsigned level = 0;
  std::uint64_t index = 0;
};
std::vector<NodePos> frontier_positions(std::uint64_t n);
// RFC 6962 MTH of leaves [start, end) where start is a multiple of the largest power of two below
// end - start (as every range of the RFC's recursions is).
MResult<Hash32> range_hash(NodeView& v, std::uint64_t start, std::uint64_t end);
MResult<Hash32> root_over(NodeView& v, std::uint64_t size);
MResult<std::vector<verify::MerklePathStep>> audit_path(NodeView& v, std::uint64_t m, std::uint64_t size);
MResult<std::vector<Hash32>> consistency_hashes(NodeView& v, std::uint64_t m, std::uint64_t size);

// Folds pushed hashes into complete subtrees: used by the append and the catch-up. `on_node` is
// called for every node of level >= 1 that a push completes.
class FrontierStack {
 public:
  struct Entry {
    unsigned level;
    std::uint64_t index;
    Hash32 hash;
  };
  void push_existing(unsigned level, std::uint64_t index, const Hash32& hash) {
    stack_.push_back({level, index, hash});
  }
  template <class F>
  MResult<void> push_leaf(std::uint64_t index, const Hash32& hash, F&& on_node) {
    stack_.push_back({0, index, hash});
    while (stack_.size() >= 2 && stack_[stack_.size() - 2].level == stack_.back().level) {
      Entry right = stack_.back();
      stack_.pop_back();
      Entry& left = stack_.back();
      left.hash = verify::merkle_node_hash(left.hash, right.hash);
      left.level += 1;
      left.index >>= 1;
      if (auto r = on_node(left); !r) return r;
    }
    return {};
  }
  Hash32 root() const;
  const std::vector<Entry>& entries() const { return stack_; }

 private:
  std::vector<Entry> stack_;
};

}  // namespace quarn::audit::merkle
