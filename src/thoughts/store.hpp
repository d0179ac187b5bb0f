// The thought store: one row per thought in quarnvorn_thoughts (SQLite) or quarnvorn.thoughts
// (PostgreSQL). A thought's source task must be stored first (deleting the task deletes its
// thoughts), and a child's parent thought too; a thought with children, or named by another
// table, cannot be deleted. Errors are TableStoreError of the domain "thoughts".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/table_store.hpp"
#include "thoughts/thought.hpp"
#include "util/result.hpp"

namespace quarn::thoughts {

using errors::TableStoreError;

// Inserts the thought, or overwrites every column but thought_id (created_at included).
Result<void, TableStoreError> upsert_thought(const engine::BackendDispatch& b, const Thought& thought);

Result<std::optional<Thought>, TableStoreError> get_thought(const engine::BackendDispatch& b,
                                                            std::string_view thought_id);
Result<bool, TableStoreError> delete_thought(const engine::BackendDispatch& b, std::string_view thought_id);

// Sets status and updated_at (now), and the final action when one is given; false when no row matched.
Result<bool, TableStoreError> update_thought_status(const engine::BackendDispatch& b, std::string_view thought_id,
                                                    ThoughtStatus status,
                                                    const std::optional<json::Value>& final_action);

// Newest updated first, then thought_id descending (bytewise); keyset paged by (updated_at, thought_id).
Result<ThoughtListPage, TableStoreError> list_thoughts(const engine::BackendDispatch& b, const ThoughtFilter& filter,
                                                       const std::optional<ThoughtCursor>& cursor, std::int64_t limit);

// The same page as its JSON text, exactly serialize_thought_list_page(list_thoughts(...)).
Result<std::string, TableStoreError> list_thoughts_json(const engine::BackendDispatch& b, const ThoughtFilter& filter,
                                                        const std::optional<ThoughtCursor>& cursor,
                                                        std::int64_t limit);

// The thought and every thought below it through parent links, each once, ordered by the stored
// thought_depth then thought_id; empty when no thought has the id. Parent links that close a loop
// end the walk at the first thought already reached.
Result<std::vector<Thought>, TableStoreError> get_descendants(const engine::BackendDispatch& b,
                                                              std::string_view thought_id);

// The same thoughts as a JSON array, exactly serialize_thoughts(get_descendants(...)).
Result<std::string, TableStoreError> get_descendants_json(const engine::BackendDispatch& b,
                                                          std::string_view thought_id);

}  // namespace quarn::thoughts
