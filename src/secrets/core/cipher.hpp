// The value cipher of the secrets store, and the small conversions of stored columns.
//
// One value: a fresh 32-byte salt and 12-byte nonce; the value key is PBKDF2-HMAC-SHA-256 of the
// 32-byte master key over the salt (600000 iterations, 32 bytes); the sealed bytes are AES-256-GCM
// of the value under the value key and the nonce, no associated data, the 16-byte tag appended.
// The per-value key lives only for one sealing or opening; nothing is cached.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/secrets.hpp"
#include "quarn/crypto/bytes.hpp"
#include "util/result.hpp"

namespace quarn::secrets {

using errors::SecretsError;
using crypto::ByteView;
using crypto::Bytes;
using crypto::SecretBytes;

inline constexpr std::size_t kMasterKeyBytes = 32;
inline constexpr std::size_t kSaltBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::uint32_t kPbkdf2Iterations = 600000;

// 32 and 12 bytes from the system random source. Failure: Crypto "random: {}".
Result<Bytes, SecretsError> random_salt();
Result<Bytes, SecretsError> random_nonce();

// The value key. InvalidArgument "master_key must be {} bytes (got {})" (checked first),
// "salt must be {} bytes (got {})"; Crypto "pbkdf2: {}".
Result<SecretBytes, SecretsError> derive_secret_key(ByteView master_key, ByteView salt);

// ciphertext || tag. Failure: Crypto "aes-gcm encrypt: {}".
Result<Bytes, SecretsError> aes_gcm_encrypt(ByteView key, ByteView nonce, ByteView plaintext);

// The plaintext. InvalidArgument "nonce must be {} bytes (got {})" before any decryption; Crypto
// "aes-gcm decrypt: {}" for a wrong key, altered bytes or input shorter than the tag.
Result<SecretBytes, SecretsError> aes_gcm_decrypt(ByteView key, ByteView nonce, ByteView sealed);

// A sealed value with its salt and nonce.
struct SealedValue {
  Bytes encrypted_value;
  Bytes salt;
  Bytes nonce;
};
// Salt, nonce, value key and sealing, in that order, under `master_key`.
Result<SealedValue, SecretsError> seal_value(ByteView master_key, ByteView plaintext);
// Value key from the row's salt, then opening.
Result<SecretBytes, SecretsError> open_value(ByteView master_key, ByteView salt, ByteView nonce, ByteView sealed);

// Empty when `bytes` is valid UTF-8; otherwise "invalid utf-8 sequence of {} bytes from index {}" or
// "incomplete utf-8 byte sequence from index {}".
std::string utf8_fault(ByteView bytes);

// Sensitivity levels as stored: "low", "medium", "high", "critical" (codes 0 to 3).
enum class Sensitivity : std::uint8_t { Low, Medium, High, Critical };
std::string_view sensitivity_text(Sensitivity s);
// Exact, case-sensitive. Failure: Backend "unknown sensitivity_level: {}".
Result<Sensitivity, SecretsError> parse_sensitivity(std::string_view text);

// A SQLite action list: blank text is the empty list, else a JSON array of strings. Failure:
// Backend "auto_decapsulate_for_actions JSON decode: {} (raw={})".
Result<std::vector<std::string>, SecretsError> decode_auto_decapsulate_actions(std::string_view text);

// Backend "{context}: {error}".
SecretsError secrets_backend_err(std::string_view context, std::string_view error);

}  // namespace quarn::secrets
