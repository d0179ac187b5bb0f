// The continuity record's writer and claim answer: nanosecond times are written with nine digits
// (the store cuts them to microseconds before storing), the free JSON values keep their numbers'
// text, absent members are left out, and the claim answer is in bytewise order.
#include <gtest/gtest.h>

#include <string>

#include "continuity_awareness/record.hpp"
#include "continuity_awareness/store.hpp"

namespace quarn::continuity_awareness {
namespace {

TEST(ContinuityRecord, WritesWhatItReads) {
  auto r = json::decode<ContinuityAwareness>(
      R"({"id":"s","agent_id":"a","shutdown_timestamp":"2026-01-02 05:04:05.123456789+02:00","is_terminal":true,)"
      R"("shutdown_reason":"r","initiated_by":"i","final_thoughts":"f","unfinished_tasks":[1.50,1e3,{"b":1,"a":2}],)"
      R"("deferred_goals":null,"preservation_node_id":"n","preservation_scope":"COMMUNITY","reactivation_count":-1})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(continuity_awareness_to_json(*r),
            R"({"id":"s","agent_id":"a","shutdown_timestamp":"2026-01-02T03:04:05.123456789Z","is_terminal":true,)"
            R"("shutdown_reason":"r","initiated_by":"i","final_thoughts":"f","unfinished_tasks":[1.50,1e3,{"a":2,"b":1}],)"
            R"("preservation_node_id":"n","preservation_scope":"COMMUNITY","reactivation_count":-1})");
  EXPECT_EQ(continuity_claim_result_json(ContinuityClaim{ClaimOutcome::AlreadyClaimed, truncated_to_micros(*r)}),
            R"({"outcome":"already_claimed","record":{"agent_id":"a","final_thoughts":"f","id":"s",)"
            R"("initiated_by":"i","is_terminal":true,"preservation_node_id":"n","preservation_scope":"COMMUNITY",)"
            R"("reactivation_count":-1,"shutdown_reason":"r","shutdown_timestamp":"2026-01-02T03:04:05.123456Z",)"
            R"("unfinished_tasks":[1.50,1e3,{"a":2,"b":1}]}})");
  // The reader keeps a negative count; recording refuses it before any storage work.
  ASSERT_FALSE(validate_record(*r));
  EXPECT_EQ(validate_record(*r).error().message(), "reactivation_count must be >= 0");
}

}  // namespace
}  // namespace quarn::continuity_awareness
