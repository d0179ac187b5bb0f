// M-of-N hybrid threshold check, partner-record quorum, sorted sets, organization role authority.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/verify/jcs.hpp"
#include "quarn/verify/threshold.hpp"

namespace verify = quarn::verify;
namespace crypto = quarn::crypto;
namespace json = quarn::json;
using verify::ThresholdMember;
using verify::ThresholdSignature;

namespace {

// A test signer holding both secret halves. The roster entry from member() and the signatures from
// sign() come from the same keys, so they verify against each other unless a flag deliberately
// breaks them.
struct Key {
  std::string id;
  std::vector<std::uint8_t> ed_seed;
  crypto::MlDsa65KeyPair pq;
  // Returns only public material, base64-encoded as the roster expects. With with_pq false the
  // ML-DSA key is absent, which stands for a member registered with a classical key alone.
  ThresholdMember member(std::optional<verify::ThresholdRole> role = std::nullopt, bool with_pq = true) const {
    return ThresholdMember{id, crypto::base64_encode(*crypto::ed25519_public_from_seed(ed_seed)),
                           with_pq ? std::optional<std::string>(crypto::base64_encode(pq.public_key)) : std::nullopt,
                           role};
  }
  // Produces a hybrid signature: Ed25519 over the message, then ML-DSA over the message followed
  // by the raw Ed25519 signature. with_pq false omits the second half; pq_over_msg_only signs the
  // message alone, giving a well-formed second half that must not verify.
  ThresholdSignature sign(std::string_view msg, bool with_pq = true, bool pq_over_msg_only = false) const {
    auto sig = *crypto::ed25519_sign(ed_seed, crypto::as_bytes(msg));
    std::vector<std::uint8_t> second(msg.begin(), msg.end());
    // Appending the first signature ties the halves together: an ML-DSA half made for one Ed25519
    // signature does not fit another.
    if (!pq_over_msg_only) second.insert(second.end(), sig.begin(), sig.end());
    ThresholdSignature s{id, crypto::base64_encode(sig), std::nullopt};
    if (with_pq) s.mldsa65_signature_base64 = crypto::base64_encode(*crypto::mldsa65_sign(pq.secret_key, second));
    return s;
  }
};

// Built once on first use and then shared, so all tests see the same four signers. The seeds are
// repeated bytes: k1 uses 1 for Ed25519 and 101 for ML-DSA, up to k4 with 4 and 104, so no two
// signers share a key.
const std::vector<Key>& keys() {
  static const std::vector<Key> k = [] {
    std::vector<Key> v;
    for (std::uint8_t i = 1; i <= 4; ++i) {
      v.push_back(Key{"k" + std::to_string(i), std::vector<std::uint8_t>(32, i),
                      *crypto::mldsa65_keypair_from_seed(std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(100 + i)))});
    }
    return v;
  }();
  return k;
}

// Folds success and failure into one string, so a single comparison covers both the outcome and
// the numbers in the error.
std::string threshold_error(const quarn::Result<std::uint64_t, verify::ThresholdError>& r) {
  return r ? "ok " + std::to_string(*r) : r.error().debug();
}

}  // namespace

