/*
 * Builds two separate encodings of a delivery attestation: the binary layout covered by the peer's
 * signature, and the canonical JSON whose SHA-256 identifies the row. The helpers append to a
 * caller's buffer, so the order of calls is the format itself, and reordering them changes every
 * signature input or hash. Only the binary layout decodes the announcement hash, so it can fail,
 * while the row hash takes all texts as they are.
 */
#include "quarnnode/delivery/attestation.hpp"

#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/verify/canonical.hpp"
#include "util/fmt.hpp"

namespace quarn::quarnnode::delivery {
namespace {

// The length is checked after decoding, so valid Base64 of 31 bytes where 32 are due reports "must
// decode to 32 bytes (got 31)".
Result<crypto::Bytes, NodeStoreError> decode_exact(std::string_view member, std::string_view text,
                                                   std::size_t length) {
  auto bytes = crypto::base64_decode(text);
  if (!bytes) {
    return fail(NodeStoreError::invalid_argument(fmt::concat(member, " not base64: ", bytes.error().message)));
  }
  if (bytes->size() != length) {
    return fail(NodeStoreError::invalid_argument(
        fmt::concat(member, " must decode to ", length, " bytes (got ", bytes->size(), ")")));
  }
  return std::move(*bytes);
}

void put_u64(std::string& out, std::uint64_t v) {
  // Highest byte first: 258 becomes six zero bytes, then 0x01 and 0x02. The counter must stay
  // signed, since the loop ends when it reaches -8.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The length prefix keeps neighbouring texts apart: "ab" then "c" gives other bytes than "a" then
// "bc".
void put_text(std::string& out, std::string_view text) {
  put_u64(out, text.size());
  out.append(text);
}

void canonical_member(std::string& out, std::string_view key, std::string_view value) {
  // The buffer already holds "{", so a size above 1 means an earlier member was written and a
  // comma is due.
  if (out.size() > 1) out.push_back(',');
  verify::write_canonical_string(out, key);
  out.push_back(':');
  verify::write_canonical_string(out, value);
}

}  // namespace

std::optional<TransportId> parse_delivery_transport(std::string_view text) {
  return json::from_wire_name<TransportId>(text);
}

Result<crypto::Bytes, NodeStoreError> decode_announcement_hash(std::string_view text) {
  return decode_exact("announcement_canonical_hash_base64", text, 32);
}

Result<crypto::Bytes, NodeStoreError> decode_classical_signature(std::string_view text) {
  return decode_exact("signature_classical_base64", text, 64);
}

// For example, half a millisecond before 1970 is seconds -1 and nanos 999'500'000, giving -1000 +
// 999 = -1.
std::int64_t signed_millis(const json::Timestamp& t) {
  // nanos is never negative, so this is the floor also before 1970.
  return t.seconds * 1000 + static_cast<std::int64_t>(t.nanos / 1'000'000);
}

Result<std::string, NodeStoreError> signed_bytes(const DeliveryAttestation& a) {
  auto hash = decode_announcement_hash(a.announcement_canonical_hash_base64);
  if (!hash) return fail(std::move(hash.error()));
  const std::string_view transport = json::wire_name(a.transport_id);
  std::string out;
  out.reserve(kSignedBytesLabel.size() + 8 + a.announcement_id.size() + 32 + 8 + a.peer_key_id.size() + 8 +
              a.peer_pubkey_ed25519_base64.size() + 8 + 8 + transport.size());
  out.append(kSignedBytesLabel);
  put_text(out, a.announcement_id);
  // The raw hash goes in without a length prefix because decoding has fixed it at 32 bytes.
  out.append(reinterpret_cast<const char*>(hash->data()), hash->size());
  put_text(out, a.peer_key_id);
  put_text(out, a.peer_pubkey_ed25519_base64);
  // The cast keeps the two's complement bits, so -1 is written as eight 0xff bytes.
  put_u64(out, static_cast<std::uint64_t>(signed_millis(a.received_at)));
  put_text(out, transport);
  return out;
}

std::string row_hash(const DeliveryAttestation& a) {
  // The members in bytewise key order, written straight into the canonical form.
  std::string body = "{";
  // canonical_member does not sort, so a new member must be inserted at its place in key order.
  canonical_member(body, "announcement_canonical_hash_base64", a.announcement_canonical_hash_base64);
  canonical_member(body, "announcement_id", a.announcement_id);
  canonical_member(body, "peer_key_id", a.peer_key_id);
  canonical_member(body, "peer_pubkey_ed25519_base64", a.peer_pubkey_ed25519_base64);
  // This is finer than the milliseconds in signed_bytes, so two attestations with equal signed
  // bytes can still have different row hashes.
  canonical_member(body, "received_at", json::format_rfc3339(a.received_at.truncated_to_micros()));
  canonical_member(body, "signature_classical_base64", a.signature_classical_base64);
  if (a.signature_pqc_base64) canonical_member(body, "signature_pqc_base64", *a.signature_pqc_base64);
  canonical_member(body, "transport_id", json::wire_name(a.transport_id));
  body.push_back('}');
  return crypto::sha256_hex(crypto::as_bytes(body));
}

std::string write_delivery_attestations_json(std::span<const DeliveryAttestation> records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Field order comes from the record's Describe definition, where announcement_id leads, unlike
    // the sorted order in row_hash.
    json::encode_into(out, records[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace quarn::quarnnode::delivery
