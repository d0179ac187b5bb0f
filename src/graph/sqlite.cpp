// The graph store on SQLite: statements, binders and row decoders. Times are stored as RFC 3339
// text in UTC with six fraction digits and "Z", so text order is time order; attributes as compact
// JSON text; an edge id as the lower-case hyphenated text of its UUID.
#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "graph/bodies.hpp"
#include "json/reader.hpp"
#include "json/word_scan.hpp"
#include "store/common/error_map.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "util/fmt.hpp"
#include "util/quoted.hpp"
#include "util/utf8.hpp"

namespace quarn::graph {
namespace {

using store::SqliteError;
using store::SqliteRow;
using store::SqlValue;

GraphStoreError map_failure(const store::SqliteFailure& f) { return graph_sqlite_error(f.cause, f.op); }

GraphStoreError column_failure(std::string_view label, const SqliteError& e) {
  return GraphStoreError::backend(fmt::concat(label, ": ", e.message));
}

#define READ(var, expr, label) \
  auto var = (expr);           \
  if (!var) return fail(column_failure(label, var.error()))

// ---- attributes stored as a BLOB ----------------------------------------------------------------

// The diagnosis of attributes that are neither text nor UTF-8: where the fault is, the bytes
// around it in hexadecimal (the invalid ones in brackets) and as printable ASCII.
std::string utf8_fault_message(std::string_view node_id, std::span<const std::uint8_t> b, const utf8::Fault& f) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t from = f.offset > 32 ? f.offset - 32 : 0;
  const std::size_t to = std::min(b.size(), f.offset + f.length + 32);
  std::string hex;
  std::string ascii;
  for (std::size_t i = from; i < to; ++i) {
    if (i == f.offset) hex.push_back('[');
    hex.push_back(kHex[b[i] >> 4]);
    hex.push_back(kHex[b[i] & 0xF]);
    hex.push_back(i == f.offset + f.length - 1 ? ']' : ' ');
    if (b[i] >= 0x20 && b[i] <= 0x7E) {
      ascii.push_back(static_cast<char>(b[i]));
    } else {
      ascii += "\u2022";
    }
  }
  const std::string original = utf8::fault_message(f);
  return fmt::concat("decode attributes: node_id=", node_id, ": invalid UTF-8 at byte ", f.offset,
                     " (sequence length ", f.length, "); attributes column is ", b.size(),
                     " bytes total. hex (\u00b132 around failure, [] = invalid bytes): ", hex,
                     ". ascii context (\u2022 = non-printable): ", text::quoted(ascii), ". original error: ", original);
}

// The attributes column as text: TEXT, or a BLOB holding UTF-8.
Result<std::string, GraphStoreError> attributes_text(const SqliteRow& row, int column, std::string_view node_id) {
  if (auto t = row.text(column)) return std::move(*t);
  auto blob = row.blob_view(column);
  if (!blob) {
    return fail(GraphStoreError::backend(
        fmt::concat("decode attributes: node_id=", node_id, ": raw read failed: ", blob.error().message)));
  }
  if (auto fault = utf8::first_fault(blob->data(), blob->size())) return fail(GraphStoreError::backend(utf8_fault_message(node_id, *blob, *fault)));
  return std::string(reinterpret_cast<const char*>(blob->data()), blob->size());
}

Result<json::Value, GraphStoreError> decode_attributes_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(GraphStoreError::backend(fmt::concat("attributes JSON decode: ", v.error().message())));
  return std::move(*v);
}

Result<json::Timestamp, GraphStoreError> stored_time(std::string_view raw) {
  auto t = parse_db_datetime(raw);
  if (!t) return fail(GraphStoreError::backend(std::move(t.error())));
  return json::Timestamp::from_sys_micros(*t);
}

// Direction slots of the traversal and of the edge listing.
#define KHOP_HEAD                                                                                                   \
  "WITH RECURSIVE frontier(node_id, scope, depth) AS (SELECT node_id, scope, 0 FROM quarngraph_nodes WHERE "     \
  "node_id = ?1 AND scope = ?2 UNION SELECT "
