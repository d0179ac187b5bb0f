// The trace reads on PostgreSQL: statements, step names, binders and row decoders. Each read
// checks out one pooled client in a single attempt (no retry), runs its statements on it outside
// any transaction, and hands it back before it returns; the detail runs its three statements on the
// one client. Columns are read by name with the client's strict typed reads; a failure there reads
// "decode column {}: {}". Trace ids compare bytewise (COLLATE "C") everywhere, as on SQLite.
#include "json/record.hpp"
#include "reads/bodies.hpp"
#include "reads/filter.hpp"
#include "reads/row_decoders.hpp"
#include "store/postgres/session.hpp"

namespace quarn::reads {

namespace pg_body {
namespace {

// The event rows' decoder; defined with the other decoders below.
Result<TraceEventRow, std::string> decode_event(const store::pg::PgRow& row);

// A decoder whose failure message becomes the read's error as it stands, with `prefix` before it.
template <class Error, class Decode>
auto worded(Decode decode, std::string_view prefix = {}) {
  return [decode, prefix](const store::pg::PgRow& row) {
    auto value = decode(row);
    using Value = std::remove_cvref_t<decltype(*value)>;
    if (!value) return Result<Value, Error>(fail(Error::backend(std::string(prefix) + std::move(value.error()))));
    return Result<Value, Error>(std::move(*value));
  };
}

}  // namespace
}  // namespace pg_body

template <>
struct ReadSql<engine::PostgresDialect> {
  using Backend = store::pg::PostgresBackend;
  using Session = store::pg::PgSession<errors::ReadError>;
  using PageSession = store::pg::PgSession<errors::StoreError>;
  using Where = PgWhere;

  // ---- statements ------------------------------------------------------------------------------

  // No index is named (by_agent names SQLite's).
  static std::string count_rows_sql(bool /*by_agent*/, std::string_view where) {
    std::string sql = "SELECT COUNT(DISTINCT trace_id)::bigint AS n FROM quarnvorn.trace_summary_rows ";
    sql.append(where);
    return sql;
  }
  static std::string count_events_sql(bool /*by_agent*/, std::string_view where) {
    std::string sql = "SELECT COUNT(DISTINCT trace_id)::bigint AS n FROM quarnvorn.trace_events ";
    sql.append(where);
    return sql;
  }

  // The page's key walks (bodies.hpp). A probe's outer OFFSET 0 keeps it a subplan run per walked
  // row: turned into an anti-join, a generic plan would materialise a range and compare every
  // walked row with all of it. Its inner OFFSET 0 fences the trace's own rows off from the filter,
  // so they are read by trace id and never through the filter's own index. The filter text names
  // its columns unqualified: inside a probe they resolve to the probed rows `o`.
  static std::string row_walk_keys(bool /*by_agent*/, std::string_view where) {
    std::string keys = "SELECT r.trace_id FROM quarnvorn.trace_summary_rows AS r ";
    keys.append(where)
        .append(" AND NOT EXISTS (SELECT 1 FROM (SELECT * FROM quarnvorn.trace_summary_rows WHERE trace_id = "
                "r.trace_id AND started_at <= r.started_at OFFSET 0) AS o ")
        .append(where)
        .append(" AND (o.started_at < r.started_at OR o.row_id < r.row_id) OFFSET 0)");
    return keys;
  }
  static std::string event_walk_keys(bool /*by_agent*/, std::string_view where) {
    std::string keys = "SELECT e.trace_id FROM quarnvorn.trace_events AS e ";
    keys.append(where)
        .append(" AND NOT EXISTS (SELECT 1 FROM (SELECT * FROM quarnvorn.trace_events WHERE trace_id = e.trace_id"
                " AND ts <= e.ts OFFSET 0) AS o ")
        .append(where)
        .append(" AND (o.ts < e.ts OR o.event_id < e.event_id) OFFSET 0)");
    return keys;
  }

