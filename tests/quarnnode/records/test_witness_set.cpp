// Witness sets: readers (object, positional, value), refusals, counter ranges, expertise floats and
// both writer forms.
#include <gtest/gtest.h>

#include <string>

#include "json/writer.hpp"
#include "quarnnode/records/witness_set.hpp"

namespace json = quarn::json;
namespace qn = quarn::quarnnode;

namespace {

// Kept in declared order, without spaces and with ml_dsa_65 spelled out as null, because that is
// how the text writer puts it. Leaving the null out would still read, but the comparison of
// written text with set_text() would fail.
const std::string kSig = R"({"ed25519":"c2ln","ml_dsa_65":null,"signed_at":"2024-05-01T12:00:00Z"})";

// Inserts the expertise as raw JSON, so a test can pass a quoted string or a number too large for
// a double. The start of the text matters as well: the id `w1` sits at offset 15, which
// WitnessOrderIsKept relies on to replace it.
std::string witness_text(std::string_view expertise = "0.8") {
  return R"({"witness_id":"w1","jurisdiction":"EU","operator":"op-a","software_stack":"s1","cell_expertise":)" +
         std::string(expertise) + R"(,"signature":)" + kSig + "}";
}

// Both counters are raw JSON text for the same reason, which lets the u32 test put signs,
// fractions and strings in either place.
std::string proof_text(std::string_view operators = "2", std::string_view stacks = "1") {
  return R"({"jurisdictions":["EU","US"],"operators_distinct":)" + std::string(operators) +
         R"(,"software_stacks_distinct":)" + std::string(stacks) + R"(,"cell_expertise_floor_met":true})";
}

std::string set_text() { return R"({"witnesses":[)" + witness_text() + R"(],"diversity_proof":)" + proof_text() + "}"; }

// Returns the refusal's message, or "<read>" if the text was accepted. No expected reason has that
// text, so an input wrongly accepted shows up as a mismatch.
template <class T>
std::string failure(std::string_view text) {
  auto r = json::decode<T>(text);
  return r.has_value() ? "<read>" : r.error().message();
}

// Cuts the position off a message, so these cases need no column counts. Without a suffix rfind
// gives npos and substr returns the whole text, which lets "<read>" through unchanged. Searching
// from the end spares an earlier " at line " quoted from the input.
std::string reason(const std::string& message) { return message.substr(0, message.rfind(" at line ")); }

}  // namespace

// Takes one set through the text writer, the value writer, the value reader and the positional
// reader, and expects the same record each time.
TEST(WitnessSet, ReadsAndWritesBothForms) {
  auto set = json::decode<qn::WitnessSet>(set_text());
  ASSERT_TRUE(set.has_value()) << set.error().message();
  ASSERT_EQ(set->witnesses.size(), 1u);
  EXPECT_EQ(set->witnesses[0].operator_, "op-a");
  EXPECT_EQ(set->diversity_proof.jurisdictions, (std::vector<std::string>{"EU", "US"}));

  // Text: declared order, the same as what was read here.
  const std::string text = qn::witness_set_serialize(*set);
  // Byte equality holds only because set_text() already uses declared order, no spaces and the
  // writer's spelling of 0.8. A change to the helpers' layout breaks this line even if the writer
  // is right.
  EXPECT_EQ(text, set_text());
  // Value: members sorted by name at every level.
  const json::Value value = qn::witness_set_to_value(*set);
  EXPECT_EQ(json::to_text(value),
            R"({"diversity_proof":{"cell_expertise_floor_met":true,"jurisdictions":["EU","US"],"operators_distinct":2,)"
            R"("software_stacks_distinct":1},"witnesses":[{"cell_expertise":0.8,"jurisdiction":"EU","operator":"op-a",)"
            R"("signature":{"ed25519":"c2ln","ml_dsa_65":null,"signed_at":"2024-05-01T12:00:00Z"},)"
            R"("software_stack":"s1","witness_id":"w1"}]})");
  // The text has its members in declared order and the value in sorted order, so equality here
  // must not depend on the order in which members were added.
  EXPECT_EQ(value, *json::parse(text));
  auto from_value = qn::witness_set_from_value(value);
  ASSERT_TRUE(from_value.has_value()) << from_value.error().message();
  EXPECT_EQ(*from_value, *set);

  // Positional forms at every level, an empty witness list, unknown members dropped.
  auto positional = json::decode<qn::WitnessSet>(
      R"([[["w1","EU","op-a","s1",0.8,["c2ln",null,"2024-05-01T12:00:00Z"]]],[["EU","US"],2,1,true]])");
  ASSERT_TRUE(positional.has_value()) << positional.error().message();
  // The signature inside the witness is positional too, so the array form has to be accepted by
  // the nested readers and not just at the top.
  EXPECT_EQ(*positional, *set);
  auto empty = json::decode<qn::WitnessSet>(R"({"note":[1,{"a":2}],"diversity_proof":)" + proof_text() +
                                            R"(,"witnesses":[]})");
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->witnesses.empty());
  // The input gave diversity_proof first, yet witnesses is written first: output order follows the
  // declaration, not what was read.
  EXPECT_EQ(qn::witness_set_serialize(*empty), R"({"witnesses":[],"diversity_proof":)" + proof_text() + "}");
  // Inserting at offset 1 puts the extra member just after the opening brace. Its value holds a
  // member named signature, which must be skipped with it; counting it as the witness's own would
  // make the real one a duplicate.
  auto noted = json::decode<qn::Witness>(std::string(witness_text()).insert(1, R"("note":{"signature":1},)"));
  ASSERT_TRUE(noted.has_value()) << noted.error().message();
  EXPECT_EQ(*noted, set->witnesses[0]);
}

