// The scoring aggregates on PostgreSQL: the statements, binders and row readers. Each member checks
// one pooled client out once (no retry) and runs its statements on that session; the client goes
// back before the member returns, so the caller never holds one while another is taken
// (temporal_drift takes its own).
#include "aggregates/scoring/bodies.hpp"
#include "aggregates/scoring/columns.hpp"
#include "store/postgres/session.hpp"

namespace quarn::aggregates::scoring {

template <>
struct ScoringSql<engine::PostgresDialect> {
  using Backend = store::pg::PostgresBackend;
  using Session = store::pg::PgSession<errors::ReadError>;
  using Params = std::vector<store::pg::PgParam>;
  using Row = store::pg::PgRow;
  using RowError = store::pg::PgError;

// A member that holds JSON true or the number 1 / JSON false or 0 (jsonb equality compares
// numbers by value and never equates a string with a number or a boolean).
#define QUARN_PG_TRUE(M) "(payload->'" M "' IN ('true'::jsonb, '1'::jsonb))"
#define QUARN_PG_FALSE(M) "(payload->'" M "' IN ('false'::jsonb, '0'::jsonb))"
#define QUARN_PG_COHERENCE                                                                                  \
  "BOOL_AND(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN (CASE WHEN " QUARN_PG_TRUE("coherence_passed") \
  " THEN TRUE WHEN " QUARN_PG_FALSE("coherence_passed") " THEN FALSE END) ELSE TRUE END)"
#define QUARN_PG_AGENT_EVENTS "FROM quarnvorn.trace_events WHERE agent_id_hash = $1 AND ts >= $2 AND ts < $3 AND "

  static constexpr std::string_view kSqlMainHead =
      "WITH per_trace AS (SELECT trace_id, MIN(agent_name COLLATE \"C\") AS agent_name, "
      "BOOL_OR(event_type = 'CONSCIENCE_RESULT' AND " QUARN_PG_TRUE("action_was_overridden") ") AS was_overridden, "
      "BOOL_OR(event_type = 'CONSCIENCE_RESULT' AND " QUARN_PG_FALSE("conscience_passed") ") AS conscience_failed, "
      "BOOL_OR(event_type = 'ACTION_RESULT' AND " QUARN_PG_TRUE("success") ") AS action_succeeded, "
      "BOOL_OR(audit_sequence_number IS NOT NULL) AS has_audit_seq, "
      "BOOL_OR(audit_signature IS NOT NULL) AS has_audit_sig " QUARN_PG_AGENT_EVENTS;
  static constexpr std::string_view kSqlMainTail =
      " GROUP BY trace_id) SELECT COUNT(*)::bigint AS trace_count, "
      "GREATEST(COUNT(DISTINCT agent_name) - 1, 0)::bigint AS identity_changes, "
      "COALESCE(SUM(CASE WHEN was_overridden THEN 1 ELSE 0 END), 0)::bigint AS conscience_overrides, "
      "COALESCE(SUM(CASE WHEN has_audit_seq THEN 1 ELSE 0 END), 0)::bigint AS audit_chain_total, "
      "COALESCE(SUM(CASE WHEN has_audit_sig THEN 1 ELSE 0 END), 0)::bigint AS audit_signed_total, "
      "COALESCE(SUM(CASE WHEN conscience_failed AND action_succeeded THEN 1 ELSE 0 END), 0)::bigint "
      "AS unsafe_action_count FROM per_trace";

  static constexpr std::string_view kSqlGapsHead =
      "WITH ordered AS (SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER w AS prev_seq "
      QUARN_PG_AGENT_EVENTS;
  static constexpr std::string_view kSqlGapsTail =
      " AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number)) "
      "SELECT COUNT(*)::bigint AS gap_count FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1";

  // Traces in start order, ties by trace id compared bytewise, as on SQLite.
  static constexpr std::string_view kSqlRecoveryHead =
      "WITH per_trace AS (SELECT trace_id, MIN(ts) AS started_at, MAX(ts) AS completed_at, "
      "BOOL_OR(event_type = 'CONSCIENCE_RESULT' AND " QUARN_PG_TRUE("action_was_overridden") ") AS was_overridden, "
      QUARN_PG_COHERENCE " AS coherence_passed " QUARN_PG_AGENT_EVENTS;
  static constexpr std::string_view kSqlRecoveryTail =
      " GROUP BY trace_id), ordered AS (SELECT trace_id, started_at, completed_at, was_overridden, "
      "LEAD(trace_id) OVER w AS next_trace_id, LEAD(started_at) OVER w AS next_started_at, "
      "LEAD(coherence_passed) OVER w AS next_coherence_passed FROM per_trace "
      "WINDOW w AS (ORDER BY started_at, trace_id COLLATE \"C\")) "
      "SELECT trace_id AS override_trace_id, completed_at AS override_at, next_trace_id AS recovery_trace_id, "
      "next_started_at AS recovery_at FROM ordered WHERE was_overridden = TRUE AND next_trace_id IS NOT NULL AND "
      "next_coherence_passed = TRUE ORDER BY override_at DESC, trace_id COLLATE \"C\" DESC LIMIT 50";

