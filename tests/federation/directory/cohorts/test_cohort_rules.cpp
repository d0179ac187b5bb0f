// The cohort rules in memory (the member key-id set, the envelope check against a superseding
// group, the version store's decision, the roster writer), and every cohort slot answering with a
// body on both backends.
#include <functional>
#include <tuple>

#include "../groups/group_rows.hpp"
#include "federation/directory/cohorts/cohorts.hpp"

namespace quarn::federation::testing {
namespace {

using Ids = std::vector<std::string>;

// The set comes back sorted and without repeats, so b, a, b gives {"a", "b"}. An element that is
// no object, or whose key_id is absent or not a string, is passed over without an error: 7, null,
// ["a"], "c" and {} add nothing.
TEST(CohortRecords, MemberKeyIdSet) {
  const json::Value values = js(R"([{"key_id": "b"}, {"key_id": "a"}, {"key_id": "b"}, {"key_id": 7}, "c", {},
                                    {"key_id": null}, {"key_id": ["a"]}])");
  EXPECT_EQ(cohorts::member_key_id_set(*values.if_array()), (Ids{"a", "b"}));
  EXPECT_EQ(cohorts::member_key_id_set({}), Ids{});
  // The envelope reader wants an object with an array under members. An object under members, or
  // an array at the top, yields the empty set and no error, so a caller sees a malformed envelope
  // as one with no members.
  EXPECT_EQ(cohorts::envelope_roster_key_ids(js(R"({"members": {"key_id": "a"}})")), Ids{});
  EXPECT_EQ(cohorts::envelope_roster_key_ids(js(R"([{"key_id": "a"}])")), Ids{});
}

TEST(CohortRecords, RosterWriterAndReader) {
  // Four times chosen for how the writer prints fractions: 250 ms takes three digits, 250
  // microseconds six, 1 ns nine, and a whole second none. The last one has an offset, and 02:00 at
  // +02:00 must come out as 00:00:00Z. Members without a role must leave the key out instead of
  // writing null.
  std::vector<RosterMember> members{
      {"a", ts("2026-01-01T00:00:00.250Z"), std::nullopt},
      {"b\n\"", ts("2026-01-01T00:00:00.000250Z"), std::string("elder")},
      {"c", ts("2026-01-01T00:00:00.000000001Z"), std::nullopt},
      {"d", ts("2026-01-01T02:00:00+02:00"), std::nullopt},
  };
  EXPECT_EQ(cohorts::roster_members_serialize(members),
            R"([{"key_id":"a","joined_at":"2026-01-01T00:00:00.250Z"},)"
            R"({"key_id":"b\n\"","joined_at":"2026-01-01T00:00:00.000250Z","role":"elder"},)"
            R"({"key_id":"c","joined_at":"2026-01-01T00:00:00.000000001Z"},)"
            R"({"key_id":"d","joined_at":"2026-01-01T00:00:00Z"}])");
  EXPECT_EQ(cohorts::roster_members_serialize({}), "[]");
  // A null role reads the same as an absent one, so the optional stays empty.
  auto read = cohorts::roster_member_deserialize(R"({"key_id": "k", "joined_at": "2026-01-01T00:00:00Z", "role": null})");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->role.has_value());
  // The positional array form is read here. A revoke spec may stop after its time, and the missing
  // reason and witness set then take their empty defaults.
  auto spec = cohorts::revoke_spec_deserialize(R"(["2030-01-01T00:00:00Z"])");
  ASSERT_TRUE(spec);
  EXPECT_TRUE(spec->witness_set.empty());
  EXPECT_FALSE(spec->reason.has_value());
  // A roster member is stricter in array form than the revoke spec above: even the optional role
  // counts towards the three elements, so one element is refused.
  auto short_array = cohorts::roster_member_deserialize(R"(["k"])");
  ASSERT_FALSE(short_array);
  // 62 is the length of the expected text, so only the start of the message is fixed and whatever
  // follows it is left open.
  EXPECT_EQ(short_array.error().message().substr(0, 62),
            "invalid length 1, expected struct RosterMember with 3 elements");
}

