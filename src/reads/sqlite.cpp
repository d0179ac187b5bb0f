// The trace reads on SQLite: statements, step names, binders and row decoders. Each read takes
// the connection's lock once and holds it from its first statement to its last (the detail's three
// statements included). Statements come from the connection's cache. Columns are found by name
// once per statement; a row is decoded as it is stepped to, and the first failure ends the read.
//
// Stored times must read: a `ts` that is not RFC 3339 (or SQLite's own UTC form) fails the row
// with "datetime parse: {} (raw={})" instead of standing for the current time.
#include <array>
#include <limits>
#include <type_traits>

#include "reads/bodies.hpp"
#include "reads/filter.hpp"
#include "reads/row_decoders.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::reads {

namespace sqlite_body {

using errors::ReadError;
using errors::StoreError;
using store::SqlValue;
using store::SqliteError;
using store::SqliteRow;
using store::SqliteStatement;

namespace {

// The event rows' decoder; defined with the other row descriptions below.
struct EventColumns;
Result<TraceEventRow, SqliteError> decode_event(const SqliteRow& row, const EventColumns& c);

}  // namespace

using EventRows = ByColumns<EventColumns, TraceEventRow, &decode_event>;

}  // namespace sqlite_body

template <>
struct ReadSql<engine::SqliteDialect> {
  using Backend = store::SqliteBackend;
  using Session = store::SqliteSession<errors::ReadError>;
  using PageSession = store::SqliteSession<errors::StoreError>;
  using Where = SqliteWhere;

  // ---- statements ------------------------------------------------------------------------------

  // A count reads one covering index range: the agent's (agent_id_hash, time, trace_id, scope)
  // range with an agent filter, else the (time, trace_id, scope) range, of the per-trace rows or,
  // with a time window, of the events; named because, without statistics, the planner would rather
  // read the trace ids in order through an index that leaves every row's scope to be fetched from
  // the table.
  static std::string count_rows_sql(bool by_agent, std::string_view where) {
    std::string sql = "SELECT COUNT(DISTINCT trace_id) AS n FROM trace_summary_rows INDEXED BY ";
    sql.append(by_agent ? "trace_summary_rows_agent_listing_order " : "trace_summary_rows_listing_order ");
    sql.append(where);
    return sql;
  }
  static std::string count_events_sql(bool by_agent, std::string_view where) {
    std::string sql = "SELECT COUNT(DISTINCT trace_id) AS n FROM trace_events INDEXED BY ";
    sql.append(by_agent ? "trace_events_agent_listing_order " : "trace_events_listing_order ");
    sql.append(where);
    return sql;
  }

  // The page's key walks (bodies.hpp). The filter text names its columns unqualified: inside a
  // probe they resolve to the probed row `o`. The walk over the per-trace rows reads the listing
  // index of its filter; each probe reads the trace's rows by trace id (its earlier events by
  // (trace_id, ts)), named so that the planner never prefers a range of the filter's own index
  // for it.
  static std::string row_walk_keys(bool by_agent, std::string_view where) {
    std::string keys = "SELECT r.trace_id FROM trace_summary_rows AS r INDEXED BY ";
    keys.append(by_agent ? "trace_summary_rows_agent_listing_order " : "trace_summary_rows_listing_order ")
        .append(where)
        .append(" AND NOT EXISTS (SELECT 1 FROM trace_summary_rows AS o INDEXED BY trace_summary_rows_trace ")
        .append(where)
        .append(" AND o.trace_id = r.trace_id AND o.started_at <= r.started_at AND (o.started_at < r.started_at OR "
                "o.row_id < r.row_id))");
    return keys;
  }
  // The walk over the events names no index: the planner takes the filter's listing index.
  static std::string event_walk_keys(bool /*by_agent*/, std::string_view where) {
    std::string keys = "SELECT e.trace_id FROM trace_events AS e ";
    keys.append(where)
        .append(" AND NOT EXISTS (SELECT 1 FROM trace_events AS o INDEXED BY trace_events_trace_ts ")
        .append(where)
        .append(" AND o.trace_id = e.trace_id AND o.ts <= e.ts AND (o.ts < e.ts OR o.event_id < e.event_id))");
    return keys;
  }

