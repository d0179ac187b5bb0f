// How the SQLite traversal runs: every level step of the walk looks the frontier's edges up through
// the indexes that hold the relationship and the other end (never reading an edge row), and the
// reached nodes are read by key, one lookup each. No step reads a whole table, so a walk costs the
// same on a small graph and on a large one with the same neighbourhoods.
#include <gtest/gtest.h>

#include <string>

#include "../support/sqlite_plan.hpp"
#include "graph/store.hpp"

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
    // A stored start with an edge each way, so that every level step runs.
    ASSERT_EQ(quarn::testing::run_sql_text(
                  **backend,
                  "INSERT INTO quarngraph_nodes (node_id, scope, node_type, attributes, updated_by, updated_at, "
                  "created_at) VALUES ('g1', 'ENVIRONMENT', 't', '{}', 'u', '2026-01-01T00:00:00.000000Z', "
                  "'2026-01-01T00:00:00.000000Z'); INSERT INTO quarngraph_edges (edge_id, source_node_id, "
                  "target_node_id, scope, relationship, attributes, created_at) VALUES "
                  "('00000000-0000-4000-8000-000000000001', 'g1', 'g2', 'ENVIRONMENT', 'r0', '{}', "
                  "'2026-01-01T00:00:00.000000Z'), ('00000000-0000-4000-8000-000000000002', 'g3', 'g1', "
                  "'ENVIRONMENT', 'r1', '{}', '2026-01-01T00:00:00.000000Z');"),
              "");
    auto walked = Store<engine::SqliteDialect>(**backend).traverse_k_hop("g1", GraphScope::Environment, config);
    ASSERT_TRUE(walked.has_value()) << walked.error().display();
    // The level steps of the walk's directions, then the read of the reached nodes.
    std::vector<StatementPlan> plans;
    if (c.direction != EdgeDirection::Incoming) {
      for (auto& p : sqlite_plans_of(**backend, "SELECT e.target_node_id FROM json_each")) plans.push_back(p);
    }
    if (c.direction != EdgeDirection::Outgoing) {
      for (auto& p : sqlite_plans_of(**backend, "SELECT e.source_node_id FROM json_each")) plans.push_back(p);
    }
    ASSERT_EQ(plans.size(), c.indexes.size());
    for (std::size_t i = 0; i < plans.size(); ++i) EXPECT_TRUE(plans[i].mentions(c.indexes[i])) << plans[i].text();
    auto nodes = sqlite_plans_of(**backend, "?3 AS depth FROM json_each");
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_TRUE(nodes[0].mentions("SEARCH n USING INDEX sqlite_autoindex_quarngraph_nodes_1 (node_id=? AND scope=?)"))
        << nodes[0].text();
    plans.push_back(nodes[0]);
    for (const StatementPlan& plan : plans) {
      for (const auto& line : plan.lines) {
        EXPECT_FALSE(line.detail.starts_with("SCAN n") || line.detail.starts_with("SCAN e") ||
                     line.detail.starts_with("SCAN quarngraph_"))
            << plan.text();
        EXPECT_EQ(line.detail.find("AUTOMATIC"), std::string::npos) << plan.text();
      }
    }
  }
}

}  // namespace
}  // namespace quarn::graph
