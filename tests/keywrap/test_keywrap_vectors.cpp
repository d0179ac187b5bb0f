// Pinned vectors of the key-wrapping formats (tests/keywrap/vectors.json, also read by the Python
// tests, which recompute them with an independent implementation).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "json/reader.hpp"
#include "keywrap/keywrap.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/ml_kem.hpp"
#include "quarn/crypto/x25519.hpp"

namespace quarn::keywrap {
namespace {

using crypto::Bytes;
using crypto::ByteView;

// Runs the wrapping and key-exchange calls on fixed secrets and compares what they produce, as hex
// or JSON text, with members of one vectors file. The file is parsed once, on first use, into a
// function-local static that the tests share. Each test builds its own Keys, so no test depends on
// another. Wrapped keys are also unwrapped again, which ties both directions to the same values.
const json::Value& vectors() {
  static const json::Value v = [] {
    std::ifstream in(QUARN_KEYWRAP_VECTORS);
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str()).value();
  }();
  return v;
}

// The name must be present and hold a string, because both results are dereferenced untested.
std::string text(std::string_view key) { return std::string(*vectors().get(key)->as_string()); }
Bytes hex(std::string_view key) { return crypto::hex_decode(text(key)).value(); }
std::string h(ByteView b) { return crypto::hex_encode(b); }
std::string b64(ByteView b) { return crypto::base64_encode(b); }

// Members are initialised in declaration order: pk_r is computed from sk_r and ek from seed, so
// each source must stay above the value derived from it.
struct Keys {
  crypto::SecretBytes sk_e = hpke_derive_x25519_secret(hex("ikmE")).value();
  crypto::SecretBytes sk_r = hpke_derive_x25519_secret(hex("ikmR")).value();
  Bytes pk_r = [this] {
    auto pk = crypto::x25519_public_from_private(sk_r).value();
    return Bytes(pk.begin(), pk.end());
  }();
  Bytes seed = hex("ml_kem_seed");
  Bytes ek = crypto::ml_kem_768_keypair_from_seed(seed).value().encapsulation_key;
  Bytes m = hex("ml_kem_message");
  // Hands over views of the ephemeral secret and the ML-KEM message, in that order; keep the Keys
  // object alive while the result is in use.
  FixedDraws draws() const { return FixedDraws{ByteView(sk_e), ByteView(m)}; }
};

TEST(KeyWrapVectors, DhkemMatchesTheRfc9180A1Values) {
  Keys k;
  EXPECT_EQ(h(k.sk_e), text("skEm"));
  EXPECT_EQ(h(k.sk_r), text("skRm"));
  EXPECT_EQ(h(k.pk_r), text("pkRm"));
  auto encap = hpke_encap_with(k.sk_e, k.pk_r).value();
  EXPECT_EQ(h(encap.enc), text("enc"));
  EXPECT_EQ(h(encap.shared_secret), text("shared_secret"));
}

TEST(KeyWrapVectors, V1WrapFromTheFixedEphemeralKey) {
  Keys k;
  auto wrapped = wrap_v1_with(hex("dek"), k.pk_r, k.sk_e).value();
  ASSERT_EQ(wrapped.size(), kWrappedV1Bytes);
  EXPECT_EQ(h(wrapped), text("v1_wrapped"));
  EXPECT_EQ(unwrap_dek_b64(b64(wrapped), b64(k.sk_r)).value().text, b64(hex("dek")));
}

TEST(KeyWrapVectors, MlKemValuesFromTheFixedSeedAndMessage) {
  Keys k;
  EXPECT_EQ(h(k.ek), text("ml_kem_ek"));
  // Encapsulation normally depends on a random message; passing m makes the ciphertext and shared
  // secret repeatable.
  auto encaps = crypto::ml_kem_768_encaps(k.ek, ByteView(k.m)).value();
  EXPECT_EQ(h(encaps.ciphertext), text("ml_kem_ct"));
  EXPECT_EQ(h(encaps.shared_secret), text("ml_kem_ss"));
}

TEST(KeyWrapVectors, V2WrapAndBothExchangesFromFixedDraws) {
  Keys k;
  auto v2 = wrap_dek_for_recipient_v2_b64(b64(hex("dek")), b64(k.pk_r), b64(k.ek), k.draws()).value();
  EXPECT_EQ(h(crypto::base64_decode(v2).value()), text("v2_wrapped"));
  // The ML-KEM half of the recipient's key is given as its seed, not as an expanded decapsulation
  // key.
  EXPECT_EQ(unwrap_dek_v2_b64(v2, b64(k.sk_r), b64(k.seed)).value().text, b64(hex("dek")));

  // Every call gets newly built draws, so the hybrid and classical exchanges start from the same
  // values as the wrap above.
  auto hybrid = initiate_hybrid_kex_b64(b64(k.pk_r), b64(k.ek), k.draws()).value();
  EXPECT_EQ(hybrid.text, text("hybrid_kex_json"));
  auto classical = initiate_classical_kex_b64(b64(k.pk_r), k.draws()).value();
  EXPECT_EQ(classical.text, text("classical_kex_json"));
}

}  // namespace
}  // namespace quarn::keywrap
