// The graph store: nodes keyed by (node_id, scope) in quarngraph_nodes / quarngraph.nodes and
// directed edges keyed by a UUID in quarngraph_edges / quarngraph.edges. Every operation checks its
// arguments before it touches storage, runs one dialect body chosen by the engine's backend and
// answers the same result, error kind and text on both backends, except where noted.
//
// Errors are GraphStoreError: invalid_argument for refused input, attributes_too_large for the
// size cap, conflict for the version gate and for a key a write cannot take (a duplicate, a row of
// another table still referring to a node), backend for database failures and stored rows that do
// not decode. Texts containing U+0000 are refused as invalid_argument ("<field> contains U+0000")
// after the operation's own checks: PostgreSQL could not store them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/graph.hpp"
#include "graph/records.hpp"
#include "util/result.hpp"

namespace quarn::graph {

using errors::GraphStoreError;

// ---- attributes -------------------------------------------------------------------------------

inline constexpr std::uint64_t kDefaultAttributesCap = 1048576;
inline constexpr std::string_view kAttributesCapVariable = "QUARN_DIZOZIZ_GRAPH_MAX_ATTRIBUTES_BYTES";

// The cap as the variable gives it now: an optional "+" then decimal digits up to 2^64 - 1; unset,
// empty or any other text gives the default. The environment is the interpreter's too (os.environ
// writes it under the interpreter lock), so the methods read it once per call while they hold that
// lock, as the frame converts their arguments, and hand it to the writes below.
std::uint64_t attributes_cap();
// Parses a cap text by the rule above (nullopt: the default applies).
std::optional<std::uint64_t> parse_attributes_cap(std::string_view text);

// The compact JSON text of attributes (members in bytewise key order, numbers as read).
// attributes_too_large (length, cap) when the text is longer than `cap` and bulk_import is false.
Result<std::string, GraphStoreError> encode_attributes(const json::Value& attributes, bool bulk_import,
                                                       std::uint64_t cap);

// ---- writes -----------------------------------------------------------------------------------

inline constexpr std::int32_t kMaxVersion = 2147483647;

// Inserts the node with its own version when (node_id, scope) is not stored; otherwise replaces
// node_type, attributes, updated_by, updated_at and the signature fields only when the stored
// version equals expected_version (and is below kMaxVersion), raising it by one; created_at keeps
// the stored value. A refused gate is a conflict and changes nothing. Checks, in order:
// expected_version >= 0, node.version >= 1, the attributes cap.
Result<void, GraphStoreError> upsert_node(const engine::BackendDispatch& b, const GraphNode& node,
                                          std::int32_t expected_version, bool bulk_import,
                                          std::uint64_t attributes_cap);

// Insert-if-absent keyed on edge_id, a UUID in any of its spellings (hyphenated, 32 digits, in
// braces, after "urn:uuid:"; either case), stored as its lower-case hyphenated form: every
// spelling of one UUID is one edge. A repeated id succeeds and changes nothing. Checks, in order:
// the edge id ("edge_id parse: {}"), the attributes cap.
Result<void, GraphStoreError> upsert_edge(const engine::BackendDispatch& b, const GraphEdge& edge, bool bulk_import,
                                          std::uint64_t attributes_cap);

// ---- nodes ------------------------------------------------------------------------------------

Result<std::optional<GraphNode>, GraphStoreError> get_node(const engine::BackendDispatch& b, std::string_view node_id,
                                                            GraphScope scope);

// Hard: removes the scope's edges at either end of the node id and the node, in one transaction:
// a node refused by a row that refers to it keeps its edges (conflict). Soft: sets the attribute
// "_deleted" to true, raises version by one and sets updated_at to now; attributes that are not an
// object are invalid_argument "attributes is not a JSON object", a node at the highest version a
// conflict "version at maximum", and neither changes anything. True when the node row existed.
Result<bool, GraphStoreError> delete_node(const engine::BackendDispatch& b, std::string_view node_id,
                                          GraphScope scope, bool hard);

// ---- edges of a node --------------------------------------------------------------------------

// The scope's edges leaving, reaching or touching the node, newest created_at first (ties by
// edge_id, descending). An absent or empty relationship list lists every relationship.
Result<std::vector<GraphEdge>, GraphStoreError> get_edges_for_node(
    const engine::BackendDispatch& b, std::string_view node_id, GraphScope scope, EdgeDirection direction,
    const std::optional<std::vector<std::string>>& relationships);

// ---- traversal --------------------------------------------------------------------------------

// max_depth in 1..16, a non-empty relationship list, per_level_limit in 1..2^63-1; the first
// failing rule as invalid_argument.
Result<void, GraphStoreError> validate(const TraversalConfig& config);

// Every node of the scope reachable from the start node (when it is stored) within max_depth hops
// over edges of the listed relationships, with its smallest hop count, by depth then node_id
// (bytewise). The row cap differs by backend: PostgreSQL cuts each level's expansion to
// per_level_limit rows (which survive is the database's choice); SQLite cuts the ordered answer
// to max_depth * per_level_limit rows.
Result<std::vector<KhopEntry>, GraphStoreError> traverse_k_hop(const engine::BackendDispatch& b,
                                                                std::string_view start_node_id, GraphScope scope,
                                                                const TraversalConfig& config);
// The same answer as the JSON text khop_entries_to_json writes of it, each row written as it is read.
Result<std::string, GraphStoreError> traverse_k_hop_json(const engine::BackendDispatch& b,
                                                         std::string_view start_node_id, GraphScope scope,
                                                         const TraversalConfig& config);

// ---- filtered nodes ---------------------------------------------------------------------------

inline constexpr std::int64_t kMaxPageLimit = 10000;

// Newest updated_at first, then node_id descending (bytewise), keyset paged. Checks, in order: the
// filter's scope, limit in 1..10000, the filter's predicate, the cursor's version ("v1").
Result<NodeListPage, GraphStoreError> query_nodes(const engine::BackendDispatch& b, const NodeFilter& filter,
                                                  const std::optional<ListCursor>& cursor, std::int64_t limit);
// The same page as the JSON text page_to_json writes of it, each row written as it is read.
Result<std::string, GraphStoreError> query_nodes_json(const engine::BackendDispatch& b, const NodeFilter& filter,
                                                      const std::optional<ListCursor>& cursor, std::int64_t limit);

Result<std::uint64_t, GraphStoreError> count_nodes(const engine::BackendDispatch& b, const NodeFilter& filter);

// ---- scope aggregates -------------------------------------------------------------------------

Result<std::uint64_t, GraphStoreError> count_edges(const engine::BackendDispatch& b, GraphScope scope);
Result<TypeCounts, GraphStoreError> count_nodes_by_type(const engine::BackendDispatch& b, GraphScope scope);

}  // namespace quarn::graph
