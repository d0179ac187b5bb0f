// Hand-written cases: violation texts and locations, number and string semantics, the registry, and
// hostile schemas and instances that must end in a violation or a compile error, never in a crash.
#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "jsonschema/validator.hpp"

namespace {

using quarn::json::Value;
using quarn::jsonschema::Draft;
using quarn::jsonschema::Options;
using quarn::jsonschema::Registry;
using quarn::jsonschema::Schema;
using quarn::jsonschema::validate_schema_collect_errors;

// Parses a JSON literal. A parse error is recorded as a test failure and yields a default Value,
// so the caller runs on. EXPECT is used because gtest's ASSERT macros return without a value and
// so only work in void functions.
Value J(std::string_view text) {
  auto v = quarn::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : Value();
}

// Compiles a schema that the test expects to be good. Tests that expect a compile error call
// Schema::compile themselves, because this helper ends the process on failure.
Schema compile(std::string_view text, const Options& options = {}, const Registry* registry = nullptr) {
  auto s = Schema::compile(J(text), options, registry);
  EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().message);
  // There is no Schema to return here, so the whole test binary stops instead of dereferencing an
  // error result.
  if (!s) std::abort();
  return std::move(*s);
}

TEST(JsonSchemaValidator, CollectsEveryViolationWithLocations) {
  Schema s = compile(R"({"properties":{"a":{"type":"string"},"b":{"minimum":3}},"required":["c","d"]})");
  auto v = s.validate(J(R"({"a":1,"b":2})"));
  ASSERT_EQ(v.size(), 4u);
  // A missing property is reported at the object that lacks it, here the root, whose pointer is
  // the empty string. The required violations come first although properties is written first in
  // the schema.
  EXPECT_EQ(v[0].instance_location, "");
  EXPECT_EQ(v[0].keyword_location, "/required");
  EXPECT_EQ(v[0].message, "required property \"c\" is missing");
  EXPECT_EQ(v[1].message, "required property \"d\" is missing");
  EXPECT_EQ(v[2].instance_location, "/a");
  EXPECT_EQ(v[2].keyword_location, "/properties/a/type");
  EXPECT_EQ(v[2].display(), "/a: 1 is not of type \"string\"");
  EXPECT_EQ(v[3].keyword_location, "/properties/b/minimum");
  EXPECT_EQ(v[3].display(), "/b: 2 is less than the minimum of 3");
  EXPECT_FALSE(s.is_valid(J(R"({"a":1,"b":2})")));
  // The minimum is inclusive, so 3 passes, and c and d only need to be present because no
  // subschema constrains them.
  EXPECT_TRUE(s.validate(J(R"({"a":"x","b":3,"c":0,"d":0})")).empty());
}

TEST(JsonSchemaValidator, KeywordLocationFollowsReferences) {
  Schema s = compile(R"({"$defs":{"n":{"type":"integer"}},"items":{"$ref":"#/$defs/n"}})");
  auto v = s.validate(J(R"([1,"x"])"));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].instance_location, "/1");
  // The location is the path evaluation took, through $ref, and not the place of the keyword in
  // the document, which would be /$defs/n/type.
  EXPECT_EQ(v[0].keyword_location, "/items/$ref/type");
}

TEST(JsonSchemaValidator, PointerTokensAreEscaped) {
  Schema s = compile(R"({"properties":{"a/b~c":{"type":"null"}}})");
  auto v = s.validate(J(R"({"a/b~c":1})"));
  ASSERT_EQ(v.size(), 1u);
  // In a JSON Pointer "~" is written ~0 and "/" is written ~1, so a/b~c becomes a~1b~0c. Left
  // unescaped, the slash would split the name into two tokens.
  EXPECT_EQ(v[0].instance_location, "/a~1b~0c");
  EXPECT_EQ(v[0].keyword_location, "/properties/a~1b~0c/type");
}

