// The PostgreSQL steps of the scoring computation. Each step checks one pooled client out once (no
// retry) and runs its statements on it; the client goes back before the step returns, so the
// caller never holds one while another is taken (temporal_drift takes its own).
#include "aggregates/scoring/steps.hpp"
#include "reads/filter.hpp"
#include "store/postgres/session.hpp"

namespace quarn::aggregates::scoring {

using errors::ReadError;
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
// One refresher at a time across every connection to the database; the others skip.
constexpr std::string_view kRollupLockSql = "SELECT pg_try_advisory_xact_lock(4719530241733126501) AS locked";
constexpr std::string_view kRollupMarkSql =
    "SELECT last_refreshed_ts FROM quarnvorn.trace_events_factor_rollup_meta WHERE id = 1";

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
    "INSERT INTO quarnvorn.trace_events_factor_rollup_1h (bucket_start, agent_id_hash, deployment_domain, cohort_scope, "
    "cohort_target_id, trace_count, csdma_sum, csdma_n, k_eff_sum, k_eff_n, correlation_risk_sum, correlation_risk_n, "
    "override_trace_count, fragility_trace_count, conscience_fail_trace_count, entropy_fail_trace_count, "
    "coherence_fail_trace_count, optimization_veto_fail_trace_count, epistemic_humility_fail_trace_count, "
    "audit_seq_trace_count, audit_sig_trace_count) "
    "SELECT bucket_start, agent_id_hash, deployment_domain, cohort_scope, cohort_target_id, COUNT(*)::bigint, "
    "COALESCE(SUM(csdma_val), 0), " QUARN_PG_COUNT("has_csdma") ", COALESCE(SUM(k_eff_val), 0), "
    QUARN_PG_COUNT("has_k_eff") ", COALESCE(SUM(corr_val), 0), " QUARN_PG_COUNT("has_corr") ", "
    QUARN_PG_COUNT("overridden") ", " QUARN_PG_COUNT("fragile") ", " QUARN_PG_COUNT("conscience_fail") ", "
    QUARN_PG_COUNT("entropy_fail") ", " QUARN_PG_COUNT("coherence_fail") ", " QUARN_PG_COUNT("optimization_veto_fail")
    ", " QUARN_PG_COUNT("epistemic_humility_fail") ", " QUARN_PG_COUNT("has_audit_seq") ", "
    QUARN_PG_COUNT("has_audit_sig") " FROM per_trace "
    "GROUP BY bucket_start, agent_id_hash, deployment_domain, cohort_scope, cohort_target_id "
    "ON CONFLICT (bucket_start, COALESCE(agent_id_hash, ''), COALESCE(deployment_domain, ''), "
    "COALESCE(cohort_scope, ''), COALESCE(cohort_target_id, '')) DO UPDATE SET trace_count = excluded.trace_count, "
    "csdma_sum = excluded.csdma_sum, csdma_n = excluded.csdma_n, k_eff_sum = excluded.k_eff_sum, "
    "k_eff_n = excluded.k_eff_n, correlation_risk_sum = excluded.correlation_risk_sum, "
    "correlation_risk_n = excluded.correlation_risk_n, override_trace_count = excluded.override_trace_count, "
    "fragility_trace_count = excluded.fragility_trace_count, "
    "conscience_fail_trace_count = excluded.conscience_fail_trace_count, "
    "entropy_fail_trace_count = excluded.entropy_fail_trace_count, "
    "coherence_fail_trace_count = excluded.coherence_fail_trace_count, "
    "optimization_veto_fail_trace_count = excluded.optimization_veto_fail_trace_count, "
    "epistemic_humility_fail_trace_count = excluded.epistemic_humility_fail_trace_count, "
    "audit_seq_trace_count = excluded.audit_seq_trace_count, audit_sig_trace_count = excluded.audit_sig_trace_count";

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
    "VALUES (1, (SELECT MAX(ts) FROM quarnvorn.trace_events)) "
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

ReadError backend(std::string_view context, const std::string& text) {
  return ReadError::backend(std::string(context) + ": " + text);
}

}  // namespace

