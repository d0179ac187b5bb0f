// The telemetry store on PostgreSQL: statements, binders and row readers, in the order of
// sqlite.cpp. Times are timestamptz (microseconds), metric ids uuid, labels and attributes jsonb.
#include <string>

#include "store/postgres/session.hpp"
#include "telemetry/bodies.hpp"
#include "telemetry/row_readers.hpp"
#include "telemetry/sql_time.hpp"
#include "util/gcc12_false_positive.hpp"

namespace quarn::telemetry {
namespace {

using store::pg::PgError;
using store::pg::PgParam;
using store::pg::PgRow;
namespace pg = store::pg;

// The rollup's two aggregates: the raw one of a basic run, the summaries' one above it.
constexpr std::string_view kOpAggregate = "rollup aggregate";
// map_failure recognises the aggregate steps by these texts, so a step that runs one of the two
// aggregates must pass the matching constant as its op. With another text, an overflowing sum
// would be reported as a backend failure.
constexpr std::string_view kOpHigher = "rollup aggregate higher tier";

// The server's message when the server answered, else the client's own text. A float8 overflow
// (22003) of either aggregate is the sum that no summary can hold, where SQLite's sum becomes
// infinite: the summary that cannot be written, as there, which no retry mends.
TelemetryError map_failure(const pg::PgFailure& f) {
  // Turns a failed session step into the store's error. The sqlstate is looked at only when the
  // server answered, and 22003 is singled out only for the two aggregates; from any other step the
  // same code stays a backend error. Such an error reads as the op, a colon and the message, for
  // example "commit: " followed by the server's text.
  const PgError& e = f.cause;
  if (e.kind == PgError::Kind::Server && e.sqlstate == "22003" && (f.op == kOpAggregate || f.op == kOpHigher)) {
    return TelemetryError::internal(std::string(bodies::kSumOverflow));
  }
  return TelemetryError::backend(fmt::concat(f.op, ": ", e.kind == PgError::Kind::Server ? e.message : e.display));
}

// A column that cannot be read: "decode <column>: <the client's text>", named after the column
// rather than the step that read it.
TelemetryError column_failure(std::string_view column, const PgError& e) {
  return TelemetryError::backend(fmt::concat("decode ", column, ": ", e.display));
}
// The shared readers in rows:: take this as a parameter to build their errors, so a failure there
// reads the same as one from named below.
constexpr auto kNamed = [](std::string_view column, PgError&& e) { return column_failure(column, e); };

// One column read, its failure named `column`.
template <class T>
Result<T, TelemetryError> named(std::string_view column, Result<T, PgError>&& read) {
  // Bridges the two error types: the client's PgError becomes a TelemetryError that names the
  // column, and a good value is moved through unchanged. The one-column readers at the end of the
  // struct are built on it.
  if (!read) return fail(column_failure(column, read.error()));
  return std::move(*read);
}

pg::Uuid pg_uuid(const util::Uuid16& u) {
  pg::Uuid out;
  out.bytes = u;
  return out;
}

// These are macros and not constants because they are pasted between string literals, which the
// compiler joins into one statement. Each yields the SQL expression that gives the named period
// bound as a time, to be compared with a timestamptz parameter. They are undefined again after the
// struct.
#define PS_TIME QUARN_TSDB_PG_TIME("period_start")
#define PE_TIME QUARN_TSDB_PG_TIME("period_end")

}  // namespace

// The PostgreSQL side of Store: the types, statement texts, parameter binders, special steps and
// row readers that the generic store is compiled against. All members are static and hold no
// state; a step works on the Session or Backend it is given. The $n numbers of a statement fix the
// order in which its caller must bind values, and the order of its selected columns fixes the
// positions its reader uses, so each pair has to change together.
template <>
struct TelemetrySql<engine::PostgresDialect> {
  using Backend = pg::PostgresBackend;
  using Session = pg::PgSession<TelemetryError>;
  using Param = PgParam;

