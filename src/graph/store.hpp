// The graph store: nodes keyed by (node_id, scope) in quarngraph_nodes / quarngraph.nodes and
// directed edges keyed by a UUID in quarngraph_edges / quarngraph.edges. `Store<Dialect>` holds
// every operation: each member checks its arguments before it touches storage, then runs its body
// over the dialect's statements (bodies.hpp, instantiated in sqlite.cpp and postgres.cpp), and
// answers the same result, error kind and text on both backends, except where noted. Callers run a
// member on the engine's backend through engine::with_store<graph::Store>.
//
// Errors are GraphStoreError: invalid_argument for refused input, attributes_too_large for the
// size cap, conflict for the version gate and for a key a write cannot take (a duplicate, a row of
// another table still referring to a node), backend for database failures and stored rows that do
// not decode. Texts containing U+0000 are refused as invalid_argument ("<field> contains U+0000")
// after the operation's own checks: PostgreSQL could not store them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/graph.hpp"
#include "graph/records.hpp"
#include "graph/rules.hpp"
#include "util/result.hpp"

namespace quarn::graph {

using errors::GraphStoreError;

inline constexpr std::int32_t kMaxVersion = 2147483647;
inline constexpr std::int64_t kMaxPageLimit = 10000;
// The rows one statement of upsert_nodes or upsert_edges carries at most.
inline constexpr std::size_t kMaxRowsPerWrite = 256;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // ---- writes ---------------------------------------------------------------------------------

  // Inserts the node with its own version when (node_id, scope) is not stored; otherwise replaces
  // node_type, attributes, updated_by, updated_at and the signature fields only when the stored
  // version equals expected_version (and is below kMaxVersion), raising it by one; created_at keeps
  // the stored value. A refused gate is a conflict and changes nothing. Checks, in order:
  // expected_version >= 0, node.version >= 1, the attributes cap.
  Result<void, GraphStoreError> upsert_node(const GraphNode& node, std::int32_t expected_version, bool bulk_import,
                                            std::uint64_t attributes_cap);

  // Insert-if-absent keyed on edge_id, a UUID in any of its spellings (hyphenated, 32 digits, in
  // braces, after "urn:uuid:"; either case), stored as its lower-case hyphenated form: every
  // spelling of one UUID is one edge. A repeated id succeeds and changes nothing. Checks, in order:
  // the edge id ("edge_id parse: {}"), the attributes cap.
  Result<void, GraphStoreError> upsert_edge(const GraphEdge& edge, bool bulk_import, std::uint64_t attributes_cap);

  // upsert_node and upsert_edge for many rows, in their order, as one transaction of statements of
  // up to kMaxRowsPerWrite rows. Each row is checked as the single write checks it, and the first
  // row whose check fails ends the call: the rows before it are written and answered (as the
  // single write would answer each), it answers its refusal, and the rows after it are neither
  // written nor answered, for the caller to hand in again. The answers are therefore the rows'
  // prefix up to that row, or every row. A failed statement fails the whole call, and nothing of
  // it is written.
  Result<std::vector<Result<void, GraphStoreError>>, GraphStoreError> upsert_nodes(std::span<const GraphNode> nodes,
                                                                                   std::int32_t expected_version,
                                                                                   bool bulk_import,
                                                                                   std::uint64_t attributes_cap);
  Result<std::vector<Result<void, GraphStoreError>>, GraphStoreError> upsert_edges(std::span<const GraphEdge> edges,
                                                                                   bool bulk_import,
                                                                                   std::uint64_t attributes_cap);

  // ---- nodes ----------------------------------------------------------------------------------

  Result<std::optional<GraphNode>, GraphStoreError> get_node(std::string_view node_id, GraphScope scope);

  // Hard: removes the scope's edges at either end of the node id and the node, in one transaction:
  // a node refused by a row that refers to it keeps its edges (conflict). Soft: sets the attribute
  // "_deleted" to true, raises version by one and sets updated_at to now; attributes that are not an
  // object are invalid_argument "attributes is not a JSON object", a node at the highest version a
  // conflict "version at maximum", and neither changes anything. True when the node row existed.
  Result<bool, GraphStoreError> delete_node(std::string_view node_id, GraphScope scope, bool hard);

  // ---- edges of a node ------------------------------------------------------------------------

  // The scope's edges leaving, reaching or touching the node, newest created_at first (ties by
  // edge_id, descending). An absent or empty relationship list lists every relationship.
  Result<std::vector<GraphEdge>, GraphStoreError> get_edges_for_node(
      std::string_view node_id, GraphScope scope, EdgeDirection direction,
      const std::optional<std::vector<std::string>>& relationships);

  // ---- traversal ------------------------------------------------------------------------------

  // Every node of the scope reachable from the start node (when it is stored) within max_depth hops
  // over edges of the listed relationships, with its smallest hop count, by depth then node_id
  // (bytewise). The row cap differs by backend: PostgreSQL cuts each level's expansion to
  // per_level_limit rows (which survive is the database's choice); SQLite cuts the ordered answer
  // to max_depth * per_level_limit rows. The configuration is checked first (validate).
  Result<std::vector<KhopEntry>, GraphStoreError> traverse_k_hop(std::string_view start_node_id, GraphScope scope,
                                                                 const TraversalConfig& config);
  // The same answer as the JSON text khop_entries_to_json writes of it, each row written as it is read.
  Result<std::string, GraphStoreError> traverse_k_hop_json(std::string_view start_node_id, GraphScope scope,
                                                           const TraversalConfig& config);

  // ---- filtered nodes -------------------------------------------------------------------------

  // Newest updated_at first, then node_id descending (bytewise), keyset paged. Checks, in order: the
  // filter's scope, limit in 1..10000, the filter's predicate, the cursor's version ("v1").
  Result<NodeListPage, GraphStoreError> query_nodes(const NodeFilter& filter, const std::optional<ListCursor>& cursor,
                                                    std::int64_t limit);
  // The same page as the JSON text page_to_json writes of it, each row written as it is read.
  Result<std::string, GraphStoreError> query_nodes_json(const NodeFilter& filter,
                                                        const std::optional<ListCursor>& cursor, std::int64_t limit);

  Result<std::uint64_t, GraphStoreError> count_nodes(const NodeFilter& filter);

  // ---- scope aggregates -----------------------------------------------------------------------

  Result<std::uint64_t, GraphStoreError> count_edges(GraphScope scope);
  Result<TypeCounts, GraphStoreError> count_nodes_by_type(GraphScope scope);

 private:
  // delete_node's two bodies, its arguments checked.
  Result<bool, GraphStoreError> delete_node_hard(std::string_view node_id, GraphScope scope);
  Result<bool, GraphStoreError> delete_node_soft(std::string_view node_id, GraphScope scope, json::Timestamp now);

  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::graph
