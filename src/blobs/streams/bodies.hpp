// The members of Store<Dialect> (store.hpp), written once over the dialect's StreamSql<Dialect>
// (`D` below): each makes its checks and decisions around its statements. Included by the dialect
// files alone, each of which defines its StreamSql and then instantiates the Store. A StreamSql has:
//   Session, open(backend, op)         the session of one operation
//   kChunkHashes, kSthRoot, kLatestSth, kPublishedRoots, kInsertReceipt, kReceiptRoot, kListReceipts
//   insert_sth(session, op, row)       the head's insert (the dialects store signed_at differently)
//   read_hash(row), read_bytes(row), read_count(row), decode_sth(row), decode_receipt(row)
//   time(t)                            the dialect's binder of a time
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "blobs/streams/store.hpp"
#include "quarn/crypto/encoding.hpp"
#include "util/fmt.hpp"

namespace quarn::blobs::streams {

// A dialect's statements, binders and row decoders; specialised in its dialect file (the members
// it has are listed above).
template <class Dialect>
struct StreamSql;

// A head as it is inserted.
struct SthRow {
  std::string_view stream_id;
  std::int64_t tree_size = 0;
  Hash32 root_hash{};
  json::Timestamp signed_at;  // exactly as signed
  std::string_view producer_key_id;
  std::string signature_blob;
  std::string witnesses;
};

// The latest head as read.
struct StoredSth {
  std::int64_t tree_size = 0;
  crypto::Bytes root_hash;
  // SQLite: the stored text (read after the connection is released); PostgreSQL: the instant.
  std::variant<std::string, json::Timestamp> signed_at;
  crypto::Bytes signature_blob;
  std::string witnesses;
};

// A receipt as read.
struct StoredReceipt {
  std::string subscriber_key_id;
  std::int64_t epoch = 0;
  std::int64_t k = 0;
  crypto::Bytes chunk_root;
  crypto::Bytes signature_blob;
};

namespace bodies {

inline constexpr std::uint64_t kMaxI64 = 9'223'372'036'854'775'807ULL;
inline constexpr std::string_view kLogPrefix = "stream:";

inline bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A text as a quoted literal: quote, backslash and control characters escaped.
inline std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::concat("\\u{", crypto::hex_encode(crypto::ByteView(&u, 1)), "}");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// The hybrid check both signed inputs go through: Ed25519 and ML-DSA-65 under the key row's two
// public keys (Strict). A ClassicalOnly record offers no post-quantum half and so fails.
inline Result<void, std::string> verify_under_key(const verify::KeyLookup& keys, std::string_view key_id,
                                                  crypto::ByteView message, const HybridSignature& sig,
                                                  json::Timestamp now) {
  const std::string classical = crypto::base64_encode(sig.classical.signature);
  std::optional<std::string> pqc;
  if (sig.mode != keyring::SignatureMode::ClassicalOnly) pqc = crypto::base64_encode(sig.pqc.signature);
  std::optional<std::string_view> pqc_view;
  if (pqc) pqc_view = *pqc;
  auto r = verify::verify_hybrid_via_directory(keys, message, key_id, classical, pqc_view, verify::PolicyStrict{},
                                               std::nullopt, now);
  if (!r) return fail(r.error().display());
  return {};
}

// A stream id is bound to a text column, which cannot hold U+0000: every operation refuses it
// alike on both backends before any storage work.
inline Result<void, BlobError> refuse_nul_stream_id(std::string_view op, std::string_view stream_id) {
  if (holds_nul(stream_id)) return fail(BlobError::invalid_argument(fmt::concat(op, ": stream_id holds U+0000")));
  return {};
}

inline bool same_root(const crypto::Bytes& stored, const Hash32& root) {
  return stored.size() == root.size() && std::equal(stored.begin(), stored.end(), root.begin());
}

}  // namespace bodies

// ---- reads ----------------------------------------------------------------------------------------

template <class Dialect>
Result<std::vector<Hash32>, BlobError> Store<Dialect>::load_chunk_hashes(std::string_view stream_id) {
  using D = StreamSql<Dialect>;
  constexpr std::string_view op = "load stream chunk hashes";
  if (auto ok = bodies::refuse_nul_stream_id(op, stream_id); !ok) return fail(std::move(ok.error()));
  auto s = D::open(b, op);
  if (!s) return fail(std::move(s.error()));
  return s->all(store::same_steps(op), D::kChunkHashes, D::read_hash, stream_id);
}

template <class Dialect>
Result<std::optional<MerkleProof>, BlobError> Store<Dialect>::stream_inclusion_proof(std::string_view stream_id,
                                                                                     std::uint64_t leaf_index,
                                                                                     std::uint64_t tree_size) {
  if (auto ok = bodies::refuse_nul_stream_id("stream inclusion_proof", stream_id); !ok) {
    return fail(std::move(ok.error()));
  }
  // No index lies inside an empty tree or past its end: nothing to read.
  if (leaf_index >= tree_size) return std::optional<MerkleProof>{};
  auto hashes = load_chunk_hashes(stream_id);
  if (!hashes) return fail(std::move(hashes.error()));
  return stream_merkle_inclusion_proof(*hashes, leaf_index, tree_size);
}

template <class Dialect>
Result<std::optional<ConsistencyProof>, BlobError> Store<Dialect>::stream_consistency_proof(
    std::string_view stream_id, std::uint64_t from_size, std::uint64_t to_size) {
  auto hashes = load_chunk_hashes(stream_id);
  if (!hashes) return fail(std::move(hashes.error()));
  return stream_merkle_consistency_proof(*hashes, from_size, to_size);
}

template <class Dialect>
Result<std::optional<SignedTreeHead>, BlobError> Store<Dialect>::latest_sth(std::string_view stream_id) {
  using D = StreamSql<Dialect>;
  constexpr std::string_view op = D::kOpLatestSth;
  if (auto ok = bodies::refuse_nul_stream_id("latest_stream_sth", stream_id); !ok) return fail(std::move(ok.error()));
  std::optional<StoredSth> stored;
  {
    // The session ends before the row is rebuilt (SQLite's signed time is parsed after).
    auto s = D::open(b, op);
    if (!s) return fail(std::move(s.error()));
    auto found = s->one(store::same_steps(op), D::kLatestSth, D::decode_sth, stream_id);
    if (!found) return fail(std::move(found.error()));
    stored = std::move(*found);
  }
  if (!stored) return std::optional<SignedTreeHead>{};
  StoredSth& row = *stored;
  SignedTreeHead head;
  if (row.tree_size < 0) return fail(BlobError::backend("latest_stream_sth: negative tree_size"));
  head.tree_size = static_cast<std::uint64_t>(row.tree_size);
  auto root = stream_sth_root_from_column(row.root_hash);
  if (!root) return fail(std::move(root.error()));
  head.root_hash = *root;
  if (const auto* text = std::get_if<std::string>(&row.signed_at)) {
    auto at = json::parse_rfc3339(*text);
    if (!at) return fail(BlobError::backend("latest_stream_sth signed_at parse: " + at.error()));
    head.timestamp = *at;
  } else {
    head.timestamp = std::get<json::Timestamp>(row.signed_at);
  }
  auto sig = stream_sth_signature_from_blob(row.signature_blob);
  if (!sig) return fail(std::move(sig.error()));
  head.signature = std::move(*sig);
  auto witnesses = stream_sth_witnesses_from_text(row.witnesses);
  if (!witnesses) return fail(std::move(witnesses.error()));
  head.witness_signatures = std::move(*witnesses);
  head.log_id = fmt::concat(bodies::kLogPrefix, stream_id);
  return std::optional<SignedTreeHead>(std::move(head));
}

template <class Dialect>
Result<std::vector<DeliveryReceipt>, BlobError> Store<Dialect>::list_receipts(std::string_view stream_id,
                                                                              std::int64_t limit) {
  using D = StreamSql<Dialect>;
  constexpr std::string_view op = "list_delivery_receipts_for query";
  // Both backends refuse a negative limit alike (SQLite would read it as "no limit").
  if (limit < 0) {
    return fail(BlobError::invalid_argument(fmt::fill("list_delivery_receipts_for: negative limit {}", limit)));
  }
  if (auto ok = bodies::refuse_nul_stream_id("list_delivery_receipts_for", stream_id); !ok) {
    return fail(std::move(ok.error()));
  }
  if (limit == 0) return std::vector<DeliveryReceipt>{};
  std::vector<StoredReceipt> rows;
  {
    auto s = D::open(b, op);
    if (!s) return fail(std::move(s.error()));
    auto read = s->all(store::same_steps(op), D::kListReceipts, D::decode_receipt, stream_id, limit);
    if (!read) return fail(std::move(read.error()));
    rows = std::move(*read);
  }
  std::vector<DeliveryReceipt> out;
  out.reserve(rows.size());
  for (StoredReceipt& row : rows) {
    DeliveryReceipt r;
    r.stream_id = std::string(stream_id);
    r.subscriber_key_id = std::move(row.subscriber_key_id);
    auto root = stream_sth_root_from_column(row.chunk_root);
    if (!root) return fail(std::move(root.error()));
    r.chunk_root = *root;
    auto sig = stream_sth_signature_from_blob(row.signature_blob);
    if (!sig) return fail(std::move(sig.error()));
    r.signature = std::move(*sig);
    if (row.epoch < 0) return fail(BlobError::backend("list_delivery_receipts_for: negative epoch"));
    if (row.k < 0) return fail(BlobError::backend("list_delivery_receipts_for: negative k"));
    r.epoch = static_cast<std::uint64_t>(row.epoch);
    r.k = static_cast<std::uint64_t>(row.k);
    out.push_back(std::move(r));
  }
  return out;
}

// ---- writes ---------------------------------------------------------------------------------------

// The head is inserted, or the root stored for its (stream, size) read back, in one transaction.
template <class Dialect>
Result<void, BlobError> Store<Dialect>::write_sth(const SignedTreeHead& sth, std::string_view producer_key_id,
                                                  const verify::KeyLookup& keys, json::Timestamp now) {
  using D = StreamSql<Dialect>;
  const std::string_view log_id = sth.log_id;
  if (!log_id.starts_with(bodies::kLogPrefix)) {
    return fail(BlobError::invalid_argument(fmt::fill(
        "put_stream_sth: log_id {} is not a stream log (expected `stream:<id>`)", bodies::quoted(log_id))));
  }
  const std::string_view stream_id = log_id.substr(bodies::kLogPrefix.size());
  if (stream_id.empty()) return fail(BlobError::invalid_argument("put_stream_sth: empty stream_id in log_id"));
  // Text columns cannot hold U+0000, and a key id cut at it could name another key.
  if (auto ok = bodies::refuse_nul_stream_id("put_stream_sth", stream_id); !ok) return ok;
  if (bodies::holds_nul(producer_key_id)) {
    return fail(BlobError::invalid_argument("put_stream_sth: producer_key_id holds U+0000"));
  }
  if (witnesses_hold_nul(sth.witness_signatures)) {
    return fail(BlobError::invalid_argument("put_stream_sth: a witness_id holds U+0000"));
  }

  // The root is recomputed from the chunks this store holds before anyone's key is looked up.
  {
    auto hashes = load_chunk_hashes(stream_id);
    if (!hashes) return fail(std::move(hashes.error()));
    if (auto ok = check_stream_sth_root(sth.tree_size, sth.root_hash, *hashes); !ok) return ok;
  }

  // The signed time enters the signing bytes exactly as the producer signed it.
  const std::vector<std::uint8_t> message = sth.signing_bytes();
  if (auto ok = bodies::verify_under_key(keys, producer_key_id, message, sth.signature, now); !ok) {
    return fail(BlobError::invalid_argument(fmt::fill(
        "put_stream_sth: producer signature verification failed for key_id={}: {}", producer_key_id, ok.error())));
  }
  if (sth.tree_size > bodies::kMaxI64) {
    return fail(BlobError::invalid_argument(
        "put_stream_sth: tree_size exceeds i64 \xE2\x80\x94 federation_stream_sth.tree_size is BIGINT"));
  }

  SthRow row;
  row.stream_id = stream_id;
  row.tree_size = static_cast<std::int64_t>(sth.tree_size);
  row.root_hash = sth.root_hash;
  row.signed_at = sth.timestamp;
  row.producer_key_id = producer_key_id;
  row.signature_blob = stream_sth_signature_to_blob(sth.signature);
  row.witnesses = stream_sth_witnesses_to_text(sth.witness_signatures);
  auto s = D::open(b, "put_stream_sth tx");
  if (!s) return fail(std::move(s.error()));
  using Out = std::optional<crypto::Bytes>;
  auto existing = s->transaction(
      "put_stream_sth tx", "put_stream_sth commit", [&](typename D::Session& db) -> Result<Out, BlobError> {
        auto inserted = D::insert_sth(db, "put_stream_sth insert", row);
        if (!inserted) return fail(std::move(inserted.error()));
        if (*inserted != 0) return Out{};
        auto stored = db.required(store::same_steps("put_stream_sth conflict re-read"), D::kSthRoot, D::read_bytes,
                                  row.stream_id, row.tree_size);
        if (!stored) return fail(std::move(stored.error()));
        return Out(std::move(*stored));
      });
  if (!existing) return fail(std::move(existing.error()));
  if (*existing && !bodies::same_root(**existing, sth.root_hash)) {
    return fail(BlobError::invalid_argument(
        fmt::fill("put_stream_sth: equivocation \xE2\x80\x94 an STH at stream={} tree_size={} already exists with a "
                  "different root",
                  stream_id, sth.tree_size)));
  }
  return {};
}

// The published-root gate, the insert and the read-back of an existing key run in one
// transaction, so the first receipt to commit for a key wins.
template <class Dialect>
Result<void, BlobError> Store<Dialect>::write_receipt(const DeliveryReceipt& receipt, const verify::KeyLookup& keys,
                                                      json::Timestamp now) {
  using D = StreamSql<Dialect>;
  // A subscriber key id cut at U+0000 could name another key: refused before any lookup.
  if (auto ok = bodies::refuse_nul_stream_id("put_delivery_receipt", receipt.stream_id); !ok) return ok;
  if (bodies::holds_nul(receipt.subscriber_key_id)) {
    return fail(BlobError::invalid_argument("put_delivery_receipt: subscriber_key_id holds U+0000"));
  }
  const std::vector<std::uint8_t> message = receipt_signing_bytes(receipt);
  if (auto ok = bodies::verify_under_key(keys, receipt.subscriber_key_id, message, receipt.signature, now); !ok) {
    return fail(BlobError::invalid_argument(fmt::fill(
        "put_delivery_receipt: subscriber signature verification failed for key_id={}: {}", receipt.subscriber_key_id,
        ok.error())));
  }
  if (receipt.k > bodies::kMaxI64) {
    return fail(BlobError::invalid_argument(
        "put_delivery_receipt: k exceeds i64 \xE2\x80\x94 federation_stream_delivery_receipts.k is BIGINT"));
  }
  if (receipt.epoch > bodies::kMaxI64) {
    return fail(BlobError::invalid_argument("put_delivery_receipt: epoch exceeds i64"));
  }

  const auto epoch = static_cast<std::int64_t>(receipt.epoch);
  const auto k = static_cast<std::int64_t>(receipt.k);
  const std::string signature_blob = stream_sth_signature_to_blob(receipt.signature);
  const std::span<const std::uint8_t> root(receipt.chunk_root);
  const std::span<const std::uint8_t> sig(reinterpret_cast<const std::uint8_t*>(signature_blob.data()),
                                          signature_blob.size());
  // What the transaction found: the row stored, no published head names the root, or the root of
  // the receipt already stored under the key.
  enum class Outcome { Stored, NoPublishedRoot, Existing };
  crypto::Bytes existing_root;
  auto s = D::open(b, "put_delivery_receipt tx");
  if (!s) return fail(std::move(s.error()));
  auto written = s->transaction(
      "put_delivery_receipt tx", "put_delivery_receipt commit",
      [&](typename D::Session& db) -> Result<Outcome, BlobError> {
        auto published = db.required(store::same_steps("put_delivery_receipt STH JOIN"), D::kPublishedRoots,
                                     D::read_count, receipt.stream_id, root, k);
        if (!published) return fail(std::move(published.error()));
        if (*published == 0) return Outcome::NoPublishedRoot;
        auto inserted = db.exec(store::same_steps("put_delivery_receipt insert"), D::kInsertReceipt, receipt.stream_id,
                                receipt.subscriber_key_id, epoch, k, root, sig, D::time(now));
        if (!inserted) return fail(std::move(inserted.error()));
        if (*inserted != 0) return Outcome::Stored;
        auto stored = db.required(store::same_steps("put_delivery_receipt conflict re-read"), D::kReceiptRoot,
                                  D::read_bytes, receipt.stream_id, receipt.subscriber_key_id, k);
        if (!stored) return fail(std::move(stored.error()));
        existing_root = std::move(*stored);
        return Outcome::Existing;
      });
  if (!written) return fail(std::move(written.error()));
  switch (*written) {
    case Outcome::Stored:
      return {};
    case Outcome::NoPublishedRoot:
      return fail(BlobError::invalid_argument(
          fmt::fill("put_delivery_receipt: no published STH for stream={} matches the acknowledged chunk_root at "
                    "tree_size >= {} (a subscriber cannot acknowledge an unpublished root)",
                    receipt.stream_id, receipt.k)));
    case Outcome::Existing:
      if (bodies::same_root(existing_root, receipt.chunk_root)) return {};
      return fail(BlobError::invalid_argument(
          fmt::fill("put_delivery_receipt: subscriber equivocation \xE2\x80\x94 a receipt for stream={} subscriber={} "
                    "k={} already exists with a different chunk_root",
                    receipt.stream_id, receipt.subscriber_key_id, receipt.k)));
  }
  return fail(BlobError::backend("put_delivery_receipt: unreachable outcome"));
}

}  // namespace quarn::blobs::streams
