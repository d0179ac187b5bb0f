// The task store: one row per agent task in quarnvorn_tasks (SQLite) or quarnvorn.tasks
// (PostgreSQL). `Store<Dialect>` holds every operation: each member checks its arguments before
// it touches storage, then runs its body over the dialect's statements (bodies.hpp, instantiated
// in sqlite.cpp and postgres.cpp), and answers the same result, error kind and text on both.
// Callers run a member on the engine's backend through engine::with_store<tasks::Store>.
//
// Errors are TableStoreError of the domain "tasks": invalid argument for refused input, conflict
// for a foreign key, a duplicate or a correlation value that no retry can make free, backend for
// database failures and rows that do not decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/backend.hpp"
#include "errors/table_store.hpp"
#include "tasks/task.hpp"
#include "util/result.hpp"

namespace quarn::tasks {

using errors::TableStoreError;

inline constexpr std::int64_t kMaxListLimit = 10000;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // Inserts the task, or overwrites every column but task_id when the id is stored. When another
  // task of the same agent_occurrence_id holds the task's correlation id, nothing is written and
  // the holder is answered as AlreadyExists. A collision on a correlation value that is no
  // correlation id (empty string, number, boolean, array, object) is a conflict. The answer is the
  // row as written (times cut to microseconds).
  Result<TaskUpsertOutcome, TableStoreError> upsert(const Task& task);

  // Write-once creation keyed on task_id: Stored when this call inserted the row, AlreadyClaimed
  // with the stored row (unchanged) otherwise. Concurrent claims of one id see exactly one Stored.
  Result<TaskClaim, TableStoreError> claim(const Task& task);

  // Sets status and updated_at (now), and the outcome when one is given; false when no row matched.
  Result<bool, TableStoreError> update_status(std::string_view task_id, TaskStatus status,
                                              const std::optional<json::Value>& outcome);

  Result<std::optional<Task>, TableStoreError> get(std::string_view task_id);

  // Deletes the task and, by cascade, its thoughts; a row that still refers to either is a conflict
  // and nothing is deleted.
  Result<bool, TableStoreError> remove(std::string_view task_id);

  // Newest updated first, then task_id descending (bytewise); keyset paged by (updated_at, task_id).
  Result<TaskListPage, TableStoreError> list(const TaskFilter& filter, const std::optional<TaskCursor>& cursor,
                                             std::int64_t limit);
  // The same page as its JSON text, exactly task_list_page_to_json(list(...)), its rows written
  // as they are read.
  Result<std::string, TableStoreError> list_json(const TaskFilter& filter, const std::optional<TaskCursor>& cursor,
                                                 std::int64_t limit);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::tasks
