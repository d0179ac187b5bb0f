// The SQLite bodies of the trace reads. Each takes the connection's lock once and holds it from its
// first statement to its last (the detail's three statements included), and gives it back before it
// returns. Statements come from the connection's cache. Columns are found by name once per
// statement; a row is decoded as it is stepped to, and the first failure ends the read.
//
// Stored times must read: a `ts` that is not RFC 3339 (or SQLite's own UTC form) fails the row
// with "datetime parse: {} (raw={})" instead of standing for the current time.
#include <limits>

#include "reads/bodies.hpp"
#include "reads/filter.hpp"
#include "reads/row_decoders.hpp"
#include "store/common/time.hpp"

namespace quarn::reads::sqlite_body {

using errors::ReadError;
using errors::StoreError;
using store::SqlValue;
using store::SqliteError;
using store::SqliteRow;
using store::SqliteStatement;

#define QUARN_TRY(dst, expr)                                  \
  do {                                                        \
    auto quarn_try_ = (expr);                                 \
    if (!quarn_try_) return fail(std::move(quarn_try_.error())); \
    dst = std::move(*quarn_try_);                             \
  } while (0)

namespace {

// ---- statements --------------------------------------------------------------------------------

// A count reads one covering index range: the agent's (agent_id_hash, time, trace_id, scope) range
// with an agent filter, else the (time, trace_id, scope) range, of the per-trace rows or, with a
// time window, of the events; named because, without statistics, the planner would rather read
// the trace ids in order through an index that leaves every row's scope to be fetched from the table.
constexpr std::string_view kCountRowsSql = "SELECT COUNT(DISTINCT trace_id) AS n FROM trace_summary_rows INDEXED BY ";
constexpr std::string_view kCountRowsByAgentIndex = "trace_summary_rows_agent_listing_order ";
constexpr std::string_view kCountRowsIndex = "trace_summary_rows_listing_order ";
constexpr std::string_view kCountEventsSql = "SELECT COUNT(DISTINCT trace_id) AS n FROM trace_events INDEXED BY ";
constexpr std::string_view kCountEventsByAgentIndex = "trace_events_agent_listing_order ";
constexpr std::string_view kCountEventsIndex = "trace_events_listing_order ";

std::string page_sql(bool by_agent) {
  std::string sql = "SELECT ";
  sql += kTraceEventColumns;
  sql += by_agent ? " FROM trace_events WHERE event_id > ?1 AND agent_id_hash = ?2 ORDER BY event_id ASC LIMIT ?3"
                  : " FROM trace_events WHERE event_id > ?1 ORDER BY event_id ASC LIMIT ?2";
  return sql;
}

// ---- failures ----------------------------------------------------------------------------------

ReadError backend(std::string_view context, const SqliteError& e) {
  std::string detail(context);
  detail += ": ";
  detail += e.message;
  return ReadError::backend(std::move(detail));
}

// A value the column holds but the record cannot take.
SqliteError conversion(const SqliteRow& row, int column, std::string_view message) {
  std::string text = "column " + std::to_string(column) + " (" + std::string(row.column_name(column)) + "): ";
  text += message;
  return SqliteError::make(SQLITE_MISMATCH, std::move(text));
}

// ---- column reads ------------------------------------------------------------------------------

Result<int, SqliteError> col(const SqliteStatement& s, std::string_view name) { return s.column_named(name); }

Result<UtcTime, SqliteError> read_time(const SqliteRow& row, int column) {
  auto text = row.text_view(column);
  if (!text) return fail(std::move(text.error()));
  auto t = parse_stored_time(*text);
  if (!t) return fail(conversion(row, column, t.error()));
  return *t;
}

Result<std::optional<UtcTime>, SqliteError> read_opt_time(const SqliteRow& row, int column) {
  if (row.is_null(column)) return std::optional<UtcTime>{};
  auto t = read_time(row, column);
  if (!t) return fail(std::move(t.error()));
  return std::optional<UtcTime>(*t);
}

Result<TraceLevel, SqliteError> read_level(const SqliteRow& row, int column) {
  auto text = row.text_view(column);
  if (!text) return fail(std::move(text.error()));
  auto level = verify::trace_level_from_str(*text);
  if (!level) return fail(conversion(row, column, "unknown trace_level: " + std::string(*text)));
  return *level;
}

Result<TraceEventType, SqliteError> read_event_type(const SqliteRow& row, int column, std::string_view what) {
  auto text = row.text_view(column);
  if (!text) return fail(std::move(text.error()));
  auto t = parse_event_type_strict(*text);
  if (!t) return fail(conversion(row, column, std::string(what) + ": " + std::string(*text)));
  return *t;
}

Result<std::uint32_t, SqliteError> read_u32(const SqliteRow& row, int column, std::string_view name) {
  auto v = row.i64(column);
  if (!v) return fail(std::move(v.error()));
  if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max())
    return fail(conversion(row, column, std::string(name) + " out of range: " + std::to_string(*v)));
  return static_cast<std::uint32_t>(*v);
}

// ---- event rows ----------------------------------------------------------------------------------

struct EventColumns {
  int event_id, trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, agent_name, agent_id_hash,
      cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, signature, signing_key_id,
      signature_verified, schema_version, pii_scrubbed, original_content_hash, scrub_signature, scrub_key_id,
      scrub_timestamp, agent_role, agent_template, deployment_domain, deployment_type, deployment_region,
      deployment_trust_mode, verification_source, cohort_scope, cohort_target_id, signature_ml_dsa_65,
      pubkey_ml_dsa_65, pqc_key_id;

