// v1 DEK wrapping: one RFC 9180 base-mode Seal with DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and
// AES-256-GCM, info "quarn-dek-wrap-v1", empty AAD. Wrapped = enc (32) || ciphertext (48).
#include <array>

#include "keywrap/inputs.hpp"
#include "quarn/crypto/aead.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/crypto/x25519.hpp"
#include "util/gcc12_false_positive.hpp"

namespace quarn::keywrap {
namespace {

using crypto::ByteView;
using crypto::SecretBytes;
using detail::caller;

// Enters the key schedule through info_hash, so key and nonce depend on it. Changing one byte
// would make existing v1 wraps impossible to open.
constexpr std::string_view kInfo = "quarn-dek-wrap-v1";
// "KEM" || kem_id, and "HPKE" || kem_id || kdf_id || aead_id.
constexpr std::array<std::uint8_t, 5> kKemSuite = {'K', 'E', 'M', 0x00, 0x20};
// Ids take two bytes, high byte first: 0x0020, 0x0001, 0x0002. The KEM steps use kKemSuite and the
// key schedule this one; exchanging them gives different keys.
constexpr std::array<std::uint8_t, 10> kHpkeSuite = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x02};
constexpr std::string_view kVersionLabel = "HPKE-v1";

// Adds the bare bytes, with no length or terminator, as the labelled inputs require.
void append(SecretBytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
void append(SecretBytes& out, std::string_view s) { append(out, crypto::as_bytes(s)); }

// LabeledExtract(salt, label, ikm) = Extract(salt, "HPKE-v1" || suite || label || ikm).
crypto::Sha256Digest labeled_extract(ByteView suite, ByteView salt, std::string_view label, ByteView ikm) {
  // Held as SecretBytes because ikm can be secret, as the X25519 result is in kem_shared_secret.
  SecretBytes labeled;
  append(labeled, kVersionLabel);
  append(labeled, suite);
  append(labeled, label);
  append(labeled, ikm);
  return crypto::hkdf_sha256_extract(salt, labeled);
}

// LabeledExpand(prk, label, info, L) = Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite || label || info, L).
KwResult<SecretBytes> labeled_expand(ByteView suite, ByteView prk, std::string_view label, ByteView info,
                                     std::size_t length) {
  // The output length leads as two bytes, high byte first: 32 becomes 00 20 and 12 becomes 00 0c.
  // Asking for a different length therefore changes the whole output instead of just cutting it.
  SecretBytes labeled = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xff)};
  append(labeled, kVersionLabel);
  append(labeled, suite);
  append(labeled, label);
  append(labeled, info);
  auto out = crypto::hkdf_sha256_expand(prk, labeled, length);
  // An expansion failure is not the caller's fault, hence false.
  if (!out) return quarn::fail(KeyWrapError{false, out.error().message});
  return std::move(*out);
}

// Wipes a digest on leaving the scope, early error returns included. It holds a reference, so
// declare it after the digest: locals are destroyed in reverse order, and the digest is then still
// alive.
struct Wipe {
  crypto::Sha256Digest& d;
  ~Wipe() { crypto::secure_wipe(d.data(), d.size()); }
};

struct KeyAndNonce {
  SecretBytes key;
  SecretBytes nonce;
};

// KeySchedule for mode_base with an empty PSK; the first Seal uses the base nonce as it is.
QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // the context vector's copy as it grows
KwResult<KeyAndNonce> key_schedule(ByteView shared_secret) {
  // The PSK id is empty in base mode, but its hash still belongs in the context.
  const auto psk_id_hash = labeled_extract(kHpkeSuite, {}, "psk_id_hash", {});
  const auto info_hash = labeled_extract(kHpkeSuite, {}, "info_hash", crypto::as_bytes(kInfo));
  // The mode byte of mode_base. With the two 32-byte hashes the context is 65 bytes long.
  SecretBytes context = {0x00};
  append(context, psk_id_hash);
  append(context, info_hash);
  // The shared secret goes in as the salt and the empty PSK as the key material, not the other way
  // round.
  auto secret = labeled_extract(kHpkeSuite, shared_secret, "secret", {});
  Wipe wipe{secret};
  auto key = labeled_expand(kHpkeSuite, secret, "key", context, crypto::kAesGcmKeyBytes);
  if (!key) return quarn::fail(key.error());
  // Same secret and context as the key; only label and length set the two apart.
  auto nonce = labeled_expand(kHpkeSuite, secret, "base_nonce", context, crypto::kAesGcmNonceBytes);
  if (!nonce) return quarn::fail(nonce.error());
  return KeyAndNonce{std::move(*key), std::move(*nonce)};
}
QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END

// ExtractAndExpand(dh, enc || pkR).
KwResult<SecretBytes> kem_shared_secret(ByteView dh, ByteView enc, ByteView recipient_public) {
  auto prk = labeled_extract(kKemSuite, {}, "eae_prk", dh);
  Wipe wipe{prk};
  // Plain Bytes will do, since both halves are public. Binding them means that a different enc or
  // recipient key gives a different secret.
  crypto::Bytes context(enc.begin(), enc.end());
  context.insert(context.end(), recipient_public.begin(), recipient_public.end());
  return labeled_expand(kKemSuite, prk, "shared_secret", context, 32);
}

}  // namespace

// DeriveKeyPair of the same KEM, reduced to the private half. The same ikm gives the same secret.
KwResult<SecretBytes> hpke_derive_x25519_secret(ByteView ikm) {
  auto prk = labeled_extract(kKemSuite, {}, "dkp_prk", ikm);
  Wipe wipe{prk};
  return labeled_expand(kKemSuite, prk, "sk", {}, 32);
}

