// The correlation store on SQLite: statements, binders and the row decoder. Times are stored as
// RFC 3339 text in UTC with six fraction digits and "Z", so text order is time order; the JSON
// payloads as compact text; metric_value as an 8-byte float.
#include <array>
#include <string>

#include "correlations/bodies.hpp"
#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/table_rows.hpp"
#include "correlations/columns.hpp"

namespace quarn::correlations {
namespace {

using errors::TableStoreError;
using store::SqliteRow;
namespace domain = errors::domain;

}  // namespace

// The row as a Correlation. Columns are read in the stored order, each vocabulary word tested as
// it is read; then the JSON texts and times are converted, so a broken row reports its first
// unreadable column.
constexpr std::array<store::rows::Step, 26> kReadSteps = [] {
  using store::rows::fetch;
  using store::rows::finish;
  return std::array<store::rows::Step, 26>{
      "correlation_id", "service_type", "handler_name", "action_type", fetch("request_data"),
      fetch("response_data"), "status", fetch("created_at"), fetch("updated_at"), "correlation_type",
      fetch("timestamp"), "metric_name", "metric_value", "log_level", "trace_id", "span_id", "parent_span_id",
      fetch("tags"), "retention_policy", "agent_occurrence_id", finish("request_data"), finish("response_data"),
      finish("created_at"), finish("updated_at"), finish("timestamp"), finish("tags")};
}();

template <>
struct CorrelationSql<engine::SqliteDialect> : store::rows::SqliteTable<errors::domain::kCorrelations>,
                                               store::rows::SqliteRowsOf<kCorrelationRow, kReadSteps> {
  static constexpr std::string_view kOpRecordBegin = "record_correlation begin";
  static constexpr std::string_view kOpRecord = "record_correlation insert";
  static constexpr std::string_view kOpRecordCommit = "record_correlation commit";
  static constexpr std::string_view kOpGet = "get_correlation query";
  static constexpr std::string_view kOpUpdateStatus = "update_correlation_status exec";
  static constexpr store::StepNames kOpQuery{"query_correlations prepare", "query_correlations query",
                                             "query_correlations row", true};

  static constexpr std::string_view kSqlRecord =
      "INSERT INTO quarnvorn_service_correlations (" CORRELATION_COLUMNS
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20) "
      "ON CONFLICT(correlation_id) DO NOTHING";
  static constexpr std::string_view kSqlGet =
      "SELECT " CORRELATION_COLUMNS " FROM quarnvorn_service_correlations WHERE correlation_id = ?1";
  static constexpr std::string_view kSqlUpdateStatus =
      "UPDATE quarnvorn_service_correlations SET status = ?1, updated_at = ?2, "
      "response_data = COALESCE(?3, response_data) WHERE correlation_id = ?4";
  static constexpr std::string_view kListHead = CORRELATION_COLUMNS " FROM quarnvorn_service_correlations";

  template <class F>
  static auto record_scope(Session& s, F&& fn) {
    return s.transaction(kOpRecordBegin, kOpRecordCommit, std::forward<F>(fn));
  }
};

static_assert(store::rows::lists_columns(kCorrelationRow.columns, CORRELATION_COLUMNS),
              "the select list is the described columns");

#undef CORRELATION_COLUMNS

template class Store<engine::SqliteDialect>;

}  // namespace quarn::correlations
