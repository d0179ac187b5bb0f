// The trace reads on SQLite: statements, step names, binders and row decoders. Each read takes
// the connection's lock once and holds it from its first statement to its last (the detail's three
// statements included). Statements come from the connection's cache. A row is decoded as it is
// stepped to, its columns found by name (row_decoders.hpp), and the first failure ends the read.
//
// Stored times must read: a `ts` that is not RFC 3339 (or SQLite's own UTC form) fails the row
// with "datetime parse: {} (raw={})" instead of standing for the current time.
#include <string>
#include <string_view>

#include "reads/bodies.hpp"
#include "reads/filter.hpp"
#include "reads/row_decoders.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/table_rows.hpp"

namespace quarn::reads {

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

  // The windowed row walk's parts (bodies.hpp). The rows begun inside the window walk the listing
  // index of the filter; a walked row's earlier events of its trace are probed by (trace_id, ts),
  // its trace's other rows of the same first time by the trace's own index. The rows open at the
  // window's start (placeholder 1) are one range of the span-class index per class (`classes`,
  // the classes' VALUES, read first by the CROSS JOIN), each tested on its last time; each is
  // looked up by its trace's first matching event at or after the window's start. LIMIT -1 keeps
  // SQLite from flattening them into the tests on `b`, which would run the lookup once per test.
  static std::string begun_inside_keys(bool by_agent, std::string_view where, std::string_view inside) {
    std::string keys = "SELECT r.trace_id AS trace_id, r.started_at AS at FROM trace_summary_rows AS r INDEXED BY ";
    keys.append(by_agent ? "trace_summary_rows_agent_listing_order " : "trace_summary_rows_listing_order ")
        .append(inside)
        .append(" AND NOT EXISTS (SELECT 1 FROM trace_events AS o INDEXED BY trace_events_trace_ts ")
        .append(where)
        .append(" AND o.trace_id = r.trace_id AND o.ts < r.started_at)")
        .append(" AND NOT EXISTS (SELECT 1 FROM trace_summary_rows AS p INDEXED BY trace_summary_rows_trace ")
        .append(inside)
        .append(" AND p.trace_id = r.trace_id AND p.started_at = r.started_at AND p.row_id < r.row_id)");
    return keys;
  }
  static std::string open_at_start(std::string_view before, std::string_view classes) {
    std::string rows = "FROM ";
    rows.append(classes)
        .append(" AS k CROSS JOIN trace_summary_rows AS r INDEXED BY trace_summary_rows_span_order ")
        .append(before)
        .append(" AND r.span_class = k.column1 AND r.started_at >= k.column2 AND r.completed_at >= ?1");
    return rows;
  }
  static std::string begun_before_keys(std::string_view where, std::string_view open_rows) {
    std::string keys =
        "SELECT b.trace_id AS trace_id, b.at AS at FROM (SELECT r.trace_id AS trace_id, (SELECT o.ts FROM "
        "trace_events AS o INDEXED BY trace_events_trace_ts ";
    keys.append(where)
        .append(" AND o.trace_id = r.trace_id ORDER BY o.ts LIMIT 1) AS at ")
        .append(open_rows)
        .append(" LIMIT -1) AS b WHERE b.at IS NOT NULL");
    return keys;
  }
  static std::string span_classes(std::size_t first_at) { return span_class_values(first_at, '?', ""); }
  static std::string merged_keys(std::string_view inside_part, std::string_view before_part) {
    std::string keys = "SELECT m.trace_id FROM (SELECT * FROM (";
    keys.append(inside_part).append(") UNION SELECT * FROM (").append(before_part).append(")) AS m");
    return keys;
  }
  // The rows open at the window's start and the events inside it, each read up to the cap: the
  // events through the filter's listing index, as the count names it.
  static std::string window_walk_sql(bool by_agent, std::string_view where, std::string_view open_rows,
                                     std::size_t cap_at) {
    const std::string cap = placeholder(cap_at);
    std::string sql = "SELECT (SELECT COUNT(*) FROM (SELECT 1 ";
    sql.append(open_rows)
        .append(" LIMIT ")
        .append(cap)
        .append(")) AS open_at_start, (SELECT COUNT(*) FROM (SELECT 1 FROM trace_events INDEXED BY ")
        .append(by_agent ? "trace_events_agent_listing_order " : "trace_events_listing_order ")
        .append(where)
        .append(" LIMIT ")
        .append(cap)
        .append(")) AS inside");
    return sql;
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

  // The reads name the step that failed: preparing a statement (or taking the connection for it),
  // binding its values, or stepping to and reading a row. The count, the summary, the listing,
  // the detail's statements and the event page are prepared afresh for every call.
  static constexpr std::string_view kOpCountOpen = "count_traces prepare";
  static constexpr store::StepNames kOpCount{kOpCountOpen, "count_traces query", "count_traces query", true};
  static constexpr std::string_view kOpSummaryOpen = "get_trace_summary prepare";
  static constexpr store::StepNames kOpSummary{kOpSummaryOpen, "get_trace_summary query", "get_trace_summary query",
                                               true};
  static constexpr std::string_view kOpListOpen = "list_trace_summaries prepare";
  static constexpr store::StepNames kOpList{kOpListOpen, "list_trace_summaries query", "list_trace_summaries row",
                                            true};
  static constexpr store::StepNames kOpListWindowWalk = store::StepNames::same("list_trace_summaries window row");
  static constexpr std::string_view kOpDetailOpen = "get_trace_detail summary prepare";
  static constexpr store::StepNames kOpDetailSummary{kOpDetailOpen, "get_trace_detail summary",
                                                    "get_trace_detail summary", true};
  static constexpr store::StepNames kOpDetailEvents{"get_trace_detail components prepare",
                                                   "get_trace_detail components query",
                                                   "get_trace_detail components row", true};
  static constexpr store::StepNames kOpDetailLlmCalls{"get_trace_detail llm prepare", "get_trace_detail llm query",
                                                     "get_trace_detail llm row", true};
  static constexpr store::StepNames kOpPage{"prepare", "query_map", "row map", true};

  static Result<Session, errors::ReadError> open(Backend& b, std::string_view op) { return Session::lock(b, op); }
  static Result<PageSession, errors::StoreError> open_page(Backend& b) { return PageSession::lock(b, kOpPage.prepare); }

  // ---- binders ---------------------------------------------------------------------------------

  static Where where(const TraceFilter& f, const bodies::Scope& s, WindowOn window) {
    return sqlite_trace_filter_where_cohort(f, s, window);
  }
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
  static Result<WindowWalkCounts, store::SqliteError> walk_counts_row(const store::SqliteRow& row) {
    WindowWalkCounts counts;
    for (auto [name, out] : {std::pair{"open_at_start", &counts.open_at_start}, std::pair{"inside", &counts.inside}}) {
      auto column = row.column_named(name);
      if (!column) return fail(std::move(column.error()));
      auto n = row.i64(*column);
      if (!n) return fail(std::move(n.error()));
      *out = *n;
    }
    return counts;
  }
  static auto summary_rows() { return &sqlite_body::decode_summary; }
  static auto llm_call_rows() { return &sqlite_body::decode_llm_call; }
  static auto event_rows() { return &sqlite_body::decode_event; }
  static auto page_rows() { return &sqlite_body::decode_event; }
};

namespace sqlite_body {

namespace {

using store::SqliteError;
using store::SqliteRow;

// "column N (name): <what>", as the row interface words a value it holds but cannot convert.
SqliteError conversion(int column, std::string_view name, std::string_view what) {
  std::string text = "column ";
  text.append(std::to_string(column)).append(" (").append(name).append("): ").append(what);
  return SqliteError::make(SQLITE_MISMATCH, std::move(text));
}

// How the trace rows word their failures on SQLite (see store::rows::TableStoreWording for what a
// Wording has): the row interface's own error, a value it holds but the record cannot take named
// by the column's position and name, a stored word outside its vocabulary "unknown <column>: <text>"
// (the LLM-call rows' words say which table or vocabulary).
struct ReadWording {
  using Error = SqliteError;
  static constexpr bool kByName = true;