  // The page's events are read by trace id (the (trace_id, ts) index, named for the same reason
  // as the probes').
  static std::string page_sql(std::string_view where, std::string_view keys) {
    std::string sql = "SELECT ";
    sql.append(kSqliteSummaryProjection)
        .append(" FROM trace_events INDEXED BY trace_events_trace_ts ")
        .append(where)
        .append(" AND trace_id IN (")
        .append(keys)
        .append(") GROUP BY trace_id ORDER BY started_at DESC, trace_id DESC");
    return sql;
  }

  static std::string summary_sql(std::string_view scope) {
    std::string sql = "SELECT ";
    sql.append(kSqliteSummaryProjection)
        .append(" FROM trace_events WHERE trace_id = ?1 AND ")
        .append(scope)
        .append(" GROUP BY trace_id");
    return sql;
  }

  static std::string events_sql(std::string_view scope) {
    std::string sql = "SELECT ";
    sql.append(kTraceEventColumns)
        .append(" FROM trace_events WHERE trace_id = ?1 AND ")
        .append(scope)
        .append(" ORDER BY ts ASC, event_id ASC");
    return sql;
  }

  static std::string llm_calls_sql(std::string_view scope) {
    std::string sql = "SELECT ";
    sql.append(kLlmCallColumns)
        .append(" FROM trace_llm_calls WHERE trace_id = ?1 AND thought_id IN (SELECT thought_id FROM trace_events "
                "WHERE trace_id = ?1 AND ")
        .append(scope)
        .append(") ORDER BY ts ASC, call_id ASC");
    return sql;
  }

  static std::string page_select(std::string_view rest) {
    std::string sql = "SELECT ";
    sql.append(kTraceEventColumns).append(rest);
    return sql;
  }
  static inline const std::string kSqlPage =
      page_select(" FROM trace_events WHERE event_id > ?1 ORDER BY event_id ASC LIMIT ?2");
  static inline const std::string kSqlPageByAgent =
      page_select(" FROM trace_events WHERE event_id > ?1 AND agent_id_hash = ?2 ORDER BY event_id ASC LIMIT ?3");

  // ---- step names ------------------------------------------------------------------------------

  static constexpr std::string_view kOpCountOpen = "count_traces prepare";
  static constexpr std::string_view kOpCount = "count_traces query";
  static constexpr std::string_view kOpSummaryOpen = "get_trace_summary prepare";
  static constexpr std::string_view kOpSummary = "get_trace_summary query";
  static constexpr std::string_view kOpListOpen = "list_trace_summaries prepare";
  static constexpr std::string_view kOpList = "list_trace_summaries row";
  static constexpr std::string_view kOpDetailOpen = "get_trace_detail summary prepare";
  static constexpr std::string_view kOpDetailSummary = "get_trace_detail summary";
  static constexpr std::string_view kOpDetailEvents = "get_trace_detail components row";
  static constexpr std::string_view kOpDetailLlmCalls = "get_trace_detail llm row";
  static constexpr std::string_view kOpPage = "row map";

  static Result<Session, errors::ReadError> open(Backend& b, std::string_view op) { return Session::lock(b, op); }
  static Result<PageSession, errors::StoreError> open_page(Backend& b) { return PageSession::lock(b, "prepare"); }

  // ---- binders ---------------------------------------------------------------------------------

