// The scheduled tasks on SQLite: times are "YYYY-MM-DDTHH:MM:SS.ffffffZ" text, so the due query's
// text comparison and order are time order; the deferral history is its compact JSON text.
#include <array>
#include <string>
#include <vector>

#include "scheduled_tasks/bodies.hpp"
#include "store/common/error_map.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/table_rows.hpp"
#include "scheduled_tasks/columns.hpp"

namespace quarn::scheduled_tasks {
namespace {

}  // namespace

// The columns read as stored first (every time as text), then the times, then the history.
constexpr std::array<store::rows::Step, 20> kReadSteps = [] {
  using store::rows::fetch;
  using store::rows::finish;
  // Fifteen steps visit the columns in stored order; the four times and the history are only
  // fetched there and are completed by the last five, so 15 + 5 = 20. A new column adds one step,
  // or two if it is fetched and finished, and the array size must grow with it.
  return std::array<store::rows::Step, 20>{
      "id", "name", "goal_description", "status", fetch("defer_until"), "schedule_cron", "trigger_prompt",
      "origin_thought_id", fetch("created_at"), fetch("last_triggered_at"), fetch("next_trigger_at"),
      "deferral_count", fetch("deferral_history"), "created_by_agent", "agent_occurrence_id",
      finish("defer_until"), finish("created_at"), finish("last_triggered_at"), finish("next_trigger_at"),
      finish("deferral_history")};
}();

template <>
struct ScheduledTaskSql<engine::SqliteDialect> : store::rows::SqliteTable<errors::domain::kScheduledTasks>,
                                                 store::rows::SqliteRowsOf<kScheduledTaskRow, kReadSteps> {
  static constexpr std::string_view kOpUpsertBegin = "upsert_scheduled_task begin";
  static constexpr std::string_view kOpUpsert = "upsert_scheduled_task insert";
  static constexpr std::string_view kOpUpsertCommit = "upsert_scheduled_task commit";
  static constexpr store::StepNames kOpDue{"list_due_scheduled_tasks prepare", "list_due_scheduled_tasks query",
                                           "list_due_scheduled_tasks row", true};
  static constexpr std::string_view kOpTrigger = "update_after_trigger exec";

  // Values are bound by position over SCHEDULED_TASK_COLUMNS. created_at is ?9 but is left out of
  // the update list, so a second upsert of the same id keeps the time of the first.
  static constexpr std::string_view kSqlUpsert =
      "INSERT INTO quarnvorn_scheduled_tasks (" SCHEDULED_TASK_COLUMNS
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) ON CONFLICT(id) DO UPDATE SET "
      "name = excluded.name, goal_description = excluded.goal_description, status = excluded.status, "
      "defer_until = excluded.defer_until, schedule_cron = excluded.schedule_cron, "
      "trigger_prompt = excluded.trigger_prompt, origin_thought_id = excluded.origin_thought_id, "
      "last_triggered_at = excluded.last_triggered_at, next_trigger_at = excluded.next_trigger_at, "
      "deferral_count = excluded.deferral_count, deferral_history = excluded.deferral_history, "
      "created_by_agent = excluded.created_by_agent, agent_occurrence_id = excluded.agent_occurrence_id";
  // Ties of next_trigger_at by id, so one tick's answer is the same on both backends.
  static constexpr std::string_view kSqlDue =
      "SELECT " SCHEDULED_TASK_COLUMNS
      " FROM quarnvorn_scheduled_tasks WHERE agent_occurrence_id = ?1 AND next_trigger_at IS NOT NULL "
      "AND next_trigger_at <= ?2 AND status IN ('PENDING', 'ACTIVE') ORDER BY next_trigger_at ASC, id ASC LIMIT ?3";
  // The statement is split before WHERE so that further assignments can go between the halves. ?1
  // to ?4 are taken, and since they are numbered, the id can be the first parameter although it
  // stands last in the text.
  static constexpr std::string_view kTriggerHead =
      "UPDATE quarnvorn_scheduled_tasks SET last_triggered_at = ?2, next_trigger_at = ?3, deferral_count = ?4";
  static constexpr std::string_view kTriggerTail = " WHERE id = ?1";

  template <class F>
  static auto upsert_scope(Session& s, F&& fn) {
    // Begin and commit are explicit here and carry their own step names; the PostgreSQL
    // counterpart just calls fn.
    return s.transaction(kOpUpsertBegin, kOpUpsertCommit, std::forward<F>(fn));
  }

  using SqliteTable::value;
  // The using declaration above keeps the base overloads visible beside these. A time that is not
  // set becomes the empty alternative, so a cleared next_trigger_at drops out of the due query.
  static store::SqlValue value(const std::optional<json::Timestamp>& t) {
    if (!t) return std::monostate{};
    return time(*t);
  }
  static store::SqlValue value(std::int32_t n) { return std::int64_t{n}; }
  // Named apart from value() because the argument is an ordinary string: PostgreSQL must bind it
  // as json, while here it stays text.
  static store::SqlValue json_value(const std::string& text) { return text; }
};

// Rows are read and bound by position, so a column list that drifts from the row description has
// to stop the build.
static_assert(store::rows::lists_columns(kScheduledTaskRow.columns, SCHEDULED_TASK_COLUMNS),
              "the select list is the described columns");

#undef SCHEDULED_TASK_COLUMNS

// Matches the extern template in store.hpp and must come after the specialization above, which
// supplies its statements.
template class Store<engine::SqliteDialect>;

}  // namespace quarn::scheduled_tasks
