// The legacy graph tables on PostgreSQL: the legacy tables of the checked schema in the engine's
// database; a missing one is not imported, as on SQLite.
//
// Each legacy table is read in its own read-only transaction that fixes how values come out as
// text (TimeZone UTC and DateStyle ISO, so timestamptz::text is the "+00" form whatever the
// session's zone) and points the search path at the checked schema, so the statement names the
// tables unqualified and its text never changes. pg_temp is put after the schema: otherwise it is
// searched first and a temporary table of the same name would stand in for the legacy one. The
// read itself is planned afresh on every run, never kept prepared: one text reaches a different
// table (or a changed one) from run to run.
#include "legacy_migration/bodies.hpp"
#include "legacy_migration/convert.hpp"
#include "store/postgres/session.hpp"
#include "util/fmt.hpp"

namespace quarn::legacy_migration {
namespace {

using bodies::or_absent;
using bodies::required_text;

using Session = store::pg::PgSession<TableStoreError>;

constexpr std::string_view kSqlReadOnly = "SET TRANSACTION READ ONLY";
constexpr std::string_view kSqlUtc = "SET LOCAL TimeZone = 'UTC'";
constexpr std::string_view kSqlIso = "SET LOCAL DateStyle = 'ISO'";
// The legacy table as a relation of the schema itself, names compared exactly.
constexpr std::string_view kSqlTableExists =
    "SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind IN ('r', 'p', 'v', 'm', 'f')";
constexpr std::string_view kSqlSearchPath = "SELECT set_config('search_path', $1, true)";
// A version outside the 32-bit range reads as NULL (so version 1) instead of failing the statement.
constexpr std::string_view kSqlNodes =
    "SELECT node_id, scope, node_type, attributes_json::text AS attributes_json, CASE WHEN version BETWEEN "
    "-2147483648 AND 2147483647 THEN version::int4 END AS version, updated_by, updated_at::text AS updated_at, "
    "created_at::text AS created_at FROM graph_nodes";
constexpr std::string_view kSqlEdges =
    "SELECT edge_id, source_node_id, target_node_id, scope, relationship, weight::float8 AS weight, "
    "attributes_json::text AS attributes_json, created_at::text AS created_at FROM graph_edges";
constexpr std::string_view kSqlNodeKeys = "SELECT node_id, scope FROM quarngraph.nodes";
constexpr std::string_view kSqlEdgeIds = "SELECT edge_id::text AS edge_id FROM quarngraph.edges";

// "<op>: <detail>": the server's primary message when the server refused the statement, else the
// client's own text (a lost connection, a column that does not decode).
TableStoreError pg_failure(const store::pg::PgFailure& f) {
  const store::pg::PgError& e = f.cause;
  const std::string& detail = e.kind == store::pg::PgError::Kind::Server ? e.message : e.display;
  return TableStoreError::backend(errors::domain::kLegacyMigration, store::step_message(f.op, detail));
}

Result<Session, TableStoreError> checkout(store::pg::PostgresBackend& b) {
  return Session::checkout(b, &pg_failure, "pool");
}

// A column of a legacy row read as T, or the client's words for why it cannot be.
template <class T>
Cell<std::optional<T>> cell(const store::pg::PgRow& row, std::string_view name) {
  auto v = row.get<std::optional<T>>(name);
  if (!v) return fail(std::move(v.error().display));
  return std::move(*v);
}

Cell<std::string> text_cell(const store::pg::PgRow& row, std::string_view name) {
  return required_text(cell<std::string>(row, name), name);
}

LegacyNodeRow decode_node(const store::pg::PgRow& row) {
  return LegacyNodeRow{
      .node_id = text_cell(row, "node_id"),
      .scope = text_cell(row, "scope"),
      .node_type = text_cell(row, "node_type"),
      .attributes_json = or_absent(cell<std::string>(row, "attributes_json")),
      .version = or_absent(cell<std::int32_t>(row, "version")),
      .updated_by = or_absent(cell<std::string>(row, "updated_by")),
      .updated_at = or_absent(cell<std::string>(row, "updated_at")),
      .created_at = or_absent(cell<std::string>(row, "created_at")),
  };
}

LegacyEdgeRow decode_edge(const store::pg::PgRow& row) {
  return LegacyEdgeRow{
      .edge_id = text_cell(row, "edge_id"),
      .source_node_id = text_cell(row, "source_node_id"),
      .target_node_id = text_cell(row, "target_node_id"),
      .scope = text_cell(row, "scope"),
      .relationship = text_cell(row, "relationship"),
      .weight = or_absent(cell<double>(row, "weight")),
      .attributes_json = or_absent(cell<std::string>(row, "attributes_json")),
      .created_at = or_absent(cell<std::string>(row, "created_at")),
  };
}

// Every row of one legacy table, read inside the read-only transaction described above; absent
// when the schema holds no table (or view) of that name.
template <class T, class F>
Result<std::optional<std::vector<T>>, TableStoreError> read_legacy(store::pg::PostgresBackend& b, std::string_view op,
                                                                   std::string_view schema, std::string_view table,
                                                                   std::string_view sql, F&& decode) {
  auto s = checkout(b);
  if (!s) return fail(std::move(s.error()));
  const std::string search_path = fmt::concat(schema, ", pg_temp");
  return s->transaction(op, [&](Session& tx) -> Result<std::optional<std::vector<T>>, TableStoreError> {
    for (std::string_view setting : {kSqlReadOnly, kSqlUtc, kSqlIso}) {
      if (auto r = tx.exec(op, setting); !r) return fail(std::move(r.error()));
    }
    auto exists = tx.one(op, kSqlTableExists, [](const store::pg::PgRow&) { return true; }, schema, table);
    if (!exists) return fail(std::move(exists.error()));
    if (!*exists) return std::optional<std::vector<T>>{};
    auto set = tx.required(op, kSqlSearchPath, [](const store::pg::PgRow&) { return true; }, search_path);
    if (!set) return fail(std::move(set.error()));
    // Planned afresh for this read: the same text names another schema's table, or a table altered
    // since the last run, and a plan kept from then would be refused for its changed column types.
    auto rows = tx.all_afresh(op, sql, decode);
    if (!rows) return fail(std::move(rows.error()));
    return std::optional<std::vector<T>>(std::move(*rows));
  });
}

}  // namespace

template <>
struct LegacySql<engine::PostgresDialect> {
  // Only a created_at or a write failure (and an unreadable edge_id) offers the report a message;
  // attributes that do not read as JSON are the empty object; a created_at message shows the text
  // as read; a dry run leaves a node only after its created_at is read and parsed; edge events name
  // the derived id.
  static constexpr ImportWords kWords{
      .log_target = "quarn_dizoziz::legacy_migration::postgres",
      .scope_normalize = {"", "legacy scope normalize failed"},
      .attributes_parse = std::nullopt,
      .attributes_serialize = {"", "attributes serialize failed"},
      .created_at_parse = {"created_at parse", "parse created_at failed"},
      .edge_scope_normalize = {"", "edge scope normalize failed"},
      .edge_attributes_parse = std::nullopt,
      .edge_created_at_parse = {"edge created_at parse", "parse created_at failed"},
      .time_message_shows_raw = true,
      .dry_run_checks_created_at = true,
      .edge_events_name_derived_id = true,
  };

