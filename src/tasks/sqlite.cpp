// The task store on SQLite: statements, binders and the row decoder. Times are stored as RFC 3339
// text in UTC with six fraction digits and "Z", so text order is time order; JSON as compact text.
#include <array>
#include <string>

#include <sqlite3.h>

#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/table_rows.hpp"
#include "tasks/bodies.hpp"

namespace quarn::tasks {
namespace {

using errors::TableStoreError;
using store::SqliteError;
using store::SqliteRow;
namespace domain = errors::domain;

#define TASK_COLUMNS                                                                                            \
  "task_id, channel_id, description, status, priority, created_at, updated_at, parent_task_id, context_json, " \
  "outcome_json, retry_count, signed_by, signature, signed_at, updated_info_available, updated_info_content, " \
  "agent_occurrence_id, images_json"

TableStoreError map_failure(const store::SqliteFailure& f) {
  return map_sqlite_error_by_text(domain::kTasks, f.op, f.cause);
}

// A unique failure of the correlation index (SQLite names an index on expressions in its text).
bool is_correlation_collision(const SqliteError& e) {
  return e.extended_code == kSqliteConstraintUnique &&
         e.message.find("tasks_correlation_id_unique") != std::string::npos;
}

}  // namespace

template <>
struct TaskSql<engine::SqliteDialect> {
  using Backend = store::SqliteBackend;
  using Session = store::SqliteSession<TableStoreError>;
  using Params = std::vector<store::SqlValue>;

  static constexpr std::string_view kOpUpsertBegin = "upsert_task begin";
  static constexpr std::string_view kOpUpsertInsert = "upsert_task insert";
  static constexpr std::string_view kOpUpsertCommit = "upsert_task commit";
  static constexpr std::string_view kOpCorrelationReadback = "upsert_task correlation readback";
  static constexpr std::string_view kOpClaimBegin = "try_claim_shared_task begin";
  static constexpr std::string_view kOpClaimCommit = "try_claim_shared_task commit";
  static constexpr std::string_view kOpUpdateStatus = "update_task_status exec";
  static constexpr std::string_view kOpGet = "get_task query";
  static constexpr std::string_view kOpDelete = "delete_task exec";
  static constexpr std::string_view kOpList = "list_tasks query";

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
  static constexpr std::string_view kNoCondition = "1=1";

  static Result<Session, TableStoreError> open(Backend& b, std::string_view op) {
    return Session::lock(b, op, &map_failure);
  }

  static std::string time(json::Timestamp t) { return format_sqlite_time(t.to_sys_micros()); }
  static std::optional<std::string> time(const std::optional<json::Timestamp>& t) {
    if (!t) return std::nullopt;
    return time(*t);
  }
  static std::optional<std::string_view> json(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  }

  static store::SqlValue value(std::string_view s) { return std::string(s); }
  static store::SqlValue value(json::Timestamp t) { return time(t); }
  static store::SqlValue value(std::int64_t n) { return n; }
  static std::string placeholder(std::size_t n) { return "?" + std::to_string(n); }
  // SQLite plans a bare "LIMIT ?n" for the value bound to it, so every new binding expires the
  // cached statement and the next step prepares it again; the unary plus keeps the limit a run-time
  // value and the statement prepared once.
  static std::string limit_placeholder(std::size_t n) { return "+?" + std::to_string(n); }

  template <class F>
  static auto upsert_scope(Session& s, F&& fn) {
    return s.transaction(kOpUpsertBegin, kOpUpsertCommit, std::forward<F>(fn));
  }

  template <class... A>
  static Result<bodies::Inserted, TableStoreError> try_insert(Session& s, std::string_view op, std::string_view sql,
                                                              const A&... values) {
    auto stmt = s.lease().prepare(sql);
    if (!stmt) return fail(s.failure(op, stmt.error()));
    if (auto bound = stmt->bind_all(values...); !bound) return fail(s.failure(op, bound.error()));
    auto more = stmt->step();
    if (!more) {
      if (is_correlation_collision(more.error())) return bodies::Inserted{std::nullopt, more.error().message};
      return fail(s.failure(op, more.error()));
    }
    if (!*more) return fail(s.failure(op, SqliteError::make(SQLITE_NOTFOUND, "query returned no rows")));
    auto row = decode(*stmt);
    if (!row) return fail(std::move(row.error()));
    // Runs the statement to its end so that it is reset before the connection commits.
    if (auto done = stmt->step(); !done) return fail(s.failure(op, done.error()));
    return bodies::Inserted{std::move(*row), {}};
  }

  template <class... A>
  static Result<bool, TableStoreError> claim_insert(Session& s, std::string_view op, std::string_view sql,
                                                    const A&... values) {
    auto n = s.exec(op, sql, values...);
    if (!n) return fail(std::move(n.error()));
    return *n > 0;
  }

  // The row as a Task. Columns are read in the stored order; times are converted after every column
  // was read (signed_at at once) and the JSON texts parsed last, so a broken row reports its first
  // unreadable column.
  static constexpr std::array<store::rows::Step, 23> kReadSteps = [] {
    using store::rows::fetch;
    using store::rows::finish;
    return std::array<store::rows::Step, 23>{
        "task_id", "channel_id", "description", "status", "priority", fetch("created_at"), fetch("updated_at"),
        "parent_task_id", fetch("context_json"), fetch("outcome_json"), "retry_count", "signed_by", "signature",
        "signed_at", "updated_info_available", "updated_info_content", "agent_occurrence_id", fetch("images_json"),
        finish("created_at"), finish("updated_at"), finish("context_json"), finish("outcome_json"),
        finish("images_json")};
  }();

  static Result<Task, TableStoreError> decode(SqliteRow& row) {
    return store::rows::sqlite_decode<kTaskRow, kReadSteps>(row);
  }

  // One listed row appended to the page as its decoded Task would be written, by the description's
  // page writer instead of decoding the Task and writing it (task_to_json); bench_tasks prints both,
  // sqlite "task_list" beside "task_list as Task records then written".
  static Result<void, TableStoreError> append_row_json(SqliteRow& row, row_json::Listed& listed) {
    return store::rows::sqlite_append_row<kTaskRow, kReadSteps>(row, listed, "list_tasks row writer (SQLite)");
  }
};

static_assert(store::rows::lists_columns(kTaskRow.columns, TASK_COLUMNS), "the select list is the described columns");

#undef TASK_COLUMNS

template class Store<engine::SqliteDialect>;

}  // namespace quarn::tasks