  static Where where(const TraceFilter& f, const bodies::Scope& s) { return sqlite_trace_filter_where_cohort(f, s); }
  static ScopeCondition bind_scope(const bodies::Scope& s, std::size_t already_bound) {
    return bind_read_scope_sqlite(s, "cohort_target_id", already_bound);
  }
  // Times as the stored `ts` text form, so text order is time order.
  static store::SqlValue text(std::string_view s) { return std::string(s); }
  static store::SqlValue time(UtcTime t) { return format_trace_ts(t); }
  static store::SqlValue integer(std::int64_t n) { return n; }
  static std::string placeholder(std::size_t n) {
    std::string mark = "?";
    mark += std::to_string(n);
    return mark;
  }
  // Trace ids are compared as SQLite compares any text: bytewise.
  static constexpr std::string_view kBytewise = "";

  // ---- row decoders ----------------------------------------------------------------------------

  static Result<std::int64_t, store::SqliteError> count_row(const store::SqliteRow& row) {
    auto column = row.column_named("n");
    if (!column) return fail(std::move(column.error()));
    return row.i64(*column);
  }
  static sqlite_body::SummaryRows summary_rows() { return {}; }
  static sqlite_body::LlmCallRows llm_call_rows() { return {}; }
  static sqlite_body::EventRows event_rows();
  static sqlite_body::EventRows page_rows();
};

namespace sqlite_body {

namespace {

// ---- failures ----------------------------------------------------------------------------------

// A value the column holds but the record cannot take.
SqliteError conversion(const SqliteRow& row, int column, std::string_view message) {
  std::string text = "column " + std::to_string(column) + " (" + std::string(row.column_name(column)) + "): ";
  text += message;
  return SqliteError::make(SQLITE_MISMATCH, std::move(text));
}

// ---- column reads ------------------------------------------------------------------------------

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

Result<TraceEventType, SqliteError> read_own_event_type(const SqliteRow& row, int column) {
  return read_event_type(row, column, "unknown event_type");
}

Result<TraceEventType, SqliteError> read_parent_event_type(const SqliteRow& row, int column) {
  return read_event_type(row, column, "unknown parent_event_type in trace_llm_calls");
}

// An attempt index: 0..2^32-1.
Result<std::uint32_t, SqliteError> read_u32(const SqliteRow& row, int column) {
  auto v = row.i64(column);
  if (!v) return fail(std::move(v.error()));
  if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max())
    return fail(conversion(row, column, std::string(row.column_name(column)) + " out of range: " + std::to_string(*v)));
  return static_cast<std::uint32_t>(*v);
}

// A flag the summary projection computes: NULL, or any integer (non-zero is true).
Result<std::optional<bool>, SqliteError> read_opt_flag(const SqliteRow& row, int column) {
  auto v = row.opt_i64(column);
  if (!v) return fail(std::move(v.error()));
  if (!*v) return std::optional<bool>{};
  return std::optional<bool>(**v != 0);
}

// The summary's signature_verified: true only when the computed flag is present and non-zero.
Result<bool, SqliteError> read_verified(const SqliteRow& row, int column) {
  auto v = read_opt_flag(row, column);
  if (!v) return fail(std::move(v.error()));
  return v->value_or(false);
}

// A payload that is not an object reads as an empty one.
Result<json::Object, SqliteError> read_payload(const SqliteRow& row, int column) {
  auto text = row.text_view(column);
  if (!text) return fail(std::move(text.error()));
  auto v = json::parse(*text);
  if (!v) return fail(conversion(row, column, v.error().message()));
  if (auto* o = v->if_object()) return std::move(*o);
  return json::Object{};
}

Result<VerificationSource, SqliteError> read_verification_source(const SqliteRow& row, int column) {
  auto text = row.text_view(column);
  if (!text) return fail(std::move(text.error()));
  auto v = parse_verification_source(*text);
  if (!v) return fail(conversion(row, column, "unknown verification_source: " + std::string(*text)));
  return *v;
}

Result<LlmCallStatus, SqliteError> read_call_status(const SqliteRow& row, int column) {
  auto text = row.text_view(column);
  if (!text) return fail(std::move(text.error()));
  auto status = parse_llm_call_status(*text);
  if (!status) return fail(conversion(row, column, "unknown llm_call status: " + std::string(*text)));
  return *status;
}

Result<json::Timestamp, SqliteError> read_call_time(const SqliteRow& row, int column) {
  auto t = read_time(row, column);
  if (!t) return fail(std::move(t.error()));
  return json::Timestamp::from_sys_micros(*t);
}

template <class T>
inline constexpr bool kNoReader = false;

// A member read as its type is stored.
template <class T>
Result<T, SqliteError> read_as(const SqliteRow& row, int column) {
  if constexpr (std::is_same_v<T, std::string>) return row.text(column);
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) return row.opt_text(column);
  else if constexpr (std::is_same_v<T, std::int64_t>) return row.i64(column);
  else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) return row.opt_i64(column);
  else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) return row.opt_i32(column);
  else if constexpr (std::is_same_v<T, double>) return row.f64(column);
  else if constexpr (std::is_same_v<T, std::optional<double>>) return row.opt_f64(column);
  else if constexpr (std::is_same_v<T, bool>) return row.boolean(column);
  else if constexpr (std::is_same_v<T, std::optional<bool>>) return read_opt_flag(row, column);
  else if constexpr (std::is_same_v<T, UtcTime>) return read_time(row, column);
  else if constexpr (std::is_same_v<T, std::optional<UtcTime>>) return read_opt_time(row, column);
  else if constexpr (std::is_same_v<T, TraceLevel>) return read_level(row, column);
  else if constexpr (std::is_same_v<T, std::uint32_t>) return read_u32(row, column);
  else static_assert(kNoReader<T>, "a member of this type names its reader");
}

