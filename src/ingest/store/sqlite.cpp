// The SQLite bodies of the ingest row store: one cached statement per operation, re-bound for
// every row inside one write transaction on the engine's connection.
#include <string>

#include "ingest/store/internal.hpp"
#include "json/writer.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::ingest::detail {

namespace {

constexpr std::string_view kInsertTraceEvent =
    "INSERT INTO trace_events (trace_id, thought_id, task_id, step_point, event_type, attempt_index, ts, "
    "agent_name, agent_id_hash, cognitive_state, trace_level, payload, cost_llm_calls, cost_tokens, cost_usd, "
    "signature, signing_key_id, signature_verified, schema_version, pii_scrubbed, audit_sequence_number, "
    "audit_entry_hash, audit_signature, original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, "
    "agent_role, agent_template, deployment_domain, deployment_type, deployment_region, deployment_trust_mode, "
    "verification_source, cohort_scope, cohort_target_id, signature_ml_dsa_65, pubkey_ml_dsa_65, pqc_key_id, extracted_features) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
    "?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34, ?35, ?36, ?37, ?38, ?39, ?40) "
    "ON CONFLICT (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) DO NOTHING";

// The features of a re-sent event: the stored row of the same key and the same signature.
constexpr std::string_view kRefreshFeatures =
    "UPDATE trace_events SET extracted_features = ?1 WHERE agent_id_hash = ?2 AND trace_id = ?3 AND thought_id = ?4 "
    "AND event_type = ?5 AND attempt_index = ?6 AND ts = ?7 AND signature = ?8";

constexpr std::string_view kInsertLlmCall =
    "INSERT INTO trace_llm_calls (trace_id, thought_id, task_id, parent_event_id, parent_event_type, "
    "parent_attempt_index, attempt_index, ts, duration_ms, handler_name, service_name, model, base_url, "
    "response_model, prompt_tokens, completion_tokens, prompt_bytes, completion_bytes, cost_usd, status, "
    "error_class, attempt_count, retry_count, prompt_hash, prompt, response_text) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
    "?23, ?24, ?25, ?26)";

// The parent event of one call (ParentLookup): ?1 agent, ?2 trace, ?3 thought, ?4 parent type,
// ?5 parent attempt, ?6 and ?7 the attempt index and ts of its own LLM_CALL row. Both probes read
// the de-duplication index, named: without statistics the first probe, which leaves ts open, is
// planned over the (thought_id, trace_id) index and reads every event of the thought from the table.
constexpr std::string_view kParentEvent =
    "SELECT COALESCE((SELECT MIN(event_id) FROM trace_events INDEXED BY trace_events_dedup WHERE agent_id_hash = ?1 "
    "AND trace_id = ?2 AND thought_id = ?3 AND event_type = ?4 AND attempt_index = ?5 AND ?4 <> 'LLM_CALL'), "
    "(SELECT event_id FROM trace_events INDEXED BY trace_events_dedup WHERE agent_id_hash = ?1 AND trace_id = ?2 AND "
    "thought_id = ?3 AND event_type = 'LLM_CALL' AND attempt_index = ?6 AND ts = ?7))";

// A trace's listing row (see summary_rows_of): widened to the batch's times when the row of these
// listing columns is stored, else written. `IS` compares absent texts as equal, as the listing
// columns' identity needs. The batch holds the write lock, so no other writer comes between the
// two statements. The trace's own index is named: without statistics SQLite takes the agent
// listing index for `agent_id_hash IS ?2` and walks every row of the agent, so a long-lived
// agent's ingest would grow with every trace it ever stored.
constexpr std::string_view kMergeSummaryRow =
    "UPDATE trace_summary_rows INDEXED BY trace_summary_rows_trace SET started_at = min(started_at, ?12), "
    "completed_at = max(completed_at, ?13) WHERE trace_id = ?1 AND agent_id_hash IS ?2 AND agent_name IS ?3 AND deployment_domain IS ?4 AND "
    "deployment_type IS ?5 AND trace_level IS ?6 AND signature_verified IS ?7 AND schema_version IS ?8 AND "
    "cognitive_state IS ?9 AND cohort_scope IS ?10 AND cohort_target_id IS ?11";
constexpr std::string_view kInsertSummaryRow =
    "INSERT INTO trace_summary_rows (trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, "
    "trace_level, signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id, started_at, "
    "completed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

// A task's listing row (see task_rows_of), merged the same way into the row of its columns, by the
// task's own index for the same reason.
constexpr std::string_view kMergeTaskRow =
    "UPDATE task_summary_rows INDEXED BY task_summary_rows_task SET started_at = min(started_at, ?7) "
    "WHERE task_id = ?1 AND agent_id_hash IS ?2 AND agent_name IS ?3 AND deployment_domain IS ?4 AND "
    "cohort_scope IS ?5 AND cohort_target_id IS ?6";
constexpr std::string_view kInsertTaskRow =
    "INSERT INTO task_summary_rows (task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, "
    "cohort_target_id, started_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// One instant, one text: the de-duplication key compares ts as text. Times are cut to whole
// microseconds first, as PostgreSQL keeps them, so both backends de-duplicate alike.
std::string ts_text(json::Timestamp t) { return format_trace_ts(t.to_sys_micros()); }

using Session = store::SqliteSession<errors::StoreError>;

constexpr std::string_view kEventsStep = "insert trace_events";
constexpr std::string_view kLlmCallsStep = "insert trace_llm_calls";

// Runs `body(session)` inside a write transaction; the transaction rolls back on any failure and
// the connection is let go before returning. "BEGIN IMMEDIATE" takes the write lock at once, so a
// concurrent writer in another process makes this wait (busy timeout) instead of failing the
// lock upgrade half-way through the batch. Every statement of the body is one cached statement,
// re-bound for each row.
template <class F>
auto in_write_transaction(store::SqliteBackend& backend, std::string_view step, F&& body)
    -> std::invoke_result_t<F&, Session&> {
  auto session = Session::lock(backend, step);
  if (!session) return fail(std::move(session.error()));
  return session->transaction(step, std::forward<F>(body));
}

// The event row's values in statement order, handed to `run(values...)`.
template <class Run>
auto with_event_values(const NewTraceEventRow& r, const std::string& ts, const std::optional<std::string>& scrub_ts,
                       const std::string& payload, Run&& run) {
  const AuditFields audit = audit_fields(r);
  return run(r.trace_id, r.thought_id, r.task_id, r.step_point, verify::event_type_str(r.event_type), r.attempt_index,
             ts, r.agent_name, r.agent_id_hash, r.cognitive_state, verify::trace_level_str(r.trace_level), payload,
             r.cost_llm_calls, r.cost_tokens, r.cost_usd, r.signature, r.signing_key_id, r.signature_verified,
             r.schema_version, r.pii_scrubbed, audit.sequence_number, audit.entry_hash, audit.signature,
             r.original_content_hash, r.scrub_signature, r.scrub_key_id, scrub_ts, r.agent_role, r.agent_template,
             r.deployment_domain, r.deployment_type, r.deployment_region, r.deployment_trust_mode,
             verification_source_str(r.pre_verified), r.cohort_scope, r.cohort_target_id, r.signature_ml_dsa_65,
             r.pubkey_ml_dsa_65, r.pqc_key_id,
             r.extracted_features ? std::optional<std::string_view>(*r.extracted_features) : std::nullopt);
}

Result<void, errors::StoreError> write_summary_rows(Session& s, const std::vector<SummaryRowWrite>& writes) {
  std::string first, last;
  for (const SummaryRowWrite& w : writes) {
    const NewTraceEventRow& r = *w.columns;
    first = format_trace_ts(UtcTime(std::chrono::microseconds(w.first_micros)));
    last = format_trace_ts(UtcTime(std::chrono::microseconds(w.last_micros)));
    for (std::string_view sql : {kMergeSummaryRow, kInsertSummaryRow}) {
      auto changed = s.exec(kEventsStep, sql, r.trace_id, r.agent_id_hash, r.agent_name, r.deployment_domain,
                            r.deployment_type, verify::trace_level_str(r.trace_level), r.signature_verified,
                            r.schema_version, r.cognitive_state, r.cohort_scope, r.cohort_target_id, first, last);
      if (!changed) return fail(std::move(changed.error()));
      if (*changed > 0) break;
    }
  }
  return {};
}

Result<void, errors::StoreError> write_task_rows(Session& s, const std::vector<TaskRowWrite>& writes) {
  std::string first;
  for (const TaskRowWrite& w : writes) {
    const NewTraceEventRow& r = *w.columns;
    first = format_trace_ts(UtcTime(std::chrono::microseconds(w.first_micros)));
    for (std::string_view sql : {kMergeTaskRow, kInsertTaskRow}) {
      auto changed = s.exec(kEventsStep, sql, r.task_id, r.agent_id_hash, r.agent_name, r.deployment_domain,
                            r.cohort_scope, r.cohort_target_id, first);
      if (!changed) return fail(std::move(changed.error()));
      if (*changed > 0) break;
    }
  }
  return {};
}

Result<TraceInsertResult, errors::StoreError> write_events(Session& s, const std::vector<NewTraceEventRow>& rows) {
  TraceInsertResult out;
  out.row_inserted.reserve(rows.size());
  // Reused for every row; each is bound without a copy and consumed before the next.
  std::string payload, ts;
  std::optional<std::string> scrub_ts;
  for (const auto& r : rows) {
    payload.clear();
    append_payload_text(payload, r.payload);
    ts = ts_text(r.ts);
    scrub_ts = r.scrub_timestamp ? std::optional<std::string>(ts_text(*r.scrub_timestamp)) : std::nullopt;
    auto changed = with_event_values(r, ts, scrub_ts, payload, [&](const auto&... values) {
      return s.exec(kEventsStep, kInsertTraceEvent, values...);
    });
    if (!changed) return fail(std::move(changed.error()));
    const bool inserted = *changed > 0;
    out.row_inserted.push_back(inserted);
    if (inserted) ++out.inserted;
  }
  out.conflicted = rows.size() - out.inserted;
  for (std::size_t i : feature_refreshes(rows, out.row_inserted)) {
    const auto& r = rows[i];
    ts = ts_text(r.ts);
    auto changed =
        s.exec(kEventsStep, kRefreshFeatures, std::string_view(*r.extracted_features), r.agent_id_hash, r.trace_id,
               r.thought_id, verify::event_type_str(r.event_type), r.attempt_index, ts, r.signature);
    if (!changed) return fail(std::move(changed.error()));
  }
  if (auto listed = write_summary_rows(s, summary_rows_of(rows, out.row_inserted)); !listed)
    return fail(std::move(listed.error()));
  if (auto tasks = write_task_rows(s, task_rows_of(rows, out.row_inserted)); !tasks)
    return fail(std::move(tasks.error()));
  return out;
}

Result<std::uint64_t, errors::StoreError> write_llm_calls(Session& s, const std::vector<TraceLlmCallRow>& rows) {
  std::uint64_t written = 0;
  std::string ts;
  for (const auto& r : rows) {
    ts = ts_text(r.ts);
    auto changed =
        s.exec(kLlmCallsStep, kInsertLlmCall, r.trace_id, r.thought_id, r.task_id, r.parent_event_id,
               verify::event_type_str(r.parent_event_type), r.parent_attempt_index, r.attempt_index, ts, r.duration_ms,
               r.handler_name, r.service_name, r.model, r.base_url, r.response_model, r.prompt_tokens,
               r.completion_tokens, r.prompt_bytes, r.completion_bytes, r.cost_usd, llm_call_status_str(r.status),
               r.error_class, r.attempt_count, r.retry_count, r.prompt_hash, r.prompt, r.response_text);
    if (!changed) return fail(std::move(changed.error()));
    written += static_cast<std::uint64_t>(*changed);
  }
  return written;
}

// Fills parent_event_id of the calls that have a source and none yet (see ParentLookup); the
// batch's events are stored by now, inside the same transaction.
Result<void, errors::StoreError> link_parent_events(Session& s, SourcedLlmCalls& sourced) {
  for (std::size_t i = 0; i < sourced.calls.size(); ++i) {
    TraceLlmCallRow& call = sourced.calls[i];
    if (call.parent_event_id || sourced.sources[i] == nullptr) continue;
    const ParentLookup p = parent_lookup(call, *sourced.sources[i]);
    const std::string own_ts = ts_text(p.own_ts);
    auto id = s.one(
        kLlmCallsStep, kParentEvent, [](store::SqliteRow& row) { return row.opt_i64(0); }, p.agent_id_hash,
        call.trace_id, call.thought_id, p.parent_type, p.parent_attempt_index, p.own_attempt_index, own_ts);
    if (!id) return fail(std::move(id.error()));
    if (*id) call.parent_event_id = **id;
  }
  return {};
}

}  // namespace