  // The kOp texts name steps. map_failure puts them in front of the error message, so they are
  // visible to whoever reads the error.
  static constexpr std::string_view kOpRecord = "record_metric";
  static constexpr std::string_view kOpPruneBegin = "begin tx";
  static constexpr std::string_view kOpPruneCommit = "commit";
  static constexpr std::string_view kOpPruneNode = "prune_summaries delete nodes";
  static constexpr std::string_view kOpReadVersion = "rollup read current node version";
  static constexpr std::string_view kOpEdge = "rollup write TEMPORAL_NEXT edge";
  static constexpr std::string_view kOpList = "list_metrics";
  // The qualification is needed: inside the struct a bare kOpHigher would name this member itself.
  // Sharing the outer constant keeps the text equal to the one map_failure compares with.
  static constexpr std::string_view kOpHigher = telemetry::kOpHigher;
  static constexpr std::string_view kOpQuerySummaries = "query_summaries";
  static constexpr std::string_view kOpQuerySummaryNodes = "query_summary_nodes";
  static constexpr std::string_view kOpCountEdges = "count_edges_by_relationship_in_window";
  static constexpr std::string_view kOpPruneVictims = "prune_summaries select victims";
  static constexpr std::string_view kLogTarget = "quarn_dizoziz::telemetry::postgres";
  // The 3600s in this text repeats the interval in kSqlLockStale; the two have to be changed
  // together.
  static constexpr std::string_view kStaleMessage =
      "consolidate_period: broke stale lock (>3600s); prior worker may have crashed";
  static constexpr std::string_view kTagSummary = "tsdb_summary_v0.8.2";

  // The seven columns stand in the same order as in the batch statement and in kSqlListHead.
  static constexpr std::string_view kSqlInsert =
      "INSERT INTO quarngraph.telemetry_metrics (metric_id, metric_name, tenant_id, value, labels, observed_at, "
      "expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7)";
  // UNNEST walks the seven arrays in step and makes row i from the i-th element of each. SELECT *
  // relies on the array order being the column order. PostgreSQL pads shorter arrays with NULL, so
  // all seven must have the same length.
  static constexpr std::string_view kSqlInsertBatch =
      "INSERT INTO quarngraph.telemetry_metrics (metric_id, metric_name, tenant_id, value, labels, observed_at, "
      "expires_at) SELECT * FROM UNNEST($1::uuid[], $2::text[], $3::text[], $4::float8[], $5::jsonb[], "
      "$6::timestamptz[], $7::timestamptz[])";
  // Ends in an open WHERE, so the caller has to append at least one condition. decode_observation
  // reads these seven columns by position, 0 to 6.
  static constexpr std::string_view kSqlListHead =
      "SELECT metric_id, metric_name, tenant_id, value, labels, observed_at, expires_at "
      "FROM quarngraph.telemetry_metrics WHERE ";

  // Takes the lock by inserting its row. A returned locked_at means the lock is ours; no row means
  // that the window already has one. The conflict key is the period start and the tenant, without
  // the end, so two windows of different length that start together for one tenant share a lock.
  static constexpr std::string_view kSqlLockInsert =
      "INSERT INTO quarngraph.consolidation_locks (period_start, period_end, tenant_id, locked_by, locked_at) "
      "VALUES ($1, $2, $3, $4, NOW()) ON CONFLICT (period_start, tenant_id) DO NOTHING RETURNING locked_at";
  // An infinite stamp is no instant a lock was taken at: it is stale like an old one, or nobody
  // could ever take that window's lock again.
  static constexpr std::string_view kSqlLockStale =
      "UPDATE quarngraph.consolidation_locks SET locked_by = $1, locked_at = NOW() "
      "WHERE period_start = $2 AND tenant_id = $3 "
      "AND (locked_at < NOW() - INTERVAL '3600 seconds' OR NOT isfinite(locked_at)) RETURNING locked_at";
  // Release demands the holder and the exact stamp it was given. If the lock was meanwhile broken
  // as stale and taken again, locked_at has moved on and this deletes nothing, so the new holder
  // keeps its lock even when both use the same locked_by.
  static constexpr std::string_view kSqlLockRelease =
      "DELETE FROM quarngraph.consolidation_locks WHERE period_start = $1 AND tenant_id = $2 AND locked_by = $3 "
      "AND locked_at = $4";

