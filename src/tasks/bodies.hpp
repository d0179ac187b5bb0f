// The members of Store<Dialect> (dialect.hpp), written once over the dialect's TaskSql<Dialect>
// (`D` below). Included by the dialect files alone, each of which defines its TaskSql and then
// instantiates the Store. A TaskSql has:
//   Session, open(backend, op)     the store session of TableStoreError, mapped by the dialect's mapper
//   kSql...                        the statements; kOp... the step names that prefix their failures
//   decode(row)                    one stored row as a Task (Result<Task, TableStoreError>)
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

#include "store/common/claim_row.hpp"
#include "store/common/keyset_query.hpp"
#include "store/common/row_json.hpp"
#include "tasks/dialect.hpp"
#include "util/fmt.hpp"

namespace quarn::tasks {
namespace bodies {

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
Result<TaskUpsertOutcome, TableStoreError> Store<Dialect>::upsert(Backend& b, const Task& t, const EncodedJson& j,
                                                                  std::optional<std::string_view> correlation_id) {
  using D = TaskSql<Dialect>;
  auto session = D::open(b, D::kOpUpsertBegin);
  if (!session) return fail(std::move(session.error()));
  return D::upsert_scope(*session, [&](typename D::Session& s) -> Result<TaskUpsertOutcome, TableStoreError> {
    // The write answers the row it wrote, or the correlation index's refusal.
    auto written = bodies::with_task_values<D>(t, j, [&](const auto&... v) {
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
    auto holder = s.required(D::kOpCorrelationReadback, D::kSqlCorrelationHolder, D::decode,
                             std::string_view(t.agent_occurrence_id), *correlation_id);
    if (!holder) return fail(std::move(holder.error()));
    return TaskUpsertOutcome{UpsertKind::AlreadyExists, std::move(*holder)};
  });
}

template <class Dialect>
Result<TaskClaim, TableStoreError> Store<Dialect>::claim(Backend& b, const Task& t, const EncodedJson& j) {
  using D = TaskSql<Dialect>;
  constexpr store::ClaimSteps kSteps{D::kOpClaimBegin, D::kOpClaimCommit, "try_claim_shared_task insert",
                                     "try_claim_shared_task readback"};
  auto claimed = bodies::with_task_values<D>(
      t, j, [&](const auto&... v) { return store::claim_row<D, Task>(b, kSteps, t.task_id, v...); });
  if (!claimed) return fail(std::move(claimed.error()));
  return TaskClaim{claimed->outcome, std::move(claimed->row)};
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::update_status(Backend& b, std::string_view task_id, TaskStatus status,
                                                            json::Timestamp now,
                                                            const std::optional<std::string>& outcome) {
  using D = TaskSql<Dialect>;
  auto s = D::open(b, D::kOpUpdateStatus);
  if (!s) return fail(std::move(s.error()));
  auto n =
      s->exec(D::kOpUpdateStatus, D::kSqlUpdateStatus, as_sql_str(status), D::time(now), D::json(outcome), task_id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

template <class Dialect>
Result<std::optional<Task>, TableStoreError> Store<Dialect>::get(Backend& b, std::string_view task_id) {
  using D = TaskSql<Dialect>;
  auto s = D::open(b, D::kOpGet);
  if (!s) return fail(std::move(s.error()));
  return s->one(D::kOpGet, D::kSqlGet, D::decode, task_id);
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::remove(Backend& b, std::string_view task_id) {
  using D = TaskSql<Dialect>;
  auto s = D::open(b, D::kOpDelete);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(D::kOpDelete, D::kSqlDelete, task_id);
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
Result<std::vector<Task>, TableStoreError> Store<Dialect>::list(Backend& b, const TaskFilter& f,
                                                                const std::optional<TaskCursor>& cursor,
                                                                std::int64_t limit) {
  using D = TaskSql<Dialect>;
  const bodies::ListQuery<D> q = bodies::list_query<D>(f, cursor, limit);
  auto s = D::open(b, D::kOpList);
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpList, q.sql, D::decode, q.params);
}

// The same listing with its rows written as JSON as they are read (D::append_row_json, the page
// writer of the row description).
template <class Dialect>
Result<row_json::Listed, TableStoreError> Store<Dialect>::list_json(Backend& b, const TaskFilter& f,
                                                                       const std::optional<TaskCursor>& cursor,
                                                                       std::int64_t limit) {
  using D = TaskSql<Dialect>;
  const bodies::ListQuery<D> q = bodies::list_query<D>(f, cursor, limit);
  return row_json::page_rows_json<D>(b, D::kOpList, q.sql, static_cast<std::size_t>(limit), q.params);
}

}  // namespace quarn::tasks
