// The SQLite traversal's JSON answer (written row by row as the statement reads it) is the decoded
// answer written by the record writer. These cases traverse from every node id of a graph (and from
// ids that are not stored), over every direction and a table of depths, relationship lists and row
// caps, failures included. The graphs hold the usual ids, ids JSON must escape, non-ASCII ids, the
// empty id, edges to nodes not stored, self-loops, duplicate edges, other scopes, ids of any bytes
// (BLOB ids, control characters, bytes that are not UTF-8) and stored rows that do not decode.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../support/sqlite_plan.hpp"
#include "graph/store.hpp"
#include "json/record.hpp"

namespace quarn::graph {
namespace khop_answer_test {

using SqliteStore = Store<engine::SqliteDialect>;

struct WalkGraph {
  std::shared_ptr<store::SqliteBackend> backend;
  std::vector<std::string> starts;
};

std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

void run_sql(store::SqliteBackend& b, const std::string& sql) {
  ASSERT_EQ(quarn::testing::run_sql_text(b, sql), "") << sql;
}

std::string node_row(const std::string& id_sql, const std::string& scope = "ENVIRONMENT",
                     const std::string& attributes = "'{}'") {
  return "INSERT INTO quarngraph_nodes (node_id, scope, node_type, attributes, updated_by, updated_at, created_at) "
         "VALUES (" + id_sql + ", '" + scope + "', 't', " + attributes +
         ", 'u', '2026-01-01T00:00:00.000000Z', '2026-01-02T00:00:00.000001Z');";
}

std::string edge_row(int n, const std::string& source_sql, const std::string& target_sql, const std::string& rel,
                     const std::string& scope = "ENVIRONMENT") {
  char id[64];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return "INSERT INTO quarngraph_edges (edge_id, source_node_id, target_node_id, scope, relationship, attributes, "
         "created_at) VALUES ('" + std::string(id) + "', " + source_sql + ", " + target_sql + ", '" + scope + "', '" +
         rel + "', '{}', '2026-01-01T00:00:00.000000Z');";
}

// A graph of usual and unusual ids; `extra` adds rows of its own.
WalkGraph make_graph(const std::string& extra) {
  WalkGraph g;
  auto opened = store::SqliteBackend::open("sqlite::memory:");
  EXPECT_TRUE(opened.has_value());
  g.backend = std::move(*opened);
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back("n" + std::to_string(i));
  for (const char* odd : {"a\"b", "a\\b", "", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80",
                          "with space", "n1 ", "N1", "{\"x\":1}", "[1]", "123", "1.50"}) {
    ids.push_back(odd);
  }
  std::string sql = "BEGIN;";
  for (const auto& id : ids) sql += node_row(sql_text(id));
  // The same ids in another scope, never reached from this one.
  for (int i = 0; i < 5; ++i) sql += node_row(sql_text(ids[i]), "LOCAL");
  int e = 0;
  const int n = static_cast<int>(ids.size());
  for (int i = 0; i < n; ++i) {
    for (int k = 1; k <= 3; ++k) {
      const int j = (i * 7 + k * 11) % n;
      sql += edge_row(e++, sql_text(ids[i]), sql_text(ids[j]), "r" + std::to_string((i + k) % 3));
    }
  }
  // Self-loops, a duplicate edge, edges through ids not stored, edges of another scope.
  sql += edge_row(e++, "'n3'", "'n3'", "r0");
  sql += edge_row(e++, "'n4'", "'n4'", "r1");
  sql += edge_row(e++, "'n5'", "'n6'", "r0");
  sql += edge_row(e++, "'n5'", "'n6'", "r0");
  sql += edge_row(e++, "'n7'", "'ghost'", "r0");
  sql += edge_row(e++, "'ghost'", "'n30'", "r1");
  sql += edge_row(e++, "'ghost2'", "'ghost'", "r0");
  sql += edge_row(e++, "'n8'", "'n9'", "r0", "LOCAL");
  sql += edge_row(e++, "'n0'", "'n1'", "r0", "LOCAL");
  sql += extra;
  sql += "COMMIT;";
  run_sql(*g.backend, sql);
  g.starts = ids;
  for (const char* s : {"ghost", "ghost2", "missing", "n1\x01", "\xff"}) g.starts.push_back(s);
  return g;
}

std::string entries_text(const std::vector<KhopEntry>& entries) {
  std::string out = "[";
  for (const auto& e : entries) {
    if (out.size() > 1) out.push_back(',');
    json::encode_into(out, e);
  }
  return out + "]";
}

template <class R>
std::string outcome(const R& r) {
  if (r) return "ok";
  return "error " + std::string(r.error().kind()) + ": " + r.error().display();
}

// Every start of the graph at depths 1 and 3; the deepest walk from every fifth start.
void walk_all(WalkGraph& g, bool expect_answers = true) {
  ASSERT_TRUE(g.backend);
  const std::vector<std::vector<std::string>> relationship_lists = {
      {"r0"}, {"r2", "r0", "r1"}, {"nope"}, {"r1", "r1"}};
  const std::uint64_t caps[] = {1, 4, static_cast<std::uint64_t>(INT64_MAX)};
  int walked_count = 0, answered = 0;
  for (std::size_t s = 0; s < g.starts.size(); ++s) {
    const std::string& start = g.starts[s];
    std::vector<std::uint32_t> depths = {1, 3};
    if (s % 5 == 0) depths.push_back(static_cast<std::uint32_t>(kMaxKhopDepth));
    for (EdgeDirection direction : {EdgeDirection::Outgoing, EdgeDirection::Incoming, EdgeDirection::Both}) {
      for (const auto& rels : relationship_lists) {
        for (std::uint32_t depth : depths) {
          for (std::uint64_t cap : caps) {
            TraversalConfig config;
            config.max_depth = depth;
            config.edge_relationships = rels;
            config.direction = direction;
            config.per_level_limit = cap;
            SCOPED_TRACE(::testing::Message() << "start=" << start << " direction=" << static_cast<int>(direction)
                                              << " depth=" << depth << " cap=" << cap << " rels=" << rels.size());
            auto walked = SqliteStore(*g.backend).traverse_k_hop_json(start, GraphScope::Environment, config);
            auto entries = SqliteStore(*g.backend).traverse_k_hop(start, GraphScope::Environment, config);
            ASSERT_EQ(outcome(walked), outcome(entries));
            if (walked) {
              ASSERT_EQ(*walked, entries_text(*entries));
              if (walked->size() > 2) ++answered;
              // The answer's cap: per_level_limit rows for each level of max_depth.
              if (cap < 1000) {
                ASSERT_LE(entries->size(), cap * depth);
              }
            }
            ++walked_count;
          }
        }
      }
    }
  }
  EXPECT_GT(walked_count, 0);
  if (expect_answers) {
    EXPECT_GT(answered, walked_count / 4);
  }
}

TEST(GraphKhopAnswer, UsualAndEscapedIds) {
  auto g = make_graph("");
  walk_all(g);
}

TEST(GraphKhopAnswer, IdsOfAnyBytes) {
  // A BLOB id, an id with a control character and one that is not UTF-8, each reachable from the
  // usual nodes, and a stored node of each.
  std::string extra;
  extra += node_row("x'6e3130'");  // BLOB 'n10'
  extra += node_row("'n1' || char(1)");
  extra += node_row("CAST(x'ff' AS TEXT)");
  extra += edge_row(900, "'n11'", "x'6e3130'", "r0");
  extra += edge_row(901, "'n12'", "'n1' || char(1)", "r1");
  extra += edge_row(902, "CAST(x'ff' AS TEXT)", "'n13'", "r0");
  extra += edge_row(903, "'n13'", "x'6e3132'", "r2");
  auto g = make_graph(extra);
  walk_all(g);
}

TEST(GraphKhopAnswer, NodesThatDoNotDecode) {
  std::string extra;
  extra += "UPDATE quarngraph_nodes SET attributes = '{bad' WHERE node_id = 'n20' AND scope = 'ENVIRONMENT';";
  extra += "UPDATE quarngraph_nodes SET version = 'seven' WHERE node_id = 'n21' AND scope = 'ENVIRONMENT';";
  extra += "UPDATE quarngraph_nodes SET updated_at = 'yesterday' WHERE node_id = 'n22' AND scope = 'ENVIRONMENT';";
  extra += "UPDATE quarngraph_nodes SET attributes = x'7b22223a22ff227d' WHERE node_id = 'n23' AND scope = "
           "'ENVIRONMENT';";
  auto g = make_graph(extra);
  walk_all(g);
}

TEST(GraphKhopAnswer, EmptyGraphAndLoneNode) {
  auto opened = store::SqliteBackend::open("sqlite::memory:");
  ASSERT_TRUE(opened.has_value());
  WalkGraph g;
  g.backend = std::move(*opened);
  g.starts = {"lone", "", "missing"};
  walk_all(g, false);
  run_sql(*g.backend, node_row("'lone'"));
  walk_all(g, false);
}

}  // namespace khop_answer_test
}  // namespace quarn::graph
