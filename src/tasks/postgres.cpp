// The task store on PostgreSQL: statements, binders and the row decoder. Task ids are declared
// COLLATE "C", so ordering and keyset comparisons are bytewise as on SQLite.
#include <string>

#include "json/reader.hpp"
#include "json/reparse.hpp"
#include "json/writer.hpp"
#include "store/common/row_json.hpp"
#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/postgres/session.hpp"
#include "tasks/bodies.hpp"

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

template <>
struct TaskSql<engine::PostgresDialect> {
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
  // straight from the result when its columns have the types the store declares and the row holds
  // no value those columns' readers refuse, else read column by column as decode reads them (which
  // also gives a broken row its failure).
  static Result<void, TableStoreError> append_row_json(const PgRow& row, row_json::ListedText& listed) {
    if (listed.columns_checked == 0) listed.columns_checked = has_stored_types(row, listed.column_types) ? 1 : 2;
    if (listed.columns_checked == 1) {
      const std::size_t mark = listed.items().size();
      if (listed.count > 0) listed.items().put(',');
      json::Timestamp updated_at;
      std::string_view task_id;
      if (append_result_row(row, listed, updated_at, task_id)) {
        ++listed.count;
        listed.last_updated_at = updated_at;
        listed.last_id.assign(task_id);
        return {};
      }
      listed.items().truncate(mark);
    }
    return append_read_row(row, listed);
  }

  // Whether the result's columns have the types the table declares (checked once per result).
  static bool has_stored_types(const PgRow& row, std::uint32_t (&types)[24]) {
    if (row.column_count() != 18) return false;
    for (int c = 0; c < 18; ++c) {
      const pg::Oid type = row.column_type(c);
      types[c] = type;
      bool ok = false;
      switch (c) {
        case 4: case 10: ok = pg::FromPg<std::int32_t>::accepts(type); break;
        case 5: case 6: case 13: ok = pg::FromPg<pg::Timestamp>::accepts(type); break;
        case 8: case 9: case 17: ok = pg::FromPg<pg::JsonView>::accepts(type); break;
        case 14: ok = pg::FromPg<bool>::accepts(type); break;
        default: ok = pg::FromPg<std::string_view>::accepts(type); break;
      }
      if (!ok) return false;
    }
    return true;
  }

  // The row written as append_task_row_json writes it, each column's bytes taken once and decoded
  // by the readers decode uses. False, after writing any part of the row, for a NULL in a column
  // that holds none, a value a reader refuses, an unknown status or a JSON text that does not
  // parse; the caller then discards what was written and reads the row as decode does.
  static bool append_result_row(const PgRow& row, row_json::ListedText& listed, json::Timestamp& updated_at,
                                std::string_view& task_id) {
    namespace rj = row_json;
    json::TextBuffer& out = listed.items();
    PgRow::Raw cells[18];
    for (int c = 0; c < 18; ++c) cells[c] = row.raw(c);
    for (int c : {0, 1, 2, 3, 4, 5, 6, 10, 14, 16}) {
      if (cells[c].data == nullptr) return false;
    }
    const auto text = [&cells](int c) {
      return std::string_view(cells[c].data, static_cast<std::size_t>(cells[c].length));
    };
    const auto type = [&listed](int c) { return static_cast<pg::Oid>(listed.column_types[c]); };
    const auto status = parse_status(text(3));
    if (!status) return false;
    auto priority = pg::FromPg<std::int32_t>::decode(type(4), cells[4].data, cells[4].length);
    auto retry_count = pg::FromPg<std::int32_t>::decode(type(10), cells[10].data, cells[10].length);
    auto info_available = pg::FromPg<bool>::decode(type(14), cells[14].data, cells[14].length);
    auto created_at = pg::FromPg<pg::Timestamp>::decode(type(5), cells[5].data, cells[5].length);
    auto updated = pg::FromPg<pg::Timestamp>::decode(type(6), cells[6].data, cells[6].length);
    if (!priority || !retry_count || !info_available || !created_at || !updated) return false;
    std::optional<json::Timestamp> signed_at;
    if (cells[13].data != nullptr) {
      auto at = pg::FromPg<pg::Timestamp>::decode(type(13), cells[13].data, cells[13].length);
      if (!at) return false;
      signed_at = from_pg(*at);
    }
    updated_at = from_pg(*updated);
    task_id = text(0);
    // Room for the row's names, numbers and plain texts at once.
    std::size_t bound = 768;
    for (const PgRow::Raw& cell : cells) bound += static_cast<std::size_t>(cell.length);
    rj::RowCursor w(out, bound);
    std::string scratch;
    const auto json_member = [&](std::string_view name, int c) {
      if (cells[c].data == nullptr) return true;
      auto j = pg::FromPg<pg::JsonView>::decode(type(c), cells[c].data, cells[c].length);
      if (!j) return false;
      w.member_name(name);
      if (w.stored_json(j->text)) return true;
      // jsonb keeps an object's keys shorter ones first: parsed and written again, as
      // row_json::json_member does (a text that does not parse takes the column-by-column read).
      auto v = decode_json_column(domain::kTasks, j->text);
      if (!v) return false;
      scratch.clear();
      json::write_value(scratch, *v);
      w.buffer().put(scratch);
      w.resume();
      return true;
    };
    const auto text_member = [&](std::string_view name, int c) {
      if (cells[c].data == nullptr) return;
      w.member_name(name);
      w.string_value(text(c));
    };
    const auto time_member = [&](std::string_view name, json::Timestamp t) {
      listed.time_writer.member(w.buffer(), name, t);
      w.resume();
    };
    const auto finish = [&w](bool ok) {
      w.finish();
      return ok;
    };
    w.literal(R"({"task_id":)");
    w.string_value(task_id);
    w.literal(R"(,"channel_id":)");
    w.string_value(text(1));
    w.literal(R"(,"description":)");
    w.string_value(text(2));
    // A known status word is its own JSON string: the words need no escape.
    w.literal(R"(,"status":")");
    w.bytes(as_sql_str(*status));
    w.literal(R"(","priority":)");
    w.int_value(*priority);
    time_member("created_at", from_pg(*created_at));
    time_member("updated_at", updated_at);
    text_member("parent_task_id", 7);
    if (!json_member("context", 8) || !json_member("outcome", 9)) return finish(false);
    w.literal(R"(,"retry_count":)");
    w.int_value(*retry_count);
    text_member("signed_by", 11);
    text_member("signature", 12);
    if (signed_at) time_member("signed_at", *signed_at);
    if (*info_available) {
      w.literal(R"(,"updated_info_available":true)");
    } else {
      w.literal(R"(,"updated_info_available":false)");
    }
    text_member("updated_info_content", 15);
    w.literal(R"(,"agent_occurrence_id":)");
    w.string_value(text(16));
    if (!json_member("images", 17)) return finish(false);
    w.put('}');
    return finish(true);
  }

  // The row read column by column as decode reads it (the status first, then the other columns in
  // the stored order), its failures decode's.
  static Result<void, TableStoreError> append_read_row(const PgRow& row, row_json::ListedText& listed) {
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
                             [&](json::TextBuffer& out) { return append_task_row_json(out, v); });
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

template class Store<engine::PostgresDialect>;

}  // namespace quarn::tasks
