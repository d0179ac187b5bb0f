// The members of Store<Dialect> (store.hpp), written once over the dialect's MerkleSql<Dialect>
// (`D` below), with the node bookkeeping and the append body they share. Included by the dialect
// files alone, each of which defines its MerkleSql and then instantiates the Store. A MerkleSql has:
//   Backend, Session                    the store session of MerkleStoreError
//   storage(context, cause)             a Storage failure in the dialect's wording
//   open(b, op)                         one session for an operation (SQLite's connection lock, one
//                                       pooled client on PostgreSQL)
//   read_state(s, op, context)          the size, the leaves the nodes cover and their frontier
//   read_node, read_leaf_chunk, write_node, set_state
//                                       the node bookkeeping's reads and writes on a held session
//   read_leaf_indices, write_leaf       a repair's read of which indices hold leaves, and its write of
//                                       a leaf put back below the size
//   Opened, open_append(s, op, own_tx, with_reach), reach_of(opened, op), state_of(s, op, opened)
//                                       an append's first reads under its lock (opening the store's
//                                       own transaction when own_tx), the log's reach among them
//   write_appended(s, op, writes, head, own_tx)
//                                       the leaves', nodes', state's and head's writes (committing
//                                       the store's own transaction when own_tx)
//   append_scope(b, op, fn)             the store's own append: fn(session, own_tx) in its transaction
//   catch_up_scope(s, fn), catch_up_state(s, op)
//                                       the node catch-up's write transaction and its locked re-read
//   leaf_column(b, op, column, index), max_index(b, op), head_row(b, op), witness_failure(text),
//   insert_head(b, op, head), all_leaf_hashes(b, op)
//                                       the reads and the head's write, one session each
// Every statement a dialect body runs is counted in the operation's I/O figures (LogOp::count).
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audit/merkle_store/store.hpp"

namespace quarn::audit::merkle {

// A dialect's statements, step names, binders and row decoders; specialised in its dialect file.
template <class Dialect>
struct MerkleSql;

namespace bodies {

// One operation of a store on one tenant: the tenant id its statements bind and the I/O figures
// they add to.
struct LogOp {
  const std::string& tenant;
  MerkleIoStats& stats;
  void count(std::uint64_t rows, std::uint64_t statements = 1) {
    stats.rows_read += rows;
    stats.statements += statements;
  }
};

// What a write transaction reads first: the tree size (highest leaf index + 1), the leaves the
// stored nodes cover, and the stored frontier of that covered size (its complete subtrees, left to
// right, hashes concatenated).
struct TreeState {
  std::uint64_t size = 0;
  std::uint64_t covered = 0;
  std::vector<std::uint8_t> frontier;
};

// Which column of a leaf a point read answers.
enum class LeafColumn { Serialized, Hash };

// The stored head row in its read forms, before the signatures are decoded.
struct HeadRow {
  std::int64_t tree_size = 0;
  std::vector<std::uint8_t> root;
  json::Timestamp signed_at;
  std::vector<std::uint8_t> signature;
  std::string witnesses;
};

inline constexpr std::uint64_t kCatchUpChunk = 4096;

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

// The node bookkeeping's reads and writes on a held session, counted in the operation's figures.
template <class D>
struct NodeIo {
  typename D::Session& session;
  LogOp& op;
  MResult<Hash32> node(unsigned level, std::uint64_t index) { return D::read_node(session, op, level, index); }
  // Exactly to - from hashes, in leaf order.
  MResult<void> leaf_chunk(std::uint64_t from, std::uint64_t to, std::vector<Hash32>& out) {
    return D::read_leaf_chunk(session, op, from, to, out);
  }
  MResult<void> put_node(const FrontierStack::Entry& e) { return D::write_node(session, op, e); }
};

// Catches the stored nodes up from `covered` leaves to `n`, reading leaf hashes in bounded chunks;
// each node a push completes is handed to io.put_node.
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

// The stack for `state.size` leaves: the stored frontier when the nodes are in step, else the nodes
// caught up from merkle_leaves first.
template <class Io>
MResult<FrontierStack> frontier_for(Io& io, const TreeState& state) {
  if (state.covered == state.size)
    if (auto s = stack_from_blob(state.size, state.frontier)) return std::move(*s);
  return advance_nodes(io, state.covered, state.size);
}

// The view of a tree of `size` leaves on the session that read its size, held until the view is
// dropped; its nodes are read through the dialect's node reads.
template <class D>
class SessionView final : public NodeView {
 public:
  SessionView(typename D::Session session, std::string tenant, MerkleIoStats& stats, std::uint64_t size)
      : session_(std::move(session)), tenant_(std::move(tenant)), stats_(stats), size_(size) {}
  std::uint64_t size() const override { return size_; }
  MResult<Hash32> node(unsigned level, std::uint64_t index) override {
    LogOp op{tenant_, stats_};
    return D::read_node(session_, op, level, index);
  }

