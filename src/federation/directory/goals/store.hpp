// The goal steps, one per dialect (sqlite.cpp, postgres.cpp). The directory's members (store.cpp)
// make every check and decision once and run one of these.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "federation/directory/directory.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::federation::goal_rows {

// The columns an INSERT of a goal derives from it.
struct GoalInsertColumns {
  std::string canonical_text;                    // collapse_whitespace(goal_text)
  std::string_view scope_kind;                   // the scope's tag word
  std::optional<std::string_view> cohort_id;     // a cohort scope's id only
  std::string_view dimension;                    // the dimension's word
  std::optional<std::string> deliberation_text;  // compact {"artifact_type","artifact_id"}
};

// A goal as its steps bind it: its id (`goal->goal_id` is its canonical text), and its row hash
// and derived columns, computed when a step first asks for them.
struct GoalRow {
  const Goal* goal = nullptr;
  Uuid id{};

  const GoalInsertColumns& insert_columns() const;
  // goal_row_hash(*goal), kept once computed.
  DirResult<std::string_view> row_hash() const;

 private:
  mutable std::optional<GoalInsertColumns> columns_;
  mutable std::optional<std::string> row_hash_;
};

// What a declaration met stored under its id: the stored row hash.
struct StoredGoal {
  std::string row_hash;
};

// Inserts the row unless a goal with its id is already stored. What is stored under the id, or
// none when this call stored the row.
DirResult<std::optional<StoredGoal>> store_goal(store::SqliteBackend& backend, const GoalRow& row);
DirResult<std::optional<StoredGoal>> store_goal(store::pg::PostgresBackend& backend, const GoalRow& row);

DirResult<std::optional<Goal>> select_goal(store::SqliteBackend& backend, const Uuid& id);
DirResult<std::optional<Goal>> select_goal(store::pg::PostgresBackend& backend, const Uuid& id);

// The conditions of a listing and the texts they bind, in order; the placeholder of the n-th
// value is `marker` followed by n ("?1", "$1").
struct GoalConditions {
  std::string where;  // "WHERE a AND b", or empty
  std::vector<std::string> values;
};
GoalConditions goal_conditions(const GoalsFilter& filter, char marker);

DirResult<std::vector<Goal>> select_goals(store::SqliteBackend& backend, const GoalsFilter& filter);
DirResult<std::vector<Goal>> select_goals(store::pg::PostgresBackend& backend, const GoalsFilter& filter);

// Stamps retired_at on the goal where it is still null; false when no goal has that id.
DirResult<bool> retire_goal_row(store::SqliteBackend& backend, const Uuid& id, Timestamp retired_at);
DirResult<bool> retire_goal_row(store::pg::PostgresBackend& backend, const Uuid& id, Timestamp retired_at);

}  // namespace quarn::federation::goal_rows
