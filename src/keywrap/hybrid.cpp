// The hybrid combiner (ML-KEM-768 beside X25519, HKDF-SHA256), v2 DEK wrapping and the two
// one-pass key exchanges.
//
//   PRK = HKDF-Extract(salt = label, ss_M || ss_X || ct_X || pk_X)    (hybrid)
//   PRK = HKDF-Extract(salt = label, ss_X || ct_X || pk_X)            (classical)
// ct_X is the ephemeral X25519 public key, pk_X the recipient's. v2 takes key || nonce from
// HKDF-Expand(PRK, "aead", 44); the exchanges take the secret from HKDF-Expand(PRK, "secret", 32).
#include <cstdint>

#include "keywrap/handshake.hpp"
#include "keywrap/inputs.hpp"
#include "quarn/crypto/aead.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/crypto/ml_kem.hpp"
#include "quarn/crypto/x25519.hpp"

namespace quarn::keywrap {
namespace {

using crypto::Bytes;
using crypto::ByteView;
using crypto::SecretBytes;
using detail::caller;

// The labels are the HKDF salt, so each use gets its own PRK even from equal shared secrets. Both
// sides must use the same text: a changed v2 label leaves existing wraps unopenable, and a changed
// exchange label makes the two sides derive different secrets.
constexpr std::string_view kWrapV2Label = "quarn-dek-wrap-v2";
constexpr std::string_view kKexHybridLabel = "quarn-kex-hybrid-v1";
constexpr std::string_view kKexClassicalLabel = "quarn-kex-classical-v1";
// Only decode_handshake compares against this. The initiators write the digit 1 straight into
// their JSON text, so a new value has to be changed there as well.
constexpr std::uint64_t kHandshakeVersion = 1;

// For failures that are not put down to an argument; unlike from_crypto, the message gets no
// argument name in front.
KeyWrapError system(const crypto::CryptoError& e) { return KeyWrapError{false, e.message}; }

void append(SecretBytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// Expand(Extract(label, ss_M || ss_X || ct_X || pk_X), info, length); ss_M empty for the classical form.
KwResult<SecretBytes> combine(std::string_view label, ByteView ss_m, ByteView ss_x, ByteView ct_x, ByteView pk_x,
                              std::string_view info, std::size_t length) {
  SecretBytes ikm;
  // Reserved at full size so that the appends never move the secrets to a new buffer: 4 x 32 = 128
  // bytes in the hybrid form, 96 when ss_M is empty. The parts carry no length prefixes, so their
  // fixed sizes and this order are what both sides must agree on.
  ikm.reserve(ss_m.size() + ss_x.size() + ct_x.size() + pk_x.size());
  append(ikm, ss_m);
  append(ikm, ss_x);
  append(ikm, ct_x);
  append(ikm, pk_x);
  auto prk = crypto::hkdf_sha256_extract(crypto::as_bytes(label), ikm);
  auto out = crypto::hkdf_sha256_expand(prk, crypto::as_bytes(info), length);
  // Wiped before the expand result is looked at, so that the failure path leaves no PRK behind
  // either.
  crypto::secure_wipe(prk.data(), prk.size());
  if (!out) return quarn::fail(system(out.error()));
  return std::move(*out);
}

// The sender's half: an ephemeral X25519 pair against pk_X and, when ek is given, an ML-KEM-768
// encapsulation. The encapsulation runs first: its key check is the last input check.
struct SenderHalf {
  // Stays empty, like ss_m, when no ek is given.
  Bytes ct_m;
  SecretBytes ss_m;
  Bytes ct_x;
  SecretBytes ss_x;
};

// pk_arg and ek_arg serve only the error texts; ek_arg is not read when ek is absent, so the
// classical caller passes an empty one.
KwResult<SenderHalf> sender_half(std::string_view pk_arg, ByteView pk_x, std::string_view ek_arg,
                                 std::optional<ByteView> ek, const FixedDraws& draws) {
  SenderHalf out;
  if (ek) {
    auto encaps = crypto::ml_kem_768_encaps(*ek, draws.ml_kem_message);
    if (!encaps) return quarn::fail(detail::from_crypto(ek_arg, encaps.error()));
    out.ct_m = std::move(encaps->ciphertext);
    out.ss_m = std::move(encaps->shared_secret);
  }
  crypto::X25519KeyPair eph;
  // A fixed secret comes without its public key, which must be computed because it is sent as ct_X
  // and also enters the PRK. A failure on either branch counts as the system's.
  if (draws.ephemeral_x25519_secret) {
    eph.private_key = crypto::to_secret(*draws.ephemeral_x25519_secret);
    auto pub = crypto::x25519_public_from_private(eph.private_key);
    if (!pub) return quarn::fail(system(pub.error()));
    eph.public_key = *pub;
  } else {
    auto pair = crypto::x25519_generate();
    if (!pair) return quarn::fail(system(pair.error()));
    eph = std::move(*pair);
  }
  auto ss_x = crypto::x25519_derive(eph.private_key, pk_x);
  // A refused agreement is put down to the peer's key, hence pk_arg.
  if (!ss_x) return quarn::fail(detail::from_crypto(pk_arg, ss_x.error()));
  out.ct_x = Bytes(eph.public_key.begin(), eph.public_key.end());
  out.ss_x = std::move(*ss_x);
  return out;
}

// The recipient's half: ss_X = X25519(sk, ct_X) and pk_X; ss_M from the seed when a ciphertext is given.
struct RecipientHalf {
  // Filled only when both a seed and a ciphertext were given.
  SecretBytes ss_m;
  SecretBytes ss_x;
  Bytes pk_x;
};

// pk_X is recomputed from the secret because neither the wrap nor the handshake carries it; it has
// to equal the key the sender used, or the two PRKs differ. The failure argument is the complete
// message for a failed agreement, since the unwrap and the responders report that case with
// different texts.
KwResult<RecipientHalf> recipient_half(ByteView sk, ByteView ct_x, std::optional<ByteView> seed,
                                       std::optional<ByteView> ct_m, std::string_view failure) {
  RecipientHalf out;
  auto pk = crypto::x25519_public_from_private(sk);
  if (!pk) return quarn::fail(detail::from_crypto("x25519_secret_b64", pk.error()));
  out.pk_x = Bytes(pk->begin(), pk->end());
  auto ss_x = crypto::x25519_derive(sk, ct_x);
  if (!ss_x) return quarn::fail(caller(std::string(failure)));
  out.ss_x = std::move(*ss_x);
  // ML-KEM answers an altered ciphertext of the right length with a different secret, not with an
  // error, so success here does not prove that ct_M arrived intact.
  if (seed && ct_m) {
    auto ss_m = crypto::ml_kem_768_decaps_with_seed(*seed, *ct_m);
    if (!ss_m) return quarn::fail(detail::from_crypto("ml_kem_768_seed_b64", ss_m.error()));
    out.ss_m = std::move(*ss_m);
  }
  return out;
}

// The unwrap uses this one text for a failed key agreement and for a failed tag, so the message
// does not tell the two apart.
std::string open_failed(std::string_view method) {
  return std::string(method) + ": " + std::string(crypto::kAesGcmOpenFailed);
}

// {"message": <message>, "shared_secret_b64": "<secret>"}; Base64 needs no JSON escaping.
SecretString initiation_json(const std::string& message, ByteView secret) {
  std::string out;
  // The fixed text takes 11 + 22 + 2 = 35 characters and the Base64 of a 32-byte secret 44,
  // together 79, so 80 extra characters keep the buffer from being reallocated once the secret is
  // in it. A longer secret or member name needs a larger reserve, or an unwiped copy could stay
  // behind.
  out.reserve(message.size() + 80);
  out.append("{\"message\":").append(message).append(",\"shared_secret_b64\":\"");
  crypto::append_base64(out, secret);
  out.append("\"}");
  return SecretString(std::move(out));
}

// The version is compared after the whole record has been read, so a message with unknown members
// fails with the reader's text whatever its version. A well-formed hybrid message with version 2
// gives "HybridHandshakeMsgB64 decode: unsupported version 2".
template <class Msg>
KwResult<Msg> decode_handshake(std::string_view name, std::string_view text) {
  auto msg = detail::decode_record<Msg>(name, text);
  if (!msg) return msg;
  if (msg->version != kHandshakeVersion) {
    return quarn::fail(caller(std::string(name) + " decode: unsupported version " + std::to_string(msg->version)));
  }
  return msg;
}

}  // namespace

// With both draws fixed, the same recipient gives the same key and nonce every time, so one pair
// of draws must not serve for different DEKs.
KwResult<std::string> wrap_dek_for_recipient_v2_b64(std::string_view dek_b64, std::string_view recipient_x25519_b64,
                                                    std::string_view recipient_ml_kem_768_b64,
                                                    const FixedDraws& draws) {
  auto dek = detail::decode_secret_b64("dek_b64", dek_b64, kDekBytes);
  if (!dek) return quarn::fail(dek.error());
  auto pk = detail::decode_x25519_public_b64("recipient_x25519_b64", recipient_x25519_b64);
  if (!pk) return quarn::fail(pk.error());
  auto ek = detail::decode_b64("recipient_ml_kem_768_b64", recipient_ml_kem_768_b64, crypto::kMlKem768EncapsKeyBytes);
  if (!ek) return quarn::fail(ek.error());
  auto half = sender_half("recipient_x25519_b64", *pk, "recipient_ml_kem_768_b64", ByteView(*ek), draws);
  if (!half) return quarn::fail(half.error());
  auto kn = combine(kWrapV2Label, half->ss_m, half->ss_x, half->ct_x, *pk, "aead",
                    crypto::kAesGcmKeyBytes + crypto::kAesGcmNonceBytes);
  if (!kn) return quarn::fail(kn.error());
  const ByteView key_nonce(*kn);
  // The 44 derived bytes split into the key, 0 to 31, and the nonce, 32 to 43. The nonce is not
  // stored in the wrap because the recipient derives it again.
  auto sealed = crypto::aes256gcm_seal(key_nonce.first(32), key_nonce.subspan(32), *dek);
  if (!sealed) return quarn::fail(system(sealed.error()));
  // unwrap_dek_v2_b64 cuts this layout by offset: 1088 + 32 + 48 = 1168 bytes. ct_m can be moved
  // out here since combine does not take it and nothing reads it afterwards.
  Bytes out = std::move(half->ct_m);
  out.insert(out.end(), half->ct_x.begin(), half->ct_x.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return crypto::base64_encode(out);
}

KwResult<SecretString> unwrap_dek_v2_b64(std::string_view wrapped_b64, std::string_view x25519_secret_b64,
                                         std::string_view ml_kem_768_seed_b64) {
  constexpr std::string_view kMethod = "unwrap_dek_v2_b64";
  auto wrapped = detail::decode_b64("wrapped_b64", wrapped_b64, kWrappedV2Bytes);
  if (!wrapped) return quarn::fail(wrapped.error());
  auto sk = detail::decode_secret_b64("x25519_secret_b64", x25519_secret_b64, 32);
  if (!sk) return quarn::fail(sk.error());
  auto seed = detail::decode_secret_b64("ml_kem_768_seed_b64", ml_kem_768_seed_b64, crypto::kMlKem768SeedBytes);
  if (!seed) return quarn::fail(seed.error());
  const ByteView all(*wrapped);
  // decode_b64 has already enforced exactly 1168 bytes, so no cut can run past the end: ct_M is 0
  // to 1087, ct_X 1088 to 1119, and the sealed DEK with its 16-byte tag 1120 to 1167.
  const ByteView ct_m = all.first(crypto::kMlKem768CiphertextBytes);
  const ByteView ct_x = all.subspan(crypto::kMlKem768CiphertextBytes, 32);
  const ByteView sealed = all.subspan(crypto::kMlKem768CiphertextBytes + 32);
  auto half = recipient_half(*sk, ct_x, ByteView(*seed), ct_m, open_failed(kMethod));
  if (!half) return quarn::fail(half.error());
  auto kn = combine(kWrapV2Label, half->ss_m, half->ss_x, ct_x, half->pk_x, "aead",
                    crypto::kAesGcmKeyBytes + crypto::kAesGcmNonceBytes);
  if (!kn) return quarn::fail(kn.error());
  const ByteView key_nonce(*kn);
  auto dek = crypto::aes256gcm_open(key_nonce.first(32), key_nonce.subspan(32), sealed);
  // A wrong seed or an altered ct_M surfaces only here: decapsulation yields another secret, and
  // the key derived from it does not fit the tag.
  if (!dek) return quarn::fail(caller(open_failed(kMethod)));
  return SecretString(crypto::base64_encode(*dek));
}

KwResult<SecretString> initiate_hybrid_kex_b64(std::string_view peer_x25519_b64, std::string_view peer_ml_kem_768_b64,
                                               const FixedDraws& draws) {
  auto pk = detail::decode_x25519_public_b64("peer_x25519_b64", peer_x25519_b64);
  if (!pk) return quarn::fail(pk.error());
  auto ek = detail::decode_b64("peer_ml_kem_768_b64", peer_ml_kem_768_b64, crypto::kMlKem768EncapsKeyBytes);
  if (!ek) return quarn::fail(ek.error());
  auto half = sender_half("peer_x25519_b64", *pk, "peer_ml_kem_768_b64", ByteView(*ek), draws);
  if (!half) return quarn::fail(half.error());
  auto secret = combine(kKexHybridLabel, half->ss_m, half->ss_x, half->ct_x, *pk, "secret", 32);
  if (!secret) return quarn::fail(secret.error());
  // The member names must match those the HybridHandshakeMsgB64 record describes, because the
  // responder's reader refuses unknown ones.
  std::string message = "{\"version\":1,\"x25519_b64\":\"" + crypto::base64_encode(half->ct_x) +
                        "\",\"ml_kem_768_ciphertext_b64\":\"" + crypto::base64_encode(half->ct_m) + "\"}";
  return initiation_json(message, *secret);
}

// Mirrors the initiator with the same label, info and part order, but takes ct_X from the message
// and pk_X from its own secret. The message parts are decoded before the secrets, so a bad message
// is reported ahead of a bad key.
KwResult<SecretString> respond_hybrid_kex_b64(std::string_view message_json, std::string_view x25519_secret_b64,
                                              std::string_view ml_kem_768_seed_b64) {
  auto msg = decode_handshake<HybridHandshakeMsgB64>("HybridHandshakeMsgB64", message_json);
  if (!msg) return quarn::fail(msg.error());
  auto ct_x = detail::decode_x25519_public_b64("x25519_b64", msg->x25519_b64);
  if (!ct_x) return quarn::fail(ct_x.error());
  auto ct_m = detail::decode_b64("ml_kem_768_ciphertext_b64", msg->ml_kem_768_ciphertext_b64,
                                 crypto::kMlKem768CiphertextBytes);
  if (!ct_m) return quarn::fail(ct_m.error());
  auto sk = detail::decode_secret_b64("x25519_secret_b64", x25519_secret_b64, 32);
  if (!sk) return quarn::fail(sk.error());
  auto seed = detail::decode_secret_b64("ml_kem_768_seed_b64", ml_kem_768_seed_b64, crypto::kMlKem768SeedBytes);
  if (!seed) return quarn::fail(seed.error());
  // The decoder above has already refused the listed small-order points; the same wording is
  // reused for an agreement that fails all the same.
  auto half = recipient_half(*sk, *ct_x, ByteView(*seed), ByteView(*ct_m), "x25519_b64 decode: X25519 public key of small order");
  if (!half) return quarn::fail(half.error());
  auto secret = combine(kKexHybridLabel, half->ss_m, half->ss_x, *ct_x, half->pk_x, "secret", 32);
  if (!secret) return quarn::fail(secret.error());
  return SecretString(crypto::base64_encode(*secret));
}

KwResult<SecretString> initiate_classical_kex_b64(std::string_view peer_x25519_b64, const FixedDraws& draws) {
  auto pk = detail::decode_x25519_public_b64("peer_x25519_b64", peer_x25519_b64);
  if (!pk) return quarn::fail(pk.error());
  auto half = sender_half("peer_x25519_b64", *pk, {}, std::nullopt, draws);
  if (!half) return quarn::fail(half.error());
  // The empty ss_M shortens the input to ss_X || ct_X || pk_X, 96 bytes.
  auto secret = combine(kKexClassicalLabel, {}, half->ss_x, half->ct_x, *pk, "secret", 32);
  if (!secret) return quarn::fail(secret.error());
  std::string message = "{\"version\":1,\"x25519_b64\":\"" + crypto::base64_encode(half->ct_x) + "\"}";
  return initiation_json(message, *secret);
}

// A hybrid message is refused at the decode step, since its ciphertext member is unknown to the
// classical record. Without seed and ciphertext, recipient_half skips the ML-KEM step and leaves
// ss_m empty.
KwResult<SecretString> respond_classical_kex_b64(std::string_view message_json, std::string_view x25519_secret_b64) {
  auto msg = decode_handshake<ClassicalHandshakeMsgB64>("ClassicalHandshakeMsgB64", message_json);
  if (!msg) return quarn::fail(msg.error());
  auto ct_x = detail::decode_x25519_public_b64("x25519_b64", msg->x25519_b64);
  if (!ct_x) return quarn::fail(ct_x.error());
  auto sk = detail::decode_secret_b64("x25519_secret_b64", x25519_secret_b64, 32);
  if (!sk) return quarn::fail(sk.error());
  auto half = recipient_half(*sk, *ct_x, std::nullopt, std::nullopt, "x25519_b64 decode: X25519 public key of small order");
  if (!half) return quarn::fail(half.error());
  auto secret = combine(kKexClassicalLabel, {}, half->ss_x, *ct_x, half->pk_x, "secret", 32);
  if (!secret) return quarn::fail(secret.error());
  return SecretString(crypto::base64_encode(*secret));
}

}  // namespace quarn::keywrap
