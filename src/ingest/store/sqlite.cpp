// The ingest store on SQLite: one cached statement per operation, re-bound for every row inside
// one write transaction on the engine's connection.
#include <string>

#include "ingest/store/bodies.hpp"
#include "ingest/store/columns.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::ingest {

template <>
struct IngestSql<engine::SqliteDialect> {
  using Session = store::SqliteSession<errors::StoreError>;

  static constexpr std::string_view kOpEventsBegin = bodies::kEventsStep;
  static constexpr std::string_view kOpEventsCommit = bodies::kEventsStep;
  static constexpr std::string_view kOpCallsBegin = bodies::kLlmCallsStep;
  static constexpr std::string_view kOpCallsCommit = bodies::kLlmCallsStep;
  static constexpr std::string_view kOpLookupKey = "lookup_public_key";
  static constexpr std::string_view kOpSampleKeys = "sample_public_keys";

  static constexpr std::string_view kSqlInsertEvent =
      "INSERT INTO trace_events (" TRACE_EVENT_COLUMNS
      ") "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
      "?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34, ?35, ?36, ?37, ?38, ?39, ?40) "
      "ON CONFLICT (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) DO NOTHING";

  // The features of a re-sent event: the stored row of the same key and the same signature.
  static constexpr std::string_view kSqlRefreshFeatures =
      "UPDATE trace_events SET extracted_features = ?1 WHERE agent_id_hash = ?2 AND trace_id = ?3 AND thought_id = ?4 "
      "AND event_type = ?5 AND attempt_index = ?6 AND ts = ?7 AND signature = ?8";

  static constexpr std::string_view kSqlInsertCall =
      "INSERT INTO trace_llm_calls (" LLM_CALL_COLUMNS
      ") "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
      "?23, ?24, ?25, ?26)";

  // The parent event of one call (rules::ParentLookup): ?1 agent, ?2 trace, ?3 thought, ?4 parent
  // type, ?5 parent attempt, ?6 and ?7 the attempt index and ts of its own LLM_CALL row. Both probes
  // read the de-duplication index, named: without statistics the first probe, which leaves ts open,
  // is planned over the (thought_id, trace_id) index and reads every event of the thought from the
  // table.
  static constexpr std::string_view kSqlParentEvent =
      "SELECT COALESCE((SELECT MIN(event_id) FROM trace_events INDEXED BY trace_events_dedup WHERE agent_id_hash = ?1 "
      "AND trace_id = ?2 AND thought_id = ?3 AND event_type = ?4 AND attempt_index = ?5 AND ?4 <> 'LLM_CALL'), "
      "(SELECT event_id FROM trace_events INDEXED BY trace_events_dedup WHERE agent_id_hash = ?1 AND trace_id = ?2 AND "
      "thought_id = ?3 AND event_type = 'LLM_CALL' AND attempt_index = ?6 AND ts = ?7))";

  // A trace's listing row (rules::summary_rows_of): widened to the batch's times when the row of
  // these listing columns is stored, else written. `IS` compares absent texts as equal, as the
  // listing columns' identity needs. The batch holds the write lock, so no other writer comes
  // between the two statements. The trace's own index is named: without statistics SQLite takes the
  // agent listing index for `agent_id_hash IS ?2` and walks every row of the agent, so a long-lived
  // agent's ingest would grow with every trace it ever stored.
  static constexpr std::string_view kSqlMergeSummaryRow =
      "UPDATE trace_summary_rows INDEXED BY trace_summary_rows_trace SET started_at = min(started_at, ?12), "
      "completed_at = max(completed_at, ?13) WHERE trace_id = ?1 AND agent_id_hash IS ?2 AND agent_name IS ?3 AND "
      "deployment_domain IS ?4 AND deployment_type IS ?5 AND trace_level IS ?6 AND signature_verified IS ?7 AND "
      "schema_version IS ?8 AND cognitive_state IS ?9 AND cohort_scope IS ?10 AND cohort_target_id IS ?11";
  static constexpr std::string_view kSqlInsertSummaryRow =
      "INSERT INTO trace_summary_rows (trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, "
      "trace_level, signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id, started_at, "
      "completed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