TEST(CohortEnvelope, CheckedAgainstTheSupersedingGroupInOrder) {
  // The members are out of order, name "a" twice and include a 5. They still have to match the
  // sorted roster a, b, c, since the envelope's side is reduced to its key-id set before the
  // comparison.
  const json::Value envelope =
      js(R"({"family_key_id": "f", "consensus_protocol": "quorum:2/3",
             "members": [{"key_id": "b"}, {"key_id": "a"}, {"key_id": "a"}, {"key_id": "c"}, 5]})");
  const Ids roster{"a", "b", "c"};
  EXPECT_TRUE(cohorts::check_supersede_change_envelope("f", roster, "quorum:2/3", envelope));
  // Returns the refusal's text. An envelope accepted by mistake is recorded as a failure and gives
  // an empty string, so the comparison at the call fails too and the remaining cases still run.
  const auto refusal = [&](std::string_view key, const Ids& ids, std::string_view protocol, const json::Value& e) {
    auto r = cohorts::check_supersede_change_envelope(key, ids, protocol, e);
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().display();
  };
  // Each call down to the roster one is wrong in the field it expects to be named and in those
  // checked after it, so the message shows the order: key and protocol and roster all differ here,
  // and the key is reported. Next the protocol wins over the roster, and last the roster stands
  // alone.
  EXPECT_EQ(refusal("g", Ids{"x"}, "majority", envelope),
            "invalid argument: supersede: change_envelope family_key_id f != group g");
  EXPECT_EQ(refusal("f", Ids{"x"}, "majority", envelope),
            "invalid argument: supersede: change_envelope consensus_protocol quorum:2/3 != superseding row majority");
  EXPECT_EQ(refusal("f", Ids{"a", "b"}, "quorum:2/3", envelope),
            "invalid argument: supersede: change_envelope roster does not match the superseding roster");
  // A family_key_id that is not a string reads as empty text, hence the two spaces in the message.
  // The absent protocol and members are not reached, as the key is checked first.
  EXPECT_EQ(refusal("f", roster, "quorum:2/3", js(R"({"family_key_id": 1})")),
            "invalid argument: supersede: change_envelope family_key_id  != group f");
}

// Stored rows as the page writer takes them, each with the page the listing's entries give or the
// listing's failure: texts in the writers' order, in another order with repeated keys, escapes and
// white space, absent and null authorizations, and texts the reader refuses.
struct StoredRow {
  // Wider than the 32-bit version numbers of the live row, so that a row can carry -1 or
  // 4294967296, which is one more than 32 unsigned bits hold.
  std::int64_t version;
  std::string snapshot;
  // Raw JSON text like the snapshot. No value means the version has no authorization, while the
  // text "null" is an authorization that is null; the chains below use both.
  std::optional<std::string> authorization;
};

// Runs the same rows through two paths: history_entry, version_chain and the serializer serve as
// the reference, and HistoryPage must produce the same bytes from the stored texts. live is the
// version number of the live row, or no value for a chain without one.
void expect_page_as_listing(CohortKind cohort, const std::vector<StoredRow>& rows, std::optional<std::uint32_t> live) {
  const Timestamp at = ts("2026-03-04T05:06:07.123456Z");
  // The quote in the group key makes the page escape it; a key copied in as it stands would differ
  // from the reference text.
  cohorts::HistoryPage page(cohort, "g\"1");
  std::vector<GroupVersion> entries;
  std::optional<std::string> listing_failure;
  std::optional<std::string> page_failure;
  for (const StoredRow& r : rows) {
    // The view points into r, which lives in the caller's vector and so outlasts both calls that
    // take it.
    const std::optional<std::string_view> authorization =
        r.authorization ? std::optional<std::string_view>(*r.authorization) : std::nullopt;
    auto entry = cohorts::history_entry(cohort, "g\"1", r.version, r.snapshot, authorization, at);
    // Only the first failure of each path is kept. The loop stops when the page refuses a row, not
    // when the listing does, so a page that lets a refused row through goes on and ends with no
    // failure to match the listing's.
    if (!entry && !listing_failure) listing_failure = entry.error().display();
    if (entry) entries.push_back(std::move(*entry));
    auto added = page.add_stored(r.version, r.snapshot, authorization, at);
    if (!added && !page_failure) page_failure = added.error().display();
    if (!added) break;
  }
  // Compares presence and text together: both paths must succeed, or both must fail with the same
  // message. A mismatch leaves this helper only, and the caller goes on to its next chain.
  ASSERT_EQ(page_failure, listing_failure);
  // A refused chain has no finished text to compare, so the live row plays no part in it.
  if (listing_failure) return;
  std::optional<GroupVersion> live_entry;
  if (live) {
    auto entry = cohorts::live_entry(cohort, "g\"1", *live, js(R"({"b": 1, "a": [true, null]})"));
    ASSERT_TRUE(entry);
    live_entry = std::move(*entry);
  }
  // finish is called on an rvalue and the entries are moved away, so neither may be used after
  // this line. live_entry goes to both sides and is therefore not moved.
  EXPECT_EQ(std::move(page).finish(live_entry),
            serialize_group_versions(cohorts::version_chain(std::move(entries), live_entry)));
}

