// The thought store on PostgreSQL: statements, binders and the row decoder. Thought ids are
// declared COLLATE "C", so ordering and keyset comparisons are bytewise as on SQLite.
#include <array>
#include <string>

#include "json/reader.hpp"
#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/common/row_json.hpp"
#include "store/postgres/session.hpp"
#include "thoughts/bodies.hpp"

namespace quarn::thoughts {
namespace {

using errors::TableStoreError;
using store::pg::PgRow;
namespace domain = errors::domain;
namespace pg = store::pg;

#define THOUGHT_COLUMNS                                                                                      \
  "thought_id, source_task_id, channel_id, thought_type, status, created_at, updated_at, round_number, "     \
  "content, context_json, thought_depth, ponder_notes_json, parent_thought_id, final_action_json, "          \
  "agent_occurrence_id"
#define THOUGHT_COLUMNS_T                                                                                    \
  "t.thought_id, t.source_task_id, t.channel_id, t.thought_type, t.status, t.created_at, t.updated_at, "     \
  "t.round_number, t.content, t.context_json, t.thought_depth, t.ponder_notes_json, t.parent_thought_id, "   \
  "t.final_action_json, t.agent_occurrence_id"

TableStoreError map_failure(const pg::PgFailure& f) { return map_pg_error(domain::kThoughts, f.op, f.cause); }

TableStoreError column_failure(std::string_view column, std::string_view text) {
  return column_decode_error(domain::kThoughts, column, text);
}

json::Timestamp from_pg(pg::Timestamp t) { return json::Timestamp::from_sys_micros(t); }

Result<std::optional<json::Value>, TableStoreError> json_column(const PgRow& row, int index, std::string_view column) {
  return pg_json_column(domain::kThoughts, row, index, column);
}

}  // namespace

template <>
struct ThoughtSql<engine::PostgresDialect> {
  using Backend = pg::PostgresBackend;
  using Session = pg::PgSession<TableStoreError>;
  using Params = std::vector<pg::PgParam>;

  static constexpr std::string_view kOpUpsertBegin = "upsert_thought";
  static constexpr std::string_view kOpUpsertInsert = "upsert_thought";
  static constexpr std::string_view kOpGet = "get_thought";
  static constexpr std::string_view kOpDelete = "delete_thought";
  static constexpr std::string_view kOpUpdateStatus = "update_thought_status";
  static constexpr std::string_view kOpList = "list_thoughts";
  static constexpr std::string_view kOpDescendants = "get_descendants";

  static constexpr std::string_view kSqlUpsert =
      "INSERT INTO quarnvorn.thoughts (" THOUGHT_COLUMNS
      ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) ON CONFLICT (thought_id) DO UPDATE "
      "SET created_at = EXCLUDED.created_at, source_task_id = EXCLUDED.source_task_id, "
      "channel_id = EXCLUDED.channel_id, thought_type = EXCLUDED.thought_type, status = EXCLUDED.status, "
      "updated_at = EXCLUDED.updated_at, round_number = EXCLUDED.round_number, content = EXCLUDED.content, "
      "context_json = EXCLUDED.context_json, thought_depth = EXCLUDED.thought_depth, "
      "ponder_notes_json = EXCLUDED.ponder_notes_json, parent_thought_id = EXCLUDED.parent_thought_id, "
      "final_action_json = EXCLUDED.final_action_json, agent_occurrence_id = EXCLUDED.agent_occurrence_id";
  static constexpr std::string_view kSqlGet =
      "SELECT " THOUGHT_COLUMNS " FROM quarnvorn.thoughts WHERE thought_id = $1";
  static constexpr std::string_view kSqlDelete = "DELETE FROM quarnvorn.thoughts WHERE thought_id = $1";
  static constexpr std::string_view kSqlUpdateStatus =
      "UPDATE quarnvorn.thoughts SET status = $1, updated_at = $2, final_action_json = COALESCE($3, final_action_json) "
      "WHERE thought_id = $4";
  // The walk collects ids with UNION, so a thought reached again adds nothing and a loop of parent
  // links ends; the rows are joined afterwards.
  static constexpr std::string_view kSqlDescendants =
      "WITH RECURSIVE descendants(thought_id) AS ( SELECT thought_id FROM quarnvorn.thoughts WHERE thought_id = $1 "
      "UNION SELECT c.thought_id FROM quarnvorn.thoughts c JOIN descendants d ON c.parent_thought_id = d.thought_id ) "
      "SELECT " THOUGHT_COLUMNS_T " FROM quarnvorn.thoughts t JOIN descendants d ON t.thought_id = d.thought_id "
      "ORDER BY t.thought_depth ASC, t.thought_id ASC";
  static constexpr std::string_view kListHead = THOUGHT_COLUMNS " FROM quarnvorn.thoughts";
  static constexpr std::string_view kNoCondition = "TRUE";

  static Result<Session, TableStoreError> open(Backend& b, std::string_view) {
    return Session::checkout(b, &map_failure, "pool");
  }

  static pg::PgParam time(json::Timestamp t) { return pg::timestamptz(t.to_sys_micros()); }
  static pg::PgParam json(const std::optional<std::string>& text) { return text ? pg::jsonb(*text) : pg::null(); }
  static pg::PgParam value(std::string_view s) { return pg::text(s); }
  static pg::PgParam value(json::Timestamp t) { return time(t); }
  static pg::PgParam value(std::int64_t n) { return pg::int8(n); }
  static std::string placeholder(std::size_t n) { return "$" + std::to_string(n); }

