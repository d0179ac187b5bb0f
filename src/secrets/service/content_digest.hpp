// The content digest of claims: HMAC-SHA-256 of a plaintext under the active master key, the
// content_hmac column that finds a row holding the same plaintext.
//
// A detection call digests every value it claims under one key. The SHA-256 states after the key's
// two 64-byte pad blocks depend on the key alone, so they are computed once per key and copied for
// every value; a short value then costs two SHA-256 blocks instead of four, and no digest object is
// set up per value. The digest is the same function as crypto::hmac_sha256
// (test_secrets_detection compares them over a table of keys and values).
#pragma once

#include <memory>

#include "quarn/crypto/bytes.hpp"
#include "quarn/crypto/hash.hpp"

namespace quarn::secrets {

class ContentDigest {
 public:
  explicit ContentDigest(crypto::ByteView key);
  ~ContentDigest();  // wipes the key-derived states
  ContentDigest(const ContentDigest&) = delete;
  ContentDigest& operator=(const ContentDigest&) = delete;

  crypto::Sha256Digest of(crypto::ByteView value) const;

 private:
  struct States;
  std::unique_ptr<States> states_;
};

}  // namespace quarn::secrets