// Each reached node's smallest depth is taken from the frontier alone, then its row is read by key:
// the CROSS JOIN keeps the reached nodes as the outer loop (a plain join may scan every node of
// the table and probe the frontier), so the answer costs index lookups whatever the graph's size.
// (node_id, scope) is the key, so grouping the frontier groups exactly what grouping by every
// node column did.
#define KHOP_TAIL                                                                                                   \
  " WHERE f.depth < ?4) SELECT n.node_id, n.scope, n.node_type, n.attributes, n.version, n.updated_by, "          \
  "n.updated_at, n.created_at, n.signature, n.signing_key_id, n.signature_verified, f.depth AS depth FROM "       \
  "(SELECT node_id, scope, MIN(depth) AS depth FROM frontier GROUP BY node_id, scope) f CROSS JOIN "              \
  "quarngraph_nodes n ON n.node_id = f.node_id AND n.scope = f.scope ORDER BY f.depth ASC, n.node_id ASC LIMIT ?5"
#define KHOP_RELS " AND e.scope = ?2 AND e.relationship IN (SELECT value FROM json_each(?3))"

#define EDGES_HEAD                                                                                              \
  "SELECT edge_id, source_node_id, target_node_id, scope, relationship, weight, attributes, created_at FROM " \
  "quarngraph_edges WHERE "
#define EDGES_ORDER " ORDER BY created_at DESC, edge_id DESC"
#define EDGES_FILTER " AND relationship IN (SELECT value FROM json_each(?3))"
#define EDGES_OUT "source_node_id = ?1 AND scope = ?2"
#define EDGES_IN "target_node_id = ?1 AND scope = ?2"
#define EDGES_BOTH "(source_node_id = ?1 OR target_node_id = ?1) AND scope = ?2"

}  // namespace

template <>
struct GraphSql<engine::SqliteDialect> {
  using Backend = store::SqliteBackend;
  using Session = store::SqliteSession<GraphStoreError>;
  using Params = std::vector<SqlValue>;

  // The reads name the step that failed: preparing the statement, binding its values, or stepping
  // to and reading a row. The node lookup, the listing, the traversal, the edge reads and the
  // type histogram prepare their statement afresh for every call, so a table changed since an earlier call fails where the
  // statement is prepared. The lookup's bind and step share the operation's own name.
  static constexpr bool kFresh = true;
  static constexpr store::StepNames kStepsGetNode{"get_node prepare", "get_node", "get_node", kFresh};
  static constexpr store::StepNames kStepsEdges{"get_edges_for_node prepare", "get_edges_for_node query",
                                                "get_edges_for_node row", kFresh};
  static constexpr store::StepNames kStepsEdgesFiltered = kStepsEdges;
  static constexpr store::StepNames kStepsKhop{"traverse_k_hop prepare", "traverse_k_hop query", "khop row", kFresh};
  static constexpr store::StepNames kStepsQuery{"query_nodes prepare", "query_nodes query", "query_nodes row",
                                                kFresh};
  static constexpr store::StepNames kStepsCountByType{"count_nodes_by_type prepare", "count_nodes_by_type query",
                                                      "count_nodes_by_type row", kFresh};

