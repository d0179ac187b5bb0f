// Engine methods of the graph store.
#include <optional>
#include <string>
#include <vector>

#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "graph/records.hpp"
#include "graph/store.hpp"
#include "util/fmt.hpp"

namespace quarn::ffi {
namespace {

using graph::GraphScope;

// A graph store answer with its error raised as pyerr_from_kind gives it.
template <class T>
Result<T, PyErrRecord> graph_answer(Result<T, errors::GraphStoreError> r) {
  // The wrapper owns r, so the store's error can be moved into the mapping instead of copied. A
  // failed answer ends here, and the code below may dereference r.
  if (!r) return fail(graph_store_error_to_pyerr(std::move(r.error())));
  // A Result<void> has no value to dereference. The choice must be made with if constexpr, because
  // a plain if would still compile the dereference for void and fail to build.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    // Moves the value out, so that a long JSON text or a list of edges is not copied on its way to
    // the caller.
    return std::move(*r);
  }
}

// A scope argument, byte for byte one of the four names; `wording` heads the ValueError.
Result<GraphScope, PyErrRecord> scope_arg(std::string_view text, std::string_view wording) {
  // There is no trimming or case folding before the lookup, so a name with a stray space or
  // another case counts as unknown.
  auto scope = graph::parse_scope(text);
  // The offending text is appended as it came: for "foo" the message is "unknown GraphScope: foo"
  // or "unknown scope: foo", depending on the wording the caller passed.
  if (!scope) return fail(PyErrRecord::make(PyExc::ValueError, fmt::concat(wording, text)));
  return *scope;
}
// The wording used by the delete, get, edges and traversal methods. The two counts by scope call
// scope_arg themselves with a shorter wording, so merging the helpers would change the message
// Python code sees.
Result<GraphScope, PyErrRecord> graph_scope_arg(std::string_view text) {
  return scope_arg(text, "unknown GraphScope: ");
}

// The direction is read as the inside of a JSON string, so escapes in it are decoded first.
Result<graph::EdgeDirection, PyErrRecord> direction_arg(std::string_view text) {
  // The added quotes turn a bare word into a JSON document: outgoing becomes "outgoing" with its
  // quotes, which the decoder can then read like an enum value inside any other JSON.
  return decode_json_arg<graph::EdgeDirection>("EdgeDirection", fmt::concat("\"", text, "\""));
}

// A node's or edge's text, and the attributes cap read while the frame converts the arguments:
// the environment is read with the interpreter lock held, never beside a Python thread that
// writes os.environ, and once for the whole call.
struct CappedTextConv {
  static constexpr const char* annotation = "str";
  // One Python argument yields both fields, so a method body receives the text and its cap
  // together as a single parameter. The cap does not appear in the Python signature. The text is a
  // view that owns nothing, so its bytes must outlive the use of this struct.
  struct type {
    std::string_view text;
    std::uint64_t attributes_cap = graph::kDefaultAttributesCap;
  };
  static constexpr bool needs_gil = false;
  static bool convert(PyObject* o, type& out) {
    // The text comes first: when the argument is refused, the environment is not read and the cap
    // keeps its default.
    if (!StrConv::convert(o, out.text)) return false;
    // Replaces the default cap for this call. It is read even when bulk_import is true, since this
    // converter sees its own argument only and cannot know the flag.
    out.attributes_cap = graph::attributes_cap();
    return true;
  }
};
Param<CappedTextConv> capped_text_arg(const char* n) { return {n, false, {}}; }

}  // namespace

