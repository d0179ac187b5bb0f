// The trace analytics on PostgreSQL: statements, binders and row readers, under which bodies.hpp's
// members run (each on one pooled client checked out in a single attempt, no retry, outside any
// transaction). Window bounds are bound as timestamptz. Texts are compared and ordered bytewise
// (COLLATE "C"), as on SQLite.
#include "analytics/bodies.hpp"
#include "reads/filter.hpp"
#include "store/postgres/session.hpp"

namespace quarn::analytics {

// An override: a conscience result whose flag is true or the number 1 (jsonb compares numbers by
// value, so 1.0 is 1). Any other value, a text included, is none and never reaches a cast.
#define QUARN_PG_OVERRIDDEN \
  "(event_type = 'CONSCIENCE_RESULT' AND payload->'action_was_overridden' IN ('true'::jsonb, '1'::jsonb))"

// The candidate events of a domain and window ($1 domain, $2 since, $3 until), of some agent.
#define QUARN_PG_DOMAIN_WINDOW \
  "deployment_domain = $1 AND ts >= $2 AND ts < $3 AND agent_id_hash IS NOT NULL AND "

// Equal numbers follow one another by time, then by storage order, so the predecessor of a jump
// is the same row on both backends. The jump test cannot overflow: seq - 1 is taken only above
// prev_seq.
#define QUARN_PG_JUMP "prev_seq IS NOT NULL AND CASE WHEN seq > prev_seq THEN seq - 1 > prev_seq ELSE false END"

template <>
struct AnalyticsSql<engine::PostgresDialect> {
  using Backend = store::pg::PostgresBackend;
  using Session = store::pg::PgSession<ReadError>;
  using Row = store::pg::PgRow;
  using RowError = store::pg::PgError;
  using Param = store::pg::PgParam;

  static Result<Session, ReadError> open(Backend& b, std::string_view) { return Session::checkout(b); }
  static constexpr std::string_view steps(const bodies::Steps& s) { return s.postgres; }
  static reads::PgWhere where(const TraceFilter& f, const bodies::Scope& s) {
    return reads::pg_trace_filter_where(f, s);
  }
  static ScopeCondition scope(const bodies::Scope& s, std::size_t already_bound) {
    return bind_read_scope_pg(s, "cohort_target_id", already_bound);
  }
  static Param text(std::string_view v) { return store::pg::text(v); }
  static Param time(UtcTime t) { return store::pg::timestamptz(t); }

  static Result<json::Timestamp, RowError> time_at(const Row& row, int column) {
    auto t = row.timestamp(column);
    if (!t) return fail(std::move(t.error()));
    return json::Timestamp::from_sys_micros(*t);
  }

  // Distinct trace ids of the overriding events themselves: a trace counts only when its override
  // passes the filter, which is what grouping all its events and testing each would answer.
  static constexpr std::string_view kCountOverridesHead =
      "SELECT COUNT(DISTINCT trace_id)::bigint AS n FROM quarnvorn.trace_events ";
  static constexpr std::string_view kCountOverridesTail = " AND " QUARN_PG_OVERRIDDEN;

  static constexpr std::string_view kIdentityChangesHead =
      "SELECT GREATEST(COUNT(DISTINCT agent_name) - 1, 0)::bigint AS n FROM quarnvorn.trace_events ";

  static std::string factor_means_sql(const FactorSource& f, std::string_view scope) {
    std::string key = "'";
    key += f.payload_key;
    key += "'";
    std::string sql = "SELECT agent_id_hash, MIN(agent_name COLLATE \"C\") AS agent_name, AVG((payload->>";
    sql += key;
    sql += ")::float8) AS mean, COUNT(*)::bigint AS sample_count FROM quarnvorn.trace_events WHERE "
           QUARN_PG_DOMAIN_WINDOW "event_type = '";
    sql += f.event_type;
    sql += "' AND jsonb_typeof(payload->";
    sql += key;
    sql += ") = 'number' AND ";
    sql += scope;
    sql += " GROUP BY agent_id_hash";
    return sql;
  }