  // The node upsert of n rows: kSqlUpsertNodeHead, n rows of kNodeWriteColumns values,
  // kSqlUpsertNodeGate and the number of the expected version's parameter, kSqlUpsertNodeEnd
  // (bodies::upsert_nodes_sql). The rows it answers are the ones inserted or updated.
  static constexpr char kMarker = '?';
  static constexpr std::size_t kNodeWriteColumns = 12;
  static constexpr std::size_t kEdgeWriteColumns = 8;
  static constexpr std::string_view kSqlUpsertNodeHead =
      "INSERT INTO quarngraph_nodes (node_id, scope, node_type, attributes, version, updated_by, updated_at, "
      "created_at, signature, signing_key_id, signature_verified, dizoziz_row_hash) VALUES ";
  static constexpr std::string_view kSqlUpsertNodeGate =
      " ON CONFLICT (node_id, scope) DO UPDATE SET node_type = excluded.node_type, attributes = excluded.attributes, "
      "version = quarngraph_nodes.version + 1, updated_by = excluded.updated_by, updated_at = excluded.updated_at, "
      "signature = excluded.signature, signing_key_id = excluded.signing_key_id, signature_verified = "
      "excluded.signature_verified, dizoziz_row_hash = excluded.dizoziz_row_hash WHERE quarngraph_nodes.version = ";
  static constexpr std::string_view kSqlUpsertNodeEnd =
      " AND quarngraph_nodes.version < 2147483647 RETURNING node_id, scope";
  static constexpr std::string_view kSqlPostCheck = "SELECT 1 FROM quarngraph_nodes WHERE node_id = ?1 AND scope = ?2";
  static constexpr std::string_view kSqlUpsertEdgeHead =
      "INSERT INTO quarngraph_edges (edge_id, source_node_id, target_node_id, scope, relationship, weight, "
      "attributes, created_at) VALUES ";
  static constexpr std::string_view kSqlUpsertEdgeEnd = " ON CONFLICT (edge_id) DO NOTHING";
  static constexpr std::string_view kSqlGetNode =
      "SELECT " QUARN_GRAPH_NODE_COLUMNS " FROM quarngraph_nodes WHERE node_id = ?1 AND scope = ?2";
  static constexpr std::string_view kSqlDeleteEdges =
      "DELETE FROM quarngraph_edges WHERE (source_node_id = ?1 OR target_node_id = ?1) AND scope = ?2";
  static constexpr std::string_view kSqlDeleteNode = "DELETE FROM quarngraph_nodes WHERE node_id = ?1 AND scope = ?2";
  static constexpr std::string_view kSqlSoftDeleteState =
      "SELECT version, json_type(attributes) FROM quarngraph_nodes WHERE node_id = ?1 AND scope = ?2";
  static constexpr std::string_view kSqlSoftDelete =
      "UPDATE quarngraph_nodes SET attributes = json_set(attributes, '$._deleted', json('true')), version = version "
      "+ 1, updated_at = ?1 WHERE node_id = ?2 AND scope = ?3";
  static constexpr std::string_view kSqlQueryHead = "SELECT " QUARN_GRAPH_NODE_COLUMNS " FROM quarngraph_nodes WHERE ";
  static constexpr std::string_view kSqlCountHead = "SELECT COUNT(*) FROM quarngraph_nodes WHERE ";
  static constexpr std::string_view kSqlCountEdges = "SELECT COUNT(*) FROM quarngraph_edges WHERE scope = ?1";
  static constexpr std::string_view kSqlCountByType =
      "SELECT node_type, COUNT(*) FROM quarngraph_nodes WHERE scope = ?1 GROUP BY node_type";

  static constexpr std::array<std::string_view, 6> kSqlEdges = {
      EDGES_HEAD EDGES_OUT EDGES_ORDER,  EDGES_HEAD EDGES_OUT EDGES_FILTER EDGES_ORDER,
      EDGES_HEAD EDGES_IN EDGES_ORDER,   EDGES_HEAD EDGES_IN EDGES_FILTER EDGES_ORDER,
      EDGES_HEAD EDGES_BOTH EDGES_ORDER, EDGES_HEAD EDGES_BOTH EDGES_FILTER EDGES_ORDER,
  };
  static constexpr std::array<std::string_view, 3> kSqlKhop = {
      KHOP_HEAD "e.target_node_id, ?2, f.depth + 1 FROM frontier f JOIN quarngraph_edges e ON e.source_node_id = "
                "f.node_id" KHOP_RELS KHOP_TAIL,
      KHOP_HEAD "e.source_node_id, ?2, f.depth + 1 FROM frontier f JOIN quarngraph_edges e ON e.target_node_id = "
                "f.node_id" KHOP_RELS KHOP_TAIL,
      KHOP_HEAD "CASE WHEN e.source_node_id = f.node_id THEN e.target_node_id ELSE e.source_node_id END, ?2, "
                "f.depth + 1 FROM frontier f JOIN quarngraph_edges e ON (e.source_node_id = f.node_id OR "
                "e.target_node_id = f.node_id)" KHOP_RELS KHOP_TAIL,
  };

  static Result<Session, GraphStoreError> open(Backend& b) { return Session::lock(b, "sqlite lock", &map_failure); }

  static std::string_view jsonb(std::string_view text) { return text; }
  static SqlValue int4(std::int32_t v) { return std::int64_t{v}; }
  static SqlValue opt_text(const std::optional<std::string>& t) { return t ? SqlValue(*t) : SqlValue(); }

