// The scheduled tasks over one dialect: Store<Dialect> holds every body, written once in
// bodies.hpp over the dialect's ScheduledTaskSql<Dialect>, instantiated in each dialect file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "scheduled_tasks/store.hpp"

namespace quarn::scheduled_tasks {

template <class Dialect>
struct ScheduledTaskSql;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  // `history`: the deferral history's compact text, none for SQL NULL.
  static Result<void, TableStoreError> upsert(Backend& b, const ScheduledTask& t, const std::optional<std::string>& history);
  static Result<std::vector<ScheduledTask>, TableStoreError> due(Backend& b, std::string_view agent_occurrence_id,
                                                                 json::Timestamp now, std::int64_t limit);
  static Result<bool, TableStoreError> after_trigger(Backend& b, const TriggerUpdate& u,
                                                     const std::optional<std::string>& history);
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::scheduled_tasks
