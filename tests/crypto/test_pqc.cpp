/*
 * Exercises the post-quantum signature ML-DSA-65 and the key encapsulation ML-KEM-768. Both expand
 * a key pair from a seed, which makes keys reproducible and lets them be compared byte for byte
 * with vectors. The local tests cover round trips, tampering and error texts; the Wycheproof ones
 * then replay files of vectors. Two kinds of refusal are kept apart: input of the wrong size or
 * form is an error, while well-formed input that has been altered gives false for a signature and
 * a different secret for a ciphertext.
 */
#include <gtest/gtest.h>

#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/crypto/ml_kem.hpp"
#include "wycheproof.hpp"

using namespace quarn::crypto;

namespace {

Bytes str(std::string_view s) { return to_bytes(as_bytes(s)); }

Bytes ctx_of(const wycheproof::Value& t) {
  // The field is optional in the vectors, and a missing one is run as the empty context.
  const auto* c = t.find("ctx");
  return c == nullptr ? Bytes{} : c->hex();
}

TEST(MlDsa65, KeyPairFromSeedIsDeterministic) {
  const Bytes seed(32, 0x2a);
  auto a = mldsa65_keypair_from_seed(seed);
  auto b = mldsa65_keypair_from_seed(seed);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->public_key.size(), 1952u);
  EXPECT_EQ(a->secret_key.size(), 4032u);
  EXPECT_EQ(a->public_key, b->public_key);
  EXPECT_EQ(a->secret_key, b->secret_key);
  // A different seed must give a different key, which rules out an expansion that ignores its
  // input.
  auto other = mldsa65_keypair_from_seed(Bytes(32, 0x2b));
  ASSERT_TRUE(other);
  EXPECT_NE(other->public_key, a->public_key);
}

TEST(MlDsa65, SignVerifyDeterministicAndTamperRefused) {
  auto kp = mldsa65_keypair_from_seed(Bytes(32, 7));
  ASSERT_TRUE(kp);
  const auto msg = str("signed bytes");
  auto s1 = mldsa65_sign(kp->secret_key, msg);
  auto s2 = mldsa65_sign(kp->secret_key, msg);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->size(), 3309u);
  // Signing draws no fresh randomness, so the same key and message repeat the same bytes. The
  // vector test below relies on this to compare signatures exactly.
  EXPECT_EQ(*s1, *s2);
  EXPECT_TRUE(*verify_ml_dsa_65(kp->public_key, msg, *s1));
  // A failed verification is a value of false, not an error, so the result can be dereferenced
  // here.
  EXPECT_FALSE(*verify_ml_dsa_65(kp->public_key, str("signed bytez"), *s1));
  // The signature was made with an empty context; verifying under another one must fail although
  // message and key are right.
  EXPECT_FALSE(*verify_ml_dsa_65(kp->public_key, msg, *s1, str("ctx")));
  // The signature is a 48-byte challenge hash, 3200 bytes of response and 61 bytes of hints.
  // Offset 0 falls in the hash, 100 and 2000 in the response, and 3308 is the last hint byte.
  for (std::size_t i : {0u, 100u, 2000u, 3308u}) {
    Bytes bad = *s1;
    bad[i] ^= 0x01;
    EXPECT_FALSE(*verify_ml_dsa_65(kp->public_key, msg, bad)) << i;
  }
  Bytes bad_pk = kp->public_key;
  // The first 32 bytes of the key are the matrix seed, so byte 40 alters the encoded vector behind
  // it. The length stays right, hence false and not an error.
  bad_pk[40] ^= 0x01;
  EXPECT_FALSE(*verify_ml_dsa_65(bad_pk, msg, *s1));
}

TEST(MlDsa65, Generate) {
  auto g = mldsa65_generate();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->seed.size(), 32u);
  // The seed returned must be the one behind the pair, since expanding it again has to give the
  // same public key.
  EXPECT_EQ(mldsa65_keypair_from_seed(g->seed)->public_key, g->key_pair.public_key);
}