  // A node's write values in the columns' order of kSqlUpsertNodeHead; dizoziz_row_hash carries the
  // signature text (NULL when unsigned).
  static void node_values(Params& out, const GraphNode& n, std::string_view attributes) {
    out.emplace_back(n.node_id);
    out.emplace_back(std::string(scope_name(n.scope)));
    out.emplace_back(n.node_type);
    out.emplace_back(std::string(attributes));
    out.emplace_back(std::int64_t{n.version});
    out.emplace_back(n.updated_by);
    out.emplace_back(time(n.updated_at));
    out.emplace_back(time(n.created_at));
    out.push_back(opt_text(n.signature));
    out.push_back(opt_text(n.signing_key_id));
    out.emplace_back(std::int64_t{n.signature_verified ? 1 : 0});
    out.push_back(opt_text(n.signature));
  }
  static void edge_values(Params& out, const GraphEdge& e, const store::pg::Uuid& id, std::string_view attributes) {
    out.emplace_back(edge_id(id));
    out.emplace_back(e.source_node_id);
    out.emplace_back(e.target_node_id);
    out.emplace_back(std::string(scope_name(e.scope)));
    out.emplace_back(e.relationship);
    out.push_back(e.weight ? SqlValue(*e.weight) : SqlValue());
    out.emplace_back(std::string(attributes));
    out.emplace_back(time(e.created_at));
  }
  // The key of a row the node upsert answers (bodies::node_key_text).
  static Result<std::string, SqliteError> decode_node_key(SqliteRow& row) {
    auto id = row.text_view(0);
    if (!id) return fail(std::move(id.error()));
    auto scope = row.text_view(1);
    if (!scope) return fail(std::move(scope.error()));
    return bodies::node_key_text(*id, *scope);
  }

  static std::string time(json::Timestamp t) { return format_sqlite_time(t.to_sys_micros()); }
  static std::string edge_id(const store::pg::Uuid& u) { return u.to_string(); }
  static std::string string_list(const std::vector<std::string>& list) { return string_list_json(list); }
  static std::string keyset(std::size_t) { return "(updated_at, node_id) < (?, ?)"; }
  // The page size is written into the statement: SQLite plans a LIMIT parameter with its bound value,
  // and so prepares the statement again at every binding. A caller pages with one or a few sizes,
  // each its own cached statement.
  static std::string limit(std::size_t, std::int64_t limit, Params&) { return std::to_string(limit); }

  static Params params(const std::vector<FilterParam>& ps) {
    Params out;
    out.reserve(ps.size() + 1);
    for (const auto& p : ps) {
      switch (p.type) {
        case FilterParam::Type::Text:
        case FilterParam::Type::Jsonb: out.emplace_back(p.text); break;
        case FilterParam::Type::Time: out.emplace_back(time(p.time)); break;
        case FilterParam::Type::TextArray: out.emplace_back(string_list_json(p.list)); break;
      }
    }
    return out;
  }

  // ?5 caps the ordered answer at max_depth * per_level_limit rows, saturating at 2^63 - 1.
  static Params khop_params(std::string_view start, GraphScope scope, const TraversalConfig& c) {
    const auto depth = static_cast<std::int64_t>(c.max_depth);
    const auto per_level = static_cast<std::int64_t>(c.per_level_limit);
    std::int64_t rows = 0;
    if (__builtin_mul_overflow(depth, per_level, &rows)) rows = std::numeric_limits<std::int64_t>::max();
    return Params{std::string(start), std::string(scope_name(scope)), string_list_json(c.edge_relationships), depth,
                  rows};
  }

  static Result<void, GraphStoreError> refused_upsert(Session& s, const GraphNode& n, std::int32_t expected) {
    auto row = s.one(
        store::StepNames::same("upsert_node post-check"), kSqlPostCheck, [](SqliteRow&) { return true; },
        std::string_view(n.node_id), scope_name(n.scope));
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    return fail(GraphStoreError::conflict(fmt::concat("version mismatch: expected_version=", expected,
                                                      " did not match current row for (", n.node_id, ", ",
                                                      scope_name(n.scope), ")")));
  }

  // Columns as the node reads select them: node_id 0, scope 1, node_type 2, attributes 3, version 4,
  // updated_by 5, updated_at 6, created_at 7, signature 8, signing_key_id 9, signature_verified 10.
  // A row whose columns read in place (node_view), the usual row, is built from them; any other is
  // read column by column, which also gives a broken row its failure.
  static Result<GraphNode, GraphStoreError> decode_node(SqliteRow& row) {
    NodeRowReading reading;
    bodies::NodeRowView v;
    if (node_view(row, reading, v)) {
      if (auto attributes = decode_attributes_json(v.attributes)) {
        GraphNode n;
        n.node_id.assign(v.node_id);
        n.scope = v.scope;
        n.node_type.assign(v.node_type);
        n.attributes = std::move(*attributes);
        n.version = v.version;
        n.updated_by.assign(v.updated_by);
        n.updated_at = v.updated_at;
        n.created_at = v.created_at;
        if (v.signature) n.signature.emplace(*v.signature);
        if (v.signing_key_id) n.signing_key_id.emplace(*v.signing_key_id);
        n.signature_verified = v.signature_verified;
        return n;
      }
    }
    return decode_node_by_columns(row);
  }