TEST(Threshold, Counting) {
  const auto& k = keys();
  const std::string msg = "message";
  const std::vector<ThresholdMember> roster = {k[0].member(), k[1].member(), k[2].member()};
  // Leaving out the last argument selects the three-member roster. An explicitly empty roster
  // would select it too, so this helper cannot test the case of no members.
  auto run = [&](std::vector<ThresholdSignature> sigs, std::uint64_t threshold,
                 const std::vector<ThresholdMember>& r = {}) {
    return threshold_error(verify::verify_threshold(crypto::as_bytes(msg), r.empty() ? roster : r, sigs, threshold));
  };
  const auto s0 = k[0].sign(msg), s1 = k[1].sign(msg);
  // Two good signatures do not help: a threshold of 0 is refused as such and is not treated as
  // trivially met.
  EXPECT_EQ(run({s0, s1}, 0), "ZeroThreshold");
  // With no signatures at all the threshold is still the reported problem, so the comparison with
  // the roster size (3 against 2) comes before the count.
  EXPECT_EQ(run({}, 3, {k[0].member(), k[1].member()}), "ThresholdExceedsMembers { threshold: 3, members: 2 }");
  EXPECT_EQ(run({s0, s1}, 2), "ok 2");
  // The same member signing twice fills one seat.
  EXPECT_EQ(run({s0, s0}, 2), "Insufficient { valid: 1, threshold: 2 }");
  EXPECT_EQ(run({}, 1, {k[0].member()}), "Insufficient { valid: 0, threshold: 1 }");
  // Half a signature counts for nothing: without the ML-DSA part k2 is not counted, though its
  // Ed25519 part is good.
  EXPECT_EQ(run({s0, k[1].sign(msg, false)}, 2), "Insufficient { valid: 1, threshold: 2 }");
  // Here the roster lacks the ML-DSA key for k2. Its complete signature is not accepted on the
  // strength of the classical half.
  EXPECT_EQ(run({s0, s1}, 2, {k[0].member(), k[1].member(std::nullopt, false), k[2].member()}),
            "Insufficient { valid: 1, threshold: 2 }");
  // The ML-DSA half is genuine but covers only the message, so it is not bound to the Ed25519 half
  // and is refused.
  EXPECT_EQ(run({s0, k[1].sign(msg, true, true)}, 2), "Insufficient { valid: 1, threshold: 2 }");
  // A 64-byte signature encodes to 88 base64 characters ending in two '='. Stripping them leaves
  // the same data, but the decoder insists on padding. The line break inserted below is refused in
  // the same way.
  auto unpadded = s1;
  while (unpadded.ed25519_signature_base64.back() == '=') unpadded.ed25519_signature_base64.pop_back();
  EXPECT_EQ(run({s0, unpadded}, 2), "Insufficient { valid: 1, threshold: 2 }");
  auto wrapped = s1;
  wrapped.mldsa65_signature_base64->insert(10, "\n");
  EXPECT_EQ(run({s0, wrapped}, 2), "Insufficient { valid: 1, threshold: 2 }");
  // k4 signed correctly but is not in the roster. Such a signature is passed over, and the check
  // goes on to report the count.
  EXPECT_EQ(run({s0, k[3].sign(msg)}, 2), "Insufficient { valid: 1, threshold: 2 }");
  // A failed signature does not block a later good one from the same member.
  EXPECT_EQ(run({k[1].sign(msg, false), s0, s1}, 2), "ok 2");
}

TEST(Threshold, OneKeyOneSeat) {
  const auto& k = keys();
  const std::string msg = "message";
  // One key pair registered under two member ids. Both signatures verify, so counting distinct ids
  // would give 2; the expected 1 shows that distinct keys are what count.
  auto alias = k[0].member();
  alias.member_id = "k1-alias";
  auto alias_sig = k[0].sign(msg);
  // The member id is not part of the signed message, so relabelling the signature leaves it valid.
  alias_sig.member_id = "k1-alias";
  const std::vector<ThresholdMember> roster = {k[0].member(), alias, k[1].member()};
  auto r = verify::verify_threshold(crypto::as_bytes(msg), roster, {k[0].sign(msg), alias_sig}, 2);
  EXPECT_EQ(threshold_error(r), "Insufficient { valid: 1, threshold: 2 }");
}

TEST(Threshold, ErrorTexts) {
  using E = verify::ThresholdError;
  // The meaning of the two numbers depends on the kind: {5, 3} is threshold then members, while
  // {1, 2} is valid signatures then threshold.
  EXPECT_EQ((E{E::Kind::ZeroThreshold}).display(), "threshold of 0 is never accepted");
  EXPECT_EQ((E{E::Kind::ThresholdExceedsMembers, 5, 3}).display(), "threshold 5 exceeds the trusted-member-set size 3");
  EXPECT_EQ((E{E::Kind::Insufficient, 1, 2}).display(), "insufficient distinct valid signatures: 1 < threshold 2");
}

