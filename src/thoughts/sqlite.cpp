// The thought store on SQLite: statements, binders and the row decoder. Times are RFC 3339 text in
// UTC with six fraction digits and "Z", so text order is time order; JSON as compact text.
#include <string>

#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/sqlite/session.hpp"
#include "thoughts/bodies.hpp"
#include "thoughts/dialects.hpp"

namespace quarn::thoughts {
namespace {

using errors::TableStoreError;
using store::SqliteError;
using store::SqliteRow;
namespace domain = errors::domain;

#define THOUGHT_COLUMNS                                                                                      \
  "thought_id, source_task_id, channel_id, thought_type, status, created_at, updated_at, round_number, "     \
  "content, context_json, thought_depth, ponder_notes_json, parent_thought_id, final_action_json, "          \
  "agent_occurrence_id"
#define THOUGHT_COLUMNS_T                                                                                    \
  "t.thought_id, t.source_task_id, t.channel_id, t.thought_type, t.status, t.created_at, t.updated_at, "     \
  "t.round_number, t.content, t.context_json, t.thought_depth, t.ponder_notes_json, t.parent_thought_id, "   \
  "t.final_action_json, t.agent_occurrence_id"

TableStoreError map_failure(const store::SqliteFailure& f) {
  return map_sqlite_error_by_text(domain::kThoughts, f.op, f.cause);
}

TableStoreError column_failure(std::string_view column, const SqliteError& e) {
  return column_decode_error(domain::kThoughts, column, e.message);
}

json::Timestamp from_utc(UtcTime t) { return json::Timestamp::from_sys_micros(t); }

}  // namespace

struct SqliteThoughts {
  using Backend = store::SqliteBackend;
  using Session = store::SqliteSession<TableStoreError>;
  using Params = std::vector<store::SqlValue>;

  static constexpr std::string_view kOpUpsertBegin = "upsert_thought begin";
  static constexpr std::string_view kOpUpsertInsert = "upsert_thought insert";
  static constexpr std::string_view kOpUpsertCommit = "upsert_thought commit";
  static constexpr std::string_view kOpGet = "get_thought query";
  static constexpr std::string_view kOpDelete = "delete_thought exec";
  static constexpr std::string_view kOpUpdateStatus = "update_thought_status exec";
  static constexpr std::string_view kOpList = "list_thoughts query";
  static constexpr std::string_view kOpDescendants = "get_descendants row";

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
  static constexpr std::string_view kNoCondition = "1=1";

  static Result<Session, TableStoreError> open(Backend& b, std::string_view op) {
    return Session::lock(b, op, &map_failure);
  }

  static std::string time(json::Timestamp t) { return format_sqlite_time(t.to_sys_micros()); }
  static std::optional<std::string_view> json(const std::optional<std::string>& text) { return opt_view(text); }
  static store::SqlValue value(std::string_view s) { return std::string(s); }
  static store::SqlValue value(json::Timestamp t) { return time(t); }
  static store::SqlValue value(std::int64_t n) { return n; }
  static std::string placeholder(std::size_t n) { return "?" + std::to_string(n); }

  template <class F>
  static auto upsert_scope(Session& s, F&& fn) {
    return s.transaction(kOpUpsertBegin, kOpUpsertCommit, std::forward<F>(fn));
  }

  // The texts first (status parsed at once), then the rest; times and JSON converted last.
  static Result<Thought, TableStoreError> decode(SqliteRow& row) {
    Thought t;
#define READ(var, expr, column) \
  auto var = (expr);            \
  if (!var) return fail(column_failure(column, var.error()))
    READ(thought_id, row.text(0), "thought_id");
    READ(source_task_id, row.text(1), "source_task_id");
    READ(channel_id, row.opt_text(2), "channel_id");
    READ(thought_type, row.text(3), "thought_type");
    READ(status_text, row.text(4), "status");
    auto status = parse_thought_status(*status_text);
    if (!status) return fail(TableStoreError::backend(domain::kThoughts, "unknown status: " + *status_text));
    READ(created_at, row.text(5), "created_at");
    READ(updated_at, row.text(6), "updated_at");
    READ(round_number, row.i32(7), "round_number");
    READ(content, row.text(8), "content");
    READ(context_json, row.opt_text(9), "context_json");
    READ(thought_depth, row.i32(10), "thought_depth");
    READ(ponder_json, row.opt_text(11), "ponder_notes_json");
    READ(parent, row.opt_text(12), "parent_thought_id");
    READ(final_json, row.opt_text(13), "final_action_json");
    READ(occurrence, row.text(14), "agent_occurrence_id");
#undef READ
    auto created = parse_sqlite_datetime(domain::kThoughts, *created_at);
    if (!created) return fail(std::move(created.error()));
    auto updated = parse_sqlite_datetime(domain::kThoughts, *updated_at);
    if (!updated) return fail(std::move(updated.error()));
    auto context = decode_json_column_opt(domain::kThoughts, opt_view(*context_json));
    if (!context) return fail(std::move(context.error()));
    auto ponder = decode_json_column_opt(domain::kThoughts, opt_view(*ponder_json));
    if (!ponder) return fail(std::move(ponder.error()));
    auto final_action = decode_json_column_opt(domain::kThoughts, opt_view(*final_json));
    if (!final_action) return fail(std::move(final_action.error()));
    t.thought_id = std::move(*thought_id);
    t.source_task_id = std::move(*source_task_id);
    t.channel_id = std::move(*channel_id);
    t.thought_type = std::move(*thought_type);
    t.status = *status;
    t.created_at = from_utc(*created);
    t.updated_at = from_utc(*updated);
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

QUARN_THOUGHT_BODIES(store::SqliteBackend, SqliteThoughts)

}  // namespace quarn::thoughts