TEST(JsonSchemaValidator, CollectErrorsHelper) {
  // An empty optional means the instance is valid. Violations and a compile failure both come back
  // through the same list of strings, so a caller tells a bad schema apart by the prefix of its
  // single entry.
  EXPECT_FALSE(validate_schema_collect_errors(J(R"({"type":"object"})"), J("{}")).has_value());
  auto two = validate_schema_collect_errors(J(R"({"required":["axis","score"]})"), J("{}"));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, (std::vector<std::string>{"required property \"axis\" is missing",
                                            "required property \"score\" is missing"}));
  auto bad = validate_schema_collect_errors(J(R"({"type":5})"), J("{}"));
  ASSERT_TRUE(bad.has_value());
  ASSERT_EQ(bad->size(), 1u);
  EXPECT_TRUE((*bad)[0].starts_with("schema compile error: ")) << (*bad)[0];
}

TEST(JsonSchemaValidator, MetaSchemaCheckIsOptional) {
  auto strict = Schema::compile(J(R"({"minLength":-1})"));
  ASSERT_FALSE(strict.has_value());
  EXPECT_TRUE(strict.error().message.starts_with("schema does not conform to the draft2020-12 meta-schema"))
      << strict.error().message;
  Options lax;
  // With the check off, a title of the wrong type compiles, while the negative minLength above is
  // caught by the meta-schema.
  lax.validate_schema = false;
  EXPECT_TRUE(Schema::compile(J(R"({"title":5})"), lax).has_value());
}

