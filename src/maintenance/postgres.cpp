// Maintenance on PostgreSQL: the vacuum on a client of its own (VACUUM cannot run inside a
// transaction), the archive's cutoffs from the server's NOW(), and the retention run's names
// resolved by to_regclass, as the DELETE will reach them. A retention DELETE names its table with
// ONLY, so it never descends into tables that inherit from it; only a partitioned table, whose
// rows are its partitions', is deleted from whole.
#include <set>
#include <string>
#include <vector>

#include "maintenance/bodies.hpp"
#include "store/common/error_map.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"
#include "util/fmt.hpp"

namespace quarn::maintenance {
namespace {

namespace pg = store::pg;

TableStoreError map_failure(const pg::PgFailure& f) {
  return TableStoreError::backend(errors::domain::kMaintenance, fmt::concat(f.op, ": ", pg_failure(f.cause).text()));
}

std::string sql_name(std::string_view name) { return fmt::concat("\"", name, "\""); }

}  // namespace

template <>
struct MaintenanceSql<engine::PostgresDialect> {
  using Backend = pg::PostgresBackend;
  using Session = pg::PgSession<TableStoreError>;

  static constexpr std::string_view kOpArchivePool = "archive pool";
  static constexpr std::string_view kOpRetentionPool = "retention pool";
  static constexpr std::array<std::string_view, 4> kOpArchive = {"DELETE telemetry", "DELETE secrets access_log",
                                                                 "DELETE incidents", "DELETE federation_keys"};
  static constexpr std::string_view kOpArchiveTelemetryCustom = "DELETE telemetry (custom)";
  static constexpr std::string_view kOpGetRetention = "get_retention";
  static constexpr std::string_view kOpListRetention = "list_retention";
  static constexpr std::string_view kOpSetRetention = "set_retention";
  static constexpr std::string_view kOpRun = "run_retention DELETE";
  static constexpr std::string_view kOpSize = "pg_database_size";

  static constexpr std::string_view kSqlArchiveTelemetryExpired =
      "DELETE FROM quarngraph.telemetry_metrics WHERE expires_at < NOW()";
  static const std::string& archive_sql(std::size_t module) {
    static const std::array<std::string, 4> sql = {
        "DELETE FROM quarngraph.telemetry_metrics WHERE observed_at < NOW() - make_interval(secs => $1)",
        "DELETE FROM quarnvorn_secrets.access_log WHERE created_at < NOW() - make_interval(secs => $1)",
        "DELETE FROM quarnvorn.incident_records WHERE state = 'closed' AND last_seen_at < NOW() - "
        "make_interval(secs => $1)",
        "DELETE FROM quarnvorn.federation_keys AS k WHERE valid_until IS NOT NULL AND valid_until < NOW() - "
        "make_interval(secs => $1)" +
            unreferenced_key_condition("quarnvorn."),
    };
    return sql[module];
  }
  static pg::PgParam window(std::uint64_t seconds) { return pg::float8(static_cast<double>(seconds)); }

  static constexpr std::string_view kSqlGetPolicy =
      "SELECT time_column, min_keep_secs, pressure_trigger_bytes, pressure_target_bytes, interval_secs FROM "
      "quarnvorn.retention_policies WHERE table_name = $1";
  static constexpr std::string_view kSqlPolicies =
      "SELECT table_name, time_column, min_keep_secs, pressure_trigger_bytes, pressure_target_bytes, interval_secs "
      "FROM quarnvorn.retention_policies ORDER BY table_name COLLATE \"C\"";
  // updated_at is the server's transaction time; the host clock's value is not used here.
  static constexpr std::string_view kSqlPutPolicy =
      "INSERT INTO quarnvorn.retention_policies (table_name, time_column, min_keep_secs, pressure_trigger_bytes, "
      "pressure_target_bytes, interval_secs, updated_at) VALUES ($1, $2, $3, $4, $5, $6, COALESCE($7, now())) ON "
      "CONFLICT (table_name) DO UPDATE SET time_column = EXCLUDED.time_column, min_keep_secs = "
      "EXCLUDED.min_keep_secs, pressure_trigger_bytes = EXCLUDED.pressure_trigger_bytes, pressure_target_bytes = "
      "EXCLUDED.pressure_target_bytes, interval_secs = EXCLUDED.interval_secs, updated_at = now()";

