// The per-call stream tree.
#include "blobs/streams/tree.hpp"

#include "quarn/crypto/encoding.hpp"
#include "util/fmt.hpp"

namespace quarn::blobs::streams {

// The length test must come before the copy, because the target always holds 32 bytes: a longer
// column would be written past its end, and a shorter one would leave the tail unfilled. An empty
// column is refused too, with "got 0" in the message.
Result<Hash32, BlobError> stream_sth_root_from_column(std::span<const std::uint8_t> column) {
  if (column.size() != 32) {
    return fail(BlobError::backend(fmt::fill("stream-sth root_hash column expected 32 bytes, got {}", column.size())));
  }
  Hash32 out;
  std::copy(column.begin(), column.end(), out.begin());
  return out;
}

// `n` is not compared with the span's length here, so each caller has to rule out n >
// chunk_hashes.size() first, as the root check and both proof functions below do.
verify::MerkleLevels build_stream_merkle_levels(std::span<const Hash32> chunk_hashes, std::uint64_t n) {
  verify::MerkleLevels levels;
  if (n == 0) return levels;
  std::vector<Hash32> level;
  level.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) level.push_back(verify::merkle_leaf_hash(chunk_hashes[i]));
  levels.push_back(std::move(level));
  // Each level above pairs the one below; an unpaired last node is carried up unchanged, so level
  // j element i is the tree hash of leaves i*2^j .. (i+1)*2^j - 1 wherever those leaves all exist.
  while (levels.back().size() > 1) {
    // This reference points into `levels`, and push_back may move the elements, so `below` must
    // not be used after the push at the end of the round.
    const std::vector<Hash32>& below = levels.back();
    std::vector<Hash32> up;
    up.reserve((below.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < below.size(); i += 2) up.push_back(verify::merkle_node_hash(below[i], below[i + 1]));
    // With five leaves the levels hold 5, 3, 2 and 1 hashes: the fifth leaf hash is carried up
    // twice and is first hashed as the right-hand node under the root. That makes 2 + 1 + 1 = 4
    // node hashes.
    if (below.size() % 2 == 1) up.push_back(below.back());
    levels.push_back(std::move(up));
  }
  return levels;
}

Hash32 stream_merkle_root(const verify::MerkleLevels& levels) {
  if (levels.empty() || levels.back().empty()) return Hash32{};
  return levels.back().front();
}

namespace {
std::string hex(const Hash32& h) { return crypto::hex_encode(crypto::ByteView(h.data(), h.size())); }
}  // namespace

Result<void, BlobError> check_stream_sth_root(std::uint64_t tree_size, const Hash32& root_hash,
                                              std::span<const Hash32> chunk_hashes) {
  if (chunk_hashes.size() < tree_size) {
    return fail(BlobError::invalid_argument(
        fmt::fill("put_stream_sth: STH claims tree_size {} but persist holds only {} chunks for the stream", tree_size,
                  chunk_hashes.size())));
  }
  // For tree_size 0 no levels are built, so the head passes only if it claims the empty tree's
  // root.
  const Hash32 computed = stream_merkle_root(build_stream_merkle_levels(chunk_hashes, tree_size));
  if (computed != root_hash) {
    return fail(BlobError::invalid_argument(
        fmt::fill("put_stream_sth: root mismatch \xE2\x80\x94 STH claims {} but persist's {} chunks reproduce {} "
                  "(anti-equivocation gate)",
                  hex(root_hash), tree_size, hex(computed))));
  }
  return {};
}

std::optional<MerkleProof> stream_merkle_inclusion_proof(std::span<const Hash32> chunk_hashes,
                                                         std::uint64_t leaf_index, std::uint64_t tree_size) {
  // The index test also turns away tree_size 0, since no index is below it, so `levels[0]` exists
  // in the lines that follow.
  if (chunk_hashes.size() < tree_size || leaf_index >= tree_size) return std::nullopt;
  const verify::MerkleLevels levels = build_stream_merkle_levels(chunk_hashes, tree_size);
  return MerkleProof{leaf_index, levels[0][leaf_index], verify::merkle_levels_audit_path(levels, leaf_index),
                     stream_merkle_root(levels)};
}

Result<std::optional<ConsistencyProof>, BlobError> stream_merkle_consistency_proof(std::span<const Hash32> chunk_hashes,
                                                                                  std::uint64_t from_size,
                                                                                  std::uint64_t to_size) {
  // Missing chunks are tested before the range. Asking for 5 to 3 with two chunks stored gives no
  // proof, while the same request with three stored is an error.
  if (chunk_hashes.size() < to_size) return std::optional<ConsistencyProof>{};
  if (from_size == 0 || from_size > to_size) {
    return fail(BlobError::backend(
        "stream consistency_proof: " +
        verify::TransparencyError::invalid_consistency_range(from_size, to_size, to_size).display()));
  }
  ConsistencyProof p{from_size, to_size, {}};
  if (from_size != to_size) {
    const verify::MerkleLevels levels = build_stream_merkle_levels(chunk_hashes, to_size);
    // The `true` flag starts RFC 6962's SUBPROOF on the whole tree: a subtree that equals the old
    // tree is left out, because the verifier already holds its root. From 4 to 5, the proof is
    // just the fifth leaf's hash.
    verify::merkle_levels_subproof(from_size, 0, to_size, true, levels, p.proof_hashes);
  }
  return std::optional<ConsistencyProof>(std::move(p));
}

}  // namespace quarn::blobs::streams
