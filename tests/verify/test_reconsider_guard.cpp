// Limits of the reconsideration filing guard.
#include <gtest/gtest.h>

#include <string>

#include "quarn/verify/reconsider_guard.hpp"

namespace verify = quarn::verify;

namespace {
// Seven days in milliseconds: 7 * 24 * 3600 * 1000 = 604,800,000, the same number the budget
// rejection reports as window_ms.
constexpr std::uint64_t kWeek = 604'800'000;
}

TEST(ReconsiderGuard, EventLimit) {
  verify::ReconsiderGuard g;
  for (int i = 0; i < 10; ++i) {
    // Distinct requesters and targets so only the per-event limit can bite.
    ASSERT_TRUE(g.admit_filing("e1", "r" + std::to_string(i), "t" + std::to_string(i), 1000).has_value());
  }
  // Filings 1 to 10 are admitted and the 11th is refused, so active equal to limit already
  // refuses.
  EXPECT_EQ(g.admit_filing_json("e1", "rx", "tx", 1000),
            R"({"admitted":false,"rejection":{"EventRateLimited":{"event_id":"e1","active":10,"limit":10}}})");
  // The budget time of the refused filing was taken back.
  EXPECT_EQ(g.budget_entries("rx"), 0u);
  // Recording one outcome takes e1 from 10 active filings to 9, which is why the identical filing
  // that was just refused now passes.
  g.record_outcome("e1", "r0", verify::FilingOutcome::Rejected);
  EXPECT_EQ(g.admit_filing_json("e1", "rx", "tx", 1000), R"({"admitted":true})");
}

TEST(ReconsiderGuard, ActorBudgetWindow) {
  verify::ReconsiderGuard g;
  const std::uint64_t t = 5000;
  // Every filing has its own event and target, so neither the per-event limit nor the cluster
  // score can cause the refusal checked below.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(g.admit_filing("e" + std::to_string(i), "r1", "t" + std::to_string(i), t).has_value());
  }
  // An entry exactly one window old still counts, so all 30 are in use at t + kWeek; one
  // millisecond later they have expired.
  EXPECT_EQ(g.admit_filing_json("ex", "r1", "tx", t + kWeek),
            R"({"admitted":false,"rejection":{"ActorBudgetExhausted":{"requester_id":"r1","used":30,"budget":30,)"
            R"("window_ms":604800000}}})");
  EXPECT_EQ(g.admit_filing_json("ex", "r1", "tx", t + kWeek + 1), R"({"admitted":true})");
}

TEST(ReconsiderGuard, EarlyTimesAreValid) {
  verify::ReconsiderGuard g;
  // At times below kWeek, an unsigned `now - window` would wrap to a huge cutoff and make fresh
  // entries look expired. Both entries must still be counted.
  EXPECT_TRUE(g.admit_filing("e1", "r1", "t1", 0).has_value());
  EXPECT_TRUE(g.admit_filing("e2", "r1", "t2", kWeek - 1).has_value());
  EXPECT_EQ(g.budget_entries("r1"), 2u);
}

TEST(ReconsiderGuard, HarassmentCluster) {
  verify::ReconsiderGuard g;
  ASSERT_TRUE(g.admit_filing("e1", "r1", "t1", 100).has_value());
  // A repeated filing about the only recorded event passes (score 1.0).
  ASSERT_TRUE(g.admit_filing("e1", "r1", "t1", 200).has_value());
  ASSERT_TRUE(g.admit_filing("e2", "r1", "t1", 300).has_value());
  const std::string refused =
      R"({"admitted":false,"rejection":{"HarassmentClusterDetected":{"requester_id":"r1","target_id":"t1",)"
      R"("cluster_score":2.0,"threshold":2.0}}})";
  // Two distinct events about the same pair give a score of 2.0, and reaching the threshold is
  // enough to refuse. A repeat of e1 is now refused as well, although it passed while e1 was the
  // only event.
  EXPECT_EQ(g.admit_filing_json("e3", "r1", "t1", 400), refused);
  EXPECT_EQ(g.admit_filing_json("e1", "r1", "t1", 400), refused);
  // The score belongs to the requester and target together: the same requester may still file
  // against t2.
  EXPECT_EQ(g.admit_filing_json("e3", "r1", "t2", 400), R"({"admitted":true})");
  // Once the window has passed, the pair's old events no longer count.
  EXPECT_EQ(g.admit_filing_json("e4", "r1", "t1", 300 + kWeek + 1), R"({"admitted":true})");
}

TEST(ReconsiderGuard, Outcomes) {
  verify::ReconsiderGuard g;
  ASSERT_TRUE(g.admit_filing("e1", "r1", "t1", 10).has_value());
  ASSERT_TRUE(g.admit_filing("e2", "r1", "t2", 20).has_value());
  // Success hands the budget entry back (2 to 1), while the withdrawal below leaves it at 1. Both
  // end the active filing.
  g.record_outcome("e1", "r1", verify::FilingOutcome::Successful);
  EXPECT_EQ(g.active_filings("e1"), 0u);
  EXPECT_EQ(g.budget_entries("r1"), 1u);
  g.record_outcome("e2", "r1", verify::FilingOutcome::Withdrawn);
  EXPECT_EQ(g.active_filings("e2"), 0u);
  EXPECT_EQ(g.budget_entries("r1"), 1u);
  // Ids that were never filed must be tolerated; the test only needs this call to return.
  g.record_outcome("nope", "nobody", verify::FilingOutcome::Successful);

  EXPECT_EQ(*verify::parse_filing_outcome("rejected"), verify::FilingOutcome::Rejected);
  // Matching is case-sensitive, and the error quotes the input as it was given.
  EXPECT_EQ(verify::parse_filing_outcome("Successful").error(),
            "outcome must be 'successful', 'rejected', or 'withdrawn', got \"Successful\"");
}