TEST(CohortVersions, HistoryPageIsTheListingsChain) {
  // Text in the snapshot writer's own form, with no white space and with the keys in record order.
  const std::string writer =
      R"({"family_key_id":"f","family_name":"n","members":[{"key_id":"a","joined_at":"2026-01-01T00:00:00Z"},)"
      R"({"key_id":"b","joined_at":"2026-01-01T00:00:00Z","role":"elder"}],"founded_at":"2026-01-01T00:00:00Z",)"
      R"("consensus_protocol":"majority","consensus_protocol_entrenched":false,"dizoziz_row_hash":"h"})";
  // Valid JSON in a form the writer does not produce: spaces, a repeated "z", -0, an exponent with
  // a trailing zero, and escapes. The page must end up with what parsing and writing it again
  // gives, so copying the stored text through is not enough.
  const std::string other = R"( { "z" : [ 1 , -0 , 2.50e1 ] , "a" : "\u00e9\"\/" , "z" : { "y" : 1, "x" : 2 } } )";
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::vector<std::vector<StoredRow>> chains = {
      {},
      {{1, writer, std::nullopt}, {2, other, std::string("null")}, {3, writer, std::string(R"({"b":1,"a":2})")}},
      {{1, other, std::string(" [ ] ")}},
      {{5, writer, std::nullopt}, {9, writer, std::nullopt}},
  };
  for (const auto& chain : chains) {
    // The live versions fall in different places against the chain 5, 9: none, 0 below both, 5
    // equal to a stored one, 7 between and 10 above. What the chain should be in each case is
    // taken from version_chain, not spelled out here.
    for (std::optional<std::uint32_t> live : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(0),
                                              std::optional<std::uint32_t>(5), std::optional<std::uint32_t>(7),
                                              std::optional<std::uint32_t>(10)}) {
      expect_page_as_listing(CohortKind::Family, chain, live);
      expect_page_as_listing(CohortKind::Community, chain, live);
    }
  }
  // Rows the listing refuses, each at the row where it refuses it.
  const std::vector<std::vector<StoredRow>> refused = {
      {{1, writer, std::nullopt}, {2, deep, std::nullopt}},
      {{1, writer, deep}},
      {{1, "{\"a\":1} x", std::nullopt}},
      {{1, writer, std::string("{\"a\":[1,]}")}},
      {{1, writer, std::string("\"\\ud800\"")}},
      {{-1, writer, std::nullopt}},
      {{4294967296, writer, std::nullopt}},
      {{1, "", std::nullopt}},
  };
  // The rows cover a refusal after a good row, a bad authorization beside a good snapshot, text
  // after the value, a trailing comma, a lone surrogate, versions outside the range and empty
  // text. The live version 2 goes unused when a row is refused, because the helper returns before
  // building that entry.
  for (const auto& chain : refused) expect_page_as_listing(CohortKind::Family, chain, 2);
}

TEST(CohortVersions, TheDecisionInsideTheTransaction) {
  // bound_prior_roster is left unset at first, so the calls before it is assigned decide on the
  // live row alone.
  cohorts::PreparedSupersede p;
  p.word = "family";
  p.key_id = "f";
  const cohorts::LiveGroup live{4, "{}", "h", {"a", "b"}};
  // The next version is the live one plus one, here 4 + 1.
  EXPECT_EQ(*cohorts::next_version(p, live), 5u);
  // With no live row there is nothing to supersede. That is an invalid argument, not a conflict.
  auto unknown = cohorts::next_version(p, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), "federation_invalid_argument");
  // 2147483647 is the largest signed 32-bit number, so a group at that version has no next one and
  // is refused instead of wrapping. From 2147483646 the step to the maximum is still allowed.
  auto last = cohorts::next_version(p, cohorts::LiveGroup{2147483647, "{}", "h", {}});
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().kind(), "federation_invalid_argument");
  EXPECT_EQ(*cohorts::next_version(p, cohorts::LiveGroup{2147483646, "{}", "h", {}}), 2147483647u);
  // The same two members in another order count as a moved roster, since the lists are compared as
  // they stand. A bound roster therefore has to be in the live roster's sorted order. The error
  // kind is conflict, which tells a changed group apart from a bad request.
  p.bound_prior_roster = Ids{"b", "a"};
  auto moved = cohorts::next_version(p, live);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), "federation_conflict");
  p.bound_prior_roster = Ids{"a", "b"};
  EXPECT_EQ(*cohorts::next_version(p, live), 5u);
  // Entries that are not strings are skipped, so the 1 drops out and the others keep their order.
  EXPECT_EQ(cohorts::bound_prior_roster(js(R"({"change_envelope": {"supersedes": {"prior_member_key_ids":
                                              ["a", 1, "b"]}}})")),
            (Ids{"a", "b"}));
  // An envelope that names no prior roster gives a value that is present and empty, whereas an
  // authorization without any envelope gives no value at all. Callers must keep the two apart, as
  // only the latter means that nothing was bound.
  EXPECT_EQ(cohorts::bound_prior_roster(js(R"({"change_envelope": {}})")), Ids{});
  EXPECT_FALSE(cohorts::bound_prior_roster(js(R"({"note": 1})")).has_value());
}

