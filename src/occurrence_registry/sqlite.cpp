// The occurrence registry on SQLite: times are "YYYY-MM-DDTHH:MM:SS.ffffffZ" text, so the live
// listing's text comparison is time order; metadata is the value's compact JSON text.
#include <array>
#include <string>

#include "occurrence_registry/bodies.hpp"
#include "store/common/error_map.hpp"
#include "store/sqlite/session.hpp"
#include "store/sqlite/table_rows.hpp"
#include "occurrence_registry/columns.hpp"

namespace quarn::occurrence_registry {
namespace {

}  // namespace

// Every column read as text first, then the three times, then the metadata.
constexpr std::array<store::rows::Step, 10> kReadSteps = [] {
  using store::rows::fetch;
  using store::rows::finish;
  // Ten steps for six columns: the two plain texts take one step each, while the three times and
  // the metadata take a fetch and a later finish, so 2 + 4 + 4. Adding a time or JSON column means
  // two more entries and a larger array size in both places.
  return std::array<store::rows::Step, 10>{
      "occurrence_id",         "identity",           fetch("registered_at"), fetch("last_heartbeat"),
      fetch("expires_at"),     fetch("metadata"),    finish("registered_at"), finish("last_heartbeat"),
      finish("expires_at"),    finish("metadata")};
}();

// Supplies the same member names as the PostgreSQL specialisation, since the shared bodies are
// written against those names. It has to stand before the instantiation below.
template <>
struct OccurrenceSql<engine::SqliteDialect>
    : store::rows::SqliteTable<errors::domain::kOccurrence, store::rows::SqliteMapping::ByCode>,
      store::rows::SqliteRowsOf<kOccurrenceRow, kReadSteps> {
  static constexpr std::string_view kOpRegister = "register_occurrence";
  static constexpr std::string_view kOpHeartbeat = "heartbeat_occurrence";
  // Listing has separate names for prepare, query and row, so a failure tells which stage it came
  // from. `live` opens its session under the first of them.
  static constexpr store::StepNames kOpList{"list_live_occurrences prepare", "list_live_occurrences query",
                                            "list_live_occurrences row", true};
  static constexpr std::string_view kOpDeregister = "deregister_occurrence";

  // A repeated registration also replaces registered_at, so that column holds the latest
  // registration and not the first.
  static constexpr std::string_view kSqlRegister =
      "INSERT INTO quarnvorn_occurrence_registry (" OCCURRENCE_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT (occurrence_id) DO UPDATE SET identity = excluded.identity, registered_at = excluded.registered_at, "
      "last_heartbeat = excluded.last_heartbeat, expires_at = excluded.expires_at, metadata = excluded.metadata";
  // Identity, registered_at and metadata are left as they were; only a new registration changes
  // them.
  static constexpr std::string_view kSqlHeartbeat =
      "UPDATE quarnvorn_occurrence_registry SET last_heartbeat = ?2, expires_at = ?3 WHERE occurrence_id = ?1";
  // ?2 must be bound through `time`, because expires_at is compared as text and both sides need
  // the same layout.
  static constexpr std::string_view kSqlLive =
      "SELECT " OCCURRENCE_COLUMNS
      " FROM quarnvorn_occurrence_registry WHERE identity = ?1 AND expires_at > ?2 ORDER BY occurrence_id";
  static constexpr std::string_view kSqlDeregister =
      "DELETE FROM quarnvorn_occurrence_registry WHERE occurrence_id = ?1";

  // The fixed six fraction digits matter for ordering: "00.5Z" would sort after "00.500000Z", as
  // "Z" is greater than "0", although both name the same instant.
  static std::string time(UtcTime t) { return format_sqlite_time(t); }
};

// Ties the select list to the row description that `decode` relies on, at compile time.
static_assert(store::rows::lists_columns(kOccurrenceRow.columns, OCCURRENCE_COLUMNS),
              "the select list is the described columns");

#undef OCCURRENCE_COLUMNS

template class Store<engine::SqliteDialect>;

}  // namespace quarn::occurrence_registry
