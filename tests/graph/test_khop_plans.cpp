// How the SQLite traversal runs: every step of the walk looks the frontier's edges up through the
// indexes that hold the relationship and the other end (never reading an edge row), and the
// reached nodes are read by key, one lookup each. No step reads a whole table, so a walk costs the
// same on a small graph and on a large one with the same neighbourhoods.
#include <gtest/gtest.h>

#include <string>

#include "../support/sqlite_plan.hpp"
#include "graph/dialect.hpp"

namespace quarn::graph {
namespace {

using quarn::testing::sqlite_plans_of;
using quarn::testing::StatementPlan;

TEST(KhopPlans, SqliteWalkReadsIndexesAndNodesByKey) {
  struct Case {
    EdgeDirection direction;
    std::vector<std::string> indexes;
  };
  const Case cases[] = {
      {EdgeDirection::Outgoing, {"COVERING INDEX quarngraph_edges_source_walk"}},
      {EdgeDirection::Incoming, {"COVERING INDEX quarngraph_edges_target_walk"}},
      {EdgeDirection::Both,
       {"COVERING INDEX quarngraph_edges_source_walk", "COVERING INDEX quarngraph_edges_target_walk"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.direction));
    auto backend = store::SqliteBackend::open("sqlite::memory:");
    ASSERT_TRUE(backend.has_value()) << backend.error().message;
    TraversalConfig config;
    config.max_depth = 3;
    config.edge_relationships = {"r0", "r1"};
    config.direction = c.direction;
    // The statement alone: the usual traversal walks level by level and runs it only for ids the
    // walk gives way on (test_khop_walk.cpp checks the walk's own statements).
    auto walked = Store<engine::SqliteDialect>::traverse_k_hop(**backend, "g1", GraphScope::Environment, config, true);
    ASSERT_TRUE(walked.has_value()) << walked.error().display();
    auto plans = sqlite_plans_of(**backend, "WITH RECURSIVE frontier");
    ASSERT_EQ(plans.size(), 1u);
    const StatementPlan& plan = plans.front();
    for (const auto& index : c.indexes) EXPECT_TRUE(plan.mentions(index)) << plan.text();
    EXPECT_TRUE(plan.mentions("SEARCH n USING INDEX sqlite_autoindex_quarngraph_nodes_1 (node_id=? AND scope=?)"))
        << plan.text();
    for (const auto& line : plan.lines) {
      EXPECT_FALSE(line.detail.starts_with("SCAN n") || line.detail.starts_with("SCAN e") ||
                   line.detail.starts_with("SCAN quarngraph_"))
          << plan.text();
      EXPECT_EQ(line.detail.find("AUTOMATIC"), std::string::npos) << plan.text();
    }
  }
}

}  // namespace
}  // namespace quarn::graph