TEST(PartnerRecord, QuorumOfFounders) {
  const auto& k = keys();
  auto record = *json::parse(R"({"partner_id":"p1","capabilities_granted":["a","b"],"note":"é"})");
  // Signers sign the canonical JCS form, which the check derives again from the record. The order
  // of keys in the JSON text above therefore has no influence on the signatures.
  const std::string bytes = *verify::jcs_canonicalize(record);
  const std::vector<ThresholdMember> roster = {k[0].member(verify::ThresholdRole::Founder),
                                               k[1].member(verify::ThresholdRole::Founder),
                                               k[2].member(verify::ThresholdRole::Member)};
  auto ok = verify::verify_partner_record_quorum(record, roster, {k[0].sign(bytes), k[1].sign(bytes)}, 2);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 2u);
  // The signature from k3 is good, but k3 has the role Member. Only founders count towards this
  // quorum, which leaves 1 of 2.
  auto weak = verify::verify_partner_record_quorum(record, roster, {k[0].sign(bytes), k[2].sign(bytes)}, 2);
  ASSERT_FALSE(weak.has_value());
  EXPECT_EQ(weak.error().display(),
            "Integrity check error: partner_record steward quorum not met: insufficient distinct valid signatures: 1 < "
            "threshold 2");
  // The reported size is 2 although the roster has three entries: it is narrowed to founders
  // before the threshold is compared with it.
  auto big = verify::verify_partner_record_quorum(record, roster, {}, 3);
  EXPECT_EQ(big.error().display(),
            "Integrity check error: partner_record steward quorum not met: threshold 3 exceeds the trusted-member-set "
            "size 2");
  // 1e400 is valid JSON syntax but exceeds the range of a double, about 1.8e308. The record then
  // has no canonical bytes, and that error is reported ahead of any quorum result.
  auto inf = verify::verify_partner_record_quorum(*json::parse(R"({"x":1e400})"), roster, {}, 1);
  EXPECT_EQ(inf.error().display(), "Integrity check error: JCS canonicalization failed: invalid float value");
}

TEST(PartnerRecord, MembersReadFromJson) {
  auto m = json::decode<ThresholdMember>(
      R"({"member_id":"a","ed25519_public_key_base64":"x","mldsa65_public_key_base64":null,"role":"founder"})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->role, verify::ThresholdRole::Founder);
  // An unknown role fails the whole decode; it is not read as a member without a role. Optional
  // fields such as the ML-DSA key may be null or absent.
  EXPECT_FALSE(json::decode<ThresholdMember>(R"({"member_id":"a","ed25519_public_key_base64":"x","role":"chief"})"));
  auto s = json::decode<ThresholdSignature>(R"({"member_id":"a","ed25519_signature_base64":"x"})");
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->mldsa65_signature_base64.has_value());
}

TEST(SetSemantics, Table) {
  const std::vector<std::string> names = {"capabilities_granted", "geographic_restrictions"};
  struct Case {
    const char* record;
    bool ok;
  };
  // Sorted means never descending, so the repeated "a" passes, and "ab" before "a" fails because a
  // prefix sorts first. Comparison follows the encoded bytes: "z" is 0x7A and "é" starts with
  // 0xC3, so that order is correct. Anything that is not an array of strings under a listed name
  // passes, since this check judges order and not shape.
  const Case cases[] = {
      {R"({"capabilities_granted":["b","a"]})", false}, {R"({"capabilities_granted":["a","a","b"]})", true},
      {R"({"capabilities_granted":["b",1]})", true},   {R"({})", true},
      {R"([1,2])", true},                              {R"({"capabilities_granted":["ab","a"]})", false},
      {R"({"capabilities_granted":"ba"})", true},      {R"({"geographic_restrictions":["z","\u00e9"]})", true},
  };
  for (const auto& c : cases) {
    auto r = verify::check_set_semantics_sorted(*json::parse(c.record), names);
    EXPECT_EQ(r.has_value(), c.ok) << c.record;
  }
  auto r = verify::check_set_semantics_sorted(*json::parse(R"({"capabilities_granted":["b","a"]})"), names);
  EXPECT_EQ(r.error().display(),
            "Integrity check error: set-semantics array `capabilities_granted` is not lexicographically sorted "
            "(\u00a70.9.2.1 rule 1) \u2014 multi-signer JCS bytes would diverge");
}

