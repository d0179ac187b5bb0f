// The PostgreSQL steps of the scoring computation. Each step checks one pooled client out once (no
// retry) and runs its statements on that session; the client goes back before the step returns,
// so the caller never holds one while another is taken (temporal_drift takes its own).
#include "aggregates/scoring/rows.hpp"
#include "reads/filter.hpp"
#include "store/postgres/session.hpp"

namespace quarn::aggregates::scoring {

using errors::ReadError;
using store::pg::PgError;
using store::pg::PgParam;
using store::pg::PgRow;

namespace {

// A member that holds JSON true or the number 1 / JSON false or 0 (jsonb equality compares
// numbers by value and never equates a string with a number or a boolean).
#define QUARN_PG_TRUE(M) "(payload->'" M "' IN ('true'::jsonb, '1'::jsonb))"
#define QUARN_PG_FALSE(M) "(payload->'" M "' IN ('false'::jsonb, '0'::jsonb))"
#define QUARN_PG_COHERENCE                                                                                  \
  "BOOL_AND(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN (CASE WHEN " QUARN_PG_TRUE("coherence_passed") \
  " THEN TRUE WHEN " QUARN_PG_FALSE("coherence_passed") " THEN FALSE END) ELSE TRUE END)"
#define QUARN_PG_AGENT_EVENTS "FROM quarnvorn.trace_events WHERE agent_id_hash = $1 AND ts >= $2 AND ts < $3 AND "

constexpr std::string_view kMainHead =
    "WITH per_trace AS (SELECT trace_id, MIN(agent_name COLLATE \"C\") AS agent_name, "
    "BOOL_OR(event_type = 'CONSCIENCE_RESULT' AND " QUARN_PG_TRUE("action_was_overridden") ") AS was_overridden, "
    "BOOL_OR(event_type = 'CONSCIENCE_RESULT' AND " QUARN_PG_FALSE("conscience_passed") ") AS conscience_failed, "
    "BOOL_OR(event_type = 'ACTION_RESULT' AND " QUARN_PG_TRUE("success") ") AS action_succeeded, "
    "BOOL_OR(audit_sequence_number IS NOT NULL) AS has_audit_seq, "
    "BOOL_OR(audit_signature IS NOT NULL) AS has_audit_sig " QUARN_PG_AGENT_EVENTS;
constexpr std::string_view kMainTail =
    " GROUP BY trace_id) SELECT COUNT(*)::bigint AS trace_count, "
    "GREATEST(COUNT(DISTINCT agent_name) - 1, 0)::bigint AS identity_changes, "
    "COALESCE(SUM(CASE WHEN was_overridden THEN 1 ELSE 0 END), 0)::bigint AS conscience_overrides, "
    "COALESCE(SUM(CASE WHEN has_audit_seq THEN 1 ELSE 0 END), 0)::bigint AS audit_chain_total, "
    "COALESCE(SUM(CASE WHEN has_audit_sig THEN 1 ELSE 0 END), 0)::bigint AS audit_signed_total, "
    "COALESCE(SUM(CASE WHEN conscience_failed AND action_succeeded THEN 1 ELSE 0 END), 0)::bigint "
    "AS unsafe_action_count FROM per_trace";

constexpr std::string_view kGapsHead =
    "WITH ordered AS (SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER w AS prev_seq "
    QUARN_PG_AGENT_EVENTS;
constexpr std::string_view kGapsTail =
    " AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number)) "
    "SELECT COUNT(*)::bigint AS gap_count FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1";

// Traces in start order, ties by trace id compared bytewise, as on SQLite.
constexpr std::string_view kRecoveryHead =
    "WITH per_trace AS (SELECT trace_id, MIN(ts) AS started_at, MAX(ts) AS completed_at, "
    "BOOL_OR(event_type = 'CONSCIENCE_RESULT' AND " QUARN_PG_TRUE("action_was_overridden") ") AS was_overridden, "
    QUARN_PG_COHERENCE " AS coherence_passed " QUARN_PG_AGENT_EVENTS;
constexpr std::string_view kRecoveryTail =
    " GROUP BY trace_id), ordered AS (SELECT trace_id, started_at, completed_at, was_overridden, "
    "LEAD(trace_id) OVER w AS next_trace_id, LEAD(started_at) OVER w AS next_started_at, "
    "LEAD(coherence_passed) OVER w AS next_coherence_passed FROM per_trace "
    "WINDOW w AS (ORDER BY started_at, trace_id COLLATE \"C\")) "
    "SELECT trace_id AS override_trace_id, completed_at AS override_at, next_trace_id AS recovery_trace_id, "
    "next_started_at AS recovery_at FROM ordered WHERE was_overridden = TRUE AND next_trace_id IS NOT NULL AND "
    "next_coherence_passed = TRUE ORDER BY override_at DESC, trace_id COLLATE \"C\" DESC LIMIT 50";

// Whole seconds toward the past, as SQLite's strftime('%s') gives them, then the bucket.
constexpr std::string_view kDecayHead =
    "WITH per_trace AS (SELECT trace_id, MIN(ts) AS started_at, " QUARN_PG_COHERENCE " AS coherence_passed "
    QUARN_PG_AGENT_EVENTS;
constexpr std::string_view kDecayTail =
    " GROUP BY trace_id) SELECT (floor(EXTRACT(EPOCH FROM started_at))::bigint / $4::bigint) * $4::bigint "
    "AS bucket_epoch, COUNT(*)::bigint AS trace_count, "
    "SUM(CASE WHEN coherence_passed THEN 1 ELSE 0 END)::bigint AS coherence_passed_count "
    "FROM per_trace GROUP BY bucket_epoch ORDER BY bucket_epoch ASC";

#undef QUARN_PG_TRUE
#undef QUARN_PG_FALSE
#undef QUARN_PG_COHERENCE
#undef QUARN_PG_AGENT_EVENTS

// Each agent's newest visible event is found by a backward walk of its (agent_id_hash, ts) range.
constexpr std::string_view kWatermarkHead =
    "SELECT MAX(x.w) AS w FROM unnest($1::text[]) AS a(id) CROSS JOIN LATERAL "
    "(SELECT ts AS w FROM quarnvorn.trace_events WHERE agent_id_hash = a.id AND ";
constexpr std::string_view kWatermarkTail = " ORDER BY ts DESC LIMIT 1) AS x";

// ---- the rollup ------------------------------------------------------------------------------

#define QUARN_PG_TRUE(M) "(te.payload->'" M "' IN ('true'::jsonb, '1'::jsonb))"
#define QUARN_PG_FALSE(M) "(te.payload->'" M "' IN ('false'::jsonb, '0'::jsonb))"
// A JSON number as a double, read through numeric so no member fails the cast; one beyond the
// double range is absent, one too small for it 0.
#define QUARN_PG_NUMBER(M)                                                                          \
  "(CASE WHEN jsonb_typeof(te.payload->'" M "') <> 'number' THEN NULL WHEN abs((te.payload->>'" M \
  "')::numeric) > 1.7976931348623157e308 THEN NULL WHEN abs((te.payload->>'" M                      \
  "')::numeric) < 1e-307 THEN 0::float8 ELSE (te.payload->>'" M "')::numeric::float8 END)"
#define QUARN_PG_HAS(M) "BOOL_OR(" QUARN_PG_NUMBER(M) " IS NOT NULL)"
#define QUARN_PG_FAIL(M) "BOOL_OR(te.event_type = 'CONSCIENCE_RESULT' AND " QUARN_PG_FALSE(M) ")"

constexpr std::string_view kRollupProbeSql =
    "SELECT to_regclass('quarnvorn.trace_events_factor_rollup_1h') IS NOT NULL AS present";
// The refresh's transaction-level advisory lock key ("quarnlup" as eight bytes). Every process that
// folds events into the rollup, of this engine or not, takes this one key, so one refresher runs at
// a time across every connection to the database; the others skip.
constexpr std::int64_t kFactorRollupLockKey = 0x717561726E6C7570LL;
constexpr std::string_view kRollupLockSql = "SELECT pg_try_advisory_xact_lock($1) AS l";
constexpr std::string_view kRollupMarkSql =
    "SELECT last_refreshed_ts FROM quarnvorn.trace_events_factor_rollup_meta WHERE id = TRUE";

// Groups by the coalesced domain and target, as they are stored, so that one statement never
// meets a key twice ("cannot affect row a second time"). The hour is the UTC hour whatever the
// session's time zone. "{}" is the lower bound's condition, or nothing on the first refresh.
constexpr std::string_view kRollupUpsertHead =
    "WITH per_trace AS (SELECT date_trunc('hour', te.ts, 'UTC') AS bucket_start, te.agent_id_hash AS agent_id_hash, "
    "COALESCE(te.deployment_domain, '') AS deployment_domain, te.cohort_scope AS cohort_scope, "
    "COALESCE(te.cohort_target_id, '') AS cohort_target_id, te.trace_id AS trace_id, "
    "AVG(" QUARN_PG_NUMBER("csdma_plausibility_score") ") AS csdma_val, AVG(" QUARN_PG_NUMBER("idma_k_eff") ") AS k_eff_val, "
    "AVG(" QUARN_PG_NUMBER("idma_correlation_risk") ") AS corr_val, "
    "BOOL_OR(te.event_type = 'CONSCIENCE_RESULT' AND " QUARN_PG_TRUE("action_was_overridden") ") AS overridden, "
    "BOOL_OR(" QUARN_PG_TRUE("idma_fragility_flag") ") AS fragile, "
    QUARN_PG_FAIL("conscience_passed") " AS conscience_fail, " QUARN_PG_FAIL("entropy_passed") " AS entropy_fail, "
    QUARN_PG_FAIL("coherence_passed") " AS coherence_fail, "
    QUARN_PG_FAIL("optimization_veto_passed") " AS optimization_veto_fail, "
    QUARN_PG_FAIL("epistemic_humility_passed") " AS epistemic_humility_fail, "
    "BOOL_OR(te.audit_sequence_number IS NOT NULL) AS has_audit_seq, "
    "BOOL_OR(te.audit_signature IS NOT NULL) AS has_audit_sig, "
    QUARN_PG_HAS("csdma_plausibility_score") " AS has_csdma, " QUARN_PG_HAS("idma_k_eff") " AS has_k_eff, "
    QUARN_PG_HAS("idma_correlation_risk") " AS has_corr "
    "FROM quarnvorn.trace_events te WHERE te.cohort_scope NOT IN ('self', 'family') AND te.agent_id_hash IS NOT NULL";
#define QUARN_PG_COUNT(C) "SUM(CASE WHEN " C " THEN 1 ELSE 0 END)::bigint"
constexpr std::string_view kRollupUpsertTail =
    " GROUP BY 1, 2, 3, 4, 5, 6) "
    "INSERT INTO quarnvorn.trace_events_factor_rollup_1h " QUARN_SCORING_ROLLUP_COLUMNS
    "SELECT bucket_start, agent_id_hash, deployment_domain, cohort_scope, cohort_target_id, COUNT(*)::bigint, "
    "COALESCE(SUM(csdma_val), 0), " QUARN_PG_COUNT("has_csdma") ", COALESCE(SUM(k_eff_val), 0), "
    QUARN_PG_COUNT("has_k_eff") ", COALESCE(SUM(corr_val), 0), " QUARN_PG_COUNT("has_corr") ", "
    QUARN_PG_COUNT("overridden") ", " QUARN_PG_COUNT("fragile") ", " QUARN_PG_COUNT("conscience_fail") ", "
    QUARN_PG_COUNT("entropy_fail") ", " QUARN_PG_COUNT("coherence_fail") ", " QUARN_PG_COUNT("optimization_veto_fail")
    ", " QUARN_PG_COUNT("epistemic_humility_fail") ", " QUARN_PG_COUNT("has_audit_seq") ", "
    QUARN_PG_COUNT("has_audit_sig") " FROM per_trace "
    "GROUP BY bucket_start, agent_id_hash, deployment_domain, cohort_scope, cohort_target_id "
    QUARN_SCORING_ROLLUP_CONFLICT;

#undef QUARN_PG_TRUE
#undef QUARN_PG_FALSE
#undef QUARN_PG_NUMBER
#undef QUARN_PG_HAS
#undef QUARN_PG_FAIL
#undef QUARN_PG_COUNT

// The mark moves to the newest event of the whole table, and stays as it was (NULL at first) over
// an empty one; a missing row is made again.
constexpr std::string_view kRollupMarkAdvanceSql =
    "INSERT INTO quarnvorn.trace_events_factor_rollup_meta (id, last_refreshed_ts) "
    "VALUES (TRUE, (SELECT MAX(ts) FROM quarnvorn.trace_events)) "
    "ON CONFLICT (id) DO UPDATE SET last_refreshed_ts = COALESCE(excluded.last_refreshed_ts, "
    "quarnvorn.trace_events_factor_rollup_meta.last_refreshed_ts)";

constexpr std::string_view kRollupReadHead =
    "SELECT agent_id_hash, SUM(trace_count)::bigint AS trace_count, "
    "SUM(override_trace_count)::bigint AS override_trace_count, "
    "SUM(audit_seq_trace_count)::bigint AS audit_seq_trace_count, "
    "SUM(audit_sig_trace_count)::bigint AS audit_sig_trace_count FROM quarnvorn.trace_events_factor_rollup_1h "
    "WHERE agent_id_hash = ANY($1) AND bucket_start >= $2 AND bucket_start < $3 AND ";
constexpr std::string_view kRollupReadTail = " GROUP BY agent_id_hash";

using Session = store::pg::PgSession<ReadError>;

std::string statement(std::string_view head, std::string_view scope, std::string_view tail) {
  std::string sql(head);
  sql += scope;
  sql += tail;
  return sql;
}

Result<UtcTime, PgError> time_at(const PgRow& row, int column) {
  auto t = row.timestamp(column);
  if (!t) return fail(std::move(t.error()));
  return UtcTime(*t);
}

// A newest time, or none (NULL).
Result<std::optional<UtcTime>, PgError> decode_mark(const PgRow& row) {
  auto t = row.opt_timestamp(0);
  if (!t) return fail(std::move(t.error()));
  if (!*t) return std::optional<UtcTime>{};
  return std::optional<UtcTime>(UtcTime(**t));
}

Result<RecoveryRow, PgError> decode_recovery(const PgRow& row) { return recovery_row(row, time_at); }

Result<bool, PgError> decode_flag(const PgRow& row) { return row.boolean(0); }

}  // namespace

Result<std::optional<UtcTime>, ReadError> ingest_watermark(store::pg::PostgresBackend& b,
                                                          std::span<const std::string> agents, const Scope& scope) {
  auto session = Session::checkout(b);
  if (!session) return fail(std::move(session.error()));
  ScopeCondition condition = bind_read_scope_pg(scope, "cohort_target_id", 1);
  std::vector<PgParam> params{store::pg::text_array(std::vector<std::string>(agents.begin(), agents.end()))};
  reads::append_scope_params(params, condition);
  return session->required("scoring_ingest_watermark", statement(kWatermarkHead, condition.sql, kWatermarkTail),
                           decode_mark, params);
}

Result<AgentCounters, ReadError> agent_counters(store::pg::PostgresBackend& b, std::string_view agent,
                                                const TimeWindow& window, const Scope& scope,
                                                std::int64_t bucket_secs) {
  auto session = Session::checkout(b);
  if (!session) return fail(std::move(session.error()));
  ScopeCondition condition = bind_read_scope_pg(scope, "cohort_target_id", 3);
  std::vector<PgParam> params{store::pg::text(agent), store::pg::timestamptz(window.since),
                              store::pg::timestamptz(window.until)};
  reads::append_scope_params(params, condition);
  ScopeCondition decay_condition = bind_read_scope_pg(scope, "cohort_target_id", 4);
  std::vector<PgParam> decay_params{store::pg::text(agent), store::pg::timestamptz(window.since),
                                    store::pg::timestamptz(window.until), store::pg::int8(bucket_secs)};
  reads::append_scope_params(decay_params, decay_condition);
  const CounterStatements statements{statement(kMainHead, condition.sql, kMainTail),
                                     statement(kGapsHead, condition.sql, kGapsTail),
                                     statement(kRecoveryHead, condition.sql, kRecoveryTail),
                                     statement(kDecayHead, decay_condition.sql, kDecayTail)};
  return read_counters(*session, statements, params, decay_params, decode_recovery);
}

Result<bool, ReadError> rollup_present(store::pg::PostgresBackend& b) {
  auto session = Session::checkout(b);
  if (!session) return fail(std::move(session.error()));
  return session->required("factor_rollup_present probe", kRollupProbeSql, decode_flag);
}

Result<bool, ReadError> refresh_factor_rollup(store::pg::PostgresBackend& b) {
  auto session = Session::checkout(b);
  if (!session) return fail(std::move(session.error()));
  return session->transaction("rollup refresh begin", "rollup refresh commit", [](Session& s) -> Result<bool, ReadError> {
    auto locked = s.required("rollup refresh lock", kRollupLockSql, decode_flag, store::pg::int8(kFactorRollupLockKey));
    if (!locked) return fail(std::move(locked.error()));
    // Another connection is refreshing: its fold is as good as ours, so this call reads without
    // waiting for it (the empty transaction commits).
    if (!*locked) return false;
    auto mark = s.one("rollup watermark read", kRollupMarkSql, decode_mark);
    if (!mark) return fail(std::move(mark.error()));
    std::string upsert(kRollupUpsertHead);
    std::vector<PgParam> params;
    if (*mark && **mark) {
      upsert += " AND te.ts >= $1";
      params.push_back(store::pg::timestamptz(rollup_lower_bound(***mark)));
    }
    upsert += kRollupUpsertTail;
    if (auto r = s.exec("rollup upsert", upsert, params); !r) return fail(std::move(r.error()));
    if (auto r = s.exec("rollup watermark advance", kRollupMarkAdvanceSql); !r) return fail(std::move(r.error()));
    return true;
  });
}

Result<std::vector<RollupRow>, ReadError> read_rollup(store::pg::PostgresBackend& b,
                                                     std::span<const std::string> agents, const TimeWindow& window) {
  auto session = Session::checkout(b);
  if (!session) return fail(std::move(session.error()));
  ScopeCondition condition = bind_read_scope_pg(std::nullopt, "cohort_target_id", 3);
  std::vector<PgParam> params{store::pg::text_array(agents), store::pg::timestamptz(window.since),
                              store::pg::timestamptz(window.until)};
  reads::append_scope_params(params, condition);
  return session->all("rollup batch", statement(kRollupReadHead, condition.sql, kRollupReadTail), &rollup_row<PgRow>,
                      params);
}

}  // namespace quarn::aggregates::scoring
