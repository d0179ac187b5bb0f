/*
 * Answers four read requests, the task listing, the LLM-call listing, the cost rollup and the
 * corpus shape, by wrapping the dialect-neutral queries in `bodies`. Every read gives `scoped` two
 * callbacks, one that checks arguments and one that runs the query, and gets back rows or a
 * ReadFailure, which it returns before any shaping. What is done to the rows here is plain
 * in-memory work: grouping traces under tasks, building the next cursor, tallying counts. Nothing
 * is kept between calls, so a listing continues only through the cursor its caller sends back.
 * `joined_llm_call_columns` stands apart and builds SQL text for a select list.
 */
#include "corpus/store.hpp"

#include <limits>
#include <unordered_map>

#include "corpus/bodies.hpp"
#include "reads/store.hpp"
#include "store/common/columns.hpp"
#include "store/common/cursor.hpp"

namespace quarn::corpus {

using errors::ReadError;

namespace {

// The refusal text in `check_limit` spells this number out, so the two have to change together.
constexpr std::int64_t kMaxLimit = 10000;

// Bridges two error types: the bodies fail with ReadError, the public reads with ReadFailure. The
// value is moved through untouched.
template <class T>
Result<T, ReadFailure> lift(Result<T, ReadError> r) {
  if (!r) return fail(ReadFailure(std::move(r.error())));
  return std::move(*r);
}

// An empty optional means the limit is accepted. Both ends are allowed: 1 and 10000 pass, 0 and
// 10001 are refused.
std::optional<ReadError> check_limit(std::int64_t limit) {
  if (limit < 1 || limit > kMaxLimit)
    return ReadError::invalid_argument("limit must be in [1, 10000], got " + std::to_string(limit));
  return std::nullopt;
}

std::optional<ReadError> refuse_nul(bool has) {
  if (has) return ReadError::invalid_argument("filter texts must not contain U+0000");
  return std::nullopt;
}

// Admission first (a key holding U+0000 never reaches the directory), then the call's own checks,
// then exactly one body: run(backend, scope) on the engine's backend.
template <class T, class Check, class Run>
Result<T, ReadFailure> scoped(const engine::BackendDispatch& backend, federation::FederationDirectory& directory,
                              std::optional<std::string_view> caller, Check check, Run run) {
  if (caller && text_contains_nul(*caller))
    return fail(ReadFailure(ReadError::invalid_argument("caller_occurrence_key_id must not contain U+0000")));
  // Since the scope is settled before `check` runs, a caller whose admission fails gets that
  // failure even when the limit is also out of range.
  auto scope = reads::resolve_caller_admission(directory, caller);
  if (!scope) return fail(ReadFailure(std::move(scope.error())));
  if (std::optional<ReadError> refused = check()) return fail(ReadFailure(std::move(*refused)));
  // The generic lambda is instantiated per dialect, so `run` must compile for every backend type
  // and return a Result of the same T with ReadError.
  return lift(engine::with_dialect(backend, [&]<class D>(D, auto& b) { return run(b, *scope); }));
}

// One item per task row, in page order, each with the summaries filed under its id.
std::vector<TaskListItem> assemble_task_items(TaskPageRows rows) {
  std::unordered_map<std::string, std::vector<TraceSummary>> by_task;
  // Appending keeps the order in which the query returned the summaries within a task.
  for (auto& [task_id, summary] : rows.traces) by_task[task_id].push_back(std::move(summary));
  std::vector<TaskListItem> items;
  items.reserve(rows.tasks.size());
  for (TaskRow& t : rows.tasks) {
    TaskListItem item;
    // The class is read from the id, as is the lookup below, so both must come before `t.task_id`
    // is moved into the item.
    item.task_class = task_class_from_task_id(t.task_id);
    if (auto it = by_task.find(t.task_id); it != by_task.end()) {
      item.traces = std::move(it->second);
      // The entry's vector has been moved from, so it is dropped. Summaries whose id matches no
      // task row stay in the map and are discarded with it.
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

}  // namespace

Result<TaskListPage, ReadFailure> list_tasks(const engine::BackendDispatch& backend,
                                             federation::FederationDirectory& directory, const TaskFilter& filter,
                                             const std::optional<PageCursor>& cursor, std::int64_t limit,
                                             std::optional<std::string_view> caller) {
  // Captures by reference, which is sound because `scoped` calls it before returning. The first
  // refusal wins: limit, cursor version, cursor id, then filter texts.
  auto check = [&]() -> std::optional<ReadError> {
    if (auto refused = check_limit(limit)) return refused;
    if (cursor && !is_cursor_v1(*cursor))
      return ReadError::invalid_cursor("TaskCursor version " + cursor->version + " unsupported; v1 only");
    if (cursor && text_contains_nul(cursor->last_id)) return refuse_nul(true);
    return refuse_nul(has_nul(filter));
  };
  auto rows = scoped<TaskPageRows>(
      backend, directory, caller, check,
      [&](auto& b, const Scope& s) { return bodies::list_tasks(b, filter, cursor, limit, s); });
  if (!rows) return fail(std::move(rows.error()));
  TaskListPage page;
  page.items = assemble_task_items(std::move(*rows));
  // `back()` needs at least one item, so a page may count as full only when it is not empty;
  // `check_limit` has already held the limit to 1 or more. Otherwise `next_cursor` is left as it
  // was constructed.
  if (page_is_full(page.items.size(), limit))
    page.next_cursor = cursor_v1(page.items.back().earliest_at, page.items.back().task_id);
  return page;
}

Result<LlmCallListPage, ReadFailure> list_llm_calls(const engine::BackendDispatch& backend,
                                                    federation::FederationDirectory& directory,
                                                    const LlmCallFilter& filter,
                                                    const std::optional<LlmCallCursor>& cursor, std::int64_t limit,
                                                    std::optional<std::string_view> caller) {
  auto check = [&]() -> std::optional<ReadError> {
    if (auto refused = check_limit(limit)) return refused;
    if (cursor) {
      if (cursor->version != kCursorVersionV1)
        return ReadError::invalid_cursor("LlmCallCursor version " + cursor->version + " unsupported; v1 only");
      // attempt_index is a 32-bit signed column on PostgreSQL: both backends refuse what it cannot hold.
      if (cursor->last_attempt_index > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        return ReadError::invalid_cursor("last_attempt_index " + std::to_string(cursor->last_attempt_index) +
                                         " out of i32 range");
      if (text_contains_nul(cursor->last_trace_id)) return refuse_nul(true);
    }
    return refuse_nul(has_nul(filter));
  };
  auto rows = scoped<std::vector<TraceLlmCallRow>>(
      backend, directory, caller, check,
      [&](auto& b, const Scope& s) { return bodies::list_llm_calls(b, filter, cursor, limit, s); });
  if (!rows) return fail(std::move(rows.error()));
  LlmCallListPage page;
  page.items = std::move(*rows);
  if (page_is_full(page.items.size(), limit)) {
    // The cursor takes the last row's time, trace id and attempt index together, the full sort
    // key, so calls sharing a timestamp are still told apart on the next page.
    const TraceLlmCallRow& last = page.items.back();
    page.next_cursor =
        LlmCallCursor{std::string(kCursorVersionV1), last.ts.to_sys_micros(), last.trace_id, last.attempt_index};
  }
  return page;
}

Result<LlmCostAggregate, ReadFailure> aggregate_llm_costs(const engine::BackendDispatch& backend,
                                                          federation::FederationDirectory& directory,
                                                          const LlmCallFilter& filter,
                                                          std::optional<std::string_view> caller) {
  // There is no page here, so the filter's texts are the only arguments to check.
  auto out = scoped<LlmCostAggregate>(
      backend, directory, caller, [&] { return refuse_nul(has_nul(filter)); },
      [&](auto& b, const Scope& s) { return bodies::aggregate_llm_costs(b, filter, s); });
  if (!out) return fail(std::move(out.error()));
  // The window reported is the one the caller asked for, and it replaces whatever the body left in
  // that field.
  out->time_window = filter.time_window;
  return std::move(*out);
}

Result<CorpusShape, ReadFailure> corpus_shape(const engine::BackendDispatch& backend,
                                              federation::FederationDirectory& directory,
                                              const CorpusShapeFilter& filter,
                                              std::optional<std::string_view> caller) {
  auto rows = scoped<ShapeRows>(
      backend, directory, caller, [&] { return refuse_nul(has_nul(filter)); },
      [&](auto& b, const Scope& s) { return bodies::corpus_shape(b, filter, s); });
  if (!rows) return fail(std::move(rows.error()));
  CorpusShape shape;
  shape.window = filter.time_window;
  shape.total_traces = rows->total_traces;
  // The index doubles as the TaskClass value, so `class_counts` must follow the enum's order.
  // Classes with a zero count get no entry in the map.
  for (std::size_t i = 0; i < kTaskClassCount; ++i)
    if (rows->class_counts[i] > 0)
      shape.by_task_class[std::string(task_class_text(static_cast<TaskClass>(i)))] = rows->class_counts[i];
  // Question-answering ids are taken apart here, by one rule for both backends.
  for (const std::string& id : rows->qa_task_ids) {
    auto qa = parse_qa_task_id(id);
    // An id that does not parse is skipped in both tallies. One with a language but no question
    // number counts by language only.
    if (!qa) continue;
    ++shape.by_qa_language[qa->language];
    if (qa->question) ++shape.by_qa_question_num[*qa->question];
  }
  // The first field tells which tally a row belongs to, and a row with another tag is ignored.
  // Adding rather than assigning lets repeated values sum: counts 2 and 3 for one name give 5.
  for (auto& [k, v, n] : rows->agent_rows) {
    if (k == "an") shape.by_agent_name[v] += n;
    else if (k == "av") shape.by_agent_version[v] += n;
    else if (k == "dr") shape.by_deployment_region[v] += n;
  }
  for (auto& [k, n] : rows->model_rows) shape.by_primary_model[k] += n;
  return shape;
}

std::string joined_llm_call_columns() {
  std::string out;
  std::string_view cols = reads::kLlmCallColumns;
  while (!cols.empty()) {
    auto comma = cols.find(',');
    // With no comma left, `comma` is npos and substr takes the whole remainder, which is the last
    // column.
    std::string_view c = cols.substr(0, comma);
    while (!c.empty() && c.front() == ' ') c.remove_prefix(1);
    if (!out.empty()) out += ", ";
    out += "lc." + std::string(c) + " AS " + std::string(c);
    // This has to leave the loop before the step below: npos + 1 wraps to 0, which would remove
    // nothing and repeat the last column forever.
    if (comma == std::string_view::npos) break;
    cols.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace quarn::corpus
