// The task store on PostgreSQL: statements, binders and the row decoder. Task ids are declared
// COLLATE "C", so ordering and keyset comparisons are bytewise as on SQLite.
#include <array>
#include <string>

#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/common/row_json.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/table_rows.hpp"
#include "tasks/bodies.hpp"
#include "tasks/columns.hpp"

namespace quarn::tasks {
namespace {

using errors::TableStoreError;
using store::pg::PgError;
using store::pg::PgRow;
namespace domain = errors::domain;
namespace pg = store::pg;

}  // namespace

// The row as a Task: the status first, then the other columns in the stored order.
constexpr std::array<std::string_view, 18> kReadOrder = {
    "status", "task_id", "channel_id", "description", "priority", "created_at", "updated_at", "parent_task_id",
    "context_json", "outcome_json", "retry_count", "signed_by", "signature", "signed_at",
    "updated_info_available", "updated_info_content", "agent_occurrence_id", "images_json"};

template <>
struct TaskSql<engine::PostgresDialect> : store::rows::PgTable<domain::kTasks>,
                                          store::rows::PgRowsOf<kTaskRow, kReadOrder> {
  static constexpr std::string_view kOpUpsertBegin = "upsert_task";
  static constexpr std::string_view kOpUpsertInsert = "upsert_task";
  static constexpr std::string_view kOpCorrelationReadback = "upsert_task correlation readback";
  static constexpr std::string_view kOpClaimBegin = "begin tx";
  static constexpr std::string_view kOpClaimCommit = "commit";
  static constexpr std::string_view kOpUpdateStatus = "update_task_status";
  static constexpr std::string_view kOpGet = "get_task";
  static constexpr std::string_view kOpDelete = "delete_task";
  static constexpr std::string_view kOpList = "list_tasks";

  // The write answers the row it wrote, so a committed write is never reported as failed by a
  // second read.
  static constexpr std::string_view kSqlUpsert =
      "INSERT INTO quarnvorn.tasks (" TASK_COLUMNS
      ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18) "
      "ON CONFLICT (task_id) DO UPDATE SET channel_id = EXCLUDED.channel_id, created_at = EXCLUDED.created_at, "
      "description = EXCLUDED.description, status = EXCLUDED.status, priority = EXCLUDED.priority, "
      "updated_at = EXCLUDED.updated_at, parent_task_id = EXCLUDED.parent_task_id, "
      "context_json = EXCLUDED.context_json, outcome_json = EXCLUDED.outcome_json, "
      "retry_count = EXCLUDED.retry_count, signed_by = EXCLUDED.signed_by, signature = EXCLUDED.signature, "
      "signed_at = EXCLUDED.signed_at, updated_info_available = EXCLUDED.updated_info_available, "
      "updated_info_content = EXCLUDED.updated_info_content, agent_occurrence_id = EXCLUDED.agent_occurrence_id, "
      "images_json = EXCLUDED.images_json RETURNING " TASK_COLUMNS;
  static constexpr std::string_view kSqlClaim =
      "INSERT INTO quarnvorn.tasks (" TASK_COLUMNS
      ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18) "
      "ON CONFLICT (task_id) DO NOTHING";
  static constexpr std::string_view kSqlGet = "SELECT " TASK_COLUMNS " FROM quarnvorn.tasks WHERE task_id = $1";
  // The typed value: a stored number never answers for a string id.
  static constexpr std::string_view kSqlCorrelationHolder =
      "SELECT " TASK_COLUMNS
      " FROM quarnvorn.tasks WHERE agent_occurrence_id = $1 AND context_json -> 'correlation_id' = to_jsonb($2::text)";
  static constexpr std::string_view kSqlUpdateStatus =
      "UPDATE quarnvorn.tasks SET status = $1, updated_at = $2, outcome_json = COALESCE($3, outcome_json) "
      "WHERE task_id = $4";
  static constexpr std::string_view kSqlDelete = "DELETE FROM quarnvorn.tasks WHERE task_id = $1";
  static constexpr std::string_view kListHead = TASK_COLUMNS " FROM quarnvorn.tasks";

  // The JSON columns are jsonb.
  static pg::PgParam json(const std::optional<std::string>& text) { return text ? pg::jsonb(*text) : pg::null(); }

  // No transaction: the write is one statement, and a failed statement would abort a transaction
  // before the correlation holder could be read.
  template <class F>
  static auto upsert_scope(Session& s, F&& fn) {
    return fn(s);
  }

  // A unique failure of the correlation index.
  static bool is_correlation_collision(const PgError& e) {
    return e.is(kPgUniqueViolation) && e.constraint == "tasks_correlation_id_unique";
  }
};

static_assert(store::rows::lists_columns(kTaskRow.columns, TASK_COLUMNS), "the select list is the described columns");

#undef TASK_COLUMNS

template class Store<engine::PostgresDialect>;

}  // namespace quarn::tasks
