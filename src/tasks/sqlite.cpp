// The task store on SQLite: statements, binders and the row decoder. Times are stored as RFC 3339
// text in UTC with six fraction digits and "Z", so text order is time order; JSON as compact text.
#include <array>
#include <string>

#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/table_rows.hpp"
#include "tasks/bodies.hpp"
#include "tasks/columns.hpp"

namespace quarn::tasks {
namespace {

using errors::TableStoreError;
using store::SqliteError;
using store::SqliteRow;
namespace domain = errors::domain;

}  // namespace

// The row as a Task. Columns are read in the stored order; times are converted after every column
// was read (signed_at at once) and the JSON texts parsed last, so a broken row reports its first
// unreadable column.
constexpr std::array<store::rows::Step, 23> kReadSteps = [] {
  using store::rows::fetch;
  using store::rows::finish;
  return std::array<store::rows::Step, 23>{
      "task_id", "channel_id", "description", "status", "priority", fetch("created_at"), fetch("updated_at"),
      "parent_task_id", fetch("context_json"), fetch("outcome_json"), "retry_count", "signed_by", "signature",
      "signed_at", "updated_info_available", "updated_info_content", "agent_occurrence_id", fetch("images_json"),
      finish("created_at"), finish("updated_at"), finish("context_json"), finish("outcome_json"),
      finish("images_json")};
}();

template <>
struct TaskSql<engine::SqliteDialect> : store::rows::SqliteTable<domain::kTasks>,
                                        store::rows::SqliteRowsOf<kTaskRow, kReadSteps> {
  static constexpr std::string_view kOpUpsertBegin = "upsert_task begin";
  static constexpr std::string_view kOpUpsertInsert = "upsert_task insert";
  static constexpr std::string_view kOpUpsertCommit = "upsert_task commit";
  static constexpr std::string_view kOpCorrelationReadback = "upsert_task correlation readback";
  static constexpr std::string_view kOpClaimBegin = "try_claim_shared_task begin";
  static constexpr std::string_view kOpClaimCommit = "try_claim_shared_task commit";
  static constexpr std::string_view kOpUpdateStatus = "update_task_status exec";
  static constexpr std::string_view kOpGet = "get_task query";
  static constexpr std::string_view kOpDelete = "delete_task exec";
  // The listing names the step that failed. Its statement is kept by the connection, so a table
  // changed after an earlier call fails inside the first step, where the statement is prepared again.
  static constexpr store::StepNames kOpList{"list_tasks prepare", "list_tasks query", "list_tasks row", true};

  // The write answers the row it wrote: no second read can disagree with it.
  static constexpr std::string_view kSqlUpsert =
      "INSERT INTO quarnvorn_tasks (" TASK_COLUMNS
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
      "ON CONFLICT(task_id) DO UPDATE SET channel_id = excluded.channel_id, description = excluded.description, "
      "status = excluded.status, priority = excluded.priority, created_at = excluded.created_at, "
      "updated_at = excluded.updated_at, parent_task_id = excluded.parent_task_id, "
      "context_json = excluded.context_json, outcome_json = excluded.outcome_json, "
      "retry_count = excluded.retry_count, signed_by = excluded.signed_by, signature = excluded.signature, "
      "signed_at = excluded.signed_at, updated_info_available = excluded.updated_info_available, "
      "updated_info_content = excluded.updated_info_content, agent_occurrence_id = excluded.agent_occurrence_id, "
      "images_json = excluded.images_json RETURNING " TASK_COLUMNS;
  // Only a task_id clash is skipped: a correlation clash or a CHECK failure is reported.
  static constexpr std::string_view kSqlClaim =
      "INSERT INTO quarnvorn_tasks (" TASK_COLUMNS
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
      "ON CONFLICT(task_id) DO NOTHING";
  static constexpr std::string_view kSqlGet = "SELECT " TASK_COLUMNS " FROM quarnvorn_tasks WHERE task_id = ?1";
  static constexpr std::string_view kSqlCorrelationHolder =
      "SELECT " TASK_COLUMNS
      " FROM quarnvorn_tasks WHERE agent_occurrence_id = ?1 AND json_type(context_json, '$.correlation_id') = 'text' "
      "AND json_extract(context_json, '$.correlation_id') = ?2";
  static constexpr std::string_view kSqlUpdateStatus =
      "UPDATE quarnvorn_tasks SET status = ?1, updated_at = ?2, outcome_json = COALESCE(?3, outcome_json) "
      "WHERE task_id = ?4";
  static constexpr std::string_view kSqlDelete = "DELETE FROM quarnvorn_tasks WHERE task_id = ?1";
  static constexpr std::string_view kListHead = TASK_COLUMNS " FROM quarnvorn_tasks";

  // A unique failure of the correlation index (SQLite names an index on expressions in its text).
  static bool is_correlation_collision(const SqliteError& e) {
    return e.extended_code == kSqliteConstraintUnique &&
           e.message.find("tasks_correlation_id_unique") != std::string::npos;
  }

  template <class F>
  static auto upsert_scope(Session& s, F&& fn) {
    return s.transaction(kOpUpsertBegin, kOpUpsertCommit, std::forward<F>(fn));
  }
};

static_assert(store::rows::lists_columns(kTaskRow.columns, TASK_COLUMNS), "the select list is the described columns");

#undef TASK_COLUMNS

template class Store<engine::SqliteDialect>;

}  // namespace quarn::tasks
