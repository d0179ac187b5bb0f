// The records of streams as they cross the Python boundary and as their columns are stored:
// the subscriber's DeliveryReceipt with its signing bytes, and the codecs of the signature and
// witness columns shared by federation_stream_sth and federation_stream_delivery_receipts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/blob.hpp"
#include "json/record.hpp"
#include "quarn/verify/sth.hpp"
#include "util/result.hpp"

namespace quarn::blobs::streams {

using errors::BlobError;
using verify::Hash32;
using verify::HybridSignature;
using verify::SignedTreeHead;
using verify::WitnessSignature;

// A subscriber's acknowledgement: for `stream_id`, under key-rotation epoch `epoch`, it received
// the stream up to chunk `k`, and the committed root it saw was `chunk_root`.
struct DeliveryReceipt {
  std::string stream_id;
  std::string subscriber_key_id;
  std::uint64_t epoch = 0;
  std::uint64_t k = 0;
  Hash32 chunk_root{};
  HybridSignature signature;
  bool operator==(const DeliveryReceipt&) const = default;
};

// The bytes a subscriber signs (81 + A + B, integers little-endian):
//   "quarn-delivery-receipt/v1" | u32 A | subscriber_key_id (A bytes) | u32 B | stream_id (B bytes)
//   | u64 epoch | chunk_root (32) | u64 k
// Lengths of 2^32 - 1 bytes or more are written as 0xFFFFFFFF.
std::vector<std::uint8_t> receipt_signing_bytes(const DeliveryReceipt& r);

// JSON: the compact object, members in declared order; the reader takes an object (unknown members
// skipped, repeats refused) or an array of the six values.
std::string delivery_receipt_to_json(const DeliveryReceipt& r);
std::string delivery_receipts_to_json(const std::vector<DeliveryReceipt>& list);
Result<DeliveryReceipt, json::Error> delivery_receipt_from_json(std::string_view text);

// ---- stored columns ---------------------------------------------------------------------------

// signature_blob: the compact JSON of the HybridSignature as UTF-8 bytes.
std::string stream_sth_signature_to_blob(const HybridSignature& sig);
// blob_backend "stream-sth signature deserialize: {}" when the bytes do not read.
Result<HybridSignature, BlobError> stream_sth_signature_from_blob(std::span<const std::uint8_t> blob);

// witness_signatures: the compact JSON array ("[]" when empty); the reader ignores member order
// and spacing (PostgreSQL keeps the column as jsonb). blob_backend "stream-sth witness sigs
// deserialize: {}" when the text does not read.
std::string stream_sth_witnesses_to_text(const std::vector<WitnessSignature>& list);
Result<std::vector<WitnessSignature>, BlobError> stream_sth_witnesses_from_text(std::string_view text);

// Whether any text a head or receipt would store holds U+0000 (a text or jsonb column cannot).
bool witnesses_hold_nul(const std::vector<WitnessSignature>& list);

}  // namespace quarn::blobs::streams

template <>
struct quarn::json::Describe<quarn::blobs::streams::DeliveryReceipt> {
  using T = quarn::blobs::streams::DeliveryReceipt;
  static constexpr auto def = json::record<T>(
      "DeliveryReceipt", json::field("stream_id", &T::stream_id), json::field("subscriber_key_id", &T::subscriber_key_id),
      json::field("epoch", &T::epoch), json::field("k", &T::k), json::field("chunk_root", &T::chunk_root),
      json::field("signature", &T::signature));
};
