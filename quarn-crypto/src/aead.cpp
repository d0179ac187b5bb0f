#include "quarn/crypto/aead.hpp"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "ossl.hpp"

namespace quarn::crypto {

namespace {

constexpr std::string_view kEncrypt = "encrypt";
constexpr std::string_view kDecrypt = "decrypt";

bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

CryptoResult<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  if (key.size() != kAesGcmKeyBytes || nonce.size() != kAesGcmNonceBytes) {
    return quarn::fail(CryptoError::aead(kEncrypt, std::string(kAesGcmKeyInitFailed)));
  }
  ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    ERR_clear_error();
    return quarn::fail(CryptoError::aead(kEncrypt, std::string(kAesGcmKeyInitFailed)));
  }
  auto seal_failed = [] {
    ERR_clear_error();
    return quarn::fail(CryptoError::aead(kEncrypt, std::string(kAesGcmSealFailed)));
  };
  if (!fits_int(plaintext.size()) || !fits_int(aad.size())) return seal_failed();
  Bytes out(plaintext.size() + kAesGcmTagBytes);
  int len = 0;
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return seal_failed();
  }
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
      return seal_failed();
    }
    written = len;
  }
  std::uint8_t scratch[kAesGcmTagBytes];  // GCM's final step writes nothing; never hand it a null pointer
  if (EVP_EncryptFinal_ex(ctx.get(), plaintext.empty() ? scratch : out.data() + written, &len) != 1) {
    return seal_failed();
  }
  written += len;
  if (static_cast<std::size_t>(written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagBytes),
                          out.data() + plaintext.size()) != 1) {
    return seal_failed();
  }
  return out;
}

CryptoResult<SecretBytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  if (key.size() != kAesGcmKeyBytes || nonce.size() != kAesGcmNonceBytes) {
    return quarn::fail(CryptoError::aead(kDecrypt, std::string(kAesGcmKeyInitFailed)));
  }
  auto open_failed = [] {
    ERR_clear_error();
    return quarn::fail(CryptoError::aead(kDecrypt, std::string(kAesGcmOpenFailed)));
  };
  if (sealed.size() < kAesGcmTagBytes) return open_failed();
  ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    ERR_clear_error();
    return quarn::fail(CryptoError::aead(kDecrypt, std::string(kAesGcmKeyInitFailed)));
  }
  const std::size_t ct_len = sealed.size() - kAesGcmTagBytes;
  if (!fits_int(ct_len) || !fits_int(aad.size())) return open_failed();
  // The plaintext buffer wipes itself when released, so a failed open leaves no decrypted bytes.
  SecretBytes out(ct_len);
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return open_failed();
  }
  int written = 0;
  if (ct_len > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(ct_len)) != 1) {
      return open_failed();
    }
    written = len;
  }
  std::uint8_t tag[kAesGcmTagBytes];
  std::memcpy(tag, sealed.data() + ct_len, kAesGcmTagBytes);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagBytes), tag) != 1) {
    return open_failed();
  }
  // The final call checks the tag; any failure discards (and wipes) out.
  std::uint8_t scratch[kAesGcmTagBytes];
  if (EVP_DecryptFinal_ex(ctx.get(), ct_len == 0 ? scratch : out.data() + written, &len) != 1) {
    return open_failed();
  }
  return out;
}

}  // namespace quarn::crypto
