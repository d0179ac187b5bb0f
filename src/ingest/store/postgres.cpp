// The ingest store on PostgreSQL: multi-row INSERT statements, cut into chunks of at most
// kMaxParams parameters, all chunks of a call in one transaction on one pooled client; the lookups
// of a batch as one statement over arrays.
#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>

#include "ingest/store/bodies.hpp"
#include "ingest/store/columns.hpp"
#include "store/common/time.hpp"
#include "store/postgres/session.hpp"

namespace quarn::ingest {
namespace {

namespace pg = store::pg;

// The number of the placeholder whose '$' is at row[i]; leaves i on its last digit.
constexpr std::size_t read_placeholder(std::string_view row, std::size_t& i) {
  std::size_t k = 0;
  while (i + 1 < row.size() && row[i + 1] >= '0' && row[i + 1] <= '9')
    k = k * 10 + static_cast<std::size_t>(row[++i] - '0');
  return k;
}

// What a row template must agree with: one value per column, parameters numbered 1 to the count the
// body pushes per row.
constexpr std::size_t column_count(std::string_view columns) {
  return 1 + static_cast<std::size_t>(std::ranges::count(columns, ','));
}
constexpr std::size_t value_count(std::string_view row) {
  return static_cast<std::size_t>(std::ranges::count(row, '$'));
}
constexpr std::size_t highest_param(std::string_view row) {
  std::size_t highest = 0;
  for (std::size_t i = 0; i < row.size(); ++i)
    if (row[i] == '$') highest = std::max(highest, read_placeholder(row, i));
  return highest;
}

// "{row},{row},..." for `rows` copies of the row template, each copy's "$k" renumbered to the k-th
// of its own `per_row` parameters.
void append_value_rows(std::string& sql, std::string_view row, std::size_t per_row, std::size_t rows) {
  for (std::size_t r = 0; r < rows; ++r) {
    if (r > 0) sql.push_back(',');
    const std::size_t offset = r * per_row;
    for (std::size_t i = 0; i < row.size(); ++i) {
      sql.push_back(row[i]);
      if (row[i] != '$') continue;
      sql += std::to_string(offset + read_placeholder(row, i));
    }
  }
}

// "INSERT INTO {table} ({columns}) VALUES {row},{row},...{tail}" for `rows` copies of the row
// template, each copy's "$k" renumbered to the k-th of its own `per_row` parameters. Only program
// constants and numbers enter the text.
std::string multi_row_insert(std::string_view table, std::string_view columns, std::string_view row,
                             std::size_t per_row, std::size_t rows, std::string_view tail) {
  std::string sql;
  sql.reserve(table.size() + columns.size() + tail.size() + rows * (row.size() + per_row * 4) + 32);
  sql += "INSERT INTO ";
  sql += table;
  sql += " (";
  sql += columns;
  sql += ") VALUES ";
  append_value_rows(sql, row, per_row, rows);
  sql += tail;
  return sql;
}

// The de-duplication key as one map key. Texts cannot hold U+0000 (refused before any write), so
// it separates them unambiguously; the instant is taken at the microseconds PostgreSQL keeps.
void append_key_part(std::string& k, std::string_view s) {
  k.append(s);
  k.push_back('\0');
}
std::string dedup_key(std::string_view agent, std::string_view trace, std::string_view thought,
                      std::string_view event_type, std::int64_t attempt, std::int64_t micros) {
  std::string k;
  k.reserve(agent.size() + trace.size() + thought.size() + event_type.size() + 48);
  append_key_part(k, agent);
  append_key_part(k, trace);
  append_key_part(k, thought);
  append_key_part(k, event_type);
  append_key_part(k, std::to_string(attempt));
  k += std::to_string(micros);
  return k;
}

}  // namespace

template <>
struct IngestSql<engine::PostgresDialect> {
  using Session = pg::PgSession<errors::StoreError>;

  static constexpr std::string_view kOpEventsBegin = "begin tx";
  static constexpr std::string_view kOpEventsCommit = "commit";
  static constexpr std::string_view kOpCallsBegin = "begin tx";
  static constexpr std::string_view kOpCallsCommit = "commit llm_calls";
  static constexpr std::string_view kOpLookupKey = "lookup_public_key";
  static constexpr std::string_view kOpSampleKeys = "sample_public_keys";

