// Maintenance and retention: the vacuum, the archive of expired rows of four modules, the
// retention policies (one per governed table) and the run that applies them, and the umbrella that
// vacuums and archives. Nothing here runs by itself: each operation is one caller's call, and no
// transaction spans one; every statement commits on its own.
//
// `Store<Dialect>` holds every operation: each member checks its arguments before it touches
// storage, then runs its body over the dialect's statements (bodies.hpp, instantiated in
// sqlite.cpp and postgres.cpp). Callers run a member on the engine's backend through
// engine::with_store<maintenance::Store>.
//
// Errors are TableStoreError of the domain "maintenance": invalid argument for refused input,
// backend for every database failure (the message the failing step's context, ": " and the
// database's text).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/table_store.hpp"
#include "json/time.hpp"
#include "maintenance/reports.hpp"
#include "util/result.hpp"

namespace quarn::maintenance {

using errors::TableStoreError;

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // "VACUUM ANALYZE" on PostgreSQL, "VACUUM; ANALYZE;" on SQLite, for the whole database.
  Result<VacuumReport, TableStoreError> vacuum();

  // Deletes the expired rows of the telemetry metrics, the secrets access log, the closed incidents
  // and the expired federation keys, in that order; none: each module's default window. A
  // federation key that another row still refers to stays (it would fail the module's whole
  // statement), and a window reaching before year 0000 deletes nothing.
  Result<ArchiveReport, TableStoreError> archive(std::optional<std::uint64_t> window_seconds);

  // Vacuum, then the archive with the default windows.
  Result<MaintenanceReport, TableStoreError> maintain();

  Result<std::optional<RetentionPolicy>, TableStoreError> get_policy(std::string_view table_name);

  // Every stored policy, by table_name (bytewise).
  Result<std::vector<RetentionPolicyRow>, TableStoreError> policies();

  // Creates or replaces the policy of `table_name`. Refused before any write: a name that breaks
  // the identifier rule, a table of the database's catalogs, an engine table retention may not
  // delete from (rules.hpp: key material, secrets, sequences, locks, chains, signatures and
  // witnesses, the policies themselves, the migration history; every engine table is classified),
  // a table whose DELETE would run a trigger or rule
  // that is not the engine's own, change an engine table's rows through a foreign key, or reach a
  // table that shares an inheritance tree with an engine table, on the table itself or on any table
  // its DELETE reaches through foreign keys that delete or update rows (bodies.hpp, reach_refusal), a column
  // that holds no instant (by its type; on an engine table, a column the engine writes no instant
  // to), an integer above 2^63-1. A caller's own table beside the engine's is allowed. A table or
  // column the database does not have is stored without a refusal (the run leaves it unswept).
  Result<void, TableStoreError> put_policy(std::string_view table_name, std::uint64_t min_keep_secs,
                                           std::string_view time_column,
                                           std::optional<std::uint64_t> pressure_trigger_bytes,
                                           std::optional<std::uint64_t> pressure_target_bytes,
                                           std::uint64_t interval_secs);

  // Applies every stored policy once, at `now`: a flat policy deletes the rows of its table older
  // than now - min_keep_secs, a pressure-gated one only when the database is at least its trigger.
  // A stored policy with a bad identifier is left out; one that set_retention would refuse today (a
  // table retention may not delete from, one whose DELETE reaches further, a table or column that
  // has gone, a column that holds no instant) is reported unswept, whatever the policy table says.
  // On PostgreSQL the DELETE names the table with ONLY: rows of tables inheriting from it stay.
  Result<std::vector<RetentionReport>, TableStoreError> run(json::Timestamp now);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::maintenance