// What a supersede prepares from a record given as such is what it prepares from the record's JSON
// value (the clock aside), refusals included, over the forms where reading the value back changes
// the record: times below a microsecond, a leap second, times the reader refuses, roles absent and
// empty, a community's present null policy, U+0000 (refused after a time that does not read).
TEST(CohortVersions, ARecordPreparesAsItsValue) {
  // Goes field by field so that the one field taken from the clock can be left out; a field added
  // to PreparedSupersede needs a line here to be covered. When both forms refuse, kind and message
  // must agree, so the two must also check in the same order.
  const auto expect_same = [](const DirResult<cohorts::PreparedSupersede>& record,
                              const DirResult<cohorts::PreparedSupersede>& value, const std::string& label) {
    ASSERT_EQ(record.has_value(), value.has_value()) << label;
    if (!record) {
      EXPECT_EQ(record.error().kind(), value.error().kind()) << label;
      EXPECT_EQ(record.error().display(), value.error().display()) << label;
      return;
    }
    EXPECT_EQ(record->cohort, value->cohort) << label;
    EXPECT_EQ(record->word, value->word) << label;
    EXPECT_EQ(record->key_id, value->key_id) << label;
    EXPECT_EQ(record->name, value->name) << label;
    EXPECT_EQ(record->members_text, value->members_text) << label;
    EXPECT_EQ(record->founded_at, value->founded_at) << label;
    EXPECT_EQ(record->consensus_protocol, value->consensus_protocol) << label;
    EXPECT_EQ(record->entrenched, value->entrenched) << label;
    EXPECT_EQ(record->policy_text, value->policy_text) << label;
    EXPECT_EQ(record->row_hash, value->row_hash) << label;
    EXPECT_EQ(record->authorization_text, value->authorization_text) << label;
    EXPECT_EQ(record->bound_prior_roster, value->bound_prior_roster) << label;
  };
  // The leap second is held as second 59 with a nanosecond part above one billion: 1,000,250,000
  // is one second and 250 microseconds past 23:59:59.
  const Timestamp leap{1483228799, 1'000'250'000};  // 2016-12-31T23:59:60.00025Z
  // This and the next constant lie just outside the years that four digits can write: the first
  // second of year 10000, and the last second before year 0.
  const Timestamp far_future{253402300800, 0};      // year 10000
  const Timestamp far_past{-62167219201, 0};        // before year 0
  // Each change is applied to a freshly built family, so the cases do not add up. Where a case has
  // two faults, it pins which of them is reported, because the messages of both forms are
  // compared.
  const std::vector<std::pair<std::string, std::function<void(Family&)>>> family_cases = {
      {"plain", [](Family&) {}},
      {"sub-micro times", [](Family& f) {
         f.founded_at.nanos = 123'456'789;
         f.members[0].joined_at.nanos = 999'999'999;
       }},
      {"roles", [](Family& f) {
         f.members[0].role = "";
         f.members[1].role = "elder\n\"";
         f.consensus_protocol_entrenched = true;
       }},
      {"leap second", [&](Family& f) { f.members[1].joined_at = leap; }},
      {"founded after year 9999", [&](Family& f) { f.founded_at = far_future; }},
      {"joined before year 0", [&](Family& f) { f.members[1].joined_at = far_past; }},
      {"both times unreadable", [&](Family& f) {
         f.founded_at = far_past;
         f.members[0].joined_at = far_future;
       }},
      {"U+0000 in a name", [](Family& f) { f.family_name.push_back('\0'); }},
      {"U+0000 and an unreadable time", [&](Family& f) {
         f.members[0].key_id.push_back('\0');
         f.members[1].joined_at = far_future;
       }},
  };
  // No authorization, a null one, one that binds the prior roster, and a string ending in U+0000.
  // The last is built with its length of 4, since a plain C string would end at the zero byte.
  const std::vector<std::optional<json::Value>> authorizations = {
      std::nullopt, js("null"),
      js(R"({"change_envelope": {"supersedes": {"prior_member_key_ids": ["a", "b"]}}, "z": [1, 2.50]})"),
      json::Value(std::string("nul\0", 4))};
  for (const auto& [label, change] : family_cases) {
    for (const auto& authorization : authorizations) {
      Family f;
      f.family_key_id = "f";
      f.family_name = "family f";
      f.members = {{"a", ts("2026-02-01T00:00:00Z"), std::nullopt}, {"b", ts("2026-02-01T00:00:00Z"), std::nullopt}};
      f.founded_at = ts("2026-01-15T10:00:00Z");
      f.consensus_protocol = "majority";
      f.dizoziz_row_hash = "supplied";
      change(f);
      // Both calls start from the same f: the first takes the record directly, the second only its
      // JSON value, which has to be read back into a record.
      expect_same(cohorts::prepare_supersede(f, authorization),
                  cohorts::prepare_supersede(CohortKind::Family, family_to_value(f), authorization), label);
    }
  }
  // A default json::Value is null, so the second case sets policy_blob to a present null, unlike
  // the first where it holds nothing. The object policy has unsorted keys and unusual number
  // forms, so that both paths must arrive at the same policy text.
  const std::vector<std::pair<std::string, std::function<void(Community&)>>> community_cases = {
      {"no policy", [](Community&) {}},
      {"present null policy", [](Community& c) { c.policy_blob = json::Value(); }},
      {"object policy", [](Community& c) { c.policy_blob = js(R"({"b": [1, -0, 2.50e1], "a": "\u00e9"})"); }},
      {"sub-micro times", [](Community& c) { c.members[0].joined_at.nanos = 1; }},
      {"joined after year 9999", [&](Community& c) { c.members[0].joined_at = far_future; }},
  };
  for (const auto& [label, change] : community_cases) {
    Community c;
    c.community_key_id = "c";
    c.community_name = "community c";
    c.members = {{"a", ts("2026-02-01T00:00:00Z"), std::nullopt}, {"b", ts("2026-02-01T00:00:00Z"), std::nullopt}};
    c.founded_at = ts("2026-01-15T10:00:00Z");
    c.consensus_protocol = "quorum:2/3";
    c.dizoziz_row_hash = "supplied";
    change(c);
    expect_same(cohorts::prepare_supersede(c, std::nullopt),
                cohorts::prepare_supersede(CohortKind::Community, community_to_value(c), std::nullopt), label);
  }
}

// A supersede refuses a record holding U+0000 in any of its texts, as record_holds_nul finds it in
// the record's written JSON, and only such a record.
TEST(CohortVersions, ARecordHoldingNulIsRefused) {
  // The length is given because the zero byte would otherwise end the literal after "x".
  const std::string nul("x\0y", 3);
  Family base;
  base.family_key_id = "f";
  base.family_name = "n";
  base.members = {{"a", ts("2026-02-01T00:00:00Z"), std::string("r")}};
  base.founded_at = ts("2026-01-15T10:00:00Z");
  base.consensus_protocol = "majority";
  base.dizoziz_row_hash = "h";
  const std::vector<std::function<void(Family&)>> family_cases = {
      [](Family&) {},
      [&](Family& f) { f.family_key_id = nul; },
      [&](Family& f) { f.family_name = nul; },
      [&](Family& f) { f.members[0].key_id = nul; },
      [&](Family& f) { f.members[0].role = nul; },
      [&](Family& f) { f.consensus_protocol = nul; },
      [&](Family& f) { f.dizoziz_row_hash = nul; },
  };
  // Case 0 is the unchanged record and the others put U+0000 into one text each, hence i > 0. The
  // outcome is held against record_holds_nul as well as the index, so the two checks cannot both
  // miss a field unnoticed.
  for (std::size_t i = 0; i < family_cases.size(); ++i) {
    Family f = base;
    family_cases[i](f);
    auto prepared = cohorts::prepare_supersede(f, std::nullopt);
    EXPECT_EQ(!prepared, record_holds_nul(f)) << i;
    EXPECT_EQ(!prepared, i > 0) << i;
    if (!prepared) {
      EXPECT_EQ(prepared.error().display(), "invalid argument: supersede family snapshot holds U+0000") << i;
    }
  }
  Community community;
  community.community_key_id = "c";
  community.community_name = "n";
  community.members = {{"a", ts("2026-02-01T00:00:00Z"), std::nullopt}};
  community.founded_at = ts("2026-01-15T10:00:00Z");
  community.consensus_protocol = "majority";
  community.dizoziz_row_hash = "h";
  // The first two policies hold no U+0000; the others hold it in a nested string, in an object key
  // and three arrays deep, hence i > 1 below. The escapes become real zero characters when js
  // parses them.
  const std::vector<std::optional<json::Value>> policies = {
      std::nullopt, js(R"({"a": ["b", 1]})"), js(R"({"a": ["b\u0000", 1]})"), js(R"({"a\u0000": 1})"),
      js(R"([[["\u0000"]]])")};
  for (std::size_t i = 0; i < policies.size(); ++i) {
    Community c = community;
    c.policy_blob = policies[i];
    auto prepared = cohorts::prepare_supersede(c, std::nullopt);
    EXPECT_EQ(!prepared, record_holds_nul(c)) << i;
    EXPECT_EQ(!prepared, i > 1) << i;
  }
  community.community_name = nul;
  EXPECT_FALSE(cohorts::prepare_supersede(community, std::nullopt));
}

// Adds nothing to GroupTest; it gives these cases a suite name of their own to instantiate over
// the backends.
class CohortSlots : public GroupTest {};

// No cohort slot answers "not implemented".
TEST_P(CohortSlots, EverySlotHasABody) {
  put_key("f1");
  put_key("m1");
  must_put(family("f1", {"m1"}));
  // Any answer passes except an error that says "not implemented". Slots may therefore be called
  // with groups that do not exist or with empty evidence, and a refusal is as good as a result.
  auto expect_body = [](const auto& r, std::string_view operation) {
    if (!r.has_value()) {
      EXPECT_EQ(r.error().display().find("not implemented"), std::string::npos) << operation << ": " << r.error().display();
    }
  };
  const RevokeSpec spec{ts("2020-01-01T00:00:00Z"), std::nullopt, {}};
  const RosterMember member{"m1", ts("2026-01-01T00:00:00Z"), std::nullopt};
  expect_body(dir().active_members(CohortKind::Family, "f1"), "active_members");               // 51
  expect_body(dir().active_member_keys(CohortKind::Family, "f1"), "active_member_keys");       // 52
  expect_body(dir().lookup_group(CohortKind::Family, "f1"), "lookup_group");                   // 53
  expect_body(dir().groups_of(CohortKind::Self, "m1"), "groups_of");                           // 54
  expect_body(dir().add_member(CohortKind::Family, "f1", member), "add_member");               // 55
  // This call and the next name f9, which is not put, so the roster of f1 is left alone for the
  // calls that follow.
  expect_body(dir().revoke_member(CohortKind::Family, "f9", "m1", spec), "revoke_member");     // 56
  expect_body(dir().swap_member(CohortKind::Family, "f9", "m1", member, spec), "swap_member");  // 57
  expect_body(dir().supersede(CohortKind::Family, family_to_value(family("f1", {"m1"})), std::nullopt),
              "supersede");                                                                    // 58
  expect_body(dir().list_group_versions(CohortKind::Family, "f1"), "list_group_versions");     // 59
  expect_body(dir().supersede_family(family("f1", {}), std::nullopt), "supersede_family");      // 60
  expect_body(dir().supersede_community(community("c1", {}), std::nullopt), "supersede_community");  // 61
  expect_body(dir().group_history(CohortKind::Family, "f1"), "group_history");                 // 62
  expect_body(dir().group_at(CohortKind::Family, "f1", 1), "group_at");                        // 63
  expect_body(dir().verify_membership_quorum(CohortKind::Family, "f1", js("{}"), {}), "verify_membership_quorum");
  expect_body(dir().membership_change_basis(CohortKind::Family, "f1"), "membership_change_basis");  // 65
  expect_body(dir().build_membership_change_envelope(CohortKind::Family, "f1", Ids{"m1"}, false, std::nullopt),
              "build_membership_change_envelope");                                             // 66
  expect_body(dir().supersede_family_with_quorum(family("f1", {}), js("{}"), {}), "supersede_family_with_quorum");
  expect_body(dir().supersede_community_with_quorum(community("c1", {}), js("{}"), {}),
              "supersede_community_with_quorum");                                              // 68
  auto chain = dir().list_group_versions(CohortKind::Family, "f1");
  ASSERT_TRUE(chain) << chain.error().display();
  // Slots 58 and 60 each made a version.
  ASSERT_EQ(chain->size(), 3u);
  // The chain runs from the oldest version to the live one, which comes last and is marked
  // current. Its length of three is the first put plus the two supersedes, so add_member and the
  // quorum form given an empty object must not have made a version.
  EXPECT_EQ((*chain)[0].version, 1u);
  EXPECT_EQ((*chain)[2].version, 3u);
  EXPECT_TRUE((*chain)[2].is_current);
}

// The authorizations read alone are those of the version chain, in version order; a version
// superseded without one adds none, and the `self` cohort is refused as the listing refuses it.
TEST_P(CohortSlots, AuthorizationsAreThoseOfTheChain) {
  put_key("f2");
  put_key("m2");
  must_put(family("f2", {"m2"}));
  // This has to be the first supersede: its authorization binds the prior roster to m2, which is
  // the live roster only until this call empties it.
  ASSERT_TRUE(dir().supersede_family(family("f2", {}), js(R"({"change_envelope": {"supersedes": {"prior_member_key_ids": ["m2"]}}, "n": 1})")));
  ASSERT_TRUE(dir().supersede_family(family("f2", {"m2"}), std::nullopt));
  ASSERT_TRUE(dir().supersede_family(family("f2", {}), js("null")));
  ASSERT_TRUE(dir().supersede_family(family("f2", {"m2"}), js(R"({"n": 2})")));
  auto chain = dir().list_group_versions(CohortKind::Family, "f2");
  ASSERT_TRUE(chain) << chain.error().display();
  std::vector<json::Value> expected;
  for (const auto& v : *chain)
    if (v.authorization) expected.push_back(*v.authorization);
  // Of the four supersedes, the one without an authorization adds nothing and the one with a JSON
  // null counts, which leaves three. Fixing the number keeps the comparison below from passing on
  // two empty lists.
  ASSERT_EQ(expected.size(), 3u);
  auto read = dir().group_version_authorizations(CohortKind::Family, "f2");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, expected);
  // f2 is a family, so no community has that key. An unknown group reads as an empty list, not as
  // an error.
  auto none = dir().group_version_authorizations(CohortKind::Community, "f2");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto self = dir().group_version_authorizations(CohortKind::Self, "f2");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().display(), dir().list_group_versions(CohortKind::Self, "f2").error().display());
}

