// The PostgreSQL bodies of the trace reads. Each checks out one pooled client in a single attempt
// (no retry), runs its statements on it outside any transaction, and hands it back before it
// returns; the detail runs its three statements on the one client. Columns are read by name with
// the client's strict typed reads; a failure there reads "decode column {}: {}".
#include "json/record.hpp"
#include "reads/bodies.hpp"
#include "reads/filter.hpp"
#include "reads/row_decoders.hpp"
#include "store/postgres/session.hpp"

namespace quarn::reads::pg_body {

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

std::string select_from(std::string_view columns, std::string_view rest) {
  std::string sql = "SELECT ";
  sql += columns;
  sql += rest;
  return sql;
}

const std::string& page_sql(bool by_agent) {
  static const std::string kAll = select_from(
      kPgTraceEventColumns, " FROM quarnvorn.trace_events WHERE event_id > $1 ORDER BY event_id ASC LIMIT $2");
  static const std::string kByAgent =
      select_from(kPgTraceEventColumns,
                  " FROM quarnvorn.trace_events WHERE event_id > $1 AND agent_id_hash = $2 ORDER BY event_id ASC "
                  "LIMIT $3");
  return by_agent ? kByAgent : kAll;
}

using Session = store::pg::PgSession<ReadError>;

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

namespace {

// A decoder whose failure message becomes the read's error as it stands, with `prefix` before it.
template <class Error, class Decode>
auto worded(Decode decode, std::string_view prefix = {}) {
  return [decode, prefix](const PgRow& row) {
    auto value = decode(row);
    using Value = std::remove_cvref_t<decltype(*value)>;
    if (!value) return Result<Value, Error>(fail(Error::backend(std::string(prefix) + std::move(value.error()))));
    return Result<Value, Error>(std::move(*value));
  };
}

}  // namespace

Result<TraceSummary, ReadError> summary_row(const PgRow& row) { return worded<ReadError>(&decode_summary)(row); }
Result<TraceLlmCallRow, ReadError> llm_call_row(const PgRow& row) { return worded<ReadError>(&decode_llm_call)(row); }

namespace {

// The trace id at $1 and the scope's values after it.
std::vector<PgParam> trace_params(std::string_view trace_id, const ScopeCondition& scope) {
  std::vector<PgParam> params;
  params.reserve(1 + scope.params.size());
  params.push_back(store::pg::text(trace_id));
  append_scope_params(params, scope);
  return params;
}

// The summary of one trace under the scope, on a client the caller holds.
Result<std::optional<TraceSummary>, ReadError> fetch_trace_summary(Session& session, const ScopeCondition& scope,
                                                                   std::span<const PgParam> params) {
  std::string sql = "SELECT ";
  sql += kPgSummaryProjection;
  sql += " FROM quarnvorn.trace_events WHERE trace_id = $1 AND ";
  sql += scope.sql;
  sql += " GROUP BY trace_id";
  return session.one("get_trace_summary", sql, summary_row, params);
}

}  // namespace

Result<std::int64_t, ReadError> count_traces(store::pg::PostgresBackend& b, const TraceFilter& f, const Scope& s) {
  auto session = Session::checkout(b);
  if (!session) return fail(std::move(session.error()));
  PgWhere where = pg_trace_filter_where(f, s);
  // Without a time window the per-trace rows answer (a trace matches when one of its rows does);
  // a window needs the events' own times.
  std::string sql = f.time_window ? "SELECT COUNT(DISTINCT trace_id)::bigint AS n FROM quarnvorn.trace_events "
                                  : "SELECT COUNT(DISTINCT trace_id)::bigint AS n FROM quarnvorn.trace_summary_rows ";
  sql += where.sql;
  return session->required(
      "count_traces", sql,
      [](const PgRow& row) -> Result<std::int64_t, ReadError> {
        auto n = row.i64("n");
        if (!n) return fail(ReadError::backend(n.error().display));
        return *n;
      },
      where.params);
}

Result<std::optional<TraceSummary>, ReadError> get_trace_summary(store::pg::PostgresBackend& b,
                                                                 std::string_view trace_id, const Scope& s) {
  auto session = Session::checkout(b);
  if (!session) return fail(std::move(session.error()));
  ScopeCondition scope = bind_read_scope_pg(s, "cohort_target_id", 1);
  std::vector<PgParam> params = trace_params(trace_id, scope);
  return fetch_trace_summary(*session, scope, params);
}

PgStatement list_trace_summaries_statement(const TraceFilter& f, const std::optional<PageCursor>& cursor,
                                           std::int64_t limit, const Scope& s) {
  PgWhere where = pg_trace_filter_where(f, s);
  // The page's trace ids are chosen first, in index order, then only their events are aggregated.
  // A trace's place in the order is its first visible matching event (earliest ts). A probe's
  // outer OFFSET 0 keeps it a subplan run per walked row: turned into an anti-join, a generic plan
  // would materialise a range and compare every walked row with all of it. Its inner OFFSET 0
  // fences the trace's own rows off from the filter, so they are read by trace id and never
  // through the filter's own index. The filter text names its columns unqualified: inside a
  // probe they resolve to the probed rows `o`. All parts carry the same WHERE text, so its
  // placeholders bind the same values. Trace ids compare bytewise (COLLATE "C") everywhere, as on
  // SQLite.
  std::string keys;
  std::string_view order_at;
  std::string_view order_id;
  if (!f.time_window) {
    // Without a time window a trace's first matching event is the first event of its earliest
    // per-trace row that the filter and the scope let through (every event of a row shares the
    // columns they test), so the walk reads the per-trace rows newest first and keeps a row when
    // its trace has no earlier matching row (ties by row id): about one row per listed trace,
    // however the traces overlap in time.
    keys = "SELECT r.trace_id FROM quarnvorn.trace_summary_rows AS r " + where.sql +
           " AND NOT EXISTS (SELECT 1 FROM (SELECT * FROM quarnvorn.trace_summary_rows WHERE trace_id = r.trace_id"
           " AND started_at <= r.started_at OFFSET 0) AS o " + where.sql +
           " AND (o.started_at < r.started_at OR o.row_id < r.row_id) OFFSET 0)";
    order_at = "r.started_at";
    order_id = "r.trace_id";
  } else {
    // A window may cut a trace's earliest events off, so its place is found among its events:
    // walking the (ts, trace_id) index newest first and keeping the events that have no earlier
    // matching event of their trace (ties by event_id) yields each trace once, at MIN(ts).
    keys = "SELECT e.trace_id FROM quarnvorn.trace_events AS e " + where.sql +
           " AND NOT EXISTS (SELECT 1 FROM (SELECT * FROM quarnvorn.trace_events WHERE trace_id = e.trace_id"
           " AND ts <= e.ts OFFSET 0) AS o " + where.sql +
           " AND (o.ts < e.ts OR o.event_id < e.event_id) OFFSET 0)";
    order_at = "e.ts";
    order_id = "e.trace_id";
  }
  if (cursor) {
    where.params.push_back(store::pg::timestamptz(cursor->last_at));
    const std::size_t a = where.params.size();
    where.params.push_back(store::pg::text(cursor->last_id));
    keys += " AND (" + std::string(order_at) + ", " + std::string(order_id) + " COLLATE \"C\") < ($" +
            std::to_string(a) + ", $" + std::to_string(a + 1) + ")";
  }
  where.params.push_back(store::pg::int8(limit));
  keys += " ORDER BY " + std::string(order_at) + " DESC, " + std::string(order_id) + " COLLATE \"C\" DESC LIMIT $" +
          std::to_string(where.params.size());
  std::string sql = "SELECT ";
  sql += kPgSummaryProjection;
  // The page's ids are gathered into one array, computed once before the events are read: as an
  // IN subquery, a window the statistics take for a single row let the planner join every event
  // of the window with a fresh run of the whole key walk (250 events, 250 walks).
  sql += " FROM quarnvorn.trace_events " + where.sql + " AND trace_id = ANY(ARRAY(" + keys +
         ")) GROUP BY trace_id ORDER BY started_at DESC, trace_id DESC";
  return PgStatement{std::move(sql), std::move(where.params)};
}

Result<std::vector<TraceSummary>, ReadError> list_trace_summaries(store::pg::PostgresBackend& b, const TraceFilter& f,
                                                                  const std::optional<PageCursor>& cursor,
                                                                  std::int64_t limit, const Scope& s) {
  const PgStatement statement = list_trace_summaries_statement(f, cursor, limit, s);
  auto session = Session::checkout(b);
  if (!session) return fail(std::move(session.error()));
  return session->all("list_trace_summaries", statement.sql, summary_row, statement.params);
}

Result<std::optional<TraceDetail>, ReadError> get_trace_detail(store::pg::PostgresBackend& b,
                                                               std::string_view trace_id, const Scope& s) {
  ScopeCondition scope = bind_read_scope_pg(s, "cohort_target_id", 1);
  std::vector<PgParam> params = trace_params(trace_id, scope);
  // Every statement carries the scope: only visible rows, and the LLM calls of their thoughts.
  std::string events_sql =
      select_from(kPgTraceEventColumns, " FROM quarnvorn.trace_events WHERE trace_id = $1 AND ");
  events_sql += scope.sql + " ORDER BY ts ASC, event_id ASC";
  std::string llm_sql = select_from(kLlmCallColumns,
                                    " FROM quarnvorn.trace_llm_calls WHERE trace_id = $1 AND thought_id IN "
                                    "(SELECT thought_id FROM quarnvorn.trace_events WHERE trace_id = $1 AND ");
  llm_sql += scope.sql + ") ORDER BY ts ASC, call_id ASC";

  // One client for the three statements: never two held at once.
  auto session = Session::checkout(b);
  if (!session) return fail(std::move(session.error()));
  auto summary = fetch_trace_summary(*session, scope, params);
  if (!summary) return fail(std::move(summary.error()));
  if (!*summary) return std::optional<TraceDetail>{};
  auto events =
      session->all("get_trace_detail components", events_sql, worded<ReadError>(&decode_event, "event row decode: "),
                   params);
  if (!events) return fail(std::move(events.error()));
  if (events->empty()) return std::optional<TraceDetail>{};
  auto calls = session->all("get_trace_detail llm_calls", llm_sql, llm_call_row, params);
  if (!calls) return fail(std::move(calls.error()));
  return std::optional<TraceDetail>(assemble_trace_detail(std::move(**summary), std::move(*events), std::move(*calls)));
}

Result<std::vector<TraceEventRow>, StoreError> fetch_trace_events_page(store::pg::PostgresBackend& b,
                                                                       std::int64_t after_event_id, std::int64_t limit,
                                                                       std::optional<std::string_view> agent) {
  auto session = store::pg::PgSession<StoreError>::checkout(b);
  if (!session) return fail(std::move(session.error()));
  std::vector<PgParam> params;
  params.push_back(store::pg::int8(after_event_id));
  if (agent) params.push_back(store::pg::text(*agent));
  params.push_back(store::pg::int8(limit));
  return session->all("fetch_trace_events_page", page_sql(agent.has_value()), worded<StoreError>(&decode_event),
                      params);
}

}  // namespace quarn::reads::pg_body
