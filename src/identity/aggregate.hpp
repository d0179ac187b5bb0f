// LocalIdentityAggregate: one JSON snapshot of this node's federation identity: the signing keys
// (local Ed25519, optional ML-DSA-65), the caller's transport keys (X25519 + Ed25519, both or
// neither), the content-KEM keys, and identity_hash, a fingerprint over all six.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/backend.hpp"
#include "errors/blob.hpp"
#include "errors/signer.hpp"
#include "signing/local_signer.hpp"
#include "util/result.hpp"

namespace quarn::identity {

struct LocalIdentityAggregate {
  std::uint32_t aggregate_version = 1;
  std::string key_id;
  std::optional<std::string> pqc_key_id;
  std::string ed25519_pubkey_b64;
  std::optional<std::string> ml_dsa_65_pubkey_b64;
  std::optional<std::string> transport_x25519_b64;
  std::optional<std::string> transport_ed25519_b64;
  std::string content_x25519_pubkey_b64;
  std::string content_ml_kem_768_pubkey_b64;
  std::string identity_hash;  // 64 lower-case hex digits
  std::int64_t evaluated_at_unix_ms = 0;
};

// The compact JSON form, keys in the record's order, did_key always null.
std::string to_json(const LocalIdentityAggregate& a);

// SHA-256 over the tagged, length-prefixed role values (the Base64 texts, not the decoded keys).
std::string compute_identity_hash(std::string_view ed25519_b64, const std::optional<std::string>& ml_dsa_65_b64,
                                  const std::optional<std::string>& transport_x25519_b64,
                                  const std::optional<std::string>& transport_ed25519_b64,
                                  std::string_view content_x25519_b64, std::string_view content_ml_kem_768_b64);

// A caller's mistake, reported with its reason (ValueError).
struct AggregateArgumentError {
  std::string message;
  const std::string& display() const { return message; }
};
using AggregateError = std::variant<AggregateArgumentError, errors::LocalSignerError, errors::BlobError>;

// The transport pair's shape: both or neither, each the strict Base64 of 32 bytes. Checked before
// anything is read or created.
Result<void, AggregateArgumentError> check_transport_keys(const std::optional<std::string_view>& x25519_b64,
                                                          const std::optional<std::string_view>& ed25519_b64);

// The whole record: the ML-DSA-65 public key, the content-KEM identity (minted on first use), the
// refusal of a transport X25519 key that is the content X25519 key, the hash and the time. The
// transport keys must have passed check_transport_keys.
Result<LocalIdentityAggregate, AggregateError> build_local_identity_aggregate(
    const std::shared_ptr<const signing::LocalSigner>& signer, const engine::BackendDispatch& backend,
    const std::optional<std::string_view>& transport_x25519_b64,
    const std::optional<std::string_view>& transport_ed25519_b64);

}  // namespace quarn::identity
