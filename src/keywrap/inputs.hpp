// Argument decoding shared by the key-wrapping functions: strict Base64 of an exact length, X25519
// public keys that are not of low order, JSON records without U+0000, and the error texts.
#pragma once

#include <string>
#include <string_view>

#include "json/record.hpp"
#include "keywrap/keywrap.hpp"
#include "quarn/crypto/error.hpp"

namespace quarn::keywrap::detail {

KeyWrapError caller(std::string message);
// A primitive's failure: the caller's when it refused an input, the system's otherwise.
KeyWrapError from_crypto(std::string_view arg, const crypto::CryptoError& e);

// Strict Base64 of exactly `length` bytes. "{arg} base64 decode: {}" / "{arg} decode: expected N bytes, got M".
KwResult<crypto::Bytes> decode_b64(std::string_view arg, std::string_view text, std::size_t length);
KwResult<crypto::SecretBytes> decode_secret_b64(std::string_view arg, std::string_view text, std::size_t length);
// A 32-byte X25519 public key, refused when it is one of the points of small order (whatever its
// top bit), which would make the shared secret predictable.
KwResult<crypto::Bytes> decode_x25519_public_b64(std::string_view arg, std::string_view text);
// Lower-case hex of 32 bytes. "{arg} hex decode: {}" / "{arg} decode: expected 32 bytes, got M".
KwResult<crypto::Bytes> decode_hash_hex(std::string_view arg, std::string_view text);

// Any string that holds U+0000 is refused: text may end up in columns that cannot hold it.
bool holds_nul(std::string_view s);

// Reads a record; failures are "{name} decode: {reader message}".
template <class T>
KwResult<T> decode_record(std::string_view name, std::string_view text) {
  auto r = json::decode<T>(text);
  if (!r) return quarn::fail(caller(std::string(name) + " decode: " + r.error().message()));
  return std::move(*r);
}

inline constexpr std::uint64_t kMaxExactInteger = (std::uint64_t{1} << 53) - 1;

}  // namespace quarn::keywrap::detail