// A group superseded with its record given as such and its twin superseded with the record's JSON
// value keep the same chain (their keys aside), a community's present null policy included.
TEST_P(CohortSlots, RecordAndValueFormsStoreTheSameVersions) {
  for (const char* id : {"fr", "fv", "cr", "cv"}) put_key(id);
  // User keys: a community admits no unbound agent key.
  put_key("m3", "user");
  put_key("m4", "user");
  must_put(family("fr", {"m3"}));
  must_put(family("fv", {"m3"}));
  must_put(community("cr", {"m3"}));
  must_put(community("cv", {"m3"}));
  // The nanoseconds go below a microsecond, so the record form must store the time as the value
  // form does after its trip through JSON.
  const auto family_as = [](const std::string& id, std::vector<std::string> members) {
    Family f = family(id, std::move(members));
    f.founded_at.nanos = 123'456'789;
    f.consensus_protocol_entrenched = true;
    return f;
  };
  const auto community_as = [](const std::string& id, std::vector<std::string> members) {
    Community c = community(id, std::move(members));
    c.policy_blob = json::Value();
    return c;
  };
  const json::Value authorization = js(R"({"n": 1})");
  ASSERT_TRUE(dir().supersede_family_record(family_as("fr", {"m3", "m4"}), authorization));
  ASSERT_TRUE(dir().supersede(CohortKind::Family, family_to_value(family_as("fv", {"m3", "m4"})), authorization));
  ASSERT_TRUE(dir().supersede_community_record(community_as("cr", {"m4"}), std::nullopt));
  ASSERT_TRUE(dir().supersede(CohortKind::Community, community_to_value(community_as("cv", {"m4"})), std::nullopt));
  // Each version's entry as text, with the group's key, its name and the row hash (which covers both)
  // blanked.
  const auto blanked = [](GroupVersion v) {
    // v is a copy, so blanking it leaves the chain as read.
    v.group_key_id.clear();
    v.superseded_at.reset();  // the clock's
    if (v.cohort == CohortKind::Family) {
      auto f = family_from_value(v.snapshot);
      EXPECT_TRUE(f);
      f->family_key_id.clear();
      f->family_name.clear();
      f->dizoziz_row_hash.clear();
      // The snapshot is turned into a record, blanked and written back, so the twins are compared
      // on every other field.
      v.snapshot = family_to_value(*f);
    } else {
      auto c = community_from_value(v.snapshot);
      EXPECT_TRUE(c);
      c->community_key_id.clear();
      c->community_name.clear();
      c->dizoziz_row_hash.clear();
      v.snapshot = community_to_value(*c);
    }
    return serialize_group_versions(std::span<const GroupVersion>(&v, 1));
  };
  for (const auto& [cohort, record, value] : {std::tuple{CohortKind::Family, "fr", "fv"},
                                              std::tuple{CohortKind::Community, "cr", "cv"}}) {
    auto a = dir().list_group_versions(cohort, record);
    auto b = dir().list_group_versions(cohort, value);
    ASSERT_TRUE(a && b);
    // One version from the put and one from the single supersede.
    ASSERT_EQ(a->size(), 2u);
    ASSERT_EQ(b->size(), 2u);
    for (std::size_t i = 0; i < a->size(); ++i) EXPECT_EQ(blanked((*a)[i]), blanked((*b)[i])) << record << " " << i;
  }
  // The live rows as stored (a present null policy and no policy read apart here).
  const auto live = [&](const std::string& id) {
    auto c = dir().lookup_community(id);
    EXPECT_TRUE(c && *c);
    Community out = **c;
    out.community_key_id.clear();
    out.community_name.clear();
    out.dizoziz_row_hash.clear();
    return community_serialize(out) + (out.policy_blob ? " with a policy" : " without a policy");
  };
  EXPECT_EQ(live("cr"), live("cv"));
  auto fr = dir().lookup_family("fr");
  auto fv = dir().lookup_family("fv");
  // Both layers are checked before use: the read may fail, or succeed and find no family. The
  // three fields that must differ between the twins are then copied from fv to fr, so the texts
  // can be compared whole.
  ASSERT_TRUE(fr && *fr && fv && *fv);
  (*fr)->family_key_id = (*fv)->family_key_id;
  (*fr)->family_name = (*fv)->family_name;
  (*fr)->dizoziz_row_hash = (*fv)->dizoziz_row_hash;
  EXPECT_EQ(family_serialize(**fr), family_serialize(**fv));
}