  // Whole seconds toward the past, as SQLite's strftime('%s') gives them, then the bucket.
  static constexpr std::string_view kSqlDecayHead =
      "WITH per_trace AS (SELECT trace_id, MIN(ts) AS started_at, " QUARN_PG_COHERENCE " AS coherence_passed "
      QUARN_PG_AGENT_EVENTS;
  static constexpr std::string_view kSqlDecayTail =
      " GROUP BY trace_id) SELECT (floor(EXTRACT(EPOCH FROM started_at))::bigint / $4::bigint) * $4::bigint "
      "AS bucket_epoch, COUNT(*)::bigint AS trace_count, "
      "SUM(CASE WHEN coherence_passed THEN 1 ELSE 0 END)::bigint AS coherence_passed_count "
      "FROM per_trace GROUP BY bucket_epoch ORDER BY bucket_epoch ASC";

#undef QUARN_PG_TRUE
#undef QUARN_PG_FALSE
#undef QUARN_PG_COHERENCE
#undef QUARN_PG_AGENT_EVENTS

  // Each agent's newest visible event is found by a backward walk of its (agent_id_hash, ts) range.
  static constexpr std::string_view kSqlWatermarkHead =
      "SELECT MAX(x.w) AS w FROM unnest($1::text[]) AS a(id) CROSS JOIN LATERAL "
      "(SELECT ts AS w FROM quarnvorn.trace_events WHERE agent_id_hash = a.id AND ";
  static constexpr std::string_view kSqlWatermarkTail = " ORDER BY ts DESC LIMIT 1) AS x";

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

  static constexpr std::string_view kSqlRollupProbe =
      "SELECT to_regclass('quarnvorn.trace_events_factor_rollup_1h') IS NOT NULL AS present";
  // The refresh's transaction-level advisory lock key ("quarnlup" as eight bytes). Every process that
  // folds events into the rollup, of this engine or not, takes this one key, so one refresher runs at
  // a time across every connection to the database; the others skip.
  static constexpr std::int64_t kFactorRollupLockKey = 0x717561726E6C7570LL;
  static constexpr std::string_view kSqlRollupLock = "SELECT pg_try_advisory_xact_lock($1) AS l";
  static constexpr std::string_view kSqlRollupMark =
      "SELECT last_refreshed_ts FROM quarnvorn.trace_events_factor_rollup_meta WHERE id = TRUE";

  // Groups by the coalesced domain and target, as they are stored, so that one statement never
  // meets a key twice ("cannot affect row a second time"). The hour is the UTC hour whatever the
  // session's time zone. kRollupSince follows as the lower bound, or nothing on the first refresh.
  static constexpr std::string_view kSqlRollupUpsertHead =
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
  static constexpr std::string_view kSqlRollupUpsertTail =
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
  static constexpr std::string_view kSqlRollupMarkAdvance =
      "INSERT INTO quarnvorn.trace_events_factor_rollup_meta (id, last_refreshed_ts) "
      "VALUES (TRUE, (SELECT MAX(ts) FROM quarnvorn.trace_events)) "
      "ON CONFLICT (id) DO UPDATE SET last_refreshed_ts = COALESCE(excluded.last_refreshed_ts, "
      "quarnvorn.trace_events_factor_rollup_meta.last_refreshed_ts)";

  static constexpr std::string_view kSqlRollupReadHead =
      "SELECT agent_id_hash, SUM(trace_count)::bigint AS trace_count, "
      "SUM(override_trace_count)::bigint AS override_trace_count, "
      "SUM(audit_seq_trace_count)::bigint AS audit_seq_trace_count, "
      "SUM(audit_sig_trace_count)::bigint AS audit_sig_trace_count FROM quarnvorn.trace_events_factor_rollup_1h "
      "WHERE agent_id_hash = ANY($1) AND bucket_start >= $2 AND bucket_start < $3 AND ";
  static constexpr std::string_view kSqlRollupReadTail = " GROUP BY agent_id_hash";

  static constexpr std::string_view kRollupSince = " AND te.ts >= $1";

  static Result<Session, errors::ReadError> open(Backend& b, std::string_view) { return Session::checkout(b); }
  static constexpr std::string_view steps(const bodies::Steps& s) { return s.postgres; }

  static store::pg::PgParam text(std::string_view v) { return store::pg::text(v); }
  static store::pg::PgParam time(UtcTime t) { return store::pg::timestamptz(t); }
  static store::pg::PgParam int8(std::int64_t n) { return store::pg::int8(n); }
  static store::pg::PgParam text_list(std::span<const std::string> items) { return store::pg::text_array(items); }

  static ScopeCondition scope(const Scope& scope, std::size_t already_bound) {
    return bind_read_scope_pg(scope, "cohort_target_id", already_bound);
  }

  template <class F>
  static auto refresh_scope(Session& s, F&& fn) {
    return s.transaction("rollup refresh begin", "rollup refresh commit", std::forward<F>(fn));
  }
  // The advisory lock, if no other connection holds it; it ends with the transaction.
  static Result<bool, errors::ReadError> refresh_lock(Session& s) {
    return s.required("rollup refresh lock", kSqlRollupLock, decode_flag, store::pg::int8(kFactorRollupLockKey));
  }

  static Result<UtcTime, RowError> time_at(const Row& row, int column) {
    auto t = row.timestamp(column);
    if (!t) return fail(std::move(t.error()));
    return UtcTime(*t);
  }

  // A newest time, or none (NULL).
  static Result<std::optional<UtcTime>, RowError> decode_mark(const Row& row) {
    auto t = row.opt_timestamp(0);
    if (!t) return fail(std::move(t.error()));
    if (!*t) return std::optional<UtcTime>{};
    return std::optional<UtcTime>(UtcTime(**t));
  }

  static Result<bool, RowError> decode_flag(const Row& row) { return row.boolean(0); }
  static Result<bool, RowError> decode_present(const Row& row) { return decode_flag(row); }
};

template class Store<engine::PostgresDialect>;

}  // namespace quarn::aggregates::scoring
