// The corpus reads on PostgreSQL: CorpusSql's statements, step names and row decoders. A read
// checks out one pooled client in a single attempt (no retry), runs its statements on it outside
// any transaction and hands it back before it returns. Times are bound as timestamptz; text is
// compared, ordered and aggregated bytewise (COLLATE "C"), as on SQLite. Columns are read by name
// with the client's strict typed reads.
#include "corpus/bodies.hpp"
#include "reads/filter.hpp"
#include "reads/row_decoders.hpp"
#include "store/postgres/session.hpp"
#include "util/gcc12_false_positive.hpp"

namespace quarn::corpus {
namespace {

using errors::ReadError;
using store::pg::PgParam;
using store::pg::PgRow;
using StatementText = Statement<PgParam>;
using bodies::joined_llm_call_columns;

using Session = store::pg::PgSession<ReadError>;

// A column read failure is "decode column {}: {}" (the client's own wording).
#define QUARN_COL(dst, expr)                                                    \
  do {                                                                          \
    auto quarn_col_ = (expr);                                                   \
    if (!quarn_col_) return fail(ReadError::backend(quarn_col_.error().display)); \
    dst = std::move(*quarn_col_);                                               \
  } while (0)

}  // namespace

template <>
struct CorpusSql<engine::PostgresDialect> {
  using Session = corpus::Session;

  static constexpr std::string_view kContainsWakeup = "strpos(task_id, 'wakeup')";

  // The pieces of bodies::Where: values bound as "$n", times as timestamptz.
  using Param = PgParam;
  using Where = bodies::Where<CorpusSql>;
  // Built by append: GCC 12 reports "$" + std::to_string(n) inlined into Where::add as an overflowing
  // memcpy in optimised builds (src/util/gcc12_false_positive.hpp).
  static std::string placeholder(std::size_t n) {
    std::string out(1, '$');
    out += std::to_string(n);
    return out;
  }
  static Param text(std::string_view v) { return store::pg::text(v); }
  static Param time(UtcTime t) { return store::pg::timestamptz(t); }
  static Param integer(std::int64_t n) { return store::pg::int8(n); }
  static ScopeCondition scope(const Scope& s, std::size_t already_bound) {
    return bind_read_scope_pg(s, "cohort_target_id", already_bound);
  }
  // Task ids compare bytewise, as on SQLite.
  static constexpr std::string_view kBytewise = " COLLATE \"C\"";

  static constexpr std::string_view kCallsJoined =
      " FROM quarnvorn.trace_llm_calls AS lc JOIN quarnvorn.trace_events AS e ON e.event_id = lc.parent_event_id AND "
      "e.trace_id = lc.trace_id ";

  static constexpr std::string_view kSums =
      "COUNT(*)::bigint AS call_count, COALESCE(SUM(lc.prompt_tokens), 0)::bigint AS prompt_tokens, "
      "COALESCE(SUM(lc.completion_tokens), 0)::bigint AS completion_tokens, COALESCE(SUM(lc.cost_usd), 0)::float8 AS "
      "cost_usd";
  static constexpr std::string_view kErrors = "(COUNT(*) FILTER (WHERE lc.status <> 'ok'))::bigint AS error_count";

  // What a refused cursor's text says after "<Cursor> version <v>".
  static constexpr std::string_view kCursorUnsupported = " unsupported; v0.5.5 ships v1";

  static constexpr std::string_view kOpTaskPageOpen = "pool";
  static constexpr std::string_view kOpTaskPage = "list_tasks page";
  static constexpr std::string_view kOpTaskTraces = "list_tasks traces";
  static constexpr std::string_view kOpLlmCallsOpen = "pool";
  static constexpr std::string_view kOpLlmCalls = "list_llm_calls";
  static constexpr std::string_view kOpCostsOpen = "pool";
  static constexpr std::string_view kOpShapeOpen = "pool";

