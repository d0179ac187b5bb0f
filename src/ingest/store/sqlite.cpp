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
// the de-duplication index.
constexpr std::string_view kParentEvent =
    "SELECT COALESCE((SELECT MIN(event_id) FROM trace_events WHERE agent_id_hash = ?1 AND trace_id = ?2 AND "
    "thought_id = ?3 AND event_type = ?4 AND attempt_index = ?5 AND ?4 <> 'LLM_CALL'), (SELECT event_id FROM "
    "trace_events WHERE agent_id_hash = ?1 AND trace_id = ?2 AND thought_id = ?3 AND event_type = 'LLM_CALL' AND "
    "attempt_index = ?6 AND ts = ?7))";

// A trace's listing row (see summary_rows_of): widened to the batch's times when the row of these
// listing columns is stored, else written. `IS` compares absent texts as equal, as the listing
// columns' identity needs. The batch holds the write lock, so no other writer comes between the
// two statements.
constexpr std::string_view kMergeSummaryRow =
    "UPDATE trace_summary_rows SET started_at = min(started_at, ?12), completed_at = max(completed_at, ?13) "
    "WHERE trace_id = ?1 AND agent_id_hash IS ?2 AND agent_name IS ?3 AND deployment_domain IS ?4 AND "
    "deployment_type IS ?5 AND trace_level IS ?6 AND signature_verified IS ?7 AND schema_version IS ?8 AND "
    "cognitive_state IS ?9 AND cohort_scope IS ?10 AND cohort_target_id IS ?11";
constexpr std::string_view kInsertSummaryRow =
    "INSERT INTO trace_summary_rows (trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, "
    "trace_level, signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id, started_at, "
    "completed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

// One instant, one text: the de-duplication key compares ts as text. Times are cut to whole
// microseconds first, as PostgreSQL keeps them, so both backends de-duplicate alike.
std::string ts_text(json::Timestamp t) { return format_trace_ts(t.to_sys_micros()); }

using Session = store::SqliteSession<errors::StoreError>;

// Runs `body(lease)` inside a write transaction; the transaction rolls back on any failure and
// the lease is released before returning. "BEGIN IMMEDIATE" takes the write lock at once, so a
// concurrent writer in another process makes this wait (busy timeout) instead of failing the
// lock upgrade half-way through the batch.
// `failed_step`, when given, is read after a failure: a body of several steps points it at the
// step it was in.
template <class T, class F>
Result<T, errors::StoreError> in_write_transaction(store::SqliteBackend& backend, std::string_view step, F&& body,
                                                   const std::string_view* failed_step = nullptr) {
  auto session = Session::lock(backend, step);
  if (!session) return fail(std::move(session.error()));
  auto r = store::with_transaction(session->lease(), store::SqliteTxMode::Immediate, body);
  if (!r) return fail(session->failure(failed_step ? *failed_step : step, r.error()));
  return std::move(*r);
}

Result<void, store::SqliteError> bind_event(store::SqliteStatement& st, const NewTraceEventRow& r,
                                            const std::string& ts, const std::optional<std::string>& scrub_ts,
                                            const std::string& payload) {
  const AuditFields audit = audit_fields(r);
  return st.bind_all(r.trace_id, r.thought_id, r.task_id, r.step_point, verify::event_type_str(r.event_type),
                     r.attempt_index, ts, r.agent_name, r.agent_id_hash, r.cognitive_state,
                     verify::trace_level_str(r.trace_level), payload, r.cost_llm_calls, r.cost_tokens, r.cost_usd,
                     r.signature, r.signing_key_id, r.signature_verified, r.schema_version, r.pii_scrubbed,
                     audit.sequence_number, audit.entry_hash, audit.signature, r.original_content_hash,
                     r.scrub_signature, r.scrub_key_id, scrub_ts, r.agent_role, r.agent_template,
                     r.deployment_domain, r.deployment_type, r.deployment_region, r.deployment_trust_mode,
                     verification_source_str(r.pre_verified), r.cohort_scope, r.cohort_target_id,
                     r.signature_ml_dsa_65, r.pubkey_ml_dsa_65, r.pqc_key_id,
                     r.extracted_features ? std::optional<std::string_view>(*r.extracted_features) : std::nullopt);
}