  // The aggregate is taken over the rows the same statement deletes: a row committed after the
  // statement's snapshot is neither summarised nor deleted, and a rolled-back run deletes nothing.
  static constexpr std::string_view kSqlAggregateDelete =
      "WITH gone AS (DELETE FROM quarngraph.telemetry_metrics WHERE tenant_id = $1 AND observed_at >= $2 "
      "AND observed_at < $3 RETURNING metric_name, value, labels) "
      "SELECT metric_name, SUM(value) AS sum_v, MIN(value) AS min_v, MAX(value) AS max_v, AVG(value) AS avg_v, "
      "COUNT(*)::bigint AS count_v, COUNT(DISTINCT labels)::bigint AS unique_labels FROM gone GROUP BY metric_name";
  // Builds a summary from the summaries of level $1 that lie wholly inside the window, and leaves
  // them in place. Counts are added, not recounted. Label combinations are added too, so a
  // combination present in two periods counts twice: 3 and 3 give 6. SUM over bigint yields
  // numeric in PostgreSQL, hence the outer casts. There is no average column, unlike in the raw
  // aggregate.
  static constexpr std::string_view kSqlHigherAggregate =
      "SELECT attributes->>'metric_name' AS metric_name, SUM((attributes->>'sum')::float8) AS sum_v, "
      "MIN((attributes->>'min')::float8) AS min_v, MAX((attributes->>'max')::float8) AS max_v, "
      "SUM((attributes->>'count')::bigint)::bigint AS count_v, "
      "SUM((attributes->>'unique_label_combinations')::bigint)::bigint AS unique_labels "
      "FROM quarngraph.nodes WHERE node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' AND consolidation_level = $1 "
      "AND attributes->>'tenant_id' = $2 AND " PS_TIME " >= $3 AND " PE_TIME
      " <= $4 GROUP BY attributes->>'metric_name'";
  // The version read locks the node until the rollup commits: no writer changes it in between.
  static constexpr std::string_view kSqlReadNode =
      "SELECT version, node_type, attributes::text FROM quarngraph.nodes WHERE node_id = $1 AND scope = 'ENVIRONMENT' "
      "FOR UPDATE";
  // Inserts version 1, or updates an existing node only while its version is still $6. With $6 = 4
  // a stored version 4 becomes 5; had another writer already made it 5, the WHERE fails and no row
  // is touched, which the affected-row count shows. The level is $7 although it stands before $6
  // in the text, so bind by number.
  static constexpr std::string_view kSqlUpsertSummary =
      "INSERT INTO quarngraph.nodes (node_id, scope, node_type, attributes, version, updated_by, updated_at, "
      "dizoziz_row_hash, consolidation_level) VALUES ($1, 'ENVIRONMENT', 'tsdb_summary', $2, 1, $3, $4, $5, $7) "
      "ON CONFLICT (node_id, scope) DO UPDATE SET attributes = EXCLUDED.attributes, "
      "version = quarngraph.nodes.version + 1, updated_by = EXCLUDED.updated_by, updated_at = EXCLUDED.updated_at, "
      "consolidation_level = EXCLUDED.consolidation_level WHERE quarngraph.nodes.version = $6";
  // Finds the latest earlier summary of the same level, tenant and metric. The strict comparison
  // with $4 keeps a summary from being its own predecessor, and node_id settles equal starts so
  // that the choice is repeatable. The tenant is $2 and the metric $3, the reverse of their order
  // in the text.
  static constexpr std::string_view kSqlPrior =
      "SELECT node_id FROM quarngraph.nodes WHERE node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' "
      "AND consolidation_level = $1 AND attributes->>'metric_name' = $3 AND attributes->>'tenant_id' = $2 AND " PS_TIME
      " < $4 ORDER BY " PS_TIME " DESC, node_id DESC LIMIT 1";
  // An edge whose edge_id already exists is left as it is, so writing the same edge again neither
  // fails nor duplicates it.
  static constexpr std::string_view kSqlEdge =
      "INSERT INTO quarngraph.edges (edge_id, source_node_id, target_node_id, scope, relationship, weight, "
      "attributes) VALUES ($1, $2, $3, 'ENVIRONMENT', 'TEMPORAL_NEXT', NULL, $4) ON CONFLICT (edge_id) DO NOTHING";

