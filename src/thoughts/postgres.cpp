// The thought store on PostgreSQL: statements, binders and the row decoder. Thought ids are
// declared COLLATE "C", so ordering and keyset comparisons are bytewise as on SQLite.
#include <array>
#include <string>

#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/common/row_json.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/table_rows.hpp"
#include "thoughts/bodies.hpp"
#include "thoughts/columns.hpp"

namespace quarn::thoughts {
namespace {

using errors::TableStoreError;
using store::pg::PgRow;
namespace domain = errors::domain;
namespace pg = store::pg;

}  // namespace

// The row as a Thought: the status and thought_type first, then the other columns in the stored
// order.
constexpr std::array<std::string_view, 15> kReadOrder = {
    "status", "thought_type", "thought_id", "source_task_id", "channel_id", "created_at", "updated_at",
    "round_number", "content", "context_json", "thought_depth", "ponder_notes_json", "parent_thought_id",
    "final_action_json", "agent_occurrence_id"};

template <>
struct ThoughtSql<engine::PostgresDialect> : store::rows::PgTable<domain::kThoughts>,
                                             store::rows::PgRowsOf<kThoughtRow, kReadOrder> {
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

  static pg::PgParam json(const std::optional<std::string>& text) { return text ? pg::jsonb(*text) : pg::null(); }

  // One statement, its own transaction (the deferred keys are tested when it ends).
  template <class F>
  static auto upsert_scope(Session& s, F&& fn) {
    return fn(s);
  }
};

static_assert(store::rows::lists_columns(kThoughtRow.columns, THOUGHT_COLUMNS),
              "the select list is the described columns");
static_assert(store::rows::lists_columns(kThoughtRow.columns, THOUGHT_COLUMNS_T, "t."),
              "the walk's select list is the described columns");

#undef THOUGHT_COLUMNS
#undef THOUGHT_COLUMNS_T

template class Store<engine::PostgresDialect>;

}  // namespace quarn::thoughts