 private:
  typename D::Session session_;
  std::string tenant_;
  MerkleIoStats& stats_;
  std::uint64_t size_;
};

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

// The first `limit` indices below `size` that hold no leaf, in order, read in bounded chunks of the
// leaf indices (a repair's read: appends that find their log whole never make it).
template <class D>
MResult<std::vector<std::uint64_t>> leaf_holes(typename D::Session& s, LogOp& op, std::uint64_t size,
                                               std::size_t limit) {
  std::vector<std::uint64_t> holes;
  std::vector<std::uint64_t> present;
  for (std::uint64_t from = 0; from < size && holes.size() < limit;) {
    const std::uint64_t to = std::min(size, from + kCatchUpChunk);
    present.clear();
    if (auto r = D::read_leaf_indices(s, op, from, to, present); !r) return fail(std::move(r.error()));
    std::uint64_t next = from;
    for (const std::uint64_t index : present) {
      for (; next < index && holes.size() < limit; ++next) holes.push_back(next);
      next = index + 1;
    }
    for (; next < to && holes.size() < limit; ++next) holes.push_back(next);
    from = to;
  }
  return holes;
}

// A failed append: the step, and the store's error (Append, StoreHead) or the signer's text (Sign).
struct AppendFailure {
  LeafAndHeadError::Step step = LeafAndHeadError::Step::Append;
  std::optional<MerkleStoreError> error;
  std::string sign_text;
  LeafAndHeadError leaf_and_head() const { return {step, error ? error->display() : sign_text}; }
  static AppendFailure of_leaf(MerkleStoreError e) { return {LeafAndHeadError::Step::Append, std::move(e), {}}; }
};

// One appended leaf's writes: the leaf at `index`, the nodes it completes (levels 1, 2, ... in
// turn) and the frontier after it.
struct LeafWrite {
  const LeafRow* row = nullptr;
  std::uint64_t index = 0;
  std::vector<FrontierStack::Entry> nodes;
  std::vector<std::uint8_t> frontier;
};

// What an append made: the tree after its leaves and, when it was given a signer, the head stored
// over that tree.
struct Appended {
  AppendOutcome outcome;
  std::optional<SignedTreeHead> head;
};

// The leaves appended in order on a session inside a write transaction (the store's own, opened
// and committed by the dialect when own_tx, or the caller's): those `leading` names for the log's
// reach, then `rows`; then, when given a signer, the head it makes over the tree they leave. The
// head is signed once the tree is computed, before its writes, while the tenant's log is locked.
template <class D>
Result<Appended, AppendFailure> append_on(typename D::Session& s, LogOp& op, std::vector<LeafRow> rows,
                                          const HeadSigner* sign, bool own_tx, const LeadingLeaves* leading) {
  using Step = LeafAndHeadError::Step;
  auto leaf_failed = [](MerkleStoreError e) { return fail(AppendFailure::of_leaf(std::move(e))); };
  auto opened = D::open_append(s, op, own_tx, leading != nullptr);
  if (!opened) return leaf_failed(std::move(opened.error()));
  std::optional<LogReach> reach;
  if (leading) {
    auto r = D::reach_of(*opened, op);
    if (!r) return leaf_failed(std::move(r.error()));
    reach = *r;
  }
  auto st = D::state_of(s, op, *opened);
  if (!st) return leaf_failed(std::move(st.error()));
  if (leading) {
    reach->covered = st->covered;
    auto more = (*leading)(*reach);
    if (!more) return fail(AppendFailure{Step::Append, std::nullopt, std::move(more.error())});
    auto more_rows = leaf_rows(*more);
    if (!more_rows) return leaf_failed(std::move(more_rows.error()));
    // The leading leaves first take back the places of leaves removed below the size, so that the
    // nodes are caught up (or stay) over the leaves they were made from; the rest are appended.
    std::size_t placed = 0;
    if (!more_rows->empty()) {
      auto holes = leaf_holes<D>(s, op, st->size, more_rows->size());
      if (!holes) return leaf_failed(std::move(holes.error()));
      for (; placed < holes->size(); ++placed) {
        if (auto w = D::write_leaf(s, op, (*more_rows)[placed], (*holes)[placed]); !w)
          return leaf_failed(std::move(w.error()));
      }
    }
    std::vector<LeafRow> appended(std::make_move_iterator(more_rows->begin() + static_cast<std::ptrdiff_t>(placed)),
                                  std::make_move_iterator(more_rows->end()));
    appended.insert(appended.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    rows = std::move(appended);
  }
  const std::uint64_t n = st->size;
  if (n > kMaxI64 - rows.size()) return leaf_failed(MerkleStoreError::storage("tree_size exceeds i64 range"));
  NodeIo<D> io{s, op};
  auto stack = frontier_for(io, *st);
  if (!stack) return leaf_failed(std::move(stack.error()));

  std::vector<LeafWrite> writes(rows.size());
  std::uint64_t index = n;
  for (std::size_t i = 0; i < rows.size(); ++i, ++index) {
    LeafWrite& w = writes[i];
    w.row = &rows[i];
    w.index = index;
    auto pushed = stack->push_leaf(index, rows[i].hash, [&](const FrontierStack::Entry& e) -> MResult<void> {
      w.nodes.push_back(e);
      return {};
    });
    if (!pushed) return leaf_failed(std::move(pushed.error()));
    w.frontier = stack_blob(*stack);
  }
  Appended done{AppendOutcome{index - 1, index, stack->root()}, std::nullopt};
  if (sign) {
    auto head = (*sign)(done.outcome);
    if (!head) return fail(AppendFailure{Step::Sign, std::nullopt, std::move(head.error())});
    done.head = std::move(*head);
  }
  if (auto written = D::write_appended(s, op, writes, done.head ? &*done.head : nullptr, own_tx); !written)
    return fail(std::move(written.error()));
  return done;
}

// The appends of leaves inside the caller's transaction (the audit chain's): its body without a
// transaction of its own.
template <class D>
Result<SignedTreeHead, LeafAndHeadError> append_leaves_and_head(typename D::Session& session, std::string tenant_id,
                                                                const LeadingLeaves& leading, AuditLeaf own,
                                                                const HeadSigner& sign) {
  std::vector<AuditLeaf> leaves;
  leaves.push_back(std::move(own));
  auto rows = leaf_rows(leaves);
  if (!rows) return fail(AppendFailure::of_leaf(std::move(rows.error())).leaf_and_head());
  MerkleIoStats stats;
  LogOp op{tenant_id, stats};
  auto done = append_on<D>(session, op, std::move(*rows), &sign, false, &leading);
  if (!done) return fail(done.error().leaf_and_head());
  return std::move(*done->head);
}

// A view of the current tree with its nodes complete: when leaves arrived without their nodes,
// they are caught up under the write lock and the size read again.
template <class D>
MResult<std::unique_ptr<NodeView>> open_view(typename D::Backend& b, LogOp& op) {
  auto session = D::open(b, "read sizes");
  if (!session) return fail(std::move(session.error()));
  auto st = D::read_state(*session, op, "read sizes");
  if (!st) return fail(std::move(st.error()));
  std::uint64_t n = st->size;
  if (st->covered < n) {
    auto caught_up = D::catch_up_scope(*session, [&](typename D::Session& s) -> MResult<std::uint64_t> {
      op.count(0);  // BEGIN
      auto again = D::catch_up_state(s, op);
      if (!again) return fail(std::move(again.error()));
      NodeIo<D> io{s, op};
      auto stack = advance_nodes(io, again->covered, again->size);
      if (!stack) return fail(std::move(stack.error()));
      if (auto r = D::set_state(s, op, again->size, *stack); !r) return fail(std::move(r.error()));
      return again->size;
    });
    if (!caught_up) return fail(std::move(caught_up.error()));
    op.count(0);  // COMMIT
    n = *caught_up;
  }
  return std::unique_ptr<NodeView>(std::make_unique<SessionView<D>>(std::move(*session), op.tenant, op.stats, n));
}

}  // namespace bodies

template <class Dialect>
MResult<AppendOutcome> Store<Dialect>::append_leaf(std::string_view tenant_id, AuditLeaf leaf) {
  using D = MerkleSql<Dialect>;
  stats_ = {};
  const std::string tenant(tenant_id);
  bodies::LogOp op{tenant, stats_};
  std::vector<AuditLeaf> leaves;
  leaves.push_back(std::move(leaf));
  auto rows = bodies::leaf_rows(leaves);
  if (!rows) return fail(std::move(rows.error()));
  return D::append_scope(b, op, [&](typename D::Session& s, bool own_tx) -> MResult<AppendOutcome> {
    auto done = bodies::append_on<D>(s, op, std::move(*rows), nullptr, own_tx, nullptr);
    if (!done) return fail(std::move(*done.error().error));
    return done->outcome;
  });
}

template <class Dialect>
MResult<std::optional<AuditLeaf>> Store<Dialect>::get_leaf(std::string_view tenant_id, std::uint64_t leaf_index) {
  using D = MerkleSql<Dialect>;
  stats_ = {};
  if (leaf_index > kMaxI64) return fail(MerkleStoreError::storage("index exceeds i64 range"));
  const std::string tenant(tenant_id);
  bodies::LogOp op{tenant, stats_};
  auto bytes = D::leaf_column(b, op, bodies::LeafColumn::Serialized, leaf_index);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return std::optional<AuditLeaf>{};
  const auto& raw = **bytes;
  auto read = read_audit_leaf(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  if (!read) return fail(D::storage("deserialize leaf", read.error().message()));
  return std::optional<AuditLeaf>(std::move(*read));
}

template <class Dialect>
MResult<std::optional<Hash32>> Store<Dialect>::leaf_hash_at(std::string_view tenant_id, std::uint64_t leaf_index) {
  using D = MerkleSql<Dialect>;
  stats_ = {};
  if (leaf_index > kMaxI64) return fail(MerkleStoreError::storage("index exceeds i64 range"));
  const std::string tenant(tenant_id);
  bodies::LogOp op{tenant, stats_};
  auto bytes = D::leaf_column(b, op, bodies::LeafColumn::Hash, leaf_index);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return std::optional<Hash32>{};
  auto h = hash32(**bytes, "leaf_hash");
  if (!h) return fail(std::move(h.error()));
  return std::optional<Hash32>(*h);
}

template <class Dialect>
MResult<std::uint64_t> Store<Dialect>::tree_size(std::string_view tenant_id) {
  using D = MerkleSql<Dialect>;
  stats_ = {};
  const std::string tenant(tenant_id);
  bodies::LogOp op{tenant, stats_};
  auto max = D::max_index(b, op);
  if (!max) return fail(std::move(max.error()));
  return *max ? stored_size(**max) + 1 : 0;
}

template <class Dialect>
MResult<std::optional<SignedTreeHead>> Store<Dialect>::latest_sth(std::string_view tenant_id) {
  using D = MerkleSql<Dialect>;
  stats_ = {};
  const std::string tenant(tenant_id);
  bodies::LogOp op{tenant, stats_};
  // The connection is given back as soon as the row is read; the signatures are decoded after.
  auto row = D::head_row(b, op);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<SignedTreeHead>{};
  const bodies::HeadRow& r = **row;
  auto sig = verify::hybrid_signature_deserialize(
      std::string_view(reinterpret_cast<const char*>(r.signature.data()), r.signature.size()));
  if (!sig) return fail(MerkleStoreError::storage("sth signature deserialize: " + sig.error().message()));
  auto witnesses = verify::deserialize_witness_signatures(r.witnesses);
  if (!witnesses) return fail(D::witness_failure(witnesses.error().message()));
  auto root = hash32(r.root, "root_hash");
  if (!root) return fail(std::move(root.error()));
  SignedTreeHead head;
  head.log_id = log_id_for(tenant);
  head.tree_size = stored_size(r.tree_size);
  head.root_hash = *root;
  head.timestamp = r.signed_at;
  head.signature = std::move(*sig);
  head.witness_signatures = std::move(*witnesses);
  return std::optional<SignedTreeHead>(std::move(head));
}

template <class Dialect>
MResult<void> Store<Dialect>::insert_sth(std::string_view tenant_id, const SignedTreeHead& head) {
  using D = MerkleSql<Dialect>;
  stats_ = {};
  if (head.tree_size > kMaxI64) return fail(MerkleStoreError::storage("tree_size exceeds i64 range"));
  const std::string tenant(tenant_id);
  bodies::LogOp op{tenant, stats_};
  return D::insert_head(b, op, head);
}

template <class Dialect>
MResult<std::vector<Hash32>> Store<Dialect>::all_leaf_hashes(std::string_view tenant_id) {
  using D = MerkleSql<Dialect>;
  stats_ = {};
  const std::string tenant(tenant_id);
  bodies::LogOp op{tenant, stats_};
  return D::all_leaf_hashes(b, op);
}

template <class Dialect>
MResult<Hash32> Store<Dialect>::root(std::string_view tenant_id) {
  stats_ = {};
  const std::string tenant(tenant_id);
  bodies::LogOp op{tenant, stats_};
  auto view = bodies::open_view<MerkleSql<Dialect>>(b, op);
  if (!view) return fail(std::move(view.error()));
  return root_over(**view, (*view)->size());
}

template <class Dialect>
MResult<Hash32> Store<Dialect>::root_at(std::string_view tenant_id, std::uint64_t size) {
  stats_ = {};
  const std::string tenant(tenant_id);
  bodies::LogOp op{tenant, stats_};
  auto view = bodies::open_view<MerkleSql<Dialect>>(b, op);
  if (!view) return fail(std::move(view.error()));
  if (size > (*view)->size()) return fail(MerkleStoreError::index_out_of_range(size, (*view)->size()));
  return root_over(**view, size);
}

namespace bodies {

// The path of a leaf at `at` leaves (without a size: the whole current log).
template <class D>
MResult<MerkleProof> inclusion(typename D::Backend& b, LogOp& op, std::uint64_t leaf_index,
                               std::optional<std::uint64_t> at) {
  auto view = open_view<D>(b, op);
  if (!view) return fail(std::move(view.error()));
  NodeView& v = **view;
  const std::uint64_t size = at.value_or(v.size());
  if (size > v.size() || leaf_index >= size) return fail(MerkleStoreError::index_out_of_range(leaf_index, size));
  auto leaf = v.node(0, leaf_index);
  if (!leaf) return fail(std::move(leaf.error()));
  auto path = audit_path(v, leaf_index, size);
  if (!path) return fail(std::move(path.error()));
  MerkleProof p;
  p.entry_index = leaf_index;
  p.leaf_hash = *leaf;
  p.root = verify::merkle_fold_path(*leaf, *path);
  p.siblings = std::move(*path);
  return p;
}

}  // namespace bodies

template <class Dialect>
MResult<MerkleProof> Store<Dialect>::inclusion_proof(std::string_view tenant_id, std::uint64_t leaf_index) {
  stats_ = {};
  const std::string tenant(tenant_id);
  bodies::LogOp op{tenant, stats_};
  return bodies::inclusion<MerkleSql<Dialect>>(b, op, leaf_index, std::nullopt);
}

template <class Dialect>
MResult<MerkleProof> Store<Dialect>::inclusion_proof_at(std::string_view tenant_id, std::uint64_t leaf_index,
                                                        std::uint64_t size) {
  stats_ = {};
  const std::string tenant(tenant_id);
  bodies::LogOp op{tenant, stats_};
  return bodies::inclusion<MerkleSql<Dialect>>(b, op, leaf_index, size);
}

template <class Dialect>
MResult<ConsistencyProof> Store<Dialect>::consistency_proof(std::string_view tenant_id, std::uint64_t old_size,
                                                            std::uint64_t new_size) {
  stats_ = {};
  const std::string tenant(tenant_id);
  bodies::LogOp op{tenant, stats_};
  auto view = bodies::open_view<MerkleSql<Dialect>>(b, op);
  if (!view) return fail(std::move(view.error()));
  NodeView& v = **view;
  if (old_size == 0 || old_size > new_size || new_size > v.size())
    return fail(MerkleStoreError::invalid_consistency_range(old_size, new_size, v.size()));
  ConsistencyProof p;
  p.old_tree_size = old_size;
  p.new_tree_size = new_size;
  if (old_size != new_size) {
    auto hashes = consistency_hashes(v, old_size, new_size);
    if (!hashes) return fail(std::move(hashes.error()));
    p.proof_hashes = std::move(*hashes);
  }
  return p;
}

}  // namespace quarn::audit::merkle