  // The node_type test matters although node_id is given: a node of another type under this id
  // counts as not found. The attributes are cast to text because decode_attributes reads a text
  // column.
  static constexpr std::string_view kSqlGetSummary =
      "SELECT attributes::text FROM quarngraph.nodes WHERE node_id = $1 AND scope = 'ENVIRONMENT' "
      "AND node_type = 'tsdb_summary'";
  // The window is half-open, so a summary starting exactly at $4 belongs to the next query.
  // COLLATE "C" sorts metric names by bytes, which keeps the order independent of the database's
  // locale.
  static constexpr std::string_view kSqlQuerySummaries =
      "SELECT attributes::text FROM quarngraph.nodes WHERE node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' "
      "AND consolidation_level = $1 AND attributes->>'tenant_id' = $2 AND " PS_TIME " >= $3 AND " PS_TIME
      " < $4 ORDER BY " PS_TIME " ASC, attributes->>'metric_name' COLLATE \"C\" ASC";
  static constexpr std::string_view kSqlQuerySummaryNodes =
      "SELECT attributes::text FROM quarngraph.nodes WHERE node_type = $1 AND scope = 'ENVIRONMENT' "
      // Implied by node_type, which the store checked; said here so that the typed summaries' partial
      // index serves the statement whatever the bound type.
      "AND node_type IN ('task_summary', 'conversation_summary', 'trace_summary', 'audit_summary') "
      "AND consolidation_level = $2 AND attributes->>'tenant_id' = $3 AND " PS_TIME " >= $4 AND " PS_TIME
      " < $5 ORDER BY " PS_TIME " ASC, node_id ASC";
  // A relationship without an edge in the window yields no group, so it is absent from the result
  // and does not appear with a count of 0.
  static constexpr std::string_view kSqlCountEdges =
      "SELECT relationship, COUNT(*)::BIGINT AS c FROM quarngraph.edges WHERE scope = 'ENVIRONMENT' AND created_at >= "
      "$1 AND created_at < $2 GROUP BY relationship";
  // Only collects the ids. The edges and the node of each victim are then removed by the two
  // statements below, which take one node_id each.
  static constexpr std::string_view kSqlPruneVictims =
      "SELECT node_id FROM quarngraph.nodes WHERE node_type = 'tsdb_summary' AND scope = 'ENVIRONMENT' "
      "AND consolidation_level = $1 AND attributes->>'tenant_id' = $2 AND " PE_TIME " < $3";
  // One bound id serves both tests, so incoming and outgoing edges go in a single statement.
  static constexpr std::string_view kSqlPruneEdges =
      "DELETE FROM quarngraph.edges WHERE scope = 'ENVIRONMENT' AND (source_node_id = $1 OR target_node_id = $1)";
  static constexpr std::string_view kSqlPruneNode =
      "DELETE FROM quarngraph.nodes WHERE node_id = $1 AND scope = 'ENVIRONMENT'";