  static Result<EventColumns, SqliteError> of(const SqliteStatement& s) {
    EventColumns c{};
    struct Slot {
      int* dst;
      std::string_view name;
    };
    const Slot slots[] = {
        {&c.event_id, "event_id"},
        {&c.trace_id, "trace_id"},
        {&c.thought_id, "thought_id"},
        {&c.task_id, "task_id"},
        {&c.step_point, "step_point"},
        {&c.event_type, "event_type"},
        {&c.attempt_index, "attempt_index"},
        {&c.ts, "ts"},
        {&c.agent_name, "agent_name"},
        {&c.agent_id_hash, "agent_id_hash"},
        {&c.cognitive_state, "cognitive_state"},
        {&c.trace_level, "trace_level"},
        {&c.payload, "payload"},
        {&c.cost_llm_calls, "cost_llm_calls"},
        {&c.cost_tokens, "cost_tokens"},
        {&c.cost_usd, "cost_usd"},
        {&c.signature, "signature"},
        {&c.signing_key_id, "signing_key_id"},
        {&c.signature_verified, "signature_verified"},
        {&c.schema_version, "schema_version"},
        {&c.pii_scrubbed, "pii_scrubbed"},
        {&c.original_content_hash, "original_content_hash"},
        {&c.scrub_signature, "scrub_signature"},
        {&c.scrub_key_id, "scrub_key_id"},
        {&c.scrub_timestamp, "scrub_timestamp"},
        {&c.agent_role, "agent_role"},
        {&c.agent_template, "agent_template"},
        {&c.deployment_domain, "deployment_domain"},
        {&c.deployment_type, "deployment_type"},
        {&c.deployment_region, "deployment_region"},
        {&c.deployment_trust_mode, "deployment_trust_mode"},
        {&c.verification_source, "verification_source"},
        {&c.cohort_scope, "cohort_scope"},
        {&c.cohort_target_id, "cohort_target_id"},
        {&c.signature_ml_dsa_65, "signature_ml_dsa_65"},
        {&c.pubkey_ml_dsa_65, "pubkey_ml_dsa_65"},
        {&c.pqc_key_id, "pqc_key_id"},
    };
    for (const auto& slot : slots) QUARN_TRY(*slot.dst, col(s, slot.name));
    return c;
  }
};

Result<TraceEventRow, SqliteError> decode_event(const SqliteRow& row, const EventColumns& c) {
  TraceEventRow e;
  QUARN_TRY(e.event_id, row.i64(c.event_id));
  QUARN_TRY(e.event_type, read_event_type(row, c.event_type, "unknown event_type"));
  QUARN_TRY(e.trace_level, read_level(row, c.trace_level));
  QUARN_TRY(e.attempt_index, read_u32(row, c.attempt_index, "attempt_index"));
  {
    std::string_view text;
    QUARN_TRY(text, row.text_view(c.payload));
    auto v = json::parse(text);
    if (!v) return fail(conversion(row, c.payload, v.error().message()));
    // A payload that is not an object reads as an empty one.
    if (auto* o = v->if_object()) e.payload = std::move(*o);
  }
  QUARN_TRY(e.ts, read_time(row, c.ts));
  QUARN_TRY(e.scrub_timestamp, read_opt_time(row, c.scrub_timestamp));
  QUARN_TRY(e.signature_verified, row.boolean(c.signature_verified));
  QUARN_TRY(e.pii_scrubbed, row.boolean(c.pii_scrubbed));
  {
    std::string_view text;
    QUARN_TRY(text, row.text_view(c.verification_source));
    auto v = parse_verification_source(text);
    if (!v) return fail(conversion(row, c.verification_source, "unknown verification_source: " + std::string(text)));
    e.verification_source = *v;
  }
  QUARN_TRY(e.trace_id, row.text(c.trace_id));
  QUARN_TRY(e.thought_id, row.text(c.thought_id));
  QUARN_TRY(e.task_id, row.opt_text(c.task_id));
  QUARN_TRY(e.step_point, row.opt_text(c.step_point));
  QUARN_TRY(e.agent_name, row.opt_text(c.agent_name));
  QUARN_TRY(e.agent_id_hash, row.text(c.agent_id_hash));
  QUARN_TRY(e.cognitive_state, row.opt_text(c.cognitive_state));
  QUARN_TRY(e.cost_llm_calls, row.opt_i32(c.cost_llm_calls));
  QUARN_TRY(e.cost_tokens, row.opt_i32(c.cost_tokens));
  QUARN_TRY(e.cost_usd, row.opt_f64(c.cost_usd));
  QUARN_TRY(e.signature, row.text(c.signature));
  QUARN_TRY(e.signing_key_id, row.text(c.signing_key_id));
  QUARN_TRY(e.schema_version, row.text(c.schema_version));
  QUARN_TRY(e.original_content_hash, row.opt_text(c.original_content_hash));
  QUARN_TRY(e.scrub_signature, row.opt_text(c.scrub_signature));
  QUARN_TRY(e.scrub_key_id, row.opt_text(c.scrub_key_id));
  QUARN_TRY(e.agent_role, row.opt_text(c.agent_role));
  QUARN_TRY(e.agent_template, row.opt_text(c.agent_template));
  QUARN_TRY(e.deployment_domain, row.opt_text(c.deployment_domain));
  QUARN_TRY(e.deployment_type, row.opt_text(c.deployment_type));
  QUARN_TRY(e.deployment_region, row.opt_text(c.deployment_region));
  QUARN_TRY(e.deployment_trust_mode, row.opt_text(c.deployment_trust_mode));
  QUARN_TRY(e.cohort_scope, row.text(c.cohort_scope));
  QUARN_TRY(e.cohort_target_id, row.opt_text(c.cohort_target_id));
  QUARN_TRY(e.signature_ml_dsa_65, row.opt_text(c.signature_ml_dsa_65));
  QUARN_TRY(e.pubkey_ml_dsa_65, row.opt_text(c.pubkey_ml_dsa_65));
  QUARN_TRY(e.pqc_key_id, row.opt_text(c.pqc_key_id));
  return e;
}

Result<std::optional<bool>, SqliteError> read_opt_flag(const SqliteRow& row, int column) {
  auto v = row.opt_i64(column);
  if (!v) return fail(std::move(v.error()));
  if (!*v) return std::optional<bool>{};
  return std::optional<bool>(**v != 0);
}

}  // namespace

