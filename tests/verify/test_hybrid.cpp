// Hybrid verification, its policies and its error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/verify/hybrid.hpp"

namespace crypto = quarn::crypto;
namespace verify = quarn::verify;
using verify::Duration;
using verify::HybridOutcome;
using verify::HybridVerifyError;

namespace {

// One message with its signatures and keys in base64. The last member is a genuine ML-DSA
// signature, but over the message without the Ed25519 signature appended, so it must be refused.
struct Signed {
  std::string msg = "canonical bytes";
  std::string ed_sig, ed_pub, pq_sig, pq_pub, pq_sig_over_msg_only;
};

const Signed& fixture() {
  static const Signed s = [] {
    Signed s;
    // Parentheses matter here: they give 32 bytes of value 7, where braces would give a vector of
    // two bytes.
    std::vector<std::uint8_t> seed(32, 7);
    auto ed_pub = crypto::ed25519_public_from_seed(seed);
    auto sig = crypto::ed25519_sign(seed, crypto::as_bytes(s.msg));
    std::vector<std::uint8_t> pq_seed(32, 9);
    auto pq = crypto::mldsa65_keypair_from_seed(pq_seed);
    std::vector<std::uint8_t> second(s.msg.begin(), s.msg.end());
    // The raw signature bytes are appended before the second signing, since the verifier rebuilds
    // the same sequence from the decoded signature.
    second.insert(second.end(), sig->begin(), sig->end());
    auto pq_sig = crypto::mldsa65_sign(pq->secret_key, second);
    auto pq_bad = crypto::mldsa65_sign(pq->secret_key, crypto::as_bytes(s.msg));
    s.ed_sig = crypto::base64_encode(*sig);
    s.ed_pub = crypto::base64_encode(*ed_pub);
    s.pq_sig = crypto::base64_encode(*pq_sig);
    s.pq_pub = crypto::base64_encode(pq->public_key);
    s.pq_sig_over_msg_only = crypto::base64_encode(*pq_bad);
    return s;
  }();
  return s;
}

// For texts that are meant to parse; tests of refused texts call parse_hybrid_policy themselves to
// read the error.
verify::HybridPolicy policy(std::string_view text, std::optional<double> window = std::nullopt) {
  auto p = verify::parse_hybrid_policy(text, window);
  EXPECT_TRUE(p.has_value()) << text;
  return *p;
}

// The Ed25519 key is fixed, and a test changes only the parts it is about. Leaving out the age
// means that no age is known, which differs from an age of 0.
auto run(const verify::HybridPolicy& p, std::optional<std::string_view> pq_sig, std::optional<std::string_view> pq_pub,
         std::optional<double> age = std::nullopt, std::string_view ed_sig = fixture().ed_sig,
         std::string_view msg = fixture().msg) {
  std::optional<Duration> d;
  if (age) d = Duration::from_secs_f64(*age);
  return verify::verify_hybrid(crypto::as_bytes(msg), ed_sig, pq_sig, fixture().ed_pub, pq_pub, p, d);
}

}  // namespace

TEST(HybridPolicy, Parsing) {
  EXPECT_TRUE(std::holds_alternative<verify::PolicyStrict>(policy("strict")));
  // The window is ignored by policies that do not use one, so even a negative value does no harm
  // here.
  EXPECT_TRUE(std::holds_alternative<verify::PolicyEd25519Fallback>(policy("ed25519_fallback", -1.0)));
  auto sf = policy("soft_freshness", 1.5);
  EXPECT_EQ(std::get<verify::PolicySoftFreshness>(sf).window, (Duration{1, 500'000'000}));
  // Negative zero is not below zero, so it is accepted as an empty window.
  EXPECT_EQ(std::get<verify::PolicySoftFreshness>(policy("soft_freshness", -0.0)).window, Duration{});

  EXPECT_EQ(verify::parse_hybrid_policy("soft_freshness", std::nullopt).error(),
            "soft_freshness policy requires soft_freshness_window_seconds");
  for (double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(verify::parse_hybrid_policy("soft_freshness", bad).error(),
              "soft_freshness_window_seconds must be a non-negative finite float");
  }
  // Policy names are case-sensitive. The refused name is quoted in the message, with quotes,
  // backslashes and newlines escaped, as the next check shows.
  EXPECT_EQ(verify::parse_hybrid_policy("Strict", std::nullopt).error(),
            "unknown policy \"Strict\" (expected strict / ed25519_fallback / soft_freshness)");
  EXPECT_EQ(verify::parse_hybrid_policy("a\"b\\\n", std::nullopt).error(),
            "unknown policy \"a\\\"b\\\\\\n\" (expected strict / ed25519_fallback / soft_freshness)");
  // The value is finite and positive but above 2^64, about 1.845e19, so the whole seconds do not
  // fit.
  EXPECT_FALSE(verify::parse_hybrid_policy("soft_freshness", 1.9e19).has_value());
}