  // One checkout attempt; its failure is a failure of `op`.
  static Result<Session, ReadError> open(store::pg::PostgresBackend& b, std::string_view op) {
    return Session::checkout(b, &store::backend_failure<ReadError, store::pg::PgError>, op);
  }

  static StatementText task_page_statement(const TaskFilter& f, const std::optional<PageCursor>& cursor,
                                           std::int64_t limit, const Scope& s) {
    Where w = bodies::task_where<CorpusSql>(f, s);
    const std::string where = w.sql();
    // As on SQLite: the page's tasks are chosen first, each at its earliest selected row, from the
    // per-task rows (or the first rows per scope, for a filter that names no listing column)
    // without a time window, from the events with one. A probe's outer OFFSET 0 keeps
    // it a subplan run per walked row, never an anti-join over a range; its inner OFFSET 0 fences
    // the task's own rows off from the filter, so they are read by task id and never through the
    // filter's own index.
    std::string keys;
    std::string_view order_at, order_id;
    if (const bodies::TaskWalk walk = bodies::task_walk(f); walk != bodies::TaskWalk::Events) {
      const std::string table = walk == bodies::TaskWalk::FirstRows ? "quarnvorn.task_first_rows"
                                                                    : "quarnvorn.task_summary_rows";
      keys = "SELECT r.task_id FROM " + table + " AS r " + where +
             " AND NOT EXISTS (SELECT 1 FROM (SELECT * FROM " + table + " WHERE task_id = r.task_id"
             " AND started_at <= r.started_at OFFSET 0) AS o " + where +
             " AND (o.started_at < r.started_at OR o.row_id < r.row_id) OFFSET 0)";
      order_at = "r.started_at";
      order_id = "r.task_id";
    } else {
      keys = "SELECT e.task_id FROM quarnvorn.trace_events AS e " + where +
             " AND NOT EXISTS (SELECT 1 FROM (SELECT * FROM quarnvorn.trace_events WHERE task_id = e.task_id"
             " AND ts <= e.ts OFFSET 0) AS o " + where + " AND (o.ts < e.ts OR o.event_id < e.event_id) OFFSET 0)";
      order_at = "e.ts";
      order_id = "e.task_id";
    }
    std::vector<PgParam> params = w.params;
    if (cursor) {
      params.push_back(store::pg::timestamptz(cursor->last_at));
      params.push_back(store::pg::text(cursor->last_id));
      keys += " AND (" + std::string(order_at) + ", " + std::string(order_id) + " COLLATE \"C\") < ($" +
              std::to_string(params.size() - 1) + ", $" + std::to_string(params.size()) + ")";
    }
    params.push_back(store::pg::int8(limit));
    keys += " ORDER BY " + std::string(order_at) + " DESC, " + std::string(order_id) + " COLLATE \"C\" DESC LIMIT $" +
            std::to_string(params.size());
    return StatementText{task_page_sql(where, keys), std::move(params)};
  }

  // The page's tasks, aggregated from their selected events once the walk chose them.
  static std::string task_page_sql(const std::string& where, const std::string& keys) {
    return "SELECT task_id, MIN(ts) AS earliest_at, MAX(ts) AS latest_at, MAX((CASE WHEN "
           "jsonb_typeof(payload->'task_description') = 'string' THEN payload->>'task_description' END) COLLATE "
           "\"C\") FILTER (WHERE event_type = 'THOUGHT_START') AS initial_observation FROM quarnvorn.trace_events " +
           where + " AND task_id = ANY(ARRAY(" + keys +
           ")) GROUP BY task_id ORDER BY earliest_at DESC, task_id COLLATE \"C\" DESC";
  }

