// The members of Store<Dialect> (store.hpp), written once over the dialect's TaskSql<Dialect>
// (`D` below): each checks its arguments, then runs its statements. Included by the dialect files
// alone, each of which defines its TaskSql and then instantiates the Store. A TaskSql has:
//   Session, open(backend, op)     the store session of TableStoreError, mapped by the dialect's mapper
//   kSql...                        the statements; kOp... the step names that prefix their failures
//   decode(row)                    one stored row as a Task (Result<Task, TableStoreError>)
//   append_row_json(row, listed)   one listed row written as its decoded Task would be
//     (given by store::rows::SqliteRowsOf / PgRowsOf from the row's description and read order)
//   time(t), json(text)            binders of a time and of an optional JSON text
//   is_correlation_collision(e)    whether the upsert's failure is the correlation index's refusal
//   upsert_scope(s, fn)            the upsert's transaction (SQLite) or none (PostgreSQL)
//   kSqlClaim, kSqlGet             the claim's insert and read-back (store::claim_row)
//   Params, value(x), placeholder(n), kNoCondition   the pieces of the listing's run-time query
// (the session, its mapper and the listing's pieces come from store::rows::SqliteTable / PgTable).
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/record.hpp"
#include "store/common/claim_row.hpp"
#include "store/common/columns.hpp"
#include "store/common/cursor.hpp"
#include "store/common/keyset_query.hpp"
#include "store/common/row_json.hpp"
#include "store/common/session.hpp"
#include "tasks/store.hpp"
#include "util/fmt.hpp"

