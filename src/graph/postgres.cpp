// The graph store on PostgreSQL: statements, binders and row decoders. Node ids are declared
// COLLATE "C", so listings, keysets and traversal answers order them bytewise as on SQLite;
// attributes are jsonb; an edge id is a uuid, read back as its lower-case hyphenated text.
#include <algorithm>
#include <array>
#include <string>

#include "graph/bodies.hpp"
#include "json/reader.hpp"
#include "store/common/error_map.hpp"
#include "store/postgres/session.hpp"
#include "util/fmt.hpp"

namespace quarn::graph {
namespace {

namespace pg = store::pg;
using pg::PgError;
using pg::PgRow;

GraphStoreError map_failure(const pg::PgFailure& f) { return graph_pg_error(f.cause, f.op); }

GraphStoreError column_failure(std::string_view label, const PgError& e) {
  return GraphStoreError::backend(fmt::concat(label, ": ", e.display));
}

json::Timestamp from_pg(pg::Timestamp t) { return json::Timestamp::from_sys_micros(t); }

Result<json::Value, GraphStoreError> json_value(const PgRow& row, int column, std::string_view label) {
  auto raw = row.json(column);
  if (!raw) return fail(column_failure(label, raw.error()));
  auto v = json::parse(raw->text);
  if (!v) return fail(GraphStoreError::backend(fmt::concat(label, ": ", v.error().message())));
  return std::move(*v);
}

#define READ(var, expr, label) \
  auto var = (expr);           \
  if (!var) return fail(column_failure(label, var.error()))

// One recursive step reads the edges at the frontier's end of each listed relationship, at most $5
// of them per level (which survive the cut is the database's choice).
#define KHOP_HEAD                                                                                                  \
  "WITH RECURSIVE frontier AS (SELECT node_id, scope, 0 AS depth FROM quarngraph.nodes WHERE node_id = $1 AND " \
  "scope = $2 UNION SELECT next_node_id, $2 AS scope, depth + 1 AS depth FROM (SELECT "
#define KHOP_MID " AS next_node_id, f.depth FROM frontier f "
#define KHOP_RELS " AND e.scope = $2 AND e.relationship = ANY($3::text[])"
// Each reached node's smallest depth is taken from the frontier alone, then its row is read by key.
#define KHOP_TAIL                                                                                                   \
  " WHERE f.depth < $4 LIMIT $5) AS step) SELECT n.node_id, n.scope, n.node_type, n.attributes, n.version, "       \
  "n.updated_by, n.updated_at, n.created_at, n.signature, n.signing_key_id, n.signature_verified, f.depth FROM "    \
  "(SELECT node_id, scope, MIN(depth) AS depth FROM frontier GROUP BY node_id, scope) f JOIN quarngraph.nodes n "  \
  "ON n.node_id = f.node_id AND n.scope = f.scope ORDER BY f.depth ASC, n.node_id ASC"
// Both directions: the edges leaving the node, then those reaching it from another node, each
// branch through its own end's index. One join on "source or target" gets a generic plan that
// scans every edge of the scope for each frontier node; a self-loop is the first branch's alone,
// so the step's rows are the rows of that join.
#define KHOP_BOTH                                                                                                   \
  "CROSS JOIN LATERAL (SELECT e.target_node_id AS next_node_id FROM quarngraph.edges e WHERE e.source_node_id = " \
  "f.node_id" KHOP_RELS " UNION ALL SELECT e.source_node_id FROM quarngraph.edges e WHERE e.target_node_id = "    \
  "f.node_id AND e.source_node_id <> f.node_id" KHOP_RELS ") s"

#define EDGES_HEAD                                                                                                 \
  "SELECT edge_id::text AS edge_id, source_node_id, target_node_id, scope, relationship, weight, attributes, "     \
  "created_at FROM quarngraph.edges WHERE "
// The uuid column itself (not the text alias) breaks ties: its order is the bytes'.
#define EDGES_ORDER " ORDER BY created_at DESC, quarngraph.edges.edge_id DESC"
#define EDGES_FILTER " AND relationship = ANY($3::text[])"
#define EDGES_OUT "source_node_id = $1 AND scope = $2"
#define EDGES_IN "target_node_id = $1 AND scope = $2"
#define EDGES_BOTH "(source_node_id = $1 OR target_node_id = $1) AND scope = $2"

}  // namespace

template <>
struct GraphSql<engine::PostgresDialect> {
  using Backend = pg::PostgresBackend;
  // The columns of a node row (QUARN_GRAPH_NODE_COLUMNS).
  static constexpr int kNodeColumns = 11;
  using Session = pg::PgSession<GraphStoreError>;
  using Params = std::vector<pg::PgParam>;

