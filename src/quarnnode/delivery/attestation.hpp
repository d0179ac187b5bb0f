// A delivery attestation: a federation peer's signed receipt for one federation announcement. The
// peer, named by its key id in the federation key directory, states that it received the
// announcement (pinned by the 32-byte hash of its canonical envelope) at an instant over a transport.
//
// The signature does not cover JSON: it covers a byte layout of its own (signed_bytes), and it is
// verified with the directory's key for `peer_key_id`, never with `peer_pubkey_ed25519_base64`,
// which is carried, signed and stored as received.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/node.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "quarn/crypto/bytes.hpp"
#include "util/result.hpp"

namespace quarn::quarnnode::delivery {

using errors::NodeStoreError;

// The medium the announcement came over. Its wire text (JSON token, stored text and the text inside
// the signed bytes) is its name in lower case.
enum class TransportId : std::uint8_t { Reticulum, TcpTls, HttpOverTls, Other };

struct DeliveryAttestation {
  std::string announcement_id;                     // a UUID in any spelling; signed as received
  std::string announcement_canonical_hash_base64;  // standard padded Base64 of 32 bytes
  std::string peer_key_id;
  std::string peer_pubkey_ed25519_base64;  // never decoded
  json::Timestamp received_at;             // nanoseconds as received
  TransportId transport_id{};
  std::string signature_classical_base64;  // standard padded Base64 of 64 bytes
  std::optional<std::string> signature_pqc_base64;
};

// The domain label that opens the signed bytes.
inline constexpr std::string_view kSignedBytesLabel = "quarn-edge-delivery-attestation-v1";

// The transport whose wire text is exactly `text` (case-sensitive), or none.
std::optional<TransportId> parse_delivery_transport(std::string_view text);

// Strict Base64 (standard alphabet, "=" padding, zero trailing bits) of exactly 32 / 64 bytes:
// invalid_argument "<member> not base64: <reason>" or "<member> must decode to N bytes (got M)".
Result<crypto::Bytes, NodeStoreError> decode_announcement_hash(std::string_view text);
Result<crypto::Bytes, NodeStoreError> decode_classical_signature(std::string_view text);

// Whole milliseconds since the epoch, rounded toward the past (before 1970 too).
std::int64_t signed_millis(const json::Timestamp& t);

// The signed bytes, in one buffer of their exact size (106 bytes plus the four texts):
//   label (34) | len+announcement_id | hash (32) | len+peer_key_id | len+peer_pubkey text |
//   received_at millis (i64) | len+transport text
// Lengths and the millisecond count are 64-bit big-endian; texts are the bytes as received. Fails
// only when the hash member does, with decode_announcement_hash's error.
Result<std::string, NodeStoreError> signed_bytes(const DeliveryAttestation& a);

// The row hash kept in `dizoziz_row_hash`: lower-case hex SHA-256 of the canonical JSON object of
// the members as received (keys sorted bytewise, no blanks, ASCII only; `signature_pqc_base64`
// only when present), `received_at` cut to the microsecond (what storage keeps, so a stored row's
// hash recomputes from the row) in its JSON text.
std::string row_hash(const DeliveryAttestation& a);

// The compact JSON array of the records, members in declared order, "[]" when empty.
std::string write_delivery_attestations_json(std::span<const DeliveryAttestation> records);

}  // namespace quarn::quarnnode::delivery

template <>
struct quarn::json::Describe<quarn::quarnnode::delivery::TransportId> {
  using E = quarn::quarnnode::delivery::TransportId;
  static constexpr auto def =
      json::string_enum<E>("TransportId", json::wire("reticulum", E::Reticulum), json::wire("tcp_tls", E::TcpTls),
                           json::wire("http_over_tls", E::HttpOverTls), json::wire("other", E::Other));
};

template <>
struct quarn::json::Describe<quarn::quarnnode::delivery::DeliveryAttestation> {
  using T = quarn::quarnnode::delivery::DeliveryAttestation;
  static constexpr auto def = json::record<T>(
      "DeliveryAttestation", json::field("announcement_id", &T::announcement_id),
      json::field("announcement_canonical_hash_base64", &T::announcement_canonical_hash_base64),
      json::field("peer_key_id", &T::peer_key_id),
      json::field("peer_pubkey_ed25519_base64", &T::peer_pubkey_ed25519_base64),
      json::field("received_at", &T::received_at), json::field("transport_id", &T::transport_id),
      json::field("signature_classical_base64", &T::signature_classical_base64),
      // The positional form always holds eight values (the last may be null).
      json::field("signature_pqc_base64", &T::signature_pqc_base64, json::kInEveryArray));
};
