// The prune report's JSON, written from its declaration.
#include <gtest/gtest.h>

#include <string>

#include "maintenance/prune.hpp"

namespace quarn::maintenance {
namespace {

TEST(PruneReport, WritesBothMembersCompactlyWithTheAnchorOrNull) {
  EXPECT_EQ(prune_report_to_json(PruneReport{}), R"({"entries_removed":0,"new_anchor_id":null})");
  EXPECT_EQ(prune_report_to_json(PruneReport{18446744073709551615u, "a\"b"}),
            R"({"entries_removed":18446744073709551615,"new_anchor_id":"a\"b"})");
}

}  // namespace
}  // namespace quarn::maintenance