// The bodies below share one order: decode the arguments one by one, return at the first fault,
// and only then enter with_store. A bad argument therefore never reaches the database. Store
// errors go through graph_answer, while argument errors are already Python error records and are
// returned as they are.
std::span<const MethodDef> graph_methods() {
  // The array must be static because the returned span only points at it. It is built once, on the
  // first call, and C++ makes that first initialisation thread-safe.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "quarngraph_upsert_node",
          "quarngraph_upsert_node($self, node_json, expected_version, bulk_import=False)\n--\n\n"
          "v0.8.0 \u2014 Upsert a graph node with AV-48 optimistic-concurrency\ngate. Pass `expected_version = 0` for "
          "new rows; current\nversion for updates.\n\nv1.3.2 (QUARNDizoziz#50): `bulk_import` (default False) "
          "skips\nthe AV-45 attributes-size cap for one-time historical\nmigration. Use sparingly \u2014 the cap is a "
          "hot-path safety check\nfor steady-state writes.",
          params(capped_text_arg("node_json"), int_arg<std::int32_t>("expected_version"), bool_arg("bulk_import", false)),
          [](engine::Engine& e, const CappedTextConv::type& node_json, std::int32_t expected_version,
             bool bulk_import) -> Result<void, PyErrRecord> {
            // The decoded record lives in this frame, and the lambda below borrows it by reference
            // along with the other arguments, so the lambda must not be kept beyond this call.
            auto node = decode_json_arg<graph::GraphNode>("GraphNode", node_json.text);
            if (!node) return fail(std::move(node.error()));
            // The lambda takes auto& so that it need not name the type of the store it is handed.
            // The flag and the cap are both passed on, which leaves it to the store to decide
            // whether the cap applies.
            return graph_answer(engine::with_store<graph::Store>(e.backend(), [&](auto& s) {
              return s.upsert_node(*node, expected_version, bulk_import, node_json.attributes_cap);
            }));
          }),
      engine_method<kStorageCall>(
          "quarngraph_upsert_edge",
          "quarngraph_upsert_edge($self, edge_json, bulk_import=False)\n--\n\n"
          "v0.8.0 \u2014 Insert a directed edge. Idempotent on edge_id.\n\nv1.3.2 (QUARNDizoziz#50): edge attributes "
          "are capped like\nnode attributes (AV-45); `bulk_import` (default False) skips\nthe cap for one-time "
          "historical migration, as for\n`quarngraph_upsert_node`.",
          params(capped_text_arg("edge_json"), bool_arg("bulk_import", false)),
          [](engine::Engine& e, const CappedTextConv::type& edge_json, bool bulk_import) -> Result<void, PyErrRecord> {
            auto edge = decode_json_arg<graph::GraphEdge>("GraphEdge", edge_json.text);
            if (!edge) return fail(std::move(edge.error()));
            // Unlike the node upsert, this call carries no expected version, so a caller cannot
            // ask for a version check on an edge.
            return graph_answer(engine::with_store<graph::Store>(
                e.backend(), [&](auto& s) { return s.upsert_edge(*edge, bulk_import, edge_json.attributes_cap); }));
          }),
      engine_method<kStorageCall>(
          "quarngraph_delete_node",
          "quarngraph_delete_node($self, node_id, scope, hard)\n--\n\n"
          "v0.8.0 \u2014 Soft- or hard-delete a node. Hard delete cascades\nedges. Returns `true` if a row was "
          "affected.",
          params(str_arg("node_id"), str_arg("scope"), bool_arg("hard")),
          [](engine::Engine& e, std::string_view node_id, std::string_view scope_text,
             bool hard) -> Result<bool, PyErrRecord> {
            auto scope = graph_scope_arg(scope_text);
            if (!scope) return fail(std::move(scope.error()));
            // A false answer is a success, not an error: it becomes Python's False and tells the
            // caller that no row was affected.
            return graph_answer(engine::with_store<graph::Store>(
                e.backend(), [&](auto& s) { return s.delete_node(node_id, *scope, hard); }));
          }),
      engine_method<kStorageCall>(
          "quarngraph_get_node",
          "quarngraph_get_node($self, node_id, scope)\n--\n\n"
          "v0.8.0 \u2014 Point-lookup one node. Returns JSON `GraphNode` or\n`None`.",
          params(str_arg("node_id"), str_arg("scope")),
          [](engine::Engine& e, std::string_view node_id,
             std::string_view scope_text) -> Result<std::optional<std::string>, PyErrRecord> {
            auto scope = graph_scope_arg(scope_text);
            if (!scope) return fail(std::move(scope.error()));
            auto node = graph_answer(engine::with_store<graph::Store>(
                e.backend(), [&](auto& s) { return s.get_node(node_id, *scope); }));
            // Two layers are unwrapped in turn: the Result, whose failure raises, and then the
            // optional, whose emptiness is an ordinary answer.
            if (!node) return fail(std::move(node.error()));
            // A missing node is returned as an empty optional inside a successful Result, so
            // Python gets None and no exception.
            if (!*node) return std::optional<std::string>{};
            return std::optional<std::string>(graph::node_to_json(**node));
          }),
      engine_method<kStorageCall>(
          "quarngraph_get_edges_for_node",
          "quarngraph_get_edges_for_node($self, node_id, scope, direction, relationship_filter_json)\n--\n\n"
          "v0.8.0 \u2014 Incident edges from a node. Returns JSON array of\n`GraphEdge`. `direction` is "
          "`\"outgoing\"` | `\"incoming\"` |\n`\"both\"`; `relationship_filter` is None for \"all\" or a\n"
          "JSON-encoded `[String]` array.",
          params(str_arg("node_id"), str_arg("scope"), str_arg("direction"),
                 nullable_str_arg("relationship_filter_json")),
          [](engine::Engine& e, std::string_view node_id, std::string_view scope_text, std::string_view direction_text,
             std::optional<std::string_view> filter_json) -> Result<std::string, PyErrRecord> {
            // Scope, direction and filter are checked in this order, so when several are wrong the
            // caller hears of the scope first.
            auto scope = graph_scope_arg(scope_text);
            if (!scope) return fail(std::move(scope.error()));
            auto direction = direction_arg(direction_text);
            if (!direction) return fail(std::move(direction.error()));
            // Keeps "no filter" apart from "an empty filter". Python's None leaves this unset, the
            // text [] gives a set but empty list, and ["a"] gives a list of one. Collapsing the
            // first two here would hide the difference from the store.
            std::optional<std::vector<std::string>> relationships;
            if (filter_json) {
              auto list = decode_json_arg<std::vector<std::string>>("relationship_filter", *filter_json);
              if (!list) return fail(std::move(list.error()));
              relationships = std::move(*list);
            }
            auto edges = graph_answer(engine::with_store<graph::Store>(e.backend(), [&](auto& s) {
              return s.get_edges_for_node(node_id, *scope, *direction, relationships);
            }));
            if (!edges) return fail(std::move(edges.error()));
            // Edges arrive as records and are turned into text here, outside with_store, unlike
            // the traversal and node listing below, whose stores return finished JSON.
            return graph::edges_to_json(*edges);
          }),
      engine_method<kStorageCall>(
          "quarngraph_traverse_k_hop",
          "quarngraph_traverse_k_hop($self, start_node_id, scope, config_json)\n--\n\n"
          "v0.8.0 \u2014 AV-46 bounded k-hop traversal. Returns JSON array of\n`KhopEntry`.",
          params(str_arg("start_node_id"), str_arg("scope"), str_arg("config_json")),
          [](engine::Engine& e, std::string_view start, std::string_view scope_text,
             std::string_view config_json) -> Result<std::string, PyErrRecord> {
            auto scope = graph_scope_arg(scope_text);
            if (!scope) return fail(std::move(scope.error()));
            auto config = decode_json_arg<graph::TraversalConfig>("TraversalConfig", config_json);
            if (!config) return fail(std::move(config.error()));
            // The store's text is handed to Python unchanged. Any change to the shape of an entry
            // has to be made where that JSON is written, not in this method.
            return graph_answer(engine::with_store<graph::Store>(
                e.backend(), [&](auto& s) { return s.traverse_k_hop_json(start, *scope, *config); }));
          }),
      engine_method<kStorageCall>(
          "quarngraph_query_nodes",
          "quarngraph_query_nodes($self, filter_json, cursor_json, limit)\n--\n\n"
          "v0.8.0 \u2014 Cursor-paged node listing. Returns JSON\n`NodeListPage`. AV-47: filter MUST name a scope.",
          params(str_arg("filter_json"), nullable_str_arg("cursor_json"), int_arg("limit")),
          [](engine::Engine& e, std::string_view filter_json, std::optional<std::string_view> cursor_json,
             std::int64_t limit) -> Result<std::string, PyErrRecord> {
            // The scope is not checked in this body. NodeFilter holds it as an optional, and
            // node_filter_sql_pg and node_filter_sql_sqlite refuse a filter that lacks one with an
            // invalid_argument error.
            auto filter = decode_json_arg<graph::NodeFilter>("NodeFilter", filter_json);
            if (!filter) return fail(std::move(filter.error()));
            std::optional<graph::ListCursor> cursor;
            // A null cursor is left unset and skips decoding. A cursor that is given must decode,
            // so a malformed one raises instead of silently restarting the listing.
            if (cursor_json) {
              auto c = decode_json_arg<graph::ListCursor>("ListCursor", *cursor_json);
              if (!c) return fail(std::move(c.error()));
              cursor = std::move(*c);
            }
            // The limit is passed on exactly as given; this body sets no range for it.
            return graph_answer(engine::with_store<graph::Store>(
                e.backend(), [&](auto& s) { return s.query_nodes_json(*filter, cursor, limit); }));
          }),
      engine_method<kStorageCall>(
          "quarngraph_count_nodes",
          "quarngraph_count_nodes($self, filter_json)\n--\n\n"
          "v1.5.25 (QUARNDizoziz#65) \u2014 Count nodes matching `filter`.\nReturns the raw integer (not a JSON "
          "envelope).\nAV-47: filter MUST name a scope.",
          params(str_arg("filter_json")),
          [](engine::Engine& e, std::string_view filter_json) -> Result<std::uint64_t, PyErrRecord> {
            // Takes the same filter JSON as quarngraph_query_nodes, so one filter text can serve
            // both a listing and its total. No cursor or limit takes part in the count.
            auto filter = decode_json_arg<graph::NodeFilter>("NodeFilter", filter_json);
            if (!filter) return fail(std::move(filter.error()));
            return graph_answer(
                engine::with_store<graph::Store>(e.backend(), [&](auto& s) { return s.count_nodes(*filter); }));
          }),
      engine_method<kStorageCall>(
          "quarngraph_count_edges",
          "quarngraph_count_edges($self, scope)\n--\n\n"
          "v1.5.25 (QUARNDizoziz#65) \u2014 Count edges within `scope`.\nReturns the raw integer.",
          params(str_arg("scope")),
          [](engine::Engine& e, std::string_view scope_text) -> Result<std::uint64_t, PyErrRecord> {
            // Calls scope_arg directly to keep this method's own message: "foo" raises "unknown
            // scope: foo", without the word Graph.
            auto scope = scope_arg(scope_text, "unknown scope: ");
            if (!scope) return fail(std::move(scope.error()));
            return graph_answer(
                engine::with_store<graph::Store>(e.backend(), [&](auto& s) { return s.count_edges(*scope); }));
          }),
      engine_method<kStorageCall>(
          "quarngraph_count_nodes_by_type",
          "quarngraph_count_nodes_by_type($self, scope)\n--\n\n"
          "v1.5.25 (QUARNDizoziz#65) \u2014 Group-by-type histogram of nodes\nin `scope`. Returns the JSON-encoded "
          "`dict[str, int]`\n`{node_type: count}`.",
          params(str_arg("scope")),
          [](engine::Engine& e, std::string_view scope_text) -> Result<std::string, PyErrRecord> {
            auto scope = scope_arg(scope_text, "unknown scope: ");
            if (!scope) return fail(std::move(scope.error()));
            auto counts = graph_answer(engine::with_store<graph::Store>(
                e.backend(), [&](auto& s) { return s.count_nodes_by_type(*scope); }));
            if (!counts) return fail(std::move(counts.error()));
            // The counts become JSON text here, whereas the two plain counts above return an
            // integer that needs no encoding.
            return graph::type_counts_to_json(*counts);
          }),
  };
  // The span takes its length from the array, so a new method needs only its entry above and no
  // separate count.
  return k;
}