// A supersede stores as the superseded version the live row as the directory reads it, whatever the
// stored form of its columns (the engine's own, or texts written by others in another form), and
// fails as the read fails for a row that does not read.
TEST_P(CohortSlots, TheSnapshotIsTheLiveRowAsRead) {
  put_key("fs");
  put_key("m5");
  // In order: the engine's own form; a fraction and a role; spaces, swapped keys, an offset and a
  // null role; an escaped "5", a zero fraction and an empty role; raw UTF-8 bytes; no members.
  // None contains a single quote, as they are pasted into SQL literals.
  const std::vector<std::string> rosters = {
      R"([{"key_id":"m5","joined_at":"2026-02-01T00:00:00Z"}])",
      R"([{"key_id":"m5","joined_at":"2026-02-01T00:00:00.123456Z","role":"elder"}])",
      R"([ {"joined_at": "2026-02-01T02:00:00+02:00", "key_id": "m5", "role": null} ])",
      R"([{"key_id":"m\u0035","joined_at":"2026-02-01T00:00:00.000000Z","role":""}])",
      "[{\"key_id\":\"fam\xc3\xadlia\",\"joined_at\":\"2026-02-01T00:00:00Z\"}]",
      R"([])",
  };
  must_put(family("fs", {"m5"}));
  for (std::size_t i = 0; i < rosters.size(); ++i) {
    // exec takes one statement per backend, which differ in the table's schema prefix and in how a
    // boolean is written. The name changes each round and holds a double quote, so every snapshot
    // is distinct and needs escaping.
    exec("UPDATE federation_families SET members = '" + rosters[i] + "', family_name = 'n\"" + std::to_string(i) +
             "', consensus_protocol_entrenched = " + std::to_string(i % 2) + " WHERE family_key_id = 'fs'",
         "UPDATE quarnvorn.federation_families SET members = '" + rosters[i] + "', family_name = 'n\"" +
             std::to_string(i) + "', consensus_protocol_entrenched = " + (i % 2 ? "true" : "false") +
             " WHERE family_key_id = 'fs'");
    // Read before the supersede, which replaces the live row with the record it is given.
    auto read = dir().lookup_family("fs");
    ASSERT_TRUE(read && *read) << i;
    ASSERT_TRUE(dir().supersede_family(family("fs", {"m5"}), std::nullopt)) << i;
    auto chain = dir().list_group_versions(CohortKind::Family, "fs");
    ASSERT_TRUE(chain) << chain.error().display();
    ASSERT_GE(chain->size(), 2u);
    // The last entry is the live row, so the version just superseded is the one before it.
    const GroupVersion& superseded = (*chain)[chain->size() - 2];
    // Comparing texts instead of values makes the order of keys count as well.
    EXPECT_EQ(json::to_text(superseded.snapshot), json::to_text(family_to_value(**read))) << i;
  }
  // A roster that does not read: the supersede fails, and stores nothing.
  const std::size_t versions = dir().list_group_versions(CohortKind::Family, "fs").value().size();
  // 30 February is well-formed as text but is no date, so the column is valid JSON that fails only
  // when the member's time is read.
  exec(R"(UPDATE federation_families SET members = '[{"key_id":"m5","joined_at":"2026-02-30T00:00:00Z"}]')"
       " WHERE family_key_id = 'fs'",
       R"(UPDATE quarnvorn.federation_families SET members = '[{"key_id":"m5","joined_at":"2026-02-30T00:00:00Z"}]')"
       " WHERE family_key_id = 'fs'");
  auto refused = dir().supersede_family(family("fs", {"m5"}), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("members"), std::string::npos) << refused.error().display();
  // The roster is made readable again before the chain is listed, since the listing takes in the
  // live row too. An unchanged count then shows that the refused supersede left no version behind.
  exec("UPDATE federation_families SET members = '[]' WHERE family_key_id = 'fs'",
       "UPDATE quarnvorn.federation_families SET members = '[]' WHERE family_key_id = 'fs'");
  EXPECT_EQ(dir().list_group_versions(CohortKind::Family, "fs").value().size(), versions);
}

// TEST_P cases run only for an instantiated suite; this supplies the backends as parameters, so
// each CohortSlots case runs once on either.
QUARN_BOTH_BACKENDS(CohortSlots);

}  // namespace
}  // namespace quarn::federation::testing