Result<TraceInsertResult, errors::StoreError> insert_trace_rows(store::SqliteBackend& backend,
                                                                const std::vector<NewTraceEventRow>& rows) {
  return in_write_transaction(backend, kEventsStep, [&](Session& s) { return write_events(s, rows); });
}

Result<std::uint64_t, errors::StoreError> insert_llm_call_rows(store::SqliteBackend& backend,
                                                               const std::vector<TraceLlmCallRow>& rows) {
  return in_write_transaction(backend, kLlmCallsStep, [&](Session& s) { return write_llm_calls(s, rows); });
}

Result<BatchWriteResult, errors::StoreError> insert_trace_batch(store::SqliteBackend& backend,
                                                                const std::vector<NewTraceEventRow>& events,
                                                                const std::vector<TraceLlmCallRow>& llm_rows) {
  // One transaction: the step that failed names the error.
  return in_write_transaction(backend, kEventsStep, [&](Session& s) {
    return write_batch_steps(
        events, llm_rows, [&](const std::vector<NewTraceEventRow>& rows) { return write_events(s, rows); },
        [&](SourcedLlmCalls& sourced) { return link_parent_events(s, sourced); },
        [&](const std::vector<TraceLlmCallRow>& calls) { return write_llm_calls(s, calls); });
  });
}

}  // namespace quarn::ingest::detail
