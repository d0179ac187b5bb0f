// Engine methods of maintenance and retention.
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "maintenance/shapes.hpp"
#include "maintenance/store.hpp"
#include "store/common/time.hpp"
#include "util/fmt.hpp"

namespace quarn::ffi {

// Each handler has the same path: with_store opens the store for the engine's backend and runs the
// generic lambda on it, and table_store_answer turns the store's result into one whose error is a
// PyErrRecord. Because the lambdas take auto&, a method called on s must exist, with the same
// arguments, in the store of each dialect.
std::span<const MethodDef> maintenance_methods() {
  // Static, because the returned span only points at this array; an automatic array would be gone
  // once the function returned. It is built on the first call.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "maintenance_vacuum",
          "maintenance_vacuum($self)\n--\n\n"
          "Run a substrate-wide vacuum (\"VACUUM ANALYZE\" through a dedicated non-transactional client on "
          "PostgreSQL, \"VACUUM; ANALYZE;\" on SQLite) and return a JSON-encoded VacuumReport {dialect, elapsed_ms}.",
          params(), [](engine::Engine& e) -> Result<std::string, PyErrRecord> {
            // On PostgreSQL the time reported starts once the pooled client is held, so a wait for
            // a free client is not in elapsed_ms.
            auto r = table_store_answer(
                engine::with_store<maintenance::Store>(e.backend(), [](auto& s) { return s.vacuum(); }));
            // The error is already a PyErrRecord here, so it is moved on unchanged.
            if (!r) return fail(std::move(r.error()));
            return maintenance::vacuum_report_to_json(*r);
          }),
      engine_method<kStorageCall>(
          "maintenance_archive_expired",
          "maintenance_archive_expired($self, window_seconds=None)\n--\n\n"
          "Archive (delete for good) expired rows across four modules, in order: telemetry metrics, the secrets "
          "access log, closed incidents and expired federation keys. None uses each module's default cutoff "
          "(telemetry by its own expires_at; 30, 90 and 180 days); an integer window overrides them all. A "
          "federation key that another row still names is kept. Returns a JSON-encoded ArchiveReport "
          "{per_module, total_removed}.",
          params(opt_int_arg<std::uint64_t>("window_seconds")),
          [](engine::Engine& e, std::optional<std::uint64_t> window) -> Result<std::string, PyErrRecord> {
            // The optional is handed over as it came, so a window of 0 stays distinct from None. A
            // given window also changes the telemetry column on PostgreSQL: rows are then cut by
            // observed_at, not by expires_at.
            auto r = table_store_answer(
                engine::with_store<maintenance::Store>(e.backend(), [&](auto& s) { return s.archive(window); }));
            if (!r) return fail(std::move(r.error()));
            return maintenance::archive_report_to_json(*r);
          }),
      engine_method<kStorageCall>(
          "maintain",
          "maintain($self)\n--\n\n"
          "Run the maintenance umbrella: the vacuum, then the archive with each module's default cutoff. Returns a "
          "JSON-encoded MaintenanceReport {vacuum, archive, started_at, elapsed_ms}. Pruning the audit chain is not "
          "part of it: callers run maintenance_prune_audit_chain separately, on a tenant-scoped schedule.",
          params(), [](engine::Engine& e) -> Result<std::string, PyErrRecord> {
            // The vacuum comes first, so it does not reclaim the space of rows that the archive
            // deletes in this same call; that is left to a later vacuum.
            auto r = table_store_answer(
                engine::with_store<maintenance::Store>(e.backend(), [](auto& s) { return s.maintain(); }));
            if (!r) return fail(std::move(r.error()));
            return maintenance::maintenance_report_to_json(*r);
          }),
      engine_method<kStorageCall>(
          "get_retention",
          "get_retention($self, table_name)\n--\n\n"
          "The stored retention policy for table_name as a JSON-encoded RetentionPolicy, or None when no policy "
          "exists.",
          params(str_arg("table_name")),
          [](engine::Engine& e, std::string_view table) -> Result<std::optional<std::string>, PyErrRecord> {
            // The name is looked up as given; no check of its form is made in this handler.
            auto r = table_store_answer(
                engine::with_store<maintenance::Store>(e.backend(), [&](auto& s) { return s.get_policy(table); }));
            if (!r) return fail(std::move(r.error()));
            // Two layers are unwrapped: r is success or failure, and *r is the policy or nothing.
            // A table without a policy is therefore a success that gives None, not an error.
            if (!*r) return std::optional<std::string>{};
            return std::optional<std::string>(maintenance::retention_policy_to_json(**r));
          }),
      engine_method<kStorageCall>(
          "set_retention",
          "set_retention($self, table_name, min_keep_secs, time_column, pressure_trigger_bytes=None, "
          "pressure_target_bytes=None, interval_secs=86400)\n--\n\n"
          "Create or replace the retention policy of table_name: run_retention deletes the rows whose time_column "
          "is older than min_keep_secs, on every run (flat) or, with both pressure values, only while the database "
          "is at least pressure_trigger_bytes. interval_secs is the advisory cadence of runs. Refused "
          "(Permanent) before anything is written: a name that is not snake_case `table` or `schema.table`, a "
          "table of the database's catalogs, an engine table that holds integrity records (key material, secrets, "
          "sequences, locks, chains, signatures and witnesses, the policies, the migration history; plain records "
          "such as trace events, telemetry, tickets, tasks and incidents are allowed), a table or column the "
          "database does not have, a table whose DELETE would run a trigger or rule other than the engine's own, "
          "change an engine table's rows through its foreign key, or that shares an inheritance tree with an "
          "engine table, a column that holds no instant (by its type; "
          "in an engine table, one the engine keeps no time in), and values above 9223372036854775807. Returns "
          "None.",
          params(str_arg("table_name"), int_arg<std::uint64_t>("min_keep_secs"), str_arg("time_column"),
                 opt_int_arg<std::uint64_t>("pressure_trigger_bytes"),
                 opt_int_arg<std::uint64_t>("pressure_target_bytes"),
                 int_arg<std::uint64_t>("interval_secs", std::uint64_t{86400})),
          [](engine::Engine& e, std::string_view table, std::uint64_t keep, std::string_view column,
             std::optional<std::uint64_t> trigger, std::optional<std::uint64_t> target,
             std::uint64_t interval) -> Result<void, PyErrRecord> {
            // The refusals all come from put_policy; nothing is checked here beyond the argument
            // types. Trigger and target are neighbours of the same type, so swapping them would
            // still compile. The upper limit on values is 2^63 - 1, the largest a signed 64-bit
            // integer holds.
            return table_store_answer(engine::with_store<maintenance::Store>(e.backend(), [&](auto& s) {
              return s.put_policy(table, keep, column, trigger, target, interval);
            }));
          }),
      engine_method<kStorageCall>(
          "list_retention",
          "list_retention($self)\n--\n\n"
          "Every stored retention policy as a JSON array of RetentionPolicyRow {table_name, policy}, ordered by "
          "table_name (bytewise); \"[]\" when none is stored.",
          params(), [](engine::Engine& e) -> Result<std::string, PyErrRecord> {
            // The order comes from the store's query, which on PostgreSQL sorts with COLLATE "C",
            // so it does not depend on the database's locale.
            auto r = table_store_answer(
                engine::with_store<maintenance::Store>(e.backend(), [](auto& s) { return s.policies(); }));
            if (!r) return fail(std::move(r.error()));
            return maintenance::retention_policy_rows_to_json(*r);
          }),
      engine_method<kStorageCall>(
          "run_retention",
          "run_retention($self, now=None)\n--\n\n"
          "Apply every stored retention policy once at now (an RFC 3339 time; None: the current time) and return "
          "a JSON array of RetentionReport {table_name, swept, rows_deleted, db_size_bytes, exhausted}, one per "
          "policy in table_name order. Rows are deleted for good, one DELETE per swept table, each committed on "
          "its own (on PostgreSQL of the table's own rows, not those of tables inheriting from it); a policy "
          "whose names are invalid is left out, and one that set_retention would refuse now (a table retention "
          "may not delete from or whose DELETE reaches further, a table or column that has gone or holds no "
          "instant) is reported unswept.",
          params(opt_str_arg("now")),
          [](engine::Engine& e, std::optional<std::string_view> now_text) -> Result<std::string, PyErrRecord> {
            // Read once, before the store is reached, so the whole run works from one instant. It
            // is the host's clock, whereas the archive's cutoffs on PostgreSQL come from the
            // server's NOW(). With now at 12:00:00 and min_keep_secs 3600, rows before 11:00:00
            // go; PostgreSQL compares with <, so a row at exactly 11:00:00 stays.
            json::Timestamp now = json::now_utc_precise();
            if (now_text) {
              // Parsed before with_store, so malformed text raises ValueError before any row is
              // deleted.
              auto t = parse_rfc3339_exact(*now_text);
              if (!t) {
                return fail(PyErrRecord::make(PyExc::ValueError,
                                              fmt::concat("run_retention: `now` must be RFC 3339: ", t.error())));
              }
              // Whole seconds and the fraction are carried separately: 1970-01-01T00:01:00.5Z
              // becomes 60 and 500000000. PostgreSQL receives the cutoff in microseconds, so finer
              // digits do not reach its DELETE.
              now = json::Timestamp{t->seconds.time_since_epoch().count(), t->nanos};
            }
            // When the run ends in an error, only that error is returned. Tables swept before it
            // stay swept, since each DELETE is committed on its own, and the caller gets no report
            // of them.
            auto r = table_store_answer(
                engine::with_store<maintenance::Store>(e.backend(), [&](auto& s) { return s.run(now); }));
            if (!r) return fail(std::move(r.error()));
            return maintenance::retention_reports_to_json(*r);
          }),
  };
  return k;
}

