// The feedback-mapping store on PostgreSQL: statements, binders and the row decoder. Ids are
// declared COLLATE "C", so the listings' tie-break is bytewise as on SQLite.
#include <array>
#include <string>

#include "feedback_mappings/bodies.hpp"
#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/table_rows.hpp"
#include "feedback_mappings/columns.hpp"

namespace quarn::feedback_mappings {
namespace {

namespace domain = errors::domain;
namespace pg = store::pg;

}  // namespace

// The columns in the stored order.
constexpr std::array<std::string_view, 5> kReadOrder = {"feedback_id", "source_message_id",
                                                        "target_thought_id", "feedback_type", "created_at"};

// Gives Store's shared bodies their PostgreSQL half: the statement texts here, with table and row
// handling from the two bases. It has to come before the explicit instantiation that ends the
// file.
template <>
struct FeedbackSql<engine::PostgresDialect> : store::rows::PgTable<domain::kFeedbackMappings>,
                                              store::rows::PgRowsOf<kFeedbackRow, kReadOrder> {
  static constexpr std::string_view kOpRecordBegin = "begin tx";
  static constexpr std::string_view kOpList = "list_feedback";
  static constexpr std::string_view kOpListForThought = "list_feedback_for_thought";

  // A repeated feedback_id inserts no row and raises no error, while other constraint failures
  // still surface. The five placeholders follow the order of FEEDBACK_COLUMNS.
  static constexpr std::string_view kSqlClaim =
      "INSERT INTO quarnvorn.feedback_mappings (" FEEDBACK_COLUMNS
      ") VALUES ($1, $2, $3, $4, $5) ON CONFLICT (feedback_id) DO NOTHING";
  static constexpr std::string_view kSqlGet =
      "SELECT " FEEDBACK_COLUMNS " FROM quarnvorn.feedback_mappings WHERE feedback_id = $1";
  // feedback_id is the key, so the tie-break makes the order total: of two rows with one
  // created_at, ids "a" and "b", "b" comes first.
  static constexpr std::string_view kSqlListForThought =
      "SELECT " FEEDBACK_COLUMNS
      " FROM quarnvorn.feedback_mappings WHERE target_thought_id = $1 ORDER BY created_at DESC, feedback_id DESC "
      "LIMIT $2";
  // Holds no SELECT keyword and no WHERE, so the statement built from it has to supply both.
  static constexpr std::string_view kListHead = FEEDBACK_COLUMNS " FROM quarnvorn.feedback_mappings";
};

// Must stay above the #undef, as it compares the macro's text with the described columns.
static_assert(store::rows::lists_columns(kFeedbackRow.columns, FEEDBACK_COLUMNS),
              "the select list is the described columns");

#undef FEEDBACK_COLUMNS

template class Store<engine::PostgresDialect>;

}  // namespace quarn::feedback_mappings