  // A task's listing row (rules::task_rows_of), merged the same way into the row of its columns, by
  // the task's own index for the same reason (a row without a last time takes the batch's).
  static constexpr std::string_view kSqlMergeTaskRow =
      "UPDATE task_summary_rows INDEXED BY task_summary_rows_task SET started_at = min(started_at, ?7), "
      "completed_at = max(COALESCE(completed_at, ?8), ?8) WHERE task_id = ?1 AND agent_id_hash IS ?2 AND "
      "agent_name IS ?3 AND deployment_domain IS ?4 AND cohort_scope IS ?5 AND cohort_target_id IS ?6";
  static constexpr std::string_view kSqlInsertTaskRow =
      "INSERT INTO task_summary_rows (task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, "
      "cohort_target_id, started_at, completed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

  // The signing keys. Times are stored as text here, in RFC 3339 with any offset or in SQLite's own
  // "YYYY-MM-DD HH:MM:SS" form, so no comparison of them is left to SQL: every valid_until and
  // effective_at is read as an instant and compared with `now`. A stored time that does not read
  // fails the call; it never makes a key current or expired by accident.
  static constexpr std::string_view kSqlKey =
      "SELECT pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, valid_until FROM federation_keys WHERE key_id = ?1";
  static constexpr std::string_view kSqlRevocations =
      "SELECT effective_at FROM federation_revocations WHERE revoked_key_id = ?1";
  // One row per key and revocation (one with a NULL effective_at for a key never revoked); a key's
  // rows are adjacent because key_id is the order.
  static constexpr std::string_view kSqlAllKeys =
      "SELECT k.key_id, k.valid_until, r.effective_at FROM federation_keys k "
      "LEFT JOIN federation_revocations r ON r.revoked_key_id = k.key_id ORDER BY k.key_id";

  // The engine's connection. A write's transaction is the session's default, BEGIN IMMEDIATE: it
  // takes the write lock at once, so a concurrent writer in another process makes the write wait
  // (busy timeout) instead of failing the lock upgrade half-way through the batch.
  static Result<Session, errors::StoreError> open(store::SqliteBackend& backend, std::string_view op) {
    return Session::lock(backend, op);
  }

  // One instant, one text: the de-duplication key compares ts as text. Times are cut to whole
  // microseconds first, as PostgreSQL keeps them, so both backends de-duplicate alike.
  static std::string ts_text(json::Timestamp t) { return format_trace_ts(t.to_sys_micros()); }
  static std::string micros_text(std::int64_t micros) {
    return format_trace_ts(UtcTime(std::chrono::microseconds(micros)));
  }

  // The event row's values in statement order, handed to `run(values...)`.
  template <class Run>
  static auto with_event_values(const NewTraceEventRow& r, const std::string& ts,
                                const std::optional<std::string>& scrub_ts, const std::string& payload, Run&& run) {
    const rules::AuditFields audit = rules::audit_fields(r);
    return run(r.trace_id, r.thought_id, r.task_id, r.step_point, verify::event_type_str(r.event_type),
               r.attempt_index, ts, r.agent_name, r.agent_id_hash, r.cognitive_state,
               verify::trace_level_str(r.trace_level), payload, r.cost_llm_calls, r.cost_tokens, r.cost_usd,
               r.signature, r.signing_key_id, r.signature_verified, r.schema_version, r.pii_scrubbed,
               audit.sequence_number, audit.entry_hash, audit.signature, r.original_content_hash, r.scrub_signature,
               r.scrub_key_id, scrub_ts, r.agent_role, r.agent_template, r.deployment_domain, r.deployment_type,
               r.deployment_region, r.deployment_trust_mode, verification_source_str(r.pre_verified), r.cohort_scope,
               r.cohort_target_id, r.signature_ml_dsa_65, r.pubkey_ml_dsa_65, r.pqc_key_id,
               r.extracted_features ? std::optional<std::string_view>(*r.extracted_features) : std::nullopt);
  }

  // The transaction holds the database's write lock from its start: no other writer of listing
  // rows runs beside it.
  static Result<void, errors::StoreError> lock_listing_rows(Session&, const std::vector<NewTraceEventRow>&) {
    return {};
  }

