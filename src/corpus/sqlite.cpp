// The corpus reads on SQLite: CorpusSql's statements, step names and row decoders. A read takes
// the connection's lock once and holds it from its first statement to its last. Times are bound in
// the stored `ts` text form (RFC 3339 with "+00:00"), so window and keyset tests compare text,
// which orders as time; text orders bytewise.
#include "corpus/bodies.hpp"
#include "reads/filter.hpp"
#include "reads/row_decoders.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "util/gcc12_false_positive.hpp"

namespace quarn::corpus {
namespace {

using errors::ReadError;
using store::SqlValue;
using store::SqliteError;
using store::SqliteStatement;
using StatementText = Statement<SqlValue>;
using bodies::joined_llm_call_columns;

using Session = store::SqliteSession<ReadError>;

std::string ts_text(UtcTime t) { return format_trace_ts(t); }

template <class T>
Result<T, SqliteError> named(const SqliteStatement& s, std::string_view name, Result<T, SqliteError> (SqliteStatement::*get)(int) const) {
  auto c = s.column_named(name);
  if (!c) return fail(std::move(c.error()));
  return (s.*get)(*c);
}

Result<UtcTime, SqliteError> named_time(const SqliteStatement& s, std::string_view name) {
  auto text = named<std::string_view>(s, name, &SqliteStatement::text_view);
  if (!text) return fail(std::move(text.error()));
  auto t = parse_stored_time(*text);
  if (!t) return fail(SqliteError::make(SQLITE_MISMATCH, "column " + std::string(name) + ": " + t.error()));
  return *t;
}

// Reads one column by name with `get`, a failure worded as the step "<group> <column>".
template <class T>
Result<T, ReadError> column(const Session& session, const SqliteStatement& row, std::string_view group,
                            std::string_view name, Result<T, SqliteError> (SqliteStatement::*get)(int) const) {
  auto v = named<T>(row, name, get);
  if (!v) return fail(session.failure(std::string(group) + " " + std::string(name), v.error()));
  return std::move(*v);
}

#define QUARN_COL(dst, group, name, getter)                                        \
  do {                                                                             \
    auto quarn_col_ = column(session, row, group, name, &SqliteStatement::getter); \
    if (!quarn_col_) return fail(std::move(quarn_col_.error()));                   \
    dst = std::move(*quarn_col_);                                                  \
  } while (0)

// The step names of a rollup statement: "<label> prepare", "<label> query", "<label> row"; a
// statement of one row names the steps after its prepare by the label alone. Like every statement
// of these reads, it fails as one prepared afresh for the call (StepNames::fresh).
#define QUARN_ROWS_OF(label) \
  store::StepNames { label " prepare", label " query", label " row", true }
#define QUARN_ONE_ROW_OF(label) \
  store::StepNames { label " prepare", label, label, true }

}  // namespace

template <>
struct CorpusSql<engine::SqliteDialect> {
  using Session = corpus::Session;

  static constexpr std::string_view kContainsWakeup = "instr(task_id, 'wakeup')";

  // The pieces of bodies::Where: values bound as "?n", times in the stored `ts` text form.
  using Param = SqlValue;
  using Where = bodies::Where<CorpusSql>;
  // Built by append: GCC 12 reports "?" + std::to_string(n) inlined into Where::add as an overflowing
  // memcpy in optimised builds (src/util/gcc12_false_positive.hpp).
  static std::string placeholder(std::size_t n) {
    std::string out(1, '?');
    out += std::to_string(n);
    return out;
  }
  static Param text(std::string_view v) { return std::string(v); }
  static Param time(UtcTime t) { return ts_text(t); }
  static Param integer(std::int64_t n) { return n; }
  static ScopeCondition scope(const Scope& s, std::size_t already_bound) {
    return bind_read_scope_sqlite(s, "cohort_target_id", already_bound);
  }
  // Task ids compare as SQLite compares any text: bytewise.
  static constexpr std::string_view kBytewise = "";

  // Every call is judged by the event that issued it.
  static constexpr std::string_view kCallsJoined =
      " FROM trace_llm_calls AS lc JOIN trace_events AS e ON e.event_id = lc.parent_event_id AND e.trace_id = "
      "lc.trace_id ";

