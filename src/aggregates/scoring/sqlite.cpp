// The scoring aggregates on SQLite: the statements, binders and row readers. Each member runs on a
// session of its own, which holds the connection's lock for the member's statements only (never
// across the cache or temporal_drift) and gives it back before the member returns.
#include "aggregates/scoring/bodies.hpp"
#include "aggregates/scoring/columns.hpp"
#include "json/writer.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::aggregates::scoring {

template <>
struct ScoringSql<engine::SqliteDialect> {
  using Backend = store::SqliteBackend;
  using Session = store::SqliteSession<errors::ReadError>;
  using Params = std::vector<store::SqlValue>;
  using Row = store::SqliteRow;
  using RowError = store::SqliteError;

// A member that holds JSON true or the number 1 / JSON false or 0.
#define QUARN_SQ_TRUE(M) "(json_type(payload, '$." M "') IN ('true', 'integer', 'real') AND json_extract(payload, '$." M "') = 1)"
#define QUARN_SQ_FALSE(M) "(json_type(payload, '$." M "') IN ('false', 'integer', 'real') AND json_extract(payload, '$." M "') = 0)"
// A trace's coherence verdict: the least of its CONSCIENCE_RESULT verdicts, those without one
// ignored, every other event a pass.
#define QUARN_SQ_COHERENCE                                                                               \
  "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN (CASE WHEN " QUARN_SQ_TRUE("coherence_passed") \
  " THEN 1 WHEN " QUARN_SQ_FALSE("coherence_passed") " THEN 0 END) ELSE 1 END)"
#define QUARN_SQ_AGENT_EVENTS "FROM trace_events WHERE agent_id_hash = ?1 AND ts >= ?2 AND ts < ?3 AND "

  static constexpr std::string_view kSqlMainHead =
      "WITH per_trace AS (SELECT trace_id, MIN(agent_name) AS agent_name, "
      "MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND " QUARN_SQ_TRUE("action_was_overridden") " THEN 1 ELSE 0 END) AS was_overridden, "
      "MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND " QUARN_SQ_FALSE("conscience_passed") " THEN 1 ELSE 0 END) AS conscience_failed, "
      "MAX(CASE WHEN event_type = 'ACTION_RESULT' AND " QUARN_SQ_TRUE("success") " THEN 1 ELSE 0 END) AS action_succeeded, "
      "MAX(CASE WHEN audit_sequence_number IS NOT NULL THEN 1 ELSE 0 END) AS has_audit_seq, "
      "MAX(CASE WHEN audit_signature IS NOT NULL THEN 1 ELSE 0 END) AS has_audit_sig " QUARN_SQ_AGENT_EVENTS;
  static constexpr std::string_view kSqlMainTail =
      " GROUP BY trace_id) SELECT COUNT(*) AS trace_count, MAX(COUNT(DISTINCT agent_name) - 1, 0) AS identity_changes, "
      "COALESCE(SUM(was_overridden), 0) AS conscience_overrides, COALESCE(SUM(has_audit_seq), 0) AS audit_chain_total, "
      "COALESCE(SUM(has_audit_sig), 0) AS audit_signed_total, "
      "COALESCE(SUM(CASE WHEN conscience_failed = 1 AND action_succeeded = 1 THEN 1 ELSE 0 END), 0) AS unsafe_action_count "
      "FROM per_trace";

  static constexpr std::string_view kSqlGapsHead =
      "WITH ordered AS (SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER w AS prev_seq "
      QUARN_SQ_AGENT_EVENTS;
  static constexpr std::string_view kSqlGapsTail =
      " AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number)) "
      "SELECT COUNT(*) AS gap_count FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1";

