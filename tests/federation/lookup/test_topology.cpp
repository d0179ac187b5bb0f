// The federation-tier attestation reads (about a subject, by an attester) and the trust topology
// built from them, on both backends, against golden texts.
#include <gtest/gtest.h>

#include <cstdio>

#include "../directory/directory_test_support.hpp"
#include "federation/topology/topology.hpp"

namespace quarn::federation {
namespace {

using namespace topology;
using testing::DirectoryTest;
using testing::TestKeys;

// Writes attestation rows straight into the store with SQL, reads them back through the directory
// and compares the trust topology built from them with exact JSON text. SetUp registers the keys A
// to F, att() inserts one row in either SQL dialect, golden() lays down the shared data set, and
// query() runs a JSON filter through decoding, building and writing. Tests that add rows after
// golden() must use attestation numbers it has not taken. The filter decoder is also tested alone
// at the end, without a store.
class TopologyTest : public DirectoryTest {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // tested again here before dir() is used.
    if (::testing::Test::IsSkipped() || HasFatalFailure()) return;
    for (const char* id : {"A", "B", "C", "D", "E", "F"}) {
      KeyRecord r = testing::self_signed(id, keys_, false);
      // A alone is a steward, which lets the golden node texts show that identity_type comes from
      // each key's own record.
      r.identity_type = std::string(id) == "A" ? "steward" : "agent";
      auto ok = dir().put_public_key(std::move(r));
      ASSERT_TRUE(ok.has_value()) << ok.error().display();
    }
  }
  // One attestation row; `weight` is SQL text ("NULL" for none), `asserted` RFC 3339 with "Z".
  void att(int n, const std::string& by, const std::string& about, const std::string& type, const std::string& weight,
           const std::string& asserted, const std::string& envelope, const std::string& tier = "federation") {
    // The fixed prefix has 24 characters and the number fills 12 more, so 36 characters and the
    // terminator fit in 40. Zero padding makes text order follow numeric order: 10 ends in
    // "000000000010" and sorts after 1.
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-0000-0000-%012d", n);
    const std::string cols =
        "(attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, "
        "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
        "dizoziz_row_hash, tier) ";
    // The values are pasted into the SQL unescaped, so no argument may contain a single quote.
    // Weight goes in without quotes so that NULL stays a keyword and "0.5" a number.
    const std::string values = "VALUES ('" + std::string(id) + "', '" + by + "', '" + about + "', '" + type + "', " +
                               weight + ", '" + asserted + "', '" + envelope + "', ";
    // The attester also serves as the scrub key, and the assertion time as the scrub time.
    const std::string tail = ", 'sig', '" + by + "', '" + asserted + "', 'h', '" + tier + "')";
    // The two statements differ in the schema prefix and in the binary literal for the content
    // hash: X'00' for SQLite, '\x00' for PostgreSQL.
    exec("INSERT INTO federation_attestations " + cols + values + "X'00'" + tail,
         "INSERT INTO quarnvorn.federation_attestations " + cols + values + "'\\x00'" + tail);
  }
  // Folds success and failure into one string, so a test can compare either outcome with a single
  // literal. A build error comes back as "error: " followed by its display text.
  std::string query(std::string_view filter_json) {
    auto filter = federation_directory_filter_from_json(filter_json);
    EXPECT_TRUE(filter.has_value()) << filter_json;
    auto t = build_trust_topology(dir(), *filter);
    if (!t) return "error: " + t.error().display();
    return write_trust_topology(*t);
  }
  // The golden store: A rates B in two dimensions (twice in "x"), rates C and withdraws it (the
  // withdrawal older than the score and without a dimension), rates D without a dimension; E
  // delegates to A; F's rating of B is still local.
  void golden() {
    // Rows 1 and 2 share attester, subject and dimension and merge into one edge. Its weight is
    // 0.5 plus 1.0 for the NULL, giving 1.5, and its granted_at is the earlier time,
    // 2026-01-15T10:00:00.250Z.
    att(1, "A", "B", "scores", "0.5", "2026-02-01T00:00:00Z", R"({"dimension":"x"})");
    att(2, "A", "B", "scores", "NULL", "2026-01-15T10:00:00.250Z", R"({"dimension":"x"})");
    att(3, "A", "B", "scores", "2", "2026-02-02T00:00:00Z", R"({"dimension":"y"})");
    att(4, "A", "C", "scores", "NULL", "2026-03-01T00:00:00Z", R"({"dimension":"x"})");
    // Withdrawn by row 5 even though that row is two months older, so a withdrawal is not required
    // to follow the score it cancels.
    att(5, "A", "C", "withdraws", "NULL", "2026-01-01T00:00:00Z", R"({"target":"4"})");
    // Carries no dimension, so it applies to A's score of C in "x" and supplies that edge's
    // revoked_at.
    att(6, "A", "C", "recants", "NULL", "2025-12-01T00:00:00Z", R"({"dimension":"z"})");
    // Its dimension "z" matches no score. Although it is the oldest retraction, the golden edge
    // for C keeps the revoked_at of row 5, not 2025-12-01.
    att(7, "A", "D", "scores", "NULL", "2026-02-03T00:00:00Z", R"({"note":1})");
    // This row turns the edges of A's ratings from "direct" into "delegated". Its own dimension,
    // "other", does not matter: the edges stay delegated even under the purpose "x".
    att(8, "E", "A", "delegates_to", "NULL", "2026-01-02T00:00:00Z", R"({"dimension":"other"})");
    att(9, "F", "B", "scores", "1", "2026-02-04T00:00:00Z", R"({"dimension":"x"})", "local");
  }
  TestKeys keys_ = TestKeys::make();
};

// Shortens each id to its last two characters, so attestation 10 reads "10" and attestation 4
// reads "04". Ids must have at least two characters, because the subtraction is unsigned and would
// wrap, making substr throw.
std::vector<std::string> ids(const std::vector<Attestation>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.attestation_id.substr(a.attestation_id.size() - 2));
  return out;
}