TEST(MlDsa65, Texts) {
  EXPECT_EQ(mldsa65_keypair_from_seed(Bytes(31, 0)).error().message,
            "Invalid private key: ML-DSA-65 seed must be 32 bytes, got 31");
  // One argument at a time has a wrong length, so the expected text does not depend on which
  // length is checked first.
  EXPECT_EQ(verify_ml_dsa_65(Bytes(1951, 0), {}, Bytes(3309, 0)).error().message,
            "Invalid public key: ML-DSA-65: public key must be 1952 bytes, got 1951");
  EXPECT_EQ(verify_ml_dsa_65(Bytes(1952, 0), {}, Bytes(3308, 0)).error().message,
            "Invalid signature: ML-DSA-65: signature must be 3309 bytes, got 3308");
}

TEST(MlDsa65, WycheproofSignFromSeed) {
  const auto root = wycheproof::load("mldsa_65_sign_seed_test.json");
  std::size_t signed_count = 0;
  wycheproof::for_each_test(root, [&](const auto& group, const auto& t) {
    const bool valid = t["result"].str() == "valid";
    auto kp = mldsa65_keypair_from_seed(group["privateSeed"].hex());
    // A seed that cannot be expanded is acceptable only in a vector marked invalid.
    if (!kp) {
      EXPECT_FALSE(valid);
      return;
    }
    EXPECT_EQ(hex_encode(kp->public_key), group["publicKey"].str());
    // Cases given only as mu, or signed with fresh randomness, are outside the deterministic API.
    if (t.find("msg") == nullptr || t.find("rnd") != nullptr) return;
    auto sig = mldsa65_sign(kp->secret_key, t["msg"].hex(), ctx_of(t));
    // The key was good here, so the refusal has to come from signing itself.
    if (!valid) {
      EXPECT_FALSE(sig);
      return;
    }
    ASSERT_TRUE(sig);
    EXPECT_EQ(hex_encode(*sig), t["sig"].str());
    EXPECT_TRUE(*verify_ml_dsa_65(kp->public_key, t["msg"].hex(), *sig, ctx_of(t)));
    // Skipped and refused vectors are not counted, so the total at the end shows that enough of
    // them really reached signing.
    ++signed_count;
  });
  EXPECT_GT(signed_count, 80u);
}

TEST(MlDsa65, WycheproofVerify) {
  const auto root = wycheproof::load("mldsa_65_verify_test.json");
  std::size_t n = wycheproof::for_each_test(root, [](const auto& group, const auto& t) {
    auto r = verify_ml_dsa_65(group["publicKey"].hex(), t["msg"].hex(), t["sig"].hex(), ctx_of(t));
    // value_or(false) treats an error and a false answer alike, because an invalid vector may be
    // malformed or merely wrong.
    EXPECT_EQ(r.value_or(false), t["result"].str() == "valid");
  });
  EXPECT_EQ(n, 210u);
}

TEST(MlKem768, SizesRoundTripAndImplicitRejection) {
  auto kp = ml_kem_768_generate();
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->seed.size(), 64u);
  EXPECT_EQ(kp->encapsulation_key.size(), 1184u);
  auto expanded = ml_kem_768_keypair_from_seed(kp->seed);
  ASSERT_TRUE(expanded);
  EXPECT_EQ(expanded->encapsulation_key, kp->encapsulation_key);
  EXPECT_EQ(expanded->decapsulation_key.size(), 2400u);

  auto enc = ml_kem_768_encaps(kp->encapsulation_key);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->ciphertext.size(), 1088u);
  EXPECT_EQ(enc->shared_secret.size(), 32u);
  // The seed and the expanded key are two forms of one private key and must recover the same
  // secret.
  EXPECT_EQ(*ml_kem_768_decaps_with_seed(kp->seed, enc->ciphertext), enc->shared_secret);
  EXPECT_EQ(*ml_kem_768_decaps(expanded->decapsulation_key, enc->ciphertext), enc->shared_secret);

  Bytes tampered = enc->ciphertext;
  tampered[10] ^= 0x01;
  auto other = ml_kem_768_decaps_with_seed(kp->seed, tampered);
  ASSERT_TRUE(other);  // implicit rejection: a pseudo-random secret, not an error
  EXPECT_NE(*other, enc->shared_secret);
}