  static Result<std::uint64_t, errors::StoreError> insert_events(Session& s, const std::vector<NewTraceEventRow>& rows,
                                                                 std::vector<bool>& flags) {
    std::uint64_t inserted = 0;
    // Reused for every row; each is bound without a copy and consumed before the next.
    std::string payload, ts;
    std::optional<std::string> scrub_ts;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const NewTraceEventRow& r = rows[i];
      payload.clear();
      rules::append_payload_text(payload, r.payload);
      ts = ts_text(r.ts);
      scrub_ts = r.scrub_timestamp ? std::optional<std::string>(ts_text(*r.scrub_timestamp)) : std::nullopt;
      auto changed = with_event_values(r, ts, scrub_ts, payload, [&](const auto&... values) {
        return s.exec(store::StepNames::same(bodies::kEventsStep), kSqlInsertEvent, values...);
      });
      if (!changed) return fail(std::move(changed.error()));
      if (*changed > 0) {
        flags[i] = true;
        ++inserted;
      }
    }
    return inserted;
  }

  static Result<void, errors::StoreError> refresh_features(Session& s, const std::vector<NewTraceEventRow>& rows,
                                                           const std::vector<std::size_t>& which) {
    std::string ts;
    for (std::size_t i : which) {
      const auto& r = rows[i];
      ts = ts_text(r.ts);
      auto changed = s.exec(store::StepNames::same(bodies::kEventsStep), kSqlRefreshFeatures,
                            std::string_view(*r.extracted_features), r.agent_id_hash, r.trace_id, r.thought_id,
                            verify::event_type_str(r.event_type), r.attempt_index, ts, r.signature);
      if (!changed) return fail(std::move(changed.error()));
    }
    return {};
  }

  static Result<void, errors::StoreError> merge_summary_rows(Session& s,
                                                             const std::vector<rules::SummaryRowWrite>& writes) {
    std::string first, last;
    for (const rules::SummaryRowWrite& w : writes) {
      const NewTraceEventRow& r = *w.columns;
      first = micros_text(w.first_micros);
      last = micros_text(w.last_micros);
      for (std::string_view sql : {kSqlMergeSummaryRow, kSqlInsertSummaryRow}) {
        auto changed =
            s.exec(store::StepNames::same(bodies::kEventsStep), sql, r.trace_id, r.agent_id_hash, r.agent_name,
                   r.deployment_domain, r.deployment_type, verify::trace_level_str(r.trace_level), r.signature_verified,
                   r.schema_version, r.cognitive_state, r.cohort_scope, r.cohort_target_id, first, last);
        if (!changed) return fail(std::move(changed.error()));
        if (*changed > 0) break;
      }
    }
    return {};
  }

  static Result<void, errors::StoreError> merge_task_rows(Session& s, const std::vector<rules::TaskRowWrite>& writes) {
    std::string first, last;
    for (const rules::TaskRowWrite& w : writes) {
      const NewTraceEventRow& r = *w.columns;
      first = micros_text(w.first_micros);
      last = micros_text(w.last_micros);
      for (std::string_view sql : {kSqlMergeTaskRow, kSqlInsertTaskRow}) {
        auto changed = s.exec(store::StepNames::same(bodies::kEventsStep), sql, r.task_id, r.agent_id_hash,
                              r.agent_name, r.deployment_domain, r.cohort_scope, r.cohort_target_id, first, last);
        if (!changed) return fail(std::move(changed.error()));
        if (*changed > 0) break;
      }
    }
    return {};
  }

  // One probe per call.
  static Result<void, errors::StoreError> link_parents(Session& s, const std::vector<rules::ParentLookup>& lookups,
                                                       std::vector<TraceLlmCallRow>& calls) {
    for (const rules::ParentLookup& p : lookups) {
      const std::string own_ts = ts_text(p.own_ts);
      auto id = s.one(
          store::StepNames::same(bodies::kLlmCallsStep), kSqlParentEvent,
          [](store::SqliteRow& row) { return row.opt_i64(0); }, p.agent_id_hash, p.trace_id, p.thought_id,
          p.parent_type, p.parent_attempt_index, p.own_attempt_index, own_ts);
      if (!id) return fail(std::move(id.error()));
      if (*id) calls[p.call].parent_event_id = **id;
    }
    return {};
  }

  static Result<std::uint64_t, errors::StoreError> insert_calls(Session& s, const std::vector<TraceLlmCallRow>& rows) {
    std::uint64_t written = 0;
    std::string ts;
    for (const auto& r : rows) {
      ts = ts_text(r.ts);
      auto changed = s.exec(store::StepNames::same(bodies::kLlmCallsStep), kSqlInsertCall, r.trace_id, r.thought_id,
                            r.task_id, r.parent_event_id, verify::event_type_str(r.parent_event_type),
                            r.parent_attempt_index, r.attempt_index, ts, r.duration_ms, r.handler_name, r.service_name,
                            r.model, r.base_url, r.response_model, r.prompt_tokens, r.completion_tokens, r.prompt_bytes,
                            r.completion_bytes, r.cost_usd, llm_call_status_str(r.status), r.error_class,
                            r.attempt_count, r.retry_count, r.prompt_hash, r.prompt, r.response_text);
      if (!changed) return fail(std::move(changed.error()));
      written += static_cast<std::uint64_t>(*changed);
    }
    return written;
  }

  // A stored time as an instant; the error is the whole "datetime parse: {} (raw={})" text.
  static Result<UtcTime, store::SqliteError> stored_time(store::SqliteRow& row, int column) {
    auto text = row.text_view(column);
    if (!text) return fail(std::move(text.error()));
    auto t = parse_stored_time(*text);
    if (!t) return fail(store::SqliteError::make(SQLITE_MISMATCH, std::move(t.error())));
    return *t;
  }

  // NULL means the window never ends.
  static Result<bool, store::SqliteError> window_open(store::SqliteRow& row, int column, UtcTime now) {
    if (row.is_null(column)) return true;
    auto until = stored_time(row, column);
    if (!until) return fail(std::move(until.error()));
    return *until > now;
  }

  static Result<std::optional<StoredSigningKey>, errors::StoreError> current_key(Session& s, std::string_view key_id,
                                                                                UtcTime now) {
    using Out = std::optional<StoredSigningKey>;
    struct Row {
      StoredSigningKey key;
      bool open = false;
    };
    auto row = s.one(
        store::StepNames::same(kOpLookupKey), kSqlKey,
        [&](store::SqliteRow& r) -> Result<Row, store::SqliteError> {
          auto ed = r.text(0);
          if (!ed) return fail(std::move(ed.error()));
          auto pq = r.opt_text(1);
          if (!pq) return fail(std::move(pq.error()));
          auto open = window_open(r, 2, now);
          if (!open) return fail(std::move(open.error()));
          return Row{StoredSigningKey{std::move(*ed), std::move(*pq)}, *open};
        },
        key_id);
    if (!row) return fail(std::move(row.error()));
    if (!*row || !(*row)->open) return Out{};
    bool revoked = false;
    auto scan = s.each(
        store::StepNames::same(kOpLookupKey), kSqlRevocations,
        [&](store::SqliteRow& r) -> Result<void, store::SqliteError> {
          auto at = stored_time(r, 0);
          if (!at) return fail(std::move(at.error()));
          revoked = revoked || *at <= now;
          return {};
        },
        key_id);
    if (!scan) return fail(std::move(scan.error()));
    if (revoked) return Out{};
    return Out(std::move((*row)->key));
  }

  // The keys' rows folded key by key: a key counts when its window is open and none of its
  // revocations has taken effect.
  static Result<PublicKeySample, errors::StoreError> sample_keys(Session& s, std::uint32_t limit, UtcTime now) {
    PublicKeySample out;
    // The key whose rows are being read, and whether it is still current after the rows so far.
    std::string key;
    bool have_key = false;
    bool current = false;
    auto settle = [&] {
      if (!have_key || !current) return;
      ++out.count;
      if (out.key_ids.size() < limit) out.key_ids.push_back(key);
    };
    auto scan = s.each(store::StepNames::same(kOpSampleKeys), kSqlAllKeys,
                       [&](store::SqliteRow& r) -> Result<void, store::SqliteError> {
                         auto id = r.text_view(0);
                         if (!id) return fail(std::move(id.error()));
                         if (!have_key || *id != key) {
                           settle();
                           key.assign(*id);
                           have_key = true;
                           auto open = window_open(r, 1, now);
                           if (!open) return fail(std::move(open.error()));
                           current = *open;
                         }
                         if (current && !r.is_null(2)) {
                           auto at = stored_time(r, 2);
                           if (!at) return fail(std::move(at.error()));
                           if (*at <= now) current = false;
                         }
                         return {};
                       });
    if (!scan) return fail(std::move(scan.error()));
    settle();
    return out;
  }
};

#undef TRACE_EVENT_COLUMNS
#undef LLM_CALL_COLUMNS

template class Store<engine::SqliteDialect>;

}  // namespace quarn::ingest
