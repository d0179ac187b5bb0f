// Hybrid verification through the key-directory seam, and the two canonical forms a signed record
// may have been signed over.
#include <gtest/gtest.h>

#include <map>

#include "json/reader.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/verify/canonical.hpp"
#include "quarn/verify/directory.hpp"
#include "quarn/verify/jcs.hpp"

namespace quarn::verify {
namespace {

// Fixed seeds give the same two key pairs on every run, so a failure can be repeated.
struct Signer {
  crypto::Bytes ed_seed = crypto::Bytes(32, 3);
  crypto::MlDsa65KeyPair pq = *crypto::mldsa65_keypair_from_seed(crypto::Bytes(32, 4));
  std::string ed_pub() const { return crypto::base64_encode(*crypto::ed25519_public_from_seed(ed_seed)); }
  std::string pq_pub() const { return crypto::base64_encode(pq.public_key); }
  // The ML-DSA half signs the message followed by the raw Ed25519 signature, not its base64 text,
  // so the Ed25519 signature has to be made first. For the message "m" the second signature covers
  // 1 + 64 = 65 bytes. Signing the message alone would break the binding between the halves, and
  // verification would refuse the pair.
  std::pair<std::string, std::string> sign(std::string_view msg) const {
    auto ed = *crypto::ed25519_sign(ed_seed, crypto::as_bytes(msg));
    crypto::Bytes bound(msg.begin(), msg.end());
    bound.insert(bound.end(), ed.begin(), ed.end());
    return {crypto::base64_encode(ed), crypto::base64_encode(*crypto::mldsa65_sign(pq.secret_key, bound))};
  }
};

const Signer& signer() {
  // Built on first use and then shared, so key generation from the seeds runs once for the whole
  // test program.
  static const Signer s;
  return s;
}

const json::Timestamp kNow{1'800'000'000, 0};

// The returned function owns its copy of the keys but only points to the counter, so the counter
// must outlive it. An id that is not in the map gives a successful result holding no key; a
// directory that fails gives an error instead, and the verifier reports the two differently.
KeyLookup map_lookup(std::map<std::string, DirectoryKey> keys, int* calls = nullptr) {
  return [keys = std::move(keys), calls](std::string_view id) -> Result<std::optional<DirectoryKey>, std::string> {
    // Counted before the search, so a miss counts as a lookup too.
    if (calls) ++*calls;
    auto it = keys.find(std::string(id));
    if (it == keys.end()) return std::optional<DirectoryKey>{};
    return std::optional<DirectoryKey>(it->second);
  };
}

DirectoryKey complete() { return {signer().ed_pub(), signer().pq_pub(), std::nullopt, false}; }
// The row lacks an ML-DSA key, which is what makes it hybrid-pending and leaves the decision to
// the policy.
DirectoryKey pending() { return {signer().ed_pub(), std::nullopt, std::nullopt, false}; }

// Crypto errors share the token verify_hybrid_crypto, so for them the display text is returned;
// otherwise an unknown key and a bad signature would look the same to the tests. Other refusals
// are told apart by their token alone.
std::string token_of(const Result<HybridOutcome, HybridVerifyError>& r) {
  return r ? std::string(r->text()) : (r.error().kind == HybridVerifyError::Kind::Crypto ? r.error().display()
                                                                                         : std::string(r.error().token()));
}

TEST(DirectoryVerify, UnknownKeyUnderEveryPolicyWhateverTheSignatures) {
  auto lookup = map_lookup({});
  for (HybridPolicy p : {HybridPolicy{PolicyStrict{}}, HybridPolicy{PolicyEd25519Fallback{}},
                         HybridPolicy{PolicySoftFreshness{{3600, 0}}}}) {
    // Neither signature text can be decoded, yet the answer is the unknown key. The lookup result
    // is therefore judged before any decoding and before the policy, which the three policies
    // confirm.
    auto r = verify_hybrid_via_directory(lookup, crypto::as_bytes(std::string_view("m")), "nobody", "not base64!",
                                         "??", p, std::nullopt, kNow);
    EXPECT_EQ(token_of(r), "crypto: verify_unknown_key");
  }
}

TEST(DirectoryVerify, ExpiredOrRevokedKeysAreUnknown) {
  // The signatures are genuine for all three rows, so the state of the key is the only thing that
  // can cause a refusal.
  const auto [ed, pq] = signer().sign("m");
  auto expired = complete();
  // One second before the fixed clock is expired, and one second after it, further down, is still
  // live. Because the time is passed in, the result does not depend on when the test runs.
  expired.valid_until = json::Timestamp{kNow.seconds - 1, 0};
  auto revoked = complete();
  revoked.revoked = true;
  auto live = complete();
  live.valid_until = json::Timestamp{kNow.seconds + 1, 0};
  auto lookup = map_lookup({{"expired", expired}, {"revoked", revoked}, {"live", live}});
  for (const char* id : {"expired", "revoked"}) {
    auto r = verify_hybrid_via_directory(lookup, crypto::as_bytes(std::string_view("m")), id, ed, pq,
                                         PolicyStrict{}, std::nullopt, kNow);
    EXPECT_EQ(token_of(r), "crypto: verify_unknown_key") << id;
  }
  auto ok = verify_hybrid_via_directory(lookup, crypto::as_bytes(std::string_view("m")), "live", ed, pq, PolicyStrict{},
                                        std::nullopt, kNow);
  EXPECT_EQ(token_of(ok), "hybrid_verified");
}

TEST(DirectoryVerify, LookupFailureIsACryptoErrorWithTheDirectoryText) {
  KeyLookup broken = [](std::string_view) -> Result<std::optional<DirectoryKey>, std::string> {
    return fail(std::string("backend: connection refused"));
  };
  // The empty message and the malformed signature "a" play no part, because the lookup fails
  // first. The directory's own text must survive at the end of the message, and the token is the
  // general crypto one.
  auto r = verify_hybrid_via_directory(broken, {}, "k", "a", std::nullopt, PolicyStrict{}, std::nullopt, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().token(), "verify_hybrid_crypto");
  EXPECT_EQ(r.error().display(), "crypto: federation directory lookup: backend: connection refused");
}

TEST(DirectoryVerify, PendingKeyFollowsThePolicy) {
  const auto [ed, pq] = signer().sign("m");
  auto lookup = map_lookup({{"p", pending()}, {"c", complete()}});
  auto msg = crypto::as_bytes(std::string_view("m"));
  // With neither an ML-DSA key nor an ML-DSA signature the row counts as pending, and the same
  // valid Ed25519 signature is refused or accepted according to the policy.
  EXPECT_EQ(token_of(verify_hybrid_via_directory(lookup, msg, "p", ed, std::nullopt, PolicyStrict{}, std::nullopt, kNow)),
            "verify_hybrid_pending_rejected");
  EXPECT_EQ(token_of(verify_hybrid_via_directory(lookup, msg, "p", ed, std::nullopt, PolicyEd25519Fallback{},
                                                 std::nullopt, kNow)),
            "ed25519_fallback");
  // An age of 10 s lies within the 3600 s window, and the outcome hands that age back to the
  // caller. The next two calls fail the same policy: 4000 s is past the window, and a missing age
  // is treated as expired.
  auto soft = verify_hybrid_via_directory(lookup, msg, "p", ed, std::nullopt, PolicySoftFreshness{{3600, 0}},
                                          Duration{10, 0}, kNow);
  ASSERT_TRUE(soft);
  EXPECT_EQ(soft->text(), "ed25519_hybrid_pending");
  EXPECT_EQ(soft->row_age, (Duration{10, 0}));
  EXPECT_EQ(token_of(verify_hybrid_via_directory(lookup, msg, "p", ed, std::nullopt, PolicySoftFreshness{{3600, 0}},
                                                 Duration{4000, 0}, kNow)),
            "verify_hybrid_soft_freshness_expired");
  EXPECT_EQ(token_of(verify_hybrid_via_directory(lookup, msg, "p", ed, std::nullopt, PolicySoftFreshness{{3600, 0}},
                                                 std::nullopt, kNow)),
            "verify_hybrid_soft_freshness_expired");
  // An empty signature text still counts as present. With no ML-DSA key to pair it with, the
  // answer is a mismatch and not the pending refusal.
  EXPECT_EQ(token_of(verify_hybrid_via_directory(lookup, msg, "p", ed, "", PolicyStrict{}, std::nullopt, kNow)),
            "verify_hybrid_pqc_fields_mismatch");
  // The reverse mismatch: the directory holds an ML-DSA key but no such signature came. Even the
  // fallback policy refuses, so leaving out the second signature cannot turn a complete key into
  // an Ed25519-only one.
  EXPECT_EQ(token_of(verify_hybrid_via_directory(lookup, msg, "c", ed, std::nullopt, PolicyEd25519Fallback{},
                                                 std::nullopt, kNow)),
            "verify_hybrid_pqc_fields_mismatch");
  EXPECT_EQ(token_of(verify_hybrid_via_directory(lookup, msg, "c", ed, pq, PolicyEd25519Fallback{}, std::nullopt, kNow)),
            "hybrid_verified");
}

// An envelope whose two canonical forms differ (non-ASCII text, a number RFC 8785 rewrites).
const char* kEnvelope = R"({"subject":"caf\u00e9","weight":1.50,"signature":"kept","b":1,"a":2})";

TEST(DirectoryVerify, RecordSignedOverEitherCanonicalFormVerifies) {
  auto envelope = *json::parse(kEnvelope);
  const auto forms = envelope_signing_forms(envelope);
  ASSERT_TRUE(forms.jcs);
  ASSERT_NE(*forms.jcs, forms.canonical);
  // The envelope's own "signature" member is part of the signed bytes.
  EXPECT_NE(forms.canonical.find("\"signature\":\"kept\""), std::string::npos);
  auto lookup = map_lookup({{"k", complete()}});
  // The verifier is not told which form was signed; it has to find the matching one from the
  // envelope alone.
  for (const std::string& bytes : {*forms.jcs, forms.canonical}) {
    const auto [ed, pq] = signer().sign(bytes);
    auto r = verify_record_via_directory(lookup, envelope, "k", ed, pq, PolicyStrict{}, std::nullopt, kNow);
    EXPECT_EQ(token_of(r), "hybrid_verified");
  }
  // The signatures are well formed and made with the right keys, but over other bytes. When
  // neither form matches, the error names the Ed25519 half.
  const auto [ed, pq] = signer().sign("something else");
  EXPECT_EQ(token_of(verify_record_via_directory(lookup, envelope, "k", ed, pq, PolicyStrict{}, std::nullopt, kNow)),
            "crypto: Classical signature verification failed: Ed25519");
}

TEST(DirectoryVerify, RecordVerificationLooksTheKeyUpOnce) {
  auto envelope = *json::parse(kEnvelope);
  int calls = 0;
  auto lookup = map_lookup({{"k", complete()}}, &calls);
  const auto [ed, pq] = signer().sign(canonical_bytes(envelope));
  EXPECT_EQ(token_of(verify_record_via_directory(lookup, envelope, "k", ed, pq, PolicyStrict{}, std::nullopt, kNow)),
            "hybrid_verified");
  // Trying two forms must not mean two lookups. With a single one, both forms are judged against
  // the same directory row.
  EXPECT_EQ(calls, 1);
}

TEST(DirectoryVerify, EnvelopeWithAnUnwritableNumberStillHasTheSystemForm) {
  // The number is too large for a double, so RFC 8785 output is impossible, while the other form
  // keeps the number as it was spelled. Verification must go on with that form alone and not fail
  // for want of the first.
  auto envelope = *json::parse(R"({"n":1e400})");
  const auto forms = envelope_signing_forms(envelope);
  EXPECT_FALSE(forms.jcs);
  auto lookup = map_lookup({{"k", complete()}});
  const auto [ed, pq] = signer().sign(forms.canonical);
  EXPECT_EQ(token_of(verify_record_via_directory(lookup, envelope, "k", ed, pq, PolicyStrict{}, std::nullopt, kNow)),
            "hybrid_verified");
}

}  // namespace
}  // namespace quarn::verify