  // Traces in start order, ties by trace id, so the pairs are the same on both backends.
  static constexpr std::string_view kSqlRecoveryHead =
      "WITH per_trace AS (SELECT trace_id, MIN(ts) AS started_at, MAX(ts) AS completed_at, "
      "MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND " QUARN_SQ_TRUE("action_was_overridden") " THEN 1 ELSE 0 END) AS was_overridden, "
      QUARN_SQ_COHERENCE " AS coherence_passed " QUARN_SQ_AGENT_EVENTS;
  static constexpr std::string_view kSqlRecoveryTail =
      " GROUP BY trace_id), ordered AS (SELECT trace_id, started_at, completed_at, was_overridden, "
      "LEAD(trace_id) OVER w AS next_trace_id, LEAD(started_at) OVER w AS next_started_at, "
      "LEAD(coherence_passed) OVER w AS next_coherence_passed FROM per_trace WINDOW w AS (ORDER BY started_at, trace_id)) "
      "SELECT trace_id AS override_trace_id, completed_at AS override_at, next_trace_id AS recovery_trace_id, "
      "next_started_at AS recovery_at FROM ordered WHERE was_overridden = 1 AND next_trace_id IS NOT NULL AND "
      "next_coherence_passed = 1 ORDER BY override_at DESC, override_trace_id DESC LIMIT 50";

  // The bucket width is bound (?4); strftime gives NULL for a start it cannot read, which fails the row.
  static constexpr std::string_view kSqlDecayHead =
      "WITH per_trace AS (SELECT trace_id, MIN(ts) AS started_at, " QUARN_SQ_COHERENCE " AS coherence_passed "
      QUARN_SQ_AGENT_EVENTS;
  static constexpr std::string_view kSqlDecayTail =
      " GROUP BY trace_id) SELECT (CAST(strftime('%s', started_at) AS INTEGER) / ?4) * ?4 AS bucket_epoch, "
      "COUNT(*) AS trace_count, SUM(CASE WHEN coherence_passed = 1 THEN 1 ELSE 0 END) AS coherence_passed_count "
      "FROM per_trace GROUP BY bucket_epoch ORDER BY bucket_epoch ASC";

#undef QUARN_SQ_TRUE
#undef QUARN_SQ_FALSE
#undef QUARN_SQ_COHERENCE
#undef QUARN_SQ_AGENT_EVENTS

  // Each agent's newest visible event is found by a backward walk of its (agent_id_hash, ts) range.
  static constexpr std::string_view kSqlWatermarkHead =
      "SELECT MAX(w) AS w FROM (SELECT (SELECT ts FROM trace_events WHERE agent_id_hash = j.value AND ";
  static constexpr std::string_view kSqlWatermarkTail = " ORDER BY ts DESC LIMIT 1) AS w FROM json_each(?1) AS j)";

  // ---- the rollup ------------------------------------------------------------------------------

#define QUARN_SQ_TRUE(M) "(json_type(te.payload, '$." M "') IN ('true', 'integer', 'real') AND json_extract(te.payload, '$." M "') = 1)"
#define QUARN_SQ_FALSE(M) "(json_type(te.payload, '$." M "') IN ('false', 'integer', 'real') AND json_extract(te.payload, '$." M "') = 0)"
#define QUARN_SQ_IS_NUMBER(M) "json_type(te.payload, '$." M "') IN ('integer', 'real')"
#define QUARN_SQ_MEAN(M) "AVG(CASE WHEN " QUARN_SQ_IS_NUMBER(M) " THEN json_extract(te.payload, '$." M "') END)"
#define QUARN_SQ_HAS(M) "MAX(CASE WHEN " QUARN_SQ_IS_NUMBER(M) " THEN 1 ELSE 0 END)"
#define QUARN_SQ_FAIL(M) "MAX(CASE WHEN te.event_type = 'CONSCIENCE_RESULT' AND " QUARN_SQ_FALSE(M) " THEN 1 ELSE 0 END)"

  static constexpr std::string_view kSqlRollupProbe =
      "SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'table' AND name = 'trace_events_factor_rollup_1h'";
  static constexpr std::string_view kSqlRollupMark = "SELECT last_refreshed_ts FROM trace_events_factor_rollup_meta WHERE id = 1";

