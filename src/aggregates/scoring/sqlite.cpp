// The SQLite steps of the scoring computation. Each step runs on a session of its own, which holds
// the connection's lock for the step's statements only (never across the cache or temporal_drift)
// and gives it back before the step returns.
#include "aggregates/scoring/rows.hpp"
#include "json/writer.hpp"
#include "reads/filter.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::aggregates::scoring {

using errors::ReadError;
using store::SqlValue;
using store::SqliteError;
using store::SqliteRow;
using Session = store::SqliteSession<ReadError>;

namespace {

// A member that holds JSON true or the number 1 / JSON false or 0.
#define QUARN_SQ_TRUE(M) "(json_type(payload, '$." M "') IN ('true', 'integer', 'real') AND json_extract(payload, '$." M "') = 1)"
#define QUARN_SQ_FALSE(M) "(json_type(payload, '$." M "') IN ('false', 'integer', 'real') AND json_extract(payload, '$." M "') = 0)"
// A trace's coherence verdict: the least of its CONSCIENCE_RESULT verdicts, those without one
// ignored, every other event a pass.
#define QUARN_SQ_COHERENCE                                                                               \
  "MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN (CASE WHEN " QUARN_SQ_TRUE("coherence_passed") \
  " THEN 1 WHEN " QUARN_SQ_FALSE("coherence_passed") " THEN 0 END) ELSE 1 END)"
#define QUARN_SQ_AGENT_EVENTS "FROM trace_events WHERE agent_id_hash = ?1 AND ts >= ?2 AND ts < ?3 AND "

constexpr std::string_view kMainHead =
    "WITH per_trace AS (SELECT trace_id, MIN(agent_name) AS agent_name, "
    "MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND " QUARN_SQ_TRUE("action_was_overridden") " THEN 1 ELSE 0 END) AS was_overridden, "
    "MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND " QUARN_SQ_FALSE("conscience_passed") " THEN 1 ELSE 0 END) AS conscience_failed, "
    "MAX(CASE WHEN event_type = 'ACTION_RESULT' AND " QUARN_SQ_TRUE("success") " THEN 1 ELSE 0 END) AS action_succeeded, "
    "MAX(CASE WHEN audit_sequence_number IS NOT NULL THEN 1 ELSE 0 END) AS has_audit_seq, "
    "MAX(CASE WHEN audit_signature IS NOT NULL THEN 1 ELSE 0 END) AS has_audit_sig " QUARN_SQ_AGENT_EVENTS;
constexpr std::string_view kMainTail =
    " GROUP BY trace_id) SELECT COUNT(*) AS trace_count, MAX(COUNT(DISTINCT agent_name) - 1, 0) AS identity_changes, "
    "COALESCE(SUM(was_overridden), 0) AS conscience_overrides, COALESCE(SUM(has_audit_seq), 0) AS audit_chain_total, "
    "COALESCE(SUM(has_audit_sig), 0) AS audit_signed_total, "
    "COALESCE(SUM(CASE WHEN conscience_failed = 1 AND action_succeeded = 1 THEN 1 ELSE 0 END), 0) AS unsafe_action_count "
    "FROM per_trace";

constexpr std::string_view kGapsHead =
    "WITH ordered AS (SELECT audit_sequence_number AS seq, LAG(audit_sequence_number) OVER w AS prev_seq "
    QUARN_SQ_AGENT_EVENTS;
constexpr std::string_view kGapsTail =
    " AND audit_sequence_number IS NOT NULL WINDOW w AS (ORDER BY audit_sequence_number)) "
    "SELECT COUNT(*) AS gap_count FROM ordered WHERE prev_seq IS NOT NULL AND seq > prev_seq + 1";

// Traces in start order, ties by trace id, so the pairs are the same on both backends.
constexpr std::string_view kRecoveryHead =
    "WITH per_trace AS (SELECT trace_id, MIN(ts) AS started_at, MAX(ts) AS completed_at, "
    "MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' AND " QUARN_SQ_TRUE("action_was_overridden") " THEN 1 ELSE 0 END) AS was_overridden, "
    QUARN_SQ_COHERENCE " AS coherence_passed " QUARN_SQ_AGENT_EVENTS;
constexpr std::string_view kRecoveryTail =
    " GROUP BY trace_id), ordered AS (SELECT trace_id, started_at, completed_at, was_overridden, "
    "LEAD(trace_id) OVER w AS next_trace_id, LEAD(started_at) OVER w AS next_started_at, "
    "LEAD(coherence_passed) OVER w AS next_coherence_passed FROM per_trace WINDOW w AS (ORDER BY started_at, trace_id)) "
    "SELECT trace_id AS override_trace_id, completed_at AS override_at, next_trace_id AS recovery_trace_id, "
    "next_started_at AS recovery_at FROM ordered WHERE was_overridden = 1 AND next_trace_id IS NOT NULL AND "
    "next_coherence_passed = 1 ORDER BY override_at DESC, override_trace_id DESC LIMIT 50";

// The bucket width is bound (?4); strftime gives NULL for a start it cannot read, which fails the row.
constexpr std::string_view kDecayHead =
    "WITH per_trace AS (SELECT trace_id, MIN(ts) AS started_at, " QUARN_SQ_COHERENCE " AS coherence_passed "
    QUARN_SQ_AGENT_EVENTS;
constexpr std::string_view kDecayTail =
    " GROUP BY trace_id) SELECT (CAST(strftime('%s', started_at) AS INTEGER) / ?4) * ?4 AS bucket_epoch, "
    "COUNT(*) AS trace_count, SUM(CASE WHEN coherence_passed = 1 THEN 1 ELSE 0 END) AS coherence_passed_count "
    "FROM per_trace GROUP BY bucket_epoch ORDER BY bucket_epoch ASC";

#undef QUARN_SQ_TRUE
#undef QUARN_SQ_FALSE
#undef QUARN_SQ_COHERENCE
#undef QUARN_SQ_AGENT_EVENTS

// Each agent's newest visible event is found by a backward walk of its (agent_id_hash, ts) range.
constexpr std::string_view kWatermarkHead =
    "SELECT MAX(w) AS w FROM (SELECT (SELECT ts FROM trace_events WHERE agent_id_hash = j.value AND ";
constexpr std::string_view kWatermarkTail = " ORDER BY ts DESC LIMIT 1) AS w FROM json_each(?1) AS j)";

// ---- the rollup ------------------------------------------------------------------------------

#define QUARN_SQ_TRUE(M) "(json_type(te.payload, '$." M "') IN ('true', 'integer', 'real') AND json_extract(te.payload, '$." M "') = 1)"
#define QUARN_SQ_FALSE(M) "(json_type(te.payload, '$." M "') IN ('false', 'integer', 'real') AND json_extract(te.payload, '$." M "') = 0)"
#define QUARN_SQ_IS_NUMBER(M) "json_type(te.payload, '$." M "') IN ('integer', 'real')"
#define QUARN_SQ_MEAN(M) "AVG(CASE WHEN " QUARN_SQ_IS_NUMBER(M) " THEN json_extract(te.payload, '$." M "') END)"
#define QUARN_SQ_HAS(M) "MAX(CASE WHEN " QUARN_SQ_IS_NUMBER(M) " THEN 1 ELSE 0 END)"
#define QUARN_SQ_FAIL(M) "MAX(CASE WHEN te.event_type = 'CONSCIENCE_RESULT' AND " QUARN_SQ_FALSE(M) " THEN 1 ELSE 0 END)"

constexpr std::string_view kRollupProbeSql =
    "SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'table' AND name = 'trace_events_factor_rollup_1h'";
constexpr std::string_view kRollupMarkSql = "SELECT last_refreshed_ts FROM trace_events_factor_rollup_meta WHERE id = 1";

// Groups by the coalesced domain and target, as they are stored, so that NULL and '' of one hour
// are one group (two would meet one key twice, the second overwriting the first's counters).
// The bucket is written in the `ts` form, so it compares with the window bounds as text in time
// order. "{}" is the lower bound's condition, or nothing on the first refresh.
constexpr std::string_view kRollupUpsertHead =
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
constexpr std::string_view kRollupUpsertTail =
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
constexpr std::string_view kRollupMarkAdvanceSql =
    "INSERT INTO trace_events_factor_rollup_meta (id, last_refreshed_ts) VALUES (1, (SELECT MAX(ts) FROM trace_events)) "
    "ON CONFLICT (id) DO UPDATE SET last_refreshed_ts = COALESCE(excluded.last_refreshed_ts, "
    "trace_events_factor_rollup_meta.last_refreshed_ts)";

constexpr std::string_view kRollupReadHead =
    "SELECT agent_id_hash, SUM(trace_count) AS trace_count, SUM(override_trace_count) AS override_trace_count, "
    "SUM(audit_seq_trace_count) AS audit_seq_trace_count, SUM(audit_sig_trace_count) AS audit_sig_trace_count "
    "FROM trace_events_factor_rollup_1h WHERE agent_id_hash IN (SELECT value FROM json_each(?1)) "
    "AND bucket_start >= ?2 AND bucket_start < ?3 AND ";
constexpr std::string_view kRollupReadTail = " GROUP BY agent_id_hash";

std::string json_text_list(std::span<const std::string> items) {
  std::string list = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) list += ',';
    json::write_string(list, items[i]);
  }
  list += ']';
  return list;
}

