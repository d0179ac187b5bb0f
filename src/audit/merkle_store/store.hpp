// The per-tenant Merkle log beside the audit chain: leaves in `merkle_leaves`, signed tree heads in
// `merkle_sth_log`, and the hashes of complete subtrees in `merkle_nodes`.
//
// A leaf is one audit entry. Its canonical bytes are the entry's hash pre-image (so SHA-256 of them
// is the entry hash) and its leaf hash is SHA-256(0x00 || canonical bytes), RFC 6962 style; the
// stored leaf JSON is not hashed. Interior nodes are SHA-256(0x01 || left || right) and an empty
// tree's root is 32 zero bytes.
//
// Node table. Row (level L, node_index i) holds the hash of the complete subtree over leaves
// [i * 2^L, (i + 1) * 2^L), for L >= 1 (level 0 is merkle_leaves.leaf_hash). The append writes the
// nodes its leaf completes in the leaf's own transaction, and `merkle_tree_state` records how many
// leaves the nodes cover together with the frontier of that size (the hashes of its complete
// subtrees, left to right), so an append reads two rows whatever the size: the highest leaf index
// and the state. Leaves written behind the store's back (or before the node table existed) leave
// covered_size behind the leaf count; the next operation that needs the nodes first catches them up
// from merkle_leaves, in bounded chunks, in one write transaction.
// Roots, audit paths and consistency proofs are then assembled from O(log n) node reads, at the
// current size or at any smaller one, with results identical to the RFC 6962 list functions over
// all leaf hashes. The tree size is the highest leaf index plus one, read through the primary key.
//
// Concurrency. An append is one transaction that reads the size and the state, then inserts the
// leaf, its nodes and the new state: BEGIN IMMEDIATE on SQLite, a per-tenant transaction-scoped advisory
// lock on PostgreSQL, so concurrent appends of one tenant queue instead of colliding on the key.
// Nodes never change once written, so reads need no transaction.
//
// A store object serves one tenant and one request; it keeps no state between operations except the
// I/O counters of the last one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audit/entry.hpp"
#include "quarn/verify/sth.hpp"
#include "quarn/verify/transparency.hpp"
#include "store/postgres/backend.hpp"
#include "store/postgres/session.hpp"
#include "store/sqlite/backend.hpp"
#include "store/sqlite/session.hpp"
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

// ---- leaves and heads, shared by both backends ------------------------------------------------------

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

// What an append returns: the new leaf's index and, read in the same transaction, the size and
// root of the tree it made.
struct AppendOutcome {
  std::uint64_t leaf_index = 0;
  std::uint64_t tree_size = 0;
  Hash32 root{};
};

// Signs the head over the tree an append made (its size and root); the text of a refusal otherwise.
using HeadSigner = std::function<Result<SignedTreeHead, std::string>(const AppendOutcome&)>;

// A failed append_leaf_and_head: the step that failed and its error's text.
struct LeafAndHeadError {
  enum class Step { Append, Sign, StoreHead };
  Step step = Step::Append;
  std::string message;
  const std::string& display() const { return message; }
};

// Rows read and statements run by the last operation of a store object.
struct MerkleIoStats {
  std::uint64_t rows_read = 0;
  std::uint64_t statements = 0;
};

// Read access to complete-subtree hashes of a tree of `size()` leaves whose nodes are complete.
class NodeView {
 public:
  virtual ~NodeView() = default;
  virtual std::uint64_t size() const = 0;
  // The hash of the complete subtree (level, index); level 0 is a leaf hash.
  virtual MResult<Hash32> node(unsigned level, std::uint64_t index) = 0;
};

class MerkleStore {
 public:
  explicit MerkleStore(std::string tenant_id) : tenant_id_(std::move(tenant_id)) {}
  virtual ~MerkleStore() = default;
  MerkleStore(const MerkleStore&) = delete;
  MerkleStore& operator=(const MerkleStore&) = delete;

  const std::string& tenant_id() const { return tenant_id_; }
  const MerkleIoStats& stats() const { return stats_; }