  // Parameters per statement. The protocol allows 65535, but the client describes every statement
  // it prepares, and libpq refuses a parameter description longer than 30000 bytes (4 bytes a
  // parameter) as a lost synchronization; 7000 stays clear of that.
  static constexpr std::size_t kMaxParams = 7000;

  static constexpr std::string_view kTraceEventColumns =
      TRACE_EVENT_COLUMNS ", payload_text, extracted_features_text";
  // The payload text is sent once, as parameter 12, and fills two columns: the jsonb the summaries
  // and filters query, and payload_text, which reads return because jsonb re-renders numbers. The
  // cast through text fixes the parameter's type as text; a bare jsonb placeholder would type it
  // jsonb and store jsonb's rendering in payload_text. The extracted features (parameter 40) are
  // kept the same way, in extracted_features and extracted_features_text.
  static constexpr std::string_view kTraceEventRow =
      "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12::text::jsonb,$13,$14,$15,$16,$17,$18,$19,$20,$21,$22,$23,$24,$25,"
      "$26,$27,$28,$29,$30,$31,$32,$33,$34,$35,$36,$37,$38,$39,$40::text::jsonb,$12,$40)";
  static constexpr std::size_t kTraceEventParams = 40;
  // The rows a chunk's insert actually wrote come back by their de-duplication key, which is how a
  // row's own flag is found (a skipped row returns nothing).
  static constexpr std::string_view kTraceEventTail =
      " ON CONFLICT (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts) DO NOTHING"
      " RETURNING agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts";

  // The features of re-sent events, one statement for the whole write: each stored row of the same
  // key and the same signature. The arrays travel as text and are cast here, element by element.
  // The rows are locked first, in event_id order, the order in which the pair writers
  // (set_features, set_classifications) lock theirs; the UPDATE then meets only rows it holds. An
  // UPDATE alone locks rows in the order its join meets them (the batch's order, through the
  // de-duplication index): a re-send naming two stored traces the other way round from a
  // concurrent writer would each hold a row the other waits for ("deadlock detected").
  static constexpr std::string_view kSqlRefreshFeatures =
      "WITH locked AS (SELECT t.event_id, t.ts, u.features FROM UNNEST($1::text[], "
      "$2::text[], $3::text[], $4::text[], $5::text[], $6::text[]::int4[], $7::text[]::timestamptz[], $8::text[]) "
      "AS u(features, agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts, signature) "
      "JOIN quarnvorn.trace_events AS t ON t.agent_id_hash = u.agent_id_hash AND t.trace_id = u.trace_id "
      "AND t.thought_id = u.thought_id AND t.event_type = u.event_type AND t.attempt_index = u.attempt_index "
      "AND t.ts = u.ts AND t.signature = u.signature ORDER BY t.event_id FOR UPDATE OF t) "
      "UPDATE quarnvorn.trace_events AS te SET extracted_features = locked.features::jsonb, "
      "extracted_features_text = locked.features FROM locked "
      "WHERE te.event_id = locked.event_id AND te.ts = locked.ts";

  // A batch's per-trace listing rows (rules::summary_rows_of), merged into the stored row of the
  // same listing columns: the earliest of both first times, the latest of both last times. The key
  // is computed here from the same record text the migration hashes, so rows written now and rows
  // the migration made for older events meet. The parameters' types are spelled out because the
  // record text depends on them (a boolean reads "t" or "f").
  static constexpr std::string_view kSummaryRowHead =
      "INSERT INTO quarnvorn.trace_summary_rows (trace_id, agent_id_hash, agent_name, deployment_domain, "
      "deployment_type, trace_level, signature_verified, schema_version, cognitive_state, cohort_scope, "
      "cohort_target_id, listing_key, started_at, completed_at) "
      "SELECT v.trace_id, v.agent_id_hash, v.agent_name, v.deployment_domain, v.deployment_type, v.trace_level, "
      "v.signature_verified, v.schema_version, v.cognitive_state, v.cohort_scope, v.cohort_target_id, "
      "encode(sha256(convert_to(ROW(v.agent_id_hash, v.agent_name, v.deployment_domain, v.deployment_type, "
      "v.trace_level, v.signature_verified, v.schema_version, v.cognitive_state, v.cohort_scope, "
      "v.cohort_target_id)::text, 'UTF8')), 'hex'), v.started_at, v.completed_at FROM (VALUES ";
  static constexpr std::string_view kSummaryRow =
      "($1::text,$2::text,$3::text,$4::text,$5::text,$6::text,$7::boolean,$8::text,$9::text,$10::text,$11::text,"
      "$12::timestamptz,$13::timestamptz)";
  static constexpr std::size_t kSummaryRowParams = 13;
  static constexpr std::string_view kSummaryRowTail =
      ") AS v (trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level, "
      "signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id, started_at, "
      "completed_at) "
      "ON CONFLICT (trace_id, listing_key) DO UPDATE SET "
      "started_at = LEAST(trace_summary_rows.started_at, EXCLUDED.started_at), "
      "completed_at = GREATEST(trace_summary_rows.completed_at, EXCLUDED.completed_at)";