  // A page of calls walks the calls in page order (through the listing index, or the model's or the
  // trace's when the filter names one) and tests each parent event by primary key, stopping at the
  // page: CROSS JOIN keeps the calls the outer loop. Left to itself, without statistics, the planner
  // drives a filter on the parent's agent from the agent's listing index, reads every event the
  // agent ever stored and sorts all their calls for one page.
  static constexpr std::string_view kListedCallsJoined =
      " FROM trace_llm_calls AS lc CROSS JOIN trace_events AS e ON e.event_id = lc.parent_event_id AND e.trace_id = "
      "lc.trace_id ";

  // Over a time window the calls are walked by their time (the index named) and each parent event is
  // read by primary key, for the same reason.
  static constexpr std::string_view kWindowCallsJoined =
      " FROM trace_llm_calls AS lc INDEXED BY trace_llm_calls_listing_order CROSS JOIN trace_events AS e ON "
      "e.event_id = lc.parent_event_id AND e.trace_id = lc.trace_id ";


  static constexpr std::string_view kSums =
      "COUNT(*) AS call_count, COALESCE(SUM(lc.prompt_tokens), 0) AS prompt_tokens, "
      "COALESCE(SUM(lc.completion_tokens), 0) AS completion_tokens, COALESCE(SUM(lc.cost_usd), 0.0) AS cost_usd";
  static constexpr std::string_view kErrors = "COUNT(*) FILTER (WHERE lc.status <> 'ok') AS error_count";

  // What a refused cursor's text says after "<Cursor> version <v>".
  static constexpr std::string_view kCursorUnsupported = " unsupported; v1 only";

  static constexpr std::string_view kOpTaskPageOpen = "list_tasks page prepare";
  static constexpr store::StepNames kOpTaskPage{"list_tasks page prepare", "list_tasks page query",
                                                "list_tasks page row", true};
  static constexpr store::StepNames kOpTaskTraces{"list_tasks traces prepare", "list_tasks traces query",
                                                  "list_tasks traces row", true};
  static constexpr std::string_view kOpLlmCallsOpen = "list_llm_calls prepare";
  static constexpr store::StepNames kOpLlmCalls{"list_llm_calls prepare", "list_llm_calls query",
                                                "list_llm_calls row", true};
  static constexpr std::string_view kOpCostsOpen = "agg_llm_costs by_model prepare";
  static constexpr std::string_view kOpShapeOpen = "corpus_shape totals prepare";

  // The connection's lock, held until the read ends; its failure is a failure of `op`.
  static Result<Session, ReadError> open(store::SqliteBackend& b, std::string_view op) { return Session::lock(b, op); }

  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // the statement's concatenation
  static StatementText task_page_statement(const TaskFilter& f, const std::optional<PageCursor>& cursor,
                                           std::int64_t limit, const Scope& s) {
    Where w = bodies::task_where<CorpusSql>(f, s);
    const std::string where = w.sql();
    // The page's tasks are chosen first, then only their events are read. A task's place is its
    // earliest selected row. The WHERE text names its columns unqualified: inside a probe they
    // resolve to the probed rows `o`; every part carries the same text, so its placeholders bind the
    // same values.
    std::string keys;
    std::string_view order_at, order_id;
    const bodies::TaskWalk walk = bodies::task_walk(f);
    if (walk != bodies::TaskWalk::Events) {
      // Without a time window a task's earliest selected event is the first event of its earliest
      // row that the filter and the scope let through (every event of a row shares the columns they
      // test, and the class tests the task id), so the walk reads the rows newest first and keeps a
      // row when its task has no earlier selected row (ties by row id): about one row per listed
      // task, however the tasks' events interleave in time. A filter that names no listing column
      // walks the first rows per scope, so a task whose traces came from many agents is met once,
      // not once per agent. The probe reads the task's rows by task id, named so that no plan
      // prefers the filter's own index.
      const bool first_rows = walk == bodies::TaskWalk::FirstRows;
      const std::string table = first_rows ? "task_first_rows" : "task_summary_rows";
      const std::string order_index = first_rows          ? "task_first_rows_listing_order "
                                      : f.agent_id_hash ? "task_summary_rows_agent_listing_order "
                                                        : "task_summary_rows_listing_order ";
      keys = "SELECT r.task_id FROM " + table + " AS r INDEXED BY " + order_index + where +
             " AND NOT EXISTS (SELECT 1 FROM " + table + " AS o INDEXED BY " + table + "_task " + where +
             " AND o.task_id = r.task_id AND o.started_at <= r.started_at AND (o.started_at < r.started_at OR "
             "o.row_id < r.row_id))";
      order_at = "r.started_at";
      order_id = "r.task_id";
    } else {
      // A window may cut a task's earliest events off, so its place is found among its events:
      // walking the events newest first and keeping each event that has no earlier selected event
      // of its task (ties by event_id) meets every task once, at its earliest selected row.
      keys = std::string("SELECT e.task_id FROM trace_events AS e INDEXED BY ") +
             (f.agent_id_hash ? "trace_events_agent_listing_order " : "trace_events_listing_order ") + where +
             " AND NOT EXISTS (SELECT 1 FROM trace_events AS o INDEXED BY trace_events_task_ts " + where +
             " AND o.task_id = e.task_id AND o.ts <= e.ts AND (o.ts < e.ts OR o.event_id < e.event_id))";
      order_at = "e.ts";
      order_id = "e.task_id";
    }
    std::vector<SqlValue> params = w.params;
    if (cursor) {
      params.emplace_back(ts_text(cursor->last_at));
      params.emplace_back(cursor->last_id);
      keys += " AND (" + std::string(order_at) + ", " + std::string(order_id) + ") < (?" +
              std::to_string(params.size() - 1) + ", ?" + std::to_string(params.size()) + ")";
    }
    params.emplace_back(limit);
    keys += " ORDER BY " + std::string(order_at) + " DESC, " + std::string(order_id) + " DESC LIMIT ?" +
            std::to_string(params.size());
    return StatementText{task_page_sql(where, keys), std::move(params)};
  }

