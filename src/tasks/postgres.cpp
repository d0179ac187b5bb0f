// The task store on PostgreSQL: statements, binders and the row decoder. Task ids are declared
// COLLATE "C", so ordering and keyset comparisons are bytewise as on SQLite.
#include <string>

#include "json/reader.hpp"
#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/postgres/session.hpp"
#include "tasks/bodies.hpp"
#include "tasks/dialects.hpp"

namespace quarn::tasks {
namespace {

using errors::TableStoreError;
using store::pg::PgError;
using store::pg::PgRow;
namespace domain = errors::domain;
namespace pg = store::pg;

#define TASK_COLUMNS                                                                                            \
  "task_id, channel_id, description, status, priority, created_at, updated_at, parent_task_id, context_json, " \
  "outcome_json, retry_count, signed_by, signature, signed_at, updated_info_available, updated_info_content, " \
  "agent_occurrence_id, images_json"

TableStoreError map_failure(const pg::PgFailure& f) { return map_pg_error(domain::kTasks, f.op, f.cause); }

TableStoreError column_failure(std::string_view column, std::string_view text) {
  return column_decode_error(domain::kTasks, column, text);
}

json::Timestamp from_pg(pg::Timestamp t) { return json::Timestamp::from_sys_micros(t); }

Result<std::optional<json::Value>, TableStoreError> json_column(const PgRow& row, int index, std::string_view column) {
  return pg_json_column(domain::kTasks, row, index, column);
}

}  // namespace

struct PgTasks {
  using Backend = pg::PostgresBackend;
  using Session = pg::PgSession<TableStoreError>;
  using Params = std::vector<pg::PgParam>;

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
      "ON CONFLICT (task_id) DO NOTHING RETURNING task_id";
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
  static constexpr std::string_view kNoCondition = "TRUE";

  static Result<Session, TableStoreError> open(Backend& b, std::string_view) {
    return Session::checkout(b, &map_failure, "pool");
  }

  static pg::PgParam time(json::Timestamp t) { return pg::timestamptz(t.to_sys_micros()); }
  static pg::PgParam time(const std::optional<json::Timestamp>& t) { return t ? time(*t) : pg::null(); }
  static pg::PgParam json(const std::optional<std::string>& text) { return text ? pg::jsonb(*text) : pg::null(); }

  static pg::PgParam value(std::string_view s) { return pg::text(s); }
  static pg::PgParam value(json::Timestamp t) { return time(t); }
  static pg::PgParam value(std::int64_t n) { return pg::int8(n); }
  static std::string placeholder(std::size_t n) { return "$" + std::to_string(n); }

  // No transaction: the write is one statement, and a failed statement would abort a transaction
  // before the correlation holder could be read.
  template <class F>
  static auto upsert_scope(Session& s, F&& fn) {
    return fn(s);
  }

  template <class... A>
  static Result<bodies::Inserted, TableStoreError> try_insert(Session& s, std::string_view op, std::string_view sql,
                                                              const A&... values) {
    const std::array<pg::PgParam, sizeof...(A)> params{pg::param(values)...};
    auto row = s.conn().query_opt(sql, pg::Params(params.data(), params.size()));
    if (!row) {
      const PgError& e = row.error();
      if (e.is(kPgUniqueViolation) && e.constraint == "tasks_correlation_id_unique") {
        return bodies::Inserted{std::nullopt, e.display};
      }
      return fail(s.failure(op, e));
    }
    if (!*row) return fail(s.failure(op, PgError::row_count()));
    auto task = decode(**row);
    if (!task) return fail(std::move(task.error()));
    return bodies::Inserted{std::move(*task), {}};
  }

  template <class... A>
  static Result<bool, TableStoreError> claim_insert(Session& s, std::string_view op, std::string_view sql,
                                                    const A&... values) {
    auto key = s.one(op, sql, [](const PgRow&) { return true; }, values...);
    if (!key) return fail(std::move(key.error()));
    return key->has_value();
  }

  // One listed row appended to the page as its decoded Task would be written, without building it:
  // texts as views into the result, jsonb texts written in the compact form (the status first,
  // then the other columns in the stored order, as decode reads them).
  static Result<void, TableStoreError> append_row_json(const PgRow& row, bodies::ListedJson& listed) {
    using View = std::string_view;
    using OptView = std::optional<std::string_view>;
#define READ(var, expr, column)                                             \
  auto var = (expr);                                                        \
  if (!var) return fail(column_failure(column, var.error().display))
    READ(status_text, row.get<View>(3), "status");
    auto status = parse_status(*status_text);
    if (!status) return fail(TableStoreError::backend(domain::kTasks, "unknown status: " + std::string(*status_text)));
    READ(task_id, row.get<View>(0), "task_id");
    READ(channel_id, row.get<View>(1), "channel_id");
    READ(description, row.get<View>(2), "description");
    READ(priority, row.i32(4), "priority");
    READ(created_at, row.timestamp(5), "created_at");
    READ(updated_at, row.timestamp(6), "updated_at");
    READ(parent_task_id, row.get<OptView>(7), "parent_task_id");
    READ(context, row.get<std::optional<pg::JsonView>>(8), "context_json");
    READ(outcome, row.get<std::optional<pg::JsonView>>(9), "outcome_json");
    READ(retry_count, row.i32(10), "retry_count");
    READ(signed_by, row.get<OptView>(11), "signed_by");
    READ(signature, row.get<OptView>(12), "signature");
    READ(signed_at, row.opt_timestamp(13), "signed_at");
    READ(info_available, row.boolean(14), "updated_info_available");
    READ(info_content, row.get<OptView>(15), "updated_info_content");
    READ(occurrence, row.get<View>(16), "agent_occurrence_id");
    READ(images, row.get<std::optional<pg::JsonView>>(17), "images_json");
#undef READ
    const auto json_text = [](const std::optional<pg::JsonView>& j) -> OptView {
      if (!j) return std::nullopt;
      return View(j->text);
    };
    TaskRowView v;
    v.task_id = *task_id;
    v.channel_id = *channel_id;
    v.description = *description;
    v.status = *status;
    v.priority = *priority;
    v.created_at = from_pg(*created_at);
    v.updated_at = from_pg(*updated_at);
    v.parent_task_id = *parent_task_id;
    v.context_json = json_text(*context);
    v.outcome_json = json_text(*outcome);
    v.retry_count = *retry_count;
    v.signed_by = *signed_by;
    v.signature = *signature;
    if (*signed_at) v.signed_at = from_pg(**signed_at);
    v.updated_info_available = *info_available;
    v.updated_info_content = *info_content;
    v.agent_occurrence_id = *occurrence;
    v.images_json = json_text(*images);
    return row_json::add_row(listed, v.updated_at, v.task_id,
                             [&](std::string& out) { return append_task_row_json(out, v); });
  }

