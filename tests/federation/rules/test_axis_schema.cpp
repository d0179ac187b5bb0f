// Axis schemas: the resolver handle, the axis of a dimension and the tier-ingest check.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_directory.hpp"
#include "federation/rules/axis_schema.hpp"
#include "federation/rules/tier_ingest.hpp"
#include "json/reader.hpp"
#include "jsonschema/validator.hpp"

namespace quarn::federation::rules {
namespace {

using testing::attestation;
using testing::FakeDirectory;
using testing::key;

// Drives check_axis_schema with a scripted resolver and pins which attestations it refuses and the
// exact kind and text of the errors. A typical test parses a schema, stores it in a FixedResolver,
// wraps an envelope with scores() and looks at the result. The last tests go through
// axis_schema_step, which takes its resolver from a shared AxisSchemaSlot, and then through full
// tier admission. Schema text that does not parse fails the running test and yields a default
// json::Value, so the empty result is not dereferenced.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// Answers a fixed schema (or error) and remembers the dimensions it was asked about.
class FixedResolver : public AxisSchemaResolver {
 public:
  // Left unset, resolve() still succeeds but reports that there is no schema.
  std::optional<json::Value> schema;
  // Takes precedence over schema when both are set.
  std::optional<SchemaResolverError> error;
  std::vector<std::string> asked;
  Result<std::optional<json::Value>, SchemaResolverError> resolve(std::string_view dimension) override {
    // Recorded before the error check, so failed lookups are remembered too. The view is copied
    // into a string because the list outlives the call.
    asked.emplace_back(dimension);
    if (error) return fail(*error);
    return schema;
  }
};

// Only the envelope varies between calls; the type is fixed to "scores", the one these tests show
// being checked.
Attestation scores(std::string_view envelope) {
  return attestation("a1", "k1", "k2", "scores", envelope, "2026-01-01T00:00:00Z");
}

TEST(AxisSchema, ResolverErrorKindsAndTexts) {
  auto missing = SchemaResolverError::blob_missing("helpfulness", "ab12");
  EXPECT_EQ(missing.kind(), "schema_resolver_blob_missing");
  EXPECT_EQ(missing.display(), "axis schema not found in blob storage (axis=helpfulness, sha256=ab12)");
  auto not_json = SchemaResolverError::not_json("helpfulness", "ab12", "expected value at line 1");
  EXPECT_EQ(not_json.kind(), "schema_resolver_not_json");
  // The parser's message follows the closing parenthesis, after the axis and hash.
  EXPECT_EQ(not_json.display(),
            "axis schema bytes are not valid JSON (axis=helpfulness, sha256=ab12): expected value at line 1");
  auto backend = SchemaResolverError::backend("disk gone");
  EXPECT_EQ(backend.kind(), "schema_resolver_backend");
  EXPECT_EQ(backend.display(), "backend: disk gone");
}

// The axis is the last colon-separated segment that is neither blank nor a version, where a
// version is a lowercase v followed only by digits. In "helpfulness:v1:v2" both trailing segments
// are skipped, which leaves "helpfulness".
TEST(AxisSchema, AxisOfDimension) {
  EXPECT_EQ(attestation_type_leaf("scores:helpfulness:v2"), "helpfulness");
  EXPECT_EQ(attestation_type_leaf("helpfulness:v1:v2"), "helpfulness");
  // A bare "v" has no digits, so it counts as an axis and wins over "x".
  EXPECT_EQ(attestation_type_leaf("x:v"), "v");
  EXPECT_EQ(attestation_type_leaf("v1:v2"), std::nullopt);
  EXPECT_EQ(attestation_type_leaf(":::"), std::nullopt);
  EXPECT_EQ(attestation_type_leaf(""), std::nullopt);
  // Trimming must cover the ideographic space U+3000 as well as ASCII blanks.
  EXPECT_EQ(attestation_type_leaf(" \t\u3000 "), std::nullopt);
  // Uppercase "V2" is not a version, so it is the last usable segment and hides "harm".
  EXPECT_EQ(attestation_type_leaf("  harm::V2 "), "V2");
  EXPECT_EQ(attestation_type_leaf("harm:v2x"), "v2x");
}

TEST(AxisSchema, BuiltInResolverNeverFindsASchema) {
  NoAxisSchemas none;
  auto r = none.resolve("scores:helpfulness:v1");
  // Two layers are checked: the lookup itself succeeds, and the optional inside it is empty. A
  // missing schema is therefore not an error.
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(check_axis_schema(none, scores(R"({"dimension":"helpfulness:v1"})")));
  // A slot that was never set hands out the built-in resolver, not null.
  AxisSchemaSlot slot;
  auto held = slot.get();
  ASSERT_NE(dynamic_cast<NoAxisSchemas*>(held.get()), nullptr);
}

TEST(AxisSchema, RunsOnlyForScoresWithADimensionString) {
  FixedResolver resolver;
  // No envelope below has a member "never", so a validation that did run would fail. Each pass
  // therefore means the check was skipped.
  resolver.schema = parse(R"({"required":["never"]})");
  EXPECT_TRUE(check_axis_schema(resolver, attestation("a", "k1", "k2", "vouches", R"({"dimension":"harm:v1"})",
                                                      "2026-01-01T00:00:00Z")));
  // The attestation type is compared case-sensitively.
  EXPECT_TRUE(check_axis_schema(resolver, attestation("a", "k1", "k2", "Scores", R"({"dimension":"harm:v1"})",
                                                      "2026-01-01T00:00:00Z")));
  // A dimension that is a number or absent lets the attestation through this rule; it is not
  // refused here.
  EXPECT_TRUE(check_axis_schema(resolver, scores(R"({"dimension":7})")));
  EXPECT_TRUE(check_axis_schema(resolver, scores(R"({"score":1})")));
  // The skipped cases must not even reach the resolver.
  EXPECT_TRUE(resolver.asked.empty());
  // Control case: the same schema does refuse once the type and the dimension both fit.
  EXPECT_FALSE(check_axis_schema(resolver, scores(R"({"dimension":"harm:v1"})")));
  EXPECT_EQ(resolver.asked, std::vector<std::string>{"harm:v1"});
}

TEST(AxisSchema, ValidEnvelopePasses) {
  FixedResolver resolver;
  resolver.schema = parse(R"({"type":"object","required":["dimension","score"],
                              "properties":{"score":{"type":"number","minimum":0,"maximum":1}}})");
  EXPECT_TRUE(check_axis_schema(resolver, scores(R"({"dimension":"helpfulness:v1","score":0.5})")));
  // A score of 2 exceeds the maximum of 1, and that is the single violation counted.
  auto r = check_axis_schema(resolver, scores(R"({"dimension":"helpfulness:v1","score":2})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "federation_envelope_schema_violation");
  EXPECT_EQ(r.error().display(), "envelope schema violation for dimension \"helpfulness:v1\" (axis=\"helpfulness\"): 1 violation(s)");
}

TEST(AxisSchema, TwoMissingMembersGiveTwoViolations) {
  FixedResolver resolver;
  resolver.schema = parse(R"({"required":["score","rater"]})");
  auto r = check_axis_schema(resolver, scores(R"({"dimension":"scores:helpfulness:v2"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "federation_envelope_schema_violation");
  EXPECT_EQ(r.error().display(),
            "envelope schema violation for dimension \"scores:helpfulness:v2\" (axis=\"helpfulness\"): 2 violation(s)");
  // Feeding the same schema and envelope straight to the validator gives the same count, so the
  // rule reports one violation per collected text.
  auto expected = jsonschema::validate_schema_collect_errors(*resolver.schema,
                                                             parse(R"({"dimension":"scores:helpfulness:v2"})"));
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(expected->size(), 2u);
}

TEST(AxisSchema, SchemaThatDoesNotCompileIsOneViolation) {
  FixedResolver resolver;
  // JSON Schema wants a type name or a list of names here, so the number 12 cannot compile. The
  // attestation is refused, not let through unchecked.
  resolver.schema = parse(R"({"type":12})");
  auto r = check_axis_schema(resolver, scores(R"({"dimension":"harm:v1"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "envelope schema violation for dimension \"harm:v1\" (axis=\"harm\"): 1 violation(s)");
  auto texts = jsonschema::validate_schema_collect_errors(*resolver.schema, parse(R"({"dimension":"harm:v1"})"));
  ASSERT_TRUE(texts.has_value());
  ASSERT_EQ(texts->size(), 1u);
  // rfind with position 0 tests for a prefix; the rest of the text is left open.
  EXPECT_EQ((*texts)[0].rfind("schema compile error: ", 0), 0u) << (*texts)[0];
}

TEST(AxisSchema, NoAxisShowsEmpty) {
  FixedResolver resolver;
  resolver.schema = parse(R"({"required":["score"]})");
  // Both segments are versions, so there is no axis. The schema is still applied, and the message
  // shows an empty axis.
  auto r = check_axis_schema(resolver, scores(R"({"dimension":"v1:v2"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "envelope schema violation for dimension \"v1:v2\" (axis=\"\"): 1 violation(s)");
  r = check_axis_schema(resolver, scores(R"({"dimension":"::"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "envelope schema violation for dimension \"::\" (axis=\"\"): 1 violation(s)");
}

TEST(AxisSchema, BlanksReachResolverAndError) {
  FixedResolver resolver;
  resolver.schema = parse(R"({"required":["score"]})");
  // The dimension reaches the resolver and the message untrimmed; only the derived axis loses its
  // blanks.
  auto r = check_axis_schema(resolver, scores(R"({"dimension":"  harm:v1 "})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(resolver.asked, std::vector<std::string>{"  harm:v1 "});
  EXPECT_EQ(r.error().display(), "envelope schema violation for dimension \"  harm:v1 \" (axis=\"harm\"): 1 violation(s)");
}

TEST(AxisSchema, ResolverFailureIsBackend) {
  FixedResolver resolver;
  resolver.error = SchemaResolverError::blob_missing("harm", "ff00");
  auto r = check_axis_schema(resolver, scores(R"({"dimension":"harm:v1"})"));
  ASSERT_FALSE(r);
  // A failed lookup refuses the attestation, but as a backend error, so callers can tell it from a
  // bad envelope.
  EXPECT_EQ(r.error().kind(), "federation_backend");
  // The text is the resolver's display wrapped in two prefixes, with its kind appended in
  // parentheses.
  EXPECT_EQ(r.error().display(),
            "backend: schema resolver: axis schema not found in blob storage (axis=harm, sha256=ff00) "
            "(schema_resolver_blob_missing)");
  resolver.error = SchemaResolverError::backend("pool closed");
  r = check_axis_schema(resolver, scores(R"({"dimension":"harm:v1"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "backend: schema resolver: backend: pool closed (schema_resolver_backend)");
}

TEST(AxisSchema, SlotSwapAffectsLaterCalls) {
  auto slot = std::make_shared<AxisSchemaSlot>();
  // The step is built once and asks the slot on each call, so a resolver set later takes effect
  // without rebuilding it.
  auto step = axis_schema_step(slot);
  const auto a = scores(R"({"dimension":"harm:v1"})");
  EXPECT_TRUE(step(a));
  auto fixed = std::make_shared<FixedResolver>();
  fixed->schema = parse(R"({"required":["score"]})");
  slot->set(fixed);
  EXPECT_FALSE(step(a));
  // Setting null brings back the accepting behaviour of an unset slot.
  slot->set(nullptr);
  EXPECT_TRUE(step(a));
}

TEST(AxisSchema, TierIngestStepRefusesBeforeLaterRules) {
  FakeDirectory dir;
  dir.keys = {key("k1", "agent")};
  auto slot = std::make_shared<AxisSchemaSlot>();
  auto fixed = std::make_shared<FixedResolver>();
  fixed->schema = parse(R"({"required":["score","rater"]})");
  slot->set(fixed);
  TierIngestSteps steps;
  steps.axis_schema = axis_schema_step(slot);
  bool moderated = false;
  // Would succeed if called, so the flag alone shows whether admission went past the schema step.
  steps.moderation = [&](const Attestation&) -> Result<void, FederationError> {
    moderated = true;
    return {};
  };
  auto a = attestation("a1", "k1", "k2", "scores", R"({"dimension":"helpfulness:v1"})", "2026-01-01T00:00:00Z");
  a.tier = "local";
  auto r = admit_federation_attestation(dir, a, steps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), "federation_envelope_schema_violation");
  EXPECT_EQ(r.error().display(),
            "envelope schema violation for dimension \"helpfulness:v1\" (axis=\"helpfulness\"): 2 violation(s)");
  EXPECT_FALSE(moderated);
  // One admission asks the resolver exactly once.
  EXPECT_EQ(fixed->asked, std::vector<std::string>{"helpfulness:v1"});
}

}  // namespace
}  // namespace quarn::federation::rules
