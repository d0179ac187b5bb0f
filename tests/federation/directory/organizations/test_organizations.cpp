// Partner-record quorums with several founders, the paged listings' run rule and the lenient time
// reader, through the directory on both backends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../directory_test_support.hpp"
#include "federation/directory/organizations/organizations.hpp"
#include "json/record.hpp"

namespace quarn::federation::testing {
namespace {

namespace orgs = organizations;

// A signer with its own key pair, generated when the object is created. Roster entry and
// signatures come from the same object, so they agree as long as that object or a copy of it is
// used; a second `Founder` with the same id would have different keys.
struct Founder {
  std::string id;
  TestKeys keys = TestKeys::make();

  ThresholdMember member(std::optional<verify::ThresholdRole> role = verify::ThresholdRole::Founder) const {
    return ThresholdMember{id, keys.ed_pub(), keys.pq_pub(), role};
  }
  // Signs the canonical bytes of the envelope. The post-quantum signature takes the classical one
  // as input, so the classical signature has to be made first. With `pq` false the second half
  // stays absent.
  ThresholdSignature sign(const json::Value& envelope, bool pq = true) const {
    auto bytes = verify::jcs_canonicalize(envelope);
    EXPECT_TRUE(bytes.has_value());
    auto classical = keys.ed_sign(*bytes);
    ThresholdSignature s{id, crypto::base64_encode(classical), std::nullopt};
    if (pq) s.mldsa65_signature_base64 = crypto::base64_encode(keys.pq_sign(*bytes, classical));
    return s;
  }
};

PartnerRecord partner(const std::string& license_id, std::uint64_t revision, const std::string& attestation_id,
                      Timestamp asserted_at) {
  PartnerRecord r;
  r.attestation_id = attestation_id;
  r.license_id = license_id;
  r.partner_id = "p";
  r.org_id = "o";
  r.license_type = "standard";
  r.max_autonomy_tier = "A1";
  r.status = "active";
  r.revision = revision;
  r.issued_at = ts("2026-01-01T00:00:00Z");
  r.expires_at = ts("2030-01-01T00:00:00Z");
  r.asserted_at = asserted_at;
  // The licence id is part of the signed text, so signatures for one licence do not fit the
  // envelope of another. It is spliced in unescaped and must need no JSON escaping.
  r.signed_envelope = js(R"({"capabilities_granted":["a","b"],"license_id":")" + license_id + "\"}");
  return r;
}

class Organizations : public DirectoryTest {
 protected:
  std::vector<Founder> founders{{"f1"}, {"f2"}, {"f3"}, {"f4"}, {"f5"}};

  std::vector<ThresholdMember> roster() const {
    std::vector<ThresholdMember> out;
    for (const auto& f : founders) out.push_back(f.member());
    // The sixth entry is an ordinary member, so the roster is larger than the number of founders.
    out.push_back(Founder{"m"}.member(verify::ThresholdRole::Member));
    return out;
  }
  SignedPartnerRecord signed_by(PartnerRecord r, std::vector<std::size_t> who, std::uint64_t threshold,
                                bool pq = true) const {
    // The record is moved into `s` first, so the envelope to sign must be read from there and no
    // longer from `r`. An index repeated in `who` yields two signatures by the same founder.
    SignedPartnerRecord s{std::move(r), {}, threshold};
    for (auto i : who) s.steward_signatures.push_back(founders[i].sign(s.partner_record.signed_envelope, pq));
    return s;
  }
};

TEST_P(Organizations, QuorumCases) {
  struct Case {
    const char* name;
    std::vector<std::size_t> signers;
    std::uint64_t threshold;
    bool pq;
    const char* kind;  // nullptr: admitted
  };
  const Case cases[] = {
      {"three_of_five", {0, 1, 2}, 3, true, nullptr},
      {"all_five", {0, 1, 2, 3, 4}, 5, true, nullptr},
      {"same_signer_twice", {0, 0}, 2, true, "federation_operational_authority"},
      {"classical_halves", {0, 1, 2}, 3, false, "federation_operational_authority"},
      {"too_few", {0, 1}, 3, true, "federation_operational_authority"},
      {"threshold_zero", {0}, 0, true, "federation_operational_authority"},
      {"above_founders", {0, 1, 2, 3, 4}, 6, true, "federation_operational_authority"},
  };
  // The revision rises only after an admitted record. A refused case therefore always carries a
  // revision that is still free, and its refusal cannot be a rollback in disguise.
  std::uint64_t revision = 1;
  for (const auto& c : cases) {
    auto record = signed_by(partner("lic", revision, std::string("att-") + c.name, now_utc()), c.signers,
                            c.threshold, c.pq);
    auto r = dir().put_partner_record(std::move(record), roster());
    if (!c.kind) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
      ++revision;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    }
  }
  auto stored = dir().list_partner_records_for("lic");
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u);
  auto signed_rows = dir().list_signed_partner_records_since(std::nullopt, 10);
  ASSERT_TRUE(signed_rows.has_value());
  ASSERT_EQ(signed_rows->size(), 2u);
  // The admitted thresholds are 3 and 5. Adding them to 8 checks both without depending on the
  // order of the two rows.
  EXPECT_EQ((*signed_rows)[0].threshold + (*signed_rows)[1].threshold, 8u);
  // The listed text is the same from either backend: signatures in stored order, writer form.
  const std::string text = orgs::signed_partner_records_to_json(*signed_rows);
  EXPECT_NE(text.find(R"("steward_signatures":[{"member_id":"f1","ed25519_signature_base64":)"), std::string::npos);
}