// ---- summaries -----------------------------------------------------------------------------------

Result<SummaryColumns, SqliteError> SummaryColumns::of(const SqliteStatement& s) {
    SummaryColumns c{};
    int* dst[] = {&c.trace_id,
                  &c.thought_id,
                  &c.task_id,
                  &c.agent_id_hash,
                  &c.agent_name,
                  &c.agent_role,
                  &c.deployment_domain,
                  &c.deployment_type,
                  &c.started_at,
                  &c.completed_at,
                  &c.trace_level,
                  &c.schema_version,
                  &c.signature_verified,
                  &c.cognitive_state,
                  &c.thought_type,
                  &c.thought_depth,
                  &c.csdma_plausibility_score,
                  &c.dsdma_domain_alignment,
                  &c.dsdma_domain,
                  &c.idma_k_eff,
                  &c.idma_correlation_risk,
                  &c.idma_fragility_flag,
                  &c.idma_phase,
                  &c.conscience_passed,
                  &c.action_was_overridden,
                  &c.entropy_passed,
                  &c.coherence_passed,
                  &c.optimization_veto_passed,
                  &c.epistemic_humility_passed,
                  &c.selected_action,
                  &c.action_success,
                  &c.llm_calls,
                  &c.tokens_total,
                  &c.cost_usd};
    static constexpr std::string_view kNames[] = {
        "trace_id",          "thought_id",        "task_id",
        "agent_id_hash",     "agent_name",        "agent_role",
        "deployment_domain", "deployment_type",   "started_at",
        "completed_at",      "trace_level",       "schema_version",
        "signature_verified", "cognitive_state",  "thought_type",
        "thought_depth",     "csdma_plausibility_score", "dsdma_domain_alignment",
        "dsdma_domain",      "idma_k_eff",        "idma_correlation_risk",
        "idma_fragility_flag", "idma_phase",      "conscience_passed",
        "action_was_overridden", "entropy_passed", "coherence_passed",
        "optimization_veto_passed", "epistemic_humility_passed", "selected_action",
        "action_success",    "llm_calls",         "tokens_total",
        "cost_usd"};
    static_assert(std::size(kNames) == 34);
    for (std::size_t i = 0; i < std::size(kNames); ++i) QUARN_TRY(*dst[i], col(s, kNames[i]));
    return c;
}