  // Per (agent, trace) whether it was overridden; the rate is the exact quotient of two counts.
  static constexpr std::string_view kOverrideMeansHead =
      "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name COLLATE \"C\") AS agent_name, MAX(CASE WHEN "
      QUARN_PG_OVERRIDDEN " THEN 1 ELSE 0 END) AS was_overridden FROM quarnvorn.trace_events WHERE "
      QUARN_PG_DOMAIN_WINDOW;
  static constexpr std::string_view kOverrideMeansTail =
      " GROUP BY agent_id_hash, trace_id ) SELECT agent_id_hash, MIN(agent_name COLLATE \"C\") AS agent_name, "
      "SUM(was_overridden)::float8 / COUNT(*)::float8 AS mean, COUNT(*)::bigint AS sample_count FROM per_trace "
      "GROUP BY agent_id_hash";

  static constexpr std::string_view kOverrideCountsHead =
      "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name COLLATE \"C\") AS agent_name, "
      "MIN(deployment_domain COLLATE \"C\") AS deployment_domain, MAX(CASE WHEN " QUARN_PG_OVERRIDDEN
      " THEN 1 ELSE 0 END) AS was_overridden FROM quarnvorn.trace_events WHERE " QUARN_PG_DOMAIN_WINDOW;
  static constexpr std::string_view kOverrideCountsTail =
      " GROUP BY agent_id_hash, trace_id ) SELECT agent_id_hash, MIN(agent_name COLLATE \"C\") AS agent_name, "
      "MIN(deployment_domain COLLATE \"C\") AS deployment_domain, SUM(was_overridden)::bigint AS override_count, "
      "COUNT(*)::bigint AS trace_count FROM per_trace GROUP BY agent_id_hash";

  static constexpr std::string_view kGapsHead =
      "WITH ordered AS ( SELECT audit_sequence_number AS seq, ts, LAG(audit_sequence_number) OVER w AS prev_seq, "
      "LAG(ts) OVER w AS prev_ts FROM quarnvorn.trace_events WHERE agent_id_hash = $1 AND ts >= $2 AND ts < $3 "
      "AND audit_sequence_number IS NOT NULL AND ";
  static constexpr std::string_view kGapsTail =
      " WINDOW w AS (ORDER BY audit_sequence_number, ts, event_id) ) SELECT prev_seq, seq, prev_ts, ts FROM "
      "ordered WHERE " QUARN_PG_JUMP " ORDER BY seq ASC";

  static constexpr std::string_view kAuditTotalsHead =
      "SELECT COUNT(*) FILTER (WHERE audit_sequence_number IS NOT NULL)::bigint AS audit_total, COUNT(*) FILTER "
      "(WHERE audit_signature IS NOT NULL)::bigint AS audit_signed, COUNT(*) FILTER (WHERE audit_entry_hash IS NOT "
      "NULL)::bigint AS audit_hashed FROM quarnvorn.trace_events ";
  static constexpr std::string_view kAuditGapsHead =
      "WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER w AS prev_seq FROM "
      "quarnvorn.trace_events ";
  static constexpr std::string_view kAuditGapsTail =
      " AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) SELECT "
      "COUNT(*)::bigint AS gap_count FROM ordered WHERE " QUARN_PG_JUMP;

  // A trace's level is the greatest level text of its events in the window, bytewise as on SQLite.
  static constexpr std::string_view kScrubHead =
      "WITH traces AS ( SELECT trace_id, BOOL_OR(pii_scrubbed) AS scrubbed, MAX(trace_level COLLATE \"C\") AS "
      "trace_level FROM quarnvorn.trace_events WHERE ts >= $1 AND ts < $2 AND ";
  static constexpr std::string_view kScrubTail =
      " GROUP BY trace_id ) SELECT COUNT(*) FILTER (WHERE scrubbed)::bigint AS total_scrubbed, COUNT(*) FILTER "
      "(WHERE scrubbed AND trace_level = 'generic')::bigint AS c_generic, COUNT(*) FILTER (WHERE scrubbed AND "
      "trace_level = 'detailed')::bigint AS c_detailed, COUNT(*) FILTER (WHERE scrubbed AND trace_level = "
      "'full_traces')::bigint AS c_full FROM traces";

