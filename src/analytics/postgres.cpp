// The PostgreSQL bodies of the trace analytics. Each checks out one pooled client in a single
// attempt (no retry), runs its statements on it outside any transaction, and hands it back before
// it returns. Window bounds are bound as timestamptz. Texts are compared and ordered bytewise
// (COLLATE "C"), as on SQLite. A statement failure's detail is the step's label, ": " and the
// server's text; a column that does not read is "decode column {}: {}".
#include "analytics/bodies.hpp"
#include "reads/filter.hpp"
#include "store/postgres/session.hpp"

namespace quarn::analytics::pg_body {

using reads::PgWhere;
using store::pg::PgError;
using store::pg::PgParam;
using store::pg::PgRow;

namespace {

// ---- statements --------------------------------------------------------------------------------

// An override: a conscience result whose flag is true or the number 1 (jsonb compares numbers by
// value, so 1.0 is 1). Any other value, a text included, is none and never reaches a cast.
#define QUARN_PG_OVERRIDDEN \
  "(event_type = 'CONSCIENCE_RESULT' AND payload->'action_was_overridden' IN ('true'::jsonb, '1'::jsonb))"

// Distinct trace ids of the overriding events themselves: a trace counts only when its override
// passes the filter, which is what grouping all its events and testing each would answer.
constexpr std::string_view kCountOverridesHead =
    "SELECT COUNT(DISTINCT trace_id)::bigint AS n FROM quarnvorn.trace_events ";
constexpr std::string_view kCountOverridesTail = " AND " QUARN_PG_OVERRIDDEN;

constexpr std::string_view kIdentityChangesHead =
    "SELECT GREATEST(COUNT(DISTINCT agent_name) - 1, 0)::bigint AS n FROM quarnvorn.trace_events ";

// The candidate events of a domain and window ($1 domain, $2 since, $3 until), of some agent.
#define QUARN_PG_DOMAIN_WINDOW \
  "deployment_domain = $1 AND ts >= $2 AND ts < $3 AND agent_id_hash IS NOT NULL AND "

std::string factor_means_sql(const FactorSource& f, std::string_view scope) {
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
std::string override_means_sql(std::string_view scope) {
  std::string sql =
      "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name COLLATE \"C\") AS agent_name, MAX(CASE WHEN "
      QUARN_PG_OVERRIDDEN " THEN 1 ELSE 0 END) AS was_overridden FROM quarnvorn.trace_events WHERE "
      QUARN_PG_DOMAIN_WINDOW;
  sql += scope;
  sql +=
      " GROUP BY agent_id_hash, trace_id ) SELECT agent_id_hash, MIN(agent_name COLLATE \"C\") AS agent_name, "
      "SUM(was_overridden)::float8 / COUNT(*)::float8 AS mean, COUNT(*)::bigint AS sample_count FROM per_trace "
      "GROUP BY agent_id_hash";
  return sql;
}

std::string override_counts_text(std::string_view scope) {
  std::string sql =
      "WITH per_trace AS ( SELECT agent_id_hash, MIN(agent_name COLLATE \"C\") AS agent_name, "
      "MIN(deployment_domain COLLATE \"C\") AS deployment_domain, MAX(CASE WHEN " QUARN_PG_OVERRIDDEN
      " THEN 1 ELSE 0 END) AS was_overridden FROM quarnvorn.trace_events WHERE " QUARN_PG_DOMAIN_WINDOW;
  sql += scope;
  sql +=
      " GROUP BY agent_id_hash, trace_id ) SELECT agent_id_hash, MIN(agent_name COLLATE \"C\") AS agent_name, "
      "MIN(deployment_domain COLLATE \"C\") AS deployment_domain, SUM(was_overridden)::bigint AS override_count, "
      "COUNT(*)::bigint AS trace_count FROM per_trace GROUP BY agent_id_hash";
  return sql;
}

// Equal numbers follow one another by time, then by storage order, so the predecessor of a jump
// is the same row on both backends. The jump test cannot overflow: seq - 1 is taken only above
// prev_seq.
#define QUARN_PG_JUMP "prev_seq IS NOT NULL AND CASE WHEN seq > prev_seq THEN seq - 1 > prev_seq ELSE false END"

std::string gaps_sql(std::string_view scope) {
  std::string sql =
      "WITH ordered AS ( SELECT audit_sequence_number AS seq, ts, LAG(audit_sequence_number) OVER w AS prev_seq, "
      "LAG(ts) OVER w AS prev_ts FROM quarnvorn.trace_events WHERE agent_id_hash = $1 AND ts >= $2 AND ts < $3 "
      "AND audit_sequence_number IS NOT NULL AND ";
  sql += scope;
  sql += " WINDOW w AS (ORDER BY audit_sequence_number, ts, event_id) ) SELECT prev_seq, seq, prev_ts, ts FROM "
         "ordered WHERE " QUARN_PG_JUMP " ORDER BY seq ASC";
  return sql;
}

constexpr std::string_view kAuditTotalsHead =
    "SELECT COUNT(*) FILTER (WHERE audit_sequence_number IS NOT NULL)::bigint AS audit_total, COUNT(*) FILTER "
    "(WHERE audit_signature IS NOT NULL)::bigint AS audit_signed, COUNT(*) FILTER (WHERE audit_entry_hash IS NOT "
    "NULL)::bigint AS audit_hashed FROM quarnvorn.trace_events ";
constexpr std::string_view kAuditGapsHead =
    "WITH ordered AS ( SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER w AS prev_seq FROM "
    "quarnvorn.trace_events ";
constexpr std::string_view kAuditGapsTail =
    " AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number) ) SELECT "
    "COUNT(*)::bigint AS gap_count FROM ordered WHERE " QUARN_PG_JUMP;

// A trace's level is the greatest level text of its events in the window, bytewise as on SQLite.
std::string scrub_sql(std::string_view scope) {
  std::string sql =
      "WITH traces AS ( SELECT trace_id, BOOL_OR(pii_scrubbed) AS scrubbed, MAX(trace_level COLLATE \"C\") AS "
      "trace_level FROM quarnvorn.trace_events WHERE ts >= $1 AND ts < $2 AND ";
  sql += scope;
  sql +=
      " GROUP BY trace_id ) SELECT COUNT(*) FILTER (WHERE scrubbed)::bigint AS total_scrubbed, COUNT(*) FILTER "
      "(WHERE scrubbed AND trace_level = 'generic')::bigint AS c_generic, COUNT(*) FILTER (WHERE scrubbed AND "
      "trace_level = 'detailed')::bigint AS c_detailed, COUNT(*) FILTER (WHERE scrubbed AND trace_level = "
      "'full_traces')::bigint AS c_full FROM traces";
  return sql;
}

#undef QUARN_PG_OVERRIDDEN
#undef QUARN_PG_DOMAIN_WINDOW
#undef QUARN_PG_JUMP

// ---- running -------------------------------------------------------------------------------------

using Session = store::pg::PgSession<ReadError>;

ReadError backend(std::string_view label, const PgError& e) {
  return ReadError::backend(std::string(label) + ": " + e.display);
}

// A column read's failure already reads "decode column {}: {}".
ReadError decode(const PgError& e) { return ReadError::backend(e.display); }

std::vector<PgParam> window_params(std::string_view first, const TimeWindow& w, const ScopeCondition& scope) {
  std::vector<PgParam> params;
  params.push_back(store::pg::text(first));
  params.push_back(store::pg::timestamptz(w.since));
  params.push_back(store::pg::timestamptz(w.until));
  reads::append_scope_params(params, scope);
  return params;
}

Result<std::int64_t, ReadError> count(store::pg::PostgresBackend& b, std::string_view label, std::string_view head,
                                      std::string_view tail, const TraceFilter& f, const Scope& s) {
  auto client = Session::checkout(b);
  if (!client) return fail(std::move(client.error()));
  PgWhere where = reads::pg_trace_filter_where(f, s);
  std::string sql(head);
  sql += where.sql;
  sql += tail;
  auto row = client->conn().query_one(sql, where.params);
  if (!row) return fail(backend(label, row.error()));
  auto n = row->i64("n");
  if (!n) return fail(decode(n.error()));
  return *n;
}

// Runs one statement for all its rows, decoding each with `read(row)`.
template <class T, class Read>
Result<std::vector<T>, ReadError> all_rows(store::pg::PostgresBackend& b, std::string_view label,
                                           const std::string& sql, const std::vector<PgParam>& params, Read&& read) {
  auto client = Session::checkout(b);
  if (!client) return fail(std::move(client.error()));
  auto rows = client->conn().query(sql, params);
  if (!rows) return fail(backend(label, rows.error()));
  std::vector<T> out;
  out.reserve(rows->size());
  for (const PgRow& row : *rows) {
    auto item = read(row);
    if (!item) return fail(decode(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

#define QUARN_PG_READ(dst, expr)                             \
  do {                                                       \
    auto quarn_read_ = (expr);                               \
    if (!quarn_read_) return fail(std::move(quarn_read_.error())); \
    dst = std::move(*quarn_read_);                           \
  } while (0)

Result<AgentMean, PgError> read_mean(const PgRow& row) {
  AgentMean a;
  QUARN_PG_READ(a.agent_id_hash, row.text("agent_id_hash"));
  QUARN_PG_READ(a.agent_name, row.opt_text("agent_name"));
  QUARN_PG_READ(a.mean, row.f64("mean"));
  QUARN_PG_READ(a.sample_count, row.i64("sample_count"));
  return a;
}

Result<AgentOverrides, PgError> read_overrides(const PgRow& row) {
  AgentOverrides a;
  QUARN_PG_READ(a.agent_id_hash, row.text("agent_id_hash"));
  QUARN_PG_READ(a.agent_name, row.opt_text("agent_name"));
  QUARN_PG_READ(a.deployment_domain, row.opt_text("deployment_domain"));
  QUARN_PG_READ(a.override_count, row.i64("override_count"));
  QUARN_PG_READ(a.trace_count, row.i64("trace_count"));
  return a;
}

Result<HashChainGap, PgError> read_gap(const PgRow& row) {
  HashChainGap g;
  QUARN_PG_READ(g.gap_start_seq, row.i64("prev_seq"));
  QUARN_PG_READ(g.gap_end_seq, row.i64("seq"));
  UtcTime t{};
  QUARN_PG_READ(t, row.timestamp("prev_ts"));
  g.gap_start_ts = json::Timestamp::from_sys_micros(t);
  QUARN_PG_READ(t, row.timestamp("ts"));
  g.gap_end_ts = json::Timestamp::from_sys_micros(t);
  return g;
}

}  // namespace

// ---- the statements, as the benchmark runs them beside the bodies ------------------------------

std::string count_overrides_sql(std::string_view where) {
  std::string sql(kCountOverridesHead);
  sql += where;
  sql += kCountOverridesTail;
  return sql;
}

std::string override_counts_sql(std::string_view scope) { return override_counts_text(scope); }

// ---- the bodies ------------------------------------------------------------------------------------

Result<std::int64_t, ReadError> count_overrides(store::pg::PostgresBackend& b, const TraceFilter& f, const Scope& s) {
  return count(b, "count_overrides", kCountOverridesHead, kCountOverridesTail, f, s);
}

Result<std::int64_t, ReadError> count_identity_changes(store::pg::PostgresBackend& b, const TraceFilter& f,
                                                       const Scope& s) {
  return count(b, "count_identity_changes", kIdentityChangesHead, {}, f, s);
}

Result<std::vector<AgentMean>, ReadError> agent_means(store::pg::PostgresBackend& b, std::string_view domain,
                                                      const TimeWindow& w, DeviationMetric m, const Scope& s) {
  const ScopeCondition scope = bind_read_scope_pg(s, "cohort_target_id", 3);
  const std::optional<FactorSource> factor = factor_source(m);
  const std::string sql = factor ? factor_means_sql(*factor, scope.sql) : override_means_sql(scope.sql);
  return all_rows<AgentMean>(b, factor ? "cross_agent_divergence" : "cross_agent_divergence override", sql,
                             window_params(domain, w, scope), read_mean);
}

Result<std::vector<AgentOverrides>, ReadError> agent_overrides(store::pg::PostgresBackend& b,
                                                               std::string_view domain, const TimeWindow& w,
                                                               const Scope& s) {
  const ScopeCondition scope = bind_read_scope_pg(s, "cohort_target_id", 3);
  return all_rows<AgentOverrides>(b, "conscience_override_rates", override_counts_text(scope.sql),
                                  window_params(domain, w, scope), read_overrides);
}

Result<std::vector<HashChainGap>, ReadError> hash_chain_gaps(store::pg::PostgresBackend& b, std::string_view agent,
                                                             const TimeWindow& w, const Scope& s) {
  const ScopeCondition scope = bind_read_scope_pg(s, "cohort_target_id", 3);
  return all_rows<HashChainGap>(b, "hash_chain_gaps", gaps_sql(scope.sql), window_params(agent, w, scope),
                                read_gap);
}

Result<AuditChainAggregate, ReadError> audit_chain(store::pg::PostgresBackend& b, const TraceFilter& f,
                                                   bool with_gaps, const Scope& s) {
  auto client = Session::checkout(b);
  if (!client) return fail(std::move(client.error()));
  PgWhere where = reads::pg_trace_filter_where(f, s);
  std::string totals_sql(kAuditTotalsHead);
  totals_sql += where.sql;
  auto totals = client->conn().query_one(totals_sql, where.params);
  if (!totals) return fail(backend("aggregate_audit_chain totals", totals.error()));
  AuditChainAggregate a;
  for (auto [dst, name] : {std::pair{&a.audit_total, "audit_total"}, std::pair{&a.audit_signed, "audit_signed"},
                           std::pair{&a.audit_hashed, "audit_hashed"}}) {
    auto v = totals->i64(name);
    if (!v) return fail(decode(v.error()));
    *dst = *v;
  }
  if (!with_gaps) return a;
  std::string gaps_sql_text(kAuditGapsHead);
  gaps_sql_text += where.sql;
  gaps_sql_text += kAuditGapsTail;
  auto gaps = client->conn().query_one(gaps_sql_text, where.params);
  if (!gaps) return fail(backend("aggregate_audit_chain gaps", gaps.error()));
  auto n = gaps->i64("gap_count");
  if (!n) return fail(decode(n.error()));
  a.gap_count = *n;
  return a;
}

Result<ScrubCounts, ReadError> scrub_counts(store::pg::PostgresBackend& b, const TimeWindow& w, const Scope& s) {
  auto client = Session::checkout(b);
  if (!client) return fail(std::move(client.error()));
  const ScopeCondition scope = bind_read_scope_pg(s, "cohort_target_id", 2);
  std::vector<PgParam> params;
  params.push_back(store::pg::timestamptz(w.since));
  params.push_back(store::pg::timestamptz(w.until));
  reads::append_scope_params(params, scope);
  auto row = client->conn().query_one(scrub_sql(scope.sql), params);
  if (!row) return fail(backend("aggregate_scrub_stats", row.error()));
  ScrubCounts c;
  for (auto [dst, name] : {std::pair{&c.total, "total_scrubbed"}, std::pair{&c.generic, "c_generic"},
                           std::pair{&c.detailed, "c_detailed"}, std::pair{&c.full_traces, "c_full"}}) {
    auto v = row->i64(name);
    if (!v) return fail(decode(v.error()));
    *dst = *v;
  }
  return c;
}

#undef QUARN_PG_READ

}  // namespace quarn::analytics::pg_body