  // The windowed row walk's parts (bodies::windowed_task_page), fenced as the walks above: each
  // probe stays a subplan of the walked row, its task's rows read by the task's key and its task's
  // events by (task_id, ts): below the walked row's first time, or in order from the window's start
  // (placeholder 1). A fence holds no second bound on ts, which would let a generic plan read the
  // window's range of the events' listing index instead. The rows open at the window's start are
  // read class by class (`classes`, the classes' VALUES), each class one range of the span-class
  // index in a fenced lateral subquery, then tested on their last time.
  static std::string task_begun_inside_keys(bodies::TaskWalk rows, bool /*by_agent*/, const std::string& where,
                                            const std::string& inside) {
    const std::string table = rows_table(rows);
    return "SELECT r.task_id, r.started_at AS at FROM " + table + " AS r " + inside +
           " AND NOT EXISTS (SELECT 1 FROM (SELECT * FROM quarnvorn.trace_events WHERE task_id = r.task_id AND "
           "ts < r.started_at OFFSET 0) AS o " + where +
           " OFFSET 0) AND NOT EXISTS (SELECT 1 FROM (SELECT * FROM " + table + " WHERE task_id = "
           "r.task_id OFFSET 0) AS p " + inside + " AND p.started_at = r.started_at AND p.row_id < r.row_id OFFSET 0)";
  }
  static std::string task_open_at_start(bodies::TaskWalk rows, const std::string& before, const std::string& classes) {
    return "FROM " + classes + " AS k (class_of, first_from) CROSS JOIN LATERAL (SELECT * FROM " + rows_table(rows) +
           " WHERE span_class = k.class_of AND started_at >= k.first_from AND started_at < $1 OFFSET 0) AS r " +
           before + " AND r.completed_at >= $1";
  }
  // The per-task rows, or the first rows per scope (bodies::task_rows_of).
  static std::string rows_table(bodies::TaskWalk rows) {
    return rows == bodies::TaskWalk::FirstRows ? "quarnvorn.task_first_rows" : "quarnvorn.task_summary_rows";
  }
  static std::string task_begun_before_keys(const std::string& where, const std::string& open_rows) {
    return "SELECT b.task_id, b.at FROM (SELECT r.task_id, (SELECT o.ts FROM (SELECT * FROM quarnvorn.trace_events "
           "WHERE task_id = r.task_id AND ts >= $1 ORDER BY ts OFFSET 0) AS o " + where +
           " ORDER BY o.ts LIMIT 1) AS at " + open_rows + " OFFSET 0) AS b WHERE b.at IS NOT NULL";
  }
  static std::string span_classes(std::size_t first_at) {
    return reads::span_class_values(first_at, '$', "::timestamptz");
  }
  static std::string task_merged_keys(const std::string& inside_part, const std::string& before_part) {
    return "SELECT m.task_id FROM ((" + inside_part + ") UNION (" + before_part + ")) AS m";
  }
  // The rows open at the window's start and the events inside it, each read up to the cap: the
  // events in time order, so that a listing index is read from the window's start.
  static std::string task_window_walk_sql(bool /*by_agent*/, const std::string& where, const std::string& open_rows,
                                          std::size_t cap_at) {
    const std::string cap = placeholder(cap_at);
    return "SELECT (SELECT COUNT(*) FROM (SELECT 1 " + open_rows + " LIMIT " + cap +
           ") AS o)::bigint AS open_at_start, (SELECT COUNT(*) FROM (SELECT 1 FROM quarnvorn.trace_events " + where +
           " ORDER BY ts LIMIT " + cap + ") AS i)::bigint AS inside";
  }

  static Result<reads::WindowWalkCounts, ReadError> walk_counts_row(const PgRow& row) {
    reads::WindowWalkCounts counts;
    QUARN_COL(counts.open_at_start, row.i64("open_at_start"));
    QUARN_COL(counts.inside, row.i64("inside"));
    return counts;
  }