Result<TraceSummary, SqliteError> decode_summary(const SqliteRow& row, const SummaryColumns& c) {
  TraceSummary s;
  QUARN_TRY(s.trace_level, read_level(row, c.trace_level));
  QUARN_TRY(s.started_at, read_time(row, c.started_at));
  QUARN_TRY(s.completed_at, read_time(row, c.completed_at));
  {
    std::optional<std::int64_t> v;
    QUARN_TRY(v, row.opt_i64(c.signature_verified));
    s.signature_verified = v && *v != 0;
  }
  QUARN_TRY(s.thought_depth, row.opt_i32(c.thought_depth));
  QUARN_TRY(s.trace_id, row.text(c.trace_id));
  QUARN_TRY(s.thought_id, row.text(c.thought_id));
  QUARN_TRY(s.task_id, row.opt_text(c.task_id));
  QUARN_TRY(s.agent_id_hash, row.text(c.agent_id_hash));
  QUARN_TRY(s.agent_name, row.opt_text(c.agent_name));
  QUARN_TRY(s.agent_role, row.opt_text(c.agent_role));
  QUARN_TRY(s.deployment_domain, row.opt_text(c.deployment_domain));
  QUARN_TRY(s.deployment_type, row.opt_text(c.deployment_type));
  QUARN_TRY(s.schema_version, row.text(c.schema_version));
  QUARN_TRY(s.cognitive_state, row.opt_text(c.cognitive_state));
  QUARN_TRY(s.thought_type, row.opt_text(c.thought_type));
  QUARN_TRY(s.csdma_plausibility_score, row.opt_f64(c.csdma_plausibility_score));
  QUARN_TRY(s.dsdma_domain_alignment, row.opt_f64(c.dsdma_domain_alignment));
  QUARN_TRY(s.dsdma_domain, row.opt_text(c.dsdma_domain));
  QUARN_TRY(s.idma_k_eff, row.opt_f64(c.idma_k_eff));
  QUARN_TRY(s.idma_correlation_risk, row.opt_f64(c.idma_correlation_risk));
  QUARN_TRY(s.idma_fragility_flag, read_opt_flag(row, c.idma_fragility_flag));
  QUARN_TRY(s.idma_phase, row.opt_text(c.idma_phase));
  QUARN_TRY(s.conscience_passed, read_opt_flag(row, c.conscience_passed));
  QUARN_TRY(s.action_was_overridden, read_opt_flag(row, c.action_was_overridden));
  QUARN_TRY(s.entropy_passed, read_opt_flag(row, c.entropy_passed));
  QUARN_TRY(s.coherence_passed, read_opt_flag(row, c.coherence_passed));
  QUARN_TRY(s.optimization_veto_passed, read_opt_flag(row, c.optimization_veto_passed));
  QUARN_TRY(s.epistemic_humility_passed, read_opt_flag(row, c.epistemic_humility_passed));
  QUARN_TRY(s.selected_action, row.opt_text(c.selected_action));
  QUARN_TRY(s.action_success, read_opt_flag(row, c.action_success));
  QUARN_TRY(s.llm_calls, row.opt_i32(c.llm_calls));
  QUARN_TRY(s.tokens_total, row.opt_i32(c.tokens_total));
  QUARN_TRY(s.cost_usd, row.opt_f64(c.cost_usd));
  return s;
}

// ---- LLM calls -------------------------------------------------------------------------------------

