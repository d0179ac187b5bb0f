// The correlation store on PostgreSQL: statements, binders and the row decoder. Correlation ids
// are declared COLLATE "C", so ordering and keyset comparisons are bytewise as on SQLite; the JSON
// payloads are json columns, which keep the record's text; metric_value is double precision, the
// record's 64-bit float.
#include <array>
#include <string>

#include "correlations/bodies.hpp"
#include "store/common/columns.hpp"
#include "store/common/error_map.hpp"
#include "store/common/row_json.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/table_rows.hpp"
#include "correlations/columns.hpp"

namespace quarn::correlations {
namespace {

using errors::TableStoreError;
using store::pg::PgRow;
namespace domain = errors::domain;
namespace pg = store::pg;

}  // namespace

// The row as a Correlation: the three vocabulary words first, then metric_value, then the other
// columns in the stored order.
constexpr std::array<std::string_view, 20> kReadOrder = {
    "status", "correlation_type", "retention_policy", "metric_value", "correlation_id", "service_type",
    "handler_name", "action_type", "request_data", "response_data", "created_at", "updated_at", "timestamp",
    "metric_name", "log_level", "trace_id", "span_id", "parent_span_id", "tags", "agent_occurrence_id"};

template <>
struct CorrelationSql<engine::PostgresDialect> : store::rows::PgTable<errors::domain::kCorrelations>,
                                                 store::rows::PgRowsOf<kCorrelationRow, kReadOrder> {
  static constexpr std::string_view kOpRecordBegin = "record_correlation";
  static constexpr std::string_view kOpRecord = "record_correlation";
  static constexpr std::string_view kOpGet = "get_correlation";
  static constexpr std::string_view kOpUpdateStatus = "update_correlation_status";
  static constexpr std::string_view kOpQuery = "query_correlations";

  static constexpr std::string_view kSqlRecord =
      "INSERT INTO quarnvorn.service_correlations (" CORRELATION_COLUMNS
      ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20) "
      "ON CONFLICT (correlation_id) DO NOTHING";
  static constexpr std::string_view kSqlGet =
      "SELECT " CORRELATION_COLUMNS " FROM quarnvorn.service_correlations WHERE correlation_id = $1";
  static constexpr std::string_view kSqlUpdateStatus =
      "UPDATE quarnvorn.service_correlations SET status = $1, updated_at = $2, "
      "response_data = COALESCE($3, response_data) WHERE correlation_id = $4";
  static constexpr std::string_view kListHead = CORRELATION_COLUMNS " FROM quarnvorn.service_correlations";

  // One statement in autocommit.
  template <class F>
  static auto record_scope(Session& s, F&& fn) {
    return fn(s);
  }
};

static_assert(store::rows::lists_columns(kCorrelationRow.columns, CORRELATION_COLUMNS),
              "the select list is the described columns");

#undef CORRELATION_COLUMNS

template class Store<engine::PostgresDialect>;

}  // namespace quarn::correlations