  static StatementText task_traces_statement(const std::vector<std::string>& task_ids, const Scope& s) {
    std::vector<PgParam> params;
    params.push_back(store::pg::text_array(task_ids));
    ScopeCondition scope = bind_read_scope_pg(s, "cohort_target_id", 1);
    reads::append_scope_params(params, scope);
    std::string sql = "SELECT * FROM (SELECT MAX(task_id COLLATE \"C\") AS _tg_task_id, ";
    sql += reads::kPgSummaryProjection;
    sql += " FROM quarnvorn.trace_events WHERE task_id = ANY($1::text[]) AND " + scope.sql +
           " GROUP BY trace_id) AS g ORDER BY g._tg_task_id COLLATE \"C\" ASC, g.thought_depth IS NULL, "
           "g.thought_depth ASC, g.started_at ASC";
    return StatementText{std::move(sql), std::move(params)};
  }

  // One row of a task page.
  static Result<TaskRow, ReadError> task_row(const PgRow& row) {
    TaskRow t;
    QUARN_COL(t.task_id, row.text("task_id"));
    QUARN_COL(t.earliest_at, row.timestamp("earliest_at"));
    QUARN_COL(t.latest_at, row.timestamp("latest_at"));
    QUARN_COL(t.initial_observation, row.opt_text("initial_observation"));
    return t;
  }

  // One traces row: the task id it is filed under and its summary.
  static Result<std::pair<std::string, TraceSummary>, ReadError> trace_row(const PgRow& row) {
    std::string task_id;
    QUARN_COL(task_id, row.text("_tg_task_id"));
    auto summary = reads::pg_body::summary_row(row);
    if (!summary) return fail(std::move(summary.error()));
    return std::pair<std::string, TraceSummary>(std::move(task_id), std::move(*summary));
  }

  static auto task_trace_row(const Session&) { return &trace_row; }
  static auto llm_call_rows() { return &reads::pg_body::llm_call_row; }

  // The filter's conditions after the time window, numbered as the one statement binds them: the
  // parent event's (its agent, name, domain) and the scope in `inner`, the call's own in `outer`;
  // the parameters end in `outer`, in placeholder order.
  static void split_call_conditions(const LlmCallFilter& f, const Scope& s, Where& outer, Where& inner) {
    inner.params = std::move(outer.params);
    bodies::add_parent_event_conditions(inner, f);
    outer.params = std::move(inner.params);
    bodies::add_call_conditions(outer, f);
    inner.params = std::move(outer.params);
    inner.add_scope(s);
    outer.params = std::move(inner.params);
  }

  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // the statement's concatenation
  static StatementText llm_calls_statement(const LlmCallFilter& f, const std::optional<LlmCallCursor>& cursor,
                                           std::int64_t limit, const Scope& s) {
    // The conditions on the parent event (its agent, name, domain and the scope) are tested in a
    // probe by primary key, kept a subplan run per walked call by its OFFSET 0: as a join, the
    // planner takes the two join keys for independent and expects a handful of rows, so it joins
    // everything and sorts instead of walking the listing index newest first and stopping at the page.
    Where outer, inner;
    bodies::add_call_window(outer, f);
    split_call_conditions(f, s, outer, inner);
    std::string probe = "EXISTS (SELECT 1 FROM quarnvorn.trace_events AS e WHERE e.event_id = lc.parent_event_id AND "
                        "e.trace_id = lc.trace_id";
    for (const std::string& c : inner.conds) probe += " AND " + c;
    probe += " OFFSET 0)";
    outer.conds.push_back(std::move(probe));
    if (cursor) {
      // The listing has refused an attempt index beyond the int4 column's range (bodies.hpp).
      outer.params.push_back(store::pg::timestamptz(cursor->last_ts));
      outer.params.push_back(store::pg::text(cursor->last_trace_id));
      outer.params.push_back(store::pg::int4(static_cast<std::int32_t>(cursor->last_attempt_index)));
      const std::size_t n = outer.params.size();
      outer.conds.push_back("(lc.ts, lc.trace_id COLLATE \"C\", lc.attempt_index) < ($" + std::to_string(n - 2) +
                            ", $" + std::to_string(n - 1) + ", $" + std::to_string(n) + ")");
    }
    outer.params.push_back(store::pg::int8(limit));
    static const std::string kColumns = joined_llm_call_columns();
    std::string sql = "SELECT " + kColumns + " FROM quarnvorn.trace_llm_calls AS lc " + outer.sql() +
                      " ORDER BY lc.ts DESC, lc.trace_id COLLATE \"C\" DESC, lc.attempt_index DESC LIMIT " +
                      outer.next();
    return StatementText{std::move(sql), std::move(outer.params)};
  }
  QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END