  // The status first, then the other columns in the stored order.
  static Result<Task, TableStoreError> decode(const PgRow& row) {
    Task t;
#define READ(var, expr, column)                                             \
  auto var = (expr);                                                        \
  if (!var) return fail(column_failure(column, var.error().display))
    READ(status_text, row.text(3), "status");
    auto status = parse_status(*status_text);
    if (!status) return fail(TableStoreError::backend(domain::kTasks, "unknown status: " + *status_text));
    READ(task_id, row.text(0), "task_id");
    READ(channel_id, row.text(1), "channel_id");
    READ(description, row.text(2), "description");
    READ(priority, row.i32(4), "priority");
    READ(created_at, row.timestamp(5), "created_at");
    READ(updated_at, row.timestamp(6), "updated_at");
    READ(parent_task_id, row.opt_text(7), "parent_task_id");
    auto context = json_column(row, 8, "context_json");
    if (!context) return fail(std::move(context.error()));
    auto outcome = json_column(row, 9, "outcome_json");
    if (!outcome) return fail(std::move(outcome.error()));
    READ(retry_count, row.i32(10), "retry_count");
    READ(signed_by, row.opt_text(11), "signed_by");
    READ(signature, row.opt_text(12), "signature");
    READ(signed_at, row.opt_timestamp(13), "signed_at");
    READ(info_available, row.boolean(14), "updated_info_available");
    READ(info_content, row.opt_text(15), "updated_info_content");
    READ(occurrence, row.text(16), "agent_occurrence_id");
#undef READ
    auto images = json_column(row, 17, "images_json");
    if (!images) return fail(std::move(images.error()));
    t.task_id = std::move(*task_id);
    t.channel_id = std::move(*channel_id);
    t.description = std::move(*description);
    t.status = *status;
    t.priority = *priority;
    t.created_at = from_pg(*created_at);
    t.updated_at = from_pg(*updated_at);
    t.parent_task_id = std::move(*parent_task_id);
    t.context = std::move(*context);
    t.outcome = std::move(*outcome);
    t.retry_count = *retry_count;
    t.signed_by = std::move(*signed_by);
    t.signature = std::move(*signature);
    if (*signed_at) t.signed_at = from_pg(**signed_at);
    t.updated_info_available = *info_available;
    t.updated_info_content = std::move(*info_content);
    t.agent_occurrence_id = std::move(*occurrence);
    t.images = std::move(*images);
    return t;
  }
};

#undef TASK_COLUMNS

namespace postgres_body {

Result<TaskUpsertOutcome, TableStoreError> upsert_task(pg::PostgresBackend& b, const Task& t,
                                                       const bodies::EncodedJson& j,
                                                       std::optional<std::string_view> correlation_id) {
  return bodies::upsert<PgTasks>(b, t, j, correlation_id);
}
Result<TaskClaim, TableStoreError> try_claim_shared_task(pg::PostgresBackend& b, const Task& t,
                                                         const bodies::EncodedJson& j) {
  return bodies::claim<PgTasks>(b, t, j);
}
Result<bool, TableStoreError> update_task_status(pg::PostgresBackend& b, std::string_view task_id, TaskStatus status,
                                                 json::Timestamp now, const std::optional<std::string>& outcome) {
  return bodies::update_status<PgTasks>(b, task_id, status, now, outcome);
}
Result<std::optional<Task>, TableStoreError> get_task(pg::PostgresBackend& b, std::string_view task_id) {
  return bodies::get<PgTasks>(b, task_id);
}
Result<bool, TableStoreError> delete_task(pg::PostgresBackend& b, std::string_view task_id) {
  return bodies::remove<PgTasks>(b, task_id);
}
Result<std::vector<Task>, TableStoreError> list_tasks(pg::PostgresBackend& b, const TaskFilter& f,
                                                      const std::optional<TaskCursor>& cursor, std::int64_t limit) {
  return bodies::list<PgTasks>(b, f, cursor, limit);
}
Result<bodies::ListedJson, TableStoreError> list_tasks_json(pg::PostgresBackend& b, const TaskFilter& f,
                                                           const std::optional<TaskCursor>& cursor,
                                                           std::int64_t limit) {
  return bodies::list_json<PgTasks>(b, f, cursor, limit);
}

}  // namespace postgres_body
}  // namespace quarn::tasks
