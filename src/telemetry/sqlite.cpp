// The telemetry store on SQLite: statements, binders and row readers. Times are stored as RFC 3339
// text in UTC with six fraction digits and "Z", so text order is time order; metric ids as their
// lower-case hyphenated text; labels as compact JSON text.
#include <string>

#include <sqlite3.h>

#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "telemetry/bodies.hpp"
#include "telemetry/row_readers.hpp"
#include "telemetry/sql_time.hpp"
#include "util/gcc12_false_positive.hpp"

namespace quarn::telemetry {
namespace {

using store::SqliteError;
using store::SqliteRow;

TelemetryError map_failure(const store::SqliteFailure& f) {
  return TelemetryError::backend(fmt::concat(f.op, ": ", f.cause.message));
}

#define PS_TIME QUARN_TSDB_SQLITE_TIME("period_start")
#define PE_TIME QUARN_TSDB_SQLITE_TIME("period_end")

}  // namespace

template <>
struct TelemetrySql<engine::SqliteDialect> {
  using Backend = store::SqliteBackend;
  using Session = store::SqliteSession<TelemetryError>;
  using Param = store::SqlValue;

  static constexpr std::string_view kOpRecord = "record_metric";
  static constexpr std::string_view kOpPruneBegin = "prune_summaries begin";
  static constexpr std::string_view kOpPruneCommit = "prune_summaries commit";
  static constexpr std::string_view kOpPruneNode = "prune_summaries delete node";
  static constexpr std::string_view kOpReadVersion = "rollup read summary version";
  static constexpr std::string_view kOpEdge = "rollup write TEMPORAL_NEXT";
  // A statement marked kFresh fails as one prepared afresh for every call: a table changed since
  // an earlier call fails it at its prepare step.
  static constexpr bool kFresh = true;
  // The batch's insert, prepared at its first row and run for every row.
  static constexpr store::StepNames kOpBatchInsert{"record_metrics_batch prepare", "record_metrics_batch insert",
                                                   "record_metrics_batch insert", kFresh};
  // The reads of many rows name the step that failed. The listing, the rollup's two reads, the
  // summary and summary node range reads and the edge histogram are fresh statements.
  static constexpr store::StepNames kOpList{"list_metrics prepare", "list_metrics query", "list_metrics row",
                                            kFresh};
  static constexpr store::StepNames kOpAggregate{"rollup aggregate prepare", "rollup aggregate query",
                                                 "rollup aggregate collect", kFresh};
  static constexpr store::StepNames kOpHigher{"rollup higher tier prepare", "rollup higher tier query",
                                              "rollup higher tier collect", kFresh};
  static constexpr store::StepNames kOpQuerySummaries{"query_summaries prepare", "query_summaries query",
                                                      "query_summaries row", kFresh};
  static constexpr store::StepNames kOpQuerySummaryNodes{"query_summary_nodes prepare", "query_summary_nodes query",
                                                         "query_summary_nodes row", kFresh};
  static constexpr store::StepNames kOpCountEdges{"count_edges_by_relationship_in_window prepare",
                                                  "count_edges_by_relationship_in_window query",
                                                  "count_edges_by_relationship_in_window row", kFresh};
  static constexpr store::StepNames kOpPruneVictims{"prune_summaries select prepare", "prune_summaries select",
                                                    "prune_summaries row"};
  // The typed consolidations prepare every statement for the call. A histogram names its prepare,
  // its binding and its rows; a statement of one row names every step by itself.
  static constexpr store::StepNames kOpAuditHistogram{"consolidate_audit histogram prepare",
                                                      "consolidate_audit histogram query",
                                                      "consolidate_audit histogram row", kFresh};
  static constexpr store::StepNames kOpAuditActors = store::StepNames::same("consolidate_audit unique_actors", kFresh);
  static constexpr store::StepNames kOpTraceHistogram{"consolidate_traces histogram prepare",
                                                      "consolidate_traces histogram query",
                                                      "consolidate_traces histogram row", kFresh};
  static constexpr store::StepNames kOpTaskHistogram{"consolidate_tasks histogram prepare",
                                                     "consolidate_tasks histogram query",
                                                     "consolidate_tasks histogram row", kFresh};
  static constexpr store::StepNames kOpTaskDepth = store::StepNames::same("consolidate_tasks mean depth", kFresh);
  static constexpr store::StepNames kOpConversations =
      store::StepNames::same("consolidate_conversations aggregate", kFresh);
  static constexpr std::string_view kLogTarget = "quarn_dizoziz::telemetry::sqlite";
  static constexpr std::string_view kStaleMessage = "consolidate_period (sqlite): broke stale lock (>3600s)";
  static constexpr std::string_view kTagSummary = "tsdb_summary_v0.8.6";

