/*
 * Checks the JSON text and row hashes of organization, membership and partner records, and the
 * JSON text of trust rows, group references and group versions. For the first three, a record is
 * filled in by hand, hashed and compared with sha_hex of a canonical text whose names are sorted
 * and which lacks dizoziz_row_hash. Written JSON instead follows declared order and includes that
 * member. Trust and group rows are appended or written into a string passed in, with separate
 * functions for whole lists. Absent optional members are left out of both texts.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "federation/records/organization.hpp"
#include "federation/records/trust.hpp"
#include "record_test_support.hpp"

namespace quarn::federation {
namespace {

using testing::js;
using testing::sha_hex;
using testing::ts;

// A record with no optional member set. Each call returns a fresh copy, so a test may change it
// freely.
Organization organization() {
  Organization o;
  o.attestation_id = "att";
  o.org_id = "org";
  o.name = "Name";
  o.org_type = "coop";
  o.status = "active";
  o.asserted_at = ts("2024-01-01T00:00:00.120Z");
  o.attesting_key_id = "k";
  // The envelope holds 1.0 and not 1 on purpose: the number text is kept as given and enters the
  // hash that way.
  o.signed_envelope = js(R"({"v":1.0})");
  o.ed25519_signature_base64 = "sig";
  o.dizoziz_row_hash = "old";
  return o;
}

TEST(Organization, NineMembersWithoutOptionals) {
  Organization o = organization();
  EXPECT_EQ(*organization_row_hash(o),
            sha_hex(R"({"asserted_at":"2024-01-01T00:00:00.120Z","attestation_id":"att","attesting_key_id":"k",)"
                    R"("ed25519_signature_base64":"sig","name":"Name","org_id":"org","org_type":"coop",)"
                    R"("signed_envelope":{"v":1.0},"status":"active"})"));
  EXPECT_EQ(organization_to_json(o),
            R"({"attestation_id":"att","org_id":"org","name":"Name","org_type":"coop","status":"active",)"
            R"("asserted_at":"2024-01-01T00:00:00.120Z","attesting_key_id":"k","signed_envelope":{"v":1.0},)"
            R"("ed25519_signature_base64":"sig","dizoziz_row_hash":"old"})");
  // The baseline for the variants below. Each one is copied from o and changed in one field, so
  // its hash can be compared with h directly.
  const std::string h = *organization_row_hash(o);
  Organization own = o;
  own.dizoziz_row_hash = "";
  EXPECT_EQ(*organization_row_hash(own), h);
  Organization parent = o;
  parent.parent_org_id = "";
  EXPECT_NE(*organization_row_hash(parent), h);
  Organization withdrawn = o;
  // An optional member that is set joins the hash, so withdrawing an organization gives its row a
  // new hash.
  withdrawn.withdrawn_at = ts("2024-02-01T00:00:00Z");
  EXPECT_NE(*organization_row_hash(withdrawn), h);
  Organization one = o;
  // The same number in value but not in text: 1 against 1.0. The envelope is never normalized, as
  // that would alter what was signed.
  one.signed_envelope = js(R"({"v":1})");
  EXPECT_NE(*organization_row_hash(one), h);
  Organization whole_second = o;
  whole_second.asserted_at = ts("2024-01-01T00:00:00Z");
  // With no fraction the time ends right after the seconds, without .000.
  EXPECT_NE(organization_to_json(whole_second).find(R"("asserted_at":"2024-01-01T00:00:00Z")"), std::string::npos);
}

// Both optional members used here, valid_until and mldsa65_signature_base64, take their sorted
// places in the canonical text but their declared places in the JSON. The JSON has one member more
// than the hash input, the row hash itself.
TEST(OrgMembership, Members) {
  OrgMembership m;
  m.attestation_id = "a";
  m.user_id = "u";
  m.org_id = "o";
  m.role = "admin";
  m.status = "active";
  m.asserted_at = ts("2024-01-01T00:00:00Z");
  m.attesting_key_id = "k";
  m.signed_envelope = js("{}");
  m.ed25519_signature_base64 = "s";
  m.mldsa65_signature_base64 = "pq";
  m.valid_until = ts("2025-01-01T00:00:00Z");
  EXPECT_EQ(*org_membership_row_hash(m),
            sha_hex(R"({"asserted_at":"2024-01-01T00:00:00Z","attestation_id":"a","attesting_key_id":"k",)"
                    R"("ed25519_signature_base64":"s","mldsa65_signature_base64":"pq","org_id":"o","role":"admin",)"
                    R"("signed_envelope":{},"status":"active","user_id":"u","valid_until":"2025-01-01T00:00:00Z"})"));
  EXPECT_EQ(org_membership_to_json(m),
            R"({"attestation_id":"a","user_id":"u","org_id":"o","role":"admin","status":"active",)"
            R"("asserted_at":"2024-01-01T00:00:00Z","valid_until":"2025-01-01T00:00:00Z","attesting_key_id":"k",)"
            R"("signed_envelope":{},"ed25519_signature_base64":"s","mldsa65_signature_base64":"pq","dizoziz_row_hash":""})");
}

// False and 0 are real values, so they are written and hashed and not treated as absent.
TEST(PartnerRecord, IntegersAndBooleansAsJson) {
  PartnerRecord p;
  p.attestation_id = "a";
  p.license_id = "l";
  p.partner_id = "p";
  p.org_id = "o";
  p.license_type = "t";
  p.max_autonomy_tier = "tier2";
  p.requires_supervisor = false;
  p.deployment_limit = 0;
  // The largest 32-bit unsigned value, which would turn negative if it passed through a signed
  // 32-bit type.
  p.offline_grace_hours = 4294967295u;
  p.status = "active";
  // The largest 64-bit unsigned value. It must stay an integer all the way: a double would round
  // it to 18446744073709551616, and a signed 64-bit type cannot hold it.
  p.revision = 18446744073709551615ull;
  p.issued_at = ts("2024-01-01T00:00:00Z");
  p.expires_at = ts("2025-01-01T00:00:00Z");
  p.asserted_at = ts("2024-01-01T00:00:01Z");
  p.signed_envelope = js("[1]");
  const std::string canonical =
      R"({"asserted_at":"2024-01-01T00:00:01Z","attestation_id":"a","deployment_limit":0,"expires_at":"2025-01-01T00:00:00Z",)"
      R"("issued_at":"2024-01-01T00:00:00Z","license_id":"l","license_type":"t","max_autonomy_tier":"tier2",)"
      R"("offline_grace_hours":4294967295,"org_id":"o","partner_id":"p","requires_supervisor":false,)"
      R"("revision":18446744073709551615,"signed_envelope":[1],"status":"active"})";
  EXPECT_EQ(*partner_record_row_hash(p), sha_hex(canonical));
  PartnerRecord w = p;
  w.withdrawn_at = ts("2024-06-01T00:00:00Z");
  std::string withdrawn = canonical;
  // withdrawn_at sorts after status, the last name so far, so it can simply be inserted before the
  // closing brace. A name that sorts earlier would need another place.
  withdrawn.insert(withdrawn.size() - 1, R"(,"withdrawn_at":"2024-06-01T00:00:00Z")");
  EXPECT_EQ(*partner_record_row_hash(w), sha_hex(withdrawn));
  // Reading the text back must give an equal record, which also proves that the 64-bit revision
  // survives the parser.
  auto back = json::decode<PartnerRecord>(partner_record_to_json(w));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, w);
}

TEST(TrustRow, Written) {
  TrustRow r{"k", TrustType::Temporary, TrustRelationship::Direct, std::nullopt, "g", ts("2024-01-01T00:00:00Z"),
             std::nullopt};
  std::string out;
  serialize_trust_row(out, r);
  EXPECT_EQ(out, R"({"key":"k","trust_type":"temporary","trust_relationship":"direct","trusted_by":"g","trusted_at":"2024-01-01T00:00:00Z"})");
  // An empty list of domains is not the same as none: it is written as [], whereas nullopt above
  // leaves the member out.
  r.trust_domains = std::vector<std::string>{};
  r.trust_relationship = TrustRelationship::Registry;
  r.trust_type = TrustType::Anonymous;
  r.expires_at = ts("2024-01-01T00:00:00.000005Z");
  // The string is reused, so it is emptied first; the expected text is one row alone.
  out.clear();
  serialize_trust_row(out, r);
  EXPECT_EQ(out, R"({"key":"k","trust_type":"anonymous","trust_relationship":"registry","trust_domains":[],"trusted_by":"g",)"
                 R"("trusted_at":"2024-01-01T00:00:00Z","expires_at":"2024-01-01T00:00:00.000005Z"})");
  std::vector<TrustRow> rows{r, r};
  // Rows are joined by single commas without spaces, and no rows give [] instead of an empty text.
  EXPECT_EQ(serialize_trust_rows(rows), "[" + out + "," + out + "]");
  EXPECT_EQ(serialize_trust_rows({}), "[]");
  EXPECT_EQ(trust_type_text(TrustType::Partnered), "partnered");
  EXPECT_EQ(trust_relationship_from_text("registry"), TrustRelationship::Registry);
  // The texts are matched with case, so the capital T gives no value.
  EXPECT_FALSE(trust_type_from_text("Temporary"));
}

// A self group has nothing but its cohort and key. Family and community references add name,
// protocol and founding time, while the family's flag and row hash stay out of the reference.
TEST(GroupRef, Written) {
  std::string out;
  serialize_group_ref(out, self_group_ref("me"));
  EXPECT_EQ(out, R"({"cohort":"self","group_key_id":"me"})");
  Family f{"f", "Fam", {}, ts("2024-01-01T00:00:00.120Z"), "unanimous", true, "h"};
  out.clear();
  serialize_group_ref(out, group_ref_of(f));
  EXPECT_EQ(out, R"({"cohort":"family","group_key_id":"f","name":"Fam","consensus_protocol":"unanimous",)"
                 R"("founded_at":"2024-01-01T00:00:00.120Z"})");
  Community c{"c", "Com", {}, ts("2024-01-01T00:00:00Z"), "majority", std::nullopt, ""};
  EXPECT_EQ(serialize_group_refs(std::vector<GroupRef>{group_ref_of(c)}),
            R"([{"cohort":"community","group_key_id":"c","name":"Com","consensus_protocol":"majority",)"
            R"("founded_at":"2024-01-01T00:00:00Z"}])");
  out.clear();
  // Writes just the member, without braces, for use inside an object that the caller opens and
  // closes.
  serialize_cohort_member(out, CohortKind::Community);
  EXPECT_EQ(out, R"("cohort":"community")");
  EXPECT_EQ(cohort_kind_from_text("self"), CohortKind::Self);
  EXPECT_FALSE(cohort_kind_from_text("Self"));
}

TEST(GroupVersion, Written) {
  GroupVersion live{CohortKind::Family, "f", 3, js(R"({"b":1,"a":"\u00e9\n"})"), std::nullopt, std::nullopt, true};
  std::string out;
  serialize_group_version(out, live);
  EXPECT_EQ(out, "{\"cohort\":\"family\",\"group_key_id\":\"f\",\"version\":3,\"snapshot\":{\"a\":\"\xC3\xA9\\n\",\"b\":1},"
                 "\"is_current\":true}");
  // A replaced version has all members set: authorization and superseded_at are written between
  // snapshot and is_current, and is_current is written even when false.
  GroupVersion old{CohortKind::Community, "c", 4294967295u, js("{}"), js(R"({"quorum_signatures":[]})"),
                   ts("2024-01-01T00:00:00Z"), false};
  EXPECT_EQ(serialize_group_versions(std::vector<GroupVersion>{old}),
            R"([{"cohort":"community","group_key_id":"c","version":4294967295,"snapshot":{},)"
            R"("authorization":{"quorum_signatures":[]},"superseded_at":"2024-01-01T00:00:00Z","is_current":false}])");
}

}  // namespace
}  // namespace quarn::federation
