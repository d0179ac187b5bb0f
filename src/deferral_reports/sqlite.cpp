// The deferral-report store on SQLite: statements, binders and the row decoder. Times are stored
// as RFC 3339 text in UTC with six fraction digits and "Z", so text order is time order; the
// package as its compact JSON text.
#include <array>
#include <string>

#include "deferral_reports/bodies.hpp"
#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/table_rows.hpp"
#include "deferral_reports/columns.hpp"

namespace quarn::deferral_reports {
namespace {

using store::SqliteRow;
namespace domain = errors::domain;

}  // namespace

// Every column is read first, in the stored order; the package and the times are converted
// after, so a broken row reports its first unreadable column.
constexpr std::array<store::rows::Step, 10> kReadSteps = [] {
  using store::rows::fetch;
  using store::rows::finish;
  return std::array<store::rows::Step, 10>{
      "message_id",         "task_id",           "thought_id",         fetch("package"),
      fetch("created_at"),  fetch("resolved_at"), "resolution_notes",  finish("package"),
      finish("created_at"), finish("resolved_at")};
}();

template <>
struct DeferralSql<engine::SqliteDialect> : store::rows::SqliteTable<domain::kDeferralReports>,
                                            store::rows::SqliteRowsOf<kDeferralRow, kReadSteps> {
  static constexpr std::string_view kOpRecordBegin = "record_deferral begin";
  static constexpr std::string_view kOpRecordCommit = "record_deferral commit";
  static constexpr std::string_view kOpGet = "get_deferral query";
  static constexpr std::string_view kOpResolve = "resolve_deferral exec";
  static constexpr store::StepNames kOpList{"list_active_deferrals prepare", "list_active_deferrals query",
                                            "list_active_deferrals row", true};

  // Only a message_id clash is skipped: a foreign key or NOT NULL failure is reported.
  static constexpr std::string_view kSqlClaim =
      "INSERT INTO quarnvorn_deferral_reports (" DEFERRAL_COLUMNS
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(message_id) DO NOTHING";
  static constexpr std::string_view kSqlGet =
      "SELECT " DEFERRAL_COLUMNS " FROM quarnvorn_deferral_reports WHERE message_id = ?1";
  static constexpr std::string_view kSqlResolve =
      "UPDATE quarnvorn_deferral_reports SET resolved_at = ?1, resolution_notes = ?2 WHERE message_id = ?3";
  static constexpr std::string_view kListHead = DEFERRAL_COLUMNS " FROM quarnvorn_deferral_reports";

  using SqliteTable::time;
  static std::optional<std::string> time(const std::optional<json::RelaxedTimestamp>& t) {
    if (!t) return std::nullopt;
    return time(*t);
  }
};

static_assert(store::rows::lists_columns(kDeferralRow.columns, DEFERRAL_COLUMNS),
              "the select list is the described columns");

#undef DEFERRAL_COLUMNS

template class Store<engine::SqliteDialect>;

}  // namespace quarn::deferral_reports
