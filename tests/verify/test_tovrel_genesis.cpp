// Group membership-change envelopes and their authorization by the current roster.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/verify/jcs.hpp"
#include "quarn/verify/tovrel_genesis.hpp"

namespace verify = quarn::verify;
namespace crypto = quarn::crypto;
namespace json = quarn::json;
using verify::GenesisError;
using verify::ThresholdMember;
using verify::ThresholdSignature;

namespace {

// A group member with both secret halves. pinned() gives the public entry for the directory and
// sign() the matching signature, so the two verify together.
struct Member {
  std::string id;
  std::vector<std::uint8_t> seed;
  crypto::MlDsa65KeyPair pq;
  ThresholdMember pinned() const {
    return {id, crypto::base64_encode(*crypto::ed25519_public_from_seed(seed)), crypto::base64_encode(pq.public_key),
            verify::ThresholdRole::Founder};
  }
  // Signs the canonical form of the envelope, so it has to be called on the final version: a later
  // change to any field makes the signature useless.
  ThresholdSignature sign(const json::Value& envelope) const {
    // An envelope without JCS bytes (1e400 inside) is signed over nothing; the check refuses it first.
    const std::string msg = verify::jcs_canonicalize(envelope).value_or(std::string());
    auto sig = *crypto::ed25519_sign(seed, crypto::as_bytes(msg));
    // The ML-DSA half covers the message followed by the Ed25519 signature, which binds the two
    // halves together.
    std::vector<std::uint8_t> second(msg.begin(), msg.end());
    second.insert(second.end(), sig.begin(), sig.end());
    return {id, crypto::base64_encode(sig), crypto::base64_encode(*crypto::mldsa65_sign(pq.secret_key, second))};
  }
};

// Created once and shared by all tests. Members a to d use repeated-byte seeds, 40 to 43 for
// Ed25519 and 80 to 83 for ML-DSA, so every key is different.
const std::vector<Member>& members() {
  static const std::vector<Member> m = [] {
    std::vector<Member> v;
    const char* ids[] = {"a", "b", "c", "d"};
    for (std::uint8_t i = 0; i < 4; ++i) {
      v.push_back(Member{ids[i], std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(40 + i)),
                         *crypto::mldsa65_keypair_from_seed(std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(80 + i)))});
    }
    return v;
  }();
  return m;
}

// Returns a fresh copy each time, so a test can damage entries without affecting the others. It
// also pins d, who is not in the current group.
std::vector<ThresholdMember> directory() {
  std::vector<ThresholdMember> d;
  for (const auto& m : members()) d.push_back(m.pinned());
  return d;
}

// The current group: a, b and c under quorum:2/3. `extra` is placed before the closing brace and
// must start with a comma. The additional field on b shows that a rebuilt member list keeps only
// the key ids.
json::Value basis(std::string_view extra = "") {
  return *json::parse(std::string(R"({"members":[{"key_id":"a"},{"key_id":"b","x":1},{"key_id":"c"}],)"
                                  R"("consensus_protocol":"quorum:2/3","family_key_id":"fam-1","family_name":"Oak")") +
                      std::string(extra) + "}");
}

// Proposes adding d. With no protocol given the builder picks one from the new size, here
// quorum:3/4.
json::Value envelope_for(const json::Value& b) {
  return verify::build_membership_change(b, {"a", "b", "c", "d"}, verify::ThresholdRole::Founder, false, std::nullopt);
}

std::string outcome(const quarn::Result<void, GenesisError>& r) { return r ? "ok" : r.error().display(); }

// Works on a copy and replaces the field if it is already there. The value must be a JSON object,
// since the result of if_object() is used unchecked.
json::Value with(const json::Value& v, std::string_view key, json::Value value) {
  json::Value out = v;
  out.if_object()->insert_or_assign(std::string(key), std::move(value));
  return out;
}

}  // namespace

