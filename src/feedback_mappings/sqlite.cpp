// The feedback-mapping store on SQLite: statements, binders and the row decoder. created_at is
// stored as RFC 3339 text in UTC with six fraction digits and "Z", so text order is time order.
#include <array>
#include <string>

#include "feedback_mappings/bodies.hpp"
#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/table_rows.hpp"
#include "feedback_mappings/columns.hpp"

namespace quarn::feedback_mappings {
namespace {

using store::SqliteRow;
namespace domain = errors::domain;

}  // namespace

// The texts, then the time.
constexpr std::array<store::rows::Step, 5> kReadSteps = {"feedback_id", "source_message_id",
                                                         "target_thought_id", "feedback_type", "created_at"};

template <>
struct FeedbackSql<engine::SqliteDialect>
    : store::rows::SqliteTable<domain::kFeedbackMappings, store::rows::SqliteMapping::ByCode>,
      store::rows::SqliteRowsOf<kFeedbackRow, kReadSteps> {
  static constexpr std::string_view kOpRecordBegin = "record_feedback begin";
  static constexpr store::StepNames kOpList{"list_feedback prepare", "list_feedback query", "list_feedback row", true};
  static constexpr store::StepNames kOpListForThought{"list_feedback_for_thought prepare",
                                                      "list_feedback_for_thought query",
                                                      "list_feedback_for_thought row", true};

  // Only a feedback_id clash is skipped: a foreign key failure is reported.
  static constexpr std::string_view kSqlClaim =
      "INSERT INTO quarnvorn_feedback_mappings (" FEEDBACK_COLUMNS
      ") VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(feedback_id) DO NOTHING";
  static constexpr std::string_view kSqlGet =
      "SELECT " FEEDBACK_COLUMNS " FROM quarnvorn_feedback_mappings WHERE feedback_id = ?1";
  // The unary plus keeps the limit a run-time value, so the statement is prepared once.
  static constexpr std::string_view kSqlListForThought =
      "SELECT " FEEDBACK_COLUMNS
      " FROM quarnvorn_feedback_mappings WHERE target_thought_id = ?1 ORDER BY created_at DESC, feedback_id DESC "
      "LIMIT +?2";
  static constexpr std::string_view kListHead = FEEDBACK_COLUMNS " FROM quarnvorn_feedback_mappings";
};

static_assert(store::rows::lists_columns(kFeedbackRow.columns, FEEDBACK_COLUMNS),
              "the select list is the described columns");

#undef FEEDBACK_COLUMNS

template class Store<engine::SqliteDialect>;

}  // namespace quarn::feedback_mappings
