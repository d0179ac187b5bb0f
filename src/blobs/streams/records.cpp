// Stream records and their stored forms.
#include "blobs/streams/records.hpp"

#include <algorithm>

namespace quarn::blobs::streams {

namespace {

// Builds the exact bytes a subscriber signs for a receipt and converts receipts, signatures and
// witness lists to and from their JSON forms. A stored value that does not parse becomes a backend
// `BlobError`, whereas a receipt from a caller keeps its `json::Error`. The signing bytes start
// with this constant, so changing it, or the order of the fields, makes existing receipt
// signatures fail to verify.
constexpr std::string_view kReceiptDomain = "quarn-delivery-receipt/v1";

// Writes the low byte first: 258 at width 4 gives 02 01 00 00. `width` must not exceed 8, since a
// larger shift of a 64-bit value is undefined.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_prefixed(std::vector<std::uint8_t>& out, std::string_view s) {
  // Only the length is capped, not the text that follows. "ab" becomes 02 00 00 00 61 62.
  put_le(out, std::min<std::uint64_t>(s.size(), 0xFFFFFFFFu), 4);
  out.insert(out.end(), s.begin(), s.end());
}

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::vector<std::uint8_t> receipt_signing_bytes(const DeliveryReceipt& r) {
  std::vector<std::uint8_t> out;
  // 81 is 25 for the domain text, 4 + 4 for the length prefixes, 8 for epoch, 32 for the root and
  // 8 for k.
  out.reserve(81 + r.subscriber_key_id.size() + r.stream_id.size());
  out.insert(out.end(), kReceiptDomain.begin(), kReceiptDomain.end());
  // The subscriber comes before the stream, and the root between epoch and k: both texts are
  // length-prefixed, so swapping them changes the bytes.
  put_prefixed(out, r.subscriber_key_id);
  put_prefixed(out, r.stream_id);
  put_le(out, r.epoch, 8);
  out.insert(out.end(), r.chunk_root.begin(), r.chunk_root.end());
  put_le(out, r.k, 8);
  return out;
}

std::string delivery_receipt_to_json(const DeliveryReceipt& r) { return json::encode(r); }
std::string delivery_receipts_to_json(const std::vector<DeliveryReceipt>& list) { return json::encode(list); }
Result<DeliveryReceipt, json::Error> delivery_receipt_from_json(std::string_view text) {
  return json::decode<DeliveryReceipt>(text);
}

std::string stream_sth_signature_to_blob(const HybridSignature& sig) { return verify::hybrid_signature_serialize(sig); }

Result<HybridSignature, BlobError> stream_sth_signature_from_blob(std::span<const std::uint8_t> blob) {
  auto sig = verify::hybrid_signature_deserialize(
      std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  if (!sig) return fail(BlobError::backend("stream-sth signature deserialize: " + sig.error().message()));
  return std::move(*sig);
}

std::string stream_sth_witnesses_to_text(const std::vector<WitnessSignature>& list) {
  return verify::serialize_witness_signatures(list);
}

Result<std::vector<WitnessSignature>, BlobError> stream_sth_witnesses_from_text(std::string_view text) {
  auto list = verify::deserialize_witness_signatures(text);
  if (!list) return fail(BlobError::backend("stream-sth witness sigs deserialize: " + list.error().message()));
  return std::move(*list);
}

// Looks only at each `witness_id`; an empty list gives false.
bool witnesses_hold_nul(const std::vector<WitnessSignature>& list) {
  return std::any_of(list.begin(), list.end(), [](const WitnessSignature& w) { return holds_nul(w.witness_id); });
}

}  // namespace quarn::blobs::streams
