// Merkle arithmetic of the append-only logs (RFC 6962 section 2.1): tree hashes, audit paths,
// consistency proofs, an in-memory log held as level arrays, and the bytes a signed tree head's
// signature covers.
//
// Two departures from RFC 6962: an empty tree's root is 32 zero bytes (not the hash of the empty
// string), and every audit-path step carries the side of its sibling so a path folds without the
// index and tree size. Consistency proofs exist for 1 <= m <= n (empty for m = n).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/time.hpp"
#include "util/result.hpp"

namespace quarn::verify {

using Hash32 = std::array<std::uint8_t, 32>;

class TransparencyError {
 public:
  enum class Kind : std::uint8_t {
    Storage,
    LeafSerialization,
    IndexOutOfRange,
    InvalidConsistencyRange,
    SthSigning,
    WitnessConsistency,
  };
  static TransparencyError storage(std::string t) { return text(Kind::Storage, std::move(t)); }
  static TransparencyError leaf_serialization(std::string t) { return text(Kind::LeafSerialization, std::move(t)); }
  static TransparencyError index_out_of_range(std::uint64_t index, std::uint64_t tree_size);
  static TransparencyError invalid_consistency_range(std::uint64_t from, std::uint64_t to, std::uint64_t tree_size);
  static TransparencyError sth_signing(std::string t) { return text(Kind::SthSigning, std::move(t)); }
  static TransparencyError witness_consistency(std::string t) { return text(Kind::WitnessConsistency, std::move(t)); }

  Kind kind() const { return kind_; }
  std::string display() const;

 private:
  static TransparencyError text(Kind k, std::string t) {
    TransparencyError e;
    e.kind_ = k;
    e.text_ = std::move(t);
    return e;
  }
  Kind kind_ = Kind::Storage;
  std::string text_;
  std::uint64_t a_ = 0, b_ = 0, c_ = 0;
};

// One audit-path step. sibling_on_right: parent = H(0x01 || current || sibling); otherwise
// parent = H(0x01 || sibling || current).
struct MerklePathStep {
  bool sibling_on_right = false;
  Hash32 hash{};
  bool operator==(const MerklePathStep&) const = default;
};

struct MerkleProof {
  std::uint64_t entry_index = 0;
  Hash32 leaf_hash{};
  std::vector<MerklePathStep> siblings;  // leaf level first
  Hash32 root{};
  bool operator==(const MerkleProof&) const = default;
};

struct ConsistencyProof {
  std::uint64_t old_tree_size = 0;
  std::uint64_t new_tree_size = 0;
  std::vector<Hash32> proof_hashes;
  bool operator==(const ConsistencyProof&) const = default;
};

// Compact JSON: hashes as arrays of 32 decimal integers; steps as [flag, hash].
std::string merkle_proof_to_json(const MerkleProof& p);
std::string consistency_proof_to_json(const ConsistencyProof& p);

// Hashing.
Hash32 merkle_leaf_hash(std::span<const std::uint8_t> leaf_data);  // H(0x00 || data)
Hash32 merkle_node_hash(const Hash32& left, const Hash32& right);  // H(0x01 || left || right)
// Folds a leaf hash up through the steps of an audit path.
Hash32 merkle_fold_path(const Hash32& leaf_hash, std::span<const MerklePathStep> path);

// List functions over leaf hashes (recomputed on every call).
std::uint64_t merkle_split_point(std::uint64_t n);
Hash32 merkle_tree_hash(std::span<const Hash32> leaves);
// Requires m < leaves.size().
std::vector<MerklePathStep> merkle_audit_path(std::span<const Hash32> leaves, std::uint64_t m);
// Appends SUBPROOF(m, leaves, complete); requires 1 <= m <= leaves.size().
void merkle_consistency_subproof(std::uint64_t m, std::span<const Hash32> leaves, bool complete,
                                 std::vector<Hash32>& out);

// Level arrays: level 0 the leaf hashes, each level above half the one below (an unpaired last node
// carried up unchanged), ending at the single root node. An empty tree has no levels.
using MerkleLevels = std::vector<std::vector<Hash32>>;
void merkle_levels_push(MerkleLevels& levels, const Hash32& leaf_hash);
// Requires start + count <= number of leaves.
Hash32 merkle_levels_range_root(const MerkleLevels& levels, std::uint64_t start, std::uint64_t count);
std::vector<MerklePathStep> merkle_levels_audit_path(const MerkleLevels& levels, std::uint64_t index);
void merkle_levels_subproof(std::uint64_t m, std::uint64_t start, std::uint64_t n, bool complete,
                            const MerkleLevels& levels, std::vector<Hash32>& out);

// An in-memory log shared between threads. Readers take only the levels cell; append takes the
// entries cell then the levels cell. A cell whose writer failed part-way is poisoned for good.
class TransparencyLog {
 public:
  TransparencyLog();

  Result<void, TransparencyError> append(std::span<const std::uint8_t> entry);
  Result<Hash32, TransparencyError> root() const;
  Result<MerkleProof, TransparencyError> inclusion_proof(std::uint64_t index) const;
  Result<ConsistencyProof, TransparencyError> consistency_proof(std::uint64_t from, std::uint64_t to) const;
  std::uint64_t size() const;

 private:
  template <class T>
  struct Cell {
    mutable std::shared_mutex mu;
    bool poisoned = false;
    T value;
  };
  std::shared_ptr<Cell<std::vector<std::vector<std::uint8_t>>>> entries_;
  std::shared_ptr<Cell<MerkleLevels>> levels_;
};

// The message a signed tree head's signature covers: u32le len(log_id), log_id, u64le tree_size,
// root_hash, i64le seconds, u32le nanoseconds. L + 56 bytes, no prefix.
std::vector<std::uint8_t> sth_signing_bytes(std::string_view log_id, std::uint64_t tree_size, const Hash32& root_hash,
                                            json::Timestamp timestamp);

}  // namespace quarn::verify