  static Result<GraphNode, GraphStoreError> decode_node_by_columns(SqliteRow& row) {
    GraphNode n;
    READ(scope_text, row.text(1), "decode scope");
    auto scope = parse_scope(*scope_text);
    if (!scope) return fail(GraphStoreError::backend("unknown scope: " + *scope_text));
    READ(node_id, row.text(0), "decode node_id");
    auto attributes = attributes_text(row, 3, *node_id);
    if (!attributes) return fail(std::move(attributes.error()));
    READ(updated_at, row.text(6), "decode updated_at");
    READ(created_at, row.text(7), "decode created_at");
    READ(node_type, row.text(2), "decode node_type");
    auto value = decode_attributes_json(*attributes);
    if (!value) return fail(std::move(value.error()));
    READ(version, row.i32(4), "decode version");
    READ(updated_by, row.text(5), "decode updated_by");
    auto updated = stored_time(*updated_at);
    if (!updated) return fail(std::move(updated.error()));
    auto created = stored_time(*created_at);
    if (!created) return fail(std::move(created.error()));
    READ(signature, row.opt_text(8), "decode signature");
    READ(signing_key_id, row.opt_text(9), "decode signing_key_id");
    READ(verified, row.i64(10), "decode signature_verified");
    n.node_id = std::move(*node_id);
    n.scope = *scope;
    n.node_type = std::move(*node_type);
    n.attributes = std::move(*value);
    n.version = *version;
    n.updated_by = std::move(*updated_by);
    n.updated_at = *updated;
    n.created_at = *created;
    n.signature = std::move(*signature);
    n.signing_key_id = std::move(*signing_key_id);
    n.signature_verified = *verified != 0;
    return n;
  }

