// An Ed25519 public key prepared once for many strict verifications.
//
// verify_ed25519_strict builds an OpenSSL key object and sets up a verification context on every
// call. A verifier made for one public key keeps both, for callers that check many signatures of
// one key, and answers each call as verify_ed25519_strict would for that key: the same value, the
// same errors with the same texts.
#pragma once

#include <memory>

#include "quarn/crypto/bytes.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/error.hpp"

namespace quarn::crypto {

class Ed25519StrictVerifier {
 public:
  // Never fails: a key that the prepared path cannot hold (wrong length, not below p, small order,
  // or refused by the backend) is kept as bytes and every call goes through verify_ed25519_strict.
  explicit Ed25519StrictVerifier(ByteView public_key);
  ~Ed25519StrictVerifier();
  Ed25519StrictVerifier(Ed25519StrictVerifier&&) noexcept;
  Ed25519StrictVerifier& operator=(Ed25519StrictVerifier&&) noexcept;
  Ed25519StrictVerifier(const Ed25519StrictVerifier&) = delete;
  Ed25519StrictVerifier& operator=(const Ed25519StrictVerifier&) = delete;

  // verify_ed25519_strict(public_key, message, signature). Not for concurrent calls on one object.
  CryptoResult<bool> verify(ByteView message, ByteView signature) const;

  // The key it was made for.
  const Bytes& public_key() const { return public_key_; }

 private:
  struct Prepared;
  Bytes public_key_;
  std::unique_ptr<Prepared> prepared_;
};

}  // namespace quarn::crypto