// Passes the function, not its result, so naming it here does not by itself build the method
// array.
const EngineMethodTables kRegistered{"graph", "graph store", graph_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Method and parameter names are repeated here as strings, and the compiler does not tie them to
// the table above. Renaming a method, or changing the type its body decodes, needs the same edit
// here. Methods that neither take nor give JSON, such as quarngraph_delete_node and
// quarngraph_count_edges, have no entry.
void graph_shapes(MethodShapes& s) {
  // With the rule in this note, a node stored at version 3 is updated by passing expected_version
  // 3 and is then stored at version 4, even if its JSON says 9.
  s.note<graph::GraphNode>(
       "`version` is at least 1 (a smaller one is refused with "
       "`Permanent(\"invalid argument: node.version must be >= 1\")`). A node not yet stored is written with the "
       "`version` it carries, usually 1 with `expected_version` 0 (`expected_version` is not compared then). An "
       "upsert of a stored node must give its stored version as `expected_version` (else `Conflict(\"conflict: "
       "version mismatch: \xE2\x80\xA6\")`) and stores that version plus one, whatever `version` the node carries.")
      .takes<graph::GraphNode>("quarngraph_upsert_node", "node_json")
      .takes<graph::GraphEdge>("quarngraph_upsert_edge", "edge_json")
      .returns<graph::GraphNode>("quarngraph_get_node")
      .takes<std::vector<std::string>>("quarngraph_get_edges_for_node", "relationship_filter_json")
      .returns<std::vector<graph::GraphEdge>>("quarngraph_get_edges_for_node")
      .takes<graph::TraversalConfig>("quarngraph_traverse_k_hop", "config_json")
      .returns<std::vector<graph::KhopEntry>>("quarngraph_traverse_k_hop")
      .takes<graph::NodeFilter>("quarngraph_query_nodes", "filter_json")
      .takes<ListCursor>("quarngraph_query_nodes", "cursor_json")
      .returns<graph::NodeListPage>("quarngraph_query_nodes")
      .takes<graph::NodeFilter>("quarngraph_count_nodes", "filter_json")
      .returns<graph::TypeCounts>("quarngraph_count_nodes_by_type");
}
}  // namespace
// Uses the same group name, "graph", as kRegistered; keep the two equal when renaming the group.
const EngineShapeTables kShapes{"graph", graph_shapes};

}  // namespace quarn::ffi