  static constexpr std::string_view kSqlInsert =
      "INSERT INTO quarngraph_telemetry_metrics (metric_id, metric_name, tenant_id, value, labels, observed_at, "
      "expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
  static constexpr std::string_view kSqlListHead =
      "SELECT metric_id, metric_name, tenant_id, value, labels, observed_at, expires_at "
      "FROM quarngraph_telemetry_metrics WHERE ";

  // The stale test compares instants: a lock row may come from another writer, whose locked_at
  // can hold SQLite's own "YYYY-MM-DD HH:MM:SS.SSS" (the column's default), and as text that form
  // sorts before every "...T...Z" text of the same day. The row is found by its key, so the test
  // reads one row whatever its form. A stamp that reads as no instant at all (NULL from the
  // reader) is stale: otherwise nobody could ever take that window's lock again.
  static constexpr std::string_view kSqlLockInsert =
      "INSERT INTO quarngraph_consolidation_locks (period_start, period_end, tenant_id, locked_by, locked_at) "
      "VALUES (?1, ?2, ?3, ?4, strftime('%Y-%m-%dT%H:%M:%f', 'now') || '000Z') "
      "ON CONFLICT (period_start, tenant_id) DO NOTHING RETURNING locked_at";
  static constexpr std::string_view kSqlLockStale =
      "UPDATE quarngraph_consolidation_locks SET locked_by = ?1, "
      "locked_at = strftime('%Y-%m-%dT%H:%M:%f', 'now') || '000Z' "
      "WHERE period_start = ?2 AND tenant_id = ?3 AND (quarn_instant_micros(locked_at) IS NULL OR "
      "quarn_instant_micros(locked_at) < "
      "quarn_instant_micros(strftime('%Y-%m-%dT%H:%M:%f', 'now', '-3600 seconds') || '000Z')) RETURNING locked_at";
  static constexpr std::string_view kSqlLockRelease =
      "DELETE FROM quarngraph_consolidation_locks WHERE period_start = ?1 AND tenant_id = ?2 AND locked_by = ?3 "
      "AND locked_at = ?4";

