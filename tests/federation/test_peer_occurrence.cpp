/*
 * Checks the row hashes and JSON text of peer metadata, identity occurrences, the three kinds of
 * removal and blackhole records. Each test fills in a record, hashes it and compares the result
 * with sha_hex of a canonical text written by hand, then changes single fields to show which ones
 * the hash covers. The canonical text has sorted names and only the members that are present,
 * without dizoziz_row_hash; the written JSON follows declared order and includes it. The last test
 * shows that times are cut to microseconds before hashing.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "federation/records/occurrence.hpp"
#include "federation/records/peer.hpp"
#include "record_test_support.hpp"

namespace quarn::federation {
namespace {

using testing::js;
using testing::sha_hex;
using testing::ts;

// A peer with only the needed fields set; trust is left at its default, which the tests expect to
// be untrusted. The insertion time is given with an offset and must come out in UTC:
// 03:04:05+02:00 becomes 01:04:05Z.
PeerMetadataRow new_peer() {
  PeerMetadataRow p;
  p.key_id = "peer";
  p.transport_identity = "dest:abc";
  p.inserted_at = ts("2024-01-02T03:04:05+02:00");
  p.updated_at = ts("2024-01-02T01:04:05.120Z");
  // A value that is no real hash. It shows up in the written JSON as it stands, since writing does
  // not recompute it, and it must not affect the computed hash.
  p.dizoziz_row_hash = "stale";
  return p;
}

// The default trust is part of the hash although nobody set it, so changing that default would
// change the hash of peers that rely on it.
TEST(PeerMetadataRow, JustAddedPeerHashesFiveMembers) {
  PeerMetadataRow p = new_peer();
  EXPECT_EQ(*peer_metadata_row_hash(p),
            sha_hex(R"({"inserted_at":"2024-01-02T01:04:05Z","key_id":"peer","transport_identity":"dest:abc",)"
                    R"("trust":"untrusted","updated_at":"2024-01-02T01:04:05.120Z"})"));
  EXPECT_EQ(peer_metadata_row_to_json(p),
            R"({"key_id":"peer","trust":"untrusted","transport_identity":"dest:abc","inserted_at":"2024-01-02T01:04:05Z",)"
            R"("updated_at":"2024-01-02T01:04:05.120Z","dizoziz_row_hash":"stale"})");
}

TEST(PeerMetadataRow, PresenceAndChanges) {
  PeerMetadataRow p = new_peer();
  // The baseline hash; every variant below starts from the same peer.
  const std::string h = *peer_metadata_row_hash(p);
  PeerMetadataRow own = p;
  own.dizoziz_row_hash = "x";
  EXPECT_EQ(*peer_metadata_row_hash(own), h);
  PeerMetadataRow alias = p;
  alias.alias = "";
  EXPECT_NE(*peer_metadata_row_hash(alias), h);
  PeerMetadataRow null_policy = p;
  // A policy that is JSON null is present, unlike a policy that was never set: it is written as
  // null and enters the hash.
  null_policy.policy_blob = json::Value();
  EXPECT_NE(*peer_metadata_row_hash(null_policy), h);
  EXPECT_NE(peer_metadata_row_to_json(null_policy).find(R"("policy_blob":null)"), std::string::npos);
  PeerMetadataRow removed = p;
  removed.removed_at = ts("2024-02-01T00:00:00Z");
  // Both times move together here, so this check shows that the hash changes on removal but not
  // which of the two fields caused it.
  removed.updated_at = *removed.removed_at;
  EXPECT_NE(*peer_metadata_row_hash(removed), h);
  // Every optional member set at once, to fix the order of the written JSON. The policy's own keys
  // are sorted even there, so b, a becomes a, b.
  PeerMetadataRow full = p;
  full.alias = "A";
  full.trust = TrustClass::Blocked;
  full.notes = "n";
  full.policy_blob = js(R"({"b":2,"a":1})");
  full.removed_at = ts("2024-02-01T00:00:00Z");
  EXPECT_EQ(peer_metadata_row_to_json(full),
            R"({"key_id":"peer","alias":"A","trust":"blocked","notes":"n","policy_blob":{"a":1,"b":2},)"
            R"("transport_identity":"dest:abc","removed_at":"2024-02-01T00:00:00Z","inserted_at":"2024-01-02T01:04:05Z",)"
            R"("updated_at":"2024-01-02T01:04:05.120Z","dizoziz_row_hash":"stale"})");
}

// These texts enter the row hash through the trust member, so changing one would change stored
// hashes. Reading them back is case-sensitive, and an unknown text gives no value.
TEST(TrustClass, WireTexts) {
  EXPECT_EQ(trust_class_text(TrustClass::Untrusted), "untrusted");
  EXPECT_EQ(trust_class_text(TrustClass::Trusted), "trusted");
  EXPECT_EQ(trust_class_text(TrustClass::Restricted), "restricted");
  EXPECT_EQ(trust_class_text(TrustClass::Blocked), "blocked");
  EXPECT_EQ(trust_class_from_text("restricted"), TrustClass::Restricted);
  EXPECT_FALSE(trust_class_from_text("Trusted"));
  EXPECT_FALSE(trust_class_from_text(""));
}

// An occurrence with its optional members unset, which leaves four members for the hash.
IdentityOccurrence occurrence() {
  IdentityOccurrence o;
  o.identity_key_id = "id";
  o.occurrence_key_id = "occ";
  o.device_class = "laptop";
  o.asserted_at = ts("2024-01-02T03:04:05+02:00");
  return o;
}

TEST(IdentityOccurrence, HashWithAndWithoutEncryptionKeys) {
  IdentityOccurrence o = occurrence();
  EXPECT_EQ(*identity_occurrence_row_hash(o),
            sha_hex(R"({"asserted_at":"2024-01-02T01:04:05Z","device_class":"laptop","identity_key_id":"id",)"
                    R"("occurrence_key_id":"occ"})"));
  IdentityOccurrence k = o;
  // The nested keys follow the same rule as the outer ones: sorted in the hash, so
  // ml_kem_768_base64 comes first, but in declared order in the JSON, where x25519_base64 leads.
  k.encryption_pubkeys = EncryptionPubkeys{"x", "m"};
  k.hardware_attestation = "hw";
  k.valid_until = ts("2025-01-01T00:00:00Z");
  EXPECT_EQ(*identity_occurrence_row_hash(k),
            sha_hex(R"({"asserted_at":"2024-01-02T01:04:05Z","device_class":"laptop",)"
                    R"("encryption_pubkeys":{"ml_kem_768_base64":"m","x25519_base64":"x"},"hardware_attestation":"hw",)"
                    R"("identity_key_id":"id","occurrence_key_id":"occ","valid_until":"2025-01-01T00:00:00Z"})"));
  EXPECT_EQ(identity_occurrence_to_json(k),
            R"({"identity_key_id":"id","occurrence_key_id":"occ","device_class":"laptop","hardware_attestation":"hw",)"
            R"("asserted_at":"2024-01-02T01:04:05Z","valid_until":"2025-01-01T00:00:00Z",)"
            R"("encryption_pubkeys":{"x25519_base64":"x","ml_kem_768_base64":"m"},"dizoziz_row_hash":""})");
  auto back = json::decode<IdentityOccurrence>(identity_occurrence_to_json(k));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, k);
  // An error inside the nested keys names the nested struct and its own length: one of two
  // elements was given, so the length is 1 and does not refer to the occurrence.
  auto short_keys = json::decode<IdentityOccurrence>(
      R"({"identity_key_id":"i","occurrence_key_id":"o","device_class":"phone","asserted_at":"2024-01-01T00:00:00Z",)"
      R"("encryption_pubkeys":["x"],"dizoziz_row_hash":""})");
  ASSERT_FALSE(short_keys);
  EXPECT_EQ(short_keys.error().reason, "invalid length 1, expected struct EncryptionPubkeys with 2 elements");
}

// Runs the same hash checks on any of the three removal types. The caller must pass a record
// without reason or witnesses, and base must be its canonical text, or the edits below do not
// hold.
template <class R>
void removal_checks(R r, const std::string& base) {
  // if constexpr compiles only the branch for R, which is needed because each hash function takes
  // a different type. The last branch takes whatever is left, so a fourth type would need its own
  // branch before it.
  auto hash = [](const R& x) {
    if constexpr (std::is_same_v<R, IdentityOccurrenceRevocation>) {
      return *identity_occurrence_revocation_row_hash(x);
    } else if constexpr (std::is_same_v<R, FamilyMembershipRevocation>) {
      return *family_membership_revocation_row_hash(x);
    } else {
      return *community_membership_revocation_row_hash(x);
    }
  };
  EXPECT_EQ(hash(r), sha_hex(base));
  R empty_list = r;
  // An empty witness list is left out of the hash, in contrast to the roles of a key record, which
  // are hashed as [].
  empty_list.witness_set = {};
  EXPECT_EQ(hash(empty_list), hash(r));
  R one = r;
  one.witness_set = {"w"};
  std::string with_witness = base;
  // witness_set sorts after every name in the three base texts, so inserting before the closing
  // brace keeps the order right.
  with_witness.insert(with_witness.size() - 1, R"(,"witness_set":["w"])");
  EXPECT_EQ(hash(one), sha_hex(with_witness));
  R reason = r;
  reason.reason = "";
  EXPECT_NE(hash(reason), hash(r));
  R own = r;
  own.dizoziz_row_hash = "zzz";
  EXPECT_EQ(hash(own), hash(r));
}

TEST(Removals, HashObjects) {
  // The two keys come first, then the time of the act, then the time it takes effect. An
  // occurrence removal calls its act revoked_at, while the two membership removals use removed_at.
  // The .12 fraction must appear as .120 in the hash text.
  IdentityOccurrenceRevocation a{"a", "b", ts("2024-05-01T00:00:00.12Z"), ts("2024-06-01T00:00:00Z"), std::nullopt, {}, ""};
  removal_checks(a, R"({"effective_at":"2024-06-01T00:00:00Z","identity_key_id":"a","occurrence_key_id":"b",)"
                    R"("revoked_at":"2024-05-01T00:00:00.120Z"})");
  FamilyMembershipRevocation f{"a", "b", ts("2024-05-01T00:00:00.12Z"), ts("2024-06-01T00:00:00Z"), std::nullopt, {}, ""};
  removal_checks(f, R"({"effective_at":"2024-06-01T00:00:00Z","family_key_id":"a","removed_at":"2024-05-01T00:00:00.120Z",)"
                    R"("removed_identity_key_id":"b"})");
  CommunityMembershipRevocation c{"a", "b", ts("2024-05-01T00:00:00.12Z"), ts("2024-06-01T00:00:00Z"), std::nullopt, {}, ""};
  removal_checks(c, R"({"community_key_id":"a","effective_at":"2024-06-01T00:00:00Z","removed_at":"2024-05-01T00:00:00.120Z",)"
                    R"("removed_identity_key_id":"b"})");
  // removal_checks took its argument by value, so f is still as built and can be filled in here
  // for the JSON check. Witnesses are written in the order given.
  f.reason = "r";
  f.witness_set = {"w1", "w2"};
  EXPECT_EQ(family_membership_revocation_to_json(f),
            R"({"family_key_id":"a","removed_identity_key_id":"b","removed_at":"2024-05-01T00:00:00.120Z",)"
            R"("effective_at":"2024-06-01T00:00:00Z","reason":"r","witness_set":["w1","w2"],"dizoziz_row_hash":""})");
  EXPECT_EQ(identity_occurrence_revocation_to_json(a),
            R"({"identity_key_id":"a","occurrence_key_id":"b","revoked_at":"2024-05-01T00:00:00.120Z",)"
            R"("effective_at":"2024-06-01T00:00:00Z","dizoziz_row_hash":""})");
}

TEST(BlackholeRecord, HashAndJson) {
  BlackholeRecord r;
  // Raw bytes are written as padded base64: 16 bytes give 22 characters and two equals signs.
  r.identity_hash = std::vector<std::uint8_t>(16, 0);
  r.added_at = ts("2024-01-02T03:04:05+02:00");
  r.hits = 7;
  EXPECT_EQ(*blackhole_record_row_hash(r),
            sha_hex(R"({"added_at":"2024-01-02T01:04:05Z","identity_hash":"AAAAAAAAAAAAAAAAAAAAAA=="})"));
  EXPECT_EQ(blackhole_record_to_json(r),
            R"({"identity_hash":"AAAAAAAAAAAAAAAAAAAAAA==","added_at":"2024-01-02T01:04:05Z","hits":7,"dizoziz_row_hash":""})");
  const std::string h = *blackhole_record_row_hash(r);
  BlackholeRecord more = r;
  // The hit counter is in the JSON but not in the hash, so counting hits never makes the stored
  // row hash stale.
  more.hits = 1000;
  EXPECT_EQ(*blackhole_record_row_hash(more), h);
  BlackholeRecord expiring = r;
  expiring.until = ts("2024-02-01T00:00:00.000123Z");
  EXPECT_NE(*blackhole_record_row_hash(expiring), h);
  BlackholeRecord reason = r;
  reason.reason = "spam";
  EXPECT_NE(*blackhole_record_row_hash(reason), h);
  // With both optional members set, reason and until sort after identity_hash in the hash text,
  // whereas the JSON puts until before reason and both ahead of added_at.
  reason.until = expiring.until;
  EXPECT_EQ(*blackhole_record_row_hash(reason),
            sha_hex(R"({"added_at":"2024-01-02T01:04:05Z","identity_hash":"AAAAAAAAAAAAAAAAAAAAAA==","reason":"spam",)"
                    R"("until":"2024-02-01T00:00:00.000123Z"})"));
  EXPECT_EQ(blackhole_record_to_json(reason),
            R"({"identity_hash":"AAAAAAAAAAAAAAAAAAAAAA==","until":"2024-02-01T00:00:00.000123Z","reason":"spam",)"
            R"("added_at":"2024-01-02T01:04:05Z","hits":7,"dizoziz_row_hash":""})");
}

TEST(RowHashes, FinerThanMicrosecondsHashesAsStored) {
  PeerMetadataRow p = new_peer();
  PeerMetadataRow q = p;
  // 120'000'999 ns is cut back to 120'000'000, the same microsecond as before, so the hash stays
  // equal.
  q.updated_at.nanos += 999;
  EXPECT_EQ(*peer_metadata_row_hash(p), *peer_metadata_row_hash(q));
  BlackholeRecord r;
  r.identity_hash = std::vector<std::uint8_t>(16, 1);
  // Five nanoseconds past the second fall away entirely and hash like the whole second below.
  r.added_at = Timestamp{1000, 5};
  BlackholeRecord s = r;
  s.added_at = Timestamp{1000, 0};
  EXPECT_EQ(*blackhole_record_row_hash(r), *blackhole_record_row_hash(s));
}

}  // namespace
}  // namespace quarn::federation
