#include "quarn/crypto/ed25519_verifier.hpp"

#include <openssl/evp.h>

#include <array>

#include "ossl.hpp"

namespace quarn::crypto {

namespace {

// The group order L, little-endian.
constexpr std::array<std::uint8_t, 32> kOrderL = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Little-endian a < L.
bool below_order(const std::uint8_t* a) {
  for (int i = 31; i >= 0; --i) {
    if (a[i] != kOrderL[i]) return a[i] < kOrderL[i];
  }
  return false;
}

// y (sign bit cleared) at least p = 2^255 - 19.
bool y_at_least_p(ByteView enc) {
  if ((enc[31] & 0x7f) != 0x7f || enc[0] < 0xed) return false;
  for (int i = 1; i < 31; ++i) {
    if (enc[i] != 0xff) return false;
  }
  return true;
}

}  // namespace

// The key object, and a context set up for verification under it. Where the library can copy such
// a context, each call verifies on a copy, which is cheaper than setting one up; otherwise each call
// sets up the scratch context again under the kept key.
struct Ed25519StrictVerifier::Prepared {
  ossl::PkeyPtr pkey;
  ossl::MdCtxPtr initialised;
  ossl::MdCtxPtr scratch;
  bool copies = false;

  bool ready() {
    if (copies) return EVP_MD_CTX_copy_ex(scratch.get(), initialised.get()) == 1;
    EVP_MD_CTX_reset(scratch.get());
    return EVP_DigestVerifyInit(scratch.get(), nullptr, nullptr, nullptr, pkey.get()) == 1;
  }
};

Ed25519StrictVerifier::Ed25519StrictVerifier(ByteView public_key) : public_key_(public_key.begin(), public_key.end()) {
  // Only a key whose strict checks all pass before any signature is read is prepared: 32 bytes, y
  // below p, not of small order. Every other key answers through verify_ed25519_strict.
  if (public_key_.size() != kEd25519PublicKeyBytes || y_at_least_p(public_key_) ||
      ed25519_is_small_order_encoding(public_key_)) {
    return;
  }
  auto p = std::make_unique<Prepared>();
  p->pkey.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key_.data(), public_key_.size()));
  p->initialised.reset(EVP_MD_CTX_new());
  p->scratch.reset(EVP_MD_CTX_new());
  if (!p->pkey || !p->initialised || !p->scratch ||
      EVP_DigestVerifyInit(p->initialised.get(), nullptr, nullptr, nullptr, p->pkey.get()) != 1) {
    ERR_clear_error();
    return;
  }
  p->copies = EVP_MD_CTX_copy_ex(p->scratch.get(), p->initialised.get()) == 1;
  ERR_clear_error();
  prepared_ = std::move(p);
}

Ed25519StrictVerifier::~Ed25519StrictVerifier() = default;
Ed25519StrictVerifier::Ed25519StrictVerifier(Ed25519StrictVerifier&&) noexcept = default;
Ed25519StrictVerifier& Ed25519StrictVerifier::operator=(Ed25519StrictVerifier&&) noexcept = default;

CryptoResult<bool> Ed25519StrictVerifier::verify(ByteView message, ByteView signature) const {
  // The prepared path answers only "valid", and only once every check verify_ed25519_strict makes
  // has passed: the key's (when it was prepared), S below L, R not of small order, and the
  // equation. Any other outcome, refusal or error, is verify_ed25519_strict's own answer.
  if (prepared_ && signature.size() == kEd25519SignatureBytes && below_order(signature.data() + 32) &&
      !ed25519_is_small_order_encoding(signature.first(32)) &&
      prepared_->ready()) {
    static const std::uint8_t kEmpty[1] = {0};
    const int rc = EVP_DigestVerify(prepared_->scratch.get(), signature.data(), signature.size(),
                                    message.empty() ? kEmpty : message.data(), message.size());
    if (rc == 1) return true;
    ERR_clear_error();
  } else if (prepared_) {
    ERR_clear_error();
  }
  return verify_ed25519_strict(public_key_, message, signature);
}

}  // namespace quarn::crypto