  // The reads name their statement; a failed statement here is one step.
  static constexpr std::string_view kStepsGetNode = "get_node";
  static constexpr std::string_view kStepsEdges = "get_edges_for_node";
  static constexpr std::string_view kStepsEdgesFiltered = "get_edges_for_node (filtered)";
  static constexpr std::string_view kStepsKhop = "traverse_k_hop";
  static constexpr std::string_view kStepsQuery = "query_nodes";
  static constexpr std::string_view kStepsCountByType = "count_nodes_by_type";

  // The node upsert of n rows, as on SQLite (bodies::upsert_nodes_sql).
  static constexpr char kMarker = '$';
  static constexpr std::size_t kNodeWriteColumns = 12;
  static constexpr std::size_t kEdgeWriteColumns = 8;
  static constexpr std::string_view kSqlUpsertNodeHead =
      "INSERT INTO quarngraph.nodes (node_id, scope, node_type, attributes, version, updated_by, updated_at, "
      "created_at, signature, signing_key_id, signature_verified, dizoziz_row_hash) VALUES ";
  static constexpr std::string_view kSqlUpsertNodeGate =
      " ON CONFLICT (node_id, scope) DO UPDATE SET node_type = EXCLUDED.node_type, attributes = EXCLUDED.attributes, "
      "version = quarngraph.nodes.version + 1, updated_by = EXCLUDED.updated_by, updated_at = EXCLUDED.updated_at, "
      "signature = EXCLUDED.signature, signing_key_id = EXCLUDED.signing_key_id, signature_verified = "
      "EXCLUDED.signature_verified, dizoziz_row_hash = EXCLUDED.dizoziz_row_hash WHERE quarngraph.nodes.version = ";
  static constexpr std::string_view kSqlUpsertNodeEnd =
      " AND quarngraph.nodes.version < 2147483647 RETURNING node_id, scope";
  static constexpr std::string_view kSqlUpsertEdgeHead =
      "INSERT INTO quarngraph.edges (edge_id, source_node_id, target_node_id, scope, relationship, weight, "
      "attributes, created_at) VALUES ";
  static constexpr std::string_view kSqlUpsertEdgeEnd = " ON CONFLICT (edge_id) DO NOTHING";
  static constexpr std::string_view kSqlGetNode =
      "SELECT " QUARN_GRAPH_NODE_COLUMNS " FROM quarngraph.nodes WHERE node_id = $1 AND scope = $2";
  static constexpr std::string_view kSqlDeleteEdges =
      "DELETE FROM quarngraph.edges WHERE (source_node_id = $1 OR target_node_id = $1) AND scope = $2";
  static constexpr std::string_view kSqlDeleteNode = "DELETE FROM quarngraph.nodes WHERE node_id = $1 AND scope = $2";
  static constexpr std::string_view kSqlSoftDeleteState =
      "SELECT version, jsonb_typeof(attributes) FROM quarngraph.nodes WHERE node_id = $1 AND scope = $2 FOR UPDATE";
  static constexpr std::string_view kSqlSoftDelete =
      "UPDATE quarngraph.nodes SET attributes = jsonb_set(attributes, '{_deleted}', 'true'::jsonb), version = "
      "version + 1, updated_at = $1 WHERE node_id = $2 AND scope = $3";
  static constexpr std::string_view kSqlQueryHead = "SELECT " QUARN_GRAPH_NODE_COLUMNS " FROM quarngraph.nodes WHERE ";
  static constexpr std::string_view kSqlCountHead = "SELECT COUNT(*)::BIGINT FROM quarngraph.nodes WHERE ";
  static constexpr std::string_view kSqlCountEdges = "SELECT COUNT(*)::BIGINT FROM quarngraph.edges WHERE scope = $1";
  static constexpr std::string_view kSqlCountByType =
      "SELECT node_type, COUNT(*)::BIGINT FROM quarngraph.nodes WHERE scope = $1 GROUP BY node_type";

