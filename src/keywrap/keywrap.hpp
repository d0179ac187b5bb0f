// DEK wrapping (v1: RFC 9180 base mode; v2: X25519 + ML-KEM-768 hybrid), one-pass key exchange,
// the locale Merkle tree and skill-import manifests. Byte layouts and labels: docs/crypto-formats.md.
//
// Every function here is pure: no storage, no engine state, any thread. Text arguments are decoded
// and checked completely before any key material is computed; a malformed one fails with a
// caller-fault KeyWrapError whose message starts with the argument's name ("dek_b64 base64
// decode: ...", "LocaleLeaf decode: ..."). Secrets (DEKs, X25519 secrets, ML-KEM seeds, shared
// secrets) live only in wiped buffers and never appear in a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/crypto/bytes.hpp"
#include "util/result.hpp"

namespace quarn::keywrap {

struct KeyWrapError {
  bool caller_fault = true;  // false: the system failed (random source, backend)
  std::string message;
  const std::string& display() const { return message; }
};
template <class T>
using KwResult = Result<T, KeyWrapError>;

inline constexpr std::size_t kDekBytes = 32;
inline constexpr std::size_t kWrappedV1Bytes = 32 + kDekBytes + 16;               // enc || sealed DEK
inline constexpr std::size_t kWrappedV2Bytes = 1088 + 32 + kDekBytes + 16;        // ct_M || ct_X || sealed DEK

// Text results that hold a secret: the buffer is wiped when the value goes away.
struct SecretString {
  std::string text;
  SecretString() = default;
  explicit SecretString(std::string t) : text(std::move(t)) {}
  SecretString(SecretString&& o) noexcept : text(std::move(o.text)) {}
  SecretString& operator=(SecretString&& o) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString();
};

// ---- v1: RFC 9180 base mode, DHKEM(X25519, HKDF-SHA256) / HKDF-SHA256 / AES-256-GCM ----------

// Base64 of the 80-byte wrap of a 32-byte DEK to a recipient's X25519 key.
KwResult<std::string> wrap_dek_for_recipient_b64(std::string_view dek_b64, std::string_view recipient_x25519_b64);
// Base64 of the DEK inside an 80-byte v1 wrap. `method` names the caller in the tag-mismatch text.
KwResult<SecretString> unwrap_dek_b64(std::string_view wrapped_b64, std::string_view x25519_secret_b64,
                                      std::string_view method = "unwrap_dek_b64");

// The building blocks, exposed for reproducible vectors.
// RFC 9180 DeriveKeyPair for X25519: the 32-byte secret derived from `ikm`.
KwResult<crypto::SecretBytes> hpke_derive_x25519_secret(crypto::ByteView ikm);
struct HpkeEncap {
  crypto::Bytes enc;                // the ephemeral public key
  crypto::SecretBytes shared_secret;
};
// Encap with the given ephemeral secret.
KwResult<HpkeEncap> hpke_encap_with(crypto::ByteView ephemeral_secret, crypto::ByteView recipient_public);
// The whole v1 wrap with the given ephemeral secret (enc || ciphertext).
KwResult<crypto::Bytes> wrap_v1_with(crypto::ByteView dek, crypto::ByteView recipient_public,
                                     crypto::ByteView ephemeral_secret);

// ---- the hybrid combiner, v2 wrapping and the two key exchanges ----------------------------------

// Optional fixed inputs for reproducible vectors: the ephemeral X25519 secret and the ML-KEM
// encapsulation message m. Absent ones are drawn from the random source.
struct FixedDraws {
  std::optional<crypto::ByteView> ephemeral_x25519_secret;
  std::optional<crypto::ByteView> ml_kem_message;
};

KwResult<std::string> wrap_dek_for_recipient_v2_b64(std::string_view dek_b64, std::string_view recipient_x25519_b64,
                                                    std::string_view recipient_ml_kem_768_b64,
                                                    const FixedDraws& draws = {});
KwResult<SecretString> unwrap_dek_v2_b64(std::string_view wrapped_b64, std::string_view x25519_secret_b64,
                                         std::string_view ml_kem_768_seed_b64);

// JSON {"message": HybridHandshakeMsgB64, "shared_secret_b64": ...}.
KwResult<SecretString> initiate_hybrid_kex_b64(std::string_view peer_x25519_b64, std::string_view peer_ml_kem_768_b64,
                                               const FixedDraws& draws = {});
KwResult<SecretString> respond_hybrid_kex_b64(std::string_view message_json, std::string_view x25519_secret_b64,
                                              std::string_view ml_kem_768_seed_b64);
// JSON {"message": ClassicalHandshakeMsgB64, "shared_secret_b64": ...}.
KwResult<SecretString> initiate_classical_kex_b64(std::string_view peer_x25519_b64, const FixedDraws& draws = {});
KwResult<SecretString> respond_classical_kex_b64(std::string_view message_json, std::string_view x25519_secret_b64);

// ---- locale Merkle tree ---------------------------------------------------------------------------

KwResult<std::string> locale_leaf_hash_hex(std::string_view leaf_json);
KwResult<std::string> locale_merkle_root_hex(std::string_view leaves_json);
// True when the proof folds its leaf to root_hex and root_hex equals trusted_root_hex.
KwResult<bool> verify_locale_inclusion_json(std::string_view proof_json, std::string_view trusted_root_hex);

// ---- skill-import manifests -----------------------------------------------------------------------

// True when the signature's key_id is the manifest's publisher_key_id and both halves verify under
// the strict hybrid policy.
KwResult<bool> verify_skill_import_manifest_b64(std::string_view manifest_b64, std::string_view ed25519_pubkey_b64,
                                                std::string_view ml_dsa_65_pubkey_b64);

}  // namespace quarn::keywrap