Result<LlmCallColumns, SqliteError> LlmCallColumns::of(const SqliteStatement& s) {
  LlmCallColumns c{};
  int* dst[] = {&c.trace_id,          &c.thought_id,        &c.task_id,        &c.parent_event_id,
                &c.parent_event_type, &c.parent_attempt_index, &c.attempt_index, &c.ts,
                &c.duration_ms,       &c.handler_name,      &c.service_name,   &c.model,
                &c.base_url,          &c.response_model,    &c.prompt_tokens,  &c.completion_tokens,
                &c.prompt_bytes,      &c.completion_bytes,  &c.cost_usd,       &c.status,
                &c.error_class,       &c.attempt_count,     &c.retry_count,    &c.prompt_hash,
                &c.prompt,            &c.response_text};
  static constexpr std::string_view kNames[] = {
      "trace_id",       "thought_id",     "task_id",           "parent_event_id",  "parent_event_type",
      "parent_attempt_index", "attempt_index", "ts",            "duration_ms",      "handler_name",
      "service_name",   "model",          "base_url",          "response_model",   "prompt_tokens",
      "completion_tokens", "prompt_bytes", "completion_bytes", "cost_usd",         "status",
      "error_class",    "attempt_count",  "retry_count",       "prompt_hash",      "prompt",
      "response_text"};
  static_assert(std::size(kNames) == 26);
  for (std::size_t i = 0; i < std::size(kNames); ++i) QUARN_TRY(*dst[i], col(s, kNames[i]));
  return c;
}

Result<TraceLlmCallRow, SqliteError> decode_llm_call(const SqliteRow& row, const LlmCallColumns& c) {
  TraceLlmCallRow r;
  QUARN_TRY(r.parent_event_type,
            read_event_type(row, c.parent_event_type, "unknown parent_event_type in trace_llm_calls"));
  {
    std::string_view text;
    QUARN_TRY(text, row.text_view(c.status));
    auto status = parse_llm_call_status(text);
    if (!status) return fail(conversion(row, c.status, "unknown llm_call status: " + std::string(text)));
    r.status = *status;
  }
  QUARN_TRY(r.parent_attempt_index, read_u32(row, c.parent_attempt_index, "parent_attempt_index"));
  QUARN_TRY(r.attempt_index, read_u32(row, c.attempt_index, "attempt_index"));
  {
    UtcTime t;
    QUARN_TRY(t, read_time(row, c.ts));
    r.ts = json::Timestamp::from_sys_micros(t);
  }
  QUARN_TRY(r.trace_id, row.text(c.trace_id));
  QUARN_TRY(r.thought_id, row.text(c.thought_id));
  QUARN_TRY(r.task_id, row.opt_text(c.task_id));
  QUARN_TRY(r.parent_event_id, row.opt_i64(c.parent_event_id));
  QUARN_TRY(r.duration_ms, row.f64(c.duration_ms));
  QUARN_TRY(r.handler_name, row.text(c.handler_name));
  QUARN_TRY(r.service_name, row.text(c.service_name));
  QUARN_TRY(r.model, row.opt_text(c.model));
  QUARN_TRY(r.base_url, row.opt_text(c.base_url));
  QUARN_TRY(r.response_model, row.opt_text(c.response_model));
  QUARN_TRY(r.prompt_tokens, row.opt_i32(c.prompt_tokens));
  QUARN_TRY(r.completion_tokens, row.opt_i32(c.completion_tokens));
  QUARN_TRY(r.prompt_bytes, row.opt_i32(c.prompt_bytes));
  QUARN_TRY(r.completion_bytes, row.opt_i32(c.completion_bytes));
  QUARN_TRY(r.cost_usd, row.opt_f64(c.cost_usd));
  QUARN_TRY(r.error_class, row.opt_text(c.error_class));
  QUARN_TRY(r.attempt_count, row.opt_i32(c.attempt_count));
  QUARN_TRY(r.retry_count, row.opt_i32(c.retry_count));
  QUARN_TRY(r.prompt_hash, row.opt_text(c.prompt_hash));
  QUARN_TRY(r.prompt, row.opt_text(c.prompt));
  QUARN_TRY(r.response_text, row.opt_text(c.response_text));
  return r;
}

Result<TraceLlmCallRow, SqliteError> decode_llm_call(const SqliteRow& row) {
  auto cols = LlmCallColumns::of(row);
  if (!cols) return fail(std::move(cols.error()));
  return decode_llm_call(row, *cols);
}