std::string statement(std::string_view head, std::string_view scope, std::string_view tail) {
  std::string sql(head);
  sql += scope;
  sql += tail;
  return sql;
}

// A stored time must read: one that does not fails the row, it never stands for the current time.
Result<UtcTime, SqliteError> time_at(const SqliteRow& row, int column) {
  auto text = row.text_view(column);
  if (!text) return fail(std::move(text.error()));
  auto t = parse_stored_time(*text);
  if (!t) return fail(SqliteError::make(SQLITE_MISMATCH, std::move(t.error())));
  return *t;
}

// The watermark: the newest time, or none (NULL) when no agent has a visible event.
Result<std::optional<UtcTime>, SqliteError> decode_mark(const SqliteRow& row) {
  if (row.is_null(0)) return std::optional<UtcTime>{};
  auto t = time_at(row, 0);
  if (!t) return fail(std::move(t.error()));
  return std::optional<UtcTime>(*t);
}

Result<RecoveryRow, SqliteError> decode_recovery(const SqliteRow& row) { return recovery_row(row, time_at); }

}  // namespace

Result<std::optional<UtcTime>, ReadError> ingest_watermark(store::SqliteBackend& b,
                                                          std::span<const std::string> agents, const Scope& scope) {
  constexpr std::string_view kOp = "scoring_ingest_watermark";
  ScopeCondition condition = bind_read_scope_sqlite(scope, "cohort_target_id", 1);
  std::vector<SqlValue> params{json_text_list(agents)};
  reads::append_scope_params(params, condition);
  auto session = Session::lock(b, kOp);
  if (!session) return fail(std::move(session.error()));
  return session->required(kOp, statement(kWatermarkHead, condition.sql, kWatermarkTail), decode_mark, params);
}

