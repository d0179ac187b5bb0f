// The task store over one dialect: `Store<Dialect>` holds every operation's body, written once in
// bodies.hpp over the dialect's `TaskSql<Dialect>` (its statements, binders and row decoder), and
// is instantiated in each dialect file (sqlite.cpp, postgres.cpp). store.cpp checks the arguments
// and runs one member through engine::with_dialect.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "store/common/row_json.hpp"
#include "tasks/store.hpp"

namespace quarn::tasks {

// The JSON columns of a task as compact text (absent stays NULL).
struct EncodedJson {
  std::optional<std::string> context;
  std::optional<std::string> outcome;
  std::optional<std::string> images;
};

// A dialect's statements, step names, binders and row decoder; specialised in its dialect file
// (the members bodies.hpp reads are listed there).
template <class Dialect>
struct TaskSql;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;

  static Result<TaskUpsertOutcome, TableStoreError> upsert(Backend& b, const Task& t, const EncodedJson& j,
                                                           std::optional<std::string_view> correlation_id);
  static Result<TaskClaim, TableStoreError> claim(Backend& b, const Task& t, const EncodedJson& j);
  static Result<bool, TableStoreError> update_status(Backend& b, std::string_view task_id, TaskStatus status,
                                                     json::Timestamp now, const std::optional<std::string>& outcome);
  static Result<std::optional<Task>, TableStoreError> get(Backend& b, std::string_view task_id);
  static Result<bool, TableStoreError> remove(Backend& b, std::string_view task_id);
  static Result<std::vector<Task>, TableStoreError> list(Backend& b, const TaskFilter& f,
                                                         const std::optional<TaskCursor>& cursor, std::int64_t limit);
  // The listing's rows written as JSON as they are read, each as its decoded Task would be.
  static Result<row_json::Listed, TableStoreError> list_json(Backend& b, const TaskFilter& f,
                                                                const std::optional<TaskCursor>& cursor,
                                                                std::int64_t limit);
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::tasks