  // Unlike kSqlReadNode this takes no row lock. A change between the read and the write is caught
  // by the version test of kSqlTypedUpsert instead.
  static constexpr std::string_view kSqlTypedVersion =
      "SELECT version FROM quarngraph.nodes WHERE node_id = $1 AND scope = 'ENVIRONMENT'";
  // The same guarded write as kSqlUpsertSummary, except that the node type is a parameter, $8, so
  // that one statement serves all typed summaries.
  static constexpr std::string_view kSqlTypedUpsert =
      "INSERT INTO quarngraph.nodes (node_id, scope, node_type, attributes, version, updated_by, updated_at, "
      "dizoziz_row_hash, consolidation_level) VALUES ($1, 'ENVIRONMENT', $8, $2, 1, $3, $4, $5, $7) "
      "ON CONFLICT (node_id, scope) DO UPDATE SET attributes = EXCLUDED.attributes, "
      "version = quarngraph.nodes.version + 1, updated_by = EXCLUDED.updated_by, updated_at = EXCLUDED.updated_at, "
      "consolidation_level = EXCLUDED.consolidation_level WHERE quarngraph.nodes.version = $6";
  static constexpr std::string_view kSqlAuditHistogram =
      "SELECT action_type, COUNT(*)::BIGINT AS c FROM quarnvorn.audit_log WHERE tenant_id = $1 AND recorded_at >= $2 "
      "AND recorded_at < $3 GROUP BY action_type";
  // Distinct actors need their own statement: one actor can appear under several action types, so
  // they cannot be derived from the histogram. Rows with a NULL actor_id are not counted.
  static constexpr std::string_view kSqlAuditActors =
      "SELECT COUNT(DISTINCT actor_id)::BIGINT AS c FROM quarnvorn.audit_log WHERE tenant_id = $1 AND recorded_at >= "
      "$2 AND recorded_at < $3";
  // service_correlations, tasks and thoughts have no tenant column in these statements;
  // typed_figures binds the request's tenant_id to agent_occurrence_id.
  static constexpr std::string_view kSqlTraceHistogram =
      "SELECT action_type, COUNT(*)::BIGINT AS c FROM quarnvorn.service_correlations WHERE agent_occurrence_id = $1 "
      "AND correlation_type = 'trace' AND timestamp >= $2 AND timestamp < $3 GROUP BY action_type";
  static constexpr std::string_view kSqlTaskHistogram =
      "SELECT status, COUNT(*)::BIGINT AS c FROM quarnvorn.tasks WHERE agent_occurrence_id = $1 AND created_at >= $2 "
      "AND created_at < $3 GROUP BY status";
  // AVG over no rows is NULL, which COALESCE turns into 0.0, so a mean of 0 can also mean that the
  // window holds no thoughts. The cast gives decode_mean_depth the float8 it reads.
  static constexpr std::string_view kSqlTaskDepth =
      "SELECT COALESCE(AVG(thought_depth), 0.0)::FLOAT8 AS mean_d FROM quarnvorn.thoughts WHERE agent_occurrence_id = "
      "$1 AND created_at >= $2 AND created_at < $3";
  // Action types are compared in lower case, so SPEAK and speak both count as messages. A row
  // whose request_data has no actor_id still counts as a message but adds no actor, because
  // COUNT(DISTINCT) skips NULL.
  static constexpr std::string_view kSqlConversations =
      "SELECT COUNT(*)::BIGINT                                       AS total_messages, "
      "COUNT(DISTINCT (request_data->>'actor_id'))::BIGINT     AS unique_actors FROM quarnvorn.service_correlations "
      "WHERE agent_occurrence_id = $1 AND timestamp >= $2 AND timestamp < $3 "
      "AND lower(action_type) IN ('speak', 'observe', 'speak_action', 'observe_action')";

  // Checks a session out of the backend's pool. Passing map_failure here is what makes the
  // session's later steps fail with a TelemetryError, so they need no mapping of their own.
  static Result<Session, TelemetryError> open(Backend& b, std::string_view) {
    return Session::checkout(b, &map_failure, "pool");
  }

