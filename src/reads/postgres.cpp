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
#include "store/postgres/table_rows.hpp"

namespace quarn::reads {

namespace pg_body {
namespace {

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

  // The windowed row walk's parts (bodies.hpp), fenced as the walks above: each probe stays a
  // subplan of the walked row, its trace's rows read by the trace's key and its trace's events by
  // (trace_id, ts): below the walked row's first time, or in order from the window's start
  // (placeholder 1). A fence holds no second bound on ts, which would let a generic plan read the
  // window's range of the events' listing index instead. The rows open at the window's start are
  // read class by class (`classes`, the classes' VALUES), each class one range of the span-class
  // index in a fenced lateral subquery, then tested on their last time.
  static std::string begun_inside_keys(bool /*by_agent*/, std::string_view where, std::string_view inside) {
    std::string keys = "SELECT r.trace_id, r.started_at AS at FROM quarnvorn.trace_summary_rows AS r ";
    keys.append(inside)
        .append(" AND NOT EXISTS (SELECT 1 FROM (SELECT * FROM quarnvorn.trace_events WHERE trace_id = r.trace_id"
                " AND ts < r.started_at OFFSET 0) AS o ")
        .append(where)
        .append(" OFFSET 0) AND NOT EXISTS (SELECT 1 FROM (SELECT * FROM quarnvorn.trace_summary_rows WHERE "
                "trace_id = r.trace_id OFFSET 0) AS p ")
        .append(inside)
        .append(" AND p.started_at = r.started_at AND p.row_id < r.row_id OFFSET 0)");
    return keys;
  }
  static std::string open_at_start(std::string_view before, std::string_view classes) {
    std::string rows = "FROM ";
    rows.append(classes)
        .append(" AS k (class_of, first_from) CROSS JOIN LATERAL (SELECT * FROM quarnvorn.trace_summary_rows WHERE "
                "span_class = k.class_of AND started_at >= k.first_from AND started_at < $1 OFFSET 0) AS r ")
        .append(before)
        .append(" AND r.completed_at >= $1");
    return rows;
  }
  static std::string begun_before_keys(std::string_view where, std::string_view open_rows) {
    std::string keys =
        "SELECT b.trace_id, b.at FROM (SELECT r.trace_id, (SELECT o.ts FROM (SELECT * FROM quarnvorn.trace_events "
        "WHERE trace_id = r.trace_id AND ts >= $1 ORDER BY ts OFFSET 0) AS o ";
    keys.append(where)
        .append(" ORDER BY o.ts LIMIT 1) AS at ")
        .append(open_rows)
        .append(" OFFSET 0) AS b WHERE b.at IS NOT NULL");
    return keys;
  }
  static std::string span_classes(std::size_t first_at) { return span_class_values(first_at, '$', "::timestamptz"); }
  static std::string merged_keys(std::string_view inside_part, std::string_view before_part) {
    std::string keys = "SELECT m.trace_id FROM ((";
    keys.append(inside_part).append(") UNION (").append(before_part).append(")) AS m");
    return keys;
  }
  // The rows open at the window's start and the events inside it, each read up to the cap: the
  // events in time order, so that a listing index is read from the window's start.
  static std::string window_walk_sql(bool /*by_agent*/, std::string_view where, std::string_view open_rows,
                                     std::size_t cap_at) {
    const std::string cap = placeholder(cap_at);
    std::string sql = "SELECT (SELECT COUNT(*) FROM (SELECT 1 ";
    sql.append(open_rows)
        .append(" LIMIT ")
        .append(cap)
        .append(") AS o)::bigint AS open_at_start, (SELECT COUNT(*) FROM (SELECT 1 FROM quarnvorn.trace_events ")
        .append(where)
        .append(" ORDER BY ts LIMIT ")
        .append(cap)
        .append(") AS i)::bigint AS inside");
    return sql;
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
  static constexpr std::string_view kOpListWindowWalk = "list_trace_summaries";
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

  static Where where(const TraceFilter& f, const bodies::Scope& s, WindowOn window) {
    return pg_trace_filter_where(f, s, window);
  }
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
  static Result<WindowWalkCounts, errors::ReadError> walk_counts_row(const store::pg::PgRow& row) {
    WindowWalkCounts counts;
    for (auto [name, out] : {std::pair{"open_at_start", &counts.open_at_start}, std::pair{"inside", &counts.inside}}) {
      auto n = row.i64(name);
      if (!n) return fail(errors::ReadError::backend(n.error().display));
      *out = *n;
    }
    return counts;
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
using store::pg::PgError;
using store::pg::PgRow;

namespace {

// How the trace rows word their failures on PostgreSQL (see store::rows::PgTableStoreWording for
// what a Wording has): a message, which the caller makes its error. A getter's failure is its own
// "decode column {}: {}", as is a payload that is not one JSON value; each row words a stored word
// outside its vocabulary and a negative attempt index its own way (below).
struct ReadWording {
  using Error = std::string;

  static store::pg::ColumnRef ref(const PgRow&, int, std::string_view name) { return store::pg::ColumnRef(name); }
  template <class C>
  static Error read_failure(std::string_view, const C&, int, const PgError& e) {
    return e.display;
  }
  template <class C>
  static Error json_failure(std::string_view, const C& c, std::string_view message) {
    std::string out = "decode column ";
    out.append(c.name).append(": ").append(message);
    return out;
  }
};

// The event rows: "unknown trace_level: <text>", the other words "unknown <column> in trace_events
// row: <text>".
struct EventWording : ReadWording {
  template <class C>
  static Error word_failure(std::string_view, const C& c, std::string_view text) {
    std::string out = "unknown ";
    out.append(c.name);
    if (c.name != "trace_level") out.append(" in trace_events row");
    out.append(": ").append(text);
    return out;
  }
  template <class C>
  static Error negative(std::string_view, const C& c, std::int32_t n) {
    std::string out(c.name);
    out.append(" ").append(std::to_string(n)).append(" negative — schema CHECK should have rejected");
    return out;
  }
};

// The summary rows: a trace level outside its vocabulary as the JSON reader words an unknown variant.
struct SummaryWording : ReadWording {
  template <class C>
  static Error word_failure(std::string_view, const C& c, std::string_view text) {
    static constexpr std::string_view kNames[] = {"generic", "detailed", "full_traces"};
    std::string out(c.name);
    out.append(" decode: ").append(json::unknown_message("variant", text, kNames));
    return out;
  }
};

// The LLM-call rows: "unknown llm_call status: <text>", "unknown parent_event_type in
// trace_llm_calls: <text>", "<column> <n> negative".
struct LlmCallWording : ReadWording {
  template <class C>
  static Error word_failure(std::string_view, const C& c, std::string_view text) {
    std::string out = "unknown ";
    if (c.name == "status") {
      out.append("llm_call status");
    } else {
      out.append(c.name).append(" in trace_llm_calls");
    }
    out.append(": ").append(text);
    return out;
  }
  template <class C>
  static Error negative(std::string_view, const C& c, std::int32_t n) {
    std::string out(c.name);
    out.append(" ").append(std::to_string(n)).append(" negative");
    return out;
  }
};

}  // namespace

Result<TraceEventRow, std::string> decode_event(const PgRow& row) {
  return store::rows::pg_decode<kEventRow, kPgEventOrder, EventWording>(row);
}
Result<TraceSummary, std::string> decode_summary(const PgRow& row) {
  return store::rows::pg_decode<kSummaryRow, kPgSummaryOrder, SummaryWording>(row);
}
Result<TraceLlmCallRow, std::string> decode_llm_call(const PgRow& row) {
  return store::rows::pg_decode<kLlmCallRow, kPgLlmCallOrder, LlmCallWording>(row);
}

Result<TraceSummary, ReadError> summary_row(const PgRow& row) { return worded<ReadError>(&decode_summary)(row); }
Result<TraceLlmCallRow, ReadError> llm_call_row(const PgRow& row) { return worded<ReadError>(&decode_llm_call)(row); }

}  // namespace pg_body

template class Store<engine::PostgresDialect>;

}  // namespace quarn::reads