// ---- row descriptions ----------------------------------------------------------------------------
//
// A record's columns, each listed once: its name in the statement and how its value lands in the
// record. A statement's column numbers are found by name once (columns_of); each row is then read
// by them (read_row), in the description's order, and the first failure ends the row.

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using record = R;
  using type = T;
};
template <auto M>
using RecordOf = typename MemberOf<decltype(M)>::record;
template <auto M>
using TypeOf = typename MemberOf<decltype(M)>::type;

template <class R>
struct ColumnOf {
  std::string_view name;
  Result<void, SqliteError> (*read)(const SqliteRow&, int, R&);
};

template <auto M, auto Read>
Result<void, SqliteError> read_into(const SqliteRow& row, int column, RecordOf<M>& r) {
  auto v = Read(row, column);
  if (!v) return fail(std::move(v.error()));
  r.*M = std::move(*v);
  return {};
}

// Member M from the column `name`, read as its type is stored or by `Read`.
template <auto M, auto Read = &read_as<TypeOf<M>>>
constexpr ColumnOf<RecordOf<M>> column(std::string_view name) {
  return {name, &read_into<M, Read>};
}

template <class R, std::size_t N>
Result<std::array<int, N>, SqliteError> columns_of(const SqliteStatement& s, const ColumnOf<R> (&description)[N]) {
  std::array<int, N> at{};
  for (std::size_t i = 0; i < N; ++i) {
    auto c = s.column_named(description[i].name);
    if (!c) return fail(std::move(c.error()));
    at[i] = *c;
  }
  return at;
}

template <class R, std::size_t N>
Result<R, SqliteError> read_row(const SqliteRow& row, const ColumnOf<R> (&description)[N],
                                const std::array<int, N>& at) {
  R r;
  for (std::size_t i = 0; i < N; ++i) {
    if (auto done = description[i].read(row, at[i], r); !done) return fail(std::move(done.error()));
  }
  return r;
}

// ---- event rows ----------------------------------------------------------------------------------