namespace {

// Encap with an ephemeral pair whose public half is already known.
KwResult<HpkeEncap> encap_from(ByteView ephemeral_secret, ByteView ephemeral_public, ByteView recipient_public) {
  // A failure is put down to the recipient's key, the input here that comes from outside.
  auto dh = crypto::x25519_derive(ephemeral_secret, recipient_public);
  if (!dh) return quarn::fail(detail::from_crypto("recipient_x25519_b64", dh.error()));
  auto ss = kem_shared_secret(*dh, ephemeral_public, recipient_public);
  if (!ss) return quarn::fail(ss.error());
  return HpkeEncap{crypto::Bytes(ephemeral_public.begin(), ephemeral_public.end()), std::move(*ss)};
}

// The two ephemeral halves must belong together; this is not checked here, and the recipient could
// not open the result otherwise. A 32-byte DEK gives 48 bytes with the GCM tag, so 80 in all.
KwResult<crypto::Bytes> seal_v1(ByteView dek, ByteView recipient_public, ByteView ephemeral_secret,
                                ByteView ephemeral_public) {
  auto encap = encap_from(ephemeral_secret, ephemeral_public, recipient_public);
  if (!encap) return quarn::fail(encap.error());
  auto ks = key_schedule(encap->shared_secret);
  if (!ks) return quarn::fail(ks.error());
  auto sealed = crypto::aes256gcm_seal(ks->key, ks->nonce, dek);
  if (!sealed) return quarn::fail(KeyWrapError{false, sealed.error().message});
  // enc can be moved out now, as the key schedule needed only the shared secret.
  crypto::Bytes out = std::move(encap->enc);
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

}  // namespace

KwResult<HpkeEncap> hpke_encap_with(ByteView ephemeral_secret, ByteView recipient_public) {
  auto enc = crypto::x25519_public_from_private(ephemeral_secret);
  if (!enc) return quarn::fail(detail::from_crypto("ephemeral X25519 secret", enc.error()));
  return encap_from(ephemeral_secret, *enc, recipient_public);
}

// Equal arguments give equal bytes. An ephemeral secret must not serve twice for one recipient, as
// that would repeat the AES-GCM key and nonce.
KwResult<crypto::Bytes> wrap_v1_with(ByteView dek, ByteView recipient_public, ByteView ephemeral_secret) {
  auto enc = crypto::x25519_public_from_private(ephemeral_secret);
  if (!enc) return quarn::fail(detail::from_crypto("ephemeral X25519 secret", enc.error()));
  return seal_v1(dek, recipient_public, ephemeral_secret, *enc);
}

// Both inputs are decoded before a key pair is generated. The pair is new on each call, so
// wrapping the same DEK twice gives different texts.
KwResult<std::string> wrap_dek_for_recipient_b64(std::string_view dek_b64, std::string_view recipient_x25519_b64) {
  auto dek = detail::decode_secret_b64("dek_b64", dek_b64, kDekBytes);
  if (!dek) return quarn::fail(dek.error());
  auto pk = detail::decode_x25519_public_b64("recipient_x25519_b64", recipient_x25519_b64);
  if (!pk) return quarn::fail(pk.error());
  auto eph = crypto::x25519_generate();
  if (!eph) return quarn::fail(KeyWrapError{false, eph.error().message});
  auto wrapped = seal_v1(*dek, *pk, eph->private_key, eph->public_key);
  if (!wrapped) return quarn::fail(wrapped.error());
  return crypto::base64_encode(*wrapped);
}

// method only prefixes the messages of a blob that does not open.
KwResult<SecretString> unwrap_dek_b64(std::string_view wrapped_b64, std::string_view x25519_secret_b64,
                                      std::string_view method) {
  // The required size leaves 32 bytes for enc and 48 for the ciphertext, which the slices below
  // rely on.
  auto wrapped = detail::decode_b64("wrapped_b64", wrapped_b64, kWrappedV1Bytes);
  if (!wrapped) return quarn::fail(wrapped.error());
  auto sk = detail::decode_secret_b64("x25519_secret_b64", x25519_secret_b64, 32);
  if (!sk) return quarn::fail(sk.error());
  const ByteView all(*wrapped);
  const ByteView enc = all.first(32);
  // The sender bound the recipient's public key into the secret, so it is computed again from the
  // private one.
  auto pk = crypto::x25519_public_from_private(*sk);
  if (!pk) return quarn::fail(detail::from_crypto("x25519_secret_b64", pk.error()));
  auto dh = crypto::x25519_derive(*sk, enc);
  // An enc of small order can only come from a damaged or forged blob: the same answer as a bad tag.
  if (!dh) return quarn::fail(caller(std::string(method) + ": " + std::string(crypto::kAesGcmOpenFailed)));
  auto ss = kem_shared_secret(*dh, enc, *pk);
  if (!ss) return quarn::fail(ss.error());
  auto ks = key_schedule(*ss);
  if (!ks) return quarn::fail(ks.error());
  auto dek = crypto::aes256gcm_open(ks->key, ks->nonce, all.subspan(32));
  // A wrong key and an altered blob both end here, since the tag check cannot tell them apart.
  if (!dek) return quarn::fail(caller(std::string(method) + ": " + std::string(crypto::kAesGcmOpenFailed)));
  return SecretString(crypto::base64_encode(*dek));
}

}  // namespace quarn::keywrap
