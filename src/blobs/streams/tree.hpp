// A stream's transparency log, rebuilt for every call from the chunk hashes its index holds.
//
// The leaves are the stream's `chunk_sha` values in ascending seq order (RFC 6962, leaf hash
// H(0x00 || chunk hash), node hash H(0x01 || left || right), an empty tree's root 32 zero bytes).
// Nothing of a tree is kept between calls: each operation is handed the stream's whole chunk list,
// freshly read, builds the levels of the first n leaves it needs, reads them and drops them, so an
// append never leaves anything stale behind.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "errors/blob.hpp"
#include "quarn/verify/transparency.hpp"
#include "util/result.hpp"

namespace quarn::blobs::streams {

using errors::BlobError;
using verify::ConsistencyProof;
using verify::Hash32;
using verify::MerkleProof;

// A stored 32-byte hash column (chunk_sha, root_hash, chunk_root): any other length is
// blob_backend "stream-sth root_hash column expected 32 bytes, got {}".
Result<Hash32, BlobError> stream_sth_root_from_column(std::span<const std::uint8_t> column);

// The level arrays of the tree of the first `n` chunk hashes (n <= hashes.size()), built bottom-up
// in one pass: n leaf hashes and n - 1 node hashes. No levels for n = 0.
verify::MerkleLevels build_stream_merkle_levels(std::span<const Hash32> chunk_hashes, std::uint64_t n);

// The root of the levels: the top level's element, or 32 zero bytes for an empty tree.
Hash32 stream_merkle_root(const verify::MerkleLevels& levels);

// The root gate of a signed tree head: the stored chunks must number at least `tree_size` and the
// first `tree_size` of them must reproduce `root_hash`; chunks stored beyond play no part. Both
// refusals are blob_invalid_argument.
Result<void, BlobError> check_stream_sth_root(std::uint64_t tree_size, const Hash32& root_hash,
                                              std::span<const Hash32> chunk_hashes);

// The inclusion proof of leaf `leaf_index` in the tree of the first `tree_size` chunks; none when
// fewer chunks are stored or the index is not below the size.
std::optional<MerkleProof> stream_merkle_inclusion_proof(std::span<const Hash32> chunk_hashes,
                                                         std::uint64_t leaf_index, std::uint64_t tree_size);

// RFC 6962 PROOF(from, D[to]) over the first `to_size` chunks; none when fewer are stored. A
// from_size of 0 or above to_size is blob_backend "stream consistency_proof: invalid
// consistency-proof range: ...". Equal sizes give an empty proof.
Result<std::optional<ConsistencyProof>, BlobError> stream_merkle_consistency_proof(std::span<const Hash32> chunk_hashes,
                                                                                  std::uint64_t from_size,
                                                                                  std::uint64_t to_size);

}  // namespace quarn::blobs::streams