using E = TraceEventRow;
constexpr ColumnOf<E> kEventRow[] = {
    column<&E::event_id>("event_id"),
    column<&E::event_type, &read_own_event_type>("event_type"),
    column<&E::trace_level>("trace_level"),
    column<&E::attempt_index>("attempt_index"),
    column<&E::payload, &read_payload>("payload"),
    column<&E::ts>("ts"),
    column<&E::scrub_timestamp>("scrub_timestamp"),
    column<&E::signature_verified>("signature_verified"),
    column<&E::pii_scrubbed>("pii_scrubbed"),
    column<&E::verification_source, &read_verification_source>("verification_source"),
    column<&E::trace_id>("trace_id"),
    column<&E::thought_id>("thought_id"),
    column<&E::task_id>("task_id"),
    column<&E::step_point>("step_point"),
    column<&E::agent_name>("agent_name"),
    column<&E::agent_id_hash>("agent_id_hash"),
    column<&E::cognitive_state>("cognitive_state"),
    column<&E::cost_llm_calls>("cost_llm_calls"),
    column<&E::cost_tokens>("cost_tokens"),
    column<&E::cost_usd>("cost_usd"),
    column<&E::signature>("signature"),
    column<&E::signing_key_id>("signing_key_id"),
    column<&E::schema_version>("schema_version"),
    column<&E::original_content_hash>("original_content_hash"),
    column<&E::scrub_signature>("scrub_signature"),
    column<&E::scrub_key_id>("scrub_key_id"),
    column<&E::agent_role>("agent_role"),
    column<&E::agent_template>("agent_template"),
    column<&E::deployment_domain>("deployment_domain"),
    column<&E::deployment_type>("deployment_type"),
    column<&E::deployment_region>("deployment_region"),
    column<&E::deployment_trust_mode>("deployment_trust_mode"),
    column<&E::cohort_scope>("cohort_scope"),
    column<&E::cohort_target_id>("cohort_target_id"),
    column<&E::signature_ml_dsa_65>("signature_ml_dsa_65"),
    column<&E::pubkey_ml_dsa_65>("pubkey_ml_dsa_65"),
    column<&E::pqc_key_id>("pqc_key_id"),
};

// The column numbers of kEventRow in one statement.
struct EventColumns {
  std::array<int, std::size(kEventRow)> at;

  static Result<EventColumns, SqliteError> of(const SqliteStatement& s) {
    auto at = columns_of(s, kEventRow);
    if (!at) return fail(std::move(at.error()));
    return EventColumns{*at};
  }
};

Result<TraceEventRow, SqliteError> decode_event(const SqliteRow& row, const EventColumns& c) {
  return read_row(row, kEventRow, c.at);
}

// ---- summaries -----------------------------------------------------------------------------------

using S = TraceSummary;
constexpr ColumnOf<S> kSummaryRow[] = {
    column<&S::trace_level>("trace_level"),
    column<&S::started_at>("started_at"),
    column<&S::completed_at>("completed_at"),
    column<&S::signature_verified, &read_verified>("signature_verified"),
    column<&S::thought_depth>("thought_depth"),
    column<&S::trace_id>("trace_id"),
    column<&S::thought_id>("thought_id"),
    column<&S::task_id>("task_id"),
    column<&S::agent_id_hash>("agent_id_hash"),
    column<&S::agent_name>("agent_name"),
    column<&S::agent_role>("agent_role"),
    column<&S::deployment_domain>("deployment_domain"),
    column<&S::deployment_type>("deployment_type"),
    column<&S::schema_version>("schema_version"),
    column<&S::cognitive_state>("cognitive_state"),
    column<&S::thought_type>("thought_type"),
    column<&S::csdma_plausibility_score>("csdma_plausibility_score"),
    column<&S::dsdma_domain_alignment>("dsdma_domain_alignment"),
    column<&S::dsdma_domain>("dsdma_domain"),
    column<&S::idma_k_eff>("idma_k_eff"),
    column<&S::idma_correlation_risk>("idma_correlation_risk"),
    column<&S::idma_fragility_flag>("idma_fragility_flag"),
    column<&S::idma_phase>("idma_phase"),
    column<&S::conscience_passed>("conscience_passed"),
    column<&S::action_was_overridden>("action_was_overridden"),
    column<&S::entropy_passed>("entropy_passed"),
    column<&S::coherence_passed>("coherence_passed"),
    column<&S::optimization_veto_passed>("optimization_veto_passed"),
    column<&S::epistemic_humility_passed>("epistemic_humility_passed"),
    column<&S::selected_action>("selected_action"),
    column<&S::action_success>("action_success"),
    column<&S::llm_calls>("llm_calls"),
    column<&S::tokens_total>("tokens_total"),
    column<&S::cost_usd>("cost_usd"),
};
static_assert(std::size(kSummaryRow) == SummaryColumns::kCount);

