// The deferral-report record's writer and claim answer: nanosecond times are written with nine
// digits (the stores cut them to microseconds before they store them), absent members are left
// out, the package keeps its numbers' text and the claim answer is in bytewise order.
#include <gtest/gtest.h>

#include <string>

#include "deferral_reports/report.hpp"
#include "deferral_reports/store.hpp"

namespace quarn::deferral_reports {
namespace {

struct WriterCase {
  const char* in;
  const char* record;
  const char* claim;
};

TEST(DeferralReportRecord, WritesWhatItReads) {
  const WriterCase cases[] = {
      {R"({"message_id":"m","task_id":"t","thought_id":"h","created_at":"2026-03-01T14:00:00.123456789+02:00"})",
       R"({"message_id":"m","task_id":"t","thought_id":"h","created_at":"2026-03-01T12:00:00.123456789Z"})",
       R"({"outcome":"stored","report":{"created_at":"2026-03-01T12:00:00.123456789Z","message_id":"m","task_id":"t","thought_id":"h"}})"},
      {R"(["m","t","h",{"b":1.50,"a":[1e2]},"2026-03-01T12:00:00.5Z","2026-03-02t00:00:00.000001z","n",9])",
       nullptr, nullptr},
      {R"(["m","t","h",{"b":1.50,"a":[1e2]},"2026-03-01T12:00:00.5Z","2026-03-02t00:00:00.000001z","n"])",
       R"({"message_id":"m","task_id":"t","thought_id":"h","package":{"a":[1e2],"b":1.50},"created_at":"2026-03-01T12:00:00.500Z","resolved_at":"2026-03-02T00:00:00.000001Z","resolution_notes":"n"})",
       R"({"outcome":"stored","report":{"created_at":"2026-03-01T12:00:00.500Z","message_id":"m","package":{"a":[1e2],"b":1.50},"resolution_notes":"n","resolved_at":"2026-03-02T00:00:00.000001Z","task_id":"t","thought_id":"h"}})"},
  };
  for (const auto& c : cases) {
    auto r = json::decode<DeferralReport>(c.in);
    if (!c.record) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(deferral_report_to_json(*r), c.record);
    EXPECT_EQ(deferral_claim_result_json(DeferralClaim{ClaimOutcome::Stored, *r}), c.claim);
  }
}

TEST(DeferralReportRecord, StoredTimesAreWholeMicroseconds) {
  auto r = json::decode<DeferralReport>(
      R"({"message_id":"m","task_id":"t","thought_id":"h","created_at":"2026-03-01T12:00:00.123456789Z","resolved_at":"2026-03-01T12:00:00.000000999Z"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(deferral_report_to_json(truncated_to_micros(*r)),
            R"({"message_id":"m","task_id":"t","thought_id":"h","created_at":"2026-03-01T12:00:00.123456Z","resolved_at":"2026-03-01T12:00:00Z"})");
}

}  // namespace
}  // namespace quarn::deferral_reports