TEST(MlKem768, EncapsWithGivenMessageIsDeterministic) {
  const Bytes seed(64, 0x33);
  auto key = ml_kem_768_keypair_from_seed(seed);
  ASSERT_TRUE(key);
  const Bytes m(32, 0x42);
  // Encapsulation normally draws this message at random; supplying it fixes both the ciphertext
  // and the secret.
  auto a = ml_kem_768_encaps(key->encapsulation_key, ByteView(m));
  auto b = ml_kem_768_encaps(key->encapsulation_key, ByteView(m));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ciphertext, b->ciphertext);
  EXPECT_EQ(a->shared_secret, b->shared_secret);
}

TEST(MlKem768, Refusals) {
  EXPECT_EQ(ml_kem_768_keypair_from_seed(Bytes(63, 0)).error().message,
            "Invalid private key: ML-KEM-768 seed must be 64 bytes, got 63");
  EXPECT_EQ(ml_kem_768_encaps(Bytes(1183, 0)).error().kind, CryptoErrorKind::InvalidPublicKey);
  // Every coefficient 0xfff is above q.
  EXPECT_EQ(ml_kem_768_encaps(Bytes(1184, 0xff)).error().message,
            "Invalid public key: ML-KEM-768: encapsulation key has a coefficient not below q");
  auto key = ml_kem_768_keypair_from_seed(Bytes(64, 1));
  ASSERT_TRUE(key);
  EXPECT_EQ(ml_kem_768_decaps(key->decapsulation_key, Bytes(1087, 0)).error().kind, CryptoErrorKind::Decapsulation);
  SecretBytes broken = key->decapsulation_key;
  // The expanded key holds 1152 bytes of secret vector, then the 1184-byte encapsulation key, its
  // hash and the rejection value. Offset 1157 is therefore byte 5 of the encapsulation key.
  broken[1152 + 5] ^= 0x01;  // ek inside dk no longer matches its stored hash
  EXPECT_EQ(ml_kem_768_decaps(broken, Bytes(1088, 0)).error().message,
            "Invalid private key: ML-KEM-768: decapsulation key fails its hash check");
}

TEST(MlKem768, WycheproofKeygenFromSeed) {
  const auto root = wycheproof::load("mlkem_768_keygen_seed_test.json");
  std::size_t n = wycheproof::for_each_test(root, [](const auto&, const auto& t) {
    auto key = ml_kem_768_keypair_from_seed(t["seed"].hex());
    ASSERT_TRUE(key);
    EXPECT_EQ(hex_encode(key->encapsulation_key), t["ek"].str());
    EXPECT_EQ(hex_encode(key->decapsulation_key), t["dk"].str());
  });
  EXPECT_EQ(n, 100u);
}

TEST(MlKem768, WycheproofDecaps) {
  const auto root = wycheproof::load("mlkem_768_test.json");
  std::size_t n = wycheproof::for_each_test(root, [](const auto&, const auto& t) {
    const auto seed = t["seed"].hex();
    auto key = ml_kem_768_keypair_from_seed(seed);
    auto shared = ml_kem_768_decaps_with_seed(seed, t["c"].hex());
    if (t["result"].str() != "valid") {
      // Either the seed or the ciphertext may be the bad part, so it is enough that one of the two
      // steps fails.
      EXPECT_FALSE(key && shared);
      return;
    }
    ASSERT_TRUE(key && shared);
    // Some vectors carry no encapsulation key, and for those the shared secret alone is compared.
    if (t.find("ek") != nullptr) {
      EXPECT_EQ(hex_encode(key->encapsulation_key), t["ek"].str());
    }
    EXPECT_EQ(hex_encode(*shared), t["K"].str());
  });
  EXPECT_EQ(n, 193u);
}

TEST(MlKem768, WycheproofEncaps) {
  const auto root = wycheproof::load("mlkem_768_encaps_test.json");
  std::size_t n = wycheproof::for_each_test(root, [](const auto&, const auto& t) {
    const auto m = t["m"].hex();
    // Using the vector's own message makes the output repeatable, so ciphertext and secret can be
    // compared exactly.
    auto enc = ml_kem_768_encaps(t["ek"].hex(), ByteView(m));
    if (t["result"].str() != "valid") {
      EXPECT_FALSE(enc);
      return;
    }
    ASSERT_TRUE(enc);
    EXPECT_EQ(hex_encode(enc->ciphertext), t["c"].str());
    EXPECT_EQ(hex_encode(enc->shared_secret), t["K"].str());
  });
  EXPECT_EQ(n, 265u);
}

}  // namespace