  static constexpr std::array<std::string_view, 6> kSqlEdges = {
      EDGES_HEAD EDGES_OUT EDGES_ORDER,  EDGES_HEAD EDGES_OUT EDGES_FILTER EDGES_ORDER,
      EDGES_HEAD EDGES_IN EDGES_ORDER,   EDGES_HEAD EDGES_IN EDGES_FILTER EDGES_ORDER,
      EDGES_HEAD EDGES_BOTH EDGES_ORDER, EDGES_HEAD EDGES_BOTH EDGES_FILTER EDGES_ORDER,
  };
  static constexpr std::array<std::string_view, 3> kSqlKhop = {
      KHOP_HEAD "e.target_node_id" KHOP_MID "JOIN quarngraph.edges e ON e.source_node_id = f.node_id" KHOP_RELS
                KHOP_TAIL,
      KHOP_HEAD "e.source_node_id" KHOP_MID "JOIN quarngraph.edges e ON e.target_node_id = f.node_id" KHOP_RELS
                KHOP_TAIL,
      KHOP_HEAD "s.next_node_id" KHOP_MID KHOP_BOTH KHOP_TAIL,
  };

  static Result<Session, GraphStoreError> open(Backend& b) { return Session::checkout(b, &map_failure, "pool"); }

  static pg::PgParam jsonb(std::string_view text) { return pg::jsonb(text); }
  static pg::PgParam int4(std::int32_t v) { return pg::int4(v); }

  // A node's write values in the columns' order of kSqlUpsertNodeHead; dizoziz_row_hash carries the
  // signature text (NULL when unsigned).
  static void node_values(Params& out, const GraphNode& n, std::string_view attributes) {
    out.push_back(pg::text(n.node_id));
    out.push_back(pg::text(scope_name(n.scope)));
    out.push_back(pg::text(n.node_type));
    out.push_back(pg::jsonb(attributes));
    out.push_back(pg::int4(n.version));
    out.push_back(pg::text(n.updated_by));
    out.push_back(time(n.updated_at));
    out.push_back(time(n.created_at));
    out.push_back(pg::param(n.signature));
    out.push_back(pg::param(n.signing_key_id));
    out.push_back(pg::boolean(n.signature_verified));
    out.push_back(pg::param(n.signature));
  }
  static void edge_values(Params& out, const GraphEdge& e, const pg::Uuid& id, std::string_view attributes) {
    out.push_back(pg::uuid(id));
    out.push_back(pg::text(e.source_node_id));
    out.push_back(pg::text(e.target_node_id));
    out.push_back(pg::text(scope_name(e.scope)));
    out.push_back(pg::text(e.relationship));
    out.push_back(pg::param(e.weight));
    out.push_back(pg::jsonb(attributes));
    out.push_back(time(e.created_at));
  }
  // The key of a row the node upsert answers (bodies::node_key_text).
  static Result<std::string, PgError> decode_node_key(const PgRow& row) {
    auto id = row.get<std::string_view>(0);
    if (!id) return fail(std::move(id.error()));
    auto scope = row.get<std::string_view>(1);
    if (!scope) return fail(std::move(scope.error()));
    return bodies::node_key_text(*id, *scope);
  }

  static pg::PgParam time(json::Timestamp t) { return pg::timestamptz(t.to_sys_micros()); }
  static pg::PgParam edge_id(const pg::Uuid& u) { return pg::uuid(u); }
  static pg::PgParam string_list(const std::vector<std::string>& list) { return pg::text_array(list); }
  static std::string keyset(std::size_t n) { return fmt::concat("(updated_at, node_id) < ($", n - 1, ", $", n, ")"); }
  static std::string limit(std::size_t n, std::int64_t limit, Params& params) {
    params.push_back(pg::int8(limit));
    return fmt::concat("$", n);
  }