  static Result<Session, TableStoreError> open(Backend& b, std::string_view op) {
    return Session::checkout(b, &map_failure, op);
  }

  static pg::PgParam time(json::Timestamp) { return pg::null(); }

  static std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

  static Result<RetentionPolicy, TableStoreError> policy_at(const pg::PgRow& row, int first) {
    auto bad = [](std::string_view column, const pg::PgError& e) {
      return TableStoreError::backend(errors::domain::kMaintenance,
                                      fmt::concat("error retrieving column ", column, ": ", e.display));
    };
    RetentionPolicy p;
    auto time_column = row.text(first);
    if (!time_column) return fail(bad("time_column", time_column.error()));
    auto keep = row.i64(first + 1);
    if (!keep) return fail(bad("min_keep_secs", keep.error()));
    auto trigger = row.opt_i64(first + 2);
    if (!trigger) return fail(bad("pressure_trigger_bytes", trigger.error()));
    auto target = row.opt_i64(first + 3);
    if (!target) return fail(bad("pressure_target_bytes", target.error()));
    auto interval = row.i64(first + 4);
    if (!interval) return fail(bad("interval_secs", interval.error()));
    p.time_column = std::move(*time_column);
    p.min_keep_secs = non_negative(*keep);
    if (*trigger) p.pressure_trigger_bytes = non_negative(**trigger);
    if (*target) p.pressure_target_bytes = non_negative(**target);
    p.interval_secs = non_negative(*interval);
    return p;
  }
  static Result<RetentionPolicy, TableStoreError> policy(const pg::PgRow& row) { return policy_at(row, 0); }
  static Result<RetentionPolicyRow, TableStoreError> policy_row(const pg::PgRow& row) {
    auto table = row.text(0);
    if (!table) {
      return fail(TableStoreError::backend(errors::domain::kMaintenance,
                                           "error retrieving column table_name: " + table.error().display));
    }
    auto p = policy_at(row, 1);
    if (!p) return fail(std::move(p.error()));
    return RetentionPolicyRow{std::move(*table), std::move(*p)};
  }

  // The table the name reaches, as a DELETE would: its schema and name, and whether it is
  // partitioned.
  static Result<std::optional<ResolvedTable>, TableStoreError> resolve(Session& s, std::string_view name) {
    return s.one(kOpRun,
                 "SELECT n.nspname::text, c.relname::text, c.relkind = 'p' FROM pg_class c JOIN pg_namespace n ON "
                 "n.oid = c.relnamespace WHERE c.oid = to_regclass($1) AND c.relkind IN ('r', 'p')",
                 [](const pg::PgRow& r) -> Result<ResolvedTable, TableStoreError> {
                   auto schema = r.text(0);
                   auto table = r.text(1);
                   auto partitioned = r.boolean(2);
                   if (!schema || !table || !partitioned) {
                     return fail(TableStoreError::backend(errors::domain::kMaintenance, "resolve table: bad row"));
                   }
                   return ResolvedTable{std::move(*schema), std::move(*table), *partitioned};
                 },
                 name);
  }

