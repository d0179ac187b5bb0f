// The deferral-report store on PostgreSQL: statements, binders and the row decoder. The ids are
// declared COLLATE "C", so the listing's tie-break is bytewise as on SQLite; the package is a json
// column, which keeps the exact text (1.50 stays 1.50).
#include <array>
#include <string>

#include "deferral_reports/bodies.hpp"
#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/table_rows.hpp"
#include "deferral_reports/columns.hpp"

namespace quarn::deferral_reports {
namespace {

namespace domain = errors::domain;
namespace pg = store::pg;

}  // namespace

// The columns in the stored order.
constexpr std::array<std::string_view, 7> kReadOrder = {
    "message_id", "task_id", "thought_id", "package", "created_at", "resolved_at", "resolution_notes"};

template <>
struct DeferralSql<engine::PostgresDialect> : store::rows::PgTable<domain::kDeferralReports>,
                                              store::rows::PgRowsOf<kDeferralRow, kReadOrder> {
  static constexpr std::string_view kOpRecordBegin = "begin tx";
  // The foreign keys are deferred: a missing task or thought is refused here.
  static constexpr std::string_view kOpRecordCommit = "record_deferral commit";
  static constexpr std::string_view kOpGet = "get_deferral";
  static constexpr std::string_view kOpResolve = "resolve_deferral";
  static constexpr std::string_view kOpList = "list_active_deferrals";

  static constexpr std::string_view kSqlClaim =
      "INSERT INTO quarnvorn.deferral_reports (" DEFERRAL_COLUMNS
      ") VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (message_id) DO NOTHING";
  static constexpr std::string_view kSqlGet =
      "SELECT " DEFERRAL_COLUMNS " FROM quarnvorn.deferral_reports WHERE message_id = $1";
  static constexpr std::string_view kSqlResolve =
      "UPDATE quarnvorn.deferral_reports SET resolved_at = $1, resolution_notes = $2 WHERE message_id = $3";
  static constexpr std::string_view kListHead = DEFERRAL_COLUMNS " FROM quarnvorn.deferral_reports";

  using PgTable::time;
  static pg::PgParam time(const std::optional<json::RelaxedTimestamp>& t) { return t ? time(*t) : pg::null(); }
};

static_assert(store::rows::lists_columns(kDeferralRow.columns, DEFERRAL_COLUMNS),
              "the select list is the described columns");

#undef DEFERRAL_COLUMNS

template class Store<engine::PostgresDialect>;

}  // namespace quarn::deferral_reports
