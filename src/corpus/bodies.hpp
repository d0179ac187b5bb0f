// The members of Store<Dialect> (store.hpp), written once over the dialect's CorpusSql<Dialect>
// (`D` below): each resolves the caller's scope, checks its arguments, then runs its statements on
// one session and makes the answer of their rows. Included by the dialect files alone, each of
// which defines its CorpusSql and then instantiates the Store. A CorpusSql has:
//   Session, open(backend, op)       the read's session of ReadError; `op` names a failure to take it
//   Param, placeholder(n), text(v), time(t), scope(s, already_bound)
//                                    a bound value, its n-th placeholder, the binders of a text and
//                                    of a time, and the scope's condition numbered after the others
//                                    (the pieces of Where, below)
//   kOp...                           the step names that prefix the statements' failures
//   kCursorUnsupported               the words of a refused cursor after "<Cursor> version <v>"
//   task_page_statement, task_traces_statement, llm_calls_statement
//                                    the listings' statements (Statement<the dialect's bound value>)
//   task_row                         one row of a task page as a TaskRow
//   task_trace_row(session)          the decoder of a traces row: (task id, TraceSummary)
//   llm_call_rows()                  the decoder of a page of calls
//   cost_rows(session, f, scope)     the rollup's four statements, run and read into a LlmCostAggregate
//   shape_rows(session, f, scope)    the shape's four statements, run and read into ShapeRows
// The rollups keep their statements together in the dialect: their texts share one FROM and WHERE,
// and each dialect reads their single-row totals in its own words.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <limits>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corpus/store.hpp"
#include "reads/filter.hpp"
#include "errors/read.hpp"
#include "reads/store.hpp"
#include "store/common/columns.hpp"
#include "store/common/cursor.hpp"
#include "util/fmt.hpp"

namespace quarn::corpus {

// A dialect's statements, step names and row decoders; specialised in its dialect file.
template <class Dialect>
struct CorpusSql;

// One task of a page, as the page statement gives it.
struct TaskRow {
  std::string task_id;
  UtcTime earliest_at{};
  UtcTime latest_at{};
  std::optional<std::string> initial_observation;
};

// The corpus shape's statements, before the task ids are parsed. The class counts are in the order
// of TaskClass.
struct ShapeRows {
  std::int64_t total_traces = 0;
  std::array<std::int64_t, kTaskClassCount> class_counts{};
  std::vector<std::string> qa_task_ids;
  std::vector<std::tuple<std::string, std::string, std::int64_t>> agent_rows;  // (k, v, n)
  std::vector<std::pair<std::string, std::int64_t>> model_rows;
};

namespace bodies {

using errors::ReadError;

// The conditions of a statement and their values, each placeholder numbered in the dialect's form
// as it is added. SQL text comes only from the constants below; every filter value is bound.
template <class D>
struct Where {
  std::vector<std::string> conds;
  std::vector<typename D::Param> params;