  // A batch's per-task listing rows (rules::task_rows_of), merged alike into the stored row of the
  // same listing columns: the earlier of both first times, the later of both last times. The key
  // is the migration's record text again.
  static constexpr std::string_view kTaskRowHead =
      "INSERT INTO quarnvorn.task_summary_rows (task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, "
      "cohort_target_id, listing_key, started_at, completed_at) "
      "SELECT v.task_id, v.agent_id_hash, v.agent_name, v.deployment_domain, v.cohort_scope, v.cohort_target_id, "
      "encode(sha256(convert_to(ROW(v.agent_id_hash, v.agent_name, v.deployment_domain, v.cohort_scope, "
      "v.cohort_target_id)::text, 'UTF8')), 'hex'), v.started_at, v.completed_at FROM (VALUES ";
  static constexpr std::string_view kTaskRow =
      "($1::text,$2::text,$3::text,$4::text,$5::text,$6::text,$7::timestamptz,$8::timestamptz)";
  static constexpr std::size_t kTaskRowParams = 8;
  static constexpr std::string_view kTaskRowTail =
      ") AS v (task_id, agent_id_hash, agent_name, deployment_domain, cohort_scope, cohort_target_id, started_at, "
      "completed_at) ON CONFLICT (task_id, listing_key) DO UPDATE SET "
      "started_at = LEAST(task_summary_rows.started_at, EXCLUDED.started_at), "
      "completed_at = GREATEST(task_summary_rows.completed_at, EXCLUDED.completed_at)";

  // The locks of the batch's traces and tasks (quarnvorn.listing_rows_lock: one order for every
  // writer of listing rows), taken before the batch touches an event row; ids travel as two arrays.
  // A batch only merges into its tasks' rows, so it holds their locks shared with other batches and
  // waits only for a writer that makes those rows again; its traces' locks it holds alone.
  static constexpr std::string_view kSqlLockListingRows =
      "SELECT quarnvorn.listing_rows_lock($1::text[], $2::text[], true)";

  static constexpr std::string_view kLlmCallColumns = LLM_CALL_COLUMNS;
  static constexpr std::string_view kLlmCallRow =
      "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18,$19,$20,$21,$22,$23,$24,$25,$26)";
  static constexpr std::size_t kLlmCallParams = 26;

  // The parent event of every call of the batch that is looked up (rules::ParentLookup), in one
  // statement over the lookups as arrays; the batch's events are stored by now, in the same
  // transaction. Both probes read the de-duplication index.
  static constexpr std::string_view kSqlParentEvents =
      "SELECT u.i, COALESCE((SELECT MIN(e.event_id) FROM quarnvorn.trace_events AS e WHERE e.agent_id_hash = u.agent "
      "AND e.trace_id = u.trace AND e.thought_id = u.thought AND e.event_type = u.ptype AND e.attempt_index = "
      "u.pattempt AND u.ptype <> 'LLM_CALL'), (SELECT e.event_id FROM quarnvorn.trace_events AS e WHERE "
      "e.agent_id_hash = u.agent AND e.trace_id = u.trace AND e.thought_id = u.thought AND e.event_type = 'LLM_CALL' "
      "AND e.attempt_index = u.own_attempt AND e.ts = u.own_ts)) AS parent FROM unnest($1::text[], $2::text[], "
      "$3::text[], $4::text[], $5::text[]::int[], $6::text[]::int[], $7::text[]::timestamptz[]) WITH ORDINALITY AS "
      "u(agent, trace, thought, ptype, pattempt, own_attempt, own_ts, i)";

