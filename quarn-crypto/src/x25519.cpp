/*
 * Generates X25519 key pairs, computes public keys and derives shared secrets through OpenSSL's
 * EVP interface, taking raw key bytes at its boundary. Lengths are checked before OpenSSL sees a
 * key, so a wrong size gets its own error instead of a backend text. Generation draws a secret
 * from the gated random source and passes it to x25519_public_from_private().
 */
#include "quarn/crypto/x25519.hpp"

#include <openssl/evp.h>

#include "text.hpp"

#include "ossl.hpp"
#include "quarn/crypto/random.hpp"

namespace quarn::crypto {

namespace {

CryptoResult<void> check_private(ByteView private_key) {
  if (private_key.size() != kX25519KeyBytes) {
    return quarn::fail(CryptoError::invalid_private_key(
        text::fmt("X25519 private key must be 32 bytes, got {}", private_key.size())));
  }
  return {};
}

}  // namespace

CryptoResult<X25519PublicKey> x25519_public_from_private(ByteView private_key) {
  if (auto ok = check_private(private_key); !ok) return quarn::fail(std::move(ok.error()));
  ossl::PkeyPtr pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  X25519PublicKey pub{};
  // Goes in as the buffer's capacity and comes back as the number of bytes written, which is why
  // it is compared again after the call.
  std::size_t len = pub.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return quarn::fail(CryptoError::backend(ossl::last_error()));
  }
  return pub;
}

CryptoResult<X25519KeyPair> x25519_generate() {
  // random_bytes() would refuse as well, but with the general draw message; asking first lets the
  // error name X25519.
  if (!rng_healthy()) return quarn::fail(CryptoError::rng_health(std::string(kRngRefuseX25519)));
  auto secret = random_bytes(kX25519KeyBytes);
  if (!secret) return quarn::fail(std::move(secret.error()));
  auto pub = x25519_public_from_private(*secret);
  if (!pub) return quarn::fail(std::move(pub.error()));
  return X25519KeyPair{std::move(*secret), *pub};
}

CryptoResult<SecretBytes> x25519_derive(ByteView private_key, ByteView peer_public_key) {
  if (auto ok = check_private(private_key); !ok) return quarn::fail(std::move(ok.error()));
  if (peer_public_key.size() != kX25519KeyBytes) {
    return quarn::fail(CryptoError::invalid_public_key(
        text::fmt("X25519 public key must be 32 bytes, got {}", peer_public_key.size())));
  }
  ossl::PkeyPtr priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  ossl::PkeyPtr peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
  if (!priv || !peer) return quarn::fail(CryptoError::backend(ossl::last_error()));
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return quarn::fail(CryptoError::key_agreement(ossl::last_error()));
  }
  SecretBytes shared(kX25519KeyBytes);
  std::size_t len = shared.size();
  const int rc = EVP_PKEY_derive(ctx.get(), shared.data(), &len);
  // OpenSSL's error queue belongs to the thread and outlives the call; emptying it keeps entries
  // from this derive out of a later last_error().
  ERR_clear_error();
  // RFC 7748 6.1: an all-zero result means the peer sent a point of small order.
  std::uint8_t acc = 0;
  // The OR is zero only if every byte is zero: 00 00 04 gives 04. The loop runs over the whole
  // secret without stopping early, so its length does not depend on where the first non-zero byte
  // stands.
  for (auto b : shared) acc |= b;
  if (rc != 1 || len != kX25519KeyBytes || acc == 0) {
    return quarn::fail(CryptoError::key_agreement("X25519 shared secret is all zero"));
  }
  return shared;
}

}  // namespace quarn::crypto
