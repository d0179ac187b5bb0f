// Our crypto wrappers beside the same operation called directly on OpenSSL / PQClean, in one run.
// Prints ops/s (MB/s for AES-GCM) and the ratio wrapper / raw; asserts nothing.
#include <openssl/evp.h>
#include <openssl/ec.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "quarn/crypto/aead.hpp"
#include "quarn/crypto/ecdsa_p256.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/crypto/ml_kem.hpp"
#include "build_type.hpp"

extern "C" {
// These prototypes are written out by hand, and with C linkage the linker matches them by name
// alone. Parameter types and order must therefore agree with the linked PQClean build, because a
// mismatch would still link.
int PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen,
                                                const uint8_t* sk);
int PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen,
                                             const uint8_t* pk);
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc(uint8_t* ct, uint8_t* ss, const uint8_t* pk);
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(uint8_t* ss, const uint8_t* ct, const uint8_t* sk);
}

namespace {

using namespace quarn::crypto;

// Best of five rounds of `iters` calls, in operations per second.
double ops_per_sec(int iters, const std::function<void()>& op) {
  // Zero is below any measured rate, so the first round replaces it. A round of 2000 calls taking
  // 0.1 s gives 20000 ops/s, and the fastest round wins because interruptions can only slow a
  // round down.
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < iters; ++i) op();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, iters / secs);
  }
  return best;
}

// The ratio uses the unscaled rates, so unit and scale affect just the printed columns. With ours
// at 900 and raw at 1000 it prints 0.90x; above 1 means the wrapper was faster.
void row(const char* name, double ours, double raw, const char* unit = "ops/s", double scale = 1) {
  std::printf("%-26s ours %12.0f %s   raw %12.0f %s   ratio %.2fx\n", name, ours * scale, unit, raw * scale, unit,
              ours / raw);
}

}  // namespace

int main() {
  quarn::bench_build::print_build_type("bench_crypto");
  const Bytes msg(64, 0x5a);

  // Ed25519 verify.
  Bytes seed(32, 7);
  auto pub = *ed25519_public_from_seed(seed);
  auto sig = *ed25519_sign(seed, msg);
  // Built once outside the timed lambda, so the raw figure excludes key setup, while the wrapper
  // is handed the key bytes on every call.
  EVP_PKEY* ed_pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  // Both measurements are arguments of one call, and C++ leaves their order open, so neither side
  // may depend on the other having run first.
  row("Ed25519 verify", ops_per_sec(2000, [&] { (void)verify_ed25519(pub, msg, sig); }), ops_per_sec(2000, [&] {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // The digest argument must be null for Ed25519, which hashes internally; the message then
        // goes through the one-shot EVP_DigestVerify.
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, ed_pub);
        (void)EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size());
        EVP_MD_CTX_free(ctx);
      }));

  // ECDSA P-256 sign (ours: deterministic nonces; raw: OpenSSL's own signing).
  auto key = *P256SigningKey::generate();
  EVP_PKEY* ec_key = EVP_EC_gen("P-256");
  row("ECDSA P-256 sign", ops_per_sec(1000, [&] { (void)key.sign(msg); }), ops_per_sec(1000, [&] {
        unsigned char out[80];
        // In: the buffer capacity. Out: the DER length, which varies but stays at or below 72
        // bytes for P-256. It is reset on each call because signing overwrites it.
        size_t len = sizeof out;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, ec_key);
        EVP_DigestSign(ctx, out, &len, msg.data(), msg.size());
        EVP_MD_CTX_free(ctx);
      }));

  // ML-DSA-65 sign / verify.
  auto pair = *mldsa65_keypair_from_seed(Bytes(32, 3));
  // Made once here so that the verify row times verification of a valid signature without any
  // signing.
  Bytes pq_sig = *mldsa65_sign(pair.secret_key, msg);
  row("ML-DSA-65 sign", ops_per_sec(100, [&] { (void)mldsa65_sign(pair.secret_key, msg); }), ops_per_sec(100, [&] {
        // 3309 bytes is the fixed ML-DSA-65 signature size; PQClean takes no capacity argument, so
        // the buffer must hold all of it.
        uint8_t out[3309];
        size_t len = 0;
        PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature(out, &len, msg.data(), msg.size(), pair.secret_key.data());
      }));
  row("ML-DSA-65 verify", ops_per_sec(300, [&] { (void)verify_ml_dsa_65(pair.public_key, msg, pq_sig); }),
      ops_per_sec(300, [&] {
        PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify(pq_sig.data(), pq_sig.size(), msg.data(), msg.size(),
                                                 pair.public_key.data());
      }));

  // ML-KEM-768 encaps / decaps.
  Bytes kem_seed(64, 9);
  auto kem = *ml_kem_768_keypair_from_seed(kem_seed);
  // Supplies the ciphertext for both sides of the decaps row, matched to the same key pair.
  auto enc = *ml_kem_768_encaps(kem.encapsulation_key);
  row("ML-KEM-768 encaps", ops_per_sec(1000, [&] { (void)ml_kem_768_encaps(kem.encapsulation_key); }),
      ops_per_sec(1000, [&] {
        // ML-KEM-768 sizes: a 1088-byte ciphertext and a 32-byte shared secret, written without a
        // bounds check.
        uint8_t ct[1088], ss[32];
        PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc(ct, ss, kem.encapsulation_key.data());
      }));
  row("ML-KEM-768 decaps", ops_per_sec(1000, [&] { (void)ml_kem_768_decaps(kem.decapsulation_key, enc.ciphertext); }),
      ops_per_sec(1000, [&] {
        uint8_t ss[32];
        PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(ss, enc.ciphertext.data(), kem.decapsulation_key.data());
      }));

  // AES-256-GCM seal of 1 MiB.
  const Bytes aes_key(32, 1), nonce(12, 2), plain(1 << 20, 3);
  // Ciphertext is as long as the plaintext, plus 16 bytes for the tag. Allocating here keeps the
  // output buffer's allocation out of the raw timing.
  Bytes out(plain.size() + 16);
  // Comes to 1.0 for 1 << 20 bytes, so the printed throughput equals seals per second; another
  // plaintext size would scale it.
  const double mib = static_cast<double>(plain.size()) / (1 << 20);
  row("AES-256-GCM seal 1 MiB", ops_per_sec(50, [&] { (void)aes256gcm_seal(aes_key, nonce, plain); }),
      ops_per_sec(50, [&] {
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        int len = 0;
        // No IV length is set because GCM's default of 12 bytes matches the nonce.
        EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, aes_key.data(), nonce.data());
        EVP_EncryptUpdate(c, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
        // GCM has no padding to flush, but this call completes the tag, so it must come before the
        // tag is read.
        EVP_EncryptFinal_ex(c, out.data() + len, &len);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
        EVP_CIPHER_CTX_free(c);
      }),
      "MB/s", mib);

  // Freed last, since the timed lambdas borrow these keys by reference.
  EVP_PKEY_free(ed_pub);
  EVP_PKEY_free(ec_key);
  return 0;
}
