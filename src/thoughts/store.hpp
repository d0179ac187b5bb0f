// The thought store: one row per thought in quarnvorn_thoughts (SQLite) or quarnvorn.thoughts
// (PostgreSQL). A thought's source task must be stored first (deleting the task deletes its
// thoughts), and a child's parent thought too; a thought with children, or named by another
// table, cannot be deleted. `Store<Dialect>` holds every operation: each member checks its
// arguments before it touches storage, then runs its body over the dialect's statements
// (bodies.hpp, instantiated in sqlite.cpp and postgres.cpp), and answers the same result, error
// kind and text on both. Callers run a member on the engine's backend through
// engine::with_store<thoughts::Store>. Errors are TableStoreError of the domain "thoughts".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/table_store.hpp"
#include "thoughts/thought.hpp"
#include "util/result.hpp"

namespace quarn::thoughts {

using errors::TableStoreError;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // Inserts the thought, or overwrites every column but thought_id (created_at included).
  Result<void, TableStoreError> upsert(const Thought& thought);

  Result<std::optional<Thought>, TableStoreError> get(std::string_view thought_id);
  Result<bool, TableStoreError> remove(std::string_view thought_id);

  // Sets status and updated_at (now), and the final action when one is given; false when no row matched.
  Result<bool, TableStoreError> update_status(std::string_view thought_id, ThoughtStatus status,
                                              const std::optional<json::Value>& final_action);

  // Newest updated first, then thought_id descending (bytewise); keyset paged by (updated_at, thought_id).
  Result<ThoughtListPage, TableStoreError> list(const ThoughtFilter& filter, const std::optional<ThoughtCursor>& cursor,
                                                std::int64_t limit);
  // The same page as its JSON text, exactly serialize_thought_list_page(list(...)), its rows
  // written as they are read.
  Result<std::string, TableStoreError> list_json(const ThoughtFilter& filter,
                                                 const std::optional<ThoughtCursor>& cursor, std::int64_t limit);

  // The thought and every thought below it through parent links, each once, ordered by the stored
  // thought_depth then thought_id; empty when no thought has the id. Parent links that close a loop
  // end the walk at the first thought already reached.
  Result<std::vector<Thought>, TableStoreError> descendants(std::string_view thought_id);
  // The same thoughts as a JSON array, exactly serialize_thoughts(descendants(...)), its rows
  // written as they are read.
  Result<std::string, TableStoreError> descendants_json(std::string_view thought_id);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::thoughts
