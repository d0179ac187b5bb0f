// The two dialect bodies of the task store (sqlite.cpp, postgres.cpp); store.cpp chooses one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"
#include "tasks/bodies.hpp"

namespace quarn::tasks {

#define QUARN_TASK_DIALECT_BODIES(ns, BackendT, ListedT)                                                          \
  namespace ns {                                                                                                  \
  Result<TaskUpsertOutcome, TableStoreError> upsert_task(BackendT& b, const Task& t, const bodies::EncodedJson& j, \
                                                         std::optional<std::string_view> correlation_id);         \
  Result<TaskClaim, TableStoreError> try_claim_shared_task(BackendT& b, const Task& t,                            \
                                                           const bodies::EncodedJson& j);                         \
  Result<bool, TableStoreError> update_task_status(BackendT& b, std::string_view task_id, TaskStatus status,      \
                                                   json::Timestamp now, const std::optional<std::string>& outcome); \
  Result<std::optional<Task>, TableStoreError> get_task(BackendT& b, std::string_view task_id);                   \
  Result<bool, TableStoreError> delete_task(BackendT& b, std::string_view task_id);                               \
  Result<std::vector<Task>, TableStoreError> list_tasks(BackendT& b, const TaskFilter& f,                         \
                                                        const std::optional<TaskCursor>& cursor, std::int64_t limit); \
  /* The listing's rows written as JSON as they are read, each as its decoded Task would be. */                   \
  Result<ListedT, TableStoreError> list_tasks_json(BackendT& b, const TaskFilter& f,                              \
                                                   const std::optional<TaskCursor>& cursor, std::int64_t limit);  \
  }

// SQLite writes a page's rows into the page's own string; PostgreSQL into a buffer.
QUARN_TASK_DIALECT_BODIES(sqlite_body, store::SqliteBackend, row_json::Listed)
QUARN_TASK_DIALECT_BODIES(postgres_body, store::pg::PostgresBackend, bodies::ListedJson)

#undef QUARN_TASK_DIALECT_BODIES

}  // namespace quarn::tasks