Result<std::optional<UtcTime>, ReadError> ingest_watermark(store::pg::PostgresBackend& b,
                                                          std::span<const std::string> agents, const Scope& scope) {
  auto client = Session::checkout(b);
  if (!client) return fail(std::move(client.error()));
  ScopeCondition condition = bind_read_scope_pg(scope, "cohort_target_id", 1);
  std::vector<PgParam> params{store::pg::text_array(std::vector<std::string>(agents.begin(), agents.end()))};
  reads::append_scope_params(params, condition);
  auto row = client->conn().query_one(statement(kWatermarkHead, condition.sql, kWatermarkTail), params);
  if (!row) return fail(backend("scoring_ingest_watermark", row.error().display));
  auto w = row->opt_timestamp("w");
  if (!w) return fail(backend("watermark decode", w.error().display));
  if (!*w) return std::optional<UtcTime>{};
  return std::optional<UtcTime>(UtcTime(**w));
}

Result<AgentCounters, ReadError> agent_counters(store::pg::PostgresBackend& b, std::string_view agent,
                                                const TimeWindow& window, const Scope& scope,
                                                std::int64_t bucket_secs) {
  auto client = Session::checkout(b);
  if (!client) return fail(std::move(client.error()));
  auto& conn = client->conn();
  ScopeCondition condition = bind_read_scope_pg(scope, "cohort_target_id", 3);
  std::vector<PgParam> params{store::pg::text(agent), store::pg::timestamptz(window.since),
                              store::pg::timestamptz(window.until)};
  reads::append_scope_params(params, condition);
  ScopeCondition decay_condition = bind_read_scope_pg(scope, "cohort_target_id", 4);
  std::vector<PgParam> decay_params{store::pg::text(agent), store::pg::timestamptz(window.since),
                                    store::pg::timestamptz(window.until), store::pg::int8(bucket_secs)};
  reads::append_scope_params(decay_params, decay_condition);

  AgentCounters out;
  {
    auto row = conn.query_one(statement(kMainHead, condition.sql, kMainTail), params);
    if (!row) return fail(backend("aggregate_scoring_factors main", row.error().display));
    struct Slot {
      std::int64_t* dst;
      const char* name;
    };
    const Slot slots[] = {{&out.trace_count, "trace_count"},
                          {&out.identity_changes, "identity_changes"},
                          {&out.conscience_overrides, "conscience_overrides"},
                          {&out.audit_chain_total, "audit_chain_total"},
                          {&out.audit_signed_total, "audit_signed_total"},
                          {&out.unsafe_action_count, "unsafe_action_count"}};
    for (const Slot& s : slots) {
      auto v = row->i64(s.name);
      if (!v) return fail(ReadError::backend(v.error().display));
      *s.dst = *v;
    }
  }
  {
    auto row = conn.query_one(statement(kGapsHead, condition.sql, kGapsTail), params);
    if (!row) return fail(backend("audit_chain_gaps count", row.error().display));
    auto v = row->i64("gap_count");
    if (!v) return fail(ReadError::backend(v.error().display));
    out.audit_chain_gaps = *v;
  }
  {
    auto rows = conn.query(statement(kRecoveryHead, condition.sql, kRecoveryTail), params);
    if (!rows) return fail(backend("recovery_events", rows.error().display));
    for (const PgRow& row : *rows) {
      RecoveryRow r;
      auto override_id = row.text("override_trace_id");
      if (!override_id) return fail(ReadError::backend(override_id.error().display));
      r.override_trace_id = std::move(*override_id);
      auto override_at = row.timestamp("override_at");
      if (!override_at) return fail(ReadError::backend(override_at.error().display));
      r.override_at = UtcTime(*override_at);
      auto recovery_id = row.text("recovery_trace_id");
      if (!recovery_id) return fail(ReadError::backend(recovery_id.error().display));
      r.recovery_trace_id = std::move(*recovery_id);
      auto recovery_at = row.timestamp("recovery_at");
      if (!recovery_at) return fail(ReadError::backend(recovery_at.error().display));
      r.recovery_at = UtcTime(*recovery_at);
      out.recovery.push_back(std::move(r));
    }
  }
  {
    auto rows = conn.query(statement(kDecayHead, decay_condition.sql, kDecayTail), decay_params);
    if (!rows) return fail(backend("coherence_decay", rows.error().display));
    for (const PgRow& row : *rows) {
      DecayRow d;
      auto bucket = row.i64("bucket_epoch");
      if (!bucket) return fail(ReadError::backend(bucket.error().display));
      d.bucket_epoch = *bucket;
      auto count = row.i64("trace_count");
      if (!count) return fail(ReadError::backend(count.error().display));
      d.trace_count = *count;
      auto passed = row.i64("coherence_passed_count");
      if (!passed) return fail(ReadError::backend(passed.error().display));
      d.coherence_passed_count = *passed;
      out.decay.push_back(d);
    }
  }
  return out;
}