  // What a DELETE or UPDATE of the table's rows reaches past them: the triggers (other than the
  // internal ones of foreign keys) and rules of the table and, below a partitioned table, of every
  // partition it descends into; the tables whose foreign keys to those change rows when referenced
  // rows are deleted or updated, with their two actions; and every other table of its inheritance
  // tree, above and below it.
  static constexpr std::string_view kSqlReach =
      "WITH RECURSIVE target AS (SELECT c.oid, c.relkind FROM pg_class c JOIN pg_namespace n ON n.oid = "
      "c.relnamespace WHERE n.nspname = $1 AND c.relname = $2), "
      "reached AS (SELECT oid, relkind FROM target UNION ALL SELECT i.inhrelid, c.relkind FROM reached r JOIN "
      "pg_inherits i ON i.inhparent = r.oid JOIN pg_class c ON c.oid = i.inhrelid WHERE r.relkind = 'p'), "
      "below AS (SELECT oid FROM target UNION SELECT i.inhrelid FROM below b JOIN pg_inherits i ON i.inhparent = "
      "b.oid), "
      "above AS (SELECT oid FROM target UNION SELECT i.inhparent FROM above a JOIN pg_inherits i ON i.inhrelid = "
      "a.oid), "
      "found AS (SELECT 'trigger' AS kind, t.tgrelid AS rel, t.tgname::text AS name, '' AS del, '' AS upd FROM "
      "reached r JOIN pg_trigger t ON t.tgrelid = r.oid WHERE NOT t.tgisinternal UNION ALL SELECT 'rule', "
      "w.ev_class, w.rulename::text, '', '' FROM reached r JOIN pg_rewrite w ON w.ev_class = r.oid UNION ALL "
      "SELECT 'cascade', k.conrelid, '', k.confdeltype::text, k.confupdtype::text FROM reached r JOIN "
      "pg_constraint k ON k.confrelid = r.oid WHERE k.contype = 'f' AND (k.confdeltype IN ('c', 'n', 'd') OR "
      "k.confupdtype IN ('c', 'n', 'd')) "
      "UNION ALL SELECT 'inherits', x.oid, '', '', '' FROM (SELECT oid "
      "FROM below UNION SELECT oid FROM above) x WHERE x.oid NOT IN (SELECT oid FROM target)) "
      "SELECT f.kind, n.nspname::text, c.relname::text, f.name, f.del, f.upd FROM found f JOIN pg_class c ON c.oid "
      "= f.rel JOIN pg_namespace n ON n.oid = c.relnamespace ORDER BY f.kind, n.nspname::text COLLATE \"C\", "
      "c.relname::text COLLATE \"C\", f.name COLLATE \"C\", f.del, f.upd";
  static Result<std::vector<TableReach>, TableStoreError> reach(Session& s, const ResolvedTable& t) {
    return s.all(kOpRun, kSqlReach,
                 [](const pg::PgRow& r) -> Result<TableReach, TableStoreError> {
                   auto kind = r.text(0);
                   auto schema = r.text(1);
                   auto table = r.text(2);
                   auto name = r.text(3);
                   auto on_delete = r.text(4);
                   auto on_update = r.text(5);
                   if (!kind || !schema || !table || !name || !on_delete || !on_update) {
                     return fail(TableStoreError::backend(errors::domain::kMaintenance, "table reach: bad row"));
                   }
                   const TableReach::Kind k = *kind == "trigger"   ? TableReach::Kind::Trigger
                                              : *kind == "rule"    ? TableReach::Kind::Rule
                                              : *kind == "cascade" ? TableReach::Kind::Cascade
                                                                   : TableReach::Kind::Inheritance;
                   return TableReach{k,
                                     std::move(*schema),
                                     std::move(*table),
                                     std::move(*name),
                                     foreign_key_change(*on_delete, true),
                                     foreign_key_change(*on_update, false)};
                 },
                 std::string_view(t.schema), std::string_view(t.name));
  }
  static bool engine_trigger(const TableReach& r) { return postgres_engine_trigger(r.schema, r.table, r.name); }
  static bool engine_table(std::string_view schema, std::string_view name) {
    return postgres_engine_table(schema, name);
  }
  static std::string display(const TableReach& r) { return fmt::concat(r.schema, ".", r.table); }
  // The column's type, a domain read as the type beneath it.
  static Result<TimeColumn, TableStoreError> time_column(Session& s, const ResolvedTable& t, std::string_view column) {
    auto type = s.one(kOpRun,
                      "SELECT format_type(CASE WHEN ty.typtype = 'd' THEN ty.typbasetype ELSE ty.oid END, NULL) "
                      "FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = "
                      "c.relnamespace JOIN pg_type ty ON ty.oid = a.atttypid WHERE n.nspname = $1 AND c.relname = $2 "
                      "AND a.attname = $3 AND a.attnum > 0 AND NOT a.attisdropped",
                      [](const pg::PgRow& r) -> Result<std::string, TableStoreError> {
                        auto text = r.text(0);
                        if (!text) {
                          return fail(TableStoreError::backend(errors::domain::kMaintenance, "column type: bad row"));
                        }
                        return std::move(*text);
                      },
                      std::string_view(t.schema), std::string_view(t.name), column);
    if (!type) return fail(std::move(type.error()));
    if (!*type) return TimeColumn{};
    const std::string_view name = **type;
    const bool holds = name == "timestamp with time zone" || name == "timestamp without time zone" || name == "date";
    return TimeColumn{true, holds, std::move(**type)};
  }