  // Groups by the coalesced domain and target, as they are stored, so that NULL and '' of one hour
  // are one group (two would meet one key twice, the second overwriting the first's counters).
  // The bucket is written in the `ts` form, so it compares with the window bounds as text in time
  // order. kRollupSince follows as the lower bound, or nothing on the first refresh.
  static constexpr std::string_view kSqlRollupUpsertHead =
      "WITH per_trace AS (SELECT strftime('%Y-%m-%dT%H:00:00+00:00', te.ts) AS bucket_start, "
      "te.agent_id_hash AS agent_id_hash, COALESCE(te.deployment_domain, '') AS deployment_domain, "
      "te.cohort_scope AS cohort_scope, COALESCE(te.cohort_target_id, '') AS cohort_target_id, te.trace_id AS trace_id, "
      QUARN_SQ_MEAN("csdma_plausibility_score") " AS csdma_val, " QUARN_SQ_MEAN("idma_k_eff") " AS k_eff_val, "
      QUARN_SQ_MEAN("idma_correlation_risk") " AS corr_val, "
      "MAX(CASE WHEN te.event_type = 'CONSCIENCE_RESULT' AND " QUARN_SQ_TRUE("action_was_overridden") " THEN 1 ELSE 0 END) AS overridden, "
      "MAX(CASE WHEN " QUARN_SQ_TRUE("idma_fragility_flag") " THEN 1 ELSE 0 END) AS fragile, "
      QUARN_SQ_FAIL("conscience_passed") " AS conscience_fail, " QUARN_SQ_FAIL("entropy_passed") " AS entropy_fail, "
      QUARN_SQ_FAIL("coherence_passed") " AS coherence_fail, "
      QUARN_SQ_FAIL("optimization_veto_passed") " AS optimization_veto_fail, "
      QUARN_SQ_FAIL("epistemic_humility_passed") " AS epistemic_humility_fail, "
      "MAX(CASE WHEN te.audit_sequence_number IS NOT NULL THEN 1 ELSE 0 END) AS has_audit_seq, "
      "MAX(CASE WHEN te.audit_signature IS NOT NULL THEN 1 ELSE 0 END) AS has_audit_sig, "
      QUARN_SQ_HAS("csdma_plausibility_score") " AS has_csdma, " QUARN_SQ_HAS("idma_k_eff") " AS has_k_eff, "
      QUARN_SQ_HAS("idma_correlation_risk") " AS has_corr "
      "FROM trace_events te WHERE te.cohort_scope NOT IN ('self', 'family') AND te.agent_id_hash IS NOT NULL";
  static constexpr std::string_view kSqlRollupUpsertTail =
      " GROUP BY 1, 2, 3, 4, 5, 6) "
      "INSERT INTO trace_events_factor_rollup_1h " QUARN_SCORING_ROLLUP_COLUMNS
      "SELECT bucket_start, agent_id_hash, deployment_domain, cohort_scope, cohort_target_id, COUNT(*), "
      "COALESCE(SUM(csdma_val), 0), SUM(has_csdma), COALESCE(SUM(k_eff_val), 0), SUM(has_k_eff), "
      "COALESCE(SUM(corr_val), 0), SUM(has_corr), SUM(overridden), SUM(fragile), SUM(conscience_fail), "
      "SUM(entropy_fail), SUM(coherence_fail), SUM(optimization_veto_fail), SUM(epistemic_humility_fail), "
      "SUM(has_audit_seq), SUM(has_audit_sig) FROM per_trace WHERE true "
      "GROUP BY bucket_start, agent_id_hash, deployment_domain, cohort_scope, cohort_target_id "
      QUARN_SCORING_ROLLUP_CONFLICT;

#undef QUARN_SQ_TRUE
#undef QUARN_SQ_FALSE
#undef QUARN_SQ_IS_NUMBER
#undef QUARN_SQ_MEAN
#undef QUARN_SQ_HAS
#undef QUARN_SQ_FAIL