  static Params params(const std::vector<FilterParam>& ps) {
    Params out;
    out.reserve(ps.size() + 1);
    for (const auto& p : ps) {
      switch (p.type) {
        case FilterParam::Type::Text: out.push_back(pg::text(p.text)); break;
        case FilterParam::Type::Jsonb: out.push_back(pg::jsonb(p.text)); break;
        case FilterParam::Type::Time: out.push_back(time(p.time)); break;
        case FilterParam::Type::TextArray: out.push_back(pg::text_array(p.list)); break;
      }
    }
    return out;
  }

  static Params khop_params(std::string_view start, GraphScope scope, const TraversalConfig& c) {
    return Params{pg::text(start), pg::text(scope_name(scope)), pg::text_array(c.edge_relationships),
                  pg::int4(static_cast<std::int32_t>(c.max_depth)),
                  pg::int8(static_cast<std::int64_t>(c.per_level_limit))};
  }

  // The statement changes no row both for a stale expected_version and for an insert that lost a
  // race with another writer of the same new node.
  static Result<void, GraphStoreError> refused_upsert(Session&, const GraphNode&, std::int32_t expected) {
    return fail(GraphStoreError::conflict(
        fmt::concat("version mismatch: expected_version=", expected,
                    " did not match current row (or insert raced with concurrent writer)")));
  }

  // Columns as the node reads select them (see sqlite.cpp); the scope first, then in stored order.
  static Result<GraphNode, GraphStoreError> decode_node(const PgRow& row) {
    GraphNode n;
    READ(scope_text, row.text(1), "decode scope");
    auto scope = parse_scope(*scope_text);
    if (!scope) return fail(GraphStoreError::backend("unknown scope: " + *scope_text));
    READ(node_id, row.text(0), "decode node_id");
    READ(node_type, row.text(2), "decode node_type");
    auto attributes = json_value(row, 3, "decode attributes");
    if (!attributes) return fail(std::move(attributes.error()));
    READ(version, row.i32(4), "decode version");
    READ(updated_by, row.text(5), "decode updated_by");
    READ(updated_at, row.timestamp(6), "decode updated_at");
    READ(created_at, row.timestamp(7), "decode created_at");
    READ(signature, row.opt_text(8), "decode signature");
    READ(signing_key_id, row.opt_text(9), "decode signing_key_id");
    READ(verified, row.boolean(10), "decode signature_verified");
    n.node_id = std::move(*node_id);
    n.scope = *scope;
    n.node_type = std::move(*node_type);
    n.attributes = std::move(*attributes);
    n.version = *version;
    n.updated_by = std::move(*updated_by);
    n.updated_at = from_pg(*updated_at);
    n.created_at = from_pg(*created_at);
    n.signature = std::move(*signature);
    n.signing_key_id = std::move(*signing_key_id);
    n.signature_verified = *verified;
    return n;
  }

  // Whether the result's first eleven columns have the types decode_node reads (checked once per
  // result); their types are kept for the readers.
  static bool has_node_types(const PgRow& row, NodeRowReading& reading) {
    if (row.column_count() < kNodeColumns) return false;
    for (int c = 0; c < kNodeColumns; ++c) {
      const pg::Oid type = row.column_type(c);
      reading.column_types[c] = type;
      bool ok = false;
      switch (c) {
        case 3: ok = pg::FromPg<pg::JsonView>::accepts(type); break;
        case 4: ok = pg::FromPg<std::int32_t>::accepts(type); break;
        case 6:
        case 7: ok = pg::FromPg<pg::Timestamp>::accepts(type); break;
        case 10: ok = pg::FromPg<bool>::accepts(type); break;
        default: ok = pg::FromPg<std::string_view>::accepts(type); break;
      }
      if (!ok) return false;
    }
    return true;
  }

