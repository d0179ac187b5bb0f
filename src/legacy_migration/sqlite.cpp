// The legacy graph tables on SQLite: the legacy tables of the engine's own file; a missing one is
// not imported.
#include "legacy_migration/bodies.hpp"
#include "legacy_migration/convert.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::legacy_migration {
namespace {

using bodies::or_absent;
using bodies::required_text;

using Session = store::SqliteSession<TableStoreError>;

// Only real tables match, so a view with the legacy name is treated as a missing table.
constexpr std::string_view kSqlTableExists = "SELECT 1 FROM sqlite_master WHERE type='table' AND name = ?1";
// The decoders look columns up by these names, not by position: a column may move within the list,
// but renaming one here means renaming it in decode_node or decode_edge too.
constexpr std::string_view kSqlNodes =
    "SELECT node_id, scope, node_type, attributes_json, version, updated_by, updated_at, created_at FROM graph_nodes";
constexpr std::string_view kSqlEdges =
    "SELECT edge_id, source_node_id, target_node_id, scope, relationship, weight, attributes_json, created_at "
    "FROM graph_edges";
// The snapshot reads the graph store's own tables, not the legacy ones, to learn what is already
// stored.
constexpr std::string_view kSqlNodeKeys = "SELECT node_id, scope FROM quarngraph_nodes";
constexpr std::string_view kSqlEdgeIds = "SELECT edge_id FROM quarngraph_edges";

// Handed to each session as a function pointer, so whatever SQLite step fails comes out as a
// backend error of this domain.
TableStoreError backend_failure(const store::SqliteFailure& f) {
  return TableStoreError::backend(errors::domain::kLegacyMigration, f.message());
}

Result<Session, TableStoreError> lock(store::SqliteBackend& b, std::string_view op) {
  return Session::lock(b, op, &backend_failure);
}

// Takes and releases the connection on its own, so a caller must not hold it already. The read
// that follows locks again; a table dropped between the two fails in that read and is not reported
// as absent.
Result<bool, TableStoreError> table_exists(store::SqliteBackend& b, std::string_view table) {
  auto s = lock(b, "probe sqlite_master");
  if (!s) return fail(std::move(s.error()));
  auto row = s->one(
      store::StepNames::same("probe sqlite_master"), kSqlTableExists, [](store::SqliteRow&) { return true; }, table);
  if (!row) return fail(std::move(row.error()));
  // Two layers: the Result says whether the query ran, the optional inside it whether a row came
  // back. No row means no such table.
  return row->has_value();
}

// The steps of reading one whole table, named after it ("prepare graph_nodes", "query graph_nodes",
// "graph_nodes row"); its statement is prepared afresh for the read and finalised after it, so a
// table whose columns changed since an earlier run fails where it is prepared.
constexpr store::StepNames table_steps(std::string_view prepare, std::string_view query, std::string_view row) {
  return store::StepNames{prepare, query, row, true};
}
constexpr store::StepNames kReadNodes = table_steps("prepare graph_nodes", "query graph_nodes", "graph_nodes row");
constexpr store::StepNames kReadEdges = table_steps("prepare graph_edges", "query graph_edges", "graph_edges row");
constexpr store::StepNames kReadNodeKeys =
    table_steps("prepare quarngraph_nodes", "query quarngraph_nodes", "quarngraph_nodes row");
constexpr store::StepNames kReadEdgeIds =
    table_steps("prepare quarngraph_edges", "query quarngraph_edges", "quarngraph_edges row");

// Reads every row of `sql` with `decode` under one hold of the connection, which is let go before
// any row is handled: the graph store's writes take the connection themselves.
template <class T, class F>
Result<std::vector<T>, TableStoreError> read_all(store::SqliteBackend& b, const store::StepNames& steps,
                                                 std::string_view sql, F&& decode) {
  auto s = lock(b, store::first_step(steps));
  if (!s) return fail(std::move(s.error()));
  return s->all(steps, sql, std::forward<F>(decode));
}

template <class V>
Result<V, store::SqliteError> column(const store::SqliteRow& row, std::string_view name,
                                     Result<V, store::SqliteError> (store::SqliteStatement::*read)(int) const) {
  // The name is resolved to an index on the row at hand. A column the statement does not return
  // fails here, with the same error type as a value that cannot be read.
  auto i = row.column_named(name);
  if (!i) return fail(std::move(i.error()));
  // A member pointer of SqliteStatement applied to the row, which lets one helper serve the text,
  // integer and float readers.
  return (row.*read)(*i);
}

// A column of a legacy row read as its kind, or SQLite's words for why it cannot be.
template <class V>
Cell<std::optional<V>> cell(const store::SqliteRow& row, std::string_view name,
                            Result<std::optional<V>, store::SqliteError> (store::SqliteStatement::*read)(int) const) {
  auto v = column(row, name, read);
  // Keeps only the message and puts it in the cell, so one bad value does not end the read of the
  // table. The snapshot calls column directly instead, and there the same failure does end it.
  if (!v) return fail(std::move(v.error().message));
  return std::move(*v);
}

using S = store::SqliteStatement;

Cell<std::string> text_cell(const store::SqliteRow& row, std::string_view name) {
  return required_text(cell(row, name, &S::opt_text), name);
}

// Returns a plain row and not a Result, so a value that cannot be read never stops the remaining
// rows from being read. An absent version is written as 1 by the import, as is anything below 2: 0
// becomes 1, while 7 stays 7.
LegacyNodeRow decode_node(const store::SqliteRow& row) {
  return LegacyNodeRow{
      .node_id = text_cell(row, "node_id"),
      .scope = text_cell(row, "scope"),
      .node_type = text_cell(row, "node_type"),
      .attributes_json = or_absent(cell(row, "attributes_json", &S::opt_text)),
      .version = or_absent(cell(row, "version", &S::opt_i32)),
      .updated_by = or_absent(cell(row, "updated_by", &S::opt_text)),
      .updated_at = or_absent(cell(row, "updated_at", &S::opt_text)),
      .created_at = or_absent(cell(row, "created_at", &S::opt_text)),
  };
}

LegacyEdgeRow decode_edge(const store::SqliteRow& row) {
  return LegacyEdgeRow{
      .edge_id = text_cell(row, "edge_id"),
      .source_node_id = text_cell(row, "source_node_id"),
      .target_node_id = text_cell(row, "target_node_id"),
      .scope = text_cell(row, "scope"),
      .relationship = text_cell(row, "relationship"),
      .weight = or_absent(cell(row, "weight", &S::opt_f64)),
      .attributes_json = or_absent(cell(row, "attributes_json", &S::opt_text)),
      .created_at = or_absent(cell(row, "created_at", &S::opt_text)),
  };
}

}  // namespace

