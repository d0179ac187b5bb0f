// The members of Store<Dialect> (store.hpp), written once over the dialect's GraphSql<Dialect>
// (`D` below); included by the dialect files alone, each of which defines its GraphSql and then
// instantiates the Store. Each member first makes every check that needs no database, in the
// order store.hpp gives, then opens one session and runs its statements. A GraphSql has:
//   Backend, Session, Params          the backend, its store session of GraphStoreError, a bound list
//   open(backend)                     the session (the SQLite lock, or one pooled client)
//   kSql...                           the statements (kSqlEdges and kSqlKhop by direction: bodies::edges_sql,
//                                     bodies::khop_sql)
//   jsonb(text), time(t), edge_id(u)  binders of an attributes text, a time and an edge's UUID
//   string_list(list)                 a list of texts as one parameter
//   params(predicate params)          a filter's parameters in the dialect's types
//   keyset(n)                         the listing's keyset clause after n parameters
//   limit(n, limit, params)           the listing's LIMIT text after n parameters (its parameter
//                                     appended to params when it is one)
//   decode_node, decode_edge, decode_entry, decode_state, decode_count, decode_type_count   row readers
//   entry_depth(row)                 a traversal row's depth, none when one needs decode_entry
//   node_view(row, reading, view)    a node row's columns as views into `view`; false when one needs
//                                     decode_node (reading: what a run of rows keeps across rows)
//   refused_upsert(s, node, expected) the conflict of a node upsert that changed no row
//   khop_params(start, scope, config) the traversal's parameters
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <span>
#include <unordered_set>
#include <cstring>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "graph/filter.hpp"
#include "graph/store.hpp"
#include "store/common/columns.hpp"
#include "store/common/key_text.hpp"
#include "store/common/session.hpp"
#include "store/common/values_rows.hpp"
#include "json/reparse.hpp"
#include "json/write_to.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "store/common/row_json.hpp"
#include "store/postgres/types.hpp"
#include "util/fmt.hpp"
#include "util/shadow.hpp"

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

