/*
 * Keeps an append-only log as a SHA-256 Merkle tree and proves from it that an entry is included
 * or that an older tree is a prefix of a newer one. The tree comes in two forms: recursive
 * functions over a list of leaf hashes, and level arrays that the log object updates on append, so
 * that proofs need not rehash the whole tree. Both forms must split at the same points and yield
 * the same hashes. An append changes entries and levels under two exclusive locks, while readers
 * take a shared lock on the levels.
 */
#include "quarn/verify/transparency.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "quarn/crypto/hash.hpp"
#include "util/fmt.hpp"

namespace quarn::verify {

// a_, b_ and c_ are general slots whose meaning depends on kind_: index and tree size here, but
// from, to and tree size for a consistency range. display() reads them back in that order.
TransparencyError TransparencyError::index_out_of_range(std::uint64_t index, std::uint64_t tree_size) {
  TransparencyError e;
  e.kind_ = Kind::IndexOutOfRange;
  e.a_ = index;
  e.b_ = tree_size;
  return e;
}

TransparencyError TransparencyError::invalid_consistency_range(std::uint64_t from, std::uint64_t to,
                                                               std::uint64_t tree_size) {
  TransparencyError e;
  e.kind_ = Kind::InvalidConsistencyRange;
  e.a_ = from;
  e.b_ = to;
  e.c_ = tree_size;
  return e;
}

std::string TransparencyError::display() const {
  switch (kind_) {
    case Kind::Storage: return "transparency storage error: " + text_;
    case Kind::LeafSerialization: return "leaf serialization failed: " + text_;
    case Kind::IndexOutOfRange: return fmt::fill("index {} out of range (tree_size={})", a_, b_);
    case Kind::InvalidConsistencyRange:
      return fmt::fill("invalid consistency-proof range: from={} to={} (tree_size={})", a_, b_, c_);
    case Kind::SthSigning: return "STH signing failed: " + text_;
    case Kind::WitnessConsistency: return "witness consistency proof invalid: " + text_;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// JSON of the proofs.

namespace {

// Bytes are written as decimal numbers, so a hash that begins 0x0a 0xff starts as [10,255.
void append_hash(std::string& out, const Hash32& h) {
  out.push_back('[');
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (i) out.push_back(',');
    out.append(std::to_string(h[i]));
  }
  out.push_back(']');
}

}  // namespace

std::string merkle_proof_to_json(const MerkleProof& p) {
  std::string out = "{\"entry_index\":" + std::to_string(p.entry_index) + ",\"leaf_hash\":";
  append_hash(out, p.leaf_hash);
  out.append(",\"siblings\":[");
  for (std::size_t i = 0; i < p.siblings.size(); ++i) {
    if (i) out.push_back(',');
    // A sibling becomes a two-element array, the side flag first and the hash second, in the
    // leaf-to-root order that merkle_fold_path consumes.
    out.append(p.siblings[i].sibling_on_right ? "[true," : "[false,");
    append_hash(out, p.siblings[i].hash);
    out.push_back(']');
  }
  out.append("],\"root\":");
  append_hash(out, p.root);
  out.push_back('}');
  return out;
}

std::string consistency_proof_to_json(const ConsistencyProof& p) {
  std::string out = "{\"old_tree_size\":" + std::to_string(p.old_tree_size) +
                    ",\"new_tree_size\":" + std::to_string(p.new_tree_size) + ",\"proof_hashes\":[";
  for (std::size_t i = 0; i < p.proof_hashes.size(); ++i) {
    if (i) out.push_back(',');
    append_hash(out, p.proof_hashes[i]);
  }
  out.append("]}");
  return out;
}

// ---------------------------------------------------------------------------------------------
// Hashing and the list functions.

Hash32 merkle_leaf_hash(std::span<const std::uint8_t> leaf_data) {
  // The prefix 0x00 here and 0x01 in merkle_node_hash keep the two kinds of input apart, so an
  // entry made of two joined hashes does not hash like an inner node.
  static constexpr std::uint8_t kLeaf = 0x00;
  crypto::Sha256 h;
  h.update(crypto::ByteView(&kLeaf, 1));
  h.update(leaf_data);
  return h.finish();
}

Hash32 merkle_node_hash(const Hash32& left, const Hash32& right) {
  // One prefix byte and two 32-byte hashes make 65 bytes. The order of the halves matters, which
  // is why path steps record the side of the sibling.
  std::uint8_t buf[65];
  buf[0] = 0x01;
  std::memcpy(buf + 1, left.data(), 32);
  std::memcpy(buf + 33, right.data(), 32);
  return crypto::sha256(crypto::ByteView(buf, sizeof buf));
}

// Recomputes the root that a leaf and its path lead to; the caller compares it with the expected
// root. An empty path returns the leaf hash itself, the root of a one-entry tree.
Hash32 merkle_fold_path(const Hash32& leaf_hash, std::span<const MerklePathStep> path) {
  Hash32 cur = leaf_hash;
  for (const auto& s : path) cur = s.sibling_on_right ? merkle_node_hash(cur, s.hash) : merkle_node_hash(s.hash, cur);
  return cur;
}

// Gives the largest power of two strictly below n: 5 gives 4, but 8 also gives 4. The left part is
// therefore a full subtree, which later appends leave unchanged. Values below 2 come back as they
// are.
std::uint64_t merkle_split_point(std::uint64_t n) {
  if (n < 2) return n;
  std::uint64_t k = 1;
  while (k * 2 < n) k *= 2;
  return k;
}

Hash32 merkle_tree_hash(std::span<const Hash32> leaves) {
  const std::uint64_t n = leaves.size();
  if (n == 0) return Hash32{};
  if (n == 1) return leaves[0];
  const std::uint64_t k = merkle_split_point(n);
  return merkle_node_hash(merkle_tree_hash(leaves.subspan(0, k)), merkle_tree_hash(leaves.subspan(k)));
}

namespace {

// The sibling is pushed after the recursion, which orders the path from leaf to root. With five
// leaves and m = 4, k is 4, so the path is one step: the hash of leaves 0 to 3, on the left. The
// caller must keep m below the leaf count.
void audit_path_into(std::span<const Hash32> leaves, std::uint64_t m, std::vector<MerklePathStep>& out) {
  const std::uint64_t n = leaves.size();
  if (n < 2) return;
  const std::uint64_t k = merkle_split_point(n);
  if (m < k) {
    const Hash32 s = merkle_tree_hash(leaves.subspan(k));
    audit_path_into(leaves.subspan(0, k), m, out);
    out.push_back(MerklePathStep{true, s});
  } else {
    const Hash32 s = merkle_tree_hash(leaves.subspan(0, k));
    audit_path_into(leaves.subspan(k), m - k, out);
    out.push_back(MerklePathStep{false, s});
  }
}

}  // namespace

std::vector<MerklePathStep> merkle_audit_path(std::span<const Hash32> leaves, std::uint64_t m) {
  std::vector<MerklePathStep> out;
  audit_path_into(leaves, m, out);
  return out;
}

void merkle_consistency_subproof(std::uint64_t m, std::span<const Hash32> leaves, bool complete,
                                 std::vector<Hash32>& out) {
  // Needs 1 <= m <= n. While complete is true, the old tree is still the whole left edge, and its
  // hash is left out because the verifier already holds the old root. For m = 3 of five leaves the
  // output is leaf 2, leaf 3, the node over leaves 0 and 1, then leaf 4.
  const std::uint64_t n = leaves.size();
  if (m == n) {
    if (!complete) out.push_back(merkle_tree_hash(leaves));
    return;
  }
  const std::uint64_t k = merkle_split_point(n);
  if (m <= k) {
    merkle_consistency_subproof(m, leaves.subspan(0, k), complete, out);
    out.push_back(merkle_tree_hash(leaves.subspan(k)));
  } else {
    merkle_consistency_subproof(m - k, leaves.subspan(k), false, out);
    out.push_back(merkle_tree_hash(leaves.subspan(0, k)));
  }
}

// ---------------------------------------------------------------------------------------------
// Level arrays.

void merkle_levels_push(MerkleLevels& levels, const Hash32& leaf_hash) {
  if (levels.empty()) levels.emplace_back();
  levels[0].push_back(leaf_hash);
  // An append alters just the right edge of the tree, so one node is rebuilt on each level above
  // the leaves.
  std::size_t i = 1;
  for (; levels[i - 1].size() > 1; ++i) {
    if (levels.size() <= i) levels.emplace_back();
    // These references are taken after emplace_back, since growth of the outer vector would leave
    // earlier ones dangling.
    const auto& below = levels[i - 1];
    auto& level = levels[i];
    const std::size_t d = below.size();
    // An unpaired last node moves up unchanged. After a third leaf c, level 1 is [ab, c]; a fourth
    // leaf d makes the count even, so the resize drops the promoted c and the hash of c and d
    // takes its place.
    if (d % 2 == 1) {
      level.resize(std::min(level.size(), (d - 1) / 2));
      level.push_back(below[d - 1]);
    } else {
      level.resize(std::min(level.size(), d / 2 - 1));
      level.push_back(merkle_node_hash(below[d - 2], below[d - 1]));
    }
  }
  // Ends the array at the level with a single node, because root() and inclusion_proof() read the
  // root from levels.back().
  levels.resize(i);
}

Hash32 merkle_levels_range_root(const MerkleLevels& levels, std::uint64_t start, std::uint64_t count) {
  if (count == 0) return Hash32{};
  if (count == 1) return levels[0][start];
  // A full, aligned range is a stored node: start 4 and count 4 is levels[2][1]. The bound on the
  // leaf count matters because with five leaves that slot holds the promoted fifth leaf, not a
  // node over four.
  if ((count & (count - 1)) == 0 && start % count == 0) {
    const auto k = static_cast<std::size_t>(std::countr_zero(count));
    if (k < levels.size() && start + count <= levels[0].size() && start / count < levels[k].size()) {
      return levels[k][start / count];
    }
  }
  // Other ranges, such as the root of an older tree of three leaves, are put together from the
  // smaller ranges on both sides of the split.
  const std::uint64_t k = merkle_split_point(count);
  return merkle_node_hash(merkle_levels_range_root(levels, start, k),
                          merkle_levels_range_root(levels, start + k, count - k));
}

std::vector<MerklePathStep> merkle_levels_audit_path(const MerkleLevels& levels, std::uint64_t index) {
  std::vector<MerklePathStep> out;
  std::uint64_t i = index;
  for (std::size_t l = 0; l + 1 < levels.size(); ++l) {
    const std::uint64_t sibling = i ^ 1;
    // A missing sibling means the node was promoted, so it adds no step. For index 4 of five
    // leaves, levels 0 and 1 add nothing and level 2 gives one step with the sibling on the left.
    if (sibling < levels[l].size()) out.push_back(MerklePathStep{(i % 2) == 0, levels[l][sibling]});
    i /= 2;
  }
  return out;
}

void merkle_levels_subproof(std::uint64_t m, std::uint64_t start, std::uint64_t n, bool complete,
                            const MerkleLevels& levels, std::vector<Hash32>& out) {
  // Follows the same recursion as merkle_consistency_subproof, with start and n in place of a
  // subspan. n is the size of the newer tree in the proof and may be smaller than the log.
  if (m == n) {
    if (!complete) out.push_back(merkle_levels_range_root(levels, start, n));
    return;
  }
  const std::uint64_t k = merkle_split_point(n);
  if (m <= k) {
    merkle_levels_subproof(m, start, k, complete, levels, out);
    out.push_back(merkle_levels_range_root(levels, start + k, n - k));
  } else {
    merkle_levels_subproof(m - k, start + k, n - k, false, levels, out);
    out.push_back(merkle_levels_range_root(levels, start, k));
  }
}

// ---------------------------------------------------------------------------------------------
// The log object.

TransparencyLog::TransparencyLog()
    : entries_(std::make_shared<Cell<std::vector<std::vector<std::uint8_t>>>>()),
      levels_(std::make_shared<Cell<MerkleLevels>>()) {}

Result<void, TransparencyError> TransparencyLog::append(std::span<const std::uint8_t> entry) {
  const Hash32 leaf = merkle_leaf_hash(entry);
  std::unique_lock entries_lock(entries_->mu);
  if (entries_->poisoned) return fail(TransparencyError::storage("entries lock poisoned"));
  // Entries are locked before levels, and both locks are held until the two agree again. Code that
  // needs both must keep this order to avoid a deadlock.
  std::unique_lock levels_lock(levels_->mu);
  if (levels_->poisoned) return fail(TransparencyError::storage("levels lock poisoned"));
  try {
    entries_->value.emplace_back(entry.begin(), entry.end());
    merkle_levels_push(levels_->value, leaf);
  } catch (...) {
    // Whatever was half-written stays unreadable rather than served as a wrong tree.
    entries_->poisoned = true;
    levels_->poisoned = true;
    throw;
  }
  return {};
}

Result<Hash32, TransparencyError> TransparencyLog::root() const {
  std::shared_lock lock(levels_->mu);
  if (levels_->poisoned) return fail(TransparencyError::storage("levels lock poisoned"));
  const auto& levels = levels_->value;
  if (levels.empty()) return Hash32{};
  return levels.back().front();
}

std::uint64_t TransparencyLog::size() const {
  std::shared_lock lock(levels_->mu);
  return levels_->value.empty() ? 0 : levels_->value[0].size();
}

Result<MerkleProof, TransparencyError> TransparencyLog::inclusion_proof(std::uint64_t index) const {
  std::shared_lock lock(levels_->mu);
  if (levels_->poisoned) return fail(TransparencyError::storage("levels lock poisoned"));
  const auto& levels = levels_->value;
  const std::uint64_t size = levels.empty() ? 0 : levels[0].size();
  if (index >= size) return fail(TransparencyError::index_out_of_range(index, size));
  // Leaf, path and root are read under one shared lock, so they describe the same tree size. An
  // empty log fails the index test for any index, so levels.back() is not reached without a level.
  return MerkleProof{index, levels[0][index], merkle_levels_audit_path(levels, index), levels.back().front()};
}

Result<ConsistencyProof, TransparencyError> TransparencyLog::consistency_proof(std::uint64_t from,
                                                                               std::uint64_t to) const {
  std::shared_lock lock(levels_->mu);
  if (levels_->poisoned) return fail(TransparencyError::storage("levels lock poisoned"));
  const auto& levels = levels_->value;
  const std::uint64_t size = levels.empty() ? 0 : levels[0].size();
  // from = 0 is refused because the subproof recursion needs at least one old leaf.
  if (!(1 <= from && from <= to && to <= size)) {
    return fail(TransparencyError::invalid_consistency_range(from, to, size));
  }
  ConsistencyProof p{from, to, {}};
  // Equal sizes give an empty proof, as there is nothing to show beyond equal roots.
  if (from != to) merkle_levels_subproof(from, 0, to, true, levels, p.proof_hashes);
  return p;
}

// ---------------------------------------------------------------------------------------------

std::vector<std::uint8_t> sth_signing_bytes(std::string_view log_id, std::uint64_t tree_size, const Hash32& root_hash,
                                            json::Timestamp timestamp) {
  std::vector<std::uint8_t> out;
  // The fixed part is 4 bytes of length, 8 of tree size, 32 of root, 8 of seconds and 4 of
  // nanoseconds, 56 in all.
  out.reserve(log_id.size() + 56);
  auto put = [&](std::uint64_t v, int width) {
    // The low byte goes first, so 5 in width 4 becomes 05 00 00 00. Signer and verifier must agree
    // on this order and on the field order below.
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const std::uint64_t len = std::min<std::uint64_t>(log_id.size(), 0xFFFFFFFFu);
  put(len, 4);
  out.insert(out.end(), log_id.begin(), log_id.end());
  put(tree_size, 8);
  out.insert(out.end(), root_hash.begin(), root_hash.end());
  put(static_cast<std::uint64_t>(timestamp.seconds), 8);
  put(timestamp.nanos, 4);
  return out;
}

}  // namespace quarn::verify
