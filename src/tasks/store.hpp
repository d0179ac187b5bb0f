// The task store: one row per agent task in quarnvorn_tasks (SQLite) or quarnvorn.tasks
// (PostgreSQL). Every operation validates before it touches storage, runs one dialect body chosen
// by the engine's backend, and answers the same result, error kind and text on both.
//
// Errors are TableStoreError of the domain "tasks": invalid argument for refused input, conflict
// for a foreign key, a duplicate or a correlation value that no retry can make free, backend for
// database failures and rows that do not decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/backend.hpp"
#include "errors/table_store.hpp"
#include "store/common/claim_result.hpp"
#include "tasks/task.hpp"
#include "util/result.hpp"

namespace quarn::tasks {

using errors::TableStoreError;

// Inserts the task, or overwrites every column but task_id when the id is stored. When another
// task of the same agent_occurrence_id holds the task's correlation id, nothing is written and the
// holder is answered as AlreadyExists. A collision on a correlation value that is no correlation
// id (empty string, number, boolean, array, object) is a conflict. The answer is the row as
// written (times cut to microseconds).
Result<TaskUpsertOutcome, TableStoreError> upsert_task(const engine::BackendDispatch& b, const Task& task);

// Write-once creation keyed on task_id: Stored when this call inserted the row, AlreadyClaimed
// with the stored row (unchanged) otherwise. Concurrent claims of one id see exactly one Stored.
struct TaskClaim {
  ClaimOutcome outcome = ClaimOutcome::Stored;
  Task task;
};
Result<TaskClaim, TableStoreError> try_claim_shared_task(const engine::BackendDispatch& b, const Task& task);
// The ClaimResult text of a claim.
std::string task_claim_result_json(const TaskClaim& claim);

// Sets status and updated_at (now), and the outcome when one is given; false when no row matched.
Result<bool, TableStoreError> update_task_status(const engine::BackendDispatch& b, std::string_view task_id,
                                                 TaskStatus status, const std::optional<json::Value>& outcome);

Result<std::optional<Task>, TableStoreError> get_task(const engine::BackendDispatch& b, std::string_view task_id);

// Deletes the task and, by cascade, its thoughts; a row that still refers to either is a conflict
// and nothing is deleted.
Result<bool, TableStoreError> delete_task(const engine::BackendDispatch& b, std::string_view task_id);

// Newest updated first, then task_id descending (bytewise); keyset paged by (updated_at, task_id).
inline constexpr std::int64_t kMaxListLimit = 10000;
Result<TaskListPage, TableStoreError> list_tasks(const engine::BackendDispatch& b, const TaskFilter& filter,
                                                 const std::optional<TaskCursor>& cursor, std::int64_t limit);
// The same page as its JSON text, exactly task_list_page_to_json(list_tasks(...)).
Result<std::string, TableStoreError> list_tasks_json(const engine::BackendDispatch& b, const TaskFilter& filter,
                                                     const std::optional<TaskCursor>& cursor, std::int64_t limit);

}  // namespace quarn::tasks