  // The signing keys. Times are timestamptz here, so the comparisons with "now" run in SQL on
  // instants; "now" is bound, the same instant the SQLite dialect compares with.
  static constexpr std::string_view kSqlKey =
      "SELECT k.pubkey_ed25519_base64, k.pubkey_ml_dsa_65_base64 FROM quarnvorn.federation_keys k "
      "WHERE k.key_id = $1 AND (k.valid_until IS NULL OR k.valid_until > $2) AND NOT EXISTS ("
      "SELECT 1 FROM quarnvorn.federation_revocations r WHERE r.revoked_key_id = k.key_id AND r.effective_at <= $2)";
  static constexpr std::string_view kSqlKeyCount =
      "SELECT COUNT(*)::BIGINT FROM quarnvorn.federation_keys k "
      "WHERE (k.valid_until IS NULL OR k.valid_until > $1) AND NOT EXISTS ("
      "SELECT 1 FROM quarnvorn.federation_revocations r WHERE r.revoked_key_id = k.key_id AND r.effective_at <= $1)";
  static constexpr std::string_view kSqlKeySample =
      "SELECT k.key_id FROM quarnvorn.federation_keys k "
      "WHERE (k.valid_until IS NULL OR k.valid_until > $1) AND NOT EXISTS ("
      "SELECT 1 FROM quarnvorn.federation_revocations r WHERE r.revoked_key_id = k.key_id AND r.effective_at <= $1) "
      "ORDER BY k.key_id COLLATE \"C\" LIMIT $2";

  // One pooled client; the op names no step, the pool's failure is its own text.
  static Result<Session, errors::StoreError> open(pg::PostgresBackend& backend, std::string_view) {
    return Session::checkout_with_retry(backend);
  }

  static pg::PgParam opt_text(const std::optional<std::string>& v) { return v ? pg::text(*v) : pg::null(); }
  static pg::PgParam opt_text(const std::optional<std::string_view>& v) { return v ? pg::text(*v) : pg::null(); }
  static pg::PgParam opt_int4(const std::optional<std::int32_t>& v) { return v ? pg::int4(*v) : pg::null(); }
  static pg::PgParam opt_int8(const std::optional<std::int64_t>& v) { return v ? pg::int8(*v) : pg::null(); }
  static pg::PgParam opt_float8(const std::optional<double>& v) { return v ? pg::float8(*v) : pg::null(); }
  static pg::PgParam timestamptz(json::Timestamp t) { return pg::timestamptz(t.to_sys_micros()); }

  // The event row's 40 parameters, in kTraceEventRow's order.
  static void push_event_params(std::vector<pg::PgParam>& p, const NewTraceEventRow& r, std::string& payload) {
    const rules::AuditFields audit = rules::audit_fields(r);
    payload.clear();
    rules::append_payload_text(payload, r.payload);
    p.push_back(pg::text(r.trace_id));
    p.push_back(pg::text(r.thought_id));
    p.push_back(opt_text(r.task_id));
    p.push_back(opt_text(r.step_point));
    p.push_back(pg::text(verify::event_type_str(r.event_type)));
    // The body has refused attempt indexes beyond the INT column's range.
    p.push_back(pg::int4(static_cast<std::int32_t>(r.attempt_index)));
    p.push_back(timestamptz(r.ts));
    p.push_back(opt_text(r.agent_name));
    p.push_back(pg::text(r.agent_id_hash));
    p.push_back(opt_text(r.cognitive_state));
    p.push_back(pg::text(verify::trace_level_str(r.trace_level)));
    p.push_back(pg::text(payload));  // kTraceEventRow: the jsonb payload and payload_text
    p.push_back(opt_int4(r.cost_llm_calls));
    p.push_back(opt_int4(r.cost_tokens));
    p.push_back(opt_float8(r.cost_usd));
    p.push_back(pg::text(r.signature));
    p.push_back(pg::text(r.signing_key_id));
    p.push_back(pg::boolean(r.signature_verified));
    p.push_back(pg::text(r.schema_version));
    p.push_back(pg::boolean(r.pii_scrubbed));
    p.push_back(opt_int8(audit.sequence_number));
    p.push_back(opt_text(audit.entry_hash));
    p.push_back(opt_text(audit.signature));
    p.push_back(opt_text(r.original_content_hash));
    p.push_back(opt_text(r.scrub_signature));
    p.push_back(opt_text(r.scrub_key_id));
    p.push_back(r.scrub_timestamp ? timestamptz(*r.scrub_timestamp) : pg::null());
    p.push_back(opt_text(r.agent_role));
    p.push_back(opt_text(r.agent_template));
    p.push_back(opt_text(r.deployment_domain));
    p.push_back(opt_text(r.deployment_type));
    p.push_back(opt_text(r.deployment_region));
    p.push_back(opt_text(r.deployment_trust_mode));
    p.push_back(pg::text(verification_source_str(r.pre_verified)));
    p.push_back(pg::text(r.cohort_scope));
    p.push_back(opt_text(r.cohort_target_id));
    p.push_back(opt_text(r.signature_ml_dsa_65));
    p.push_back(opt_text(r.pubkey_ml_dsa_65));
    p.push_back(opt_text(r.pqc_key_id));
    p.push_back(r.extracted_features ? pg::text(*r.extracted_features) : pg::null());
  }