namespace {

// Steps `stmt` to its end, decoding each row with `decode(row)`; the first failure of a step or a
// row ends the read.
template <class T, class Decode>
Result<std::vector<T>, SqliteError> collect(SqliteStatement& stmt, Decode decode) {
  std::vector<T> out;
  for (;;) {
    auto more = stmt.step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return out;
    auto row = decode(stmt);
    if (!row) return fail(std::move(row.error()));
    out.push_back(std::move(*row));
  }
}

// The first row of a summary statement, decoded; nothing when the statement yields none.
Result<std::optional<TraceSummary>, SqliteError> first_summary(SqliteStatement& stmt) {
  auto more = stmt.step();
  if (!more) return fail(std::move(more.error()));
  if (!*more) return std::optional<TraceSummary>{};
  auto cols = SummaryColumns::of(stmt);
  if (!cols) return fail(std::move(cols.error()));
  auto s = decode_summary(stmt, *cols);
  if (!s) return fail(std::move(s.error()));
  return std::optional<TraceSummary>(std::move(*s));
}

// The trace id at ?1 and the scope's values after it.
std::vector<SqlValue> trace_params(std::string_view trace_id, const ScopeCondition& scope) {
  std::vector<SqlValue> params;
  params.reserve(1 + scope.params.size());
  params.emplace_back(std::string(trace_id));
  append_scope_params(params, scope);
  return params;
}

}  // namespace

Result<std::int64_t, ReadError> count_traces(store::SqliteBackend& b, const TraceFilter& f, const Scope& s) {
  SqliteWhere where = sqlite_trace_filter_where_cohort(f, s);
  // Without a time window the per-trace rows answer (a trace matches when one of its rows does);
  // a window needs the events' own times.
  std::string sql(f.time_window ? kCountEventsSql : kCountRowsSql);
  if (f.time_window) sql += f.agent_id_hash ? kCountEventsByAgentIndex : kCountEventsIndex;
  else sql += f.agent_id_hash ? kCountRowsByAgentIndex : kCountRowsIndex;
  sql += where.sql;
  auto lease = b.lock();
  if (!lease) return fail(backend("count_traces prepare", lease.error()));
  auto stmt = lease->prepare(sql);
  if (!stmt) return fail(backend("count_traces prepare", stmt.error()));
  if (auto bound = stmt->bind_values(where.params); !bound) return fail(backend("count_traces query", bound.error()));
  auto more = stmt->step();
  if (!more) return fail(backend("count_traces query", more.error()));
  if (!*more) return fail(backend("count_traces query", SqliteError::make(SQLITE_DONE, "no row")));
  auto column = stmt->column_named("n");
  if (!column) return fail(backend("count_traces query", column.error()));
  auto n = stmt->i64(*column);
  if (!n) return fail(backend("count_traces query", n.error()));
  return *n;
}

Result<std::optional<TraceSummary>, ReadError> get_trace_summary(store::SqliteBackend& b, std::string_view trace_id,
                                                                 const Scope& s) {
  ScopeCondition scope = bind_read_scope_sqlite(s, "cohort_target_id", 1);
  std::string sql = "SELECT ";
  sql += kSqliteSummaryProjection;
  sql += " FROM trace_events WHERE trace_id = ?1 AND ";
  sql += scope.sql;
  sql += " GROUP BY trace_id";
  std::vector<SqlValue> params = trace_params(trace_id, scope);
  auto lease = b.lock();
  if (!lease) return fail(backend("get_trace_summary prepare", lease.error()));
  auto stmt = lease->prepare(sql);
  if (!stmt) return fail(backend("get_trace_summary prepare", stmt.error()));
  if (auto bound = stmt->bind_values(params); !bound) return fail(backend("get_trace_summary query", bound.error()));
  auto summary = first_summary(*stmt);
  if (!summary) return fail(backend("get_trace_summary query", summary.error()));
  return std::move(*summary);
}