  // One statement, its own transaction (the deferred keys are tested when it ends).
  template <class F>
  static auto upsert_scope(Session& s, F&& fn) {
    return fn(s);
  }

  // One row appended to a JSON array as its decoded Thought would be written, without building it:
  // texts as views into the result, jsonb texts written in the compact form (columns read in
  // decode's order).
  static Result<void, TableStoreError> append_row_json(const PgRow& row, row_json::Listed& listed) {
    using View = std::string_view;
    using OptView = std::optional<std::string_view>;
#define READ(var, expr, column) \
  auto var = (expr);            \
  if (!var) return fail(column_failure(column, var.error().display))
    READ(status_text, row.get<View>(4), "status");
    auto status = parse_thought_status(*status_text);
    if (!status) {
      return fail(TableStoreError::backend(domain::kThoughts, "unknown status: " + std::string(*status_text)));
    }
    READ(thought_type, row.get<View>(3), "thought_type");
    READ(thought_id, row.get<View>(0), "thought_id");
    READ(source_task_id, row.get<View>(1), "source_task_id");
    READ(channel_id, row.get<OptView>(2), "channel_id");
    READ(created_at, row.timestamp(5), "created_at");
    READ(updated_at, row.timestamp(6), "updated_at");
    READ(round_number, row.i32(7), "round_number");
    READ(content, row.get<View>(8), "content");
    READ(context, row.opt_json(9), "context_json");
    READ(thought_depth, row.i32(10), "thought_depth");
    READ(ponder, row.opt_json(11), "ponder_notes_json");
    READ(parent, row.get<OptView>(12), "parent_thought_id");
    READ(final_action, row.opt_json(13), "final_action_json");
    READ(occurrence, row.get<View>(14), "agent_occurrence_id");
#undef READ
    const auto json_text = [](const std::optional<pg::Json>& j) -> OptView {
      if (!j) return std::nullopt;
      return View(j->text);
    };
    ThoughtRowView v;
    v.thought_id = *thought_id;
    v.source_task_id = *source_task_id;
    v.channel_id = *channel_id;
    v.thought_type = *thought_type;
    v.status = *status;
    v.created_at = from_pg(*created_at);
    v.updated_at = from_pg(*updated_at);
    v.round_number = *round_number;
    v.content = *content;
    v.context_json = json_text(*context);
    v.thought_depth = *thought_depth;
    v.ponder_notes_json = json_text(*ponder);
    v.parent_thought_id = *parent;
    v.final_action_json = json_text(*final_action);
    v.agent_occurrence_id = *occurrence;
    return row_json::add_row(listed, v.updated_at, v.thought_id,
                             [&](std::string& out) { return append_thought_row_json(out, v); });
  }

  // The status and thought_type first, then the other columns in the stored order.
  static Result<Thought, TableStoreError> decode(const PgRow& row) {
    Thought t;
#define READ(var, expr, column) \
  auto var = (expr);            \
  if (!var) return fail(column_failure(column, var.error().display))
    READ(status_text, row.text(4), "status");
    auto status = parse_thought_status(*status_text);
    if (!status) return fail(TableStoreError::backend(domain::kThoughts, "unknown status: " + *status_text));
    READ(thought_type, row.text(3), "thought_type");
    READ(thought_id, row.text(0), "thought_id");
    READ(source_task_id, row.text(1), "source_task_id");
    READ(channel_id, row.opt_text(2), "channel_id");
    READ(created_at, row.timestamp(5), "created_at");
    READ(updated_at, row.timestamp(6), "updated_at");
    READ(round_number, row.i32(7), "round_number");
    READ(content, row.text(8), "content");
    auto context = json_column(row, 9, "context_json");
    if (!context) return fail(std::move(context.error()));
    READ(thought_depth, row.i32(10), "thought_depth");
    auto ponder = json_column(row, 11, "ponder_notes_json");
    if (!ponder) return fail(std::move(ponder.error()));
    READ(parent, row.opt_text(12), "parent_thought_id");
    auto final_action = json_column(row, 13, "final_action_json");
    if (!final_action) return fail(std::move(final_action.error()));
    READ(occurrence, row.text(14), "agent_occurrence_id");
#undef READ
    t.thought_id = std::move(*thought_id);
    t.source_task_id = std::move(*source_task_id);
    t.channel_id = std::move(*channel_id);
    t.thought_type = std::move(*thought_type);
    t.status = *status;
    t.created_at = from_pg(*created_at);
    t.updated_at = from_pg(*updated_at);
    t.round_number = *round_number;
    t.content = std::move(*content);
    t.context = std::move(*context);
    t.thought_depth = *thought_depth;
    t.ponder_notes = std::move(*ponder);
    t.parent_thought_id = std::move(*parent);
    t.final_action = std::move(*final_action);
    t.agent_occurrence_id = std::move(*occurrence);
    return t;
  }
};

#undef THOUGHT_COLUMNS
#undef THOUGHT_COLUMNS_T

template class Store<engine::PostgresDialect>;

}  // namespace quarn::thoughts