  // The page's tasks, aggregated from their selected events (read by task id) once the walk chose them.
  static std::string task_page_sql(const std::string& where, const std::string& keys) {
    return "SELECT task_id, MIN(ts) AS earliest_at, MAX(ts) AS latest_at, MAX(CASE WHEN event_type = 'THOUGHT_START' "
           "AND json_type(payload, '$.task_description') = 'text' THEN json_extract(payload, '$.task_description') "
           "END) AS initial_observation FROM trace_events INDEXED BY trace_events_task_ts " +
           where + " AND task_id IN (" + keys + ") GROUP BY task_id ORDER BY earliest_at DESC, task_id DESC";
  }

  // The windowed row walk's parts (bodies::windowed_task_page), over the per-task rows or the first
  // rows per scope (`rows`), each table's indexes alike. The rows begun inside the window walk
  // the listing index of the filter; a walked row's earlier events of its task are probed by
  // (task_id, ts), its task's other rows of the same first time by the task's own index. The rows
  // open at the window's start (placeholder 1) are one range of the span-class index per class
  // (`classes`, the classes' VALUES, read first by the CROSS JOIN), each tested on its last time (a
  // row without one counts as open) and looked up by its task's first selected event; LIMIT -1
  // keeps SQLite from flattening them into the tests on `b`, so the lookup runs once per row. Every
  // index is named, as the walk above names them.
  static std::string task_begun_inside_keys(bodies::TaskWalk rows, bool by_agent, const std::string& where,
                                            const std::string& inside) {
    const bool first_rows = rows == bodies::TaskWalk::FirstRows;
    const std::string table = first_rows ? "task_first_rows" : "task_summary_rows";
    const std::string order_index = first_rows ? "task_first_rows_listing_order "
                                    : by_agent ? "task_summary_rows_agent_listing_order "
                                               : "task_summary_rows_listing_order ";
    return "SELECT r.task_id AS task_id, r.started_at AS at FROM " + table + " AS r INDEXED BY " + order_index +
           inside + " AND NOT EXISTS (SELECT 1 FROM trace_events AS o INDEXED BY trace_events_task_ts " + where +
           " AND o.task_id = r.task_id AND o.ts < r.started_at) AND NOT EXISTS (SELECT 1 FROM " + table +
           " AS p INDEXED BY " + table + "_task " + inside +
           " AND p.task_id = r.task_id AND p.started_at = r.started_at AND p.row_id < r.row_id)";
  }
  static std::string task_open_at_start(bodies::TaskWalk rows, const std::string& before, const std::string& classes) {
    const bool first_rows = rows == bodies::TaskWalk::FirstRows;
    return "FROM " + classes + " AS k CROSS JOIN " + (first_rows ? "task_first_rows" : "task_summary_rows") +
           " AS r INDEXED BY " + (first_rows ? "task_first_rows_span_order " : "task_summary_rows_span_order ") +
           before +
           " AND r.span_class = k.column1 AND r.started_at >= k.column2 AND (r.completed_at IS NULL OR "
           "r.completed_at >= ?1)";
  }
  static std::string task_begun_before_keys(const std::string& where, const std::string& open_rows) {
    return "SELECT b.task_id AS task_id, b.at AS at FROM (SELECT r.task_id AS task_id, (SELECT o.ts FROM trace_events "
           "AS o INDEXED BY trace_events_task_ts " + where +
           " AND o.task_id = r.task_id ORDER BY o.ts LIMIT 1) AS at " + open_rows + " LIMIT -1) AS b WHERE b.at IS NOT "
           "NULL";
  }
  static std::string span_classes(std::size_t first_at) { return reads::span_class_values(first_at, '?', ""); }
  static std::string task_merged_keys(const std::string& inside_part, const std::string& before_part) {
    return "SELECT m.task_id FROM (SELECT * FROM (" + inside_part + ") UNION SELECT * FROM (" + before_part +
           ")) AS m";
  }
  // The rows open at the window's start and the events inside it, each read up to the cap: the
  // events through the filter's listing index, named as the event walk's.
  static std::string task_window_walk_sql(bool by_agent, const std::string& where, const std::string& open_rows,
                                          std::size_t cap_at) {
    const std::string cap = placeholder(cap_at);
    return "SELECT (SELECT COUNT(*) FROM (SELECT 1 " + open_rows + " LIMIT " + cap +
           ")) AS open_at_start, (SELECT COUNT(*) FROM (SELECT 1 FROM trace_events INDEXED BY " +
           (by_agent ? "trace_events_agent_listing_order " : "trace_events_listing_order ") + where + " LIMIT " + cap +
           ")) AS inside";
  }
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END