TEST(HybridDuration, RoundingAndDisplay) {
  EXPECT_EQ(Duration::from_secs_f64(59.999), (Duration{59, 999'000'000}));
  // A tenth of a nanosecond rounds down to zero and is not an error.
  EXPECT_EQ(Duration::from_secs_f64(1e-10), (Duration{0, 0}));
  // 1/1024 s is exactly 976562.5 ns and 3/1024 s exactly 2929687.5 ns: ties go to the even neighbour.
  EXPECT_EQ(Duration::from_secs_f64(1.0 / 1024), (Duration{0, 976'562}));
  EXPECT_EQ(Duration::from_secs_f64(3.0 / 1024), (Duration{0, 2'929'688}));
  EXPECT_FALSE(Duration::from_secs_f64(-1).has_value());
  // Exactly 2^64 is the first value refused. The largest double below it, 2^64 - 2048, is accepted
  // further down with no nanoseconds.
  EXPECT_FALSE(Duration::from_secs_f64(18446744073709551616.0).has_value());
  EXPECT_FALSE(Duration::from_secs_f64(1e30).has_value());
  EXPECT_EQ(Duration::from_secs_f64(18446744073709549568.0), (Duration{18446744073709549568u, 0}));
  struct Case {
    Duration d;
    const char* text;
  };
  // The unit is the largest one that gives a non-zero whole part, and trailing zeros of the
  // fraction are dropped: 12500 ns is 12.5 microseconds. Nothing is rounded away, so one second
  // and one nanosecond shows nine decimals. Zero is written in nanoseconds.
  const Case cases[] = {{{60, 0}, "60s"},         {{1, 500'000'000}, "1.5s"}, {{0, 250'000'000}, "250ms"},
                        {{0, 12'500}, "12.5\u00b5s"}, {{0, 7}, "7ns"},          {{0, 0}, "0ns"},
                        {{1, 1}, "1.000000001s"}};
  for (const auto& c : cases) EXPECT_EQ(verify::format_duration(c.d), c.text);
}

TEST(HybridVerify, OutcomesByPolicy) {
  const auto& f = fixture();
  auto r = run(policy("strict"), f.pq_sig, f.pq_pub);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->text(), "hybrid_verified");

  r = run(policy("ed25519_fallback"), std::nullopt, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text(), "ed25519_fallback");

  // The age is one millisecond inside the 60 s window, and the outcome must carry it unrounded.
  r = run(policy("soft_freshness", 60), std::nullopt, std::nullopt, 59.999);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text(), "ed25519_hybrid_pending");
  EXPECT_EQ(r->row_age, (Duration{59, 999'000'000}));
}

TEST(HybridVerify, Refusals) {
  const auto& f = fixture();
  struct Case {
    const char* name;
    quarn::Result<HybridOutcome, HybridVerifyError> r;
    const char* token;
    // Left empty where only the token matters; the loop at the end then skips the text comparison.
    std::string display;
  };
  std::string wrong_sig = f.ed_sig;
  // Swapping one base64 letter for another keeps the text decodable and 64 bytes long. The refusal
  // then comes from the signature check and not from decoding or the length.
  wrong_sig[0] = wrong_sig[0] == 'A' ? 'B' : 'A';
  const std::string b64_63 = crypto::base64_encode(std::vector<std::uint8_t>(63, 1));
  const std::string pub_1951 = crypto::base64_encode(std::vector<std::uint8_t>(1951, 1));
  // Sixty-four bytes encode to 88 characters ending in two padding signs; without them the text
  // must be refused, although the bytes could still be worked out.
  std::string unpadded = f.ed_sig;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // The cases also pin the order of the checks. Pairing comes before decoding, as the undecodable
  // Ed25519 text in the first case shows. The Ed25519 signature is checked before the policy, so a
  // bad one on a pending row gives a crypto error. An age must be strictly below the window: 60 s
  // at a window of 60 s is refused, and a window of 0 refuses even age 0. An empty ML-DSA
  // signature is present with length 0, not absent.
  const Case cases[] = {
      {"pairing before decoding", run(policy("strict"), f.pq_sig, std::nullopt, std::nullopt, "not base64!"),
       "verify_hybrid_pqc_fields_mismatch", "PQC signature without pubkey (or vice versa) \u2014 both required"},
      {"pairing reverse", run(policy("strict"), std::nullopt, f.pq_pub), "verify_hybrid_pqc_fields_mismatch", ""},
      {"unpadded", run(policy("strict"), std::nullopt, std::nullopt, std::nullopt, unpadded), "verify_hybrid_base64",
       ""},
      {"63 bytes", run(policy("strict"), std::nullopt, std::nullopt, std::nullopt, b64_63),
       "verify_hybrid_invalid_length", "invalid length for ed25519_sig: got 63, expected 64"},
      {"strict pending", run(policy("strict"), std::nullopt, std::nullopt), "verify_hybrid_pending_rejected",
       "hybrid-pending row rejected by Strict policy"},
      {"strict pending bad sig", run(policy("strict"), std::nullopt, std::nullopt, std::nullopt, wrong_sig),
       "verify_hybrid_crypto", ""},
      {"soft at window", run(policy("soft_freshness", 60), std::nullopt, std::nullopt, 60.0),
       "verify_hybrid_soft_freshness_expired",
       "hybrid-pending row rejected by SoftFreshness (row_age Some(60s), window 60s)"},
      {"soft no age", run(policy("soft_freshness", 60), std::nullopt, std::nullopt),
       "verify_hybrid_soft_freshness_expired", "hybrid-pending row rejected by SoftFreshness (row_age None, window 60s)"},
      {"soft window 0", run(policy("soft_freshness", 0), std::nullopt, std::nullopt, 0.0),
       "verify_hybrid_soft_freshness_expired", ""},
      {"pq over message alone", run(policy("strict"), f.pq_sig_over_msg_only, f.pq_pub), "verify_hybrid_crypto",
       "crypto: PQC signature verification failed: MlDsa65"},
      {"pq key 1951", run(policy("strict"), f.pq_sig, pub_1951), "verify_hybrid_invalid_length",
       "invalid length for ml_dsa_65_pubkey: got 1951, expected 1952"},
      {"empty pq sig", run(policy("strict"), "", f.pq_pub), "verify_hybrid_invalid_length",
       "invalid length for ml_dsa_65_sig: got 0, expected 3309"},
      {"classical half wrong in full hybrid", run(policy("strict"), f.pq_sig, f.pq_pub, std::nullopt, wrong_sig),
       "verify_hybrid_crypto", ""},
      {"other message", run(policy("ed25519_fallback"), std::nullopt, std::nullopt, std::nullopt, f.ed_sig, "other"),
       "verify_hybrid_crypto", "crypto: ed25519 signature mismatch"},
  };
  for (const auto& c : cases) {
    // Stops the test at once, because the lines below read the error, which exists only on a
    // refusal.
    ASSERT_FALSE(c.r.has_value()) << c.name;
    EXPECT_EQ(c.r.error().token(), c.token) << c.name;
    if (!c.display.empty()) {
      EXPECT_EQ(c.r.error().display(), c.display) << c.name;
    }
  }
}

TEST(HybridSignatureVerify, KindAndAlgorithms) {
  const auto& f = fixture();
  verify::HybridSignature sig;
  sig.crypto_kind = verify::kCryptoKindQrn1;
  // This entry point takes raw bytes, so the base64 texts of the fixture are decoded first.
  sig.classical.signature = *crypto::base64_decode(f.ed_sig);
  sig.classical.public_key = *crypto::base64_decode(f.ed_pub);
  sig.pqc.signature = *crypto::base64_decode(f.pq_sig);
  sig.pqc.public_key = *crypto::base64_decode(f.pq_pub);
  EXPECT_TRUE(verify::hybrid_signature_verify(verify::kCryptoKindQrn1, crypto::as_bytes(f.msg), sig).has_value());
  // With no expected kind given, the kind comparison is left out and the signatures alone decide.
  EXPECT_TRUE(verify::hybrid_signature_verify(std::nullopt, crypto::as_bytes(f.msg), sig).has_value());

  auto other = sig;
  // Both signatures are still valid here, so only the kind can cause the refusal. The message
  // gives the expected kind first and the one carried by the signature second.
  other.crypto_kind = {'X', 'Y', 'Z', '1'};
  auto r = verify::hybrid_signature_verify(verify::kCryptoKindQrn1, crypto::as_bytes(f.msg), other);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Crypto kind mismatch: expected QRN1, got XYZ1");

  // Bytes tagged with another algorithm are never checked as Ed25519 / ML-DSA-65.
  other = sig;
  other.classical.algorithm = verify::ClassicalAlgorithm::EcdsaP256;
  r = verify::hybrid_signature_verify(std::nullopt, crypto::as_bytes(f.msg), other);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Classical signature verification failed: EcdsaP256");

  // Starting again from the good signature keeps the earlier change of algorithm from hiding the
  // length error.
  other = sig;
  other.classical.public_key.resize(31);
  r = verify::hybrid_signature_verify(std::nullopt, crypto::as_bytes(f.msg), other);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Invalid public key: Ed25519 public key must be 32 bytes, got 31");
}