  // The database counts, averages and takes the sample variance of one drift factor in each
  // window. v is the factor's value: only a JSON number is one (jsonb_typeof), read through numeric
  // so that no member can fail the cast. A number beyond the double range is absent (SQLite reads
  // it as an infinity and leaves it out too); one too small for a double reads as 0, where the
  // float8 cast would refuse it. An event inside both windows enters both windows' aggregates. The
  // agent's (agent_id_hash, ts) index range serves the window test; the scope predicate follows
  // from $6 on.
  static std::string drift_sql(const DriftFactor& f, std::string_view scope) {
    std::string sql =
        "SELECT COUNT(x.v) FILTER (WHERE ts >= $2 AND ts < $3) AS base_n, "
        "AVG(x.v) FILTER (WHERE ts >= $2 AND ts < $3) AS base_m, "
        "VAR_SAMP(x.v) FILTER (WHERE ts >= $2 AND ts < $3) AS base_v, "
        "COUNT(x.v) FILTER (WHERE ts >= $4 AND ts < $5) AS comp_n, "
        "AVG(x.v) FILTER (WHERE ts >= $4 AND ts < $5) AS comp_m, "
        "VAR_SAMP(x.v) FILTER (WHERE ts >= $4 AND ts < $5) AS comp_v "
        "FROM quarnvorn.trace_events CROSS JOIN LATERAL (SELECT CASE WHEN jsonb_typeof(payload->'";
    sql += f.key;
    sql += "') <> 'number' THEN NULL WHEN abs((payload->>'";
    sql += f.key;
    sql += "')::numeric) > 1.7976931348623157e308 THEN NULL WHEN abs((payload->>'";
    sql += f.key;
    sql += "')::numeric) < 1e-307 THEN 0::float8 ELSE (payload->>'";
    sql += f.key;
    sql += "')::numeric::float8 END AS v) x WHERE agent_id_hash = $1 AND event_type = '";
    sql += f.event_type;
    sql += "' AND jsonb_typeof(payload->'";
    sql += f.key;
    sql += "') = 'number' AND ((ts >= $2 AND ts < $3) OR (ts >= $4 AND ts < $5)) AND ";
    sql += scope;
    return sql;
  }

  // One window's count, mean and variance, in columns `first`, `first + 1`, `first + 2`.
  static Result<WindowMoments, RowError> drift_window(const Row& row, int first) {
    WindowMoments w;
    auto count = row.i64(first);
    if (!count) return fail(std::move(count.error()));
    w.n = *count;
    if (w.n == 0) return w;
    auto mean = row.get<std::optional<double>>(first + 1);
    if (!mean) return fail(std::move(mean.error()));
    auto variance = row.get<std::optional<double>>(first + 2);
    if (!variance) return fail(std::move(variance.error()));
    // VAR_SAMP of one value is NULL: the variance of a single value is 0.
    w.mean = mean->value_or(0.0);
    w.variance = variance->value_or(0.0);
    return w;
  }

  // base_n, base_m, base_v, comp_n, comp_m, comp_v.
  static Result<FactorMoments, RowError> drift_row_moments(const Row& row) {
    auto base = drift_window(row, 0);
    if (!base) return fail(std::move(base.error()));
    auto comp = drift_window(row, 3);
    if (!comp) return fail(std::move(comp.error()));
    return FactorMoments{*base, *comp};
  }

  static Result<FactorMoments, ReadError> drift_moments(Session& session, const DriftFactor& f, std::string_view scope,
                                                        const std::vector<Param>& params) {
    return session.required(bodies::kTemporalDrift.postgres, drift_sql(f, scope), &drift_row_moments, params);
  }
};

#undef QUARN_PG_OVERRIDDEN
#undef QUARN_PG_DOMAIN_WINDOW
#undef QUARN_PG_JUMP

template class Store<engine::PostgresDialect>;

}  // namespace quarn::analytics