  // Slots 0-6, one body per backend.
  virtual MResult<AppendOutcome> append_leaf(AuditLeaf leaf) = 0;
  virtual MResult<std::optional<AuditLeaf>> get_leaf(std::uint64_t leaf_index) = 0;
  virtual MResult<std::optional<Hash32>> leaf_hash_at(std::uint64_t leaf_index) = 0;
  virtual MResult<std::uint64_t> tree_size() = 0;
  virtual MResult<std::optional<SignedTreeHead>> latest_sth() = 0;
  virtual MResult<void> insert_sth(const SignedTreeHead& head) = 0;
  virtual MResult<std::vector<Hash32>> all_leaf_hashes() = 0;

  // Slots 7-9, computed from the node view; `_at` forms work on the first `size` leaves.
  MResult<Hash32> root();
  MResult<Hash32> root_at(std::uint64_t size);
  MResult<MerkleProof> inclusion_proof(std::uint64_t leaf_index);
  MResult<MerkleProof> inclusion_proof_at(std::uint64_t leaf_index, std::uint64_t size);
  MResult<ConsistencyProof> consistency_proof(std::uint64_t old_size, std::uint64_t new_size);

 protected:
  // A view of the current tree with its nodes complete (caught up first when behind).
  virtual MResult<std::unique_ptr<NodeView>> open_view() = 0;
  void reset_stats() { stats_ = {}; }
  MResult<MerkleProof> inclusion_impl(std::uint64_t leaf_index, std::optional<std::uint64_t> at);
  void count(std::uint64_t rows, std::uint64_t statements = 1) {
    stats_.rows_read += rows;
    stats_.statements += statements;
  }

  std::string tenant_id_;
  MerkleIoStats stats_;
};

// The tenant's store on the backend: one overload per backend, chosen by engine::with_dialect.
std::unique_ptr<MerkleStore> make_merkle_store(store::SqliteBackend& backend, std::string tenant_id);
std::unique_ptr<MerkleStore> make_merkle_store(store::pg::PostgresBackend& backend, std::string tenant_id);

// ---- the log's writes inside the audit chain's transaction -----------------------------------------
//
// The audit append keeps a tenant's chain and its log in step by writing the entry's leaf and the
// head over it in the chain's own transaction, on the connection that holds it: these operations
// run on a session borrowed from the chain's (SqliteSession::borrowed, PgSession::borrowed, with
// the mappers below) and begin, commit or roll back nothing, so the leaves and the head are kept
// or dropped together with the entry's row.

using SqliteLogSession = store::SqliteSession<MerkleStoreError>;
using PgLogSession = store::pg::PgSession<MerkleStoreError>;
// A failed step of the log on a borrowed session: Storage "sqlite merkle store {op}: {cause}" or
// "pg merkle store {op}: {cause}", as the store's own operations word theirs.
MerkleStoreError sqlite_log_failure(const store::SqliteFailure& f);
MerkleStoreError pg_log_failure(const store::pg::PgFailure& f);

// How far a tenant's log reaches: its leaf count (the highest leaf index + 1) and the greatest
// chain_event_id among its leaves (0 without leaves). Leaves are only ever made from entries of
// the chain and their chain_event_ids are unique, so a log whose size and greatest chain_event_id
// both equal the chain's tail holds a leaf for every entry.
struct LogReach {
  std::uint64_t size = 0;
  std::int64_t last_event = 0;
};

// The leaves to append before the entry's own, given the log's reach as the append read it under
// its lock (the audit chain's repair of entries left without leaves); a refusal's text ends the
// append at its Append step.
using LeadingLeaves = std::function<Result<std::vector<AuditLeaf>, std::string>(const LogReach&)>;

// Appends the leaves `leading` names and then `own` as the tenant's next leaves, and stores the
// head `sign` makes over the tree they leave. The failure names its step: Append (a leaf's bytes or
// writes, or `leading`'s refusal), Sign (the signer's text) or StoreHead; the caller's transaction
// must then be rolled back.
Result<SignedTreeHead, LeafAndHeadError> append_leaves_and_head(SqliteLogSession& session, std::string tenant_id,
                                                                const LeadingLeaves& leading, AuditLeaf own,
                                                                const HeadSigner& sign);
Result<SignedTreeHead, LeafAndHeadError> append_leaves_and_head(PgLogSession& session, std::string tenant_id,
                                                                const LeadingLeaves& leading, AuditLeaf own,
                                                                const HeadSigner& sign);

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
