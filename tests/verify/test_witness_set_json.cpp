// The whole-text witness-set reader of the tree-head module.
#include <gtest/gtest.h>

#include <string>

#include "quarn/verify/sth.hpp"

namespace verify = quarn::verify;
namespace json = quarn::json;

namespace {

const std::string kProof =
    R"({"jurisdictions":["EU"],"operators_distinct":1,"software_stacks_distinct":1,"cell_expertise_floor_met":false})";
const std::string kWitness =
    R"({"witness_id":"w1","jurisdiction":"EU","operator":"op","software_stack":"s","cell_expertise":1,)"
    R"("signature":{"ed25519":"e","signed_at":"2024-05-01T14:00:00+02:00"}})";

}  // namespace

TEST(WitnessSetJson, ReadsWholeText) {
  auto set = verify::deserialize_witness_set(" \n{\"diversity_proof\":" + kProof + ",\"witnesses\":[" + kWitness +
                                             "],\"note\":null}\r\n\t");
  ASSERT_TRUE(set.has_value()) << set.error().message();
  ASSERT_EQ(set->witnesses.size(), 1u);
  EXPECT_EQ(set->witnesses[0].cell_expertise, 1.0);
  EXPECT_EQ(json::format_rfc3339(set->witnesses[0].signature.signed_at), "2024-05-01T12:00:00Z");
  // What the writer makes reads back equal, in both forms.
  auto again = verify::deserialize_witness_set(quarn::quarnnode::witness_set_serialize(*set));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, *set);
  auto positional = verify::deserialize_witness_set("[[" + kWitness + "]," + kProof + "]");
  ASSERT_TRUE(positional.has_value()) << positional.error().message();
  EXPECT_EQ(*positional, *set);
}

TEST(WitnessSetJson, Refusals) {
  const std::pair<std::string, const char*> cases[] = {
      {"{\"witnesses\":[],\"diversity_proof\":" + kProof + "} x", "trailing characters at line 1 column "},
      {"[[]," + kProof + "] []", "trailing characters at line 1 column "},
      {"{\"witnesses\":[]}", "missing field `diversity_proof` at line 1 column 16"},
      {"{\"witnesses\":[],\"witnesses\":[]}", "duplicate field `witnesses` at line 1 column 28"},
      {"[[]]", "invalid length 1, expected struct WitnessSet with 2 elements at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct WitnessSet at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, prefix] : cases) {
    auto r = verify::deserialize_witness_set(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
  }
}

TEST(WitnessSetJson, ReaderInsideALargerText) {
  const std::string text = "[{\"witnesses\":[],\"diversity_proof\":" + kProof + "},1]";
  json::Reader r(text);
  ASSERT_TRUE(r.enter_array());
  bool first = true;
  ASSERT_EQ(r.next_element(first), 1);
  verify::WitnessSet set;
  ASSERT_TRUE(verify::parse_witness_set(r, set)) << r.error().message();
  EXPECT_EQ(set.diversity_proof.jurisdictions, std::vector<std::string>{"EU"});
  EXPECT_EQ(r.next_element(first), 1);
}