  // The node's columns as views into the result (valid while the row is), each cell's bytes taken
  // once and read by the readers decode_node uses; false when a column does not read (a NULL where
  // none is stored, a value a reader refuses, a result of other column types), so that decode_node
  // reports it. The attributes are jsonb's text, whose objects hold shorter keys first.
  static bool node_view(const PgRow& row, NodeRowReading& reading, bodies::NodeRowView& v) {
    if (reading.columns_checked == 0) reading.columns_checked = has_node_types(row, reading) ? 1 : 2;
    if (reading.columns_checked != 1) return false;
    PgRow::Raw cells[kNodeColumns];
    for (int c = 0; c < kNodeColumns; ++c) cells[c] = row.raw(c);
    for (int c : {0, 1, 2, 3, 4, 5, 6, 7, 10}) {
      if (cells[c].data == nullptr) return false;
    }
    const auto text = [&cells](int c) {
      return std::string_view(cells[c].data, static_cast<std::size_t>(cells[c].length));
    };
    const auto type = [&reading](int c) { return static_cast<pg::Oid>(reading.column_types[c]); };
    auto scope = parse_scope(text(1));
    auto attributes = pg::FromPg<pg::JsonView>::decode(type(3), cells[3].data, cells[3].length);
    auto version = pg::FromPg<std::int32_t>::decode(type(4), cells[4].data, cells[4].length);
    auto updated_at = pg::FromPg<pg::Timestamp>::decode(type(6), cells[6].data, cells[6].length);
    auto created_at = pg::FromPg<pg::Timestamp>::decode(type(7), cells[7].data, cells[7].length);
    auto verified = pg::FromPg<bool>::decode(type(10), cells[10].data, cells[10].length);
    if (!scope || !attributes || !version || !updated_at || !created_at || !verified) return false;
    v.node_id = text(0);
    v.scope = *scope;
    v.node_type = text(2);
    v.attributes = attributes->text;
    v.attributes_in_any_key_order = true;
    v.version = *version;
    v.updated_by = text(5);
    v.updated_at = from_pg(*updated_at);
    v.created_at = from_pg(*created_at);
    if (cells[8].data != nullptr) v.signature = text(8);
    if (cells[9].data != nullptr) v.signing_key_id = text(9);
    v.signature_verified = *verified;
    return true;
  }

  static Result<GraphEdge, GraphStoreError> decode_edge(const PgRow& row) {
    GraphEdge e;
    READ(scope_text, row.text(3), "decode edge scope");
    auto scope = parse_scope(*scope_text);
    if (!scope) return fail(GraphStoreError::backend("unknown edge scope: " + *scope_text));
    READ(edge_id, row.text(0), "decode edge_id");
    READ(source, row.text(1), "decode source");
    READ(target, row.text(2), "decode target");
    READ(relationship, row.text(4), "decode relationship");
    READ(weight, row.get<std::optional<double>>(5), "decode weight");
    auto attributes = json_value(row, 6, "decode edge attributes");
    if (!attributes) return fail(std::move(attributes.error()));
    READ(created_at, row.timestamp(7), "decode edge created_at");
    e.edge_id = std::move(*edge_id);
    e.source_node_id = std::move(*source);
    e.target_node_id = std::move(*target);
    e.scope = *scope;
    e.relationship = std::move(*relationship);
    e.weight = *weight;
    e.attributes = std::move(*attributes);
    e.created_at = from_pg(*created_at);
    return e;
  }

  static Result<KhopEntry, GraphStoreError> decode_entry(const PgRow& row) {
    READ(depth, row.i32(11), "decode khop depth");
    auto node = decode_node(row);
    if (!node) return fail(std::move(node.error()));
    return KhopEntry{std::move(*node), static_cast<std::uint64_t>(std::max<std::int32_t>(*depth, 0))};
  }

  static std::optional<std::uint64_t> entry_depth(const PgRow& row) {
    auto depth = row.i32(11);
    if (!depth) return std::nullopt;
    return static_cast<std::uint64_t>(std::max<std::int32_t>(*depth, 0));
  }

  static Result<bodies::NodeState, GraphStoreError> decode_state(const PgRow& row) {
    READ(version, row.i32(0), "soft delete_node");
    READ(type, row.opt_text(1), "soft delete_node");
    return bodies::NodeState{*version, type->value_or("null")};
  }

  static Result<std::uint64_t, GraphStoreError> decode_count(const PgRow& row) {
    READ(n, row.i64(0), "decode count");
    return static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
  }

  static Result<std::pair<std::string, std::uint64_t>, GraphStoreError> decode_type_count(const PgRow& row) {
    READ(type, row.text(0), "decode node_type");
    READ(n, row.i64(1), "decode count");
    return std::pair<std::string, std::uint64_t>{std::move(*type), static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0))};
  }
};

#undef READ

template class Store<engine::PostgresDialect>;

}  // namespace quarn::graph
