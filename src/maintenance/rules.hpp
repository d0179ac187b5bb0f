// The rules of maintenance and retention that need no storage: the identifier rule of a policy's
// names, the classification of the engine's tables for retention, the references that keep a
// federation key, and the archive's windows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/table_store.hpp"
#include "json/time.hpp"
#include "util/result.hpp"

namespace quarn::maintenance {

// The identifier rule: one or two dot-separated parts, each [a-z_][a-z0-9_]*.
Result<void, errors::TableStoreError> validate_sql_identifier(std::string_view text);

// What the database says of a name: the table it reaches (its bare name and schema), or none.
struct ResolvedTable {
  std::string schema;  // "main" on SQLite
  std::string name;
  bool partitioned = false;  // PostgreSQL: its rows are those of its partitions
};

// What retention may do with a table. Plain records (trace events, telemetry, tickets, tasks,
// incidents, ...) may be deleted by age; everything else of the engine is protected: deleting it
// breaks chain and signature verification, revives revoked keys and tokens, hands a sequence
// number out twice, gives a lock two holders, loses key material or makes migrations run again.
// The database's own catalogs are never retention's.
enum class TableRetention { Allowed, Protected, Catalog };

// One table of the engine under its two names, and whether retention may delete from it. Every
// table the migrations create is listed; a table of an engine namespace that is not listed is
// protected, and a table outside them is the caller's own.
struct EngineTable {
  std::string_view sqlite;    // in the engine's file
  std::string_view postgres;  // schema-qualified; empty for a table only SQLite has
  TableRetention retention;   // Allowed or Protected
};

// SQLite: `name` is a table of the engine's file (schema "main"); PostgreSQL: `schema`.`name`.
TableRetention sqlite_table_retention(std::string_view name);
TableRetention postgres_table_retention(std::string_view schema, std::string_view name);

// Whether a table is the engine's (listed, or in an engine namespace) or the database's own
// catalog, rather than a caller's.
bool sqlite_engine_table(std::string_view name);
bool postgres_engine_table(std::string_view schema, std::string_view name);

// The columns in which the engine writes instants, for each table retention may delete from (by its
// SQLite name, whose columns PostgreSQL has too). PostgreSQL declares each of them a timestamp;
// SQLite declares them TEXT, like every other text the engine keeps, so there the engine's own
// knowledge tells a time column from a text one. tests/maintenance compares the list with the
// PostgreSQL catalog after the migrations.
struct EngineTimeColumns {
  std::string_view table;    // SQLite name
  std::string_view columns;  // separated by single blanks
};

// Whether `column` of the engine's table `table` (SQLite name) holds instants; none for a table
// that is not the engine's, whose declared type alone tells.
std::optional<bool> sqlite_engine_column_holds_instants(std::string_view table, std::string_view column);

// The triggers the migrations put on tables retention may delete from (rows derived from the
// deleted ones, kept by the engine's design). Any other trigger or rule on a table makes its DELETE
// run code retention cannot judge, so such a table is not swept; tests/maintenance compares these
// lists with each backend's catalog after the migrations.
struct EngineTrigger {
  std::string_view table;  // SQLite name, or schema-qualified on PostgreSQL
  std::string_view name;
};
bool sqlite_engine_trigger(std::string_view table, std::string_view trigger);
bool postgres_engine_trigger(std::string_view schema, std::string_view table, std::string_view trigger);

// What a change of a table's rows could reach past those rows, as the database's catalog shows it:
// a trigger or a rule of the table (on PostgreSQL also of a partition of a partitioned table, which
// its DELETE or UPDATE reaches), a table whose foreign key deletes or changes its rows with the
// deleted or changed ones (an ON DELETE or ON UPDATE action of CASCADE, SET NULL or SET DEFAULT),
// or another table of its inheritance tree (PostgreSQL).
struct TableReach {
  enum class Kind { Trigger, Rule, Cascade, Inheritance };
  // What a foreign key's action does to the related table's rows: nothing (NO ACTION, RESTRICT),
  // deletes them (CASCADE on delete), or updates them (SET NULL, SET DEFAULT, CASCADE on update).
  enum class Change { None, Delete, Update };
  Kind kind = Kind::Trigger;
  std::string schema;  // of the table that carries the trigger or rule, or of the related table
  std::string table;
  std::string name;  // of the trigger or rule; empty for a related table
  // Kind::Cascade: what the related table's rows undergo when the referenced rows are deleted, and
  // when their referenced columns are updated.
  Change on_delete = Change::None;
  Change on_update = Change::None;
};

// A foreign key action as the catalogs spell it (SQLite's "CASCADE", "SET NULL", "SET DEFAULT",
// "RESTRICT", "NO ACTION"; PostgreSQL's confdeltype / confupdtype letters "c", "n", "d", "r", "a"),
// as the change it makes to the referencing rows: CASCADE deletes them on delete and updates them on
// update; SET NULL and SET DEFAULT update them; the others change nothing.
TableReach::Change foreign_key_change(std::string_view action, bool on_delete);

// Whether a name as the caller wrote it reaches into the database's catalogs, whatever the
// database then resolves it to: on SQLite a table named sqlite_*, on PostgreSQL a schema named
// pg_* or information_schema (both prefixes are reserved to the database).
bool sqlite_names_catalog(std::string_view name);
bool postgres_names_catalog(std::string_view name);

// A policy's time column as the database declares it: whether the table has it, and whether its
// type can hold the instants the run compares with its cutoff (on PostgreSQL a timestamp or date
// type; on SQLite, where types are advisory, any type but an integer or real one).
struct TimeColumn {
  bool exists = false;
  bool holds_instants = false;
  std::string type;  // as declared, for the refusal
};

// Whether a SQLite column declared `type` can hold time texts: every declared type but those of
// integer or real affinity (SQLite's own rules: "INT" anywhere, else "CHAR", "CLOB" or "TEXT",
// else "BLOB" or none, else "REAL", "FLOA" or "DOUB").
bool sqlite_type_holds_time_text(std::string_view type);

// A text that every stored text form of an instant before `cutoff` sorts below, in any collation
// SQLite has built in: each form begins with the local date and time ("YYYY-MM-DD", then "T", "t"
// or a blank, then "HH:MM"), and no zone offset reaches a day, so the bound is the date and minute
// of cutoff + 1 day with the highest separator ("t") and a seconds field no time has (":99").
// A range on the time column's index then bounds the rows an exact instant compare must read to
// the rows before the cutoff and those of the day after it.
std::string instant_text_bound(const json::Timestamp& cutoff);

// The columns of other rows that name a federation key (every foreign key to federation_keys
// without a delete action, one per line: table, column; the tables without their PostgreSQL
// schema). A key that any of them names cannot be deleted, so the archive leaves it.
inline constexpr std::array<std::array<std::string_view, 2>, 25> kKeyReferences = {{
    {"federation_keys", "scrub_key_id"},
    {"federation_identity_occurrences", "identity_key_id"},
    {"federation_identity_occurrences", "occurrence_key_id"},
    {"federation_attestations", "attested_key_id"},
    {"federation_attestations", "attesting_key_id"},
    {"federation_attestations", "scrub_key_id"},
    {"federation_revocations", "revoked_key_id"},
    {"federation_revocations", "revoking_key_id"},
    {"federation_revocations", "scrub_key_id"},
    {"edge_outbound_queue", "destination_key_id"},
    {"edge_outbound_queue", "sender_key_id"},
    {"federation_trust_grants", "grantee_key"},
    {"federation_trust_grants", "granter_key"},
    {"federation_trust_grants", "revoked_by"},
    {"federation_families", "family_key_id"},
    {"federation_family_membership_revocations", "family_key_id"},
    {"federation_family_membership_revocations", "removed_identity_key_id"},
    {"federation_community_membership_revocations", "community_key_id"},
    {"federation_community_membership_revocations", "removed_identity_key_id"},
    {"goals", "declared_by_key_id"},
    {"federation_identity_occurrence_revocations", "identity_key_id"},
    {"federation_identity_occurrence_revocations", "occurrence_key_id"},
    {"federation_location_proofs", "subject_key_id"},
    {"transport_destinations", "occurrence_key_id"},
    {"edge_detection_events", "subject_key_id"},
}};

// " AND NOT EXISTS (SELECT 1 FROM <prefix><table> r WHERE r.<column> = k.key_id)" for every
// reference, a key's own scrub_key_id excepted; built once from the constants above.
std::string unreferenced_key_condition(std::string_view table_prefix);

// One archived module's window in seconds (none: telemetry by its own expires_at), or a skip (a
// window reaching before year 0000 matches no row).
struct ArchiveStep {
  bool skip = false;
  std::optional<std::uint64_t> seconds;
};

// The windows of the four archived modules at `now`: `window_seconds` for each, or none: each
// module's default (telemetry by its own expires_at; 30, 90 and 180 days).
std::array<ArchiveStep, 4> archive_windows(std::optional<std::uint64_t> window_seconds, const json::Timestamp& now);

}  // namespace quarn::maintenance