  // The page's ids are gathered into one array, computed once before the events are read: as an
  // IN subquery, a window the statistics take for a single row let the planner join every event
  // of the window with a fresh run of the whole key walk (250 events, 250 walks).
  static std::string page_sql(std::string_view where, std::string_view keys) {
    std::string sql = "SELECT ";
    sql.append(kPgSummaryProjection)
        .append(" FROM quarnvorn.trace_events ")
        .append(where)
        .append(" AND trace_id = ANY(ARRAY(")
        .append(keys)
        .append(")) GROUP BY trace_id ORDER BY started_at DESC, trace_id DESC");
    return sql;
  }

  static std::string summary_sql(std::string_view scope) {
    std::string sql = "SELECT ";
    sql.append(kPgSummaryProjection)
        .append(" FROM quarnvorn.trace_events WHERE trace_id = $1 AND ")
        .append(scope)
        .append(" GROUP BY trace_id");
    return sql;
  }

  static std::string events_sql(std::string_view scope) {
    std::string sql = "SELECT ";
    sql.append(kPgTraceEventColumns)
        .append(" FROM quarnvorn.trace_events WHERE trace_id = $1 AND ")
        .append(scope)
        .append(" ORDER BY ts ASC, event_id ASC");
    return sql;
  }

  static std::string llm_calls_sql(std::string_view scope) {
    std::string sql = "SELECT ";
    sql.append(kLlmCallColumns)
        .append(" FROM quarnvorn.trace_llm_calls WHERE trace_id = $1 AND thought_id IN "
                "(SELECT thought_id FROM quarnvorn.trace_events WHERE trace_id = $1 AND ")
        .append(scope)
        .append(") ORDER BY ts ASC, call_id ASC");
    return sql;
  }

  static std::string page_select(std::string_view rest) {
    std::string sql = "SELECT ";
    sql.append(kPgTraceEventColumns).append(rest);
    return sql;
  }
  static inline const std::string kSqlPage =
      page_select(" FROM quarnvorn.trace_events WHERE event_id > $1 ORDER BY event_id ASC LIMIT $2");
  static inline const std::string kSqlPageByAgent = page_select(
      " FROM quarnvorn.trace_events WHERE event_id > $1 AND agent_id_hash = $2 ORDER BY event_id ASC LIMIT $3");

  // ---- step names ------------------------------------------------------------------------------

  static constexpr std::string_view kOpCountOpen = "pool";
  static constexpr std::string_view kOpCount = "count_traces";
  static constexpr std::string_view kOpSummaryOpen = "pool";
  static constexpr std::string_view kOpSummary = "get_trace_summary";
  static constexpr std::string_view kOpListOpen = "pool";
  static constexpr std::string_view kOpList = "list_trace_summaries";
  static constexpr std::string_view kOpDetailOpen = "pool";
  static constexpr std::string_view kOpDetailSummary = "get_trace_summary";
  static constexpr std::string_view kOpDetailEvents = "get_trace_detail components";
  static constexpr std::string_view kOpDetailLlmCalls = "get_trace_detail llm_calls";
  static constexpr std::string_view kOpPage = "fetch_trace_events_page";

  // One checkout attempt; its failure reads "pool: {}".
  static Result<Session, errors::ReadError> open(Backend& b, std::string_view op) {
    return Session::checkout(b, &store::backend_failure<errors::ReadError, store::pg::PgError>, op);
  }
  static Result<PageSession, errors::StoreError> open_page(Backend& b) { return PageSession::checkout(b); }

  // ---- binders ---------------------------------------------------------------------------------

  static Where where(const TraceFilter& f, const bodies::Scope& s) { return pg_trace_filter_where(f, s); }
  static ScopeCondition bind_scope(const bodies::Scope& s, std::size_t already_bound) {
    return bind_read_scope_pg(s, "cohort_target_id", already_bound);
  }
  static store::pg::PgParam text(std::string_view s) { return store::pg::text(s); }
  static store::pg::PgParam time(UtcTime t) { return store::pg::timestamptz(t); }
  static store::pg::PgParam integer(std::int64_t n) { return store::pg::int8(n); }
  static std::string placeholder(std::size_t n) {
    std::string mark = "$";
    mark += std::to_string(n);
    return mark;
  }
  // The key walk's ids compare bytewise, as on SQLite.
  static constexpr std::string_view kBytewise = " COLLATE \"C\"";

  // ---- row decoders ----------------------------------------------------------------------------

