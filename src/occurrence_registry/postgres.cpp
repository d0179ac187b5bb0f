// The occurrence registry on PostgreSQL: times are timestamptz bound from the host clock;
// metadata is a json column holding the value's compact text, so it reads back as on SQLite.
#include <array>
#include <string>

#include "occurrence_registry/bodies.hpp"
#include "store/common/error_map.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/table_rows.hpp"
#include "occurrence_registry/columns.hpp"

namespace quarn::occurrence_registry {
namespace {

namespace pg = store::pg;

}  // namespace

// Names the same six columns as the select list. Times and metadata need one entry each here,
// whereas the SQLite list splits them into two steps.
constexpr std::array<std::string_view, 6> kReadOrder = {"occurrence_id", "identity",   "registered_at",
                                                        "last_heartbeat", "expires_at", "metadata"};

// The shared bodies find `open`, `decode` and the binders through this specialisation and its
// bases. It must be complete before the explicit instantiation at the end of the file.
template <>
struct OccurrenceSql<engine::PostgresDialect> : store::rows::PgTable<errors::domain::kOccurrence>,
                                                store::rows::PgRowsOf<kOccurrenceRow, kReadOrder> {
  static constexpr std::string_view kOpRegister = "register_occurrence";
  static constexpr std::string_view kOpHeartbeat = "heartbeat_occurrence";
  static constexpr std::string_view kOpList = "list_live_occurrences";
  static constexpr std::string_view kOpDeregister = "deregister_occurrence";

  // Parameters bind by position, in the order `upsert` passes them; $3 and $4 both receive the
  // call's single clock reading. The conflict clause makes create and overwrite one statement, so
  // no separate lookup is needed.
  static constexpr std::string_view kSqlRegister =
      "INSERT INTO quarnvorn.occurrence_registry (" OCCURRENCE_COLUMNS ") VALUES ($1, $2, $3, $4, $5, $6) "
      "ON CONFLICT (occurrence_id) DO UPDATE SET identity = EXCLUDED.identity, registered_at = EXCLUDED.registered_at, "
      "last_heartbeat = EXCLUDED.last_heartbeat, expires_at = EXCLUDED.expires_at, metadata = EXCLUDED.metadata";
  // Has no condition on expires_at, which is how an expired row comes back to life. An unknown id
  // updates zero rows, and `heartbeat` turns that count into false.
  static constexpr std::string_view kSqlHeartbeat =
      "UPDATE quarnvorn.occurrence_registry SET last_heartbeat = $2, expires_at = $3 WHERE occurrence_id = $1";
  // The comparison is strict: a row expiring exactly at $2 is no longer live.
  static constexpr std::string_view kSqlLive =
      "SELECT " OCCURRENCE_COLUMNS
      " FROM quarnvorn.occurrence_registry WHERE identity = $1 AND expires_at > $2 ORDER BY occurrence_id";
  static constexpr std::string_view kSqlDeregister =
      "DELETE FROM quarnvorn.occurrence_registry WHERE occurrence_id = $1";

  static pg::PgParam time(UtcTime t) { return pg::timestamptz(t); }
};

// Adding a column to only one of the two lists stops the build instead of shifting values between
// fields at run time.
static_assert(store::rows::lists_columns(kOccurrenceRow.columns, OCCURRENCE_COLUMNS),
              "the select list is the described columns");

#undef OCCURRENCE_COLUMNS

template class Store<engine::PostgresDialect>;

}  // namespace quarn::occurrence_registry