namespace quarn::tasks {

// A dialect's statements, step names, binders and row decoder; specialised in its dialect file.
template <class Dialect>
struct TaskSql;

namespace bodies {

namespace domain = errors::domain;

// The JSON columns of a task as compact text (absent stays NULL).
struct EncodedJson {
  std::optional<std::string> context;
  std::optional<std::string> outcome;
  std::optional<std::string> images;
};

inline Result<void, TableStoreError> require_id(std::string_view task_id) {
  return require_text(domain::kTasks, "task_id", task_id);
}

// The task as it is written: validated, its times cut to microseconds and its JSON columns encoded.
struct WrittenTask {
  Task task;
  EncodedJson json;
};

inline Result<WrittenTask, TableStoreError> written_task(const Task& task) {
  if (auto ok = validate_task(task); !ok) return fail(std::move(ok.error()));
  WrittenTask w{truncated_to_micros(task), {}};
  auto context = encode_json_column(domain::kTasks, w.task.context);
  if (!context) return fail(std::move(context.error()));
  auto outcome = encode_json_column(domain::kTasks, w.task.outcome);
  if (!outcome) return fail(std::move(outcome.error()));
  auto images = encode_json_column(domain::kTasks, w.task.images);
  if (!images) return fail(std::move(images.error()));
  w.json = EncodedJson{std::move(*context), std::move(*outcome), std::move(*images)};
  return w;
}

inline Result<void, TableStoreError> check_list_arguments(const TaskFilter& filter,
                                                          const std::optional<TaskCursor>& cursor, std::int64_t limit) {
  if (limit < 1 || limit > kMaxListLimit) {
    return fail(TableStoreError::invalid_argument(domain::kTasks,
                                                  fmt::fill("limit must be in [1, 10000], got {}", limit)));
  }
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

inline constexpr std::string_view kColumns =
    "task_id, channel_id, description, status, priority, created_at, updated_at, parent_task_id, context_json, "
    "outcome_json, retry_count, signed_by, signature, signed_at, updated_info_available, updated_info_content, "
    "agent_occurrence_id, images_json";
static_assert(store::rows::lists_columns(kTaskRow.columns, kColumns), "the select list is the described columns");

// Calls f with the eighteen column values of the task, ?1..?18 / $1..$18 in column order.
template <class D, class F>
decltype(auto) with_task_values(const Task& t, const EncodedJson& j, F&& f) {
  return f(std::string_view(t.task_id), std::string_view(t.channel_id), std::string_view(t.description),
           as_sql_str(t.status), t.priority, D::time(t.created_at), D::time(t.updated_at), t.parent_task_id,
           D::json(j.context), D::json(j.outcome), t.retry_count, t.signed_by, t.signature, D::time(t.signed_at),
           t.updated_info_available, t.updated_info_content, std::string_view(t.agent_occurrence_id),
           D::json(j.images));
}

}  // namespace bodies

template <class Dialect>
Result<TaskUpsertOutcome, TableStoreError> Store<Dialect>::upsert(const Task& task) {
  using D = TaskSql<Dialect>;
  auto w = bodies::written_task(task);
  if (!w) return fail(std::move(w.error()));
  const Task& t = w->task;
  const auto correlation_id = task_correlation_id(t);
  auto session = D::open(b, D::kOpUpsertBegin);
  if (!session) return fail(std::move(session.error()));
  return D::upsert_scope(*session, [&](typename D::Session& s) -> Result<TaskUpsertOutcome, TableStoreError> {
    // The write answers the row it wrote, or the correlation index's refusal.
    auto written = bodies::with_task_values<D>(t, w->json, [&](const auto&... v) {
      return s.required_unless(D::kOpUpsertInsert, D::kSqlUpsert, D::is_correlation_collision, D::decode, v...);
    });
    if (!written) return fail(std::move(written.error()));
    if (written->index() == 0) return TaskUpsertOutcome{UpsertKind::Stored, std::get<0>(std::move(*written))};
    // The index also holds correlation values that are no correlation id (an empty string, a
    // number, a boolean, an array, an object). Such a collision is not transient: the same write
    // fails again until the other task changes, so it is a conflict.
    if (!correlation_id) {
      return fail(TableStoreError::conflict(
          errors::domain::kTasks, fmt::fill("upsert_task: tasks_correlation_id_unique fired with no correlation_id: {}",
                                            cause_text(std::get<1>(*written)))));
    }
    auto holder = s.required(store::same_steps(D::kOpCorrelationReadback), D::kSqlCorrelationHolder, D::decode,
                             std::string_view(t.agent_occurrence_id), *correlation_id);
    if (!holder) return fail(std::move(holder.error()));
    return TaskUpsertOutcome{UpsertKind::AlreadyExists, std::move(*holder)};
  });
}

template <class Dialect>
Result<TaskClaim, TableStoreError> Store<Dialect>::claim(const Task& task) {
  using D = TaskSql<Dialect>;
  auto w = bodies::written_task(task);
  if (!w) return fail(std::move(w.error()));
  constexpr store::ClaimSteps kSteps{D::kOpClaimBegin, D::kOpClaimCommit, "try_claim_shared_task insert",
                                     "try_claim_shared_task readback"};
  auto claimed = bodies::with_task_values<D>(w->task, w->json, [&](const auto&... v) {
    return store::claim_row<D, Task>(b, kSteps, w->task.task_id, v...);
  });
  if (!claimed) return fail(std::move(claimed.error()));
  return TaskClaim{claimed->outcome, std::move(claimed->row)};
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::update_status(std::string_view task_id, TaskStatus status,
                                                            const std::optional<json::Value>& outcome) {
  using D = TaskSql<Dialect>;
  if (auto ok = bodies::require_id(task_id); !ok) return fail(std::move(ok.error()));
  if (outcome && json_contains_nul(*outcome)) {
    return fail(TableStoreError::invalid_argument(bodies::domain::kTasks, "outcome contains U+0000"));
  }
  auto encoded = encode_json_column(bodies::domain::kTasks, outcome);
  if (!encoded) return fail(std::move(encoded.error()));
  const json::Timestamp now = store::now_utc();
  auto s = D::open(b, D::kOpUpdateStatus);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(store::same_steps(D::kOpUpdateStatus), D::kSqlUpdateStatus, as_sql_str(status), D::time(now),
                   D::json(*encoded), task_id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

template <class Dialect>
Result<std::optional<Task>, TableStoreError> Store<Dialect>::get(std::string_view task_id) {
  using D = TaskSql<Dialect>;
  if (auto ok = bodies::require_id(task_id); !ok) return fail(std::move(ok.error()));
  auto s = D::open(b, D::kOpGet);
  if (!s) return fail(std::move(s.error()));
  return s->one(store::same_steps(D::kOpGet), D::kSqlGet, D::decode, task_id);
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::remove(std::string_view task_id) {
  using D = TaskSql<Dialect>;
  if (auto ok = bodies::require_id(task_id); !ok) return fail(std::move(ok.error()));
  auto s = D::open(b, D::kOpDelete);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(store::same_steps(D::kOpDelete), D::kSqlDelete, task_id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

namespace bodies {

// The listing's statement and its arguments.
template <class D>
struct ListQuery {
  std::string sql;
  typename D::Params params;
};

template <class D>
ListQuery<D> list_query(const TaskFilter& f, const std::optional<TaskCursor>& cursor, std::int64_t limit) {
  store::KeysetQuery<D> q;
  if (f.agent_occurrence_id) q.add("agent_occurrence_id = ", std::string_view(*f.agent_occurrence_id));
  if (f.status) q.add("status = ", as_sql_str(*f.status));
  if (f.channel_id) q.add("channel_id = ", std::string_view(*f.channel_id));
  if (f.parent_task_id) q.add("parent_task_id = ", std::string_view(*f.parent_task_id));
  if (f.updated_after) q.add("updated_at >= ", *f.updated_after);
  if (f.updated_before) q.add("updated_at <= ", *f.updated_before);
  if (f.created_before) q.add("created_at < ", *f.created_before);
  if (f.created_after) q.add("created_at >= ", *f.created_after);
  if (cursor) q.after("(updated_at, task_id)", cursor->last_ts, cursor->last_id);
  std::string sql = q.sql(D::kListHead, "updated_at DESC, task_id DESC", limit);
  return ListQuery<D>{std::move(sql), std::move(q.params)};
}

}  // namespace bodies

template <class Dialect>
Result<TaskListPage, TableStoreError> Store<Dialect>::list(const TaskFilter& f, const std::optional<TaskCursor>& cursor,
                                                           std::int64_t limit) {
  using D = TaskSql<Dialect>;
  if (auto ok = bodies::check_list_arguments(f, cursor, limit); !ok) return fail(std::move(ok.error()));
  const bodies::ListQuery<D> q = bodies::list_query<D>(f, cursor, limit);
  auto s = D::open(b, store::first_step(D::kOpList));
  if (!s) return fail(std::move(s.error()));
  auto rows = s->all(D::kOpList, q.sql, D::decode, q.params);
  if (!rows) return fail(std::move(rows.error()));
  TaskListPage page;
  page.items = std::move(*rows);
  if (page_is_full(page.items.size(), limit)) {
    const Task& last = page.items.back();
    page.next_cursor = TaskCursor{"v1", last.updated_at, last.task_id};
  }
  return page;
}

// The same listing with its rows written as JSON as they are read (D::append_row_json, the page
// writer of the row description), closed as the page.
template <class Dialect>
Result<std::string, TableStoreError> Store<Dialect>::list_json(const TaskFilter& f,
                                                               const std::optional<TaskCursor>& cursor,
                                                               std::int64_t limit) {
  using D = TaskSql<Dialect>;
  if (auto ok = bodies::check_list_arguments(f, cursor, limit); !ok) return fail(std::move(ok.error()));
  const bodies::ListQuery<D> q = bodies::list_query<D>(f, cursor, limit);
  auto listed = row_json::page_rows_json<D>(b, D::kOpList, q.sql, static_cast<std::size_t>(limit), q.params);
  if (!listed) return fail(std::move(listed.error()));
  return row_json::page_text<TaskCursor>(std::move(*listed), limit);
}

}  // namespace quarn::tasks