  // ---- binders ----
  static PgParam time(json::Timestamp t) { return pg::timestamptz(t.to_sys_micros()); }
  static PgParam json(const std::string& text) { return pg::jsonb(text); }
  static PgParam id(const PreparedObservation& o) { return pg::uuid(pg_uuid(o.id)); }
  static PgParam uuid_value(const util::Uuid16& u) { return pg::uuid(pg_uuid(u)); }
  // The two overloads let generic code bind a text or an integer through one name; the argument's
  // type picks the PostgreSQL type.
  static Param value(std::string_view s) { return pg::text(s); }
  static Param value(std::int64_t n) { return pg::int8(n); }
  static Param time_value(json::Timestamp t) { return time(t); }
  // Takes the stamp in the client's own type, just as decode_stamp read it, with no detour through
  // json::Timestamp. kSqlLockRelease compares it for equality, so any rounding would leave the
  // lock in place.
  static PgParam stamp_value(pg::Timestamp stamp) { return pg::timestamptz(stamp); }
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // "$" + std::to_string(n)
  static std::string placeholder(std::size_t n) { return "$" + std::to_string(n); }
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END
  static std::string limit_placeholder(std::size_t n) { return placeholder(n); }
  // Continues a condition list, hence the leading AND. The pair is compared as a row value:
  // earlier times qualify, and an equal time only with a smaller metric_id, so observations
  // sharing a timestamp can be split between pages. With ts 3 and id 4 it gives " AND
  // (observed_at, metric_id) < ($3, $4)".
  static std::string cursor_condition(std::size_t ts, std::size_t id) {
    return fmt::concat(" AND (observed_at, metric_id) < ($", ts, ", $", id, ")");
  }

  // labels_contains, one JSON object: each of its members equals the stored labels' member of
  // that key, compared as jsonb values: numbers by value (5 equals 5.0), a boolean never equal to
  // a number, containers by equality; a missing member, or labels that are no object, never match.
  static std::string labels_condition(std::size_t n) {
    // Reads as: no wanted member fails to match. IS NOT TRUE is essential, because a missing key
    // makes the comparison NULL, and a plain negation would stay NULL and let the row through.
    // Wanting a=1 and b=2 from labels that hold only a=1 finds b unmatched and rejects the row. An
    // empty object has no members to fail, so it matches every row.
    return fmt::concat("NOT EXISTS (SELECT 1 FROM jsonb_each($", n,
                       "::jsonb) AS want WHERE (labels -> want.key = want.value) IS NOT TRUE)");
  }
  static Param labels_value(const std::string& text) { return pg::jsonb(text); }

  // ---- steps where the dialects differ ----
  // One statement of seven column arrays: every row is written or none, in one exchange.
  static Result<std::uint64_t, TelemetryError> insert_batch(Backend& b, std::span<const PreparedObservation> rows) {
    // One loop fills all seven vectors, so index i means the same observation in each; a new
    // column must be pushed there too, or UNNEST pairs the rows wrongly.
    std::vector<pg::Uuid> ids;
    std::vector<std::string> names, tenants, labels;
    std::vector<double> values;
    std::vector<pg::Timestamp> observed, expires;
    for (auto* v : {&names, &tenants, &labels}) v->reserve(rows.size());
    ids.reserve(rows.size());
    values.reserve(rows.size());
    observed.reserve(rows.size());
    expires.reserve(rows.size());
    for (const PreparedObservation& o : rows) {
      ids.push_back(pg_uuid(o.id));
      names.push_back(o.metric_name);
      tenants.push_back(o.tenant_id);
      values.push_back(o.value);
      labels.push_back(o.labels_text);
      observed.push_back(o.observed_at.to_sys_micros());
      expires.push_back(o.expires_at.to_sys_micros());
    }
    // The session is checked out only once the arrays are built, so no pooled connection is held
    // during the copying.
    auto s = open(b, "record_metrics_batch");
    if (!s) return fail(std::move(s.error()));
    // The arrays follow $1 to $7 of kSqlInsertBatch. The result is the row count that exec
    // reports.
    return s->exec("record_metrics_batch", kSqlInsertBatch, pg::uuid_array(ids), pg::text_array(names),
                   pg::text_array(tenants), pg::float8_array(values), pg::jsonb_array(labels),
                   pg::timestamptz_array(observed), pg::timestamptz_array(expires));
  }