namespace {

// Builds a grant signed by `signer`, whose id also goes into the envelope as attesting_key_id. All
// fields must be set before signing, because both signature halves cover the canonical bytes of
// the complete envelope.
verify::MembershipGrant grant(const Key& signer, std::string_view user, std::string_view org, std::string_view role,
                              std::string_view status = "active") {
  json::Object env;
  env.insert_or_assign("role", std::string(role));
  env.insert_or_assign("status", std::string(status));
  env.insert_or_assign("user_id", std::string(user));
  env.insert_or_assign("org_id", std::string(org));
  env.insert_or_assign("attesting_key_id", signer.id);
  json::Value v(std::move(env));
  auto sig = signer.sign(*verify::jcs_canonicalize(v));
  return verify::MembershipGrant{v, sig.ed25519_signature_base64, sig.mldsa65_signature_base64};
}

}  // namespace

TEST(OrgAuthority, Verdicts) {
  const auto& k = keys();
  // The directory supplies the keys for checking signatures and confers no authority by itself;
  // only k1 is a root.
  const std::vector<ThresholdMember> dir = {k[0].member(), k[1].member(), k[2].member()};
  const std::vector<std::string> roots = {"k1"};
  using R = verify::AuthorityReason;
  // The question is always whether the actor may act as Operator in org1; the cases differ only in
  // the grants presented.
  auto verdict = [&](std::vector<verify::MembershipGrant> grants, std::string_view actor = "alice") {
    return verify::verify_org_record_roots(actor, "org1", verify::OrgRole::Operator, grants, dir, roots);
  };

  auto v = verdict({grant(k[0], "alice", "org1", "org_admin")});
  EXPECT_TRUE(v.authorized);
  EXPECT_EQ(v.reason, R::Authorized);
  EXPECT_EQ(v.attesting_key_id, "k1");
  // A grant for exactly the required role is enough, and the higher org_admin above qualifies too,
  // while viewer falls short.
  EXPECT_EQ(verdict({grant(k[0], "alice", "org1", "operator")}).reason, R::Authorized);
  EXPECT_EQ(verdict({grant(k[0], "alice", "org1", "viewer")}).reason, R::NoQualifyingGrant);
  // This grant and the next two are properly signed by the root, yet each fails on one field:
  // status, organization, or a role name that is not recognized. The reason is therefore
  // NoQualifyingGrant and not a problem with the chain.
  EXPECT_EQ(verdict({grant(k[0], "alice", "org1", "org_admin", "suspended")}).reason, R::NoQualifyingGrant);
  EXPECT_EQ(verdict({grant(k[0], "alice", "org2", "org_admin")}).reason, R::NoQualifyingGrant);
  EXPECT_EQ(verdict({grant(k[0], "alice", "org1", "admin")}).reason, R::NoQualifyingGrant);
  // The grant itself fits and k2 is in the directory, but k2 is no root and nothing here shows who
  // gave it authority.
  EXPECT_EQ(verdict({grant(k[1], "alice", "org1", "org_admin")}).reason, R::ChainNotAnchored);
  // k2 is itself an org_admin granted by the root k1: the chain is anchored through it.
  EXPECT_EQ(verdict({grant(k[1], "alice", "org1", "org_admin"), grant(k[0], "k2", "org1", "org_admin")}).reason,
            R::Authorized);
  // A cycle between k2 and k3 with no root ends, unanchored.
  EXPECT_EQ(verdict({grant(k[1], "alice", "org1", "org_admin"), grant(k[2], "k2", "org1", "org_admin"),
                     grant(k[1], "k3", "org1", "org_admin")})
                .reason,
            R::ChainNotAnchored);
  // A grant whose signature is classical only never anchors.
  auto classical = grant(k[0], "alice", "org1", "org_admin");
  classical.mldsa65_signature_base64.reset();
  EXPECT_EQ(verdict({classical}).reason, R::ChainNotAnchored);
  EXPECT_EQ(verify::authority_reason_debug(R::ChainNotAnchored), "ChainNotAnchored");
}