  static constexpr std::string_view kSqlAggregate =
      "SELECT metric_name, SUM(value)              AS sum_v, MIN(value)              AS min_v, "
      "MAX(value)              AS max_v, AVG(value)              AS avg_v, COUNT(*)                AS count_v, "
      "COUNT(DISTINCT labels)  AS unique_labels FROM quarngraph_telemetry_metrics WHERE tenant_id = ?1 AND "
      "observed_at >= ?2 AND observed_at < ?3 GROUP BY metric_name";
  static constexpr std::string_view kSqlDeleteRaw =
      "DELETE FROM quarngraph_telemetry_metrics WHERE tenant_id = ?1 AND observed_at >= ?2 AND observed_at < ?3";
  static constexpr std::string_view kSqlHigherAggregate =
      "SELECT json_extract(attributes, '$.metric_name') AS metric_name, "
      "SUM(CAST(json_extract(attributes, '$.sum') AS REAL)) AS sum_v, "
      "MIN(CAST(json_extract(attributes, '$.min') AS REAL)) AS min_v, "
      "MAX(CAST(json_extract(attributes, '$.max') AS REAL)) AS max_v, "
      "SUM(CAST(json_extract(attributes, '$.count') AS INTEGER)) AS count_v, "
      "SUM(CAST(json_extract(attributes, '$.unique_label_combinations') AS INTEGER)) AS unique_labels "
      "FROM quarngraph_nodes WHERE node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' AND consolidation_level = ?1 "
      "AND json_extract(attributes, '$.tenant_id') = ?2 AND " PS_TIME " >= ?3 AND " PE_TIME
      " <= ?4 GROUP BY json_extract(attributes, '$.metric_name')";
  static constexpr std::string_view kSqlReadNode =
      "SELECT version, node_type, attributes FROM quarngraph_nodes WHERE node_id = ?1 AND scope = 'ENVIRONMENT'";
  static constexpr std::string_view kSqlUpsertSummary =
      "INSERT INTO quarngraph_nodes (node_id, scope, node_type, attributes, version, updated_by, updated_at, "
      "dizoziz_row_hash, consolidation_level) VALUES (?1, 'ENVIRONMENT', 'tsdb_summary', ?2, 1, ?3, ?4, ?5, ?7) "
      "ON CONFLICT (node_id, scope) DO UPDATE SET attributes = excluded.attributes, "
      "version = quarngraph_nodes.version + 1, updated_by = excluded.updated_by, updated_at = excluded.updated_at, "
      "consolidation_level = excluded.consolidation_level WHERE quarngraph_nodes.version = ?6";
  static constexpr std::string_view kSqlPrior =
      "SELECT node_id FROM quarngraph_nodes WHERE node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' "
      "AND consolidation_level = ?1 AND json_extract(attributes, '$.metric_name') = ?3 "
      "AND json_extract(attributes, '$.tenant_id') = ?2 AND " PS_TIME " < ?4 ORDER BY " PS_TIME
      " DESC, node_id DESC LIMIT 1";
  static constexpr std::string_view kSqlEdge =
      "INSERT INTO quarngraph_edges (edge_id, source_node_id, target_node_id, scope, relationship, weight, "
      "attributes) VALUES (?1, ?2, ?3, 'ENVIRONMENT', 'TEMPORAL_NEXT', NULL, ?4) ON CONFLICT (edge_id) DO NOTHING";

  static constexpr std::string_view kSqlGetSummary =
      "SELECT attributes FROM quarngraph_nodes WHERE node_id = ?1 AND scope = 'ENVIRONMENT' "
      "AND node_type = 'tsdb_summary'";
  static constexpr std::string_view kSqlQuerySummaries =
      "SELECT attributes FROM quarngraph_nodes WHERE node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' "
      "AND consolidation_level = ?1 AND json_extract(attributes, '$.tenant_id') = ?2 AND " PS_TIME
      " >= ?3 AND " PS_TIME " < ?4 ORDER BY " PS_TIME " ASC, json_extract(attributes, '$.metric_name') ASC";
  static constexpr std::string_view kSqlQuerySummaryNodes =
      "SELECT attributes FROM quarngraph_nodes WHERE node_type = ?1 AND scope = 'ENVIRONMENT' "
      // Implied by node_type, which the store checked; said here so that the typed summaries' partial
      // index serves the statement whatever the bound type.
      "AND node_type IN ('task_summary', 'conversation_summary', 'trace_summary', 'audit_summary') "
      "AND consolidation_level = ?2 AND json_extract(attributes, '$.tenant_id') = ?3 AND " PS_TIME
      " >= ?4 AND " PS_TIME " < ?5 ORDER BY " PS_TIME " ASC, node_id ASC";
  // The edges' created_at is the writer's: the graph store's "...T...Z" text, or the column's
  // default in SQLite's own form for an edge written without one; the window compares instants.
  static constexpr std::string_view kSqlCountEdges =
      "SELECT relationship, COUNT(*) FROM quarngraph_edges WHERE scope = 'ENVIRONMENT' "
      "AND quarn_instant_micros(created_at) >= quarn_instant_micros(?1) "
      "AND quarn_instant_micros(created_at) < quarn_instant_micros(?2) GROUP BY relationship";
  static constexpr std::string_view kSqlPruneVictims =
      "SELECT node_id FROM quarngraph_nodes WHERE node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' "
      "AND consolidation_level = ?1 AND json_extract(attributes, '$.tenant_id') = ?2 AND " PE_TIME " < ?3";
  static constexpr std::string_view kSqlPruneEdges =
      "DELETE FROM quarngraph_edges WHERE scope = 'ENVIRONMENT' AND (source_node_id = ?1 OR target_node_id = ?1)";
  static constexpr std::string_view kSqlPruneNode =
      "DELETE FROM quarngraph_nodes WHERE node_id = ?1 AND scope = 'ENVIRONMENT'";