  // The LLM-call row's 26 parameters, in kLlmCallRow's order.
  static void push_call_params(std::vector<pg::PgParam>& p, const TraceLlmCallRow& r) {
    // The body has refused attempt indexes beyond the INT column's range.
    p.push_back(pg::text(r.trace_id));
    p.push_back(pg::text(r.thought_id));
    p.push_back(opt_text(r.task_id));
    p.push_back(opt_int8(r.parent_event_id));
    p.push_back(pg::text(verify::event_type_str(r.parent_event_type)));
    p.push_back(pg::int4(static_cast<std::int32_t>(r.parent_attempt_index)));
    p.push_back(pg::int4(static_cast<std::int32_t>(r.attempt_index)));
    p.push_back(timestamptz(r.ts));
    p.push_back(pg::float8(r.duration_ms));
    p.push_back(pg::text(r.handler_name));
    p.push_back(pg::text(r.service_name));
    p.push_back(opt_text(r.model));
    p.push_back(opt_text(r.base_url));
    p.push_back(opt_text(r.response_model));
    p.push_back(opt_int4(r.prompt_tokens));
    p.push_back(opt_int4(r.completion_tokens));
    p.push_back(opt_int4(r.prompt_bytes));
    p.push_back(opt_int4(r.completion_bytes));
    p.push_back(opt_float8(r.cost_usd));
    p.push_back(pg::text(llm_call_status_str(r.status)));
    p.push_back(opt_text(r.error_class));
    p.push_back(opt_int4(r.attempt_count));
    p.push_back(opt_int4(r.retry_count));
    p.push_back(opt_text(r.prompt_hash));
    p.push_back(opt_text(r.prompt));
    p.push_back(opt_text(r.response_text));
  }

  // Marks the rows of one chunk that its insert returned. Of two rows of the chunk with one key only
  // the first can have been written (VALUES rows are inserted in order, the second then conflicts).
  static Result<std::uint64_t, pg::PgError> mark_inserted(const pg::PgRows& returned,
                                                          std::span<const NewTraceEventRow> chunk, std::size_t offset,
                                                          std::vector<bool>& flags) {
    if (returned.empty()) return std::uint64_t{0};
    std::unordered_map<std::string, std::size_t> first;
    first.reserve(chunk.size());
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      const auto& r = chunk[i];
      first.try_emplace(dedup_key(r.agent_id_hash, r.trace_id, r.thought_id, verify::event_type_str(r.event_type),
                                  r.attempt_index, r.ts.micros()),
                        offset + i);
    }
    std::uint64_t marked = 0;
    for (const pg::PgRow& row : returned) {
      auto agent = row.text(0);
      if (!agent) return fail(std::move(agent.error()));
      auto trace = row.text(1);
      if (!trace) return fail(std::move(trace.error()));
      auto thought = row.text(2);
      if (!thought) return fail(std::move(thought.error()));
      auto event_type = row.text(3);
      if (!event_type) return fail(std::move(event_type.error()));
      auto attempt = row.i32(4);
      if (!attempt) return fail(std::move(attempt.error()));
      auto ts = row.timestamp(5);
      if (!ts) return fail(std::move(ts.error()));
      auto it = first.find(dedup_key(*agent, *trace, *thought, *event_type, *attempt, ts->time_since_epoch().count()));
      if (it == first.end() || flags[it->second])
        return fail(pg::PgError::usage("inserted row does not match a row of the batch"));
      flags[it->second] = true;
      ++marked;
    }
    return marked;
  }

