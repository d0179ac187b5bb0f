// The deferral-report store on SQLite: statements, binders and the row decoder. Times are stored
// as RFC 3339 text in UTC with six fraction digits and "Z", so text order is time order; the
// package as its compact JSON text.
#include <string>

#include "deferral_reports/bodies.hpp"
#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/named_columns.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/table_rows.hpp"

namespace quarn::deferral_reports {
namespace {

using store::SqliteRow;
namespace domain = errors::domain;

#define DEFERRAL_COLUMNS "message_id, task_id, thought_id, package, created_at, resolved_at, resolution_notes"

}  // namespace

template <>
struct DeferralSql<engine::SqliteDialect> : store::rows::SqliteTable<domain::kDeferralReports> {
  static constexpr std::string_view kOpRecordBegin = "record_deferral begin";
  static constexpr std::string_view kOpRecordCommit = "record_deferral commit";
  static constexpr std::string_view kOpGet = "get_deferral query";
  static constexpr std::string_view kOpResolve = "resolve_deferral exec";
  static constexpr std::string_view kOpList = "list_active_deferrals query";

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

  // Every column is read first, in the stored order; the package and the times are converted
  // after, so a broken row reports its first unreadable column.
  static Result<DeferralReport, TableStoreError> decode(SqliteRow& row) {
    const store::SqliteNamedColumns c(row, domain::kDeferralReports);
    DeferralReport r;
    auto message_id = c.text("message_id");
    if (!message_id) return fail(std::move(message_id.error()));
    auto task_id = c.text("task_id");
    if (!task_id) return fail(std::move(task_id.error()));
    auto thought_id = c.text("thought_id");
    if (!thought_id) return fail(std::move(thought_id.error()));
    auto package = c.opt_text("package");
    if (!package) return fail(std::move(package.error()));
    auto created_at = c.text("created_at");
    if (!created_at) return fail(std::move(created_at.error()));
    auto resolved_at = c.opt_text("resolved_at");
    if (!resolved_at) return fail(std::move(resolved_at.error()));
    auto notes = c.opt_text("resolution_notes");
    if (!notes) return fail(std::move(notes.error()));
    auto package_value = decode_json_column_opt(domain::kDeferralReports, opt_view(*package));
    if (!package_value) return fail(std::move(package_value.error()));
    auto created = parse_sqlite_datetime(domain::kDeferralReports, *created_at);
    if (!created) return fail(std::move(created.error()));
    auto resolved = parse_sqlite_datetime_opt(domain::kDeferralReports, opt_view(*resolved_at));
    if (!resolved) return fail(std::move(resolved.error()));
    r.message_id = std::move(*message_id);
    r.task_id = std::move(*task_id);
    r.thought_id = std::move(*thought_id);
    r.package = std::move(*package_value);
    r.created_at = json::Timestamp::from_sys_micros(*created);
    if (*resolved) r.resolved_at = json::RelaxedTimestamp(json::Timestamp::from_sys_micros(**resolved));
    r.resolution_notes = std::move(*notes);
    return r;
  }
};

#undef DEFERRAL_COLUMNS

template class Store<engine::SqliteDialect>;

}  // namespace quarn::deferral_reports