// Revisions may skip numbers, as from 3 to 7, but each must exceed the highest stored one.
// Offering 7 again is refused because equal is not higher.
TEST_P(Organizations, RevisionRisesUnderOneLicence) {
  for (std::uint64_t rev : {3u, 7u}) {
    auto r = dir().put_partner_record(signed_by(partner("L", rev, "a" + std::to_string(rev), now_utc()), {0, 1}, 2),
                                      roster());
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  auto again = dir().put_partner_record(signed_by(partner("L", 7, "b7", now_utc()), {0, 1}, 2), roster());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), "federation_partner_record_rollback");
  EXPECT_EQ(again.error().display(),
            "partner_record revision rollback for license_id \"L\": submitted revision 7 does not exceed existing 7");
  // Another record under a stored attestation_id with a higher revision is a silent no-op.
  ASSERT_TRUE(dir().put_partner_record(signed_by(partner("L", 8, "a3", now_utc()), {0, 1}, 2), roster()));
  // Only revisions 3 and 7 are stored: "b7" was refused, and the second "a3" reported success
  // without adding a row.
  EXPECT_EQ(dir().list_partner_records_for("L")->size(), 2u);
}

// The cursor is a time alone, and records at exactly that time are left out of the next page. If a
// page of one stopped after "a", then "b" and "c", which share its time, would never be listed, so
// the page grows to all three.
TEST_P(Organizations, SincePagesExtendToTheEndOfARun) {
  const Timestamp t = ts("2024-05-01T00:00:00.000001Z");
  for (const char* id : {"c", "a", "b"}) {
    ASSERT_TRUE(dir().put_partner_record(signed_by(partner(std::string("L") + id, 1, id, t), {0}, 1), roster()));
  }
  auto page = dir().list_partner_records_since(std::nullopt, 1);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 3u);
  // The records were put in the order c, a, b, so equal times are ordered by attestation id and
  // not by insertion.
  EXPECT_EQ((*page)[0].attestation_id, "a");
  EXPECT_EQ((*page)[2].attestation_id, "c");
  EXPECT_TRUE(dir().list_partner_records_since(t, 5)->empty());
  EXPECT_TRUE(dir().list_partner_records_since(std::nullopt, 0)->empty());
}

QUARN_BOTH_BACKENDS(Organizations);

TEST(LenientTime, ReadsAndRefuses) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused with `reason`
    const char* reason;
  };
  // Offsets are taken off to reach UTC, so 10:00 at +0530 becomes 04:30. The range applies after
  // that step: 23:00 at -02:00 on the last day of 9999 falls in year 10000 and is refused, while
  // the same shift at the end of year -0001 lands in year 0000 and is accepted. Blanks may stand
  // before the sign and around the colon, but not between sign and hour.
  const Case cases[] = {
      {"2025-03-01 10:00:00+02:00", "2025-03-01T08:00:00Z", nullptr},
      {"2025-3-1T10:0:0Z", "2025-03-01T10:00:00Z", nullptr},
      {"2025-03-01t10:00:00.5utc", "2025-03-01T10:00:00.500Z", nullptr},
      {"2025-03-01T10:00:00+0530", "2025-03-01T04:30:00Z", nullptr},
      {"2025-03-01T10:00:00 +05 : 30", "2025-03-01T04:30:00Z", nullptr},
      {"2025-03-01T10:00:00 + 05:30", nullptr, "input contains invalid characters"},
      {"-0001-12-31T23:00:00-02:00", "0000-01-01T01:00:00Z", nullptr},
      {"2025-03-01T10:00:00", nullptr, "premature end of input"},
      {"2025-02-30T10:00:00Z", nullptr, "no possible date and time matching input"},
      {"2025-03-01T10:00:00+24:00", nullptr, "input is out of range"},
      {"2025-03-01T10:00:00+01:60", nullptr, "input is out of range"},
      {"2025-03-01T10:00:00Zx", nullptr, "trailing input"},
      {"2025-03-01X10:00:00Z", nullptr, "input contains invalid characters"},
      {"+10000-01-01T00:00:00Z", nullptr, "input is out of range"},
      {"9999-12-31T23:00:00-02:00", nullptr, "input is out of range"},
  };
  for (const auto& c : cases) {
    auto t = orgs::parse_lenient_time(c.text);
    // A case gives either the normalised text or the reason for refusal, and this pointer decides
    // which half is checked.
    if (c.written) {
      ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error();
      EXPECT_EQ(json::format_rfc3339(*t), c.written) << c.text;
    } else {
      ASSERT_FALSE(t.has_value()) << c.text;
      EXPECT_EQ(t.error(), c.reason) << c.text;
    }
  }
}

}  // namespace
}  // namespace quarn::federation::testing
