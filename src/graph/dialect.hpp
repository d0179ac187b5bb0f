// The graph store over one dialect (Store<Dialect>) and what its JSON pages carry from row to row.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "graph/filter.hpp"
#include "graph/store.hpp"
#include "store/common/row_json.hpp"
#include "store/postgres/types.hpp"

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

// A dialect's statements, binders and row readers; specialised in its dialect file (the members
// bodies.hpp reads are listed there).
template <class Dialect>
struct GraphSql;

// The graph store over one dialect: every operation's body, written once in bodies.hpp over the
// dialect's GraphSql<Dialect>, instantiated in each dialect file (sqlite.cpp, postgres.cpp).
template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;

  static Result<void, GraphStoreError> upsert_node(Backend& b, const GraphNode& n, std::string_view attributes,
                                                   std::int32_t expected_version);
  static Result<void, GraphStoreError> upsert_edge(Backend& b, const GraphEdge& e, const store::pg::Uuid& id,
                                                   std::string_view attributes);
  static Result<std::optional<GraphNode>, GraphStoreError> get_node(Backend& b, std::string_view node_id,
                                                                    GraphScope scope);
  static Result<bool, GraphStoreError> delete_node_hard(Backend& b, std::string_view node_id, GraphScope scope);
  static Result<bool, GraphStoreError> delete_node_soft(Backend& b, std::string_view node_id, GraphScope scope,
                                                        json::Timestamp now);
  static Result<std::vector<GraphEdge>, GraphStoreError> get_edges_for_node(
      Backend& b, std::string_view node_id, GraphScope scope, EdgeDirection direction,
      const std::vector<std::string>* relationships);
  // The traversal's answer.
  static Result<std::vector<KhopEntry>, GraphStoreError> traverse_k_hop(Backend& b, std::string_view start,
                                                                        GraphScope scope,
                                                                        const TraversalConfig& config);
  static Result<std::string, GraphStoreError> traverse_k_hop_json(Backend& b, std::string_view start,
                                                                  GraphScope scope, const TraversalConfig& config);
  static Result<std::vector<GraphNode>, GraphStoreError> query_nodes(Backend& b, Predicate p,
                                                                     const std::optional<ListCursor>& cursor,
                                                                     std::int64_t limit);
  static Result<NodePageJson, GraphStoreError> query_nodes_json(Backend& b, Predicate p,
                                                                const std::optional<ListCursor>& cursor,
                                                                std::int64_t limit);
  static Result<std::uint64_t, GraphStoreError> count_nodes(Backend& b, const Predicate& p);
  static Result<std::uint64_t, GraphStoreError> count_edges(Backend& b, GraphScope scope);
  static Result<TypeCounts, GraphStoreError> count_nodes_by_type(Backend& b, GraphScope scope);
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::graph