  static Result<void, errors::StoreError> lock_listing_rows(Session& tx, const std::vector<NewTraceEventRow>& rows) {
    std::vector<std::string> traces, tasks;
    traces.reserve(rows.size());
    for (const NewTraceEventRow& r : rows) {
      traces.push_back(r.trace_id);
      if (r.task_id) tasks.push_back(*r.task_id);
    }
    auto locked = tx.exec(bodies::kEventsStep, kSqlLockListingRows, pg::text_array(traces), pg::text_array(tasks));
    if (!locked) return fail(std::move(locked.error()));
    return {};
  }

  static Result<std::uint64_t, errors::StoreError> insert_events(Session& tx, const std::vector<NewTraceEventRow>& rows,
                                                                 std::vector<bool>& flags) {
    constexpr std::size_t kChunkRows = kMaxParams / kTraceEventParams;
    std::uint64_t inserted = 0;
    std::vector<pg::PgParam> params;
    params.reserve(std::min(rows.size(), kChunkRows) * kTraceEventParams);
    std::string payload;
    // A full chunk's text is the same every time; it is made once.
    std::string full_chunk_sql;
    for (std::size_t start = 0; start < rows.size(); start += kChunkRows) {
      const std::size_t n = std::min(kChunkRows, rows.size() - start);
      params.clear();
      for (std::size_t i = start; i < start + n; ++i) push_event_params(params, rows[i], payload);
      std::string partial_sql;
      const std::string* sql = &full_chunk_sql;
      if (n == kChunkRows) {
        if (full_chunk_sql.empty())
          full_chunk_sql = multi_row_insert("quarnvorn.trace_events", kTraceEventColumns, kTraceEventRow,
                                            kTraceEventParams, n, kTraceEventTail);
      } else {
        partial_sql = multi_row_insert("quarnvorn.trace_events", kTraceEventColumns, kTraceEventRow,
                                       kTraceEventParams, n, kTraceEventTail);
        sql = &partial_sql;
      }
      auto returned = tx.rows(bodies::kEventsStep, *sql, params);
      if (!returned) return fail(std::move(returned.error()));
      auto marked = mark_inserted(*returned, std::span(rows).subspan(start, n), start, flags);
      if (!marked) return fail(tx.failure(bodies::kEventsStep, marked.error()));
      inserted += *marked;
    }
    return inserted;
  }

  static Result<void, errors::StoreError> refresh_features(Session& tx, const std::vector<NewTraceEventRow>& rows,
                                                           const std::vector<std::size_t>& which) {
    std::array<std::vector<std::string>, 8> columns;
    for (auto& c : columns) c.reserve(which.size());
    for (std::size_t i : which) {
      const auto& r = rows[i];
      columns[0].push_back(*r.extracted_features);
      columns[1].push_back(r.agent_id_hash);
      columns[2].push_back(r.trace_id);
      columns[3].push_back(r.thought_id);
      columns[4].push_back(std::string(verify::event_type_str(r.event_type)));
      columns[5].push_back(std::to_string(r.attempt_index));
      columns[6].push_back(format_trace_ts(r.ts.to_sys_micros()));
      columns[7].push_back(r.signature);
    }
    std::vector<pg::PgParam> arrays;
    for (const auto& c : columns) arrays.push_back(pg::text_array(c));
    auto changed = tx.exec(bodies::kEventsStep, kSqlRefreshFeatures, arrays);
    if (!changed) return fail(std::move(changed.error()));
    return {};
  }

