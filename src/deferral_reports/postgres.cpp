// The deferral-report store on PostgreSQL: statements, binders and the row decoder. The ids are
// declared COLLATE "C", so the listing's tie-break is bytewise as on SQLite; the package is a json
// column, which keeps the exact text (1.50 stays 1.50).
#include <string>

#include "deferral_reports/bodies.hpp"
#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/postgres/named_columns.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/table_rows.hpp"

namespace quarn::deferral_reports {
namespace {

namespace domain = errors::domain;
namespace pg = store::pg;

#define DEFERRAL_COLUMNS "message_id, task_id, thought_id, package, created_at, resolved_at, resolution_notes"

}  // namespace

template <>
struct DeferralSql<engine::PostgresDialect> : store::rows::PgTable<domain::kDeferralReports> {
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

  static Result<DeferralReport, TableStoreError> decode(const pg::PgRow& row) {
    const pg::PgNamedColumns c(row, domain::kDeferralReports);
    DeferralReport r;
    auto message_id = c.text("message_id");
    if (!message_id) return fail(std::move(message_id.error()));
    auto task_id = c.text("task_id");
    if (!task_id) return fail(std::move(task_id.error()));
    auto thought_id = c.text("thought_id");
    if (!thought_id) return fail(std::move(thought_id.error()));
    auto package = c.opt_json("package");
    if (!package) return fail(std::move(package.error()));
    auto created_at = c.time("created_at");
    if (!created_at) return fail(std::move(created_at.error()));
    auto resolved_at = c.opt_time("resolved_at");
    if (!resolved_at) return fail(std::move(resolved_at.error()));
    auto notes = c.opt_text("resolution_notes");
    if (!notes) return fail(std::move(notes.error()));
    r.message_id = std::move(*message_id);
    r.task_id = std::move(*task_id);
    r.thought_id = std::move(*thought_id);
    r.package = std::move(*package);
    r.created_at = *created_at;
    if (*resolved_at) r.resolved_at = json::RelaxedTimestamp(**resolved_at);
    r.resolution_notes = std::move(*notes);
    return r;
  }
};

#undef DEFERRAL_COLUMNS

template class Store<engine::PostgresDialect>;

}  // namespace quarn::deferral_reports