Result<std::vector<TraceSummary>, ReadError> list_trace_summaries(store::SqliteBackend& b, const TraceFilter& f,
                                                                  const std::optional<PageCursor>& cursor,
                                                                  std::int64_t limit, const Scope& s) {
  SqliteWhere where = sqlite_trace_filter_where(f);
  ScopeCondition scope = bind_read_scope_sqlite(s, "cohort_target_id", where.params.size());
  where.sql += where.sql.empty() ? "WHERE " : " AND ";
  where.sql += scope.sql;
  append_scope_params(where.params, scope);
  // The page's trace ids are chosen first, in index order, then only their events are aggregated.
  // A trace's place in the order is its first visible matching event (earliest ts). The filter
  // text names its columns unqualified: inside a probe they resolve to the probed row `o`. All
  // parts carry the same WHERE text, so its placeholders bind the same values.
  std::string keys;
  std::string_view order_at;
  if (!f.time_window) {
    // Without a time window a trace's first matching event is the first event of its earliest
    // per-trace row that the filter and the scope let through (every event of a row shares the
    // columns they test), so the walk reads the per-trace rows newest first and keeps a row when
    // its trace has no earlier matching row (ties by row id): about one row per listed trace,
    // however the traces overlap in time. The probe reads the trace's rows by trace id, named so
    // that the planner never prefers a range of the filter's own index for it.
    keys = std::string("SELECT r.trace_id FROM trace_summary_rows AS r INDEXED BY ") +
           (f.agent_id_hash ? "trace_summary_rows_agent_listing_order " : "trace_summary_rows_listing_order ") +
           where.sql +
           " AND NOT EXISTS (SELECT 1 FROM trace_summary_rows AS o INDEXED BY trace_summary_rows_trace " + where.sql +
           " AND o.trace_id = r.trace_id AND o.started_at <= r.started_at AND (o.started_at < r.started_at OR "
           "o.row_id < r.row_id))";
    order_at = "r.started_at";
  } else {
    // A window may cut a trace's earliest events off, so its place is found among its events:
    // walking the (ts, trace_id) index newest first and keeping the events that have no earlier
    // matching event of their trace (ties by event_id) yields each trace once, at MIN(ts). The
    // probe reads the trace's earlier events by (trace_id, ts), named for the same reason.
    keys = "SELECT e.trace_id FROM trace_events AS e " + where.sql +
           " AND NOT EXISTS (SELECT 1 FROM trace_events AS o INDEXED BY trace_events_trace_ts " + where.sql +
           " AND o.trace_id = e.trace_id AND o.ts <= e.ts AND (o.ts < e.ts OR o.event_id < e.event_id))";
    order_at = "e.ts";
  }
  const std::string_view order_id = f.time_window ? "e.trace_id" : "r.trace_id";
  if (cursor) {
    where.params.emplace_back(format_trace_ts(cursor->last_at));
    const std::size_t a = where.params.size();
    where.params.emplace_back(cursor->last_id);
    keys += " AND (" + std::string(order_at) + ", " + std::string(order_id) + ") < (?" + std::to_string(a) + ", ?" +
            std::to_string(a + 1) + ")";
  }
  where.params.emplace_back(limit);
  keys += " ORDER BY " + std::string(order_at) + " DESC, " + std::string(order_id) + " DESC LIMIT ?" +
          std::to_string(where.params.size());
  // The page's events are then read by trace id (the (trace_id, ts) index, named for the same
  // reason as the probes').
  std::string sql = "SELECT ";
  sql += kSqliteSummaryProjection;
  sql += " FROM trace_events INDEXED BY trace_events_trace_ts " + where.sql + " AND trace_id IN (" + keys +
         ") GROUP BY trace_id ORDER BY started_at DESC, trace_id DESC";

  auto lease = b.lock();
  if (!lease) return fail(backend("list_trace_summaries prepare", lease.error()));
  auto stmt = lease->prepare(sql);
  if (!stmt) return fail(backend("list_trace_summaries prepare", stmt.error()));
  if (auto bound = stmt->bind_values(where.params); !bound)
    return fail(backend("list_trace_summaries query", bound.error()));
  std::optional<SummaryColumns> cols;
  auto rows = collect<TraceSummary>(*stmt, [&](const SqliteRow& row) -> Result<TraceSummary, SqliteError> {
    if (!cols) {
      auto c = SummaryColumns::of(row);
      if (!c) return fail(std::move(c.error()));
      cols = *c;
    }
    return decode_summary(row, *cols);
  });
  if (!rows) return fail(backend("list_trace_summaries row", rows.error()));
  return std::move(*rows);
}