Result<void, store::SqliteError> write_summary_rows(store::SqliteLease& lease,
                                                  const std::vector<SummaryRowWrite>& writes) {
  if (writes.empty()) return {};
  auto merge = lease.prepare(kMergeSummaryRow);
  if (!merge) return fail(std::move(merge.error()));
  auto insert = lease.prepare(kInsertSummaryRow);
  if (!insert) return fail(std::move(insert.error()));
  std::string first, last;
  for (const SummaryRowWrite& w : writes) {
    const NewTraceEventRow& r = *w.columns;
    first = format_trace_ts(UtcTime(std::chrono::microseconds(w.first_micros)));
    last = format_trace_ts(UtcTime(std::chrono::microseconds(w.last_micros)));
    for (store::SqliteStatement* st : {&*merge, &*insert}) {
      auto b = st->bind_all(r.trace_id, r.agent_id_hash, r.agent_name, r.deployment_domain, r.deployment_type,
                            verify::trace_level_str(r.trace_level), r.signature_verified, r.schema_version,
                            r.cognitive_state, r.cohort_scope, r.cohort_target_id, first, last);
      if (!b) return fail(std::move(b.error()));
      auto changed = st->run();
      if (!changed) return fail(std::move(changed.error()));
      st->reset();
      if (*changed > 0) break;
    }
  }
  return {};
}

Result<TraceInsertResult, store::SqliteError> write_events(store::SqliteLease& lease,
                                                          const std::vector<NewTraceEventRow>& rows) {
  auto st = lease.prepare(kInsertTraceEvent);
  if (!st) return fail(std::move(st.error()));
  TraceInsertResult out;
  out.row_inserted.reserve(rows.size());
  // Reused for every row; each is bound without a copy and consumed by run() before the next.
  std::string payload, ts;
  std::optional<std::string> scrub_ts;
  for (const auto& r : rows) {
    payload.clear();
    append_payload_text(payload, r.payload);
    ts = ts_text(r.ts);
    scrub_ts = r.scrub_timestamp ? std::optional<std::string>(ts_text(*r.scrub_timestamp)) : std::nullopt;
    if (auto b = bind_event(*st, r, ts, scrub_ts, payload); !b) return fail(std::move(b.error()));
    auto changed = st->run();
    if (!changed) return fail(std::move(changed.error()));
    const bool inserted = *changed > 0;
    out.row_inserted.push_back(inserted);
    if (inserted) ++out.inserted;
    st->reset();
  }
  out.conflicted = rows.size() - out.inserted;
  const std::vector<std::size_t> refresh = feature_refreshes(rows, out.row_inserted);
  if (!refresh.empty()) {
    auto up = lease.prepare(kRefreshFeatures);
    if (!up) return fail(std::move(up.error()));
    for (std::size_t i : refresh) {
      const auto& r = rows[i];
      ts = ts_text(r.ts);
      auto b = up->bind_all(std::string_view(*r.extracted_features), r.agent_id_hash, r.trace_id, r.thought_id,
                            verify::event_type_str(r.event_type), r.attempt_index, ts, r.signature);
      if (!b) return fail(std::move(b.error()));
      auto changed = up->run();
      if (!changed) return fail(std::move(changed.error()));
      up->reset();
    }
  }
  if (auto listed = write_summary_rows(lease, summary_rows_of(rows, out.row_inserted)); !listed)
    return fail(std::move(listed.error()));
  return out;
}