  static Result<void, TableStoreError> check_schema(std::string_view schema) { return check_pg_legacy_schema(schema); }

  // Absent when the schema has no graph_nodes table (letter case counts).
  static Result<std::optional<std::vector<LegacyNodeRow>>, TableStoreError> read_nodes(
      store::pg::PostgresBackend& b, const LegacyMigrationOptions& o) {
    return read_legacy<LegacyNodeRow>(b, "read legacy graph_nodes", o.legacy_schema, "graph_nodes", kSqlNodes,
                                      decode_node);
  }

  static Result<std::optional<std::vector<LegacyEdgeRow>>, TableStoreError> read_edges(
      store::pg::PostgresBackend& b, const LegacyMigrationOptions& o) {
    return read_legacy<LegacyEdgeRow>(b, "read legacy graph_edges", o.legacy_schema, "graph_edges", kSqlEdges,
                                      decode_edge);
  }

  static Result<GraphSnapshot, TableStoreError> snapshot(store::pg::PostgresBackend& b) {
    auto s = checkout(b);
    if (!s) return fail(std::move(s.error()));
    GraphSnapshot snap;
    // A value that does not read names its column.
    auto unreadable = [](std::string_view column, const store::pg::PgError& e) {
      return TableStoreError::backend(errors::domain::kLegacyMigration,
                                      fmt::concat("snapshot decode ", column, ": ", e.display));
    };
    auto keys = s->each("snapshot quarngraph.nodes", kSqlNodeKeys,
                        [&](const store::pg::PgRow& row) -> Result<void, TableStoreError> {
                          auto id = row.text("node_id");
                          if (!id) return fail(unreadable("node_id", id.error()));
                          auto scope = row.text("scope");
                          if (!scope) return fail(unreadable("scope", scope.error()));
                          snap.node_keys.insert(node_key(*id, *scope));
                          return {};
                        });
    if (!keys) return fail(std::move(keys.error()));
    auto ids = s->each("snapshot quarngraph.edges", kSqlEdgeIds,
                       [&](const store::pg::PgRow& row) -> Result<void, TableStoreError> {
                         auto id = row.text("edge_id");
                         if (!id) return fail(unreadable("edge_id", id.error()));
                         snap.edge_ids.insert(std::move(*id));
                         return {};
                       });
    if (!ids) return fail(std::move(ids.error()));
    return snap;
  }

  // timestamptz::text under TimeZone UTC and DateStyle ISO.
  static Result<json::Timestamp, TableStoreError> time(std::string_view text) { return parse_legacy_timestamp(text); }
};

template class Store<engine::PostgresDialect>;

}  // namespace quarn::legacy_migration