  // Writes listing rows of the batch in as few statements as the parameter limit allows: each
  // statement is `head`, `per_row` rows of `row_sql` (its placeholders numbered on), then `tail`;
  // `bind` appends one write's parameters.
  template <class Write, class Bind>
  static Result<void, errors::StoreError> write_listing_rows(Session& tx, const std::vector<Write>& writes,
                                                             std::string_view head, std::string_view row_sql,
                                                             std::size_t per_row, std::string_view tail, Bind bind) {
    const std::size_t chunk_rows = kMaxParams / per_row;
    std::vector<pg::PgParam> params;
    params.reserve(std::min(writes.size(), chunk_rows) * per_row);
    std::string sql;
    for (std::size_t start = 0; start < writes.size(); start += chunk_rows) {
      const std::size_t n = std::min(chunk_rows, writes.size() - start);
      params.clear();
      for (std::size_t i = start; i < start + n; ++i) bind(params, writes[i]);
      sql.clear();
      sql += head;
      append_value_rows(sql, row_sql, per_row, n);
      sql += tail;
      auto changed = tx.exec(bodies::kEventsStep, sql, params);
      if (!changed) return fail(std::move(changed.error()));
    }
    return {};
  }

  static Result<void, errors::StoreError> merge_summary_rows(Session& tx,
                                                             const std::vector<rules::SummaryRowWrite>& writes) {
    return write_listing_rows(tx, writes, kSummaryRowHead, kSummaryRow, kSummaryRowParams, kSummaryRowTail,
                              [](std::vector<pg::PgParam>& params, const rules::SummaryRowWrite& w) {
                                const NewTraceEventRow& r = *w.columns;
                                params.push_back(pg::text(r.trace_id));
                                params.push_back(pg::text(r.agent_id_hash));
                                params.push_back(opt_text(r.agent_name));
                                params.push_back(opt_text(r.deployment_domain));
                                params.push_back(opt_text(r.deployment_type));
                                params.push_back(pg::text(verify::trace_level_str(r.trace_level)));
                                params.push_back(pg::boolean(r.signature_verified));
                                params.push_back(pg::text(r.schema_version));
                                params.push_back(opt_text(r.cognitive_state));
                                params.push_back(pg::text(r.cohort_scope));
                                params.push_back(opt_text(r.cohort_target_id));
                                params.push_back(timestamptz(json::Timestamp::from_micros(w.first_micros)));
                                params.push_back(timestamptz(json::Timestamp::from_micros(w.last_micros)));
                              });
  }

  static Result<void, errors::StoreError> merge_task_rows(Session& tx, const std::vector<rules::TaskRowWrite>& writes) {
    return write_listing_rows(tx, writes, kTaskRowHead, kTaskRow, kTaskRowParams, kTaskRowTail,
                              [](std::vector<pg::PgParam>& params, const rules::TaskRowWrite& w) {
                                const NewTraceEventRow& r = *w.columns;
                                params.push_back(opt_text(r.task_id));
                                params.push_back(pg::text(r.agent_id_hash));
                                params.push_back(opt_text(r.agent_name));
                                params.push_back(opt_text(r.deployment_domain));
                                params.push_back(pg::text(r.cohort_scope));
                                params.push_back(opt_text(r.cohort_target_id));
                                params.push_back(timestamptz(json::Timestamp::from_micros(w.first_micros)));
                                params.push_back(timestamptz(json::Timestamp::from_micros(w.last_micros)));
                              });
  }

  // One statement for all lookups: its rows come back numbered by the lookup they answer.
  static Result<void, errors::StoreError> link_parents(Session& tx, const std::vector<rules::ParentLookup>& lookups,
                                                       std::vector<TraceLlmCallRow>& calls) {
    std::array<std::vector<std::string>, 7> columns;
    for (const rules::ParentLookup& p : lookups) {
      columns[0].emplace_back(p.agent_id_hash);
      columns[1].emplace_back(p.trace_id);
      columns[2].emplace_back(p.thought_id);
      columns[3].emplace_back(p.parent_type);
      columns[4].push_back(std::to_string(p.parent_attempt_index));
      columns[5].push_back(std::to_string(p.own_attempt_index));
      columns[6].push_back(format_trace_ts(p.own_ts.to_sys_micros()));
    }
    std::vector<pg::PgParam> arrays;
    for (const auto& c : columns) arrays.push_back(pg::text_array(c));
    return tx.each(
        bodies::kLlmCallsStep, kSqlParentEvents,
        [&](const pg::PgRow& row) -> Result<void, pg::PgError> {
          auto i = row.i64(0);
          if (!i) return fail(std::move(i.error()));
          auto parent = row.opt_i64(1);
          if (!parent) return fail(std::move(parent.error()));
          const auto k = static_cast<std::size_t>(*i - 1);
          if (k < lookups.size()) calls[lookups[k].call].parent_event_id = *parent;
          return {};
        },
        arrays);
  }