  // The FROM and WHERE of the rollup over a time window: the window's calls, walked through the
  // calls' listing index, each judged by its parent event read by primary key in a subplan of its
  // own (its OFFSET 0 keeps it one). As a join, a store without statistics hashed the whole events
  // table for a window of a few calls. The conditions are llm_call_where's, numbered alike, so every
  // statement binds its values; the parent's columns keep their names (alias `e`).
  static std::string windowed_calls_from(const LlmCallFilter& f, const Scope& s) {
    Where outer, inner;
    bodies::add_call_window(outer, f);
    split_call_conditions(f, s, outer, inner);
    std::string parent =
        " FROM quarnvorn.trace_llm_calls AS lc CROSS JOIN LATERAL (SELECT e.agent_id_hash, e.agent_name, "
        "e.deployment_domain FROM quarnvorn.trace_events AS e WHERE e.event_id = lc.parent_event_id AND e.trace_id = "
        "lc.trace_id";
    for (const std::string& c : inner.conds) parent += " AND " + c;
    parent += " OFFSET 0) AS e ";
    return parent + outer.sql();
  }

  // The rollup's four statements over one FROM and WHERE, read into the aggregate.
  static Result<LlmCostAggregate, ReadError> cost_rows(Session& session, const LlmCallFilter& f, const Scope& s) {
    const Where w = bodies::llm_call_where<CorpusSql>(f, s);
    const std::string from = f.time_window ? windowed_calls_from(f, s) : std::string(kCallsJoined) + w.sql();
    const std::string by_model = "SELECT COALESCE(lc.model, '<unknown>') AS k, " + std::string(kSums) + ", " +
                                 std::string(kErrors) + from + " GROUP BY 1";
    const std::string by_agent = "SELECT e.agent_id_hash AS k, MAX(e.agent_name COLLATE \"C\") AS agent_name, " +
                                 std::string(kSums) + from +
                                 " AND e.agent_id_hash IS NOT NULL GROUP BY e.agent_id_hash";
    const std::string by_domain = "SELECT COALESCE(e.deployment_domain, '<unknown>') AS k, COUNT(*)::bigint AS "
                                  "call_count, COALESCE(SUM(lc.cost_usd), 0)::float8 AS cost_usd" +
                                  from + " GROUP BY 1";
    const std::string totals = "SELECT " + std::string(kSums) + ", " + std::string(kErrors) + from;
    LlmCostAggregate out;
    auto model = session.each(
        "agg_llm_costs by_model", by_model,
        [&](const PgRow& row) -> Result<void, ReadError> {
          std::string k;
          LlmModelCost c;
          QUARN_COL(k, row.text("k"));
          QUARN_COL(c.call_count, row.i64("call_count"));
          QUARN_COL(c.prompt_tokens, row.i64("prompt_tokens"));
          QUARN_COL(c.completion_tokens, row.i64("completion_tokens"));
          QUARN_COL(c.cost_usd, row.f64("cost_usd"));
          QUARN_COL(c.error_count, row.i64("error_count"));
          out.by_model.emplace(std::move(k), c);
          return {};
        },
        w.params);
    if (!model) return fail(std::move(model.error()));
    auto agent = session.each(
        "agg_llm_costs by_agent", by_agent,
        [&](const PgRow& row) -> Result<void, ReadError> {
          std::string k;
          LlmAgentCost c;
          QUARN_COL(k, row.text("k"));
          QUARN_COL(c.agent_name, row.opt_text("agent_name"));
          QUARN_COL(c.call_count, row.i64("call_count"));
          QUARN_COL(c.prompt_tokens, row.i64("prompt_tokens"));
          QUARN_COL(c.completion_tokens, row.i64("completion_tokens"));
          QUARN_COL(c.cost_usd, row.f64("cost_usd"));
          out.by_agent.emplace(std::move(k), std::move(c));
          return {};
        },
        w.params);
    if (!agent) return fail(std::move(agent.error()));
    auto domain = session.each(
        "agg_llm_costs by_domain", by_domain,
        [&](const PgRow& row) -> Result<void, ReadError> {
          std::string k;
          LlmDomainCost c;
          QUARN_COL(k, row.text("k"));
          QUARN_COL(c.call_count, row.i64("call_count"));
          QUARN_COL(c.cost_usd, row.f64("cost_usd"));
          out.by_domain.emplace(std::move(k), c);
          return {};
        },
        w.params);
    if (!domain) return fail(std::move(domain.error()));
    auto total = session.required(
        "agg_llm_costs totals", totals,
        [](const PgRow& row) -> Result<LlmCostTotals, ReadError> {
          LlmCostTotals c;
          QUARN_COL(c.call_count, row.i64("call_count"));
          QUARN_COL(c.prompt_tokens, row.i64("prompt_tokens"));
          QUARN_COL(c.completion_tokens, row.i64("completion_tokens"));
          QUARN_COL(c.cost_usd, row.f64("cost_usd"));
          QUARN_COL(c.error_count, row.i64("error_count"));
          return c;
        },
        w.params);
    if (!total) return fail(std::move(total.error()));
    out.totals = *total;
    return out;
  }