  template <class C>
  static Error read_failure(std::string_view, const C&, const SqliteError& e) {
    return e;
  }
  template <class C, class At>
  static Result<UtcTime, Error> instant(std::string_view, const C& c, At&& at, std::string_view text) {
    auto t = parse_stored_time(text);
    if (!t) return fail(conversion(at(), c.name, t.error()));
    return *t;
  }
  template <class C, class At>
  static Error conversion_failure(std::string_view, const C& c, At&& at, std::string_view message) {
    return conversion(at(), c.name, message);
  }
  template <class C, class At>
  static Error word_failure(std::string_view, const C& c, At&& at, std::string_view text) {
    std::string what;
    if (c.name == "parent_event_type") {
      what = "unknown parent_event_type in trace_llm_calls: ";
    } else if (c.name == "status") {
      what = "unknown llm_call status: ";
    } else {
      what.append("unknown ").append(c.name).append(": ");
    }
    what.append(text);
    return conversion(at(), c.name, what);
  }
  // The row interface's own refusal of a value that is neither REAL nor INTEGER.
  template <class C>
  static Error not_a_number(std::string_view, const C&, const SqliteRow& row, int at) {
    return row.f64(at).error();
  }
};

template <const auto& D>
Result<store::rows::record_of<D>, SqliteError> decode(const SqliteRow& row) {
  return store::rows::sqlite_decode<D, store::rows::kWholeSteps<D>, ReadWording>(row);
}

}  // namespace

Result<TraceEventRow, SqliteError> decode_event(const SqliteRow& row) { return decode<kEventRow>(row); }
Result<TraceSummary, SqliteError> decode_summary(const SqliteRow& row) { return decode<kSummaryRow>(row); }
Result<TraceLlmCallRow, SqliteError> decode_llm_call(const SqliteRow& row) { return decode<kLlmCallRow>(row); }

}  // namespace sqlite_body

template class Store<engine::SqliteDialect>;

}  // namespace quarn::reads
