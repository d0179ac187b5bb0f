// The backend-independent half of the task store: argument rules, the encoding of the JSON
// columns, one Store<Dialect> member run through engine::with_dialect, and the answers' forms.
#include "tasks/store.hpp"

#include "store/common/columns.hpp"
#include "store/common/session.hpp"
#include "store/common/cursor.hpp"
#include "store/common/row_json.hpp"
#include "tasks/dialect.hpp"
#include "json/record.hpp"
#include "util/fmt.hpp"

namespace quarn::tasks {
namespace {

namespace domain = errors::domain;

// Settles what a task call may contain before any dialect's SQL runs, so both backends refuse the
// same input with the same error. Calls for one id pass require_id, which rejects an empty id or
// one with U+0000; writes of a whole task go through validation, truncation of times and JSON
// encoding, in that order; listings go through check_list_arguments. The first failure returns at
// once, with nothing read or written. The functions share no state, and the prepared values are
// locals that live through the dialect call.
Result<void, TableStoreError> require_id(std::string_view task_id) {
  if (task_id.empty()) return fail(TableStoreError::invalid_argument(domain::kTasks, "task_id required"));
  if (text_contains_nul(task_id)) {
    return fail(TableStoreError::invalid_argument(domain::kTasks, "task_id contains U+0000"));
  }
  return {};
}

// Encodes context, outcome and images in that order and reports the first that fails. Each Result
// holds an optional text, so an absent column stays empty and is stored as NULL.
Result<EncodedJson, TableStoreError> encode_columns(const Task& t) {
  auto context = encode_json_column(domain::kTasks, t.context);
  if (!context) return fail(std::move(context.error()));
  auto outcome = encode_json_column(domain::kTasks, t.outcome);
  if (!outcome) return fail(std::move(outcome.error()));
  auto images = encode_json_column(domain::kTasks, t.images);
  if (!images) return fail(std::move(images.error()));
  return EncodedJson{std::move(*context), std::move(*outcome), std::move(*images)};
}

}  // namespace

Result<TaskUpsertOutcome, TableStoreError> upsert_task(const engine::BackendDispatch& b, const Task& task) {
  if (auto ok = validate_task(task); !ok) return fail(std::move(ok.error()));
  // Cuts times to the six fraction digits that the SQLite text keeps, for example .123456789 to
  // .123456. Everything after this line must use t and not task, so that the bound values have the
  // stored precision.
  const Task t = truncated_to_micros(task);
  auto j = encode_columns(t);
  if (!j) return fail(std::move(j.error()));
  // Handed over separately because the lookup of the row that already holds this id binds it as a
  // parameter of its own, beside agent_occurrence_id.
  const auto correlation_id = task_correlation_id(t);
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::upsert(backend, t, *j, correlation_id);
  });
}

// Prepares the task as upsert_task does but passes no correlation id: the claim statement skips
// only a task_id clash, so a correlation clash is an error here and not an answer with the other
// task.
Result<TaskClaim, TableStoreError> try_claim_shared_task(const engine::BackendDispatch& b, const Task& task) {
  if (auto ok = validate_task(task); !ok) return fail(std::move(ok.error()));
  const Task t = truncated_to_micros(task);
  auto j = encode_columns(t);
  if (!j) return fail(std::move(j.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::claim(backend, t, *j); });
}

std::string task_claim_result_json(const TaskClaim& claim) {
  return claim_result_json(claim.outcome, "task", task_to_value(claim.task));
}

Result<bool, TableStoreError> update_task_status(const engine::BackendDispatch& b, std::string_view task_id,
                                                 TaskStatus status, const std::optional<json::Value>& outcome) {
  if (auto ok = require_id(task_id); !ok) return fail(std::move(ok.error()));
  // Looks at the decoded value because JSON text writes this character as an escape, so a search
  // of the encoded text for the raw character would miss it.
  if (outcome && json_contains_nul(*outcome)) {
    return fail(TableStoreError::invalid_argument(domain::kTasks, "outcome contains U+0000"));
  }
  auto encoded = encode_json_column(domain::kTasks, outcome);
  if (!encoded) return fail(std::move(encoded.error()));
  // Read once, after the checks, and bound as a parameter. Since listings run from the newest
  // updated_at down, this change moves the task to the front, and a reader already past the first
  // page will not meet it on later pages.
  const json::Timestamp now = store::now_utc();
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::update_status(backend, task_id, status, now, *encoded);
  });
}