TEST(MembershipChange, Build) {
  auto env = envelope_for(basis());
  // The family id and name are carried over from the basis, the member list is rebuilt with roles,
  // and `supersedes` records the protocol and key ids being replaced. Object keys appear in
  // alphabetical order.
  EXPECT_EQ(json::to_text(env),
            R"({"consensus_protocol":"quorum:3/4","consensus_protocol_entrenched":false,"family_key_id":"fam-1",)"
            R"("family_name":"Oak","members":[{"key_id":"a","role":"founder"},{"key_id":"b","role":"founder"},)"
            R"({"key_id":"c","role":"founder"},{"key_id":"d","role":"founder"}],)"
            R"("supersedes":{"prior_consensus_protocol":"quorum:2/3","prior_member_key_ids":["a","b","c"]}})");
  // An empty basis is filled in with defaults and no prior members. The builder also copies
  // "majority" unchecked; it is verification that refuses such a protocol.
  auto empty = verify::build_membership_change(*json::parse("{}"), {"x"}, verify::ThresholdRole::Member, true, "majority");
  EXPECT_EQ(json::to_text(empty),
            R"({"consensus_protocol":"majority","consensus_protocol_entrenched":true,"family_key_id":"humanity-tovrel",)"
            R"("family_name":"","members":[{"key_id":"x","role":"member"}],)"
            R"("supersedes":{"prior_consensus_protocol":"quorum:2/3","prior_member_key_ids":[]}})");
  // The default is the smallest strict majority, n / 2 + 1 in integer division: 4 members need 3
  // and 5 need 3 as well. For no members this gives 1/0, which nobody could meet.
  const std::pair<std::size_t, const char*> defaults[] = {{1, "quorum:1/1"}, {2, "quorum:2/2"}, {3, "quorum:2/3"},
                                                          {4, "quorum:3/4"}, {5, "quorum:3/5"}, {0, "quorum:1/0"}};
  for (auto [n, text] : defaults) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back("k" + std::to_string(i));
    auto e = verify::build_membership_change(json::Value(), ids, verify::ThresholdRole::Member, false, std::nullopt);
    EXPECT_EQ(*e.get("consensus_protocol")->as_string(), text);
  }
}

TEST(MembershipChange, QuorumOfCurrentRoster) {
  const auto& m = members();
  auto b = basis();
  auto env = envelope_for(b);
  // Two signatures suffice because the current group decides under its own quorum:2/3. The
  // proposed quorum:3/4 does not apply to the change that introduces it.
  EXPECT_EQ(outcome(verify::verify_membership_change(b, env, {m[0].sign(env), m[2].sign(env)}, directory())), "ok");
  EXPECT_EQ(outcome(verify::verify_membership_change(b, env, {m[0].sign(env)}, directory())),
            "founder quorum not met: 1 valid distinct signatures, need 2");
  // The repeated signature of a is counted once.
  EXPECT_EQ(outcome(verify::verify_membership_change(b, env, {m[0].sign(env), m[0].sign(env)}, directory())),
            "founder quorum not met: 1 valid distinct signatures, need 2");
  // The proposed member d does not sign for the current roster.
  EXPECT_EQ(outcome(verify::verify_membership_change(b, env, {m[0].sign(env), m[3].sign(env)}, directory())),
            "founder quorum not met: 1 valid distinct signatures, need 2");
  // Here the current protocol itself asks for 5 of 3. Its N matches the group, so the threshold
  // check is what refuses it, and its error is wrapped in the message.
  auto b5 = with(b, "consensus_protocol", "quorum:5/3");
  auto env5 = envelope_for(b5);
  EXPECT_EQ(outcome(verify::verify_membership_change(b5, env5, {}, directory())),
            "founder quorum rejected: ThresholdExceedsMembers { threshold: 5, members: 3 }");
}

TEST(MembershipChange, ProtocolTable) {
  // A null `result` means the protocol is accepted.
  struct Case {
    const char* protocol;
    const char* result;
  };
  // These protocols belong to the proposed group of four. 2/4 fails because 2 * 2 = 4 is not
  // greater than 4, and 3/3 because N has to equal the member count. A leading plus or zero still
  // reads as 3, whereas a minus sign, an empty number, a third part or a different case makes the
  // text malformed.
  const Case cases[] = {
      {"quorum:2/4", "consensus_protocol quorum:2/4 is not a strict majority (need 2\u00b7M > N)"},
      {"quorum:3/3", "malformed tovrel family envelope: consensus_protocol N=3 != member count 4"},
      {"quorum:0/4", "consensus_protocol quorum:0/4 is not a strict majority (need 2\u00b7M > N)"},
      {"quorum:+3/4", nullptr},
      {"quorum:03/4", nullptr},
      {"quorum:3/4/5", "malformed tovrel family envelope: consensus_protocol \"quorum:3/4/5\" is not quorum:M/N"},
      {"quorum:/4", "malformed tovrel family envelope: consensus_protocol \"quorum:/4\" is not quorum:M/N"},
      {"Quorum:3/4", "malformed tovrel family envelope: consensus_protocol \"Quorum:3/4\" is not quorum:M/N"},
      {"majority", "malformed tovrel family envelope: consensus_protocol \"majority\" is not quorum:M/N"},
      {"quorum:-3/4", "malformed tovrel family envelope: consensus_protocol \"quorum:-3/4\" is not quorum:M/N"},
  };
  const auto& m = members();
  auto b = basis();
  for (const auto& c : cases) {
    auto env = verify::build_membership_change(b, {"a", "b", "c", "d"}, verify::ThresholdRole::Founder, false, c.protocol);
    auto r = verify::verify_membership_change(b, env, {m[0].sign(env), m[1].sign(env)}, directory());
    EXPECT_EQ(outcome(r), c.result ? c.result : "ok") << c.protocol;
  }
}

