/*
 * Checks that a Features record survives its JSON forms and that malformed records are refused
 * with a useful reason. The inputs are one minimal record with a single fragment swapped, so a
 * result can be traced to that fragment. Each is read straight from text or through a parsed
 * json::Value, and the two routes are compared. Accepted records are also written out and read
 * back.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "pipeline/extract/features.hpp"

namespace quarn::pipeline {
namespace {

// The eight outer members are present, while the objects inside may be empty: absent labels,
// timestamps and weights are accepted. Dropping an outer member such as total_tokens is refused,
// as the last test shows.
constexpr std::string_view kEmpty =
    R"({"declared":{},"step_timestamps":{},"observation_weights":{},"models_used":[],"component_blobs":{},)"
    R"("cost_estimate":0,"total_tokens":0,"model_class":{"kind":"Unknown"}})";

// Replaces the first occurrence of from in the minimal record. If from is not there, the
// expectation records it and replace() then throws std::out_of_range, so a mistyped fragment
// cannot pass as an unchanged record.
std::string with(std::string_view from, std::string_view to) {
  std::string s(kEmpty);
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

// The text reader and the value reader take and refuse the same records; the value reader's
// refusals carry no position.
TEST(FeaturesJson, TextAndValueReadersAgree) {
  // Accepted and refused records are mixed on purpose: the test asks for agreement, not for a
  // given verdict. Each text must still be well-formed JSON, because it goes through json::parse
  // first.
  const std::string cases[] = {
      std::string(kEmpty),
      with(R"("component_blobs":{})", R"("component_blobs":{"b":1E2,"a":{"y":1.50,"x":-0}})"),
      with(R"({"kind":"Unknown"})", R"({"value":"m","kind":"Named"})"),
      with(R"("cost_estimate":0)", R"("cost_estimate":1e400)"),
      with(R"("total_tokens":0)", R"("total_tokens":-1)"),
      with(R"({"kind":"Unknown"})", R"({"kind":"Unknown","value":3})"),
      with(R"("models_used":[])", R"("models_used":["a\u0000"])"),
      with(R"("declared":{})", R"("declared":null)"),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed);
    auto from_text = features_from_json(text);
    auto from_value = features_from_value(*parsed);
    // Comparing the verdicts first makes it sound to dereference both results, or to read both
    // errors, in the branches below.
    ASSERT_EQ(bool(from_text), bool(from_value));
    if (from_text) {
      EXPECT_EQ(*from_text, *from_value);
      EXPECT_EQ(features_to_json(*from_text), features_to_json(*from_value));
    } else {
      EXPECT_EQ(from_text.error().reason, from_value.error().reason);
      EXPECT_EQ(from_value.error().line, 0u);
    }
  }
}

// The written text reads back as the same record, and its value form (what ingest and the
// PostgreSQL write store) keeps component_blobs numbers as read.
TEST(FeaturesJson, WrittenFormsReadBack) {
  // The input has z before a, and the written text has them sorted. The numbers 1E2 and 1.50 keep
  // their spelling, but -0 is written as 0.
  auto f = features_from_json(
      with(R"("component_blobs":{})", R"("component_blobs":{"z":[1E2,1.50],"a":-0})"));
  ASSERT_TRUE(f) << f.error().message();
  const std::string text = features_to_json(*f);
  EXPECT_NE(text.find(R"("component_blobs":{"a":0,"z":[1E2,1.50]})"), std::string::npos) << text;
  auto again = features_from_json(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *f);
  // The second route skips text altogether: record to value and back must also give an equal
  // record.
  auto value = features_to_value(*f);
  ASSERT_TRUE(value);
  auto from_value = features_from_value(*value);
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, *f);
}

TEST(FeaturesJson, RefusalsNameTheirCause) {
  // The right-hand side is a fragment to be found in the message, so any position text around it
  // does not matter. The total_tokens case removes the leading comma too, which keeps the JSON
  // well-formed and makes the missing field the cause of the refusal.
  const std::pair<std::string, std::string_view> cases[] = {
      {with(R"("cost_estimate":0)", R"("cost_estimate":-1e309)"), "invalid value"},
      {with(R"("models_used":[])", R"("models_used":[],"models_used":[])"), "duplicate field `models_used`"},
      {with(R"("model_class":{"kind":"Unknown"})", R"("model_class":{"kind":"Named"})"), "missing field `value`"},
      {with(R"("model_class":{"kind":"Unknown"})", R"("model_class":{"kind":"named"})"), "unknown variant `named`"},
      {with(R"(,"total_tokens":0)", ""), "missing field `total_tokens`"},
      {with(R"("component_blobs":{})", R"("component_blobs":{"k\u0000":1})"), "U+0000"},
  };
  for (const auto& [text, fragment] : cases) {
    auto f = features_from_json(text);
    ASSERT_FALSE(f) << text;
    EXPECT_NE(f.error().message().find(fragment), std::string::npos) << f.error().message();
  }
}

}  // namespace
}  // namespace quarn::pipeline