Result<AgentCounters, ReadError> agent_counters(store::SqliteBackend& b, std::string_view agent,
                                                const TimeWindow& window, const Scope& scope,
                                                std::int64_t bucket_secs) {
  ScopeCondition condition = bind_read_scope_sqlite(scope, "cohort_target_id", 3);
  std::vector<SqlValue> params{std::string(agent), format_trace_ts(window.since), format_trace_ts(window.until)};
  reads::append_scope_params(params, condition);
  ScopeCondition decay_condition = bind_read_scope_sqlite(scope, "cohort_target_id", 4);
  std::vector<SqlValue> decay_params{std::string(agent), format_trace_ts(window.since),
                                     format_trace_ts(window.until), bucket_secs};
  reads::append_scope_params(decay_params, decay_condition);
  const CounterStatements statements{statement(kMainHead, condition.sql, kMainTail),
                                     statement(kGapsHead, condition.sql, kGapsTail),
                                     statement(kRecoveryHead, condition.sql, kRecoveryTail),
                                     statement(kDecayHead, decay_condition.sql, kDecayTail)};
  auto session = Session::lock(b, kOpCountersMain);
  if (!session) return fail(std::move(session.error()));
  return read_counters(*session, statements, params, decay_params, decode_recovery);
}

Result<bool, ReadError> rollup_present(store::SqliteBackend& b) {
  constexpr std::string_view kOp = "factor_rollup_present probe";
  auto session = Session::lock(b, kOp);
  if (!session) return fail(std::move(session.error()));
  auto n = session->required(kOp, kRollupProbeSql, [](const SqliteRow& row) { return row.i64(0); });
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

Result<bool, ReadError> refresh_factor_rollup(store::SqliteBackend& b) {
  auto session = Session::lock(b, "rollup refresh begin");
  if (!session) return fail(std::move(session.error()));
  // IMMEDIATE: the write lock is taken before the mark is read, so two processes never fold from
  // one mark and move it twice.
  return session->transaction("rollup refresh begin", "rollup refresh commit", [](Session& s) -> Result<bool, ReadError> {
    auto mark = s.one("rollup watermark read", kRollupMarkSql, decode_mark);
    if (!mark) return fail(std::move(mark.error()));
    std::string upsert(kRollupUpsertHead);
    std::vector<SqlValue> params;
    if (*mark && **mark) {
      upsert += " AND te.ts >= ?1";
      params.emplace_back(format_trace_ts(rollup_lower_bound(***mark)));
    }
    upsert += kRollupUpsertTail;
    if (auto r = s.exec("rollup upsert", upsert, params); !r) return fail(std::move(r.error()));
    if (auto r = s.exec("rollup watermark advance", kRollupMarkAdvanceSql); !r) return fail(std::move(r.error()));
    return true;
  }, store::SqliteTxMode::Immediate);
}

Result<std::vector<RollupRow>, ReadError> read_rollup(store::SqliteBackend& b, std::span<const std::string> agents,
                                                     const TimeWindow& window) {
  constexpr std::string_view kOp = "rollup batch";
  ScopeCondition condition = bind_read_scope_sqlite(std::nullopt, "cohort_target_id", 3);
  std::vector<SqlValue> params{json_text_list(agents), format_trace_ts(window.since), format_trace_ts(window.until)};
  reads::append_scope_params(params, condition);
  auto session = Session::lock(b, kOp);
  if (!session) return fail(std::move(session.error()));
  return session->all(kOp, statement(kRollupReadHead, condition.sql, kRollupReadTail), rollup_row<SqliteRow>, params);
}

}  // namespace quarn::aggregates::scoring
