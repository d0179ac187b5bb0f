// The scheduled tasks on PostgreSQL: times are timestamptz; the deferral history is a json column
// holding the value's compact text, so it reads back as on SQLite. The origin thought's foreign key
// is checked when the statement's own transaction commits.
#include <array>
#include <string>
#include <vector>

#include "scheduled_tasks/bodies.hpp"
#include "store/common/error_map.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/table_rows.hpp"
#include "scheduled_tasks/columns.hpp"

namespace quarn::scheduled_tasks {
namespace {

namespace pg = store::pg;

}  // namespace

// The status first, then the other columns in the stored order.
constexpr std::array<std::string_view, 15> kReadOrder = {
    "status",     "id",          "name",          "goal_description", "defer_until",
    "schedule_cron", "trigger_prompt", "origin_thought_id", "created_at", "last_triggered_at",
    "next_trigger_at", "deferral_count", "deferral_history", "created_by_agent", "agent_occurrence_id"};

template <>
struct ScheduledTaskSql<engine::PostgresDialect> : store::rows::PgTable<errors::domain::kScheduledTasks>,
                                                   store::rows::PgRowsOf<kScheduledTaskRow, kReadOrder> {
  static constexpr std::string_view kOpUpsertBegin = "upsert_scheduled_task";
  static constexpr std::string_view kOpUpsert = "upsert_scheduled_task";
  static constexpr std::string_view kOpDue = "list_due_scheduled_tasks";
  static constexpr std::string_view kOpTrigger = "update_after_trigger";

  static constexpr std::string_view kSqlUpsert =
      "INSERT INTO quarnvorn.scheduled_tasks (" SCHEDULED_TASK_COLUMNS
      ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) ON CONFLICT (id) DO UPDATE SET "
      "name = EXCLUDED.name, goal_description = EXCLUDED.goal_description, status = EXCLUDED.status, "
      "defer_until = EXCLUDED.defer_until, schedule_cron = EXCLUDED.schedule_cron, "
      "trigger_prompt = EXCLUDED.trigger_prompt, origin_thought_id = EXCLUDED.origin_thought_id, "
      "last_triggered_at = EXCLUDED.last_triggered_at, next_trigger_at = EXCLUDED.next_trigger_at, "
      "deferral_count = EXCLUDED.deferral_count, deferral_history = EXCLUDED.deferral_history, "
      "created_by_agent = EXCLUDED.created_by_agent, agent_occurrence_id = EXCLUDED.agent_occurrence_id";
  static constexpr std::string_view kSqlDue =
      "SELECT " SCHEDULED_TASK_COLUMNS
      " FROM quarnvorn.scheduled_tasks WHERE agent_occurrence_id = $1 AND next_trigger_at IS NOT NULL "
      "AND next_trigger_at <= $2 AND status IN ('PENDING', 'ACTIVE') ORDER BY next_trigger_at ASC, id ASC LIMIT $3";
  static constexpr std::string_view kTriggerHead =
      "UPDATE quarnvorn.scheduled_tasks SET last_triggered_at = $2, next_trigger_at = $3, deferral_count = $4";
  static constexpr std::string_view kTriggerTail = " WHERE id = $1";

  // One statement: its own transaction, whose commit checks the deferred foreign key.
  template <class F>
  static auto upsert_scope(Session& s, F&& fn) {
    return fn(s);
  }

  using PgTable::value;
  static pg::PgParam value(const std::optional<json::Timestamp>& t) { return time(t); }
  static pg::PgParam value(std::int32_t n) { return pg::int4(n); }
  static pg::PgParam json_value(const std::string& text) { return pg::json(text); }
};

static_assert(store::rows::lists_columns(kScheduledTaskRow.columns, SCHEDULED_TASK_COLUMNS),
              "the select list is the described columns");

#undef SCHEDULED_TASK_COLUMNS

template class Store<engine::PostgresDialect>;

}  // namespace quarn::scheduled_tasks