// The SQLite side of the import, picked by the backend's dialect. The import calls it in a fixed
// order: check_schema, read_nodes, the node writes, read_edges, then snapshot. The three flags
// that the PostgreSQL words set are left at their defaults here.
template <>
struct LegacySql<engine::SqliteDialect> {
  // Every counted error offers its message; text that is not JSON is the row's error; a dry run
  // leaves a node before its times are read.
  static constexpr ImportWords kWords{
      .log_target = "quarn_dizoziz::legacy_migration::sqlite",
      .scope_normalize = {"scope normalize", "scope normalize failed"},
      .attributes_parse = RowErrorWords{"attributes parse", "attributes parse failed"},
      .attributes_serialize = {"attributes serialize", "attributes serialize failed"},
      .created_at_parse = {"created_at parse", "created_at parse failed"},
      .edge_scope_normalize = {"edge scope normalize", "edge scope normalize failed"},
      .edge_attributes_parse = RowErrorWords{"edge attributes parse", "edge attributes parse failed"},
      .edge_created_at_parse = {"edge created_at parse", "edge created_at parse failed"},
  };

  // Runs before any read, so a refused legacy_schema leaves the file untouched. This check is the
  // option's only use on SQLite: both reads below ignore the options they are given.
  static Result<void, TableStoreError> check_schema(std::string_view schema) {
    return check_sqlite_legacy_schema(schema);
  }