  static Result<std::int64_t, errors::ReadError> count_row(const store::pg::PgRow& row) {
    auto n = row.i64("n");
    if (!n) return fail(errors::ReadError::backend(n.error().display));
    return *n;
  }
  static auto summary_rows() { return &pg_body::summary_row; }
  static auto llm_call_rows() { return &pg_body::llm_call_row; }
  static auto event_rows() {
    return pg_body::worded<errors::ReadError>(&pg_body::decode_event, "event row decode: ");
  }
  static auto page_rows() { return pg_body::worded<errors::StoreError>(&pg_body::decode_event); }
};

namespace pg_body {

using errors::ReadError;
using errors::StoreError;
using store::pg::PgError;
using store::pg::PgParam;
using store::pg::PgRow;

#define QUARN_TRY(dst, expr)                                          \
  do {                                                                \
    auto quarn_try_ = (expr);                                         \
    if (!quarn_try_) return fail(std::move(quarn_try_.error().display)); \
    dst = std::move(*quarn_try_);                                     \
  } while (0)

namespace {

// ---- decoders (their failure is the message the caller wraps in its own family) ------------------

Result<TraceEventRow, std::string> decode_event(const PgRow& row) {
  // Columns are read in SELECT order: each by-name lookup then starts where the last one hit.
  TraceEventRow e;
  std::string text;
  QUARN_TRY(e.event_id, row.i64("event_id"));
  QUARN_TRY(e.trace_id, row.text("trace_id"));
  QUARN_TRY(e.thought_id, row.text("thought_id"));
  QUARN_TRY(e.task_id, row.opt_text("task_id"));
  QUARN_TRY(e.step_point, row.opt_text("step_point"));
  QUARN_TRY(text, row.text("event_type"));
  if (auto t = parse_event_type_strict(text)) e.event_type = *t;
  else return fail("unknown event_type in trace_events row: " + text);
  std::int32_t attempt = 0;
  QUARN_TRY(attempt, row.i32("attempt_index"));
  if (attempt < 0) return fail("attempt_index " + std::to_string(attempt) + " negative — schema CHECK should have rejected");
  e.attempt_index = static_cast<std::uint32_t>(attempt);
  QUARN_TRY(e.ts, row.timestamp("ts"));
  QUARN_TRY(e.agent_name, row.opt_text("agent_name"));
  QUARN_TRY(e.agent_id_hash, row.text("agent_id_hash"));
  QUARN_TRY(e.cognitive_state, row.opt_text("cognitive_state"));
  QUARN_TRY(text, row.text("trace_level"));
  if (auto l = verify::trace_level_from_str(text)) e.trace_level = *l;
  else return fail("unknown trace_level: " + text);
  // kPgTraceEventColumns: the exact text ingest wrote, not the jsonb's rendering of it.
  QUARN_TRY(text, row.text("payload"));
  {
    auto v = json::parse(text);
    if (!v) return fail("decode column payload: " + v.error().message());
    // A payload that is not an object reads as an empty one.
    if (auto* o = v->if_object()) e.payload = std::move(*o);
  }
  QUARN_TRY(e.cost_llm_calls, row.get<std::optional<std::int32_t>>("cost_llm_calls"));
  QUARN_TRY(e.cost_tokens, row.get<std::optional<std::int32_t>>("cost_tokens"));
  QUARN_TRY(e.cost_usd, row.get<std::optional<double>>("cost_usd"));
  QUARN_TRY(e.signature, row.text("signature"));
  QUARN_TRY(e.signing_key_id, row.text("signing_key_id"));
  QUARN_TRY(e.signature_verified, row.boolean("signature_verified"));
  QUARN_TRY(e.schema_version, row.text("schema_version"));
  QUARN_TRY(e.pii_scrubbed, row.boolean("pii_scrubbed"));
  QUARN_TRY(e.original_content_hash, row.opt_text("original_content_hash"));
  QUARN_TRY(e.scrub_signature, row.opt_text("scrub_signature"));
  QUARN_TRY(e.scrub_key_id, row.opt_text("scrub_key_id"));
  QUARN_TRY(e.scrub_timestamp, row.opt_timestamp("scrub_timestamp"));
  QUARN_TRY(e.agent_role, row.opt_text("agent_role"));
  QUARN_TRY(e.agent_template, row.opt_text("agent_template"));
  QUARN_TRY(e.deployment_domain, row.opt_text("deployment_domain"));
  QUARN_TRY(e.deployment_type, row.opt_text("deployment_type"));
  QUARN_TRY(e.deployment_region, row.opt_text("deployment_region"));
  QUARN_TRY(e.deployment_trust_mode, row.opt_text("deployment_trust_mode"));
  QUARN_TRY(text, row.text("verification_source"));
  if (auto v = parse_verification_source(text)) e.verification_source = *v;
  else return fail("unknown verification_source in trace_events row: " + text);
  QUARN_TRY(e.cohort_scope, row.text("cohort_scope"));
  QUARN_TRY(e.cohort_target_id, row.opt_text("cohort_target_id"));
  QUARN_TRY(e.signature_ml_dsa_65, row.opt_text("signature_ml_dsa_65"));
  QUARN_TRY(e.pubkey_ml_dsa_65, row.opt_text("pubkey_ml_dsa_65"));
  QUARN_TRY(e.pqc_key_id, row.opt_text("pqc_key_id"));
  return e;
}

}  // namespace

Result<TraceSummary, std::string> decode_summary(const PgRow& row) {
  TraceSummary s;
  std::string text;
  QUARN_TRY(text, row.text("trace_level"));
  if (auto l = verify::trace_level_from_str(text)) {
    s.trace_level = *l;
  } else {
    static constexpr std::string_view kNames[] = {"generic", "detailed", "full_traces"};
    return fail("trace_level decode: " + json::unknown_message("variant", text, kNames));
  }
  QUARN_TRY(s.trace_id, row.text("trace_id"));
  QUARN_TRY(s.thought_id, row.text("thought_id"));
  QUARN_TRY(s.task_id, row.opt_text("task_id"));
  QUARN_TRY(s.agent_id_hash, row.text("agent_id_hash"));
  QUARN_TRY(s.agent_name, row.opt_text("agent_name"));
  QUARN_TRY(s.agent_role, row.opt_text("agent_role"));
  QUARN_TRY(s.deployment_domain, row.opt_text("deployment_domain"));
  QUARN_TRY(s.deployment_type, row.opt_text("deployment_type"));
  QUARN_TRY(s.started_at, row.timestamp("started_at"));
  QUARN_TRY(s.completed_at, row.timestamp("completed_at"));
  QUARN_TRY(s.schema_version, row.text("schema_version"));
  std::optional<bool> verified;
  QUARN_TRY(verified, row.get<std::optional<bool>>("signature_verified"));
  s.signature_verified = verified.value_or(false);
  QUARN_TRY(s.cognitive_state, row.opt_text("cognitive_state"));
  QUARN_TRY(s.thought_type, row.opt_text("thought_type"));
  QUARN_TRY(s.thought_depth, row.get<std::optional<std::int32_t>>("thought_depth"));
  QUARN_TRY(s.csdma_plausibility_score, row.get<std::optional<double>>("csdma_plausibility_score"));
  QUARN_TRY(s.dsdma_domain_alignment, row.get<std::optional<double>>("dsdma_domain_alignment"));
  QUARN_TRY(s.dsdma_domain, row.opt_text("dsdma_domain"));
  QUARN_TRY(s.idma_k_eff, row.get<std::optional<double>>("idma_k_eff"));
  QUARN_TRY(s.idma_correlation_risk, row.get<std::optional<double>>("idma_correlation_risk"));
  QUARN_TRY(s.idma_fragility_flag, row.get<std::optional<bool>>("idma_fragility_flag"));
  QUARN_TRY(s.idma_phase, row.opt_text("idma_phase"));
  QUARN_TRY(s.conscience_passed, row.get<std::optional<bool>>("conscience_passed"));
  QUARN_TRY(s.action_was_overridden, row.get<std::optional<bool>>("action_was_overridden"));
  QUARN_TRY(s.entropy_passed, row.get<std::optional<bool>>("entropy_passed"));
  QUARN_TRY(s.coherence_passed, row.get<std::optional<bool>>("coherence_passed"));
  QUARN_TRY(s.optimization_veto_passed, row.get<std::optional<bool>>("optimization_veto_passed"));
  QUARN_TRY(s.epistemic_humility_passed, row.get<std::optional<bool>>("epistemic_humility_passed"));
  QUARN_TRY(s.selected_action, row.opt_text("selected_action"));
  QUARN_TRY(s.action_success, row.get<std::optional<bool>>("action_success"));
  QUARN_TRY(s.llm_calls, row.get<std::optional<std::int32_t>>("llm_calls"));
  QUARN_TRY(s.tokens_total, row.get<std::optional<std::int32_t>>("tokens_total"));
  QUARN_TRY(s.cost_usd, row.get<std::optional<double>>("cost_usd"));
  return s;
}

Result<TraceLlmCallRow, std::string> decode_llm_call(const PgRow& row) {
  TraceLlmCallRow r;
  std::string text;
  QUARN_TRY(text, row.text("parent_event_type"));
  if (auto t = parse_event_type_strict(text)) r.parent_event_type = *t;
  else return fail("unknown parent_event_type in trace_llm_calls: " + text);
  QUARN_TRY(text, row.text("status"));
  if (auto st = parse_llm_call_status(text)) r.status = *st;
  else return fail("unknown llm_call status: " + text);
  std::int32_t index = 0;
  QUARN_TRY(index, row.i32("parent_attempt_index"));
  if (index < 0) return fail("parent_attempt_index " + std::to_string(index) + " negative");
  r.parent_attempt_index = static_cast<std::uint32_t>(index);
  QUARN_TRY(index, row.i32("attempt_index"));
  if (index < 0) return fail("attempt_index " + std::to_string(index) + " negative");
  r.attempt_index = static_cast<std::uint32_t>(index);
  QUARN_TRY(r.trace_id, row.text("trace_id"));
  QUARN_TRY(r.thought_id, row.text("thought_id"));
  QUARN_TRY(r.task_id, row.opt_text("task_id"));
  QUARN_TRY(r.parent_event_id, row.opt_i64("parent_event_id"));
  store::pg::Timestamp ts;
  QUARN_TRY(ts, row.timestamp("ts"));
  r.ts = json::Timestamp::from_sys_micros(ts);
  QUARN_TRY(r.duration_ms, row.f64("duration_ms"));
  QUARN_TRY(r.handler_name, row.text("handler_name"));
  QUARN_TRY(r.service_name, row.text("service_name"));
  QUARN_TRY(r.model, row.opt_text("model"));
  QUARN_TRY(r.base_url, row.opt_text("base_url"));
  QUARN_TRY(r.response_model, row.opt_text("response_model"));
  QUARN_TRY(r.prompt_tokens, row.get<std::optional<std::int32_t>>("prompt_tokens"));
  QUARN_TRY(r.completion_tokens, row.get<std::optional<std::int32_t>>("completion_tokens"));
  QUARN_TRY(r.prompt_bytes, row.get<std::optional<std::int32_t>>("prompt_bytes"));
  QUARN_TRY(r.completion_bytes, row.get<std::optional<std::int32_t>>("completion_bytes"));
  QUARN_TRY(r.cost_usd, row.get<std::optional<double>>("cost_usd"));
  QUARN_TRY(r.error_class, row.opt_text("error_class"));
  QUARN_TRY(r.attempt_count, row.get<std::optional<std::int32_t>>("attempt_count"));
  QUARN_TRY(r.retry_count, row.get<std::optional<std::int32_t>>("retry_count"));
  QUARN_TRY(r.prompt_hash, row.opt_text("prompt_hash"));
  QUARN_TRY(r.prompt, row.opt_text("prompt"));
  QUARN_TRY(r.response_text, row.opt_text("response_text"));
  return r;
}

#undef QUARN_TRY


Result<TraceSummary, ReadError> summary_row(const PgRow& row) { return worded<ReadError>(&decode_summary)(row); }
Result<TraceLlmCallRow, ReadError> llm_call_row(const PgRow& row) { return worded<ReadError>(&decode_llm_call)(row); }

}  // namespace pg_body

template class Store<engine::PostgresDialect>;

}  // namespace quarn::reads