  static bool names_catalog(std::string_view name) { return postgres_names_catalog(name); }
  static TableRetention retention_of(const ResolvedTable& t) { return postgres_table_retention(t.schema, t.name); }

  static Result<std::uint64_t, TableStoreError> db_size(Session& s) {
    auto size = s.required(kOpSize, "SELECT pg_database_size(current_database())",
                           [](const pg::PgRow& r) { return r.i64(0); });
    if (!size) return fail(std::move(size.error()));
    return non_negative(*size);
  }

  // One sweep, in a transaction that a lock fault aborted runs again. The engine's event table is
  // swept as an erasure deletes (src/erasure/postgres.cpp): the traces and tasks of the old events,
  // their locks in one call (quarnvorn.listing_rows_lock, which every writer of their listing rows
  // takes first; the sweep, whose DELETE makes their rows again, holds each alone), then the old
  // events within them; so the sweep never holds event rows while it waits for an ingest of those
  // traces, nor an ingest for the sweep's rows. An old event another writer commits after the
  // read, in a trace or task not read, is left for the next run.
  static Result<std::int64_t, TableStoreError> delete_older(Session& s, const ResolvedTable& t,
                                                            std::string_view column, json::Timestamp cutoff) {
    const pg::PgParam before = pg::timestamptz(cutoff.to_sys_micros());
    const std::string from = fmt::concat(t.partitioned ? "" : "ONLY ", sql_name(t.schema), ".", sql_name(t.name));
    const std::string older = fmt::concat(" WHERE ", sql_name(column), " < $1");
    const bool events = !t.partitioned && t.schema == "quarnvorn" && t.name == "trace_events";
    return s.transaction(kOpRun, [&](Session& tx) -> Result<std::int64_t, TableStoreError> {
      if (!events) {
        auto n = tx.exec(kOpRun, fmt::concat("DELETE FROM ", from, older), before);
        if (!n) return fail(std::move(n.error()));
        return static_cast<std::int64_t>(*n);
      }
      std::set<std::string> traces, tasks;
      auto found = tx.each(
          kOpRun, fmt::concat("SELECT DISTINCT trace_id, task_id FROM ", from, older),
          [&](const pg::PgRow& row) -> Result<void, pg::PgError> {
            auto trace = row.text(0);
            if (!trace) return fail(std::move(trace.error()));
            auto task = row.opt_text(1);
            if (!task) return fail(std::move(task.error()));
            traces.insert(std::move(*trace));
            if (*task) tasks.insert(std::move(**task));
            return {};
          },
          before);
      if (!found) return fail(std::move(found.error()));
      if (traces.empty()) return std::int64_t{0};
      const std::vector<std::string> trace_list(traces.begin(), traces.end());
      const std::vector<std::string> task_list(tasks.begin(), tasks.end());
      auto locked = tx.exec(kOpRun, "SELECT quarnvorn.listing_rows_lock($1::text[], $2::text[])",
                            pg::text_array(trace_list), pg::text_array(task_list));
      if (!locked) return fail(std::move(locked.error()));
      auto n = tx.exec(kOpRun,
                       fmt::concat("DELETE FROM ", from, older,
                                   " AND trace_id IN (SELECT unnest($2::text[])) AND (task_id IS NULL OR task_id IN "
                                   "(SELECT unnest($3::text[])))"),
                       before, pg::text_array(trace_list), pg::text_array(task_list));
      if (!n) return fail(std::move(n.error()));
      return static_cast<std::int64_t>(*n);
    });
  }

  // "VACUUM ANALYZE" on a pooled client in autocommit, timed once the client is held.
  static Result<VacuumReport, TableStoreError> vacuum(Backend& b) {
    auto s = open(b, "vacuum pool");
    if (!s) return fail(std::move(s.error()));
    const std::int64_t start = monotonic_ns();
    if (auto ran = s->exec("VACUUM ANALYZE", "VACUUM ANALYZE"); !ran) return fail(std::move(ran.error()));
    return VacuumReport{"postgres", elapsed_ms_since(start, monotonic_ns())};
  }
};

template class Store<engine::PostgresDialect>;

}  // namespace quarn::maintenance
