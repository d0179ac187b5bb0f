// The scheduled tasks: one row per task of an agent occurrence in quarnvorn_scheduled_tasks (SQLite)
// or quarnvorn.scheduled_tasks (PostgreSQL), tied to the thought it came from. The engine never
// fires them: a scheduler lists the due ones with its own idea of now and records each firing.
//
// `Store<Dialect>` holds every operation: each member checks its arguments before it touches
// storage, then runs its body over the dialect's statements (bodies.hpp, instantiated in sqlite.cpp
// and postgres.cpp). Callers run a member through engine::with_store<scheduled_tasks::Store>.
//
// Errors are TableStoreError of the domain "scheduled_tasks": invalid argument for refused input,
// conflict for a missing origin thought, backend for database failures and rows that do not decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/table_store.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "scheduled_tasks/scheduled_task.hpp"
#include "util/result.hpp"

namespace quarn::scheduled_tasks {

using errors::TableStoreError;

inline constexpr std::int64_t kMaxListLimit = 10000;

// What a firing writes: both trigger times (none clears next_trigger_at), the new count, and the
// history and status when given (none keeps the stored ones).
struct TriggerUpdate {
  std::string_view task_id;
  json::Timestamp last_triggered_at;
  std::optional<json::Timestamp> next_trigger_at;
  std::int32_t deferral_count = 0;
  std::optional<json::Value> deferral_history;
  std::optional<ScheduledTaskStatus> new_status;
};

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // Inserts the task, or overwrites every column but id and created_at (the first write's) when the
  // id is stored. A missing origin thought is a conflict and nothing is written.
  Result<void, TableStoreError> upsert(const ScheduledTask& task);

  // The occurrence's PENDING and ACTIVE tasks whose next_trigger_at is at or before `now`, earliest
  // first (ties by id, bytewise), at most `limit` (1..10000).
  Result<std::vector<ScheduledTask>, TableStoreError> due(std::string_view agent_occurrence_id, json::Timestamp now,
                                                          std::int64_t limit);

  // Records a firing (TriggerUpdate); false when no row has the id.
  Result<bool, TableStoreError> after_trigger(const TriggerUpdate& update);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::scheduled_tasks