  static constexpr std::string_view kSqlTypedVersion =
      "SELECT version FROM quarngraph_nodes WHERE node_id = ?1 AND scope = 'ENVIRONMENT'";
  static constexpr std::string_view kSqlTypedUpsert =
      "INSERT INTO quarngraph_nodes (node_id, scope, node_type, attributes, version, updated_by, updated_at, "
      "dizoziz_row_hash, consolidation_level) VALUES (?1, 'ENVIRONMENT', ?8, ?2, 1, ?3, ?4, ?5, ?7) "
      "ON CONFLICT (node_id, scope) DO UPDATE SET attributes = excluded.attributes, "
      "version = quarngraph_nodes.version + 1, updated_by = excluded.updated_by, updated_at = excluded.updated_at, "
      "consolidation_level = excluded.consolidation_level WHERE quarngraph_nodes.version = ?6";
  static constexpr std::string_view kSqlAuditHistogram =
      "SELECT action_type, COUNT(*) AS c FROM quarnvorn_audit_log WHERE tenant_id = ?1 AND recorded_at >= ?2 "
      "AND recorded_at < ?3 GROUP BY action_type";
  static constexpr std::string_view kSqlAuditActors =
      "SELECT COUNT(DISTINCT actor_id) FROM quarnvorn_audit_log WHERE tenant_id = ?1 AND recorded_at >= ?2 "
      "AND recorded_at < ?3";
  static constexpr std::string_view kSqlTraceHistogram =
      "SELECT action_type, COUNT(*) AS c FROM quarnvorn_service_correlations WHERE agent_occurrence_id = ?1 "
      "AND correlation_type = 'trace' AND timestamp >= ?2 AND timestamp < ?3 GROUP BY action_type";
  static constexpr std::string_view kSqlTaskHistogram =
      "SELECT status, COUNT(*) AS c FROM quarnvorn_tasks WHERE agent_occurrence_id = ?1 AND created_at >= ?2 "
      "AND created_at < ?3 GROUP BY status";
  static constexpr std::string_view kSqlTaskDepth =
      "SELECT COALESCE(AVG(thought_depth), 0.0) AS mean_d FROM quarnvorn_thoughts WHERE agent_occurrence_id = ?1 "
      "AND created_at >= ?2 AND created_at < ?3";
  static constexpr std::string_view kSqlConversations =
      "SELECT COUNT(*), COUNT(DISTINCT json_extract(request_data, '$.actor_id')) FROM quarnvorn_service_correlations "
      "WHERE agent_occurrence_id = ?1 AND timestamp >= ?2 AND timestamp < ?3 "
      "AND lower(action_type) IN ('speak', 'observe', 'speak_action', 'observe_action')";

  static Result<Session, TelemetryError> open(Backend& b, std::string_view op) {
    return Session::lock(b, op, &map_failure);
  }

  // ---- binders ----
  static std::string time(json::Timestamp t) { return compare_time_text(t); }
  static std::string_view json(const std::string& text) { return text; }
  static std::string_view id(const PreparedObservation& o) { return o.id_text; }
  static std::string uuid_value(const util::Uuid16& u) { return util::uuid_text(u); }
  static Param value(std::string_view s) { return std::string(s); }
  static Param value(std::int64_t n) { return n; }
  static Param time_value(json::Timestamp t) { return time(t); }
  static std::string stamp_value(const std::string& stamp) { return stamp; }
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // "?" + std::to_string(n)
  static std::string placeholder(std::size_t n) { return "?" + std::to_string(n); }
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END
  // A bare "LIMIT ?n" is planned for the value bound to it, so every new limit would prepare the
  // statement again; the unary plus keeps the limit a run-time value.
  static std::string limit_placeholder(std::size_t n) { return "+?" + std::to_string(n); }
  static std::string cursor_condition(std::size_t ts, std::size_t id) {
    return fmt::concat(" AND (observed_at, metric_id) < (?", ts, ", ?", id, ")");
  }

