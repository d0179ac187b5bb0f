// The leaf and head mappings and the tree arithmetic over complete-subtree nodes.
#include "audit/merkle_store/tree.hpp"

#include <bit>
#include <cstring>

#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "util/fmt.hpp"

namespace quarn::audit::merkle {

// Maps audit leaves and stored columns to hashes, then derives roots, audit paths and consistency
// proofs from the hashes of complete subtrees. The proof functions narrow a half-open leaf range
// [a, b) by splitting it at the largest power of two below its width, and get the sibling ranges
// from range_hash, which reads complete subtrees through the NodeView and hashes together what is
// not one. A failed node read ends the whole computation and is handed up unchanged.
// FrontierStack::root needs no view, as it folds hashes already in memory.
MResult<std::string> audit_leaf_canonical_bytes(const AuditLeaf& leaf) {
  auto bytes = audit_entry_hash_preimage(leaf.entry);
  if (!bytes) return fail(MerkleStoreError::leaf_serialization("audit canonical: " + bytes.error().display()));
  return std::move(*bytes);
}

Hash32 audit_leaf_hash(std::string_view canonical_bytes) {
  return verify::merkle_leaf_hash(crypto::as_bytes(canonical_bytes));
}

std::string log_id_for(std::string_view tenant_id) {
  std::string id = "tenant:";
  id.append(tenant_id);
  return id;
}

std::string signer_key_id(const SignedTreeHead& head) {
  return crypto::hex_encode(head.signature.classical.public_key);
}

std::uint64_t stored_size(std::int64_t v) { return v < 0 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(v); }

MResult<Hash32> hash32(std::span<const std::uint8_t> blob, std::string_view column) {
  // The length is checked first because the copy below reads exactly 32 bytes whatever the blob
  // holds.
  if (blob.size() != 32)
    return fail(MerkleStoreError::storage(fmt::fill("{} column expected 32 bytes, got {}", column, blob.size())));
  Hash32 h;
  std::memcpy(h.data(), blob.data(), 32);
  return h;
}

// ---- tree arithmetic ---------------------------------------------------------------------------------

namespace {

// The largest power of two strictly below n (n >= 2).
std::uint64_t split_below(std::uint64_t n) { return std::bit_floor(n - 1); }

}  // namespace

std::vector<NodePos> frontier_positions(std::uint64_t n) {
  std::vector<NodePos> out;
  std::uint64_t start = 0;
  // Going from the highest bit down yields the subtrees left to right and keeps start a multiple
  // of width, so the shift is exact. For n = 6, level 2 gives (2, 0) and moves start to 4, then
  // level 1 gives (1, 2). n = 0 gives an empty list.
  for (int level = 63; level >= 0; --level) {
    const std::uint64_t width = std::uint64_t{1} << level;
    if (n & width) {
      out.push_back({static_cast<unsigned>(level), start >> level});
      start += width;
    }
  }
  return out;
}

MResult<Hash32> range_hash(NodeView& v, std::uint64_t start, std::uint64_t end) {
  const std::uint64_t width = end - start;
  // Must come before the split, since split_below needs a width of at least 2. The view is not
  // read, and the result equals FrontierStack::root of an empty stack.
  if (width == 0) return Hash32{};
  // An aligned power-of-two range is one stored node, so it costs one read. [0, 7) becomes node(2,
  // 0) for [0, 4), node(1, 2) for [4, 6) and node(0, 6) for the last leaf. A width of 1 is aligned
  // at any start, which ends the recursion.
  if (std::has_single_bit(width) && start % width == 0)
    return v.node(static_cast<unsigned>(std::countr_zero(width)), start / width);
  const std::uint64_t k = split_below(width);
  auto left = range_hash(v, start, start + k);
  if (!left) return left;
  auto right = range_hash(v, start + k, end);
  if (!right) return right;
  return verify::merkle_node_hash(*left, *right);
}

MResult<Hash32> root_over(NodeView& v, std::uint64_t size) { return range_hash(v, 0, size); }

MResult<std::vector<verify::MerklePathStep>> audit_path(NodeView& v, std::uint64_t m, std::uint64_t size) {
  // Top-down through PATH(m, D[a:b]); the RFC lists the steps bottom-up.
  std::vector<verify::MerklePathStep> top_down;
  // The loop keeps a <= m < b, so m - a cannot wrap; the caller must pass m < size. For m = 5 and
  // size = 7 the siblings are [0, 4) on the left, [6, 7) on the right and [4, 5) on the left,
  // returned in reverse order.
  std::uint64_t a = 0, b = size;
  while (b - a > 1) {
    const std::uint64_t k = split_below(b - a);
    verify::MerklePathStep step;
    if (m - a < k) {
      auto h = range_hash(v, a + k, b);
      if (!h) return fail(std::move(h.error()));
      step.sibling_on_right = true;
      step.hash = *h;
      b = a + k;
    } else {
      auto h = range_hash(v, a, a + k);
      if (!h) return fail(std::move(h.error()));
      step.sibling_on_right = false;
      step.hash = *h;
      a = a + k;
    }
    top_down.push_back(step);
  }
  return std::vector<verify::MerklePathStep>(top_down.rbegin(), top_down.rend());
}

MResult<std::vector<Hash32>> consistency_hashes(NodeView& v, std::uint64_t m, std::uint64_t size) {
  // SUBPROOF(m, D[a:b], complete), unrolled: each level appends after the deeper levels' output.
  std::vector<Hash32> top_down;
  std::uint64_t a = 0, b = size;
  // Stays true while the range still starts at leaf 0. The subtree reached then is the whole old
  // tree, whose root the verifier already has, so its hash is left out; m == size therefore gives
  // an empty proof.
  bool complete = true;
  for (;;) {
    const std::uint64_t n = b - a;
    // The only way out of the loop, so m must not exceed size. For m = 3 and size = 7 the ranges
    // pushed are [4, 7), [0, 2), [3, 4) and [2, 3), and the proof lists them from last to first.
    if (m == n) {
      if (!complete) {
        auto h = range_hash(v, a, b);
        if (!h) return fail(std::move(h.error()));
        top_down.push_back(*h);
      }
      break;
    }
    const std::uint64_t k = split_below(n);
    if (m <= k) {
      auto h = range_hash(v, a + k, b);
      if (!h) return fail(std::move(h.error()));
      top_down.push_back(*h);
      b = a + k;
    } else {
      auto h = range_hash(v, a, a + k);
      if (!h) return fail(std::move(h.error()));
      top_down.push_back(*h);
      // m counts old leaves from a onward, so both must move by the same k.
      m -= k;
      a += k;
      complete = false;
    }
  }
  return std::vector<Hash32>(top_down.rbegin(), top_down.rend());
}

Hash32 FrontierStack::root() const {
  if (stack_.empty()) return Hash32{};
  Hash32 acc = stack_.back().hash;
  // Folds from the smallest, rightmost subtree to the left, with the earlier entry as the left
  // operand. Seven leaves leave levels 2, 1 and 0, giving H(e0, H(e1, e2)), the same shape
  // range_hash produces for [0, 7). A single entry is the root as it stands.
  for (std::size_t i = stack_.size() - 1; i-- > 0;) acc = verify::merkle_node_hash(stack_[i].hash, acc);
  return acc;
}

}  // namespace quarn::audit::merkle