  static Result<reads::WindowWalkCounts, SqliteError> walk_counts_row(const SqliteStatement& row) {
    reads::WindowWalkCounts counts;
    auto open = named<std::int64_t>(row, "open_at_start", &SqliteStatement::i64);
    if (!open) return fail(std::move(open.error()));
    auto inside = named<std::int64_t>(row, "inside", &SqliteStatement::i64);
    if (!inside) return fail(std::move(inside.error()));
    counts.open_at_start = *open;
    counts.inside = *inside;
    return counts;
  }

  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // the statement's concatenation
  static StatementText task_traces_statement(const std::vector<std::string>& task_ids, const Scope& s) {
    // The traces of the page's tasks within the scope, whatever the filter says of their rows.
    std::vector<SqlValue> params;
    std::string ids;
    for (const std::string& id : task_ids) {
      params.emplace_back(id);
      if (!ids.empty()) ids += ",";
      ids += "?" + std::to_string(params.size());
    }
    ScopeCondition scope = bind_read_scope_sqlite(s, "cohort_target_id", params.size());
    reads::append_scope_params(params, scope);
    std::string sql = "SELECT * FROM (SELECT MAX(task_id) AS _tg_task_id, ";
    sql += reads::kSqliteSummaryProjection;
    sql += " FROM trace_events WHERE task_id IN (" + ids + ") AND " + scope.sql +
           " GROUP BY trace_id) AS g ORDER BY g._tg_task_id ASC, g.thought_depth IS NULL, g.thought_depth ASC, "
           "g.started_at ASC";
    return StatementText{std::move(sql), std::move(params)};
  }
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END

  // One row of a task page.
  static Result<TaskRow, SqliteError> task_row(const SqliteStatement& row) {
    TaskRow t;
    auto id = named<std::string>(row, "task_id", &SqliteStatement::text);
    if (!id) return fail(std::move(id.error()));
    t.task_id = std::move(*id);
    auto early = named_time(row, "earliest_at");
    if (!early) return fail(std::move(early.error()));
    auto late = named_time(row, "latest_at");
    if (!late) return fail(std::move(late.error()));
    auto obs = named<std::optional<std::string>>(row, "initial_observation", &SqliteStatement::opt_text);
    if (!obs) return fail(std::move(obs.error()));
    t.earliest_at = *early;
    t.latest_at = *late;
    t.initial_observation = std::move(*obs);
    return t;
  }