  // labels_contains, one JSON object: no member of it may lack its match among the stored labels'
  // members, each matched by its exact key (never spliced into a JSON path, where "." or "[" would
  // name another member) and compared by JSON kind: a number with any stored number by value, a
  // boolean or null by its kind alone, a string or a container by its text.
  static std::string labels_condition(std::size_t n) {
    return fmt::concat(
        "NOT EXISTS (SELECT 1 FROM json_each(?", n, ") AS want WHERE NOT EXISTS (SELECT 1 FROM json_each(labels) "
        "AS have WHERE json_type(labels) = 'object' AND have.key = want.key AND CASE WHEN want.type IN ('integer', "
        "'real') THEN have.type IN ('integer', 'real') AND have.value = want.value WHEN want.type = 'text' THEN "
        "have.type = 'text' AND have.value = want.value WHEN want.type IN ('object', 'array') THEN have.type IN "
        "('object', 'array') AND have.value = want.value ELSE have.type = want.type END))");
  }
  static Param labels_value(const std::string& text) { return text; }

  // ---- steps where the dialects differ ----
  static Result<std::uint64_t, TelemetryError> insert_batch(Backend& b, std::span<const PreparedObservation> rows) {
    auto s = Session::lock(b, "record_metrics_batch begin", &map_failure);
    if (!s) return fail(std::move(s.error()));
    return s->transaction("record_metrics_batch begin", "record_metrics_batch commit",
                          [&](Session& tx) -> Result<std::uint64_t, TelemetryError> {
                            // One cached statement, re-bound for every row.
                            for (const PreparedObservation& o : rows) {
                              const std::string observed = time(o.observed_at);
                              const std::string expires = time(o.expires_at);
                              auto n = tx.exec(kOpBatchInsert, kSqlInsert, std::string_view(o.id_text),
                                               std::string_view(o.metric_name), std::string_view(o.tenant_id), o.value,
                                               std::string_view(o.labels_text), std::string_view(observed),
                                               std::string_view(expires));
                              if (!n) return fail(std::move(n.error()));
                            }
                            return static_cast<std::uint64_t>(rows.size());
                          });
  }

  // The connection is held and the transaction IMMEDIATE: no writer can add a row to the window
  // between the aggregate and the delete, which therefore removes exactly the rows aggregated.
  static Result<std::vector<Aggregate>, TelemetryError> basic_aggregate(Session& s, const RollupPlan& plan) {
    auto rows = s.all(kOpAggregate, kSqlAggregate, decode_raw, std::string_view(plan.req->tenant_id),
                      std::string_view(plan.window.start_text), std::string_view(plan.window.end_text));
    if (!rows) return fail(std::move(rows.error()));
    auto n = s.exec(store::StepNames::same("rollup delete raw"), kSqlDeleteRaw, std::string_view(plan.req->tenant_id),
                    std::string_view(plan.window.start_text), std::string_view(plan.window.end_text));
    if (!n) return fail(std::move(n.error()));
    return rows;
  }

  static Result<TypedFigures, TelemetryError> typed_figures(Session& s, const TypedPlan& plan) {
    const std::string_view tenant = plan.req->tenant_id;
    const std::string_view from = plan.window.start_text;
    const std::string_view to = plan.window.end_text;
    TypedFigures f;
    auto histogram = [&](const store::StepNames& op, std::string_view sql) -> Result<void, TelemetryError> {
      auto rows = s.all(op, sql, decode_count, tenant, from, to);
      if (!rows) return fail(std::move(rows.error()));
      for (auto& [k, c] : *rows) f.total += c;
      f.histogram = std::move(*rows);
      return {};
    };
    switch (plan.kind) {
      case TypedKind::Audit: {
        if (auto h = histogram(kOpAuditHistogram, kSqlAuditHistogram); !h) return fail(std::move(h.error()));
        auto actors = s.required(kOpAuditActors, kSqlAuditActors, decode_i64, tenant, from, to);
        if (!actors) return fail(std::move(actors.error()));
        f.distinct = *actors;
        break;
      }
      case TypedKind::Traces:
        if (auto h = histogram(kOpTraceHistogram, kSqlTraceHistogram); !h) return fail(std::move(h.error()));
        break;
      case TypedKind::Tasks: {
        if (auto h = histogram(kOpTaskHistogram, kSqlTaskHistogram); !h) return fail(std::move(h.error()));
        auto mean = s.required(kOpTaskDepth, kSqlTaskDepth, decode_f64, tenant, from, to);
        if (!mean) return fail(std::move(mean.error()));
        f.mean = *mean;
        break;
      }
      case TypedKind::Conversations: {
        auto both = s.required(kOpConversations, kSqlConversations, decode_pair_i64, tenant, from, to);
        if (!both) return fail(std::move(both.error()));
        f.total = both->first;
        f.distinct = both->second;
        break;
      }
    }
    return f;
  }

