// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext.
#pragma once

#include "quarn/crypto/bytes.hpp"
#include "quarn/crypto/error.hpp"

namespace quarn::crypto {

inline constexpr std::size_t kAesGcmKeyBytes = 32;
inline constexpr std::size_t kAesGcmNonceBytes = 12;
inline constexpr std::size_t kAesGcmTagBytes = 16;

inline constexpr std::string_view kAesGcmKeyInitFailed = "AES-256-GCM key initialization failed";
inline constexpr std::string_view kAesGcmSealFailed = "AES-256-GCM seal failed";
inline constexpr std::string_view kAesGcmOpenFailed =
    "AES-256-GCM open failed (tag mismatch or malformed ciphertext)";

// ciphertext || tag. Failures: "AES-256-GCM encrypt failed: {}" with kAesGcmKeyInitFailed (bad key
// or nonce length) or kAesGcmSealFailed.
CryptoResult<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad = {});

// The plaintext of ciphertext || tag. Failures: "AES-256-GCM decrypt failed: {}" with
// kAesGcmKeyInitFailed or kAesGcmOpenFailed (tag mismatch or input shorter than the tag). Nothing
// decrypted survives a failure.
CryptoResult<SecretBytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad = {});

}  // namespace quarn::crypto