  // The decoder of a traces row: the task id it is filed under and its summary, whose columns are
  // found by name; a failure names the column's step.
  static auto task_trace_row(const Session& session) {
    return [&session](const SqliteStatement& row) -> Result<std::pair<std::string, TraceSummary>, ReadError> {
      auto task_id = named<std::string>(row, "_tg_task_id", &SqliteStatement::text);
      if (!task_id) return fail(session.failure("list_tasks _tg_task_id", task_id.error()));
      auto summary = reads::sqlite_body::decode_summary(row);
      if (!summary) return fail(session.failure("list_tasks trace decode", summary.error()));
      return std::pair<std::string, TraceSummary>(std::move(*task_id), std::move(*summary));
    };
  }

  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // the statement's concatenation
  static StatementText llm_calls_statement(const LlmCallFilter& f, const std::optional<LlmCallCursor>& cursor,
                                           std::int64_t limit, const Scope& s) {
    Where w = bodies::llm_call_where<CorpusSql>(f, s);
    if (cursor) {
      w.params.emplace_back(ts_text(cursor->last_ts));
      w.params.emplace_back(cursor->last_trace_id);
      w.params.emplace_back(static_cast<std::int64_t>(cursor->last_attempt_index));
      const std::size_t n = w.params.size();
      w.conds.push_back("(lc.ts, lc.trace_id, lc.attempt_index) < (?" + std::to_string(n - 2) + ", ?" +
                        std::to_string(n - 1) + ", ?" + std::to_string(n) + ")");
    }
    w.params.emplace_back(limit);
    static const std::string kColumns = joined_llm_call_columns();
    std::string sql = "SELECT " + kColumns + std::string(kListedCallsJoined) + w.sql() +
                            " ORDER BY lc.ts DESC, lc.trace_id DESC, lc.attempt_index DESC LIMIT " + w.next();
    return StatementText{std::move(sql), std::move(w.params)};
  }
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END

  // The calls' columns are found by name.
  static auto llm_call_rows() { return &reads::sqlite_body::decode_llm_call; }