Result<std::optional<TraceDetail>, ReadError> get_trace_detail(store::SqliteBackend& b, std::string_view trace_id,
                                                               const Scope& s) {
  ScopeCondition scope = bind_read_scope_sqlite(s, "cohort_target_id", 1);
  std::vector<SqlValue> params = trace_params(trace_id, scope);
  std::string summary_sql = "SELECT ";
  summary_sql += kSqliteSummaryProjection;
  summary_sql += " FROM trace_events WHERE trace_id = ?1 AND " + scope.sql + " GROUP BY trace_id";
  // Every statement carries the scope: only visible rows, and the LLM calls of their thoughts.
  std::string events_sql = "SELECT ";
  events_sql += kTraceEventColumns;
  events_sql += " FROM trace_events WHERE trace_id = ?1 AND " + scope.sql + " ORDER BY ts ASC, event_id ASC";
  std::string llm_sql = "SELECT ";
  llm_sql += kLlmCallColumns;
  llm_sql += " FROM trace_llm_calls WHERE trace_id = ?1 AND thought_id IN (SELECT thought_id FROM trace_events "
             "WHERE trace_id = ?1 AND " +
             scope.sql + ") ORDER BY ts ASC, call_id ASC";

  auto lease = b.lock();
  if (!lease) return fail(backend("get_trace_detail summary prepare", lease.error()));
  std::optional<TraceSummary> summary;
  {
    auto stmt = lease->prepare(summary_sql);
    if (!stmt) return fail(backend("get_trace_detail summary prepare", stmt.error()));
    if (auto bound = stmt->bind_values(params); !bound) return fail(backend("get_trace_detail summary", bound.error()));
    auto got = first_summary(*stmt);
    if (!got) return fail(backend("get_trace_detail summary", got.error()));
    if (!*got) return std::optional<TraceDetail>{};
    summary = std::move(*got);
  }
  std::vector<TraceEventRow> events;
  {
    auto stmt = lease->prepare(events_sql);
    if (!stmt) return fail(backend("get_trace_detail components prepare", stmt.error()));
    if (auto bound = stmt->bind_values(params); !bound)
      return fail(backend("get_trace_detail components query", bound.error()));
    auto cols = EventColumns::of(*stmt);
    if (!cols) return fail(backend("get_trace_detail components row", cols.error()));
    auto rows = collect<TraceEventRow>(*stmt, [&](const SqliteRow& row) { return decode_event(row, *cols); });
    if (!rows) return fail(backend("get_trace_detail components row", rows.error()));
    if (rows->empty()) return std::optional<TraceDetail>{};
    events = std::move(*rows);
  }
  std::vector<TraceLlmCallRow> calls;
  {
    auto stmt = lease->prepare(llm_sql);
    if (!stmt) return fail(backend("get_trace_detail llm prepare", stmt.error()));
    if (auto bound = stmt->bind_values(params); !bound) return fail(backend("get_trace_detail llm query", bound.error()));
    auto rows = collect<TraceLlmCallRow>(*stmt, [](const SqliteRow& row) { return decode_llm_call(row); });
    if (!rows) return fail(backend("get_trace_detail llm row", rows.error()));
    calls = std::move(*rows);
  }
  lease->unlock();
  return std::optional<TraceDetail>(assemble_trace_detail(std::move(*summary), std::move(events), std::move(calls)));
}

Result<std::vector<TraceEventRow>, StoreError> fetch_trace_events_page(store::SqliteBackend& b,
                                                                       std::int64_t after_event_id, std::int64_t limit,
                                                                       std::optional<std::string_view> agent) {
  static const std::string kAll = page_sql(false);
  static const std::string kByAgent = page_sql(true);
  auto step_error = [](std::string_view step, const SqliteError& e) {
    return StoreError::backend(std::string(step) + ": " + e.message);
  };
  auto lease = b.lock();
  if (!lease) return fail(step_error("prepare", lease.error()));
  auto stmt = lease->prepare(agent ? kByAgent : kAll);
  if (!stmt) return fail(step_error("prepare", stmt.error()));
  auto bound = agent ? stmt->bind_all(after_event_id, *agent, limit) : stmt->bind_all(after_event_id, limit);
  if (!bound) return fail(step_error("query_map", bound.error()));
  auto cols = EventColumns::of(*stmt);
  if (!cols) return fail(step_error("row map", cols.error()));
  auto rows = collect<TraceEventRow>(*stmt, [&](const SqliteRow& row) { return decode_event(row, *cols); });
  if (!rows) return fail(step_error("row map", rows.error()));
  return std::move(*rows);
}

#undef QUARN_TRY

}  // namespace quarn::reads::sqlite_body
