// The thought store on SQLite: statements, binders and the row decoder. Times are RFC 3339 text in
// UTC with six fraction digits and "Z", so text order is time order; JSON as compact text.
#include <array>
#include <string>

#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/common/row_json.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/table_rows.hpp"
#include "thoughts/bodies.hpp"
#include "thoughts/columns.hpp"

namespace quarn::thoughts {
namespace {

using errors::TableStoreError;
using store::SqliteRow;
namespace domain = errors::domain;

}  // namespace

// The row as a Thought. Columns are read in the stored order (the status parsed at once); the
// times are converted after every column was read and the JSON texts parsed last, so a broken
// row reports its first unreadable column.
constexpr std::array<store::rows::Step, 20> kReadSteps = [] {
  using store::rows::fetch;
  using store::rows::finish;
  return std::array<store::rows::Step, 20>{
      "thought_id", "source_task_id", "channel_id", "thought_type", "status", fetch("created_at"),
      fetch("updated_at"), "round_number", "content", fetch("context_json"), "thought_depth",
      fetch("ponder_notes_json"), "parent_thought_id", fetch("final_action_json"), "agent_occurrence_id",
      finish("created_at"), finish("updated_at"), finish("context_json"), finish("ponder_notes_json"),
      finish("final_action_json")};
}();

template <>
struct ThoughtSql<engine::SqliteDialect> : store::rows::SqliteTable<domain::kThoughts>,
                                           store::rows::SqliteRowsOf<kThoughtRow, kReadSteps> {
  static constexpr std::string_view kOpUpsertBegin = "upsert_thought begin";
  static constexpr std::string_view kOpUpsertInsert = "upsert_thought insert";
  static constexpr std::string_view kOpUpsertCommit = "upsert_thought commit";
  static constexpr std::string_view kOpGet = "get_thought query";
  static constexpr std::string_view kOpDelete = "delete_thought exec";
  static constexpr std::string_view kOpUpdateStatus = "update_thought_status exec";
  // The reads of many rows name the step that failed; the descendants' walk prepares its
  // statement afresh for every call.
  static constexpr store::StepNames kOpList{"list_thoughts prepare", "list_thoughts query", "list_thoughts row"};
  static constexpr store::StepNames kOpDescendants{"get_descendants prepare", "get_descendants query",
                                                   "get_descendants row", true};

  static constexpr std::string_view kSqlUpsert =
      "INSERT INTO quarnvorn_thoughts (" THOUGHT_COLUMNS
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) ON CONFLICT(thought_id) DO UPDATE "
      "SET created_at = excluded.created_at, source_task_id = excluded.source_task_id, "
      "channel_id = excluded.channel_id, thought_type = excluded.thought_type, status = excluded.status, "
      "updated_at = excluded.updated_at, round_number = excluded.round_number, content = excluded.content, "
      "context_json = excluded.context_json, thought_depth = excluded.thought_depth, "
      "ponder_notes_json = excluded.ponder_notes_json, parent_thought_id = excluded.parent_thought_id, "
      "final_action_json = excluded.final_action_json, agent_occurrence_id = excluded.agent_occurrence_id";
  static constexpr std::string_view kSqlGet =
      "SELECT " THOUGHT_COLUMNS " FROM quarnvorn_thoughts WHERE thought_id = ?1";
  static constexpr std::string_view kSqlDelete = "DELETE FROM quarnvorn_thoughts WHERE thought_id = ?1";
  static constexpr std::string_view kSqlUpdateStatus =
      "UPDATE quarnvorn_thoughts SET status = ?1, updated_at = ?2, final_action_json = COALESCE(?3, final_action_json) "
      "WHERE thought_id = ?4";
  // The walk collects ids with UNION, so a thought reached again adds nothing and a loop of parent
  // links ends; the rows are joined afterwards.
  static constexpr std::string_view kSqlDescendants =
      "WITH RECURSIVE descendants(thought_id) AS ( SELECT thought_id FROM quarnvorn_thoughts WHERE thought_id = ?1 "
      "UNION SELECT c.thought_id FROM quarnvorn_thoughts c JOIN descendants d ON c.parent_thought_id = d.thought_id ) "
      "SELECT " THOUGHT_COLUMNS_T " FROM quarnvorn_thoughts t JOIN descendants d ON t.thought_id = d.thought_id "
      "ORDER BY t.thought_depth ASC, t.thought_id ASC";
  static constexpr std::string_view kListHead = THOUGHT_COLUMNS " FROM quarnvorn_thoughts";

  template <class F>
  static auto upsert_scope(Session& s, F&& fn) {
    return s.transaction(kOpUpsertBegin, kOpUpsertCommit, std::forward<F>(fn));
  }
};

static_assert(store::rows::lists_columns(kThoughtRow.columns, THOUGHT_COLUMNS),
              "the select list is the described columns");
static_assert(store::rows::lists_columns(kThoughtRow.columns, THOUGHT_COLUMNS_T, "t."),
              "the walk's select list is the described columns");

#undef THOUGHT_COLUMNS
#undef THOUGHT_COLUMNS_T

template class Store<engine::SqliteDialect>;

}  // namespace quarn::thoughts