  // Reading the figures also deletes the raw rows, so this is not repeatable: a second call in the
  // same transaction finds nothing left of the window. It must share a transaction with the
  // writing of the summary, or a failure in between would lose the observations.
  static Result<std::vector<Aggregate>, TelemetryError> basic_aggregate(Session& s, const RollupPlan& plan) {
    return s.all(kOpAggregate, kSqlAggregateDelete, decode_raw, std::string_view(plan.req->tenant_id),
                 time(plan.window.start), time(plan.window.end));
  }

  // Collects the source figures of one typed summary in the plan's window. Audit fills total,
  // histogram and distinct; Traces total and histogram; Tasks total, histogram and mean;
  // Conversations total and distinct. What a kind does not fill keeps its initial value in
  // TypedFigures.
  static Result<TypedFigures, TelemetryError> typed_figures(Session& s, const TypedPlan& plan) {
    const std::string_view tenant = plan.req->tenant_id;
    TypedFigures f;
    auto histogram = [&](std::string_view op, std::string_view sql, auto decode) -> Result<void, TelemetryError> {
      auto rows = s.all(op, sql, decode, tenant, time(plan.window.start), time(plan.window.end));
      if (!rows) return fail(std::move(rows.error()));
      // The total is added up before the rows are moved into f, since they are gone from here
      // afterwards. Statuses with counts 5 and 2 give a total of 7, with no extra COUNT statement.
      for (auto& [k, c] : *rows) f.total += c;
      f.histogram = std::move(*rows);
      return {};
    };
    switch (plan.kind) {
      case TypedKind::Audit: {
        if (auto h = histogram("consolidate_audit histogram", kSqlAuditHistogram, decode_action_count); !h) {
          return fail(std::move(h.error()));
        }
        // An aggregate without GROUP BY returns exactly one row even over an empty window, so
        // demanding a row here does not fail for want of data.
        auto actors = s.required("consolidate_audit unique_actors", kSqlAuditActors, decode_unique_actors, tenant,
                                 time(plan.window.start), time(plan.window.end));
        if (!actors) return fail(std::move(actors.error()));
        f.distinct = *actors;
        break;
      }
      case TypedKind::Traces:
        if (auto h = histogram("consolidate_traces histogram", kSqlTraceHistogram, decode_action_count); !h) {
          return fail(std::move(h.error()));
        }
        break;
      case TypedKind::Tasks: {
        if (auto h = histogram("consolidate_tasks status histogram", kSqlTaskHistogram, decode_status_count); !h) {
          return fail(std::move(h.error()));
        }
        // The mean is taken over thoughts created in the window, not over the thoughts of the
        // tasks counted above: the two statements are tied only by tenant and window.
        auto mean = s.required("consolidate_tasks mean depth", kSqlTaskDepth, decode_mean_depth, tenant,
                               time(plan.window.start), time(plan.window.end));
        if (!mean) return fail(std::move(mean.error()));
        f.mean = *mean;
        break;
      }
      case TypedKind::Conversations: {
        auto both = s.required("consolidate_conversations aggregate", kSqlConversations, decode_messages_actors,
                               tenant, time(plan.window.start), time(plan.window.end));
        if (!both) return fail(std::move(both.error()));
        // The pair follows the column order of kSqlConversations: messages first, then actors.
        f.total = both->first;
        f.distinct = both->second;
        break;
      }
    }
    return f;
  }

