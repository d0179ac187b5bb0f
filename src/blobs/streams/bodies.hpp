// The members of Store<Dialect> (dialect.hpp), written once over the dialect's StreamSql<Dialect>
// (`D` below). Included by the dialect files alone, each of which defines its StreamSql and then
// instantiates the Store. A StreamSql has:
//   Session, open(backend, op)         the session of one operation
//   kChunkHashes, kSthRoot, kLatestSth, kPublishedRoots, kInsertReceipt, kReceiptRoot, kListReceipts
//   insert_sth(session, op, row)       the head's insert (the dialects store signed_at differently)
//   read_hash(row), read_bytes(row), read_count(row), decode_sth(row), decode_receipt(row)
//   time(t)                            the dialect's binder of a time
#pragma once

#include <string_view>

#include "blobs/streams/dialect.hpp"

namespace quarn::blobs::streams {

template <class Dialect>
Result<std::vector<Hash32>, BlobError> Store<Dialect>::load_chunk_hashes(Backend& b, std::string_view stream_id) {
  using D = StreamSql<Dialect>;
  constexpr std::string_view op = "load stream chunk hashes";
  auto s = D::open(b, op);
  if (!s) return fail(std::move(s.error()));
  return s->all(op, D::kChunkHashes, D::read_hash, stream_id);
}

// Inserts the head, or reads back the root stored for its (stream, size) in the same transaction.
template <class Dialect>
Result<std::optional<crypto::Bytes>, BlobError> Store<Dialect>::write_sth(Backend& b, const SthRow& row) {
  using D = StreamSql<Dialect>;
  auto s = D::open(b, "put_stream_sth tx");
  if (!s) return fail(std::move(s.error()));
  using Out = std::optional<crypto::Bytes>;
  return s->transaction("put_stream_sth tx", "put_stream_sth commit", [&](typename D::Session& db) -> Result<Out, BlobError> {
    auto inserted = D::insert_sth(db, "put_stream_sth insert", row);
    if (!inserted) return fail(std::move(inserted.error()));
    if (*inserted != 0) return Out{};
    auto stored = db.required("put_stream_sth conflict re-read", D::kSthRoot, D::read_bytes, row.stream_id, row.tree_size);
    if (!stored) return fail(std::move(stored.error()));
    return Out(std::move(*stored));
  });
}

template <class Dialect>
Result<std::optional<StoredSth>, BlobError> Store<Dialect>::latest_sth(Backend& b, std::string_view stream_id) {
  using D = StreamSql<Dialect>;
  constexpr std::string_view op = "latest_stream_sth query";
  auto s = D::open(b, op);
  if (!s) return fail(std::move(s.error()));
  return s->one(op, D::kLatestSth, D::decode_sth, stream_id);
}

// The published-root gate, the insert and the read-back of an existing key run in one
// transaction, so the first receipt to commit for a key wins.
template <class Dialect>
Result<ReceiptWrite, BlobError> Store<Dialect>::write_receipt(Backend& b, const ReceiptRow& row) {
  using D = StreamSql<Dialect>;
  const DeliveryReceipt& r = row.receipt;
  const std::span<const std::uint8_t> root(r.chunk_root);
  const std::span<const std::uint8_t> sig(reinterpret_cast<const std::uint8_t*>(row.signature_blob.data()),
                                          row.signature_blob.size());
  auto s = D::open(b, "put_delivery_receipt tx");
  if (!s) return fail(std::move(s.error()));
  return s->transaction(
      "put_delivery_receipt tx", "put_delivery_receipt commit",
      [&](typename D::Session& db) -> Result<ReceiptWrite, BlobError> {
        auto published = db.required("put_delivery_receipt STH JOIN", D::kPublishedRoots, D::read_count, r.stream_id,
                                     root, row.k);
        if (!published) return fail(std::move(published.error()));
        if (*published == 0) return ReceiptWrite{ReceiptWrite::Outcome::NoPublishedRoot, {}};
        auto inserted = db.exec("put_delivery_receipt insert", D::kInsertReceipt, r.stream_id, r.subscriber_key_id,
                                row.epoch, row.k, root, sig, D::time(row.received_at));
        if (!inserted) return fail(std::move(inserted.error()));
        if (*inserted != 0) return ReceiptWrite{ReceiptWrite::Outcome::Stored, {}};
        auto stored = db.required("put_delivery_receipt conflict re-read", D::kReceiptRoot, D::read_bytes, r.stream_id,
                                  r.subscriber_key_id, row.k);
        if (!stored) return fail(std::move(stored.error()));
        return ReceiptWrite{ReceiptWrite::Outcome::Existing, std::move(*stored)};
      });
}

template <class Dialect>
Result<std::vector<StoredReceipt>, BlobError> Store<Dialect>::list_receipts(Backend& b, std::string_view stream_id,
                                                            std::int64_t limit) {
  using D = StreamSql<Dialect>;
  constexpr std::string_view op = "list_delivery_receipts_for query";
  auto s = D::open(b, op);
  if (!s) return fail(std::move(s.error()));
  return s->all(op, D::kListReceipts, D::decode_receipt, stream_id, limit);
}

}  // namespace quarn::blobs::streams