  // The rollup's four statements over one FROM and WHERE, read into the aggregate.
  static Result<LlmCostAggregate, ReadError> cost_rows(Session& session, const LlmCallFilter& f, const Scope& s) {
    const Where w = bodies::llm_call_where<CorpusSql>(f, s);
    const std::string from = (f.time_window ? std::string(kWindowCallsJoined) : std::string(kCallsJoined)) + w.sql();
    const std::string by_model = "SELECT COALESCE(lc.model, '<unknown>') AS k, " + std::string(kSums) + ", " +
                                 std::string(kErrors) + from + " GROUP BY k";
    // An event without an agent id hash has no agent to be counted under; its calls count elsewhere.
    const std::string by_agent = "SELECT e.agent_id_hash AS k, MAX(e.agent_name) AS agent_name, " + std::string(kSums) +
                                 from + " AND e.agent_id_hash IS NOT NULL GROUP BY e.agent_id_hash";
    const std::string by_domain = "SELECT COALESCE(e.deployment_domain, '<unknown>') AS k, COUNT(*) AS call_count, "
                                  "COALESCE(SUM(lc.cost_usd), 0.0) AS cost_usd" + from + " GROUP BY k";
    const std::string totals = "SELECT " + std::string(kSums) + ", " + std::string(kErrors) + from;

    LlmCostAggregate out;
    auto model = session.each(
        QUARN_ROWS_OF("agg_llm_costs by_model"), by_model,
        [&](const SqliteStatement& row) -> Result<void, ReadError> {
          std::string k;
          LlmModelCost c;
          QUARN_COL(k, "by_model", "k", text);
          QUARN_COL(c.call_count, "by_model", "call_count", i64);
          QUARN_COL(c.prompt_tokens, "by_model", "prompt_tokens", i64);
          QUARN_COL(c.completion_tokens, "by_model", "completion_tokens", i64);
          QUARN_COL(c.cost_usd, "by_model", "cost_usd", f64);
          QUARN_COL(c.error_count, "by_model", "error_count", i64);
          out.by_model.emplace(std::move(k), c);
          return {};
        },
        w.params);
    if (!model) return fail(std::move(model.error()));
    auto agent = session.each(
        QUARN_ROWS_OF("agg_llm_costs by_agent"), by_agent,
        [&](const SqliteStatement& row) -> Result<void, ReadError> {
          std::string k;
          LlmAgentCost c;
          QUARN_COL(k, "by_agent", "k", text);
          QUARN_COL(c.agent_name, "by_agent", "agent_name", opt_text);
          QUARN_COL(c.call_count, "by_agent", "call_count", i64);
          QUARN_COL(c.prompt_tokens, "by_agent", "prompt_tokens", i64);
          QUARN_COL(c.completion_tokens, "by_agent", "completion_tokens", i64);
          QUARN_COL(c.cost_usd, "by_agent", "cost_usd", f64);
          out.by_agent.emplace(std::move(k), std::move(c));
          return {};
        },
        w.params);
    if (!agent) return fail(std::move(agent.error()));
    auto domain = session.each(
        QUARN_ROWS_OF("agg_llm_costs by_domain"), by_domain,
        [&](const SqliteStatement& row) -> Result<void, ReadError> {
          std::string k;
          LlmDomainCost c;
          QUARN_COL(k, "by_domain", "k", text);
          QUARN_COL(c.call_count, "by_domain", "call_count", i64);
          QUARN_COL(c.cost_usd, "by_domain", "cost_usd", f64);
          out.by_domain.emplace(std::move(k), c);
          return {};
        },
        w.params);
    if (!domain) return fail(std::move(domain.error()));
    bool seen = false;
    auto total = session.each(
        QUARN_ONE_ROW_OF("agg_llm_costs totals"), totals,
        [&](const SqliteStatement& row) -> Result<void, ReadError> {
          if (seen) return {};
          seen = true;
          LlmCostTotals& c = out.totals;
          QUARN_COL(c.call_count, "agg_llm_costs totals", "call_count", i64);
          QUARN_COL(c.prompt_tokens, "agg_llm_costs totals", "prompt_tokens", i64);
          QUARN_COL(c.completion_tokens, "agg_llm_costs totals", "completion_tokens", i64);
          QUARN_COL(c.cost_usd, "agg_llm_costs totals", "cost_usd", f64);
          QUARN_COL(c.error_count, "agg_llm_costs totals", "error_count", i64);
          return {};
        },
        w.params);
    if (!total) return fail(std::move(total.error()));
    if (!seen) return fail(ReadError::backend("agg_llm_costs totals: Query returned no rows"));
    return out;
  }

