// The two dialect bodies of the graph store (sqlite.cpp, postgres.cpp); store.cpp chooses one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/filter.hpp"
#include "graph/store.hpp"
#include "store/common/row_json.hpp"
#include "store/postgres/backend.hpp"
#include "store/postgres/types.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::graph {

// The text a node page's JSON opens with, before its first node.
inline constexpr std::string_view kNodePageOpening = "{\"items\":[";

// What a run of node rows read in place (a page, a traversal's answer) keeps from row to row.
struct NodeRowReading {
  // The writer of times held as values (PostgreSQL), which remembers the date of the last one.
  row_json::TimeWriter time_writer;
  // PostgreSQL: whether the result's column types were checked (0: not yet, 1: the types the rows
  // are read in place by, 2: others, every row then decoded).
  int columns_checked = 0;
  // PostgreSQL: the types of the node columns, kept when they were checked.
  std::uint32_t column_types[11] = {};
};

// A node page written as JSON while its rows are read: the page's opening (kNodePageOpening) and the
// nodes' objects joined by commas, their number, and the last node's key (the next cursor of a full
// page).
struct NodePageJson {
  std::string items;
  std::int64_t count = 0;
  json::Timestamp last_updated_at;
  std::string last_node_id;
  NodeRowReading reading;
};

#define QUARN_GRAPH_DIALECT_BODIES(ns, BackendT)                                                                     \
  namespace ns {                                                                                                     \
  Result<void, GraphStoreError> upsert_node(BackendT& b, const GraphNode& n, std::string_view attributes,            \
                                            std::int32_t expected_version);                                          \
  Result<void, GraphStoreError> upsert_edge(BackendT& b, const GraphEdge& e, const store::pg::Uuid& id,              \
                                            std::string_view attributes);                                            \
  Result<std::optional<GraphNode>, GraphStoreError> get_node(BackendT& b, std::string_view node_id, GraphScope scope); \
  Result<bool, GraphStoreError> delete_node_hard(BackendT& b, std::string_view node_id, GraphScope scope);           \
  Result<bool, GraphStoreError> delete_node_soft(BackendT& b, std::string_view node_id, GraphScope scope,            \
                                                 json::Timestamp now);                                               \
  Result<std::vector<GraphEdge>, GraphStoreError> get_edges_for_node(BackendT& b, std::string_view node_id,          \
                                                                    GraphScope scope, EdgeDirection direction,       \
                                                                    const std::vector<std::string>* relationships);  \
  Result<std::vector<KhopEntry>, GraphStoreError> traverse_k_hop(BackendT& b, std::string_view start,               \
                                                                GraphScope scope, const TraversalConfig& config);    \
  Result<std::string, GraphStoreError> traverse_k_hop_json(BackendT& b, std::string_view start, GraphScope scope,    \
                                                           const TraversalConfig& config);                           \
  Result<std::vector<GraphNode>, GraphStoreError> query_nodes(BackendT& b, Predicate p,                             \
                                                             const std::optional<ListCursor>& cursor,                \
                                                             std::int64_t limit);                                    \
  Result<NodePageJson, GraphStoreError> query_nodes_json(BackendT& b, Predicate p,                                 \
                                                         const std::optional<ListCursor>& cursor,                    \
                                                         std::int64_t limit);                                        \
  Result<std::uint64_t, GraphStoreError> count_nodes(BackendT& b, const Predicate& p);                              \
  Result<std::uint64_t, GraphStoreError> count_edges(BackendT& b, GraphScope scope);                                \
  Result<TypeCounts, GraphStoreError> count_nodes_by_type(BackendT& b, GraphScope scope);                           \
  }

QUARN_GRAPH_DIALECT_BODIES(sqlite_body, store::SqliteBackend)
QUARN_GRAPH_DIALECT_BODIES(postgres_body, store::pg::PostgresBackend)

#undef QUARN_GRAPH_DIALECT_BODIES

}  // namespace quarn::graph
