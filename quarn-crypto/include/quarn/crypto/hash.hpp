// SHA-256, HMAC-SHA-256, HKDF-SHA-256 (RFC 5869) and PBKDF2-HMAC-SHA-256 (RFC 8018).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "quarn/crypto/bytes.hpp"
#include "quarn/crypto/error.hpp"

namespace quarn::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView data);
// Lower-case hexadecimal SHA-256.
std::string sha256_hex(ByteView data);

// Incremental SHA-256. finish() may be called once; the object is then spent.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(ByteView data);
  Sha256& update(std::string_view text) { return update(as_bytes(text)); }
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest hmac_sha256(ByteView key, ByteView data);

// HKDF-SHA-256; length at most 255 * 32.
CryptoResult<SecretBytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);
// The two halves of HKDF, for callers that reuse a PRK.
Sha256Digest hkdf_sha256_extract(ByteView salt, ByteView ikm);
CryptoResult<SecretBytes> hkdf_sha256_expand(ByteView prk, ByteView info, std::size_t length);

// PBKDF2 with HMAC-SHA-256; iters 0 is refused with "pbkdf2_hmac_sha256: iters must be > 0".
CryptoResult<SecretBytes> pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iters,
                                             std::size_t length);

}  // namespace quarn::crypto
