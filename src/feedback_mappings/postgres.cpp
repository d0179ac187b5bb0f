// The feedback-mapping store on PostgreSQL: statements, binders and the row decoder. Ids are
// declared COLLATE "C", so the listings' tie-break is bytewise as on SQLite.
#include <string>

#include "feedback_mappings/bodies.hpp"
#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/postgres/named_columns.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/table_rows.hpp"

namespace quarn::feedback_mappings {
namespace {

namespace domain = errors::domain;
namespace pg = store::pg;

#define FEEDBACK_COLUMNS "feedback_id, source_message_id, target_thought_id, feedback_type, created_at"

}  // namespace

template <>
struct FeedbackSql<engine::PostgresDialect> : store::rows::PgTable<domain::kFeedbackMappings> {
  static constexpr std::string_view kOpRecordBegin = "begin tx";
  static constexpr std::string_view kOpList = "list_feedback";
  static constexpr std::string_view kOpListForThought = "list_feedback_for_thought";

  static constexpr std::string_view kSqlClaim =
      "INSERT INTO quarnvorn.feedback_mappings (" FEEDBACK_COLUMNS
      ") VALUES ($1, $2, $3, $4, $5) ON CONFLICT (feedback_id) DO NOTHING";
  static constexpr std::string_view kSqlGet =
      "SELECT " FEEDBACK_COLUMNS " FROM quarnvorn.feedback_mappings WHERE feedback_id = $1";
  static constexpr std::string_view kSqlListForThought =
      "SELECT " FEEDBACK_COLUMNS
      " FROM quarnvorn.feedback_mappings WHERE target_thought_id = $1 ORDER BY created_at DESC, feedback_id DESC "
      "LIMIT $2";
  static constexpr std::string_view kListHead = FEEDBACK_COLUMNS " FROM quarnvorn.feedback_mappings";

  static Result<FeedbackMapping, TableStoreError> decode(const pg::PgRow& row) {
    const pg::PgNamedColumns c(row, domain::kFeedbackMappings);
    FeedbackMapping m;
    auto id = c.text("feedback_id");
    if (!id) return fail(std::move(id.error()));
    auto source = c.opt_text("source_message_id");
    if (!source) return fail(std::move(source.error()));
    auto thought = c.opt_text("target_thought_id");
    if (!thought) return fail(std::move(thought.error()));
    auto type = c.opt_text("feedback_type");
    if (!type) return fail(std::move(type.error()));
    auto created = c.time("created_at");
    if (!created) return fail(std::move(created.error()));
    m.feedback_id = std::move(*id);
    m.source_message_id = std::move(*source);
    m.target_thought_id = std::move(*thought);
    m.feedback_type = std::move(*type);
    m.created_at = *created;
    return m;
  }
};

#undef FEEDBACK_COLUMNS

template class Store<engine::PostgresDialect>;

}  // namespace quarn::feedback_mappings