  // Absent when the file has no graph_nodes table (letter case counts).
  static Result<std::optional<std::vector<LegacyNodeRow>>, TableStoreError> read_nodes(
      store::SqliteBackend& b, const LegacyMigrationOptions&) {
    auto exists = table_exists(b, "graph_nodes");
    if (!exists) return fail(std::move(exists.error()));
    // Absent is not a failure: the node loop is skipped and the import goes on to the edges. An
    // existing but empty table gives an empty list instead, and either way nodes_read stays 0.
    if (!*exists) return std::optional<std::vector<LegacyNodeRow>>{};
    auto rows = read_all<LegacyNodeRow>(b, kReadNodes, kSqlNodes, decode_node);
    if (!rows) return fail(std::move(rows.error()));
    return std::optional<std::vector<LegacyNodeRow>>(std::move(*rows));
  }

  // Called once the node loop has ended. An absent result also means that no snapshot is taken,
  // since only edges need one.
  static Result<std::optional<std::vector<LegacyEdgeRow>>, TableStoreError> read_edges(
      store::SqliteBackend& b, const LegacyMigrationOptions&) {
    auto exists = table_exists(b, "graph_edges");
    if (!exists) return fail(std::move(exists.error()));
    if (!*exists) return std::optional<std::vector<LegacyEdgeRow>>{};
    auto rows = read_all<LegacyEdgeRow>(b, kReadEdges, kSqlEdges, decode_edge);
    if (!rows) return fail(std::move(rows.error()));
    return std::optional<std::vector<LegacyEdgeRow>>(std::move(*rows));
  }

  // What the edge loop checks against: both ends of an edge must be among node_keys, and its
  // derived id must not be in edge_ids. It has to be taken after the node writes, or edges between
  // nodes written by the same run would be skipped as dangling. An unreadable row here fails the
  // whole call, because a partial snapshot would miscount edges.
  static Result<GraphSnapshot, TableStoreError> snapshot(store::SqliteBackend& b) {
    GraphSnapshot snap;
    auto keys = read_all<std::string>(b, kReadNodeKeys, kSqlNodeKeys,
                                      [](const store::SqliteRow& row) -> Result<std::string, store::SqliteError> {
                                        auto id = column(row, "node_id", &store::SqliteStatement::text);
                                        if (!id) return fail(std::move(id.error()));
                                        auto scope = column(row, "scope", &store::SqliteStatement::text);
                                        if (!scope) return fail(std::move(scope.error()));
                                        // Must be built by the same node_key that the edge loop
                                        // uses for its lookups. That loop passes the normalised
                                        // scope name, so it has to equal the scope text stored
                                        // here for an edge to find its nodes.
                                        return node_key(*id, *scope);
                                      });
    if (!keys) return fail(std::move(keys.error()));
    for (auto& k : *keys) snap.node_keys.insert(std::move(k));
    // A second, separate hold of the connection; the first ended when the node keys were returned.
    auto ids = read_all<std::string>(b, kReadEdgeIds, kSqlEdgeIds,
                                     [](const store::SqliteRow& row) {
                                       return column(row, "edge_id", &store::SqliteStatement::text);
                                     });
    if (!ids) return fail(std::move(ids.error()));
    // Ids are compared as text with the one derived from the legacy edge id, and the edge loop
    // adds each id it writes to this same set.
    for (auto& id : *ids) snap.edge_ids.insert(std::move(id));
    return snap;
  }

  // SQLite's stored-datetime rule.
  static Result<json::Timestamp, TableStoreError> time(std::string_view text) { return parse_stored_datetime(text); }
};

// Stands after the specialisation above, because the language requires a specialisation to be
// declared before the first use that would instantiate it.
template class Store<engine::SqliteDialect>;

}  // namespace quarn::legacy_migration