TEST_P(TopologyTest, AttestationReadsAreFederationTierNewestFirst) {
  golden();
  att(10, "A", "B", "scores", "NULL", "2026-02-01T00:00:00Z", R"({"dimension":"x"})");  // ties with 1
  auto by = dir().list_attestations_by("A");
  ASSERT_TRUE(by.has_value()) << by.error().display();
  // By date this is March 1, February 3, February 2, the tie on February 1, January 15, January 1
  // and December 1. Within the tie the higher id, 10, comes before 01.
  EXPECT_EQ(ids(*by), (std::vector<std::string>{"04", "07", "03", "10", "01", "02", "05", "06"}));
  auto about = dir().list_attestations_for("B");
  ASSERT_TRUE(about.has_value());
  // Row 9 is also about B and, dated February 4, would come first, but its local tier keeps it
  // out.
  EXPECT_EQ(ids(*about), (std::vector<std::string>{"03", "10", "01", "02"}));
  // The read reports a NULL weight as absent; the value 1.0 is supplied only when the topology is
  // built.
  EXPECT_EQ((*about)[3].weight, std::nullopt);
  EXPECT_EQ((*about)[2].weight, std::optional<double>(0.5));
  EXPECT_EQ((*about)[0].attestation_envelope, testing::js(R"({"dimension":"y"})"));
  // An empty, unregistered or differently cased key gives an empty list, not an error. The
  // lowercase "a" shows that keys match case-sensitively.
  for (std::string_view nobody : {"", "a", "Z"}) {
    auto none = dir().list_attestations_for(nobody);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    auto none_by = dir().list_attestations_by(nobody);
    ASSERT_TRUE(none_by.has_value());
    EXPECT_TRUE(none_by->empty());
  }
  // The explicit length keeps the embedded NUL in the view. Built from the literal alone, the view
  // would end at "A", which is a key with attestations, and the read would succeed.
  auto nul = dir().list_attestations_by(std::string_view("A\0x", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind(), "federation_invalid_argument");
}

TEST_P(TopologyTest, UndecodableRowFailsTheWholeRead) {
  golden();
  // Each dialect gets damage its column can store. SQLite keeps the malformed JSON as text, while
  // PostgreSQL gets well-formed JSON of the wrong shape, a number in a list of strings. Only row 6
  // is of type 'recants', so the other six rows by A stay readable.
  exec("UPDATE federation_attestations SET attestation_envelope = 'not json' WHERE attestation_type = 'recants'",
       "UPDATE quarnvorn.federation_attestations SET subject_key_ids = '[1]' WHERE attestation_type = 'recants'");
  auto by = dir().list_attestations_by("A");
  ASSERT_FALSE(by.has_value());
  EXPECT_EQ(by.error().kind(), "federation_backend");
  // The prefix "error: backend:" is 15 characters long; the text after it is left open because the
  // two dialects fail for different reasons.
  EXPECT_EQ(query(R"({"granter_key":"A"})").substr(0, 15), "error: backend:");
}

TEST_P(TopologyTest, GoldenTopologies) {
  golden();
  const std::string nodes_abd =
      R"({"nodes":[{"key_id":"A","identity_type":"steward","identity_ref":"ref-A"},)"
      R"({"key_id":"B","identity_type":"agent","identity_ref":"ref-B"},)"
      R"({"key_id":"D","identity_type":"agent","identity_ref":"ref-D"}],)";
  // An edge runs against the attestation: from_key is the rated key B and to_key the attester A.
  // The dimension fills both purpose and scope.
  const std::string edge_bx =
      R"({"from_key":"B","to_key":"A","purpose":"x","scope":"x","weight":1.5,"edge_type":"delegated",)"
      R"("granted_at":"2026-01-15T10:00:00.250Z"})";
  const std::string edge_by =
      R"({"from_key":"B","to_key":"A","purpose":"y","scope":"y","weight":2.0,"edge_type":"delegated",)"
      R"("granted_at":"2026-02-02T00:00:00Z"})";
  // The envelope of row 7 has no dimension, so purpose and scope are empty strings, and its NULL
  // weight counts as 1.0.
  const std::string edge_d =
      R"({"from_key":"D","to_key":"A","purpose":"","scope":"","weight":1.0,"edge_type":"delegated",)"
      R"("granted_at":"2026-02-03T00:00:00Z"})";
  // A retracted score becomes an "adversarial" edge with a revoked_at, here earlier than
  // granted_at because the withdrawal is older than the score.
  const std::string edge_c =
      R"({"from_key":"C","to_key":"A","purpose":"x","scope":"x","weight":1.0,"edge_type":"adversarial",)"
      R"("granted_at":"2026-03-01T00:00:00Z","revoked_at":"2026-01-01T00:00:00Z"})";
  const std::string node_c = R"({"key_id":"C","identity_type":"agent","identity_ref":"ref-C"})";

  // Without include_revoked the edge for C is left out, and so is node C: nodes come from the
  // edges that remain. E is missing too, since its delegation only sets the edge type.
  EXPECT_EQ(query(R"({"granter_key":"A"})"), nodes_abd + R"("edges":[)" + edge_bx + "," + edge_by + "," + edge_d + "]}");
  // The filter may also be an array read by position, with the granter first and include_revoked
  // fourth. Nodes and edges follow key order, so C lands between B and D although its score is the
  // newest.
  EXPECT_EQ(query(R"(["A", null, null, true])"),
            R"({"nodes":[{"key_id":"A","identity_type":"steward","identity_ref":"ref-A"},)"
            R"({"key_id":"B","identity_type":"agent","identity_ref":"ref-B"},)" +
                node_c + R"(,{"key_id":"D","identity_type":"agent","identity_ref":"ref-D"}],"edges":[)" + edge_bx + "," +
                edge_by + "," + edge_c + "," + edge_d + "]}");
  // The purpose narrows the scores only: the dimensionless withdrawal still retracts C's edge.
  EXPECT_EQ(query(R"({"granter_key":"A","purpose":"x"})"),
            R"({"nodes":[{"key_id":"A","identity_type":"steward","identity_ref":"ref-A"},)"
            R"({"key_id":"B","identity_type":"agent","identity_ref":"ref-B"}],"edges":[)" +
                edge_bx + "]}");
  // The edge in "y" and the dimensionless edge to D drop out, while C returns because its score is
  // in "x".
  EXPECT_EQ(query(R"({"granter_key":"A","purpose":"x","include_revoked":true})"),
            R"({"nodes":[{"key_id":"A","identity_type":"steward","identity_ref":"ref-A"},)"
            R"({"key_id":"B","identity_type":"agent","identity_ref":"ref-B"},)" +
                node_c + R"(],"edges":[)" + edge_bx + "," + edge_c + "]}");
  // The grantee's view: only federation-tier rows about B.
  EXPECT_EQ(query(R"({"grantee_key":"B"})"),
            R"({"nodes":[{"key_id":"A","identity_type":"steward","identity_ref":"ref-A"},)"
            R"({"key_id":"B","identity_type":"agent","identity_ref":"ref-B"}],"edges":[)" +
                edge_bx + "," + edge_by + "]}");
  // Both keys: the granter's attestations about the grantee alone.
  EXPECT_EQ(query(R"({"granter_key":"A","grantee_key":"C","include_revoked":true})"),
            R"({"nodes":[{"key_id":"A","identity_type":"steward","identity_ref":"ref-A"},)" + node_c +
                R"(],"edges":[)" + edge_c + "]}");
  // F's only attestation is local, so there is no edge, and the granter itself gets no node.
  EXPECT_EQ(query(R"({"granter_key":"F"})"), R"({"nodes":[],"edges":[]})");
  // Null members decode as unset keys. The refusal comes from building the topology, not from
  // decoding the filter.
  EXPECT_EQ(query(R"({"granter_key":null,"grantee_key":null})"),
            "error: invalid argument: FederationDirectoryFilter must set at least one of granter_key or grantee_key");
}

// Nobody delegates to B here, so its edges stay "direct". B also rates itself, which yields an
// edge from B to B and a single node for it.
TEST_P(TopologyTest, WithoutDelegationEdgesAreDirect) {
  att(1, "B", "C", "scores", "NULL", "2026-01-01T00:00:00Z", R"({"dimension":"x"})");
  att(2, "B", "B", "scores", "0.25", "2026-01-02T00:00:00Z", R"({"dimension":"x"})");
  // The self-rating is the newer row yet comes first, because edges are ordered by key and not by
  // time.
  EXPECT_EQ(query(R"({"granter_key":"B"})"),
            R"({"nodes":[{"key_id":"B","identity_type":"agent","identity_ref":"ref-B"},)"
            R"({"key_id":"C","identity_type":"agent","identity_ref":"ref-C"}],"edges":[)"
            R"({"from_key":"B","to_key":"B","purpose":"x","scope":"x","weight":0.25,"edge_type":"direct",)"
            R"("granted_at":"2026-01-02T00:00:00Z"},)"
            R"({"from_key":"C","to_key":"B","purpose":"x","scope":"x","weight":1.0,"edge_type":"direct",)"
            R"("granted_at":"2026-01-01T00:00:00Z"}]})");
}

QUARN_BOTH_BACKENDS(TopologyTest);

// Refused in turn are a string for a boolean, a number for a key, a repeated member, null for a
// boolean, truncated input, text after the object, and an array with one element too many.
TEST(TopologyFilter, DecodeRefusals) {
  for (std::string_view bad : {R"({"granter_key":"A","include_revoked":"true"})", R"({"granter_key":1})",
                               R"({"granter_key":"A","granter_key":"B"})", R"({"include_revoked":null})", "{",
                               R"({} x)", R"(["A",null,null,true,1])"}) {
    EXPECT_FALSE(federation_directory_filter_from_json(bad).has_value()) << bad;
  }
  // Surrounding whitespace and unknown members are accepted. An empty key string counts as set,
  // unlike null, and include_revoked defaults to false.
  auto ok = federation_directory_filter_from_json(R"( {"grantee_key":"","other":[1,2]} )");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->grantee_key, std::optional<std::string>(""));
  EXPECT_FALSE(ok->include_revoked);
  // Elements missing from the end of the array form are allowed, so one element is enough to set
  // the granter.
  auto short_array = federation_directory_filter_from_json(R"(["A"])");
  ASSERT_TRUE(short_array.has_value()) << short_array.error();
  EXPECT_EQ(short_array->granter_key, std::optional<std::string>("A"));
}

}  // namespace
}  // namespace quarn::federation