  // The shape's four statements over the window's events, read into ShapeRows.
  static Result<ShapeRows, ReadError> shape_rows(Session& session, const CorpusShapeFilter& f, const Scope& s) {
    Where w = bodies::shape_where<CorpusSql>(f);
    const std::size_t before_scope = w.params.size();
    w.add_scope(s);
    const std::string where = w.sql();
    const std::string call_scope = bind_read_scope_pg(s, "cohort_target_id", before_scope).sql;

    const std::string traces = "WITH traces AS (SELECT trace_id, MAX(task_id COLLATE \"C\") AS task_id FROM "
                               "quarnvorn.trace_events " + where + " GROUP BY trace_id) ";
    std::string totals = traces + "SELECT COUNT(*)::bigint AS total_traces";
    const char* names[] = {"c_qa", "c_discord", "c_rud", "c_ruc", "c_rua", "c_wakeup", "c_other"};
    for (std::size_t i = 0; i < kTaskClassCount; ++i) {
      const auto c = static_cast<TaskClass>(i);
      std::string cond = task_class_predicate(c, kContainsWakeup);
      if (c == TaskClass::WakeupRitual) cond += " AND NOT " + prefix_predicate("real_user_");
      if (c == TaskClass::Other) cond = "task_id IS NOT NULL AND " + cond;
      totals += ", (COUNT(*) FILTER (WHERE " + cond + "))::bigint AS " + names[i];
    }
    totals += " FROM traces";
    const std::string qa = traces + "SELECT task_id FROM traces WHERE " + qa_prefix_predicate();
    const std::string agent =
        "WITH traces AS (SELECT trace_id, MAX(agent_name COLLATE \"C\") AS agent_name, MAX(agent_template COLLATE "
        "\"C\") AS agent_template, MAX(deployment_region COLLATE \"C\") AS deployment_region FROM "
        "quarnvorn.trace_events " +
        where +
        " GROUP BY trace_id) SELECT 'an'::text AS k, agent_name AS v, COUNT(*)::bigint AS n FROM traces WHERE "
        "agent_name IS NOT NULL GROUP BY agent_name UNION ALL SELECT 'av', agent_template, COUNT(*)::bigint FROM "
        "traces WHERE agent_template IS NOT NULL GROUP BY agent_template UNION ALL SELECT 'dr', deployment_region, "
        "COUNT(*)::bigint FROM traces WHERE deployment_region IS NOT NULL GROUP BY deployment_region";
    // The window's traces are gathered into one array first, through the events' listing index, and
    // each trace's calls are then read by trace id in a subplan of their own (its OFFSET 0 keeps it
    // one): joined as a set, the planner took the traces for a handful and read every stored call
    // once per statement (a sequential scan of trace_llm_calls), and without statistics it hashed the
    // events table instead. The rows per (trace, model) are the same either way.
    const std::string model =
        "WITH tm AS (SELECT t.trace_id, c.model, c.n_calls FROM unnest(ARRAY(SELECT DISTINCT trace_id FROM "
        "quarnvorn.trace_events " + where +
        ")) AS t(trace_id) CROSS JOIN LATERAL (SELECT lc.model, COUNT(*) AS n_calls FROM quarnvorn.trace_llm_calls AS "
        "lc JOIN quarnvorn.trace_events AS pe ON pe.event_id = lc.parent_event_id AND pe.trace_id = lc.trace_id WHERE "
        "lc.trace_id = t.trace_id AND lc.model IS NOT NULL AND " +
        call_scope +
        " GROUP BY lc.model OFFSET 0) AS c), ranked AS (SELECT trace_id, model, ROW_NUMBER() OVER (PARTITION BY "
        "trace_id ORDER BY n_calls DESC, model COLLATE \"C\" ASC) AS rn FROM tm) SELECT model AS k, COUNT(*)::bigint "
        "AS n FROM ranked WHERE rn = 1 GROUP BY model";
    ShapeRows out;
    using Totals = std::pair<std::int64_t, std::array<std::int64_t, kTaskClassCount>>;
    auto t = session.required(
        "corpus_shape totals", totals,
        [&](const PgRow& row) -> Result<Totals, ReadError> {
          Totals got;
          QUARN_COL(got.first, row.i64("total_traces"));
          for (std::size_t i = 0; i < kTaskClassCount; ++i) QUARN_COL(got.second[i], row.i64(names[i]));
          return got;
        },
        w.params);
    if (!t) return fail(std::move(t.error()));
    out.total_traces = t->first;
    out.class_counts = t->second;
    auto qa_rows = session.each(
        "corpus_shape qa", qa,
        [&](const PgRow& row) -> Result<void, ReadError> {
          std::string id;
          QUARN_COL(id, row.text("task_id"));
          out.qa_task_ids.push_back(std::move(id));
          return {};
        },
        w.params);
    if (!qa_rows) return fail(std::move(qa_rows.error()));
    auto agent_rows = session.each(
        "corpus_shape agent", agent,
        [&](const PgRow& row) -> Result<void, ReadError> {
          std::string k, v;
          std::int64_t n = 0;
          QUARN_COL(k, row.text("k"));
          QUARN_COL(v, row.text("v"));
          QUARN_COL(n, row.i64("n"));
          out.agent_rows.emplace_back(std::move(k), std::move(v), n);
          return {};
        },
        w.params);
    if (!agent_rows) return fail(std::move(agent_rows.error()));
    auto model_rows = session.each(
        "corpus_shape model", model,
        [&](const PgRow& row) -> Result<void, ReadError> {
          std::string k;
          std::int64_t n = 0;
          QUARN_COL(k, row.text("k"));
          QUARN_COL(n, row.i64("n"));
          out.model_rows.emplace_back(std::move(k), n);
          return {};
        },
        w.params);
    if (!model_rows) return fail(std::move(model_rows.error()));
    return out;
  }

};

#undef QUARN_COL

template class Store<engine::PostgresDialect>;

}  // namespace quarn::corpus