namespace bodies {

inline GraphStoreError nul_in(std::string_view field) {
  return GraphStoreError::invalid_argument(fmt::concat(field, " contains U+0000"));
}

// The first named text that holds U+0000, as the refusal.
inline Result<void, GraphStoreError> refuse_nul(std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  for (const auto& [field, text] : texts) {
    if (text_contains_nul(text)) return fail(nul_in(field));
  }
  return {};
}

inline Result<void, GraphStoreError> refuse_nul(std::string_view field, const std::optional<std::string>& text) {
  if (text && text_contains_nul(*text)) return fail(nul_in(field));
  return {};
}

inline Result<void, GraphStoreError> refuse_nul(std::string_view field, const std::vector<std::string>& list) {
  for (const auto& t : list) {
    if (text_contains_nul(t)) return fail(nul_in(field));
  }
  return {};
}

inline Result<void, GraphStoreError> refuse_nul(std::string_view field, const json::Value& value) {
  if (json_contains_nul(value)) return fail(nul_in(field));
  return {};
}

// The first named key text over the one length limit, as the refusal.
inline Result<void, GraphStoreError> refuse_long(std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  if (auto too_long = store::key_text_too_long(texts)) return fail(GraphStoreError::invalid_argument(*too_long));
  return {};
}

// Stops at the first failing check.
#define QUARN_GRAPH_CHECK(expr)                          \
  do {                                                   \
    if (auto ok_ = (expr); !ok_) return fail(std::move(ok_.error())); \
  } while (0)

inline Result<void, GraphStoreError> refuse_nul(const NodeFilter& f, const std::optional<ListCursor>& cursor) {
  QUARN_GRAPH_CHECK(refuse_nul("node_type", f.node_type));
  if (f.attributes_contains) QUARN_GRAPH_CHECK(refuse_nul("attributes_contains", *f.attributes_contains));
  if (f.exclude) {
    QUARN_GRAPH_CHECK(refuse_nul(
        {{"exclude.node_type", f.exclude->node_type}, {"exclude.node_id_pattern", f.exclude->node_id_pattern}}));
  }
  if (f.attribute_match) {
    QUARN_GRAPH_CHECK(refuse_nul("attribute_match.equals_any",
                                 f.attribute_match->equals_any.value_or(std::vector<std::string>{})));
    QUARN_GRAPH_CHECK(refuse_nul("attribute_match.array_contains_any",
                                 f.attribute_match->array_contains_any.value_or(std::vector<std::string>{})));
  }
  if (cursor) QUARN_GRAPH_CHECK(refuse_nul({{"ListCursor.last_id", cursor->last_id}}));
  return {};
}

// The traversal's checks, in their order.
inline Result<void, GraphStoreError> check_k_hop(std::string_view start_node_id, const TraversalConfig& config) {
  QUARN_GRAPH_CHECK(validate(config));
  QUARN_GRAPH_CHECK(refuse_nul({{"start_node_id", start_node_id}}));
  QUARN_GRAPH_CHECK(refuse_nul("edge_relationships", config.edge_relationships));
  return {};
}

// The filter's predicate in the dialect's SQL.
inline Result<Predicate, GraphStoreError> node_filter_sql(engine::SqliteDialect, const NodeFilter& f) {
  return node_filter_sql_sqlite(f);
}
inline Result<Predicate, GraphStoreError> node_filter_sql(engine::PostgresDialect, const NodeFilter& f) {
  return node_filter_sql_pg(f);
}

// The edge listing's statement: D::kSqlEdges holds each direction's, in the order of EdgeDirection,
// without and then with the relationship filter.
template <class D>
std::string_view edges_sql(EdgeDirection d, bool filtered) {
  return D::kSqlEdges[static_cast<std::size_t>(d) * 2 + (filtered ? 1 : 0)];
}
// The traversal's statement for a direction (D::kSqlKhop, in the order of EdgeDirection).
template <class D>
std::string_view khop_sql(EdgeDirection d) {
  return D::kSqlKhop[static_cast<std::size_t>(d)];
}

inline constexpr std::string_view kOpUpsertNode = "upsert_node";
inline constexpr std::string_view kOpUpsertEdge = "upsert_edge";
inline constexpr std::string_view kOpDeleteBegin = "delete_node begin";
inline constexpr std::string_view kOpDeleteEdges = "delete_node (edges)";
inline constexpr std::string_view kOpDeleteNode = "delete_node";
inline constexpr std::string_view kOpSoftDelete = "soft delete_node";
inline constexpr std::string_view kOpSoftDeleteBegin = "soft delete_node begin";
inline constexpr std::string_view kOpCountNodes = "count_nodes";
inline constexpr std::string_view kOpCountEdges = "count_edges";

// The eleven node columns every node read selects, in this order.
#define QUARN_GRAPH_NODE_COLUMNS                                                                          \
  "node_id, scope, node_type, attributes, version, updated_by, updated_at, created_at, signature, " \
  "signing_key_id, signature_verified"

// What a soft delete needs to know of the stored node before it writes.
struct NodeState {
  std::int64_t version = 0;
  std::string attributes_type;  // "object", "array", ... (both dialects name the JSON types alike)
};

// The soft delete's refusals: the marker can only be set in an object, and the version must stay
// within its column's range.
inline Result<void, GraphStoreError> check_soft_delete(const NodeState& state) {
  if (state.attributes_type != "object") {
    return fail(GraphStoreError::invalid_argument("attributes is not a JSON object"));
  }
  if (state.version >= kMaxVersion) return fail(GraphStoreError::conflict("version at maximum"));
  return {};
}

// Appends the decimal digits of an integer (what the record writers write for it).
template <class Int>
void append_integer(std::string& out, Int value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// A node row's columns read in place: what node_to_json writes of the decoded node, the stored
// attributes text still to be copied.
struct NodeRowView {
  std::string_view node_id;
  GraphScope scope = GraphScope::Local;
  std::string_view node_type;
  std::string_view attributes;
  std::int32_t version = 0;
  std::string_view updated_by;
  json::Timestamp updated_at;
  json::Timestamp created_at;
  std::optional<std::string_view> signature;
  std::optional<std::string_view> signing_key_id;
  bool signature_verified = false;
  // The stored texts of the two times when they are in the store's own SQLite form, copied instead
  // of formatting the time again (empty: the time is written from its value).
  std::string_view updated_at_text;
  std::string_view created_at_text;
  // The attributes text may hold an object's keys in another order than the writer's (jsonb keeps
  // shorter keys first): it is then written through json::write_as_parsed, which orders them.
  bool attributes_in_any_key_order = false;
};

namespace detail {

inline char* put(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// Room for a text member's value written with json::write_string_to.
inline std::size_t escaped_room(std::string_view text) { return 6 * text.size() + 2; }

// Appends what `write(char* at)` writes from the end of `out`, with `room` bytes there for it; it
// answers the end of what it wrote. The room is neither cleared nor kept past that end.
template <class Write>
void append_in_room(std::string& out, std::size_t room, Write&& write) {
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + room,
                           [&](char* data, std::size_t) { return static_cast<std::size_t>(write(data + at) - data); });
}

}  // namespace detail

// Appends the node as node_to_json writes it (members in GraphNode's order, absent optionals
// omitted), its times held as values written by `times`. False, `out` unchanged, when the
// attributes text is not one the view's JSON copier writes (see attributes_in_any_key_order).
inline bool append_node_view_json(std::string& out, const NodeRowView& v, row_json::TimeWriter& times) {
  using namespace std::string_view_literals;
  using detail::escaped_room;
  using detail::put;
  const std::size_t mark = out.size();
  // The members before and after the attributes are each written into room sized for them once
  // (std::string's own appends are calls out of line, several per member). The empty object and
  // array, the usual attributes, are written as they stand; any other text by json::write_reparsed
  // (or write_as_parsed), which checks it (UTF-8 included) while it copies it.
  const bool empty_attributes = v.attributes == "{}"sv || v.attributes == "[]"sv;
  detail::append_in_room(out, 64 + escaped_room(v.node_id) + escaped_room(v.node_type), [&](char* p) {
    p = put(p, "{\"node_id\":"sv);
    p = json::write_string_to(p, v.node_id);
    p = put(p, ",\"scope\":\""sv);
    p = put(p, scope_name(v.scope));  // a scope's name needs no escapes
    p = put(p, "\",\"node_type\":"sv);
    p = json::write_string_to(p, v.node_type);
    p = put(p, ",\"attributes\":"sv);
    if (empty_attributes) p = put(p, v.attributes);
    return p;
  });
  if (!empty_attributes && !(v.attributes_in_any_key_order ? json::write_as_parsed(out, v.attributes)
                                                           : json::write_reparsed(out, v.attributes))) {
    out.resize(mark);
    return false;
  }
  const std::size_t room = 128 + 2 * row_json::TimeWriter::kValueRoom + escaped_room(v.updated_by) +
                           escaped_room(v.signature.value_or(""sv)) + escaped_room(v.signing_key_id.value_or(""sv));
  detail::append_in_room(out, room, [&](char* p) {
    p = put(p, ",\"version\":"sv);
    p = std::to_chars(p, p + 16, v.version).ptr;
    p = put(p, ",\"updated_by\":"sv);
    p = json::write_string_to(p, v.updated_by);
    // A time read in the store's own SQLite form is copied from its text, any other written from
    // its value.
    p = put(p, ",\"updated_at\":"sv);
    p = v.updated_at_text.empty() ? times.value(p, v.updated_at) : row_json::own_time_value(p, v.updated_at_text);
    p = put(p, ",\"created_at\":"sv);
    p = v.created_at_text.empty() ? times.value(p, v.created_at) : row_json::own_time_value(p, v.created_at_text);
    if (v.signature) {
      p = put(p, ",\"signature\":"sv);
      p = json::write_string_to(p, *v.signature);
    }
    if (v.signing_key_id) {
      p = put(p, ",\"signing_key_id\":"sv);
      p = json::write_string_to(p, *v.signing_key_id);
    }
    return put(p, v.signature_verified ? ",\"signature_verified\":true}"sv : ",\"signature_verified\":false}"sv);
  });
  return true;
}

// The shadow check of the row writers below: the row decoded (`decode`, the dialect's decode_node
// or decode_entry) and written by the record writer must be the text `written`.
template <class Row, class Decode>
void shadow_check_row(std::string_view path, Row& row, std::string_view written, Decode&& decode) {
  auto record = decode(row);
  std::string general;
  if (record) {
    json::encode_into(general, *record);
  } else {
    general = "failure: " + record.error().display();
  }
  shadow::expect_same(path, written, general);
}

// One node row appended to the page: copied from its columns when it can be, else decoded (which
// also gives a broken row decode_node's failure) and written. The row writer is chosen here, and
// in append_khop_entry_json below, over decoding the node and writing it; its gain over that is
// not measured by a bench line yet (bench_graph's "query_nodes" line sets the page beside its raw
// bound). With the shadow checks on, every row it writes is also decoded and written by the
// record writer, and the two texts must be the same.
template <class D, class Row>
Result<void, GraphStoreError> append_node_json(Row& row, NodePageJson& page) {
  if (page.count > 0) page.items.push_back(',');
  NodeRowView v;
  const std::size_t row_at = page.items.size();
  if (D::node_view(row, page.reading, v) && append_node_view_json(page.items, v, page.reading.time_writer)) {
    if (shadow::kEnabled) {
      shadow_check_row("graph node row writer", row, std::string_view(page.items).substr(row_at),
                       [](Row& r) { return D::decode_node(r); });
    }
    page.last_updated_at = v.updated_at;
    page.last_node_id.assign(v.node_id);
    ++page.count;
    return {};
  }
  auto node = D::decode_node(row);
  if (!node) return fail(std::move(node.error()));
  json::encode_into(page.items, *node);
  page.last_updated_at = node->updated_at;
  page.last_node_id = std::move(node->node_id);
  ++page.count;
  return {};
}

// The page statement of a filter, after the cursor's key when there is one, and its parameters.
template <class D>
std::pair<std::string, typename D::Params> node_page_query(Predicate p, const std::optional<ListCursor>& cursor,
                                                           std::int64_t limit) {
  if (cursor) {
    p.params.push_back(FilterParam::of_time(cursor->last_ts));
    p.params.push_back(FilterParam::of_text(cursor->last_id));
    p.clauses.push_back(D::keyset(p.params.size()));
  }
  typename D::Params params = D::params(p.params);
  std::string sql = fmt::concat(D::kSqlQueryHead, p.where(), " ORDER BY updated_at DESC, node_id DESC LIMIT ",
                                D::limit(p.params.size() + 1, limit, params));
  return {std::move(sql), std::move(params)};
}

// One traversal row appended to the answer as khop_entries_to_json writes its entry: copied from its
// columns when it can be, else decoded (which also gives a broken row decode_entry's failure).
template <class D, class Row>
Result<void, GraphStoreError> append_khop_entry_json(Row& row, std::string& out, NodeRowReading& reading) {
  if (out.size() > 1) out.push_back(',');
  const std::size_t mark = out.size();
  if (auto depth = D::entry_depth(row)) {
    out.append(std::string_view("{\"node\":"));
    if (NodeRowView v; D::node_view(row, reading, v) && append_node_view_json(out, v, reading.time_writer)) {
      out.append(std::string_view(",\"depth\":"));
      append_integer(out, *depth);
      out.push_back('}');
      if (shadow::kEnabled) {
        shadow_check_row("graph traversal row writer", row, std::string_view(out).substr(mark),
                         [](Row& r) { return D::decode_entry(r); });
      }
      return {};
    }
    out.resize(mark);
  }
  auto entry = D::decode_entry(row);
  if (!entry) return fail(std::move(entry.error()));
  json::encode_into(out, *entry);
  return {};
}

// The checks of a node page, in their order, and what the page statement needs: the filter's
// predicate and the cursor with its time cut to whole microseconds.
struct NodePageQuery {
  Predicate predicate;
  std::optional<ListCursor> cursor;
};
template <class Dialect>
Result<NodePageQuery, GraphStoreError> check_node_page(const NodeFilter& filter,
                                                       const std::optional<ListCursor>& cursor, std::int64_t limit) {
  if (!filter.scope) return fail(GraphStoreError::invalid_argument("NodeFilter.scope is required (AV-47)"));
  if (limit < 1 || limit > kMaxPageLimit) {
    return fail(GraphStoreError::invalid_argument(fmt::concat("limit must be in [1, 10000], got ", limit)));
  }
  auto p = node_filter_sql(Dialect{}, filter);
  if (!p) return fail(std::move(p.error()));
  if (cursor && cursor->version != "v1") {
    return fail(GraphStoreError::invalid_argument(
        fmt::concat("ListCursor version ", cursor->version, " unsupported (expected v1)")));
  }
  QUARN_GRAPH_CHECK(refuse_nul(filter, cursor));
  std::optional<ListCursor> at = cursor;
  if (at) at->last_ts = at->last_ts.truncated_to_micros();
  return NodePageQuery{std::move(*p), std::move(at)};
}

}  // namespace bodies

namespace bodies {

// A node as upsert_node writes it: its checks passed, its attributes encoded, its times cut to
// microseconds.
struct PreparedNode {
  GraphNode node;
  std::string attributes;
};

// An edge as upsert_edge writes it: its id parsed, its attributes encoded, its time cut.
struct PreparedEdge {
  GraphEdge edge;
  store::pg::Uuid id;
  std::string attributes;
};

// A node's key as one text: a node id holds no U+0000, so the pair joined at one is unambiguous.
inline std::string node_key_text(std::string_view node_id, std::string_view scope) {
  std::string key;
  key.reserve(node_id.size() + 1 + scope.size());
  key.append(node_id);
  key.push_back('\0');
  key.append(scope);
  return key;
}
inline std::string node_key_text(std::string_view node_id, GraphScope scope) {
  return node_key_text(node_id, scope_name(scope));
}

// upsert_node's checks, in the order store.hpp gives.
inline Result<PreparedNode, GraphStoreError> prepare_node(const GraphNode& node, std::int32_t expected_version,
                                                          bool bulk_import, std::uint64_t attributes_cap) {
  if (expected_version < 0) return fail(GraphStoreError::invalid_argument("expected_version must be >= 0"));
  if (node.version < 1) return fail(GraphStoreError::invalid_argument("node.version must be >= 1"));
  auto attributes = encode_attributes(node.attributes, bulk_import, attributes_cap);
  if (!attributes) return fail(std::move(attributes.error()));
  QUARN_GRAPH_CHECK(refuse_nul({{"node_id", node.node_id}, {"node_type", node.node_type},
                                {"updated_by", node.updated_by}}));
  QUARN_GRAPH_CHECK(refuse_nul("signature", node.signature));
  QUARN_GRAPH_CHECK(refuse_nul("signing_key_id", node.signing_key_id));
  QUARN_GRAPH_CHECK(refuse_nul("attributes", node.attributes));
  QUARN_GRAPH_CHECK(refuse_long({{"node_id", node.node_id}, {"node_type", node.node_type}}));
  return PreparedNode{truncated_to_micros(node), std::move(*attributes)};
}

// upsert_edge's checks, in the order store.hpp gives.
inline Result<PreparedEdge, GraphStoreError> prepare_edge(const GraphEdge& edge, bool bulk_import,
                                                          std::uint64_t attributes_cap) {
  auto id = parse_edge_id(edge.edge_id);
  if (!id) return fail(GraphStoreError::invalid_argument("edge_id parse: " + id.error()));
  auto attributes = encode_attributes(edge.attributes, bulk_import, attributes_cap);
  if (!attributes) return fail(std::move(attributes.error()));
  QUARN_GRAPH_CHECK(refuse_nul({{"source_node_id", edge.source_node_id},
                                {"target_node_id", edge.target_node_id},
                                {"relationship", edge.relationship}}));
  QUARN_GRAPH_CHECK(refuse_nul("attributes", edge.attributes));
  QUARN_GRAPH_CHECK(refuse_long({{"source_node_id", edge.source_node_id},
                                 {"target_node_id", edge.target_node_id},
                                 {"relationship", edge.relationship}}));
  return PreparedEdge{truncated_to_micros(edge), *id, std::move(*attributes)};
}

// A write statement carries a power of two of rows up to kMaxRowsPerWrite, so a connection caches
// at most nine forms of each write.
inline constexpr std::size_t kWriteRows = kMaxRowsPerWrite;
inline constexpr std::size_t kWriteForms = 9;  // 1, 2, 4, ..., 256
static_assert(kWriteRows == std::size_t{1} << (kWriteForms - 1));

inline std::size_t write_form(std::size_t rows) { return static_cast<std::size_t>(std::countr_zero(rows)); }

// The node upsert of 2^k rows: the rows' values, then the expected version as the last parameter.
template <class D>
const std::string& upsert_nodes_sql(std::size_t rows) {
  static const auto forms = [] {
    std::array<std::string, kWriteForms> f;
    for (std::size_t k = 0; k < kWriteForms; ++k) {
      const std::size_t n = std::size_t{1} << k;
      f[k] = fmt::concat(store::numbered_values_rows(D::kSqlUpsertNodeHead, D::kMarker, D::kNodeWriteColumns, n),
                         D::kSqlUpsertNodeGate, D::kMarker, n * D::kNodeWriteColumns + 1, D::kSqlUpsertNodeEnd);
    }
    return f;
  }();
  return forms[write_form(rows)];
}

template <class D>
const std::string& upsert_edges_sql(std::size_t rows) {
  static const auto forms = [] {
    std::array<std::string, kWriteForms> f;
    for (std::size_t k = 0; k < kWriteForms; ++k) {
      f[k] = fmt::concat(store::numbered_values_rows(D::kSqlUpsertEdgeHead, D::kMarker, D::kEdgeWriteColumns,
                                                     std::size_t{1} << k),
                         D::kSqlUpsertEdgeEnd);
    }
    return f;
  }();
  return forms[write_form(rows)];
}

// How many of the rows from `at` on the next statement carries: a power of two up to kWriteRows,
// cut before a row whose key an earlier row of the statement has (PostgreSQL refuses to let one
// upsert reach the same row twice; rows in order through several statements answer as they would
// one by one).
template <class Key>
std::size_t statement_rows(std::size_t at, std::size_t size, Key&& key) {
  std::unordered_set<std::string> keys;
  std::size_t end = at;
  while (end < size && end - at < kWriteRows && keys.insert(key(end)).second) ++end;
  return std::bit_floor(end - at);
}

// Writes nodes that passed their checks, in order, through as few statements as the rule above
// allows; answers[i] is set for node i: written, or the gate's refusal (refused_upsert). A failure
// of a statement, or of the gate's own query, fails the whole write.
template <class D>
Result<void, GraphStoreError> write_nodes(typename D::Session& s, std::span<const PreparedNode> nodes,
                                          std::span<Result<void, GraphStoreError>> answers,
                                          std::int32_t expected_version) {
  std::size_t at = 0;
  while (at < nodes.size()) {
    const std::size_t n = statement_rows(at, nodes.size(), [&](std::size_t i) {
      return node_key_text(nodes[i].node.node_id, nodes[i].node.scope);
    });
    typename D::Params params;
    params.reserve(n * D::kNodeWriteColumns + 1);
    for (std::size_t i = at; i < at + n; ++i) D::node_values(params, nodes[i].node, nodes[i].attributes);
    params.push_back(D::int4(expected_version));
    auto changed = s.all(store::same_steps(kOpUpsertNode), upsert_nodes_sql<D>(n), &D::decode_node_key, params);
    if (!changed) return fail(std::move(changed.error()));
    std::unordered_set<std::string> written(changed->begin(), changed->end());
    for (std::size_t i = at; i < at + n; ++i) {
      const GraphNode& node = nodes[i].node;
      if (written.contains(node_key_text(node.node_id, node.scope))) {
        answers[i] = {};
        continue;
      }
      auto refused = D::refused_upsert(s, node, expected_version);
      if (!refused && refused.error().variant() != errors::GraphStoreErrorKind::Conflict) {
        return fail(std::move(refused.error()));
      }
      answers[i] = std::move(refused);
    }
    at += n;
  }
  return {};
}

template <class D>
Result<void, GraphStoreError> write_edges(typename D::Session& s, std::span<const PreparedEdge> edges) {
  std::size_t at = 0;
  while (at < edges.size()) {
    const std::size_t n = std::bit_floor(std::min(kWriteRows, edges.size() - at));
    typename D::Params params;
    params.reserve(n * D::kEdgeWriteColumns);
    for (std::size_t i = at; i < at + n; ++i) D::edge_values(params, edges[i].edge, edges[i].id, edges[i].attributes);
    auto written = s.exec(store::same_steps(kOpUpsertEdge), upsert_edges_sql<D>(n), params);
    if (!written) return fail(std::move(written.error()));
    at += n;
  }
  return {};
}

}  // namespace bodies

template <class Dialect>
Result<void, GraphStoreError> Store<Dialect>::upsert_node(const GraphNode& node, std::int32_t expected_version,
                                                          bool bulk_import, std::uint64_t attributes_cap) {
  using D = GraphSql<Dialect>;
  auto prepared = bodies::prepare_node(node, expected_version, bulk_import, attributes_cap);
  if (!prepared) return fail(std::move(prepared.error()));
  auto s = D::open(b);
  if (!s) return fail(std::move(s.error()));
  Result<void, GraphStoreError> answer;
  auto written = bodies::write_nodes<D>(*s, std::span(&*prepared, 1), std::span(&answer, 1), expected_version);
  if (!written) return fail(std::move(written.error()));
  return answer;
}

template <class Dialect>
Result<void, GraphStoreError> Store<Dialect>::upsert_edge(const GraphEdge& edge, bool bulk_import,
                                                          std::uint64_t attributes_cap) {
  using D = GraphSql<Dialect>;
  auto prepared = bodies::prepare_edge(edge, bulk_import, attributes_cap);
  if (!prepared) return fail(std::move(prepared.error()));
  auto s = D::open(b);
  if (!s) return fail(std::move(s.error()));
  return bodies::write_edges<D>(*s, std::span(&*prepared, 1));
}

namespace bodies {

// A batch of writes: each item is prepared (its checks) until the first one refused, the prepared
// ones are written in one transaction, and the answer holds one result per prepared item, then the
// refusal, if any, as the last.
template <class D, class Backend, class Item, class Prepare, class Write>
Result<std::vector<Result<void, GraphStoreError>>, GraphStoreError> write_batch(Backend& b, std::span<const Item> items,
                                                                                std::string_view op, Prepare prepare,
                                                                                Write write) {
  using Prepared = typename std::invoke_result_t<Prepare, const Item&>::value_type;
  std::vector<Prepared> ready;
  std::optional<GraphStoreError> refused;
  for (const Item& item : items) {
    auto prepared = prepare(item);
    if (!prepared) {
      refused = std::move(prepared.error());
      break;
    }
    ready.push_back(std::move(*prepared));
  }
  std::vector<Result<void, GraphStoreError>> answers(ready.size());
  if (!ready.empty()) {
    auto s = D::open(b);
    if (!s) return fail(std::move(s.error()));
    auto written = s->transaction(op, [&](typename D::Session& tx) { return write(tx, ready, answers); });
    if (!written) return fail(std::move(written.error()));
  }
  if (refused) answers.push_back(fail(std::move(*refused)));
  return answers;
}

}  // namespace bodies

template <class Dialect>
Result<std::vector<Result<void, GraphStoreError>>, GraphStoreError> Store<Dialect>::upsert_nodes(
    std::span<const GraphNode> nodes, std::int32_t expected_version, bool bulk_import, std::uint64_t attributes_cap) {
  using D = GraphSql<Dialect>;
  return bodies::write_batch<D>(
      b, nodes, bodies::kOpUpsertNode,
      [&](const GraphNode& node) { return bodies::prepare_node(node, expected_version, bulk_import, attributes_cap); },
      [&](typename D::Session& tx, const std::vector<bodies::PreparedNode>& ready,
          std::vector<Result<void, GraphStoreError>>& answers) {
        return bodies::write_nodes<D>(tx, ready, answers, expected_version);
      });
}

template <class Dialect>
Result<std::vector<Result<void, GraphStoreError>>, GraphStoreError> Store<Dialect>::upsert_edges(
    std::span<const GraphEdge> edges, bool bulk_import, std::uint64_t attributes_cap) {
  using D = GraphSql<Dialect>;
  return bodies::write_batch<D>(
      b, edges, bodies::kOpUpsertEdge,
      [&](const GraphEdge& edge) { return bodies::prepare_edge(edge, bulk_import, attributes_cap); },
      [&](typename D::Session& tx, const std::vector<bodies::PreparedEdge>& ready,
          std::vector<Result<void, GraphStoreError>>&) { return bodies::write_edges<D>(tx, ready); });
}

template <class Dialect>
Result<std::optional<GraphNode>, GraphStoreError> Store<Dialect>::get_node(std::string_view node_id,
                                                                           GraphScope scope) {
  using D = GraphSql<Dialect>;
  QUARN_GRAPH_CHECK(bodies::refuse_nul({{"node_id", node_id}}));
  auto s = D::open(b);
  if (!s) return fail(std::move(s.error()));
  return s->one(D::kStepsGetNode, D::kSqlGetNode, D::decode_node, node_id, scope_name(scope));
}

template <class Dialect>
Result<bool, GraphStoreError> Store<Dialect>::delete_node(std::string_view node_id, GraphScope scope, bool hard) {
  QUARN_GRAPH_CHECK(bodies::refuse_nul({{"node_id", node_id}}));
  if (hard) return delete_node_hard(node_id, scope);
  return delete_node_soft(node_id, scope, store::now_utc());
}

// Edges and node in one transaction. PostgreSQL checks a deferred key that refers to the node at
// COMMIT, so the commit's failure is reported under the node statement's name.
template <class Dialect>
Result<bool, GraphStoreError> Store<Dialect>::delete_node_hard(std::string_view node_id, GraphScope scope) {
  using D = GraphSql<Dialect>;
  auto session = D::open(b);
  if (!session) return fail(std::move(session.error()));
  const std::string_view scope_text = scope_name(scope);
  return session->transaction(
      bodies::kOpDeleteBegin, bodies::kOpDeleteNode, [&](typename D::Session& s) -> Result<bool, GraphStoreError> {
        auto edges = s.exec(store::same_steps(bodies::kOpDeleteEdges), D::kSqlDeleteEdges, node_id, scope_text);
        if (!edges) return fail(std::move(edges.error()));
        auto nodes = s.exec(store::same_steps(bodies::kOpDeleteNode), D::kSqlDeleteNode, node_id, scope_text);
        if (!nodes) return fail(std::move(nodes.error()));
        return *nodes > 0;
      });
}

template <class Dialect>
Result<bool, GraphStoreError> Store<Dialect>::delete_node_soft(std::string_view node_id, GraphScope scope,
                                                               json::Timestamp now) {
  using D = GraphSql<Dialect>;
  auto session = D::open(b);
  if (!session) return fail(std::move(session.error()));
  const std::string_view scope_text = scope_name(scope);
  return session->transaction(
      bodies::kOpSoftDeleteBegin, bodies::kOpSoftDelete, [&](typename D::Session& s) -> Result<bool, GraphStoreError> {
        auto state = s.one(store::same_steps(bodies::kOpSoftDelete), D::kSqlSoftDeleteState, D::decode_state, node_id,
                           scope_text);
        if (!state) return fail(std::move(state.error()));
        if (!*state) return false;
        if (auto ok = bodies::check_soft_delete(**state); !ok) return fail(std::move(ok.error()));
        auto n = s.exec(store::same_steps(bodies::kOpSoftDelete), D::kSqlSoftDelete, D::time(now), node_id, scope_text);
        if (!n) return fail(std::move(n.error()));
        return *n > 0;
      });
}

template <class Dialect>
Result<std::vector<GraphEdge>, GraphStoreError> Store<Dialect>::get_edges_for_node(
    std::string_view node_id, GraphScope scope, EdgeDirection direction,
    const std::optional<std::vector<std::string>>& relationships) {
  using D = GraphSql<Dialect>;
  QUARN_GRAPH_CHECK(bodies::refuse_nul({{"node_id", node_id}}));
  if (relationships) QUARN_GRAPH_CHECK(bodies::refuse_nul("relationship_filter", *relationships));
  auto s = D::open(b);
  if (!s) return fail(std::move(s.error()));
  // An empty list filters nothing: the unfiltered statement serves it.
  if (!relationships || relationships->empty()) {
    return s->all(D::kStepsEdges, bodies::edges_sql<D>(direction, false), D::decode_edge, node_id,
                  scope_name(scope));
  }
  return s->all(D::kStepsEdgesFiltered, bodies::edges_sql<D>(direction, true), D::decode_edge, node_id,
                scope_name(scope), D::string_list(*relationships));
}

// The traversal's answer, read by the dialect's one traversal statement (khop_sql), row by row in
// the answer's order.
template <class Dialect>
Result<std::vector<KhopEntry>, GraphStoreError> Store<Dialect>::traverse_k_hop(std::string_view start,
                                                                               GraphScope scope,
                                                                               const TraversalConfig& config) {
  using D = GraphSql<Dialect>;
  QUARN_GRAPH_CHECK(bodies::check_k_hop(start, config));
  const typename D::Params params = D::khop_params(start, scope, config);
  auto s = D::open(b);
  if (!s) return fail(std::move(s.error()));
  std::vector<KhopEntry> out;
  auto scanned = s->each(
      D::kStepsKhop, bodies::khop_sql<D>(config.direction),
      [&](auto& row) -> Result<void, GraphStoreError> {
        auto entry = D::decode_entry(row);
        if (!entry) return fail(std::move(entry.error()));
        out.push_back(std::move(*entry));
        return {};
      },
      params);
  if (!scanned) return fail(std::move(scanned.error()));
  return out;
}

// The traversal's answer as the JSON array khop_entries_to_json writes, each row written as it is
// read.
template <class Dialect>
Result<std::string, GraphStoreError> Store<Dialect>::traverse_k_hop_json(std::string_view start, GraphScope scope,
                                                                         const TraversalConfig& config) {
  using D = GraphSql<Dialect>;
  QUARN_GRAPH_CHECK(bodies::check_k_hop(start, config));
  const typename D::Params params = D::khop_params(start, scope, config);
  auto s = D::open(b);
  if (!s) return fail(std::move(s.error()));
  std::string out;
  out.reserve(4096);
  out.push_back('[');
  NodeRowReading reading;
  auto scanned = s->each(
      D::kStepsKhop, bodies::khop_sql<D>(config.direction),
      [&](auto& row) { return bodies::append_khop_entry_json<D>(row, out, reading); }, params);
  if (!scanned) return fail(std::move(scanned.error()));
  out.push_back(']');
  return out;
}

template <class Dialect>
Result<NodeListPage, GraphStoreError> Store<Dialect>::query_nodes(const NodeFilter& filter,
                                                                  const std::optional<ListCursor>& cursor,
                                                                  std::int64_t limit) {
  using D = GraphSql<Dialect>;
  auto q = bodies::check_node_page<Dialect>(filter, cursor, limit);
  if (!q) return fail(std::move(q.error()));
  const auto [sql, params] = bodies::node_page_query<D>(std::move(q->predicate), q->cursor, limit);
  auto s = D::open(b);
  if (!s) return fail(std::move(s.error()));
  auto rows = s->all(D::kStepsQuery, sql, D::decode_node, params);
  if (!rows) return fail(std::move(rows.error()));
  NodeListPage page;
  page.items = std::move(*rows);
  if (page.items.size() == static_cast<std::uint64_t>(limit)) {
    const GraphNode& last = page.items.back();
    page.next_cursor = ListCursor{"v1", last.updated_at, last.node_id};
  }
  return page;
}

// The same page with each row written as JSON as it is read (bodies::append_node_json), as the
// decoded node's writer would write it, then closed as page_to_json closes it.
template <class Dialect>
Result<std::string, GraphStoreError> Store<Dialect>::query_nodes_json(const NodeFilter& filter,
                                                                      const std::optional<ListCursor>& cursor,
                                                                      std::int64_t limit) {
  using D = GraphSql<Dialect>;
  auto q = bodies::check_node_page<Dialect>(filter, cursor, limit);
  if (!q) return fail(std::move(q.error()));
  const auto [sql, params] = bodies::node_page_query<D>(std::move(q->predicate), q->cursor, limit);
  auto s = D::open(b);
  if (!s) return fail(std::move(s.error()));
  NodePageJson page;
  page.items.reserve(static_cast<std::size_t>(std::min<std::int64_t>(limit, 1024)) * 256 + 192);
  page.items.append(kNodePageOpening);
  auto scanned = s->each(
      D::kStepsQuery, sql, [&](auto& row) { return bodies::append_node_json<D>(row, page); }, params);
  if (!scanned) return fail(std::move(scanned.error()));
  // page_to_json's form: the items (the page is already opened), then the next cursor of a full page.
  std::string out = std::move(page.items);
  out.push_back(']');
  if (page.count == limit) {
    out.append(",\"next_cursor\":");
    json::encode_into(out, ListCursor{"v1", page.last_updated_at, std::move(page.last_node_id)});
  }
  out.push_back('}');
  return out;
}

template <class Dialect>
Result<std::uint64_t, GraphStoreError> Store<Dialect>::count_nodes(const NodeFilter& filter) {
  using D = GraphSql<Dialect>;
  auto p = bodies::node_filter_sql(Dialect{}, filter);
  if (!p) return fail(std::move(p.error()));
  QUARN_GRAPH_CHECK(bodies::refuse_nul(filter, std::nullopt));
  const std::string sql = fmt::concat(D::kSqlCountHead, p->where());
  const typename D::Params params = D::params(p->params);
  auto s = D::open(b);
  if (!s) return fail(std::move(s.error()));
  return s->required(store::same_steps(bodies::kOpCountNodes), sql, D::decode_count, params);
}

template <class Dialect>
Result<std::uint64_t, GraphStoreError> Store<Dialect>::count_edges(GraphScope scope) {
  using D = GraphSql<Dialect>;
  auto s = D::open(b);
  if (!s) return fail(std::move(s.error()));
  return s->required(store::same_steps(bodies::kOpCountEdges), D::kSqlCountEdges, D::decode_count, scope_name(scope));
}

template <class Dialect>
Result<TypeCounts, GraphStoreError> Store<Dialect>::count_nodes_by_type(GraphScope scope) {
  using D = GraphSql<Dialect>;
  auto s = D::open(b);
  if (!s) return fail(std::move(s.error()));
  TypeCounts counts;
  auto scan = s->each(
      D::kStepsCountByType, D::kSqlCountByType,
      [&](auto& row) -> Result<void, GraphStoreError> {
        auto entry = D::decode_type_count(row);
        if (!entry) return fail(std::move(entry.error()));
        counts[std::move(entry->first)] = entry->second;
        return {};
      },
      scope_name(scope));
  if (!scan) return fail(std::move(scan.error()));
  return counts;
}

#undef QUARN_GRAPH_CHECK

}  // namespace quarn::graph
