// The node bookkeeping both backends run inside their write transaction: catch the stored nodes up
// from `covered` leaves to `n`, reading leaf hashes in bounded chunks; and the view that reads the
// nodes afterwards.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audit/merkle_store/store.hpp"

namespace quarn::audit::merkle {

inline constexpr std::uint64_t kCatchUpChunk = 4096;

// Io: MResult<Hash32> node(unsigned, uint64); MResult<void> leaf_chunk(uint64 from, uint64 to,
// std::vector<Hash32>& out) giving exactly to - from hashes; MResult<void> put_node(const
// FrontierStack::Entry&).
template <class Io>
MResult<FrontierStack> advance_nodes(Io& io, std::uint64_t covered, std::uint64_t n) {
  FrontierStack stack;
  for (const NodePos& pos : frontier_positions(covered)) {
    auto h = io.node(pos.level, pos.index);
    if (!h) return fail(std::move(h.error()));
    stack.push_existing(pos.level, pos.index, *h);
  }
  std::vector<Hash32> chunk;
  for (std::uint64_t from = covered; from < n;) {
    const std::uint64_t to = std::min(n, from + kCatchUpChunk);
    chunk.clear();
    if (auto r = io.leaf_chunk(from, to, chunk); !r) return fail(std::move(r.error()));
    for (std::uint64_t i = from; i < to; ++i) {
      auto r = stack.push_leaf(i, chunk[i - from], [&](const FrontierStack::Entry& e) { return io.put_node(e); });
      if (!r) return fail(std::move(r.error()));
    }
    from = to;
  }
  return stack;
}

// The Io of advance_nodes over one backend's store and a session it holds: the store's
// read_node(session, level, index), read_leaf_chunk(session, from, to, out) and
// write_node(session, entry), which count their rows and statements in its I/O figures.
template <class Store, class Session>
struct NodeIo {
  Store& store;
  Session& session;
  MResult<Hash32> node(unsigned level, std::uint64_t index) { return store.read_node(session, level, index); }
  MResult<void> leaf_chunk(std::uint64_t from, std::uint64_t to, std::vector<Hash32>& out) {
    return store.read_leaf_chunk(session, from, to, out);
  }
  MResult<void> put_node(const FrontierStack::Entry& e) { return store.write_node(session, e); }
};

// The view of a tree of `size` leaves on the session that read its size, held until the view is
// dropped; its nodes are read through the backend's NodeIo.
template <class Store, class Session>
class SessionView final : public NodeView {
 public:
  SessionView(Store& store, Session session, std::uint64_t size)
      : store_(store), session_(std::move(session)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  MResult<Hash32> node(unsigned level, std::uint64_t index) override {
    NodeIo<Store, Session> io{store_, session_};
    return io.node(level, index);
  }

 private:
  Store& store_;
  Session session_;
  std::uint64_t size_;
};

}  // namespace quarn::audit::merkle

namespace quarn::audit::merkle {

// What a write transaction reads first: the tree size (highest leaf index + 1), the leaves the
// stored nodes cover, and the stored frontier of that covered size (its complete subtrees, left to
// right, hashes concatenated).
struct TreeState {
  std::uint64_t size = 0;
  std::uint64_t covered = 0;
  std::vector<std::uint8_t> frontier;
};

// The frontier stack of `n` leaves from a stored blob, or none when the blob does not fit `n`.
inline std::optional<FrontierStack> stack_from_blob(std::uint64_t n, std::span<const std::uint8_t> blob) {
  const auto positions = frontier_positions(n);
  if (blob.size() != positions.size() * 32) return std::nullopt;
  FrontierStack stack;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    Hash32 h;
    std::copy_n(blob.data() + i * 32, 32, h.begin());
    stack.push_existing(positions[i].level, positions[i].index, h);
  }
  return stack;
}

inline std::vector<std::uint8_t> stack_blob(const FrontierStack& stack) {
  std::vector<std::uint8_t> out;
  out.reserve(stack.entries().size() * 32);
  for (const auto& e : stack.entries()) out.insert(out.end(), e.hash.begin(), e.hash.end());
  return out;
}

// The stack for `state.size` leaves: the stored frontier when the nodes are in step, else the nodes
// caught up from merkle_leaves first (each new node handed to io.put_node).
template <class Io>
MResult<FrontierStack> frontier_for(Io& io, const TreeState& state) {
  if (state.covered == state.size)
    if (auto s = stack_from_blob(state.size, state.frontier)) return std::move(*s);
  return advance_nodes(io, state.covered, state.size);
}

}  // namespace quarn::audit::merkle

namespace quarn::audit::merkle {

// A leaf's stored forms, made before any database work: its canonical bytes, their leaf hash and
// the leaf's JSON.
struct LeafRow {
  std::int64_t chain_event_id = 0;
  Hash32 hash{};
  std::string canonical;
  std::vector<std::uint8_t> serialized;
};

inline MResult<std::vector<LeafRow>> leaf_rows(const std::vector<AuditLeaf>& leaves) {
  std::vector<LeafRow> rows;
  rows.reserve(leaves.size());
  for (const AuditLeaf& leaf : leaves) {
    auto canonical = audit_leaf_canonical_bytes(leaf);
    if (!canonical) return fail(std::move(canonical.error()));
    LeafRow row;
    row.chain_event_id = leaf.chain_event_id;
    row.hash = audit_leaf_hash(*canonical);
    row.canonical = std::move(*canonical);
    row.serialized = serialize_audit_leaf(leaf);
    rows.push_back(std::move(row));
  }
  return rows;
}

// A failed append: the step, and the store's error (Append, StoreHead) or the signer's text (Sign).
struct AppendFailure {
  LeafAndHeadError::Step step = LeafAndHeadError::Step::Append;
  std::optional<MerkleStoreError> error;
  std::string sign_text;
  LeafAndHeadError leaf_and_head() const { return {step, error ? error->display() : sign_text}; }
  static AppendFailure of_leaf(MerkleStoreError e) { return {LeafAndHeadError::Step::Append, std::move(e), {}}; }
};

// What an append made: the tree after its leaves and, when it was given a signer, the head stored
// over that tree.
struct Appended {
  AppendOutcome outcome;
  std::optional<SignedTreeHead> head;
};

}  // namespace quarn::audit::merkle