TEST(MembershipChange, RosterAndBindingRules) {
  const auto& m = members();
  auto b = basis();
  auto dir = directory();
  // Signs whatever envelope it is given with a and b, enough for quorum:2/3. An altered envelope
  // thus carries valid signatures, and a refusal comes from the rule under test. An empty
  // directory argument selects the full one.
  auto check = [&](const json::Value& basis_v, const json::Value& env, std::vector<ThresholdMember> d = {}) {
    return outcome(verify::verify_membership_change(basis_v, env, {m[0].sign(env), m[1].sign(env)},
                                                    d.empty() ? dir : d));
  };
  // quorum:1/0 does not fit three entries either, but the duplicate is what gets reported: the
  // roster is examined before the protocol.
  auto dup = verify::build_membership_change(b, {"a", "d", "d"}, verify::ThresholdRole::Founder, false, "quorum:1/0");
  EXPECT_EQ(check(b, dup), "roster lists key_id \"d\" more than once");

  auto shared_dir = dir;
  // Gives c the Ed25519 key of b. One key holding two seats could fill a quorum alone, so the
  // roster is refused even though the signers, a and b, are genuine.
  shared_dir[2].ed25519_public_key_base64 = shared_dir[1].ed25519_public_key_base64;
  EXPECT_EQ(check(b, envelope_for(b), shared_dir),
            "founder \"c\" reuses another founder's public key (one key, multiple seats)");
  // Two absent ML-DSA keys must not be mistaken for one shared key. Neither c nor d signs here, so
  // the quorum is still met.
  auto no_pq_dir = dir;
  no_pq_dir[2].mldsa65_public_key_base64.reset();
  no_pq_dir[3].mldsa65_public_key_base64.reset();
  EXPECT_EQ(check(b, envelope_for(b), no_pq_dir), "ok");
  // The new member d need not sign, but must already be pinned in the directory to be admitted.
  EXPECT_EQ(check(b, envelope_for(b), {dir[0], dir[1], dir[2]}),
            "family member \"d\" has no pinned entry in the supplied directory");

  auto env = envelope_for(b);
  EXPECT_EQ(check(b, with(env, "family_key_id", "fam-2")),
            "malformed tovrel family envelope: membership change must keep the same family_key_id");
  // Once set, the flag has to stay the boolean true. The string "true" is not that, so it counts
  // as lifting the flag.
  auto entrenched = with(b, "consensus_protocol_entrenched", true);
  EXPECT_EQ(check(entrenched, with(envelope_for(entrenched), "consensus_protocol_entrenched", "true")),
            "malformed tovrel family envelope: membership change must not lift consensus_protocol_entrenched");
  // The opposite direction is allowed: a change may switch entrenchment on.
  EXPECT_EQ(check(b, with(env, "consensus_protocol_entrenched", true)), "ok");

  auto no_supersedes = env;
  no_supersedes.if_object()->erase("supersedes");
  EXPECT_EQ(check(b, no_supersedes), "malformed tovrel family envelope: membership change missing `supersedes`");
  // The prior ids must match the current roster completely and in order, so a reordered list and a
  // shortened one are both refused. This ties the envelope to the group state it was written for.
  const char* bindings[] = {R"({"prior_member_key_ids":["b","a","c"]})", R"({"prior_member_key_ids":["a","b"]})"};
  for (const char* binding : bindings) {
    EXPECT_EQ(check(b, with(env, "supersedes", *json::parse(binding))),
              "malformed tovrel family envelope: supersedes.prior_member_key_ids does not match the prior group");
  }
  // Entries that are not strings are skipped before comparing, which leaves a, b, c and thus a
  // match.
  EXPECT_EQ(check(b, with(env, "supersedes", *json::parse(R"({"prior_member_key_ids":["a",1,"b",null,"c"]})"))), "ok");

  // The proposal still lists four members; it is the current group that is empty, and so nobody
  // could authorize the change.
  auto empty_basis = with(b, "members", json::Array{});
  EXPECT_EQ(check(empty_basis, envelope_for(empty_basis)), "malformed tovrel family envelope: group has no members");
  // Even a field with no meaning to the membership rules is part of the signed bytes, so a number
  // beyond the range of a double makes the envelope fail.
  EXPECT_EQ(check(b, with(env, "note", *json::Value::number("1e400"))),
            "canonicalize: Integrity check error: JCS canonicalization failed: invalid float value");
  // This envelope and the next two each get one step further: first the member array, then the key
  // ids, then the protocol. The last also lacks `supersedes` and the family id, yet the protocol
  // is reported, so these messages depend on the order of the checks.
  EXPECT_EQ(check(b, *json::parse("[]")), "malformed tovrel family envelope: missing or non-array `members`");
  EXPECT_EQ(check(b, *json::parse(R"({"members":[{"key_id":1}]})")),
            "malformed tovrel family envelope: a member has no string `key_id`");
  EXPECT_EQ(check(b, *json::parse(R"({"members":[{"key_id":"a"}]})")),
            "malformed tovrel family envelope: missing `consensus_protocol`");
}