// ---- LLM calls -------------------------------------------------------------------------------------

using L = TraceLlmCallRow;
constexpr ColumnOf<L> kLlmCallRow[] = {
    column<&L::parent_event_type, &read_parent_event_type>("parent_event_type"),
    column<&L::status, &read_call_status>("status"),
    column<&L::parent_attempt_index>("parent_attempt_index"),
    column<&L::attempt_index>("attempt_index"),
    column<&L::ts, &read_call_time>("ts"),
    column<&L::trace_id>("trace_id"),
    column<&L::thought_id>("thought_id"),
    column<&L::task_id>("task_id"),
    column<&L::parent_event_id>("parent_event_id"),
    column<&L::duration_ms>("duration_ms"),
    column<&L::handler_name>("handler_name"),
    column<&L::service_name>("service_name"),
    column<&L::model>("model"),
    column<&L::base_url>("base_url"),
    column<&L::response_model>("response_model"),
    column<&L::prompt_tokens>("prompt_tokens"),
    column<&L::completion_tokens>("completion_tokens"),
    column<&L::prompt_bytes>("prompt_bytes"),
    column<&L::completion_bytes>("completion_bytes"),
    column<&L::cost_usd>("cost_usd"),
    column<&L::error_class>("error_class"),
    column<&L::attempt_count>("attempt_count"),
    column<&L::retry_count>("retry_count"),
    column<&L::prompt_hash>("prompt_hash"),
    column<&L::prompt>("prompt"),
    column<&L::response_text>("response_text"),
};
static_assert(std::size(kLlmCallRow) == LlmCallColumns::kCount);

}  // namespace

Result<SummaryColumns, SqliteError> SummaryColumns::of(const SqliteStatement& s) {
  auto at = columns_of(s, kSummaryRow);
  if (!at) return fail(std::move(at.error()));
  return SummaryColumns{*at};
}

Result<TraceSummary, SqliteError> decode_summary(const SqliteRow& row, const SummaryColumns& c) {
  return read_row(row, kSummaryRow, c.at);
}

Result<LlmCallColumns, SqliteError> LlmCallColumns::of(const SqliteStatement& s) {
  auto at = columns_of(s, kLlmCallRow);
  if (!at) return fail(std::move(at.error()));
  return LlmCallColumns{*at};
}

Result<TraceLlmCallRow, SqliteError> decode_llm_call(const SqliteRow& row, const LlmCallColumns& c) {
  return read_row(row, kLlmCallRow, c.at);
}

Result<TraceLlmCallRow, SqliteError> decode_llm_call(const SqliteRow& row) {
  auto cols = LlmCallColumns::of(row);
  if (!cols) return fail(std::move(cols.error()));
  return decode_llm_call(row, *cols);
}


}  // namespace sqlite_body

sqlite_body::EventRows ReadSql<engine::SqliteDialect>::event_rows() { return {}; }
sqlite_body::EventRows ReadSql<engine::SqliteDialect>::page_rows() { return {}; }

template class Store<engine::SqliteDialect>;

}  // namespace quarn::reads