  // ---- row readers ----
  static Result<MetricObservation, TelemetryError> decode_observation(const PgRow& row) {
    // The columns are read by their position in kSqlListHead. The first unreadable one ends the
    // read and names the error, and expires_at is checked right after metric_id, so it is reported
    // ahead of the columns between them.
    auto fail_col = [&](std::string_view col, const PgError& e) {
      return TelemetryError::backend(fmt::concat("decode ", col, ": ", e.display));
    };
    MetricObservation o;
    auto id = row.get<pg::Uuid>(0);
    if (!id) return fail(fail_col("metric_id", id.error()));
    o.metric_id = id->to_string();
    auto expires = row.timestamp(6);
    if (!expires) return fail(fail_col("expires_at", expires.error()));
    o.expires_at = json::Timestamp::from_sys_micros(*expires);
    auto name = row.text(1);
    if (!name) return fail(fail_col("metric_name", name.error()));
    o.metric_name = std::move(*name);
    auto tenant = row.text(2);
    if (!tenant) return fail(fail_col("tenant_id", tenant.error()));
    o.tenant_id = std::move(*tenant);
    auto value = row.f64(3);
    if (!value) return fail(fail_col("value", value.error()));
    o.value = *value;
    auto labels = row.json(4);
    if (!labels) return fail(fail_col("labels", labels.error()));
    // The labels can fail twice: the column may be unreadable, or its text may not parse. Both
    // errors start with "decode labels: ", the second followed by the parser's message.
    auto parsed = json::parse(labels->text);
    if (!parsed) return fail(TelemetryError::backend(fmt::concat("decode labels: ", parsed.error().message())));
    o.labels = std::move(*parsed);
    auto observed = row.timestamp(5);
    if (!observed) return fail(fail_col("observed_at", observed.error()));
    o.observed_at = json::Timestamp::from_sys_micros(*observed);
    return o;
  }

  using Error = TelemetryError;
  static Result<pg::Timestamp, Error> decode_stamp(const PgRow& row) { return named("locked_at", row.timestamp(0)); }
  static Result<std::string, Error> decode_prior(const PgRow& row) { return named("node_id", row.text(0)); }
  static Result<std::string, Error> decode_attributes(const PgRow& row) { return named("attributes", row.text(0)); }
  // The label serves only the error text, where it tells a failure while pruning from one in
  // decode_prior, which also reads a node_id.
  static Result<std::string, Error> decode_victim(const PgRow& row) { return named("victim node_id", row.text(0)); }
  static Result<std::int32_t, Error> decode_version(const PgRow& row) { return named("version", row.i32(0)); }
  // The three readers of a key and its count share rows::key_count and differ only in the key
  // column's name, so that an error names the column the statement selected.
  static Result<std::pair<std::string, std::int64_t>, Error> decode_relationship(const PgRow& row) {
    return rows::key_count(row, kNamed, "relationship");
  }
  static Result<std::pair<std::string, std::int64_t>, Error> decode_action_count(const PgRow& row) {
    return rows::key_count(row, kNamed, "action_type");
  }
  static Result<std::pair<std::string, std::int64_t>, Error> decode_status_count(const PgRow& row) {
    return rows::key_count(row, kNamed, "status");
  }
  static Result<std::int64_t, Error> decode_unique_actors(const PgRow& row) {
    return named("unique_actors", row.i64(0));
  }
  static Result<double, Error> decode_mean_depth(const PgRow& row) { return named("mean_d", row.f64(0)); }
  static Result<std::pair<std::int64_t, std::int64_t>, Error> decode_messages_actors(const PgRow& row) {
    return rows::pair_i64(row, kNamed, "total_messages", "unique_actors");
  }
  static Result<StoredNode, Error> decode_node(const PgRow& row) { return rows::stored_node(row, kNamed); }
  // The two aggregates need separate readers because their rows differ: kSqlAggregateDelete
  // selects seven columns including avg_v, kSqlHigherAggregate six without it.
  static Result<Aggregate, Error> decode_raw(const PgRow& row) { return rows::raw_aggregate(row, kNamed); }
  static Result<Aggregate, Error> decode_higher(const PgRow& row) { return rows::higher_aggregate(row, kNamed); }
};

#undef PS_TIME
#undef PE_TIME

// Compiles the store's members for PostgreSQL in this translation unit. It has to come after the
// specialization above, whose statements, binders and readers those members use.
template class Store<engine::PostgresDialect>;

}  // namespace quarn::telemetry
