// The thought store on SQLite: statements, binders and the row decoder. Times are RFC 3339 text in
// UTC with six fraction digits and "Z", so text order is time order; JSON as compact text.
#include <string>

#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/common/row_json.hpp"
#include "store/sqlite/session.hpp"
#include "thoughts/bodies.hpp"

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

}  // namespace

template <>
struct ThoughtSql<engine::SqliteDialect> {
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

  // Columns are read in the stored order, texts kept as views into the row (the status parsed at
  // once), the times converted after every column was read, so a broken row reports its first
  // unreadable column. Both the decoder and the listing's JSON writer read rows through this.
  static Result<ThoughtRowView, TableStoreError> read_view(SqliteRow& row) {
    ThoughtRowView v;
    const auto opt_text = [&](int column) -> Result<std::optional<std::string_view>, SqliteError> {
      if (row.is_null(column)) return std::optional<std::string_view>{};
      auto text = row.text_view(column);
      if (!text) return fail(std::move(text.error()));
      return std::optional<std::string_view>(*text);
    };
#define READ(var, expr, column) \
  auto var = (expr);            \
  if (!var) return fail(column_failure(column, var.error()))
    READ(thought_id, row.text_view(0), "thought_id");
    READ(source_task_id, row.text_view(1), "source_task_id");
    READ(channel_id, opt_text(2), "channel_id");
    READ(thought_type, row.text_view(3), "thought_type");
    READ(status_text, row.text_view(4), "status");
    auto status = parse_thought_status(*status_text);
    if (!status) {
      return fail(TableStoreError::backend(domain::kThoughts, "unknown status: " + std::string(*status_text)));
    }
    READ(created_at, row.text_view(5), "created_at");
    READ(updated_at, row.text_view(6), "updated_at");
    READ(round_number, row.i32(7), "round_number");
    READ(content, row.text_view(8), "content");
    READ(context_json, opt_text(9), "context_json");
    READ(thought_depth, row.i32(10), "thought_depth");
    READ(ponder_json, opt_text(11), "ponder_notes_json");
    READ(parent, opt_text(12), "parent_thought_id");
    READ(final_json, opt_text(13), "final_action_json");
    READ(occurrence, row.text_view(14), "agent_occurrence_id");
#undef READ
    if (auto ok = row_json::read_time(domain::kThoughts, *created_at, v.created_at, v.created_at_text); !ok) {
      return fail(std::move(ok.error()));
    }
    if (auto ok = row_json::read_time(domain::kThoughts, *updated_at, v.updated_at, v.updated_at_text); !ok) {
      return fail(std::move(ok.error()));
    }
    v.thought_id = *thought_id;
    v.source_task_id = *source_task_id;
    v.channel_id = *channel_id;
    v.thought_type = *thought_type;
    v.status = *status;
    v.round_number = *round_number;
    v.content = *content;
    v.context_json = *context_json;
    v.thought_depth = *thought_depth;
    v.ponder_notes_json = *ponder_json;
    v.parent_thought_id = *parent;
    v.final_action_json = *final_json;
    v.agent_occurrence_id = *occurrence;
    return v;
  }

  // One row appended to a JSON array as its decoded Thought would be written, without building it.
  static Result<void, TableStoreError> append_row_json(SqliteRow& row, row_json::Listed& listed) {
    auto v = read_view(row);
    if (!v) return fail(std::move(v.error()));
    return row_json::add_row(listed, v->updated_at, v->thought_id,
                             [&](std::string& out) { return append_thought_row_json(out, *v); });
  }

  // The row as a Thought: its JSON texts parsed after the columns were read.
  static Result<Thought, TableStoreError> decode(SqliteRow& row) {
    auto v = read_view(row);
    if (!v) return fail(std::move(v.error()));
    auto context = decode_json_column_opt(domain::kThoughts, v->context_json);
    if (!context) return fail(std::move(context.error()));
    auto ponder = decode_json_column_opt(domain::kThoughts, v->ponder_notes_json);
    if (!ponder) return fail(std::move(ponder.error()));
    auto final_action = decode_json_column_opt(domain::kThoughts, v->final_action_json);
    if (!final_action) return fail(std::move(final_action.error()));
    Thought t;
    t.thought_id = std::string(v->thought_id);
    t.source_task_id = std::string(v->source_task_id);
    if (v->channel_id) t.channel_id = std::string(*v->channel_id);
    t.thought_type = std::string(v->thought_type);
    t.status = v->status;
    t.created_at = v->created_at;
    t.updated_at = v->updated_at;
    t.round_number = v->round_number;
    t.content = std::string(v->content);
    t.context = std::move(*context);
    t.thought_depth = v->thought_depth;
    t.ponder_notes = std::move(*ponder);
    if (v->parent_thought_id) t.parent_thought_id = std::string(*v->parent_thought_id);
    t.final_action = std::move(*final_action);
    t.agent_occurrence_id = std::string(v->agent_occurrence_id);
    return t;
  }
};

#undef THOUGHT_COLUMNS
#undef THOUGHT_COLUMNS_T

template class Store<engine::SqliteDialect>;

}  // namespace quarn::thoughts