Result<std::uint64_t, store::SqliteError> write_llm_calls(store::SqliteLease& lease,
                                                         const std::vector<TraceLlmCallRow>& rows) {
  auto st = lease.prepare(kInsertLlmCall);
  if (!st) return fail(std::move(st.error()));
  std::uint64_t written = 0;
  std::string ts;
  for (const auto& r : rows) {
    ts = ts_text(r.ts);
    auto b = st->bind_all(r.trace_id, r.thought_id, r.task_id, r.parent_event_id,
                          verify::event_type_str(r.parent_event_type), r.parent_attempt_index, r.attempt_index,
                          ts, r.duration_ms, r.handler_name, r.service_name, r.model, r.base_url,
                          r.response_model, r.prompt_tokens, r.completion_tokens, r.prompt_bytes,
                          r.completion_bytes, r.cost_usd, llm_call_status_str(r.status), r.error_class,
                          r.attempt_count, r.retry_count, r.prompt_hash, r.prompt, r.response_text);
    if (!b) return fail(std::move(b.error()));
    auto changed = st->run();
    if (!changed) return fail(std::move(changed.error()));
    written += static_cast<std::uint64_t>(*changed);
    st->reset();
  }
  return written;
}

// Fills parent_event_id of the calls that have a source and none yet (see ParentLookup); the
// batch's events are stored by now, inside the same transaction.
Result<void, store::SqliteError> link_parent_events(store::SqliteLease& lease, SourcedLlmCalls& sourced) {
  auto st = lease.prepare(kParentEvent);
  if (!st) return fail(std::move(st.error()));
  for (std::size_t i = 0; i < sourced.calls.size(); ++i) {
    TraceLlmCallRow& call = sourced.calls[i];
    if (call.parent_event_id || sourced.sources[i] == nullptr) continue;
    const ParentLookup p = parent_lookup(call, *sourced.sources[i]);
    const std::string own_ts = ts_text(p.own_ts);
    auto b = st->bind_all(p.agent_id_hash, call.trace_id, call.thought_id, p.parent_type, p.parent_attempt_index,
                          p.own_attempt_index, own_ts);
    if (!b) return fail(std::move(b.error()));
    auto more = st->step();
    if (!more) return fail(std::move(more.error()));
    if (*more) {
      auto id = st->opt_i64(0);
      if (!id) return fail(std::move(id.error()));
      call.parent_event_id = *id;
    }
    st->reset();
  }
  return {};
}

}  // namespace

Result<TraceInsertResult, errors::StoreError> sqlite_insert_trace_rows(store::SqliteBackend& backend,
                                                                       const std::vector<NewTraceEventRow>& rows) {
  return in_write_transaction<TraceInsertResult>(
      backend, "insert trace_events",
      [&](store::SqliteLease& lease) { return write_events(lease, rows); });
}

Result<std::uint64_t, errors::StoreError> sqlite_insert_llm_call_rows(store::SqliteBackend& backend,
                                                                      const std::vector<TraceLlmCallRow>& rows) {
  return in_write_transaction<std::uint64_t>(
      backend, "insert trace_llm_calls", [&](store::SqliteLease& lease) { return write_llm_calls(lease, rows); });
}

Result<BatchWriteResult, errors::StoreError> sqlite_insert_trace_batch(
    store::SqliteBackend& backend, const std::vector<NewTraceEventRow>& events,
    const std::vector<TraceLlmCallRow>& llm_rows) {
  // One transaction: the step that failed names the error.
  std::string_view step = "insert trace_events";
  return in_write_transaction<BatchWriteResult>(
      backend, step, [&](store::SqliteLease& lease) -> Result<BatchWriteResult, store::SqliteError> {
        BatchWriteResult out;
        auto written = write_events(lease, events);
        if (!written) return fail(std::move(written.error()));
        out.events = std::move(*written);
        auto sourced = llm_calls_with_sources(events, out.events.row_inserted, llm_rows);
        if (!sourced.calls.empty()) {
          step = "insert trace_llm_calls";
          if (auto linked = link_parent_events(lease, sourced); !linked) return fail(std::move(linked.error()));
          auto n = write_llm_calls(lease, sourced.calls);
          if (!n) return fail(std::move(n.error()));
          out.llm_calls_inserted = *n;
        }
        return out;
      }, &step);
}

}  // namespace quarn::ingest::detail