  // The shape's four statements over the window's events, read into ShapeRows.
  static Result<ShapeRows, ReadError> shape_rows(Session& session, const CorpusShapeFilter& f, const Scope& s) {
    Where w = bodies::shape_where<CorpusSql>(f);
    const std::size_t before_scope = w.params.size();
    w.add_scope(s);
    const std::string where = w.sql();
    // The scope again, with the same placeholder numbers, for the parent events of the calls.
    const std::string call_scope = bind_read_scope_sqlite(s, "cohort_target_id", before_scope).sql;

    const std::string traces = "WITH traces AS (SELECT trace_id, MAX(task_id) AS task_id FROM trace_events " + where +
                               " GROUP BY trace_id) ";
    std::string totals = traces + "SELECT COUNT(*) AS total_traces";
    const char* names[] = {"c_qa", "c_discord", "c_rud", "c_ruc", "c_rua", "c_wakeup", "c_other"};
    for (std::size_t i = 0; i < kTaskClassCount; ++i) {
      const auto c = static_cast<TaskClass>(i);
      std::string cond = task_class_predicate(c, kContainsWakeup);
      if (c == TaskClass::WakeupRitual) cond += " AND NOT " + prefix_predicate("real_user_");
      if (c == TaskClass::Other) cond = "task_id IS NOT NULL AND " + cond;
      totals += ", COUNT(*) FILTER (WHERE " + cond + ") AS " + names[i];
    }
    totals += " FROM traces";
    const std::string qa = traces + "SELECT task_id FROM traces WHERE " + qa_prefix_predicate();
    const std::string agent =
        "WITH traces AS (SELECT trace_id, MAX(agent_name) AS agent_name, MAX(agent_template) AS agent_template, "
        "MAX(deployment_region) AS deployment_region FROM trace_events " +
        where +
        " GROUP BY trace_id) SELECT 'an' AS k, agent_name AS v, COUNT(*) AS n FROM traces WHERE agent_name IS NOT NULL "
        "GROUP BY agent_name UNION ALL SELECT 'av', agent_template, COUNT(*) FROM traces WHERE agent_template IS NOT "
        "NULL GROUP BY agent_template UNION ALL SELECT 'dr', deployment_region, COUNT(*) FROM traces WHERE "
        "deployment_region IS NOT NULL GROUP BY deployment_region";
    const std::string model =
        "WITH traces AS (SELECT DISTINCT trace_id FROM trace_events " + where +
        "), tm AS (SELECT lc.trace_id, lc.model, COUNT(*) AS n_calls FROM trace_llm_calls AS lc JOIN traces AS t ON "
        "lc.trace_id = t.trace_id JOIN trace_events AS pe ON pe.event_id = lc.parent_event_id AND pe.trace_id = "
        "lc.trace_id WHERE lc.model IS NOT NULL AND " +
        call_scope +
        " GROUP BY lc.trace_id, lc.model), ranked AS (SELECT trace_id, model, ROW_NUMBER() OVER (PARTITION BY "
        "trace_id ORDER BY n_calls DESC, model ASC) AS rn FROM tm) SELECT model AS k, COUNT(*) AS n FROM ranked WHERE "
        "rn = 1 GROUP BY model";

    ShapeRows out;
    bool seen = false;
    auto total = session.each(
        QUARN_ONE_ROW_OF("corpus_shape totals"), totals,
        [&](const SqliteStatement& row) -> Result<void, ReadError> {
          if (seen) return {};
          seen = true;
          QUARN_COL(out.total_traces, "corpus_shape totals", "total_traces", i64);
          for (std::size_t i = 0; i < kTaskClassCount; ++i)
            QUARN_COL(out.class_counts[i], "corpus_shape totals", names[i], i64);
          return {};
        },
        w.params);
    if (!total) return fail(std::move(total.error()));
    if (!seen) return fail(ReadError::backend("corpus_shape totals: Query returned no rows"));
    auto qa_rows = session.each(
        QUARN_ROWS_OF("corpus_shape qa"), qa,
        [&](const SqliteStatement& row) -> Result<void, ReadError> {
          std::string id;
          QUARN_COL(id, "corpus_shape qa", "task_id", text);
          out.qa_task_ids.push_back(std::move(id));
          return {};
        },
        w.params);
    if (!qa_rows) return fail(std::move(qa_rows.error()));
    auto agent_rows = session.each(
        QUARN_ROWS_OF("corpus_shape agent"), agent,
        [&](const SqliteStatement& row) -> Result<void, ReadError> {
          std::string k, v;
          std::int64_t n = 0;
          QUARN_COL(k, "corpus_shape", "k", text);
          QUARN_COL(v, "corpus_shape", "v", text);
          QUARN_COL(n, "corpus_shape", "n", i64);
          out.agent_rows.emplace_back(std::move(k), std::move(v), n);
          return {};
        },
        w.params);
    if (!agent_rows) return fail(std::move(agent_rows.error()));
    auto model_rows = session.each(
        QUARN_ROWS_OF("corpus_shape model"), model,
        [&](const SqliteStatement& row) -> Result<void, ReadError> {
          std::string k;
          std::int64_t n = 0;
          QUARN_COL(k, "corpus_shape model", "k", text);
          QUARN_COL(n, "corpus_shape model", "n", i64);
          out.model_rows.emplace_back(std::move(k), n);
          return {};
        },
        w.params);
    if (!model_rows) return fail(std::move(model_rows.error()));
    return out;
  }

};

#undef QUARN_ROWS_OF
#undef QUARN_ONE_ROW_OF
#undef QUARN_COL

template class Store<engine::SqliteDialect>;

}  // namespace quarn::corpus
