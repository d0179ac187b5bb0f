#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "store/common/claim_result.hpp"

namespace quarn {
namespace {

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

TEST(ClaimResult, OutcomeWords) {
  EXPECT_EQ(claim_outcome_text(ClaimOutcome::Stored), "stored");
  EXPECT_EQ(claim_outcome_text(ClaimOutcome::AlreadyClaimed), "already_claimed");
}

// The member naming the record sorts bytewise against "outcome": the claims of the later stores put
// theirs before it ("ceremony", "feedback") or after it ("record", "ref", "report", "task").
TEST(ClaimResult, MembersInBytewiseOrderAroundOutcome) {
  const struct {
    std::string_view member;
    ClaimOutcome outcome;
    std::string_view expected;
  } cases[] = {
      {"task", ClaimOutcome::Stored, R"({"outcome":"stored","task":{"a":1}})"},
      {"record", ClaimOutcome::AlreadyClaimed, R"({"outcome":"already_claimed","record":{"a":1}})"},
      {"ref", ClaimOutcome::Stored, R"({"outcome":"stored","ref":{"a":1}})"},
      {"report", ClaimOutcome::Stored, R"({"outcome":"stored","report":{"a":1}})"},
      {"ceremony", ClaimOutcome::Stored, R"({"ceremony":{"a":1},"outcome":"stored"})"},
      {"feedback", ClaimOutcome::AlreadyClaimed, R"({"feedback":{"a":1},"outcome":"already_claimed"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claim_result_json(c.outcome, c.member, parsed(R"({"a":1})")), c.expected) << c.member;
  }
}

// Inside the record every object is in bytewise key order (upper case before lower case, UTF-8
// after ASCII), at every depth and inside arrays; numbers keep the digits they were read with;
// nothing is escaped that need not be, and no white space is written.
TEST(ClaimResult, RecordWrittenCompactlyInBytewiseOrderAtEveryLevel) {
  const std::string record_text =
      "{ \"task_id\": \"t1\", \"context\": {\"z\": [ {\"b\": 1e3, \"B\": -0.50} ], \"\xC3\xA9\": null, \"a\": true},"
      "  \"Z\": \"caf\xC3\xA9 \\\"q\\\"\", \"n\": 12345678901234567890 }";
  EXPECT_EQ(claim_result_json(ClaimOutcome::Stored, "task", parsed(record_text)),
            "{\"outcome\":\"stored\",\"task\":{\"Z\":\"caf\xC3\xA9 \\\"q\\\"\",\"context\":{\"a\":true,"
            "\"z\":[{\"B\":-0.50,\"b\":1e3}],\"\xC3\xA9\":null},\"n\":12345678901234567890,\"task_id\":\"t1\"}}");
}

// The record may be any value: a claim whose stored row decodes to JSON null or an array is still
// written under its member.
TEST(ClaimResult, AnyRecordValue) {
  EXPECT_EQ(claim_result_json(ClaimOutcome::AlreadyClaimed, "task", json::Value()),
            R"({"outcome":"already_claimed","task":null})");
  EXPECT_EQ(claim_result_json(ClaimOutcome::Stored, "record", parsed("[3,\"x\",{}]")),
            R"({"outcome":"stored","record":[3,"x",{}]})");
}

}  // namespace
}  // namespace quarn