// Takes the function, not its result, so the table is built when maintenance_methods is called.
// Nothing else in this namespace reads the object.
const EngineMethodTables kRegistered{"maintenance", "maintenance and retention", maintenance_methods};

// The JSON its methods give, for the method reference (ffi/json_shapes.hpp).
namespace {
// The names must match those in maintenance_methods exactly, as they are plain strings that the
// compiler does not compare. set_retention has no entry because it returns None; the shape of
// get_retention covers only the case where a policy exists. The JSON itself is written by hand in
// reports.cpp, so a field changed there must be changed in these types too.
void maintenance_shapes(MethodShapes& s) {
  s.returns<maintenance::VacuumReport>("maintenance_vacuum")
      .returns<maintenance::shapes::ArchiveReport>("maintenance_archive_expired")
      .returns<maintenance::shapes::MaintenanceReport>("maintain")
      .returns<maintenance::RetentionPolicy>("get_retention")
      .returns<std::vector<maintenance::RetentionPolicyRow>>("list_retention")
      .returns<std::vector<maintenance::RetentionReport>>("run_retention");
}
}  // namespace
// Uses the same "maintenance" key as kRegistered above; keep the two alike.
const EngineShapeTables kShapes{"maintenance", maintenance_shapes};

}  // namespace quarn::ffi