  static Result<std::uint64_t, errors::StoreError> insert_calls(Session& tx, const std::vector<TraceLlmCallRow>& rows) {
    constexpr std::size_t kChunkRows = kMaxParams / kLlmCallParams;
    std::uint64_t written = 0;
    std::vector<pg::PgParam> params;
    params.reserve(std::min(rows.size(), kChunkRows) * kLlmCallParams);
    std::string full_chunk_sql;
    for (std::size_t start = 0; start < rows.size(); start += kChunkRows) {
      const std::size_t n = std::min(kChunkRows, rows.size() - start);
      params.clear();
      for (std::size_t i = start; i < start + n; ++i) push_call_params(params, rows[i]);
      std::string partial_sql;
      const std::string* sql = &full_chunk_sql;
      if (n == kChunkRows) {
        if (full_chunk_sql.empty())
          full_chunk_sql =
              multi_row_insert("quarnvorn.trace_llm_calls", kLlmCallColumns, kLlmCallRow, kLlmCallParams, n, "");
      } else {
        partial_sql =
            multi_row_insert("quarnvorn.trace_llm_calls", kLlmCallColumns, kLlmCallRow, kLlmCallParams, n, "");
        sql = &partial_sql;
      }
      auto changed = tx.exec(bodies::kLlmCallsStep, *sql, params);
      if (!changed) return fail(std::move(changed.error()));
      written += *changed;
    }
    return written;
  }

  // A column that does not read: the client's text alone.
  static errors::StoreError decode_error(const pg::PgError& e) { return errors::StoreError::backend(e.display); }

  static Result<std::optional<StoredSigningKey>, errors::StoreError> current_key(Session& s, std::string_view key_id,
                                                                                UtcTime now) {
    return s.one(
        kOpLookupKey, kSqlKey,
        [](const pg::PgRow& row) -> Result<StoredSigningKey, errors::StoreError> {
          auto ed = row.text(0);
          if (!ed) return fail(decode_error(ed.error()));
          auto pq = row.opt_text(1);
          if (!pq) return fail(decode_error(pq.error()));
          return StoredSigningKey{std::move(*ed), std::move(*pq)};
        },
        key_id, now);
  }

  // The count and the sample, each in SQL.
  static Result<PublicKeySample, errors::StoreError> sample_keys(Session& s, std::uint32_t limit, UtcTime now) {
    PublicKeySample out;
    auto count = s.required(
        kOpSampleKeys, kSqlKeyCount,
        [](const pg::PgRow& row) -> Result<std::int64_t, errors::StoreError> {
          auto n = row.i64(0);
          if (!n) return fail(decode_error(n.error()));
          return *n;
        },
        now);
    if (!count) return fail(std::move(count.error()));
    out.count = static_cast<std::uint64_t>(*count);
    auto ids = s.all(
        kOpSampleKeys, kSqlKeySample,
        [](const pg::PgRow& row) -> Result<std::string, errors::StoreError> {
          auto id = row.text(0);
          if (!id) return fail(decode_error(id.error()));
          return std::move(*id);
        },
        now, static_cast<std::int64_t>(limit));
    if (!ids) return fail(std::move(ids.error()));
    out.key_ids = std::move(*ids);
    return out;
  }
};

using PgSql = IngestSql<engine::PostgresDialect>;
static_assert(value_count(PgSql::kTraceEventRow) == column_count(PgSql::kTraceEventColumns));
static_assert(highest_param(PgSql::kTraceEventRow) == PgSql::kTraceEventParams);
static_assert(value_count(PgSql::kLlmCallRow) == column_count(PgSql::kLlmCallColumns));
static_assert(highest_param(PgSql::kSummaryRow) == PgSql::kSummaryRowParams);
static_assert(highest_param(PgSql::kLlmCallRow) == PgSql::kLlmCallParams);
static_assert(highest_param(PgSql::kTaskRow) == PgSql::kTaskRowParams);

#undef TRACE_EVENT_COLUMNS
#undef LLM_CALL_COLUMNS

template class Store<engine::PostgresDialect>;

}  // namespace quarn::ingest
