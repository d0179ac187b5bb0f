// Streams on either backend: the chunk hashes of a stream, its signed tree heads, RFC 6962 proofs
// over its stored chunks, and its subscribers' delivery receipts.
//
// `Store<Dialect>` holds every operation: each member makes its checks and decisions, in the order
// its comment gives, around its statements over the dialect (bodies.hpp, instantiated in sqlite.cpp
// and postgres.cpp). Callers run a member on the engine's backend through
// engine::with_store<blobs::streams::Store>.
//
// Failures are BlobError values: blob_invalid_argument for what the caller got wrong or what the
// stored data contradicts, blob_backend for storage and stored rows that do not read. Heads and
// receipts are write-once: a repeat with the same root succeeds and changes nothing, another root
// is refused as equivocation.
//
// A producer-signed time is stored exactly as signed, nanoseconds included (SQLite as RFC 3339
// text, PostgreSQL as timestamptz plus the nanoseconds below its microsecond), so a head read back
// verifies under its signature on both backends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blobs/streams/records.hpp"
#include "blobs/streams/tree.hpp"
#include "engine/backend.hpp"
#include "json/time.hpp"
#include "quarn/verify/directory.hpp"

namespace quarn::blobs::streams {

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // ---- reads --------------------------------------------------------------------------------------

  // All of a stream's chunk hashes in ascending seq order (empty for an unknown stream). A stored
  // hash that is not 32 bytes fails the whole read.
  Result<std::vector<Hash32>, BlobError> load_chunk_hashes(std::string_view stream_id);

  // Proofs over the chunks stored when the call's query ran (see tree.hpp for when there is none).
  Result<std::optional<MerkleProof>, BlobError> stream_inclusion_proof(std::string_view stream_id,
                                                                       std::uint64_t leaf_index,
                                                                       std::uint64_t tree_size);
  Result<std::optional<ConsistencyProof>, BlobError> stream_consistency_proof(std::string_view stream_id,
                                                                              std::uint64_t from_size,
                                                                              std::uint64_t to_size);

  // The stream's head of the largest tree_size, rebuilt with log_id "stream:" + stream_id; none
  // when it has none. Nothing is verified again on the way out.
  Result<std::optional<SignedTreeHead>, BlobError> latest_sth(std::string_view stream_id);

  // Up to `limit` receipts of the stream ordered by k, then subscriber_key_id bytewise (the same
  // order on both backends). A negative limit is blob_invalid_argument.
  Result<std::vector<DeliveryReceipt>, BlobError> list_receipts(std::string_view stream_id, std::int64_t limit);

  // ---- writes -------------------------------------------------------------------------------------

  // Gates, in order; nothing is written before the last: log_id is "stream:" + a non-empty stream
  // id; no text holds U+0000; the stored chunks reproduce the head's root (tree.hpp); the
  // producer's Ed25519 and ML-DSA-65 signatures over the head's signing bytes verify under the keys
  // `keys` holds for producer_key_id (the keys carried in the record play no part); tree_size fits
  // the signed column. Then the row is inserted unless one exists for (stream, tree_size), whose
  // root must then be the same.
  Result<void, BlobError> write_sth(const SignedTreeHead& sth, std::string_view producer_key_id,
                                    const verify::KeyLookup& keys, json::Timestamp now);

  // Gates, in order: no text holds U+0000; the subscriber's hybrid signature over
  // receipt_signing_bytes verifies under its key row; k, then epoch, fit the signed columns; inside
  // the write transaction, a head of the stream with this root at a tree_size >= k is published.
  // One receipt per (stream, subscriber, k): the first root committed stays.
  Result<void, BlobError> write_receipt(const DeliveryReceipt& receipt, const verify::KeyLookup& keys,
                                        json::Timestamp now);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::blobs::streams
