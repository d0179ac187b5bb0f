/*
 * Checks family and community records: reading them from parsed JSON, writing them in declared
 * member order, turning them into JSON values, and hashing them. The two kinds have rosters of the
 * same shape, and differ in that a family has an entrenched flag where a community has an optional
 * policy. Constant texts give the input, written and hashed forms of one family, and small helpers
 * splice members into the inputs. Refusals are compared by full message. The last test ties the
 * direct row hashes to verify::dizoziz_row_hash, run over the record's JSON value after its times
 * are cut to microseconds.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "federation/records/family.hpp"
#include "quarn/verify/canonical.hpp"
#include "record_test_support.hpp"

namespace quarn::federation {
namespace {

using testing::js;
using testing::sha_hex;
using testing::ts;

// Input that needs normalising: members out of declared order, unknown members ("version" and
// "x"), a time with an offset, and one with a space for the T and a single fraction digit.
constexpr std::string_view kFamily =
    R"({"family_key_id":"f1","family_name":"Ours","version":3,)"
    R"("members":[{"key_id":"a","joined_at":"2024-01-01T02:00:00+02:00","role":"founder","x":1},)"
    R"({"key_id":"b","joined_at":"2024-01-02 00:00:00.5Z"}],)"
    R"("founded_at":"2024-01-01T00:00:00Z","consensus_protocol":"unanimous","dizoziz_row_hash":"h"})";

// The written form drops the unknown members, turns 02:00+02:00 into 00:00Z and pads .5 to .500.
// The missing role is left out, but the entrenched flag is written although the input lacks it.
constexpr std::string_view kFamilyWritten =
    R"({"family_key_id":"f1","family_name":"Ours","members":[{"key_id":"a","joined_at":"2024-01-01T00:00:00Z","role":"founder"},)"
    R"({"key_id":"b","joined_at":"2024-01-02T00:00:00.500Z"}],"founded_at":"2024-01-01T00:00:00Z",)"
    R"("consensus_protocol":"unanimous","consensus_protocol_entrenched":false,"dizoziz_row_hash":"h"})";

// The hashed text has its keys sorted in the record and within each member, and lacks
// dizoziz_row_hash. The roster keeps its order, and the entrenched flag is present even when
// false.
constexpr std::string_view kFamilyCanonical =
    R"({"consensus_protocol":"unanimous","consensus_protocol_entrenched":false,"family_key_id":"f1","family_name":"Ours",)"
    R"("founded_at":"2024-01-01T00:00:00Z","members":[{"joined_at":"2024-01-01T00:00:00Z","key_id":"a","role":"founder"},)"
    R"({"joined_at":"2024-01-02T00:00:00.500Z","key_id":"b"}]})";

// Reads a family that is meant to be valid; on refusal it reports the message and returns an empty
// Family so the test can go on.
Family family(std::string_view text) {
  auto f = family_from_value(js(text));
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  return f ? *f : Family{};
}

TEST(Family, ReadsWritesAndHashes) {
  Family f = family(kFamily);
  ASSERT_EQ(f.members.size(), 2u);
  EXPECT_EQ(f.members[0].role, "founder");
  EXPECT_FALSE(f.members[1].role);
  EXPECT_FALSE(f.consensus_protocol_entrenched);
  EXPECT_EQ(family_serialize(f), kFamilyWritten);
  // The value form prints with sorted keys, so both sides go through json::to_text. This compares
  // the content of the members, while the line above it compares the declared order.
  EXPECT_EQ(json::to_text(family_to_value(f)), json::to_text(js(kFamilyWritten)));
  EXPECT_EQ(*family_row_hash(f), sha_hex(kFamilyCanonical));
  // A literal digest guards against the canonical text and the code drifting together, which the
  // comparison above would not notice.
  EXPECT_EQ(*family_row_hash(f), "496b38bb6072def2218984e6f30c9e98275cd2f4484d904ba72f98349c075d13");
}

// An absent flag and an explicit false give equal records and equal hashes, since the flag is put
// into the hashed text in either case. Setting it to true changes the digest.
TEST(Family, EntrenchedDefaultsToFalse) {
  std::string explicit_false(kFamily);
  explicit_false.insert(1, R"("consensus_protocol_entrenched":false,)");
  EXPECT_EQ(family(kFamily), family(explicit_false));
  EXPECT_EQ(*family_row_hash(family(kFamily)), *family_row_hash(family(explicit_false)));
  std::string t(kFamily);
  t.insert(1, R"("consensus_protocol_entrenched":true,)");
  EXPECT_TRUE(family(t).consensus_protocol_entrenched);
  EXPECT_NE(*family_row_hash(family(kFamily)), *family_row_hash(family(t)));
}

TEST(Family, HashIgnoresOwnHashButNotRosterOrder) {
  Family a = family(kFamily);
  Family b = a;
  b.dizoziz_row_hash = "other";
  EXPECT_EQ(*family_row_hash(a), *family_row_hash(b));
  Family c = a;
  // The roster is hashed in the order it is held, so code that sorts or reorders members changes
  // the family's hash.
  std::swap(c.members[0], c.members[1]);
  EXPECT_NE(*family_row_hash(a), *family_row_hash(c));
}

TEST(Family, RoleNullAndAbsentAgreeButEmptyRoleCounts) {
  // Builds a one-member roster. role_member is spliced in after joined_at and so brings its own
  // leading comma; without it the member simply has no role.
  auto members = [](std::string_view role_member) {
    auto m = family_members_from_value(
        js("[{\"key_id\":\"a\",\"joined_at\":\"2024-01-01T00:00:00Z\"" + std::string(role_member) + "}]"));
    EXPECT_TRUE(m.has_value());
    return *m;
  };
  auto absent = members("");
  auto null_role = members(R"(,"role":null)");
  auto empty = members(R"(,"role":"")");
  EXPECT_EQ(absent, null_role);
  // The value form sorts its keys, so joined_at comes first, while the direct text below keeps the
  // declared order, key_id first. Code comparing rosters as text must not mix the two.
  EXPECT_EQ(json::to_text(members_to_value(absent)), R"([{"joined_at":"2024-01-01T00:00:00Z","key_id":"a"}])");
  EXPECT_EQ(members_to_json_text(absent), R"([{"key_id":"a","joined_at":"2024-01-01T00:00:00Z"}])");
  EXPECT_EQ(members_to_json_text(empty), R"([{"key_id":"a","joined_at":"2024-01-01T00:00:00Z","role":""}])");
  Family f = family(kFamily);
  f.members = absent;
  Family g = f;
  g.members = empty;
  // An empty role is a present value: it is written and hashed, so it must not be collapsed into
  // an absent one.
  EXPECT_NE(*family_row_hash(f), *family_row_hash(g));
}

TEST(Family, TimestampsAreConvertedAndWrittenWithZ) {
  // Members may also be arrays of key, time and role, and the role at the end may be left off.
  // Both times here name the same instant, one through its offset and one with a space for the T.
  auto m = family_members_from_value(js(R"([["a","2024-01-01T02:00:00+02:00"],["b","2024-01-01 00:00:00Z","r"]])"));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ((*m)[0].joined_at, ts("2024-01-01T00:00:00Z"));
  EXPECT_EQ((*m)[1].joined_at, ts("2024-01-01T00:00:00Z"));
  EXPECT_EQ((*m)[1].role, "r");
  // 1704067200 seconds is 2024-01-01T00:00:00Z. The fraction is written with 0, 3, 6 or 9 digits,
  // the fewest that hold the value exactly: 500'000'000 ns gives .500, 123'000 gives .000123, and
  // 1'500 needs all nine, .000001500.
  auto at = [](std::uint32_t nanos) {
    std::vector<FamilyMember> one{FamilyMember{"a", Timestamp{1704067200, nanos}, std::nullopt}};
    return members_to_json_text(one);
  };
  EXPECT_EQ(at(500'000'000), R"([{"key_id":"a","joined_at":"2024-01-01T00:00:00.500Z"}])");
  EXPECT_EQ(at(123'000), R"([{"key_id":"a","joined_at":"2024-01-01T00:00:00.000123Z"}])");
  EXPECT_EQ(at(1'500), R"([{"key_id":"a","joined_at":"2024-01-01T00:00:00.000001500Z"}])");
  EXPECT_EQ(at(0), R"([{"key_id":"a","joined_at":"2024-01-01T00:00:00Z"}])");
}

// The positional form follows the declared order, for the record and for its members alike, and
// the second member again omits its role. The last check shows that the value form reads back to
// an equal record.
TEST(Family, ArrayFormReadsLikeObjectForm) {
  Family f = family(kFamily);
  auto arr = family_from_value(js(
      R"(["f1","Ours",[["a","2024-01-01T00:00:00Z","founder"],["b","2024-01-02T00:00:00.5Z"]],"2024-01-01T00:00:00Z","unanimous",false,"h"])"));
  ASSERT_TRUE(arr.has_value()) << arr.error().message();
  EXPECT_EQ(*arr, f);
  EXPECT_EQ(*family_from_value(family_to_value(f)), f);
}

// A roster without members is read and written as an empty array, not refused and not left out.
// The key itself is required to be there.
TEST(Family, EmptyRosterIsValid) {
  std::string text = R"({"family_key_id":"f","family_name":"n","members":[],"founded_at":"2024-01-01T00:00:00Z",)"
                     R"("consensus_protocol":"founder_only","dizoziz_row_hash":""})";
  Family f = family(text);
  EXPECT_TRUE(f.members.empty());
  EXPECT_NE(family_serialize(f).find(R"("members":[])"), std::string::npos);
}

// An input and the full message it must give. The input has to be valid JSON, because js parses it
// before the family reader sees it.
struct Refusal {
  std::string json;
  std::string message;
};

TEST(Family, RefusalTexts) {
  // Five elements are reported as length 6: the sixth place, the entrenched flag, falls back to
  // false, and the count stops at the missing hash after it. An explicit null in that place is
  // refused, so only leaving it out gives the default. Numbers are named just "number" here,
  // without their digits, unlike in the attestation reasons.
  const std::vector<Refusal> table = {
      {"null", "invalid type: null, expected struct Family"},
      {"5", "invalid type: number, expected struct Family"},
      {R"("f")", "invalid type: string \"f\", expected struct Family"},
      {R"({"family_key_id":"f","members":[],"founded_at":"2024-01-01T00:00:00Z","consensus_protocol":"c"})",
       "missing field `family_name`"},
      {R"({"family_key_id":"f","family_name":"n","members":[],"founded_at":"2024-01-01T00:00:00Z","consensus_protocol":"c"})",
       "missing field `dizoziz_row_hash`"},
      {R"(["f","n",[],"2024-01-01T00:00:00Z","c",false])", "invalid length 6, expected struct Family with 7 elements"},
      {R"(["f","n",[],"2024-01-01T00:00:00Z","c"])", "invalid length 6, expected struct Family with 7 elements"},
      {R"(["f","n",[],"2024-01-01T00:00:00Z"])", "invalid length 4, expected struct Family with 7 elements"},
      {R"(["f","n",[],"2024-01-01T00:00:00Z","c",false,"h",1])", "invalid length 8, expected fewer elements in array"},
      {R"(["f","n",{},"2024-01-01T00:00:00Z","c",false,"h"])", "invalid type: map, expected a sequence"},
      {R"(["f","n","x","2024-01-01T00:00:00Z","c",false,"h"])", "invalid type: string \"x\", expected a sequence"},
      {R"(["f","n",null,"2024-01-01T00:00:00Z","c",false,"h"])", "invalid type: null, expected a sequence"},
      {R"(["f","n",[],"2024-01-01T00:00:00Z","c",1,"h"])", "invalid type: number, expected a boolean"},
      {R"(["f","n",[],"2024-01-01T00:00:00Z","c",null,"h"])", "invalid type: null, expected a boolean"},
      {R"(["f",1,[],"2024-01-01T00:00:00Z","c",false,"h"])", "invalid type: number, expected a string"},
      {R"(["f","n",[],5,"c",false,"h"])",
       "invalid type: number, expected an RFC 3339 formatted date and time string"},
      {R"(["f","n",[],"2024-02-30T00:00:00Z","c",false,"h"])", "input is out of range"},
      {R"(["f","n",[],"yesterday","c",false,"h"])", "input contains invalid characters"},
      {R"(["f","n",[5],"2024-01-01T00:00:00Z","c",false,"h"])", "invalid type: number, expected struct FamilyMember"},
      {R"(["f","n",[["a"]],"2024-01-01T00:00:00Z","c",false,"h"])",
       "invalid length 1, expected struct FamilyMember with 3 elements"},
      {R"(["f","n",[["a","2024-01-01T00:00:00Z",null,1]],"2024-01-01T00:00:00Z","c",false,"h"])",
       "invalid length 4, expected fewer elements in array"},
      {R"(["f","n",[{"joined_at":"2024-01-01T00:00:00Z"}],"2024-01-01T00:00:00Z","c",false,"h"])",
       "missing field `key_id`"},
      {R"(["f","n",[{"key_id":"a"}],"2024-01-01T00:00:00Z","c",false,"h"])", "missing field `joined_at`"},
      {R"(["f","n",[{"key_id":"a","joined_at":"2024-01-01T00:00:00Z","role":1}],"2024-01-01T00:00:00Z","c",false,"h"])",
       "invalid type: number, expected a string"},
  };
  for (const auto& row : table) {
    auto r = family_from_value(js(row.json));
    ASSERT_FALSE(r.has_value()) << row.json;
    EXPECT_EQ(r.error().message(), row.message) << row.json;
  }
}

constexpr std::string_view kCommunity =
    R"({"community_key_id":"c1","community_name":"Town","members":[{"key_id":"a","joined_at":"2024-01-01T00:00:00Z"}],)"
    R"("founded_at":"2024-01-01T00:00:00Z","consensus_protocol":"majority","dizoziz_row_hash":""})";

Community community(std::string_view text) {
  auto c = community_from_value(js(text));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return c ? *c : Community{};
}

// Takes the policy as raw JSON text, so a string policy must bring its own quotes. The member is
// put in front of the others, which the reader allows in any order.
std::string with_policy(std::string_view policy) {
  std::string s(kCommunity);
  s.insert(1, "\"policy_blob\":" + std::string(policy) + ",");
  return s;
}

TEST(Community, PolicyPresence) {
  Community none = community(kCommunity);
  // A null policy in the input reads as no policy at all, so it is neither written nor hashed.
  Community null_policy = community(with_policy("null"));
  EXPECT_EQ(none, null_policy);
  EXPECT_FALSE(null_policy.policy_blob);
  EXPECT_EQ(community_serialize(null_policy).find("policy_blob"), std::string::npos);
  EXPECT_EQ(*community_row_hash(none), *community_row_hash(null_policy));
  EXPECT_EQ(*community_row_hash(none),
            sha_hex(R"({"community_key_id":"c1","community_name":"Town","consensus_protocol":"majority",)"
                    R"("founded_at":"2024-01-01T00:00:00Z","members":[{"joined_at":"2024-01-01T00:00:00Z","key_id":"a"}]})"));
  // Values that look empty or false are still policies. Each is written just before
  // dizoziz_row_hash and changes the digest, so presence must be tested on the optional and not on
  // the value.
  for (auto p : {"false", "0", "\"\"", "[]", "{}"}) {
    Community c = community(with_policy(p));
    ASSERT_TRUE(c.policy_blob) << p;
    EXPECT_NE(community_serialize(c).find(std::string("\"policy_blob\":") + p + ",\"dizoziz_row_hash\""),
              std::string::npos)
        << p;
    EXPECT_NE(*community_row_hash(c), *community_row_hash(none)) << p;
  }
  // A stored row may hold a present null: written and hashed as null.
  Community stored = none;
  stored.policy_blob = json::Value();
  EXPECT_NE(community_serialize(stored).find(R"("policy_blob":null)"), std::string::npos);
  // The digest has a null member here that it lacks for an absent policy. Reading the written text
  // back would turn the null into an absent policy, as null_policy shows, and so give the other
  // hash.
  EXPECT_NE(*community_row_hash(stored), *community_row_hash(none));
  Community nested = community(with_policy(R"({"z":{"b":1,"a":"\u00e9"}})"));
  EXPECT_EQ(*community_row_hash(nested),
            sha_hex(R"({"community_key_id":"c1","community_name":"Town","consensus_protocol":"majority",)"
                    R"("founded_at":"2024-01-01T00:00:00Z","members":[{"joined_at":"2024-01-01T00:00:00Z","key_id":"a"}],)"
                    R"("policy_blob":{"z":{"a":"\u00e9","b":1}}})"));
}

TEST(Community, WritesInDeclaredOrderAndReadsBack) {
  // The policy's number keeps its text, 1.50, on the way through the record.
  Community c = community(with_policy(R"({"k":1.50})"));
  EXPECT_EQ(community_serialize(c),
            R"({"community_key_id":"c1","community_name":"Town","members":[{"key_id":"a","joined_at":"2024-01-01T00:00:00Z"}],)"
            R"("founded_at":"2024-01-01T00:00:00Z","consensus_protocol":"majority","policy_blob":{"k":1.50},"dizoziz_row_hash":""})");
  EXPECT_EQ(*community_from_value(community_to_value(c)), c);
  auto arr = community_from_value(js(R"(["c1","Town",[["a","2024-01-01T00:00:00Z"]],"2024-01-01T00:00:00Z","majority",null,""])"));
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(*arr, community(kCommunity));
  // Five elements are reported as 6: the policy in sixth place may be absent, the hash after it
  // may not.
  auto short_arr = community_from_value(js(R"(["c1","Town",[],"2024-01-01T00:00:00Z","majority"])"));
  ASSERT_FALSE(short_arr);
  EXPECT_EQ(short_arr.error().message(), "invalid length 6, expected struct Community with 7 elements");
  auto bad_member = community_from_value(js(R"(["c1","Town",[1],"2024-01-01T00:00:00Z","majority",null,""])"));
  ASSERT_FALSE(bad_member);
  // Community and family members have the same shape, but the message must name the type being
  // read.
  EXPECT_EQ(bad_member.error().message(), "invalid type: number, expected struct CommunityMember");
  auto short_member = community_members_from_value(js(R"([["a"]])"));
  ASSERT_FALSE(short_member);
  EXPECT_EQ(short_member.error().message(), "invalid length 1, expected struct CommunityMember with 3 elements");
  auto not_list = community_members_from_value(js(R"({"key_id":"a"})"));
  ASSERT_FALSE(not_list);
  EXPECT_EQ(not_list.error().message(), "invalid type: map, expected a sequence");
}

// Rosters can also be read straight from text. White space around the array is accepted, while
// anything else after it, or no text at all, is refused.
TEST(Members, FromStoredText) {
  auto ok = family_members_from_json_text(" [{\"key_id\":\"a\",\"joined_at\":\"2024-01-01T00:00:00Z\"}]\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 1u);
  EXPECT_TRUE(family_members_from_json_text("[]")->empty());
  EXPECT_FALSE(family_members_from_json_text("[] x").has_value());
  EXPECT_FALSE(community_members_from_json_text("").has_value());
  // Valid JSON of the wrong kind gets the same message as in the reader that takes a parsed value.
  auto typed = community_members_from_json_text("{}");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(), "invalid type: map, expected a sequence");
}

// An absent second signature is left out and not written as null. The value form sorts its keys,
// putting the Ed25519 signature first, while json::encode keeps member_id first.
TEST(ThresholdSignatures, Written) {
  std::vector<ThresholdSignature> sigs{{"m1", "ed", std::nullopt}, {"m2", "ed2", "pq"}};
  EXPECT_EQ(json::to_text(threshold_signatures_to_value(sigs)),
            R"([{"ed25519_signature_base64":"ed","member_id":"m1"},)"
            R"({"ed25519_signature_base64":"ed2","member_id":"m2","mldsa65_signature_base64":"pq"}])");
  EXPECT_EQ(json::encode(sigs[0]), R"({"member_id":"m1","ed25519_signature_base64":"ed"})");
  EXPECT_EQ(json::to_text(threshold_signatures_to_value({})), "[]");
}

}  // namespace
}  // namespace quarn::federation

namespace quarn::federation {
namespace {

using testing::js;
using testing::ts;

// The row hashes are written straight from the record; they must equal the hash of the record's
// object (its times cut to microseconds) over every form a roster and a policy take.
TEST(GroupRowHash, EqualsTheHashOfTheRecordObject) {
  // The rosters go from empty to one with text that is hard to escape: a newline, quote and
  // backslash, two-byte and four-byte UTF-8, and control characters. They also cover an absent, an
  // empty and a filled role, and times with nanoseconds, a single microsecond and an offset.
  const std::vector<FamilyMember> rosters[] = {
      {},
      {{"a", ts("2026-01-01T00:00:00Z"), std::nullopt}},
      {{"b\n\"\\", ts("2026-01-01T00:00:00.123456789Z"), std::string("founder")},
       {"\xC3\xA9\xF0\x9F\x98\x80", ts("1970-01-01T00:00:00.000001Z"), std::string()},
       {"a", ts("2026-01-01T02:00:00+02:00"), std::string("\x7F\x01")}},
  };
  for (const auto& roster : rosters) {
    for (bool entrenched : {false, true}) {
      // The founding time ends in .999999999, which tells cutting from rounding: cut it is
      // .999999, rounded it would carry into the next second.
      Family f{"f\xE2\x82\xAC", "name \"q\"", roster, ts("2024-01-01T00:00:00.999999999Z"), "quorum:2/3",
               entrenched, "ignored"};
      // The direct hash is given the uncut record and must shorten the times itself; just the copy
      // is cut before it becomes an object. The object still holds dizoziz_row_hash, which the
      // general hash has to leave out for the two to agree.
      Family cut = f;
      cut_times_to_micros(cut);
      EXPECT_EQ(*family_row_hash(f), verify::dizoziz_row_hash(family_to_value(cut)));
    }
    // The two member types are distinct, so the roster is copied field by field. A field added to
    // both must be added here as well, or the community half stops covering it.
    std::vector<CommunityMember> members;
    for (const auto& m : roster) members.push_back(CommunityMember{m.key_id, m.joined_at, m.role});
    // The first entry leaves policy_blob unset, while "null" sets a present null, so the two cases
    // that reading merges are hashed separately here.
    for (const char* policy : {"", "null", R"({"b":[1,2.50,"\u00e9"],"a":{"z":null,"y":true}})", "\"text\""}) {
      Community c{"c", "community", members, ts("2024-01-01T00:00:00.5Z"), "majority", std::nullopt, ""};
      if (*policy) c.policy_blob = js(policy);
      Community cut = c;
      cut_times_to_micros(cut);
      EXPECT_EQ(*community_row_hash(c), verify::dizoziz_row_hash(community_to_value(cut))) << policy;
    }
  }
}

}  // namespace
}  // namespace quarn::federation