  // The node's columns in place when each holds the storage type decode_node reads without
  // conversion and every time is readable; false otherwise. Each column's value is looked up once
  // and read through the statement's handle: the row is current and has the eleven columns. The
  // texts written out as JSON strings are checked to be UTF-8 here (plain ASCII, the usual text,
  // inline); the scope and a time in the store's own form are ASCII by their form, and the
  // attributes text is checked by the JSON reader that copies it, which refuses what is not UTF-8.
  static bool node_view(SqliteRow& row, NodeRowReading&, bodies::NodeRowView& v) {
    sqlite3_stmt* const h = row.handle();
    // The text of a TEXT value (type already known).
    auto text_of = [](sqlite3_value* value) {
      const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
      return std::string_view(data ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
    };
    auto text = [h, &text_of](int c, std::string_view& into) {
      sqlite3_value* value = sqlite3_column_value(h, c);
      if (sqlite3_value_type(value) != SQLITE_TEXT) return false;
      into = text_of(value);
      return true;
    };
    auto is_utf8 = [](std::string_view t) { return json::word_scan::is_ascii(t) || utf8::is_valid(t); };
    auto utf8_text = [&text, &is_utf8](int c, std::string_view& into) { return text(c, into) && is_utf8(into); };
    auto opt_utf8_text = [h, &text_of, &is_utf8](int c, std::optional<std::string_view>& into) {
      sqlite3_value* value = sqlite3_column_value(h, c);
      const int type = sqlite3_value_type(value);
      if (type == SQLITE_NULL) return true;
      if (type != SQLITE_TEXT) return false;
      const std::string_view t = text_of(value);
      if (!is_utf8(t)) return false;
      into = t;
      return true;
    };
    auto integer = [h](int c, std::int64_t& into) {
      sqlite3_value* value = sqlite3_column_value(h, c);
      if (sqlite3_value_type(value) != SQLITE_INTEGER) return false;
      into = sqlite3_value_int64(value);
      return true;
    };
    std::string_view scope_text, updated_at, created_at;
    std::int64_t version = 0, verified = 0;
    if (!utf8_text(0, v.node_id) || !text(1, scope_text) || !utf8_text(2, v.node_type) || !text(3, v.attributes) ||
        !integer(4, version) || !utf8_text(5, v.updated_by) || !text(6, updated_at) || !text(7, created_at) ||
        !opt_utf8_text(8, v.signature) || !opt_utf8_text(9, v.signing_key_id) || !integer(10, verified)) {
      return false;
    }
    auto scope = parse_scope(scope_text);
    if (!scope || version < std::numeric_limits<std::int32_t>::min() ||
        version > std::numeric_limits<std::int32_t>::max()) {
      return false;
    }
    // A time in the store's own form is read by hand and its text kept for the writer; any other
    // UTF-8 text by the stored-time reader.
    auto time = [](std::string_view raw, json::Timestamp& at, std::string_view& own_form) {
      if (row_json::read_own_time_form(raw, at, own_form)) return true;
      if (!utf8::is_valid(raw)) return false;
      auto t = stored_time(raw);
      if (!t) return false;
      at = *t;
      return true;
    };
    if (!time(updated_at, v.updated_at, v.updated_at_text)) return false;
    if (created_at == updated_at) {
      // A node not changed since it was made holds one text in both: it is read once.
      v.created_at = v.updated_at;
      if (!v.updated_at_text.empty()) v.created_at_text = created_at;
    } else if (!time(created_at, v.created_at, v.created_at_text)) {
      return false;
    }
    v.scope = *scope;
    v.version = static_cast<std::int32_t>(version);
    v.signature_verified = verified != 0;
    return true;
  }

  // Columns: edge_id 0, source_node_id 1, target_node_id 2, scope 3, relationship 4, weight 5,
  // attributes 6, created_at 7.
  static Result<GraphEdge, GraphStoreError> decode_edge(SqliteRow& row) {
    GraphEdge e;
    READ(scope_text, row.text(3), "decode edge scope");
    auto scope = parse_scope(*scope_text);
    if (!scope) return fail(GraphStoreError::backend("unknown edge scope: " + *scope_text));
    READ(attributes, row.text(6), "decode edge attributes");
    READ(created_at, row.text(7), "decode edge created_at");
    READ(edge_id, row.text(0), "decode edge_id");
    READ(source, row.text(1), "decode source");
    READ(target, row.text(2), "decode target");
    READ(relationship, row.text(4), "decode relationship");
    READ(weight, row.opt_f64(5), "decode weight");
    auto value = decode_attributes_json(*attributes);
    if (!value) return fail(std::move(value.error()));
    auto created = stored_time(*created_at);
    if (!created) return fail(std::move(created.error()));
    e.edge_id = std::move(*edge_id);
    e.source_node_id = std::move(*source);
    e.target_node_id = std::move(*target);
    e.scope = *scope;
    e.relationship = std::move(*relationship);
    e.weight = *weight;
    e.attributes = std::move(*value);
    e.created_at = *created;
    return e;
  }

  static Result<KhopEntry, GraphStoreError> decode_entry(SqliteRow& row) {
    READ(depth, row.i64(11), "khop row");
    auto node = decode_node(row);
    if (!node) return fail(std::move(node.error()));
    return KhopEntry{std::move(*node), static_cast<std::uint64_t>(std::max<std::int64_t>(*depth, 0))};
  }

  static std::optional<std::uint64_t> entry_depth(SqliteRow& row) {
    auto depth = row.i64(11);
    if (!depth) return std::nullopt;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(*depth, 0));
  }

  static Result<bodies::NodeState, GraphStoreError> decode_state(SqliteRow& row) {
    READ(version, row.i64(0), "soft delete_node");
    READ(type, row.opt_text(1), "soft delete_node");
    return bodies::NodeState{*version, type->value_or("null")};
  }

  static Result<std::uint64_t, GraphStoreError> decode_count(SqliteRow& row) {
    READ(n, row.i64(0), "decode count");
    return static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
  }

  static Result<std::pair<std::string, std::uint64_t>, GraphStoreError> decode_type_count(SqliteRow& row) {
    READ(type, row.text(0), "count_nodes_by_type row");
    READ(n, row.i64(1), "count_nodes_by_type row");
    return std::pair<std::string, std::uint64_t>{std::move(*type), static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0))};
  }
};

#undef READ

template class Store<engine::SqliteDialect>;

}  // namespace quarn::graph