Result<std::optional<Task>, TableStoreError> get_task(const engine::BackendDispatch& b, std::string_view task_id) {
  if (auto ok = require_id(task_id); !ok) return fail(std::move(ok.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::get(backend, task_id); });
}

Result<bool, TableStoreError> delete_task(const engine::BackendDispatch& b, std::string_view task_id) {
  if (auto ok = require_id(task_id); !ok) return fail(std::move(ok.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::remove(backend, task_id); });
}

namespace {

Result<void, TableStoreError> check_list_arguments(const TaskFilter& filter, const std::optional<TaskCursor>& cursor,
                                                   std::int64_t limit) {
  // Both ends are allowed. The lower bound also guarantees that a full page has a last row to
  // build a cursor from. The message spells out 10000, so it has to change together with
  // kMaxListLimit.
  if (limit < 1 || limit > kMaxListLimit) {
    return fail(TableStoreError::invalid_argument(domain::kTasks,
                                                  fmt::fill("limit must be in [1, 10000], got {}", limit)));
  }
  // Must accept the version that list_tasks writes into next_cursor, or paging stops after the
  // first page.
  if (cursor && cursor->version != "v1") {
    return fail(TableStoreError::invalid_argument(domain::kTasks,
                                                  fmt::fill("TaskCursor version {} unsupported", cursor->version)));
  }
  // Bound texts cannot carry U+0000 on PostgreSQL; refused alike on both backends.
  auto has_nul = [](const std::optional<std::string>& s) { return s && text_contains_nul(*s); };
  if (has_nul(filter.agent_occurrence_id) || has_nul(filter.channel_id) || has_nul(filter.parent_task_id) ||
      (cursor && text_contains_nul(cursor->last_id))) {
    return fail(TableStoreError::invalid_argument(domain::kTasks, "task listing argument contains U+0000"));
  }
  return {};
}

}  // namespace

Result<TaskListPage, TableStoreError> list_tasks(const engine::BackendDispatch& b, const TaskFilter& filter,
                                                 const std::optional<TaskCursor>& cursor, std::int64_t limit) {
  if (auto ok = check_list_arguments(filter, cursor, limit); !ok) return fail(std::move(ok.error()));
  auto rows = engine::with_dialect(
      b, [&]<class D>(D, auto& backend) { return Store<D>::list(backend, filter, cursor, limit); });
  if (!rows) return fail(std::move(rows.error()));
  TaskListPage page;
  page.items = std::move(*rows);
  // With limit 2, two rows give a cursor and one row gives none. If exactly two tasks match, the
  // cursor leads to an empty page, which ends the paging.
  if (page_is_full(page.items.size(), limit)) {
    const Task& last = page.items.back();
    // Both sort keys are needed: updated_at alone could not tell where to resume among tasks that
    // share the same time.
    page.next_cursor = TaskCursor{"v1", last.updated_at, last.task_id};
  }
  return page;
}

Result<std::string, TableStoreError> list_tasks_json(const engine::BackendDispatch& b, const TaskFilter& filter,
                                                     const std::optional<TaskCursor>& cursor, std::int64_t limit) {
  if (auto ok = check_list_arguments(filter, cursor, limit); !ok) return fail(std::move(ok.error()));
  // Each body's rows closed as the page (the SQLite body's are already the page's own string).
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) -> Result<std::string, TableStoreError> {
    auto listed = Store<D>::list_json(backend, filter, cursor, limit);
    if (!listed) return fail(std::move(listed.error()));
    return row_json::page_text<TaskCursor>(std::move(*listed), limit);
  });
}

}  // namespace quarn::tasks
