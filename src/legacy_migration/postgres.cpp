// The PostgreSQL side of the legacy graph import: the legacy tables of the caller's schema.
//
// Each legacy table is read in its own read-only transaction that fixes how values come out as
// text (TimeZone UTC and DateStyle ISO, so timestamptz::text is the "+00" form whatever the
// session's zone) and points the search path at the checked schema, so the statement names the
// tables unqualified and its text never changes. pg_temp is put after the schema: otherwise it is
// searched first and a temporary table of the same name would stand in for the legacy one.
#include "legacy_migration/convert.hpp"
#include "legacy_migration/dialect.hpp"
#include "store/postgres/session.hpp"
#include "util/fmt.hpp"

namespace quarn::legacy_migration {
namespace {

using Session = store::pg::PgSession<TableStoreError>;

constexpr std::string_view kSqlReadOnly = "SET TRANSACTION READ ONLY";
constexpr std::string_view kSqlUtc = "SET LOCAL TimeZone = 'UTC'";
constexpr std::string_view kSqlIso = "SET LOCAL DateStyle = 'ISO'";
constexpr std::string_view kSqlSearchPath = "SELECT set_config('search_path', $1, true)";
constexpr std::string_view kSqlNodes =
    "SELECT node_id, scope, node_type, attributes_json::text AS attributes_json, version::int4 AS version, "
    "updated_by, updated_at::text AS updated_at, created_at::text AS created_at FROM graph_nodes";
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

Result<LegacyNodeRow, store::pg::PgError> decode_node(const store::pg::PgRow& row) {
  LegacyNodeRow n;
  auto node_id = row.text("node_id");
  if (!node_id) return fail(std::move(node_id.error()));
  n.node_id = std::move(*node_id);
  auto scope = row.text("scope");
  if (!scope) return fail(std::move(scope.error()));
  n.scope = std::move(*scope);
  auto node_type = row.text("node_type");
  if (!node_type) return fail(std::move(node_type.error()));
  n.node_type = std::move(*node_type);
  auto attributes = row.opt_text("attributes_json");
  if (!attributes) return fail(std::move(attributes.error()));
  n.attributes_json = std::move(*attributes);
  auto version = row.get<std::optional<std::int32_t>>("version");
  if (!version) return fail(std::move(version.error()));
  n.version = *version;
  auto updated_by = row.opt_text("updated_by");
  if (!updated_by) return fail(std::move(updated_by.error()));
  n.updated_by = std::move(*updated_by);
  auto updated_at = row.opt_text("updated_at");
  if (!updated_at) return fail(std::move(updated_at.error()));
  n.updated_at = std::move(*updated_at);
  auto created_at = row.text("created_at");
  if (!created_at) return fail(std::move(created_at.error()));
  n.created_at = std::move(*created_at);
  return n;
}

Result<LegacyEdgeRow, store::pg::PgError> decode_edge(const store::pg::PgRow& row) {
  LegacyEdgeRow e;
  for (auto [name, field] : {std::pair{"edge_id", &LegacyEdgeRow::edge_id},
                             std::pair{"source_node_id", &LegacyEdgeRow::source_node_id},
                             std::pair{"target_node_id", &LegacyEdgeRow::target_node_id},
                             std::pair{"scope", &LegacyEdgeRow::scope},
                             std::pair{"relationship", &LegacyEdgeRow::relationship},
                             std::pair{"created_at", &LegacyEdgeRow::created_at}}) {
    auto v = row.text(name);
    if (!v) return fail(std::move(v.error()));
    e.*field = std::move(*v);
  }
  auto weight = row.get<std::optional<double>>("weight");
  if (!weight) return fail(std::move(weight.error()));
  e.weight = *weight;
  auto attributes = row.opt_text("attributes_json");
  if (!attributes) return fail(std::move(attributes.error()));
  e.attributes_json = std::move(*attributes);
  return e;
}

// Every row of one legacy table, read inside the read-only transaction described above.
template <class T, class F>
Result<std::vector<T>, TableStoreError> read_legacy(store::pg::PostgresBackend& b, std::string_view op,
                                                    std::string_view schema, std::string_view sql, F&& decode) {
  auto s = checkout(b);
  if (!s) return fail(std::move(s.error()));
  const std::string search_path = fmt::concat(schema, ", pg_temp");
  return s->transaction(op, [&](Session& tx) -> Result<std::vector<T>, TableStoreError> {
    for (std::string_view setting : {kSqlReadOnly, kSqlUtc, kSqlIso}) {
      if (auto r = tx.exec(op, setting); !r) return fail(std::move(r.error()));
    }
    auto set = tx.required(op, kSqlSearchPath, [](const store::pg::PgRow&) { return true; }, search_path);
    if (!set) return fail(std::move(set.error()));
    return tx.all(op, sql, decode);
  });
}

}  // namespace

using Sql = LegacySql<engine::PostgresDialect>;

Result<void, TableStoreError> Sql::check_schema(std::string_view schema) { return check_pg_legacy_schema(schema); }

Result<std::optional<std::vector<LegacyNodeRow>>, TableStoreError> Sql::read_nodes(store::pg::PostgresBackend& b,
                                                                                   const LegacyMigrationOptions& o) {
  auto rows = read_legacy<LegacyNodeRow>(b, "read legacy graph_nodes", o.legacy_schema, kSqlNodes, decode_node);
  if (!rows) return fail(std::move(rows.error()));
  return std::optional<std::vector<LegacyNodeRow>>(std::move(*rows));
}

Result<std::optional<std::vector<LegacyEdgeRow>>, TableStoreError> Sql::read_edges(store::pg::PostgresBackend& b,
                                                                                   const LegacyMigrationOptions& o) {
  auto rows = read_legacy<LegacyEdgeRow>(b, "read legacy graph_edges", o.legacy_schema, kSqlEdges, decode_edge);
  if (!rows) return fail(std::move(rows.error()));
  return std::optional<std::vector<LegacyEdgeRow>>(std::move(*rows));
}

Result<GraphSnapshot, TableStoreError> Sql::snapshot(store::pg::PostgresBackend& b) {
  auto s = checkout(b);
  if (!s) return fail(std::move(s.error()));
  GraphSnapshot snap;
  auto keys = s->each("snapshot quarngraph.nodes", kSqlNodeKeys,
                      [&](const store::pg::PgRow& row) -> Result<void, store::pg::PgError> {
                        auto id = row.text("node_id");
                        if (!id) return fail(std::move(id.error()));
                        auto scope = row.text("scope");
                        if (!scope) return fail(std::move(scope.error()));
                        snap.node_keys.insert(node_key(*id, *scope));
                        return {};
                      });
  if (!keys) return fail(std::move(keys.error()));
  auto ids = s->each("snapshot quarngraph.edges", kSqlEdgeIds,
                     [&](const store::pg::PgRow& row) -> Result<void, store::pg::PgError> {
                       auto id = row.text("edge_id");
                       if (!id) return fail(std::move(id.error()));
                       snap.edge_ids.insert(std::move(*id));
                       return {};
                     });
  if (!ids) return fail(std::move(ids.error()));
  return snap;
}

Result<json::Timestamp, TableStoreError> Sql::time(std::string_view text) { return parse_legacy_timestamp(text); }

}  // namespace quarn::legacy_migration