// Sorting applies to member names only, never to the witness list. Swapping the two witnesses must
// therefore change the written value, and with it anything computed from that text.
TEST(WitnessSet, WitnessOrderIsKept) {
  auto set = json::decode<qn::WitnessSet>(R"({"witnesses":[)" + witness_text("1") + "," +
                                          witness_text("2").replace(15, 2, "w2") + R"(],"diversity_proof":)" +
                                          proof_text() + "}");
  ASSERT_TRUE(set.has_value()) << set.error().message();
  ASSERT_EQ(set->witnesses.size(), 2u);
  EXPECT_EQ(set->witnesses[0].witness_id, "w1");
  EXPECT_EQ(set->witnesses[1].witness_id, "w2");
  auto swapped = *set;
  std::swap(swapped.witnesses[0], swapped.witnesses[1]);
  EXPECT_NE(json::to_text(qn::witness_set_to_value(swapped)), json::to_text(qn::witness_set_to_value(*set)));
}

// Covers the set, a witness and a diversity proof, each read on its own, comparing reasons without
// positions.
TEST(WitnessSet, Refusals) {
  struct Case {
    std::string got;
    const char* reason;
  };
  const std::string w = witness_text();
  // A few cases depend on which fault is met first. With `{"witnesses":{},"diversity_proof":{}}`
  // the bad list is reported and the empty proof is not reached. A witness with only its id and
  // jurisdiction names `operator`, the next in declared order, by its JSON name and not the C++
  // member operator_. A refusal inside the signature comes out unchanged, with no mention of the
  // witness around it.
  const Case cases[] = {
      // The set.
      {failure<qn::WitnessSet>(R"({"witnesses":[]})"), "missing field `diversity_proof`"},
      {failure<qn::WitnessSet>(R"({})"), "missing field `witnesses`"},
      {failure<qn::WitnessSet>(R"({"witnesses":[],"witnesses":[]})"), "duplicate field `witnesses`"},
      {failure<qn::WitnessSet>(R"([[]])"), "invalid length 1, expected struct WitnessSet with 2 elements"},
      {failure<qn::WitnessSet>(R"([])"), "invalid length 0, expected struct WitnessSet with 2 elements"},
      {failure<qn::WitnessSet>(R"("set")"), "invalid type: string \"set\", expected struct WitnessSet"},
      {failure<qn::WitnessSet>(R"({"witnesses":{},"diversity_proof":{}})"),
       "invalid type: map, expected a sequence"},
      // A witness.
      {failure<qn::Witness>(R"({"witness_id":"w1","jurisdiction":"EU"})"), "missing field `operator`"},
      {failure<qn::Witness>(R"(["w1","EU","op-a","s1",0.8])"),
       "invalid length 5, expected struct Witness with 6 elements"},
      {failure<qn::Witness>("true"), "invalid type: boolean `true`, expected struct Witness"},
      {failure<qn::Witness>(std::string(w).insert(1, R"("operator":"x",)")), "duplicate field `operator`"},
      {failure<qn::Witness>(witness_text("\"0.8\"")), "invalid type: string \"0.8\", expected f64"},
      {failure<qn::Witness>(witness_text("1e400")), "number out of range"},
      {failure<qn::Witness>(std::string(w).replace(w.find(kSig), kSig.size(), R"({"ed25519":"e"})")),
       "missing field `signed_at`"},
      // A diversity proof.
      {failure<qn::DiversityProof>(R"({"jurisdictions":[],"operators_distinct":1,"software_stacks_distinct":1})"),
       "missing field `cell_expertise_floor_met`"},
      {failure<qn::DiversityProof>(R"([[],1,1])"), "invalid length 3, expected struct DiversityProof with 4 elements"},
      {failure<qn::DiversityProof>("7"), "invalid type: integer `7`, expected struct DiversityProof"},
      {failure<qn::DiversityProof>(R"({"jurisdictions":"EU","operators_distinct":1,"software_stacks_distinct":1,)"
                                   R"("cell_expertise_floor_met":true})"),
       "invalid type: string \"EU\", expected a sequence"},
      {failure<qn::DiversityProof>(R"([[],1,1,1])"), "invalid type: integer `1`, expected a boolean"},
      {failure<qn::DiversityProof>(R"([[],1,1,true,null])"), "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason(c.got), c.reason) << c.got;
}

// The upper limit is 2^32 - 1, so 4294967295 is read and 4294967296 is refused. The spelling
// counts as well as the value: 2.0 and 1e2 are whole numbers but count as floating point and are
// refused, with the message quoting them as submitted. Negative zero is accepted, while -1 is not.
TEST(WitnessSet, CountersAreU32) {
  struct Case {
    const char* number;
    const char* reason;  // nullptr: accepted
  };
  const Case cases[] = {
      {"0", nullptr},
      {"4294967295", nullptr},
      {"-0", nullptr},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"2.5", "invalid type: floating point `2.5`, expected u32"},
      {"1e2", "invalid type: floating point `1e2`, expected u32"},
      {"2.0", "invalid type: floating point `2.0`, expected u32"},
      {"\"2\"", "invalid type: string \"2\", expected u32"},
  };
  for (const auto& c : cases) {
    // Tries each number in both counters while the other stays at 1, so a range check lost on just
    // one of them is noticed.
    for (int slot = 0; slot < 2; ++slot) {
      const std::string text = slot == 0 ? proof_text(c.number, "1") : proof_text("1", c.number);
      auto r = json::decode<qn::DiversityProof>(text);
      if (c.reason == nullptr) {
        ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message();
        const auto written = json::encode(*r);
        // Compares records and not texts, since an accepted spelling such as -0 need not be the
        // one written back.
        EXPECT_EQ(json::decode<qn::DiversityProof>(written).value(), *r);
      } else {
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(reason(r.error().message()), c.reason) << text;
      }
    }
  }
}

TEST(WitnessSet, ExpertiseIsAFloat) {
  struct Case {
    const char* submitted;
    double value;
    const char* written;
  };
  const Case cases[] = {
      {"1", 1.0, "1.0"},
      {"0.8", 0.8, "0.8"},
      {"-0", -0.0, "-0.0"},
      {"1E2", 100.0, "100.0"},
      {"0.00001", 0.00001, "0.00001"},
      {"0.0000001", 1e-7, "1e-7"},
      {"15000000000000000", 1.5e16, "1.5e+16"},
      {"9999999999999998", 9999999999999998.0, "9999999999999998.0"},
      {"0.30000000000000004", 0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    auto w = json::decode<qn::Witness>(witness_text(c.submitted));
    ASSERT_TRUE(w.has_value()) << c.submitted << ": " << w.error().message();
    // Negative zero compares equal to zero, so this line cannot see a lost sign. The search for
    // "-0.0" in the written text below does.
    EXPECT_EQ(w->cell_expertise, c.value) << c.submitted;
    // The closing comma fixes the end of the number; without it, an expected 1.0 would also match
    // the start of a longer number such as 1.05.
    const std::string expect = std::string("\"cell_expertise\":") + c.written + ",";
    EXPECT_NE(json::encode(*w).find(expect), std::string::npos) << json::encode(*w);
    // The witness is put in an otherwise default set to reach the value writer. There
    // cell_expertise sorts first in the witness, so the search text starts with the opening brace
    // instead of following another member.
    qn::WitnessSet set;
    set.witnesses.push_back(*w);
    EXPECT_NE(json::to_text(qn::witness_set_to_value(set)).find(std::string("{\"cell_expertise\":") + c.written + ","),
              std::string::npos)
        << c.submitted;
  }
}

// The list and the proof can be read from values on their own, without a surrounding set.
TEST(WitnessSet, ValueReadersAndFieldWriter) {
  const json::Value witnesses = *json::parse("[" + witness_text() + "]");
  auto list = qn::witnesses_from_value(witnesses);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(list->size(), 1u);
  auto proof = qn::diversity_proof_from_value(*json::parse(proof_text("-1")));
  ASSERT_FALSE(proof.has_value());
  // A value carries no text position.
  EXPECT_EQ(proof.error().message(), "invalid value: integer `-1`, expected u32");
  // A single witness that is not wrapped in an array is refused, not taken as a list of one.
  auto not_a_list = qn::witnesses_from_value(*json::parse(witness_text()));
  ASSERT_FALSE(not_a_list.has_value());
  EXPECT_EQ(not_a_list.error().message(), "invalid type: map, expected a sequence");
  auto not_a_set = qn::witness_set_from_value(json::Value(nullptr));
  ASSERT_FALSE(not_a_set.has_value());
  EXPECT_EQ(not_a_set.error().message(), "invalid type: null, expected struct WitnessSet");

  json::Object envelope;
  // An absent set is written as an explicit null; the member is not left out.
  qn::witness_set_field_to_value(envelope, std::nullopt);
  // The envelope is copied here, not moved, because the same object is written to again below.
  EXPECT_EQ(json::to_text(json::Value(envelope)), R"({"witness_set":null})");
  qn::WitnessSet set;
  // The member already holds null from the first call, so this also checks that the writer
  // replaces it. A default set shows the starting values: no witnesses, both counters 0 and the
  // floor not met.
  qn::witness_set_field_to_value(envelope, set);
  EXPECT_EQ(json::to_text(json::Value(envelope)),
            R"({"witness_set":{"diversity_proof":{"cell_expertise_floor_met":false,"jurisdictions":[],)"
            R"("operators_distinct":0,"software_stacks_distinct":0},"witnesses":[]}})");
}

// Here the caller owns the surrounding object and reads its names itself, so the second one can be
// "proof", which is not a member name of a set. Each parse call takes exactly one value and leaves
// the reader ready for next_key.
TEST(WitnessSet, TextReadersStopAfterTheirValue) {
  const std::string text = R"({"witnesses":[)" + witness_text() + R"(],"proof":)" + proof_text() + "}";
  json::Reader r(text);
  ASSERT_TRUE(r.enter_object());
  bool first = true;
  std::string scratch;
  std::string_view key;
  ASSERT_EQ(r.next_key(first, key, scratch), 1);
  std::vector<qn::Witness> witnesses;
  ASSERT_TRUE(qn::parse_witnesses(r, witnesses)) << r.error().message();
  ASSERT_EQ(r.next_key(first, key, scratch), 1);
  EXPECT_EQ(key, "proof");
  qn::DiversityProof proof;
  ASSERT_TRUE(qn::parse_diversity_proof(r, proof)) << r.error().message();
  EXPECT_EQ(proof.operators_distinct, 2u);
  // Zero means the object has closed, where 1 meant another name was read. finish then confirms
  // that nothing follows the closing brace.
  EXPECT_EQ(r.next_key(first, key, scratch), 0);
  EXPECT_TRUE(r.finish());
}