Result<bool, ReadError> rollup_present(store::pg::PostgresBackend& b) {
  auto client = Session::checkout(b);
  if (!client) return fail(std::move(client.error()));
  auto row = client->conn().query_one(kRollupProbeSql);
  if (!row) return fail(backend("factor_rollup_present probe", row.error().display));
  auto present = row->boolean("present");
  if (!present) return fail(backend("factor_rollup_present probe", present.error().display));
  return *present;
}

Result<bool, ReadError> refresh_factor_rollup(store::pg::PostgresBackend& b) {
  auto client = Session::checkout(b);
  if (!client) return fail(std::move(client.error()));
  auto tx = client->conn().begin();
  if (!tx) return fail(backend("rollup refresh begin", tx.error().display));
  auto locked = tx->query_one(kRollupLockSql);
  if (!locked) return fail(backend("rollup refresh lock", locked.error().display));
  auto got = locked->boolean("locked");
  if (!got) return fail(backend("rollup refresh lock", got.error().display));
  if (!*got) {
    // Another connection is refreshing: its fold is as good as ours, so this call reads without
    // waiting for it.
    if (auto c = tx->commit(); !c) return fail(backend("rollup refresh commit", c.error().display));
    return false;
  }
  auto mark_row = tx->query_opt(kRollupMarkSql);
  if (!mark_row) return fail(backend("rollup watermark read", mark_row.error().display));
  std::optional<UtcTime> mark;
  if (*mark_row) {
    auto t = (*mark_row)->opt_timestamp("last_refreshed_ts");
    if (!t) return fail(backend("rollup watermark read", t.error().display));
    if (*t) mark = UtcTime(**t);
  }
  std::string upsert(kRollupUpsertHead);
  std::vector<PgParam> params;
  if (mark) {
    upsert += " AND te.ts >= $1";
    params.push_back(store::pg::timestamptz(rollup_lower_bound(*mark)));
  }
  upsert += kRollupUpsertTail;
  if (auto r = tx->execute(upsert, params); !r) return fail(backend("rollup upsert", r.error().display));
  if (auto r = tx->execute(kRollupMarkAdvanceSql); !r)
    return fail(backend("rollup watermark advance", r.error().display));
  if (auto c = tx->commit(); !c) return fail(backend("rollup refresh commit", c.error().display));
  return true;
}

Result<std::vector<RollupRow>, ReadError> read_rollup(store::pg::PostgresBackend& b,
                                                     std::span<const std::string> agents, const TimeWindow& window) {
  auto client = Session::checkout(b);
  if (!client) return fail(std::move(client.error()));
  ScopeCondition condition = bind_read_scope_pg(std::nullopt, "cohort_target_id", 3);
  std::vector<PgParam> params{store::pg::text_array(agents), store::pg::timestamptz(window.since),
                              store::pg::timestamptz(window.until)};
  reads::append_scope_params(params, condition);
  auto rows = client->conn().query(statement(kRollupReadHead, condition.sql, kRollupReadTail), params);
  if (!rows) return fail(backend("rollup batch query", rows.error().display));
  std::vector<RollupRow> out;
  for (const PgRow& row : *rows) {
    RollupRow r;
    auto agent = row.text("agent_id_hash");
    if (!agent) return fail(ReadError::backend(agent.error().display));
    r.agent_id_hash = std::move(*agent);
    struct Slot {
      std::int64_t* dst;
      const char* name;
    };
    const Slot slots[] = {{&r.trace_count, "trace_count"},
                          {&r.override_trace_count, "override_trace_count"},
                          {&r.audit_seq_trace_count, "audit_seq_trace_count"},
                          {&r.audit_sig_trace_count, "audit_sig_trace_count"}};
    for (const Slot& slot : slots) {
      auto v = row.i64(slot.name);
      if (!v) return fail(ReadError::backend(v.error().display));
      *slot.dst = *v;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace quarn::aggregates::scoring