  void add(std::string_view lhs, typename D::Param v) {
    params.push_back(std::move(v));
    conds.push_back(std::string(lhs) + " " + D::placeholder(params.size()));
  }
  void add_opt(std::string_view lhs, const std::optional<std::string>& v) {
    if (v) add(lhs, D::text(*v));
  }
  void add_scope(const Scope& s) {
    ScopeCondition scope = D::scope(s, params.size());
    conds.push_back(scope.sql);
    reads::append_scope_params(params, scope);
  }
  std::string sql() const {
    std::string out = "WHERE ";
    for (std::size_t i = 0; i < conds.size(); ++i) {
      if (i) out += " AND ";
      out += conds[i];
    }
    return out;
  }
  // The placeholder of the value bound last.
  std::string next() const { return D::placeholder(params.size()); }
};

// The call filter's conditions on the call's parent event (alias `e`).
template <class D>
void add_parent_event_conditions(Where<D>& w, const LlmCallFilter& f) {
  w.add_opt("e.agent_id_hash =", f.agent_id_hash);
  w.add_opt("e.agent_name =", f.agent_name);
  w.add_opt("e.deployment_domain =", f.deployment_domain);
}

// The call filter's conditions on the call itself (alias `lc`), after its time window.
template <class D>
void add_call_conditions(Where<D>& w, const LlmCallFilter& f) {
  w.add_opt("lc.model =", f.model);
  if (f.status) w.add("lc.status =", D::text(ingest::llm_call_status_str(*f.status)));
  w.add_opt("lc.trace_id =", f.trace_id);
  w.add_opt("lc.thought_id =", f.thought_id);
}

// The call filter's time window on the calls.
template <class D>
void add_call_window(Where<D>& w, const LlmCallFilter& f) {
  if (!f.time_window) return;
  w.add("lc.ts >=", D::time(f.time_window->since));
  w.add("lc.ts <", D::time(f.time_window->until));
}

// The whole call filter and the scope, in that order, over the calls joined to their parents.
template <class D>
Where<D> llm_call_where(const LlmCallFilter& f, const Scope& s) {
  Where<D> w;
  add_call_window(w, f);
  add_parent_event_conditions(w, f);
  add_call_conditions(w, f);
  w.add_scope(s);
  return w;
}

// What a task page walks to choose its tasks. A time window may cut a task's earliest events off,
// so then the events themselves; else the per-task rows of the listing columns the filter names
// (agent, name, domain); else, when it names none, the tasks' first rows per scope, about one per
// task however many agents, names and domains its traces came from. Each carries the columns its
// filter tests, so the one WHERE text serves all three.
enum class TaskWalk { Events, ListingRows, FirstRows };

// The rows a walk of rows reads for the filter, with a window or without: the per-task rows of the
// listing columns it names, else the first rows per scope.
inline TaskWalk task_rows_of(const TaskFilter& f) {
  if (f.agent_id_hash || f.agent_name || f.deployment_domain) return TaskWalk::ListingRows;
  return TaskWalk::FirstRows;
}

inline TaskWalk task_walk(const TaskFilter& f) {
  if (f.time_window) return TaskWalk::Events;
  return task_rows_of(f);
}

// The task filter and the scope over the events (or the per-task or first rows, which carry the
// columns it names), the rows without a task left out. The window bounds the events' time, or the
// rows' first time as reads::WindowOn says; its two bounds are the first two values either way.
template <class D>
Where<D> task_where(const TaskFilter& f, const Scope& s, reads::WindowOn window = reads::WindowOn::EventTime) {
  Where<D> w;
  w.conds.push_back("task_id IS NOT NULL");
  if (f.time_window) {
    const reads::WindowConditions on = reads::window_conditions(window);
    w.add(on.since.substr(0, on.since.size() - 1), D::time(f.time_window->since));
    w.add(on.until.substr(0, on.until.size() - 1), D::time(f.time_window->until));
  }
  w.add_opt("agent_id_hash =", f.agent_id_hash);
  w.add_opt("agent_name =", f.agent_name);
  w.add_opt("deployment_domain =", f.deployment_domain);
  if (f.task_class) w.conds.push_back(task_class_predicate(*f.task_class, D::kContainsWakeup));
  w.add_scope(s);
  return w;
}

// The keyset tail of a walk in (at, id) order: strictly after the cursor whose two values are bound
// at `cursor_at` (0: no cursor); newest first up to the limit bound at `limit_at`.
template <class D>
std::string task_after_cursor(std::string_view at, std::string_view id, std::size_t cursor_at) {
  if (cursor_at == 0) return {};
  return " AND (" + std::string(at) + ", " + std::string(id) + std::string(D::kBytewise) + ") < (" +
         D::placeholder(cursor_at) + ", " + D::placeholder(cursor_at + 1) + ")";
}
template <class D>
std::string task_newest_first(std::string_view at, std::string_view id, std::size_t limit_at) {
  return " ORDER BY " + std::string(at) + " DESC, " + std::string(id) + std::string(D::kBytewise) + " DESC LIMIT " +
         D::placeholder(limit_at);
}

// A windowed task page over the per-task rows, or over the first rows per scope when the filter
// names no listing column (task_rows_of), so that a task whose traces came from many agents is met
// once there too. A task's place is its first selected event inside
// the window. A selected row that began inside the window has its first event there, so it places
// its task at its own first time unless the task has an earlier selected event inside the window
// (of another row; ties between rows by row id): those rows are walked newest first, one page of
// them. A row that began before the window places its task at the task's first selected event
// inside, looked up by the task's events (nothing when it has none there); only the rows still
// open at the window's start can have one, and they are found by their span classes
// (reads::span_class_starts), one index range per class, and read whole. Each part answers a task
// at its true place, so the union of the two, newest first, is the page. The three WHERE forms
// differ only in the column the window bounds, so they share one list of values; the cursor, the
// limit, then the span classes' starts follow them.
template <class D>
Statement<typename D::Param> windowed_task_page(const TaskFilter& f, const std::optional<PageCursor>& cursor,
                                                std::int64_t limit, const Scope& s) {
  Where<D> w = task_where<D>(f, s);
  const std::string where = w.sql();
  const std::string inside = task_where<D>(f, s, reads::WindowOn::RowBeganInside).sql();
  const std::string before = task_where<D>(f, s, reads::WindowOn::RowBeganBefore).sql();
  const bool by_agent = f.agent_id_hash.has_value();
  const TaskWalk rows = task_rows_of(f);
  std::vector<typename D::Param> params = w.params;
  std::size_t cursor_at = 0;
  if (cursor) {
    params.push_back(D::time(cursor->last_at));
    cursor_at = params.size();
    params.push_back(D::text(cursor->last_id));
  }
  params.push_back(D::integer(limit));
  const std::size_t limit_at = params.size();
  const std::string begun_inside = D::task_begun_inside_keys(rows, by_agent, where, inside) +
                                   task_after_cursor<D>("r.started_at", "r.task_id", cursor_at) +
                                   task_newest_first<D>("r.started_at", "r.task_id", limit_at);
  // The rows open at the window's start, one range per span class: the classes' earliest first
  // times are bound after the limit.
  const std::string classes = D::span_classes(params.size() + 1);
  for (UtcTime start : reads::span_class_starts(f.time_window->since)) params.push_back(D::time(start));
  const std::string begun_before = D::task_begun_before_keys(where, D::task_open_at_start(rows, before, classes)) +
                                   task_after_cursor<D>("b.at", "b.task_id", cursor_at);
  const std::string keys =
      D::task_merged_keys(begun_inside, begun_before) + task_newest_first<D>("m.at", "m.task_id", limit_at);
  return Statement<typename D::Param>{D::task_page_sql(where, keys), std::move(params)};
}

// The counts that choose a windowed task page's walk (reads::WindowWalkCounts): the filter's
// values, the cap, then the span classes' starts are bound.
template <class D>
Statement<typename D::Param> task_window_walk(const TaskFilter& f, std::int64_t limit, const Scope& s) {
  Where<D> w = task_where<D>(f, s);
  const std::string before = task_where<D>(f, s, reads::WindowOn::RowBeganBefore).sql();
  Statement<typename D::Param> out;
  out.params = w.params;
  out.params.push_back(D::integer(reads::window_walk_cap(limit)));
  const std::size_t cap_at = out.params.size();
  const std::string classes = D::span_classes(cap_at + 1);
  for (UtcTime start : reads::span_class_starts(f.time_window->since)) out.params.push_back(D::time(start));
  out.sql = D::task_window_walk_sql(f.agent_id_hash.has_value(), w.sql(),
                                    D::task_open_at_start(task_rows_of(f), before, classes), cap_at);
  return out;
}

// The shape filter over the window's events, before the scope (whose numbering the shape's call
// statements repeat).
template <class D>
Where<D> shape_where(const CorpusShapeFilter& f) {
  Where<D> w;
  w.add("ts >=", D::time(f.time_window.since));
  w.add("ts <", D::time(f.time_window.until));
  w.add_opt("agent_id_hash =", f.agent_id_hash);
  w.add_opt("agent_name =", f.agent_name);
  w.add_opt("deployment_domain =", f.deployment_domain);
  return w;
}

inline constexpr std::int64_t kMaxLimit = 10000;

// "lc.trace_id AS trace_id, ...": the LLM-call columns (reads::kLlmCallColumns) of a statement that
// joins trace_llm_calls as `lc`, under their own names.
inline std::string joined_llm_call_columns() {
  std::string out;
  std::string_view cols = reads::kLlmCallColumns;
  while (!cols.empty()) {
    auto comma = cols.find(',');
    std::string_view c = cols.substr(0, comma);
    while (!c.empty() && c.front() == ' ') c.remove_prefix(1);
    if (!out.empty()) out += ", ";
    out.append("lc.").append(c).append(" AS ").append(c);
    if (comma == std::string_view::npos) break;
    cols.remove_prefix(comma + 1);
  }
  return out;
}

inline std::optional<ReadError> check_limit(std::int64_t limit) {
  if (limit < 1 || limit > kMaxLimit)
    return ReadError::invalid_argument("limit must be in [1, 10000], got " + std::to_string(limit));
  return std::nullopt;
}

inline std::optional<ReadError> refuse_nul(bool has) {
  if (has) return ReadError::invalid_argument("filter texts must not contain U+0000");
  return std::nullopt;
}

// The caller's scope: a key holding U+0000 never reaches the directory.
inline Result<Scope, ReadFailure> admit(federation::FederationDirectory& directory,
                                        std::optional<std::string_view> caller) {
  if (caller && text_contains_nul(*caller))
    return fail(ReadFailure(ReadError::invalid_argument("caller_occurrence_key_id must not contain U+0000")));
  auto scope = reads::resolve_caller_admission(directory, caller);
  if (!scope) return fail(ReadFailure(std::move(scope.error())));
  return std::move(*scope);
}

// `unsupported` is the dialect's words after "<Cursor> version <v>" for a cursor of another version.
inline std::optional<ReadError> check_task_listing(const TaskFilter& filter, const std::optional<PageCursor>& cursor,
                                                   std::int64_t limit, std::string_view unsupported) {
  if (auto refused = check_limit(limit)) return refused;
  if (cursor && !is_cursor_v1(*cursor))
    return ReadError::invalid_cursor(fmt::concat("TaskCursor version ", cursor->version, unsupported));
  if (cursor && text_contains_nul(cursor->last_id)) return refuse_nul(true);
  return refuse_nul(has_nul(filter));
}

inline std::optional<ReadError> check_call_listing(const LlmCallFilter& filter,
                                                   const std::optional<LlmCallCursor>& cursor, std::int64_t limit,
                                                   std::string_view unsupported) {
  if (auto refused = check_limit(limit)) return refused;
  if (cursor) {
    if (cursor->version != kCursorVersionV1)
      return ReadError::invalid_cursor(fmt::concat("LlmCallCursor version ", cursor->version, unsupported));
    // attempt_index is a 32-bit signed column on PostgreSQL: both backends refuse what it cannot hold.
    if (cursor->last_attempt_index > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
      return ReadError::invalid_cursor("last_attempt_index " + std::to_string(cursor->last_attempt_index) +
                                       " out of i32 range");
    if (text_contains_nul(cursor->last_trace_id)) return refuse_nul(true);
  }
  return refuse_nul(has_nul(filter));
}

// One item per task row, in page order, each with the summaries filed under its id.
inline std::vector<TaskListItem> assemble_task_items(std::vector<TaskRow> tasks,
                                                     std::vector<std::pair<std::string, TraceSummary>> traces) {
  std::unordered_map<std::string, std::vector<TraceSummary>> by_task;
  for (auto& [task_id, summary] : traces) by_task[task_id].push_back(std::move(summary));
  std::vector<TaskListItem> items;
  items.reserve(tasks.size());
  for (TaskRow& t : tasks) {
    TaskListItem item;
    item.task_class = task_class_from_task_id(t.task_id);
    if (auto it = by_task.find(t.task_id); it != by_task.end()) {
      item.traces = std::move(it->second);
      by_task.erase(it);
    }
    item.task_id = std::move(t.task_id);
    item.initial_observation = std::move(t.initial_observation);
    item.earliest_at = t.earliest_at;
    item.latest_at = t.latest_at;
    items.push_back(std::move(item));
  }
  return items;
}

// The shape of the statements' rows.
inline CorpusShape assemble_shape(const CorpusShapeFilter& filter, ShapeRows rows) {
  CorpusShape shape;
  shape.window = filter.time_window;
  shape.total_traces = rows.total_traces;
  for (std::size_t i = 0; i < kTaskClassCount; ++i)
    if (rows.class_counts[i] > 0)
      shape.by_task_class[std::string(task_class_text(static_cast<TaskClass>(i)))] = rows.class_counts[i];
  // Question-answering ids are taken apart here, by one rule for both backends.
  for (const std::string& id : rows.qa_task_ids) {
    auto qa = parse_qa_task_id(id);
    if (!qa) continue;
    ++shape.by_qa_language[qa->language];
    if (qa->question) ++shape.by_qa_question_num[*qa->question];
  }
  for (auto& [k, v, n] : rows.agent_rows) {
    if (k == "an") shape.by_agent_name[v] += n;
    else if (k == "av") shape.by_agent_version[v] += n;
    else if (k == "dr") shape.by_deployment_region[v] += n;
  }
  for (auto& [k, n] : rows.model_rows) shape.by_primary_model[k] += n;
  return shape;
}

template <class T>
Result<T, ReadFailure> lift(Result<T, ReadError> r) {
  if (!r) return fail(ReadFailure(std::move(r.error())));
  return std::move(*r);
}

}  // namespace bodies

// ---- admitted by the directory ------------------------------------------------------------------

template <class Dialect>
Result<TaskListPage, ReadFailure> Store<Dialect>::list_tasks(federation::FederationDirectory& directory,
                                                             const TaskFilter& filter,
                                                             const std::optional<PageCursor>& cursor,
                                                             std::int64_t limit,
                                                             std::optional<std::string_view> caller) {
  auto scope = bodies::admit(directory, caller);
  if (!scope) return fail(std::move(scope.error()));
  return list_tasks(*scope, filter, cursor, limit);
}

template <class Dialect>
Result<LlmCallListPage, ReadFailure> Store<Dialect>::list_llm_calls(federation::FederationDirectory& directory,
                                                                    const LlmCallFilter& filter,
                                                                    const std::optional<LlmCallCursor>& cursor,
                                                                    std::int64_t limit,
                                                                    std::optional<std::string_view> caller) {
  auto scope = bodies::admit(directory, caller);
  if (!scope) return fail(std::move(scope.error()));
  return list_llm_calls(*scope, filter, cursor, limit);
}

template <class Dialect>
Result<LlmCostAggregate, ReadFailure> Store<Dialect>::aggregate_llm_costs(federation::FederationDirectory& directory,
                                                                          const LlmCallFilter& filter,
                                                                          std::optional<std::string_view> caller) {
  auto scope = bodies::admit(directory, caller);
  if (!scope) return fail(std::move(scope.error()));
  return aggregate_llm_costs(*scope, filter);
}

template <class Dialect>
Result<CorpusShape, ReadFailure> Store<Dialect>::corpus_shape(federation::FederationDirectory& directory,
                                                              const CorpusShapeFilter& filter,
                                                              std::optional<std::string_view> caller) {
  auto scope = bodies::admit(directory, caller);
  if (!scope) return fail(std::move(scope.error()));
  return corpus_shape(*scope, filter);
}

// ---- the reads ------------------------------------------------------------------------------------

template <class Dialect>
Result<TaskListPage, ReadFailure> Store<Dialect>::list_tasks(const Scope& scope, const TaskFilter& filter,
                                                             const std::optional<PageCursor>& cursor,
                                                             std::int64_t limit) {
  using D = CorpusSql<Dialect>;
  if (auto refused = bodies::check_task_listing(filter, cursor, limit, D::kCursorUnsupported)) {
    return fail(ReadFailure(std::move(*refused)));
  }
  // The page's tasks first, then the traces of those tasks alone, on one session. With a window,
  // the rows open at its start and the events inside it decide how the page walks
  // (reads::WindowedWalk).
  auto s = D::open(b, D::kOpTaskPageOpen);
  if (!s) return fail(ReadFailure(std::move(s.error())));
  reads::WindowedWalk windowed = reads::WindowedWalk::Rows;
  if (filter.time_window) {
    const StatementText probe = bodies::task_window_walk<D>(filter, limit, scope);
    auto counts = s->required(D::kOpTaskPage, probe.sql, D::walk_counts_row, probe.params);
    if (!counts) return fail(ReadFailure(std::move(counts.error())));
    windowed = reads::windowed_walk_of(*counts, limit);
  }
  const StatementText page = task_page_statement(filter, cursor, limit, scope, windowed);
  auto tasks = s->all(D::kOpTaskPage, page.sql, D::task_row, page.params);
  if (!tasks) return fail(ReadFailure(std::move(tasks.error())));
  TaskListPage out;
  if (tasks->empty()) return out;
  std::vector<std::string> ids;
  ids.reserve(tasks->size());
  for (const TaskRow& t : *tasks) ids.push_back(t.task_id);
  const StatementText traces = D::task_traces_statement(ids, scope);
  auto rows = s->all(D::kOpTaskTraces, traces.sql, D::task_trace_row(*s), traces.params);
  if (!rows) return fail(ReadFailure(std::move(rows.error())));
  out.items = bodies::assemble_task_items(std::move(*tasks), std::move(*rows));
  if (page_is_full(out.items.size(), limit))
    out.next_cursor = cursor_v1(out.items.back().earliest_at, out.items.back().task_id);
  return out;
}

template <class Dialect>
Result<LlmCallListPage, ReadFailure> Store<Dialect>::list_llm_calls(const Scope& scope, const LlmCallFilter& filter,
                                                                    const std::optional<LlmCallCursor>& cursor,
                                                                    std::int64_t limit) {
  using D = CorpusSql<Dialect>;
  if (auto refused = bodies::check_call_listing(filter, cursor, limit, D::kCursorUnsupported)) return fail(ReadFailure(std::move(*refused)));
  const StatementText statement = D::llm_calls_statement(filter, cursor, limit, scope);
  auto s = D::open(b, D::kOpLlmCallsOpen);
  if (!s) return fail(ReadFailure(std::move(s.error())));
  auto rows = s->all(D::kOpLlmCalls, statement.sql, D::llm_call_rows(), statement.params);
  if (!rows) return fail(ReadFailure(std::move(rows.error())));
  LlmCallListPage page;
  page.items = std::move(*rows);
  if (page_is_full(page.items.size(), limit)) {
    const TraceLlmCallRow& last = page.items.back();
    page.next_cursor =
        LlmCallCursor{std::string(kCursorVersionV1), last.ts.to_sys_micros(), last.trace_id, last.attempt_index};
  }
  return page;
}

template <class Dialect>
Result<LlmCostAggregate, ReadFailure> Store<Dialect>::aggregate_llm_costs(const Scope& scope,
                                                                          const LlmCallFilter& filter) {
  using D = CorpusSql<Dialect>;
  if (auto refused = bodies::refuse_nul(has_nul(filter))) return fail(ReadFailure(std::move(*refused)));
  auto s = D::open(b, D::kOpCostsOpen);
  if (!s) return fail(ReadFailure(std::move(s.error())));
  auto out = D::cost_rows(*s, filter, scope);
  if (!out) return fail(ReadFailure(std::move(out.error())));
  out->time_window = filter.time_window;
  return std::move(*out);
}

template <class Dialect>
Result<CorpusShape, ReadFailure> Store<Dialect>::corpus_shape(const Scope& scope, const CorpusShapeFilter& filter) {
  using D = CorpusSql<Dialect>;
  if (auto refused = bodies::refuse_nul(has_nul(filter))) return fail(ReadFailure(std::move(*refused)));
  auto s = D::open(b, D::kOpShapeOpen);
  if (!s) return fail(ReadFailure(std::move(s.error())));
  auto rows = D::shape_rows(*s, filter, scope);
  if (!rows) return fail(ReadFailure(std::move(rows.error())));
  return bodies::assemble_shape(filter, std::move(*rows));
}

// ---- the statements -------------------------------------------------------------------------------

template <class Dialect>
auto Store<Dialect>::task_page_statement(const TaskFilter& filter, const std::optional<PageCursor>& cursor,
                                         std::int64_t limit, const Scope& scope, reads::WindowedWalk windowed)
    -> StatementText {
  if (filter.time_window && windowed == reads::WindowedWalk::Rows)
    return bodies::windowed_task_page<CorpusSql<Dialect>>(filter, cursor, limit, scope);
  return CorpusSql<Dialect>::task_page_statement(filter, cursor, limit, scope);
}

template <class Dialect>
auto Store<Dialect>::task_window_walk_statement(const TaskFilter& filter, std::int64_t limit, const Scope& scope)
    -> StatementText {
  return bodies::task_window_walk<CorpusSql<Dialect>>(filter, limit, scope);
}

template <class Dialect>
auto Store<Dialect>::task_traces_statement(const std::vector<std::string>& task_ids, const Scope& scope)
    -> StatementText {
  return CorpusSql<Dialect>::task_traces_statement(task_ids, scope);
}

template <class Dialect>
auto Store<Dialect>::llm_calls_statement(const LlmCallFilter& filter, const std::optional<LlmCallCursor>& cursor,
                                         std::int64_t limit, const Scope& scope) -> StatementText {
  return CorpusSql<Dialect>::llm_calls_statement(filter, cursor, limit, scope);
}

}  // namespace quarn::corpus