  // ---- row readers ----
  static Result<MetricObservation, TelemetryError> decode_observation(SqliteRow& row) {
    auto fail_col = [&](std::string_view col, const SqliteError& e) {
      return TelemetryError::backend(fmt::concat("decode ", col, ": ", e.message));
    };
    MetricObservation o;
    auto id = row.text(0);
    if (!id) return fail(fail_col("metric_id", id.error()));
    o.metric_id = std::move(*id);
    auto name = row.text(1);
    if (!name) return fail(fail_col("metric_name", name.error()));
    o.metric_name = std::move(*name);
    auto tenant = row.text(2);
    if (!tenant) return fail(fail_col("tenant_id", tenant.error()));
    o.tenant_id = std::move(*tenant);
    auto value = row.f64(3);
    if (!value) return fail(fail_col("value", value.error()));
    o.value = *value;
    auto labels = row.text(4);
    if (!labels) return fail(fail_col("labels", labels.error()));
    auto parsed = json::parse(*labels);
    if (!parsed) return fail(TelemetryError::backend(fmt::concat("labels JSON decode: ", parsed.error().message())));
    o.labels = std::move(*parsed);
    for (int col : {5, 6}) {
      auto text = row.text(col);
      if (!text) return fail(fail_col(col == 5 ? "observed_at" : "expires_at", text.error()));
      auto t = parse_db_datetime(*text);
      if (!t) return fail(TelemetryError::backend(std::move(t.error())));
      const json::Timestamp ts = json::Timestamp::from_sys_micros(*t);
      if (col == 5) {
        o.observed_at = ts;
      } else {
        o.expires_at = ts;
      }
    }
    return o;
  }

  // The row's own error is the failure of a column (rows::AsIs), which the session reports as a
  // failure of the statement's row step: the names handed to the shared readers go unused here.
  static Result<std::string, SqliteError> decode_stamp(SqliteRow& row) { return row.text(0); }
  static Result<std::string, SqliteError> decode_text(SqliteRow& row) { return row.text(0); }
  static constexpr auto decode_prior = &decode_text;
  static constexpr auto decode_attributes = &decode_text;
  static constexpr auto decode_victim = &decode_text;
  static Result<std::int64_t, SqliteError> decode_i64(SqliteRow& row) { return row.i64(0); }
  static Result<double, SqliteError> decode_f64(SqliteRow& row) { return row.f64(0); }
  static Result<std::int32_t, SqliteError> decode_version(SqliteRow& row) { return row.i32(0); }
  static Result<std::pair<std::int64_t, std::int64_t>, SqliteError> decode_pair_i64(SqliteRow& row) {
    return rows::pair_i64(row, rows::AsIs{}, "first", "second");
  }
  static Result<std::pair<std::string, std::int64_t>, SqliteError> decode_count(SqliteRow& row) {
    return rows::key_count(row, rows::AsIs{}, "key");
  }
  static constexpr auto decode_relationship = &decode_count;
  static Result<StoredNode, SqliteError> decode_node(SqliteRow& row) { return rows::stored_node(row, rows::AsIs{}); }
  static Result<Aggregate, SqliteError> decode_raw(SqliteRow& row) { return rows::raw_aggregate(row, rows::AsIs{}); }
  static Result<Aggregate, SqliteError> decode_higher(SqliteRow& row) {
    return rows::higher_aggregate(row, rows::AsIs{});
  }
};

#undef PS_TIME
#undef PE_TIME

template class Store<engine::SqliteDialect>;

}  // namespace quarn::telemetry