  // The mark moves to the newest event of the whole table, and stays as it was (NULL at first) over
  // an empty one; a missing row is made again.
  static constexpr std::string_view kSqlRollupMarkAdvance =
      "INSERT INTO trace_events_factor_rollup_meta (id, last_refreshed_ts) VALUES (1, (SELECT MAX(ts) FROM trace_events)) "
      "ON CONFLICT (id) DO UPDATE SET last_refreshed_ts = COALESCE(excluded.last_refreshed_ts, "
      "trace_events_factor_rollup_meta.last_refreshed_ts)";

  static constexpr std::string_view kSqlRollupReadHead =
      "SELECT agent_id_hash, SUM(trace_count) AS trace_count, SUM(override_trace_count) AS override_trace_count, "
      "SUM(audit_seq_trace_count) AS audit_seq_trace_count, SUM(audit_sig_trace_count) AS audit_sig_trace_count "
      "FROM trace_events_factor_rollup_1h WHERE agent_id_hash IN (SELECT value FROM json_each(?1)) "
      "AND bucket_start >= ?2 AND bucket_start < ?3 AND ";
  static constexpr std::string_view kSqlRollupReadTail = " GROUP BY agent_id_hash";

  static constexpr std::string_view kRollupSince = " AND te.ts >= ?1";

  static Result<Session, errors::ReadError> open(Backend& b, std::string_view op) { return Session::lock(b, op); }
  static constexpr const store::StepNames& steps(const bodies::Steps& s) { return s.sqlite; }

  // Window bounds in the stored `ts` text form, so text order is time order.
  static store::SqlValue text(std::string_view v) { return std::string(v); }
  static store::SqlValue time(UtcTime t) { return format_trace_ts(t); }
  static store::SqlValue int8(std::int64_t n) { return n; }

  // A list of texts as one JSON array argument, read back by json_each.
  static store::SqlValue text_list(std::span<const std::string> items) {
    std::string list = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) list += ',';
      json::write_string(list, items[i]);
    }
    list += ']';
    return list;
  }

  static ScopeCondition scope(const Scope& scope, std::size_t already_bound) {
    return bind_read_scope_sqlite(scope, "cohort_target_id", already_bound);
  }

  // IMMEDIATE: the write lock is taken before the mark is read, so two processes never fold from
  // one mark and move it twice.
  template <class F>
  static auto refresh_scope(Session& s, F&& fn) {
    return s.transaction("rollup refresh begin", "rollup refresh commit", std::forward<F>(fn),
                         store::SqliteTxMode::Immediate);
  }
  // BEGIN IMMEDIATE has made this connection the only writer.
  static Result<bool, errors::ReadError> refresh_lock(Session&) { return true; }

  // A stored time must read: one that does not fails the row, it never stands for the current time.
  static Result<UtcTime, RowError> time_at(const Row& row, int column) {
    auto text = row.text_view(column);
    if (!text) return fail(std::move(text.error()));
    auto t = parse_stored_time(*text);
    if (!t) return fail(RowError::make(SQLITE_MISMATCH, std::move(t.error())));
    return *t;
  }

  // The watermark: the newest time, or none (NULL) when no agent has a visible event.
  static Result<std::optional<UtcTime>, RowError> decode_mark(const Row& row) {
    if (row.is_null(0)) return std::optional<UtcTime>{};
    auto t = time_at(row, 0);
    if (!t) return fail(std::move(t.error()));
    return std::optional<UtcTime>(*t);
  }

  // The count of rollup tables in the catalog.
  static Result<bool, RowError> decode_present(const Row& row) {
    auto n = row.i64(0);
    if (!n) return fail(std::move(n.error()));
    return *n > 0;
  }
};

template class Store<engine::SqliteDialect>;

}  // namespace quarn::aggregates::scoring