TEST(JsonSchemaValidator, DraftFromSchemaMember) {
  EXPECT_EQ(compile(R"({"$schema":"http://json-schema.org/draft-04/schema#"})").draft(), Draft::Draft4);
  // The draft-07 URI lacks the trailing "#" that the draft-04 one has; both spellings are
  // recognised.
  EXPECT_EQ(compile(R"({"$schema":"http://json-schema.org/draft-07/schema"})").draft(), Draft::Draft7);
  EXPECT_EQ(compile("{}").draft(), Draft::Draft2020_12);
  Options o;
  o.default_draft = Draft::Draft6;
  EXPECT_EQ(compile("{}", o).draft(), Draft::Draft6);
  // An unknown $schema is an error and does not fall back to the default draft.
  auto unknown = Schema::compile(J(R"({"$schema":"https://example.com/unknown"})"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "unknown meta-schema \"https://example.com/unknown\"");
}

TEST(JsonSchemaValidator, NumbersCompareByValue) {
  // The limit is 2^64 - 1. As doubles, it and the next integer would both round to 2^64 and
  // compare equal, so the second check fails if the comparison goes through double. 1e400 is
  // beyond the range of double altogether.
  Schema big = compile(R"({"maximum":18446744073709551615})");
  EXPECT_TRUE(big.is_valid(J("18446744073709551615")));
  EXPECT_FALSE(big.is_valid(J("18446744073709551616")));
  EXPECT_FALSE(big.is_valid(J("1e400")));
  EXPECT_TRUE(compile(R"({"enum":[1]})").is_valid(J("1.0")));
  EXPECT_TRUE(compile(R"({"const":100})").is_valid(J("1e2")));
  // In decimal, 19.99 is exactly 1999 times 0.01, whereas 19.991 gives 1999.1. Neither 0.01 nor
  // 19.99 has an exact binary double, so a floating-point remainder would be unreliable here.
  EXPECT_TRUE(compile(R"({"multipleOf":0.01})").is_valid(J("19.99")));
  EXPECT_FALSE(compile(R"({"multipleOf":0.01})").is_valid(J("19.991")));
  // A number with a zero fraction counts as an integer, even with 30 digits, which no 64-bit type
  // holds.
  EXPECT_TRUE(compile(R"({"type":"integer"})").is_valid(J("123456789012345678901234567890.000")));
  EXPECT_TRUE(compile(R"({"uniqueItems":true})").validate(J("[1, 2]")).empty());
  EXPECT_FALSE(compile(R"({"uniqueItems":true})").is_valid(J("[1, 1.0]")));
  // A hostile exponent neither overflows nor takes long.
  EXPECT_TRUE(compile(R"({"multipleOf":3})").is_valid(J("0e99999999999999999999")));
  // The exponent itself does not fit in 64 bits. Zero stays zero whatever the exponent, so it is a
  // multiple of 3, and the sign alone puts the other number below the minimum of 0.
  EXPECT_FALSE(compile(R"({"minimum":0})").is_valid(J("-1e99999999999999999999")));
}

TEST(JsonSchemaValidator, StringLengthCountsCodePoints) {
  // This character takes two bytes in UTF-8 but counts as one, so it is too short. The next one
  // takes four bytes, or two UTF-16 units, and still counts as one.
  EXPECT_FALSE(compile(R"({"minLength":2})").is_valid(J(R"("é")")));
  EXPECT_TRUE(compile(R"({"maxLength":1})").is_valid(J(R"("💩")")));
  EXPECT_TRUE(compile(R"({"pattern":"^\\p{L}+$"})").is_valid(J(R"("été")")));
  // U+00A0 is the no-break space, which \s must match as in ECMAScript; an ASCII-only \s would
  // miss it.
  EXPECT_TRUE(compile(R"({"pattern":"^\\s$"})").is_valid(J("\"\u00a0\"")));
}

TEST(JsonSchemaValidator, RegistryServesReferences) {
  Registry r;
  r.add("https://example.com/point.json", J(R"({"type":"object","required":["x"]})"));
  // The reference is found by the exact URI under which the document was added to the registry.
  Schema s = compile(R"({"$ref":"https://example.com/point.json"})", {}, &r);
  EXPECT_TRUE(s.is_valid(J(R"({"x":1})")));
  EXPECT_FALSE(s.is_valid(J(R"({"y":1})")));
}

TEST(JsonSchemaValidator, UnknownRemoteReferenceIsACompileError) {
  auto s = Schema::compile(J(R"({"$ref":"https://example.com/nowhere.json#/a"})"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "unresolvable reference \"https://example.com/nowhere.json#/a\"");
  // A fragment without a leading slash names an anchor and is not a pointer. A missing anchor is
  // also found while compiling, before there is an instance.
  auto anchor = Schema::compile(J(R"({"$ref":"#missing"})"));
  ASSERT_FALSE(anchor.has_value());
}

TEST(JsonSchemaValidator, FormatIsAnAnnotationUnlessAsked) {
  // February 30 does not exist, yet it passes while format is only an annotation. Once asserted it
  // fails, and February 29 passes because 2024 is a leap year.
  EXPECT_TRUE(compile(R"({"format":"date"})").is_valid(J(R"("2024-02-30")")));
  Options o;
  o.assert_format = true;
  Schema s = compile(R"({"format":"date"})", o);
  EXPECT_FALSE(s.is_valid(J(R"("2024-02-30")")));
  EXPECT_TRUE(s.is_valid(J(R"("2024-02-29")")));
}

TEST(JsonSchemaHostile, SelfReferenceEndsInAViolation) {
  // The root refers to itself without moving to another part of the instance. Such a schema still
  // compiles; the cycle shows up as a single violation during validation.
  Schema s = compile(R"({"$ref":"#"})");
  EXPECT_FALSE(s.is_valid(J("1")));
  auto v = s.validate(J("1"));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(v[0].message.starts_with("reference cycle")) << v[0].message;
}

TEST(JsonSchemaHostile, MutualReferencesEndInAViolation) {
  // The cycle runs from a to b and back to a through allOf, so it is not made of bare references
  // only. The draft-07 schema below enters its cycle through anyOf instead.
  Schema s = compile(R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"allOf":[{"$ref":"#/$defs/a"}]}},"$ref":"#/$defs/a"})");
  EXPECT_FALSE(s.is_valid(J("{}")));
  EXPECT_FALSE(s.validate(J("{}")).empty());
  Schema d7 = compile(R"({"$schema":"http://json-schema.org/draft-07/schema#",
                          "definitions":{"a":{"$ref":"#/definitions/b"},"b":{"$ref":"#/definitions/a"}},
                          "anyOf":[{"$ref":"#/definitions/a"}]})");
  EXPECT_FALSE(d7.is_valid(J("{}")));
}

TEST(JsonSchemaHostile, RecursionOverDeepInstanceIsBounded) {
  // Built directly: the reader itself refuses such depth.
  Value deep = Value(quarn::json::Array{});
  // The result is 3001 nested arrays. Each $ref step also goes one level down the instance, so
  // this is not a cycle, and the depth limit has to end it.
  for (int i = 0; i < 3000; ++i) deep = Value(quarn::json::Array{std::move(deep)});
  Schema s = compile(R"({"items":{"$ref":"#"}})");
  EXPECT_FALSE(s.is_valid(deep));
  auto v = s.validate(deep);
  ASSERT_FALSE(v.empty());
  EXPECT_NE(v.back().message.find("evaluation nests deeper than"), std::string::npos) << v.back().message;
  // Unwind without deep destructor recursion.
  while (auto* a = deep.if_array()) {
    if (a->empty()) break;
    // The inner value goes through a local because assigning to deep destroys the array that owns
    // it. Each round peels one level, and the empty innermost array ends the loop.
    Value inner = std::move(a->front());
    deep = std::move(inner);
  }
}

TEST(JsonSchemaHostile, DeepSchemaIsRefused) {
  Value schema = Value(quarn::json::Object{});
  for (int i = 0; i < 1000; ++i) {
    quarn::json::Object o;
    o.insert_or_assign("not", std::move(schema));
    schema = Value(std::move(o));
  }
  Options o;
  // With the meta-schema check off, the error has to come from the depth limit of the compiler
  // itself.
  o.validate_schema = false;
  auto s = Schema::compile(schema, o);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message.find("nests deeper"), std::string::npos) << s.error().message;
  while (auto* obj = schema.if_object()) {
    // The innermost schema is an empty object, so the lookup returns null there and the unwinding
    // stops.
    Value* inner = obj->find("not");
    if (!inner) break;
    Value next = std::move(*inner);
    schema = std::move(next);
  }
}

TEST(JsonSchemaHostile, CatastrophicPatternIsBounded) {
  Schema s = compile(R"({"pattern":"^(a|a)*(b|b)*(a|aa)*$"})");
  // A backtracking matcher would need about 2^4000 steps here and never return; a linear one answers.
  std::string text(4000, 'a');
  // The final c matches none of the groups, so the pattern cannot match however the run of a's is
  // divided among them.
  text.push_back('c');
  auto v = s.validate(Value(text));
  ASSERT_EQ(v.size(), 1u);
}

TEST(JsonSchemaHostile, DynamicRefToItsOwnAnchorCompilesAndValidates) {
  // The dynamic anchor's name was once read from a URI that no longer existed.
  Options o;
  o.validate_schema = false;
  o.default_draft = quarn::jsonschema::Draft::Draft2020_12;
  Schema s = compile(R"({"$dynamicAnchor":"meta","$dynamicRef":"#meta"})", o);
  // A schema that is its own dynamic target recurses without end: the step budget refuses it.
  EXPECT_FALSE(s.is_valid(J("{}")));
  // Here the recursion ends, because each $dynamicRef moves on to the child member. The last check
  // fails two levels down, where 5 is not an object.
  Schema tree = compile(
      R"({"$dynamicAnchor":"node","type":"object","properties":{"child":{"$dynamicRef":"#node"}}})", o);
  EXPECT_TRUE(tree.is_valid(J(R"({"child":{"child":{}}})")));
  EXPECT_FALSE(tree.is_valid(J(R"({"child":{"child":5}})")));
}

TEST(JsonSchemaHostile, InvalidPatternIsACompileError) {
  // The regular expression is a key of patternProperties, and its unclosed group is reported
  // before any instance is seen.
  auto s = Schema::compile(J(R"({"patternProperties":{"(":{}}})"));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message.starts_with("invalid regular expression \"(\"")) << s.error().message;
}

TEST(JsonSchemaHostile, MalformedKeywordsWithoutMetaCheck) {
  Options o;
  o.validate_schema = false;
  // With the meta-schema check off, the compiler has to refuse these shapes itself. A multipleOf
  // of 0 would have no meaningful remainder, and a bare 5 is neither an object nor a boolean
  // schema.
  for (const char* text : {R"({"properties":5})", R"({"items":[1]})", R"({"required":[1]})", R"({"$ref":5})",
                           R"({"type":"nothing"})", R"({"multipleOf":0})", R"({"allOf":{}})", "5"}) {
    EXPECT_FALSE(Schema::compile(J(text), o).has_value()) << text;
  }
}

}  // namespace

namespace {

// The reader allows 127 levels; a schema that deep must still pass its meta-schema check, which
// walks several meta-schema levels per schema level.
TEST(JsonSchemaHostile, DeepButReadableSchemaPassesTheMetaCheck) {
  for (const char* dialect :
       {"http://json-schema.org/draft-04/schema#", "http://json-schema.org/draft-07/schema#",
        "https://json-schema.org/draft/2019-09/schema", "https://json-schema.org/draft/2020-12/schema"}) {
    std::string text = std::string("{\"$schema\":\"") + dialect + "\",\"properties\":{\"a\":";
    // Each round opens two levels, so the text nests 2 + 60 * 2 + 1 = 123 deep, just under the
    // reader's 127. The closing loop must run the same number of times.
    for (int i = 0; i < 60; ++i) text += "{\"properties\":{\"a\":";
    text += "{\"type\":\"integer\"}";
    for (int i = 0; i < 60; ++i) text += "}}";
    text += "}}";
    auto s = Schema::compile(J(text));
    EXPECT_TRUE(s.has_value()) << dialect << ": " << (s ? "" : s.error().message.substr(0, 300));
  }
}

}  // namespace

namespace {

TEST(JsonSchemaValidator, UniqueItemsOnLongArrays) {
  quarn::json::Array items;
  // Comparing every pair of 50000 items would take about 1.25 billion comparisons.
  for (int i = 0; i < 50000; ++i) items.emplace_back(i);
  Schema s = compile(R"({"uniqueItems":true,"maxItems":10})");
  Value distinct(items);
  auto v = s.validate(distinct);
  ASSERT_EQ(v.size(), 1u);  // only maxItems
  EXPECT_EQ(v[0].keyword_location, "/maxItems");
  // 4.0e1 has the value 40, so the new item at index 50000 repeats the one at index 40. The
  // message names the two indices, not the values.
  items.push_back(*Value::number("4.0e1"));
  auto w = s.validate(Value(std::move(items)));
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].message, "array items 40 and 50000 are equal");
  // Equality reaches into nested values, so 2 and 2.0 make these objects equal, while the order of
  // array elements still counts in the next check.
  EXPECT_FALSE(compile(R"({"uniqueItems":true})").is_valid(J(R"([{"a":[1,2]},{"a":[1,2.0]}])")));
  EXPECT_TRUE(compile(R"({"uniqueItems":true})").is_valid(J(R"([{"a":[1,2]},{"a":[2,1]}])")));
}

}  // namespace

namespace {

TEST(JsonSchemaHostile, ExponentialApplicatorsAreBounded) {
  // Level i tries level i+1 twice through anyOf: 2^40 evaluations without a budget.
  std::string defs;
  for (int i = 0; i < 40; ++i) {
    if (i) defs += ",";
    defs += "\"d" + std::to_string(i) + "\":{\"anyOf\":[{\"$ref\":\"#/$defs/d" + std::to_string(i + 1) +
            "\"},{\"$ref\":\"#/$defs/d" + std::to_string(i + 1) + "\"}]}";
  }
  // The last definition accepts nothing, so no anyOf branch succeeds early and both have to be
  // tried at each level. That makes about 1.1 trillion evaluations against a budget of 20 million
  // steps.
  defs += ",\"d40\":false";
  Schema s = compile("{\"$defs\":{" + defs + "},\"$ref\":\"#/$defs/d0\"}");
  // The step budget, not the clock, ends the evaluation.
  EXPECT_FALSE(s.is_valid(J("1")));
  auto v = s.validate(J("1"));
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.back().message, "evaluation exceeds 20000000 steps");
}

}  // namespace
