// The steward quorum of partner records, with real hybrid signatures of two founders.
#include <gtest/gtest.h>

#include <vector>

#include "federation/rules/operational.hpp"
#include "json/reader.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/verify/jcs.hpp"

namespace quarn::federation::rules {
namespace {

// Keeps a founder's public roster entry next to the two secrets that sign for it. Only `member`
// goes into a roster.
struct Steward {
  verify::ThresholdMember member;
  crypto::SecretBytes ed_seed;
  crypto::SecretBytes pq_secret;
};

// Keys are derived from fixed seeds, so each run signs with the same ones. The second seed uses
// seed_byte + 1: steward "a" takes 1 and 2, "b" takes 7 and 8. Picking neighbouring bytes for two
// stewards would make them share seed bytes.
Steward steward(std::string id, std::uint8_t seed_byte) {
  Steward s;
  s.ed_seed.assign(32, seed_byte);
  auto ed_pub = crypto::ed25519_public_from_seed(s.ed_seed);
  std::vector<std::uint8_t> pq_seed(32, static_cast<std::uint8_t>(seed_byte + 1));
  auto pq = crypto::mldsa65_keypair_from_seed(pq_seed);
  EXPECT_TRUE(ed_pub && pq);
  s.pq_secret = pq->secret_key;
  s.member = verify::ThresholdMember{std::move(id), crypto::base64_encode(*ed_pub), crypto::base64_encode(pq->public_key),
                                     verify::ThresholdRole::Founder};
  return s;
}

// The order is fixed: the Ed25519 signature covers the canonical JSON bytes, and the ML-DSA
// signature covers those bytes followed by the Ed25519 signature. The second signature thus binds
// the first, so neither step can be swapped or run alone.
ThresholdSignature sign(const Steward& s, const json::Value& body) {
  auto bytes = verify::jcs_canonicalize(body);
  EXPECT_TRUE(bytes);
  auto ed = crypto::ed25519_sign(s.ed_seed, crypto::as_bytes(*bytes));
  EXPECT_TRUE(ed);
  std::vector<std::uint8_t> message(bytes->begin(), bytes->end());
  message.insert(message.end(), ed->begin(), ed->end());
  auto pq = crypto::mldsa65_sign(s.pq_secret, message);
  EXPECT_TRUE(pq);
  return ThresholdSignature{s.member.member_id, crypto::base64_encode(*ed), crypto::base64_encode(*pq)};
}

TEST(PartnerRecordQuorum, FoundersMeetTheThreshold) {
  auto body = *json::parse(R"({"license_id":"L1","capabilities_granted":["a","b"],"revision":2})");
  const auto a = steward("a", 1);
  const auto b = steward("b", 7);
  const std::vector<verify::ThresholdMember> roster{a.member, b.member};
  const std::vector<ThresholdSignature> both{sign(a, body), sign(b, body)};
  EXPECT_TRUE(verify_partner_record(body, both, 2, roster));

  // One valid signature against a threshold of 2 is the nearest miss, and the error text reports
  // it as 1 < 2.
  const std::vector<ThresholdSignature> one{sign(a, body)};
  auto r = verify_partner_record(body, one, 2, roster);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "federation_operational_authority");
  EXPECT_EQ(r.error().display(),
            "operational-data authority not established: partner_record quorum: Integrity check error: "
            "partner_record steward quorum not met: insufficient distinct valid signatures: 1 < threshold 2");

  // This form takes body, signatures and threshold from the stored record; the roster still comes
  // from the caller, so a record does not name its own signers.
  SignedPartnerRecord stored;
  stored.partner_record.signed_envelope = body;
  stored.steward_signatures = both;
  stored.threshold = 2;
  EXPECT_TRUE(verify_partner_record(stored, roster));
}

}  // namespace
}  // namespace quarn::federation::rules
