// The per-tenant Merkle log beside the audit chain: leaves in `merkle_leaves`, signed tree heads in
// `merkle_sth_log`, and the hashes of complete subtrees in `merkle_nodes`.
//
// A leaf is one audit entry. Its canonical bytes are the entry's hash pre-image (so SHA-256 of them
// is the entry hash) and its leaf hash is SHA-256(0x00 || canonical bytes), RFC 6962 style; the
// stored leaf JSON is not hashed. Interior nodes are SHA-256(0x01 || left || right) and an empty
// tree's root is 32 zero bytes (tree.hpp).
//
// Node table. Row (level L, node_index i) holds the hash of the complete subtree over leaves
// [i * 2^L, (i + 1) * 2^L), for L >= 1 (level 0 is merkle_leaves.leaf_hash). The append writes the
// nodes its leaf completes in the leaf's own transaction, and `merkle_tree_state` records how many
// leaves the nodes cover together with the frontier of that size (the hashes of its complete
// subtrees, left to right), so an append reads two rows whatever the size: the highest leaf index
// and the state. Leaves written behind the store's back (or before the node table existed) leave
// covered_size behind the leaf count; the next operation that needs the nodes first catches them up
// from merkle_leaves, in bounded chunks, in one write transaction. A leaf deleted lowers
// covered_size to its index and empties the frontier (a trigger on merkle_leaves, so even a hole in
// the middle shows in the two rows an append reads); the nodes below it stay, and the catch-up
// resumes there once the leaf is back (the audit append puts it back from its entry). Until then
// an operation that needs the nodes fails at the hole ("missing leaf {index}").
// Roots, audit paths and consistency proofs are then assembled from O(log n) node reads, at the
// current size or at any smaller one, with results identical to the RFC 6962 list functions over
// all leaf hashes. The tree size is the highest leaf index plus one, read through the primary key.
//
// Concurrency. An append is one transaction that reads the size and the state, then inserts the
// leaf, its nodes and the new state: BEGIN IMMEDIATE on SQLite, a per-tenant transaction-scoped advisory
// lock on PostgreSQL, so concurrent appends of one tenant queue instead of colliding on the key.
// Nodes never change once written, so reads need no transaction.
//
// `Store<Dialect>` holds every operation, each on the tenant it names (bodies.hpp, instantiated in
// sqlite.cpp and postgres.cpp); callers run a member on the engine's backend through
// engine::with_store<merkle::Store>. A store object keeps no state between operations except the
// I/O figures of the last one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/entry.hpp"
#include "audit/merkle_store/tree.hpp"
#include "engine/backend.hpp"
#include "store/postgres/session.hpp"
#include "store/sqlite/session.hpp"
#include "util/result.hpp"

namespace quarn::audit::merkle {

// What an append returns: the new leaf's index and, read in the same transaction, the size and
// root of the tree it made.
struct AppendOutcome {
  std::uint64_t leaf_index = 0;
  std::uint64_t tree_size = 0;
  Hash32 root{};
};

// Signs the head over the tree an append made (its size and root); the text of a refusal otherwise.
using HeadSigner = std::function<Result<SignedTreeHead, std::string>(const AppendOutcome&)>;

// A failed append_leaves_and_head: the step that failed and its error's text.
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

// How far a tenant's log reaches: its size (the highest leaf index + 1), the greatest
// chain_event_id among its leaves (0 without leaves) and the leaves its stored nodes cover. Leaves
// are only ever made from entries of the chain, in sequence order, and their chain_event_ids are
// unique, so a log whose size and greatest chain_event_id both equal the chain's tail, and whose
// nodes cover it, holds a leaf for every entry. A leaf removed behind the store's back lowers the
// tree state below its index (a delete trigger on merkle_leaves; the store itself never deletes a
// leaf), so nodes that cover fewer leaves than the size tell of a removal, of leaves or of the tree
// state, or of leaves written behind the store's back.
struct LogReach {
  std::uint64_t size = 0;
  std::int64_t last_event = 0;
  std::uint64_t covered = 0;
};

// The leaves to put before the entry's own, in sequence order, given the log's reach as the append
// read it under its lock (the audit chain's repair of entries left without leaves). They first
// take the indices below the size that hold no leaf (a leaf removed from the middle of the log gets
// its own place back, so the log's root is again the one over every leaf), in order; the rest are
// appended. A refusal's text ends the append at its Append step.
using LeadingLeaves = std::function<Result<std::vector<AuditLeaf>, std::string>(const LogReach&)>;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // The I/O figures of the last operation.
  const MerkleIoStats& stats() const { return stats_; }

  // Appends the leaf as the tenant's next one in the store's own write transaction, with the nodes
  // it completes and the new state; answers its index and the size and root of the tree it made.
  MResult<AppendOutcome> append_leaf(std::string_view tenant_id, AuditLeaf leaf);
  // The leaf at the index, or none; an index past the i64 range is Storage "index exceeds i64 range".
  MResult<std::optional<AuditLeaf>> get_leaf(std::string_view tenant_id, std::uint64_t leaf_index);
  MResult<std::optional<Hash32>> leaf_hash_at(std::string_view tenant_id, std::uint64_t leaf_index);
  MResult<std::uint64_t> tree_size(std::string_view tenant_id);
  // The stored head of the largest tree size, or none.
  MResult<std::optional<SignedTreeHead>> latest_sth(std::string_view tenant_id);
  // Stores the head's row; a head of a size already stored is kept as it was.
  MResult<void> insert_sth(std::string_view tenant_id, const SignedTreeHead& head);
  // Every leaf hash, in leaf order.
  MResult<std::vector<Hash32>> all_leaf_hashes(std::string_view tenant_id);

  // Computed from the stored nodes (caught up first when behind); the `_at` forms work on the
  // first `size` leaves.
  MResult<Hash32> root(std::string_view tenant_id);
  MResult<Hash32> root_at(std::string_view tenant_id, std::uint64_t size);
  MResult<MerkleProof> inclusion_proof(std::string_view tenant_id, std::uint64_t leaf_index);
  MResult<MerkleProof> inclusion_proof_at(std::string_view tenant_id, std::uint64_t leaf_index, std::uint64_t size);
  MResult<ConsistencyProof> consistency_proof(std::string_view tenant_id, std::uint64_t old_size,
                                              std::uint64_t new_size);

 private:
  Backend& b;
  MerkleIoStats stats_;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

// ---- the log's writes inside the audit chain's transaction -----------------------------------------
//
// The audit append keeps a tenant's chain and its log in step by writing the entry's leaf and the
// head over it in the chain's own transaction, on the connection that holds it: these operations
// run on a session borrowed from the chain's (SqliteSession::borrowed, PgSession::borrowed, with
// the mappers below) and begin, commit or roll back nothing, so the leaves and the head are kept
// or dropped together with the entry's row. One overload per dialect's session, each the store's
// append body (bodies.hpp) without a transaction of its own.

using SqliteLogSession = store::SqliteSession<MerkleStoreError>;
using PgLogSession = store::pg::PgSession<MerkleStoreError>;
// A failed step of the log on a borrowed session: Storage "sqlite merkle store {op}: {cause}" or
// "pg merkle store {op}: {cause}", as the store's own operations word theirs.
MerkleStoreError sqlite_log_failure(const store::SqliteFailure& f);
MerkleStoreError pg_log_failure(const store::pg::PgFailure& f);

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

}  // namespace quarn::audit::merkle
