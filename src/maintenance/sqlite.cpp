// Maintenance on SQLite: the vacuum as one batch, the archive's cutoffs through julianday (both
// sides of every comparison are instants), and the retention run's cutoff compared as integer
// microseconds through quarn_instant_micros, the engine's own time reader registered on the
// connection (a value that is no time text is never deleted).
//
// Neither function can use an index of the column it reads, so every time compare is preceded by a
// range on the bare column that an index serves: the rows below a text that every stored form of
// an instant before the cutoff sorts below (instant_text_bound, rules.hpp; the archive builds the
// same text from the statement's own 'now'). The exact compare then reads only the rows before the
// cutoff and those of the day after it, and deletes exactly what it deleted alone.
#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "maintenance/bodies.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "util/fmt.hpp"
#include "util/shadow.hpp"

namespace quarn::maintenance {

// The foreign keys of the file's tables whose action changes the referencing rows when referenced
// rows are deleted or updated, as read at one schema version of the file: for each referenced
// table (its name as written in the key, folded to lower case as SQLite's NOCASE folds it), the
// referencing tables with the key's two actions, by table then actions (bytewise), each once.
// Reading them means reading the foreign keys of every table of the file, at every hop of every
// set and run, where following them in memory costs microseconds: the reach check reads them again
// only when the schema version has moved (any CREATE, DROP or ALTER by any connection moves it), so
// a table added since is seen at once. Kept, run_retention of one policy costs 0.35-0.38 ms where a
// read per hop cost 0.48-0.51 ms (bench_maintenance, "run_retention, 100 expired of 1000").
struct SqliteForeignKeyGraph {
  struct Key {
    std::string table;  // the referencing table, as sqlite_master names it
    std::string on_delete, on_update;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  std::int64_t schema_version = 0;
  std::unordered_map<std::string, std::vector<Key>> referencing;
};

namespace {

TableStoreError map_failure(const store::SqliteFailure& f) {
  return TableStoreError::backend(errors::domain::kMaintenance, fmt::concat(f.op, ": ", f.cause.message));
}

std::string sql_name(std::string_view name) { return fmt::concat("\"", name, "\""); }

// A name as SQLite's NOCASE compares it: ASCII letters folded, every other byte as it is.
std::string nocase_key(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The graph as text, for the shadow check's comparison.
std::string graph_text(const SqliteForeignKeyGraph& g) {
  std::vector<std::string> lines;
  for (const auto& [referenced, keys] : g.referencing) {
    for (const SqliteForeignKeyGraph::Key& k : keys) {
      lines.push_back(fmt::concat(referenced, " <- ", k.table, " ", k.on_delete, " ", k.on_update));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string out = fmt::concat("schema_version ", std::to_string(g.schema_version));
  for (const std::string& line : lines) out += fmt::concat("\n", line);
  return out;
}

}  // namespace

template <>
struct MaintenanceSql<engine::SqliteDialect> {
  using Backend = store::SqliteBackend;
  // The connection's session, with the backend whose copy of the foreign keys the reach check reads.
  struct Session : store::SqliteSession<TableStoreError> {
    Session(store::SqliteSession<TableStoreError>&& s, const Backend& b)
        : store::SqliteSession<TableStoreError>(std::move(s)), backend(&b) {}
    const Backend* backend;
  };

  static constexpr std::string_view kOpArchivePool = "archive";
  static constexpr std::string_view kOpRetentionPool = "retention";
  static constexpr std::array<std::string_view, 4> kOpArchive = {"DELETE telemetry", "DELETE secrets access_log",
                                                                 "DELETE incidents", "DELETE federation_keys"};
  static constexpr std::string_view kOpArchiveTelemetryCustom = "DELETE telemetry (custom)";
  static constexpr std::string_view kOpGetRetention = "get_retention";
  static constexpr std::string_view kOpListRetention = "list_retention";
  static constexpr std::string_view kOpSetRetention = "set_retention";
  static constexpr std::string_view kOpRun = "run_retention";

  static constexpr std::string_view kWindowBound = "strftime('%Y-%m-%dt%H:%M:99', 'now', ?1, '+1 day')";

  // The index bound of a module's time column: the text of instant_text_bound for the cutoff
  // 'now' (shifted by the window ?1), computed by the statement's own clock.
  static constexpr std::string_view kSqlArchiveTelemetryExpired =
      "DELETE FROM quarngraph_telemetry_metrics WHERE expires_at < strftime('%Y-%m-%dt%H:%M:99', 'now', '+1 day') "
      "AND julianday(expires_at) < julianday('now')";
  static const std::string& archive_sql(std::size_t module) {
    static const std::array<std::string, 4> sql = {
        "DELETE FROM quarngraph_telemetry_metrics WHERE observed_at < " + std::string(kWindowBound) +
            " AND julianday(observed_at) < julianday('now', ?1)",
        "DELETE FROM quarnvorn_secrets_access_log WHERE created_at < " + std::string(kWindowBound) +
            " AND julianday(created_at) < julianday('now', ?1)",
        "DELETE FROM quarnvorn_incident_records WHERE state = 'closed' AND last_seen_at < " +
            std::string(kWindowBound) + " AND julianday(last_seen_at) < julianday('now', ?1)",
        "DELETE FROM federation_keys AS k WHERE valid_until IS NOT NULL AND valid_until < " +
            std::string(kWindowBound) + " AND julianday(valid_until) < julianday('now', ?1)" +
            unreferenced_key_condition(""),
    };
    return sql[module];
  }
  static std::string window(std::uint64_t seconds) { return fmt::concat("-", std::to_string(seconds), " seconds"); }

  static constexpr std::string_view kSqlGetPolicy =
      "SELECT time_column, min_keep_secs, pressure_trigger_bytes, pressure_target_bytes, interval_secs FROM "
      "retention_policies WHERE table_name = ?1";
  static constexpr std::string_view kSqlPolicies =
      "SELECT table_name, time_column, min_keep_secs, pressure_trigger_bytes, pressure_target_bytes, interval_secs "
      "FROM retention_policies ORDER BY table_name";
  static constexpr std::string_view kSqlPutPolicy =
      "INSERT INTO retention_policies (table_name, time_column, min_keep_secs, pressure_trigger_bytes, "
      "pressure_target_bytes, interval_secs, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(table_name) "
      "DO UPDATE SET time_column = excluded.time_column, min_keep_secs = excluded.min_keep_secs, "
      "pressure_trigger_bytes = excluded.pressure_trigger_bytes, pressure_target_bytes = "
      "excluded.pressure_target_bytes, interval_secs = excluded.interval_secs, updated_at = excluded.updated_at";

  static Result<Session, TableStoreError> open(Backend& b, std::string_view op) {
    auto s = store::SqliteSession<TableStoreError>::lock(b, op, &map_failure);
    if (!s) return fail(std::move(s.error()));
    return Session(std::move(*s), b);
  }

  // The policy's updated_at: RFC 3339 with "+00:00".
  static std::string time(json::Timestamp t) { return format_trace_ts(t.to_sys_micros()); }

  static std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

  static Result<RetentionPolicy, store::SqliteError> policy_at(store::SqliteRow& row, int first) {
    RetentionPolicy p;
    auto time_column = row.text(first);
    if (!time_column) return fail(std::move(time_column.error()));
    auto keep = row.i64(first + 1);
    if (!keep) return fail(std::move(keep.error()));
    auto trigger = row.opt_i64(first + 2);
    if (!trigger) return fail(std::move(trigger.error()));
    auto target = row.opt_i64(first + 3);
    if (!target) return fail(std::move(target.error()));
    auto interval = row.i64(first + 4);
    if (!interval) return fail(std::move(interval.error()));
    p.time_column = std::move(*time_column);
    p.min_keep_secs = non_negative(*keep);
    if (*trigger) p.pressure_trigger_bytes = non_negative(**trigger);
    if (*target) p.pressure_target_bytes = non_negative(**target);
    p.interval_secs = non_negative(*interval);
    return p;
  }
  static Result<RetentionPolicy, store::SqliteError> policy(store::SqliteRow& row) { return policy_at(row, 0); }
  static Result<RetentionPolicyRow, store::SqliteError> policy_row(store::SqliteRow& row) {
    auto table = row.text(0);
    if (!table) return fail(std::move(table.error()));
    auto p = policy_at(row, 1);
    if (!p) return fail(std::move(p.error()));
    return RetentionPolicyRow{std::move(*table), std::move(*p)};
  }

  // A bare name or "main.<name>" reaches a table of the engine's file; any other schema none.
  static Result<std::optional<ResolvedTable>, TableStoreError> resolve(Session& s, std::string_view name) {
    std::string_view bare = name;
    if (const auto dot = name.find('.'); dot != std::string_view::npos) {
      if (name.substr(0, dot) != "main") return std::optional<ResolvedTable>{};
      bare = name.substr(dot + 1);
    }
    auto found = s.one(
        store::StepNames::same(kOpRun), "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1",
        [](store::SqliteRow& r) { return r.text(0); }, bare);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return std::optional<ResolvedTable>{};
    return std::optional<ResolvedTable>(ResolvedTable{"main", std::move(**found)});
  }
  // The declared type decides for a caller's table (a text column may hold its times); an engine
  // table's columns are the engine's to name, since it declares its texts and times alike. The
  // type is reported in lower case, as SQLite reads it (and as PostgreSQL names its types).
  static Result<TimeColumn, TableStoreError> time_column(Session& s, const ResolvedTable& t, std::string_view column) {
    auto type = s.one(
        store::StepNames::same(kOpRun), "SELECT lower(type) FROM pragma_table_info(?1) WHERE name = ?2",
        [](store::SqliteRow& r) { return r.text(0); }, std::string_view(t.name), column);
    if (!type) return fail(std::move(type.error()));
    if (!*type) return TimeColumn{};
    const bool holds =
        sqlite_engine_column_holds_instants(t.name, column).value_or(sqlite_type_holds_time_text(**type));
    return TimeColumn{true, holds, std::move(**type)};
  }

  static bool names_catalog(std::string_view name) { return sqlite_names_catalog(name); }
  static TableRetention retention_of(const ResolvedTable& t) { return sqlite_table_retention(t.name); }

  // The foreign keys of every table of the file whose action is one that changes rows, in one
  // statement (one snapshot of the schema), its first row the schema version they were read at.
  static constexpr std::string_view kSqlForeignKeys =
      "SELECT schema_version, NULL, NULL, NULL, NULL FROM pragma_schema_version UNION ALL SELECT NULL, m.name, "
      "p.\"table\", p.on_delete, p.on_update FROM sqlite_master m, pragma_foreign_key_list(m.name) p WHERE m.type = "
      "'table' AND (p.on_delete IN ('CASCADE', 'SET NULL', 'SET DEFAULT') OR p.on_update IN ('CASCADE', 'SET NULL', "
      "'SET DEFAULT'))";
  // The triggers of the file and the connection's own temporary ones (a temporary trigger may sit
  // on a table of the file) on the table, by name, each once.
  static constexpr std::string_view kSqlTriggers =
      "SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ?1 COLLATE NOCASE UNION SELECT name "
      "FROM sqlite_temp_master WHERE type = 'trigger' AND tbl_name = ?1 COLLATE NOCASE ORDER BY 1";

  static Result<std::shared_ptr<const SqliteForeignKeyGraph>, TableStoreError> read_foreign_keys(Session& s) {
    auto graph = std::make_shared<SqliteForeignKeyGraph>();
    auto read = s.each(
        store::StepNames::same(kOpRun), kSqlForeignKeys,
        [&graph](store::SqliteRow& r) -> Result<void, store::SqliteError> {
          auto version = r.opt_i64(0);
          if (!version) return fail(std::move(version.error()));
          if (*version) {
            graph->schema_version = **version;
            return {};
          }
          auto table = r.text(1);
          if (!table) return fail(std::move(table.error()));
          auto referenced = r.text(2);
          if (!referenced) return fail(std::move(referenced.error()));
          auto on_delete = r.text(3);
          if (!on_delete) return fail(std::move(on_delete.error()));
          auto on_update = r.text(4);
          if (!on_update) return fail(std::move(on_update.error()));
          graph->referencing[nocase_key(*referenced)].push_back(
              SqliteForeignKeyGraph::Key{std::move(*table), std::move(*on_delete), std::move(*on_update)});
          return {};
        });
    if (!read) return fail(std::move(read.error()));
    for (auto& [referenced, keys] : graph->referencing) {
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
    return std::shared_ptr<const SqliteForeignKeyGraph>(std::move(graph));
  }

  // The file's foreign keys at its schema version now: the backend's copy when it was read at this
  // version, else read again and kept in its place. The shadow-check build reads them again on
  // every use of the copy and stops when the two differ.
  static Result<std::shared_ptr<const SqliteForeignKeyGraph>, TableStoreError> foreign_keys(Session& s) {
    auto version = s.required(store::StepNames::same(kOpRun), "PRAGMA schema_version", [](store::SqliteRow& r) { return r.i64(0); });
    if (!version) return fail(std::move(version.error()));
    auto& slot = s.backend->foreign_key_graph();
    if (auto held = slot.get(); held && held->schema_version == *version) {
      if (shadow::kEnabled) {
        auto fresh = read_foreign_keys(s);
        if (!fresh) return fail(std::move(fresh.error()));
        // Another connection may have changed the schema since the version was read.
        if ((*fresh)->schema_version == held->schema_version) {
          shadow::expect_same("sqlite retention foreign keys", graph_text(*held), graph_text(**fresh));
        }
      }
      return held;
    }
    auto fresh = read_foreign_keys(s);
    if (!fresh) return fail(std::move(fresh.error()));
    (void)slot.replace(*fresh);
    return fresh;
  }

  // The triggers a DELETE or UPDATE of the table's rows may fire, by name; then the tables whose
  // foreign keys change rows with it when referenced rows are deleted or updated (the engine's
  // connection enforces them), with their two actions, by table and actions. SQLite has no rules
  // and no inheritance. Names compare as SQLite compares them, without regard to case.
  static Result<std::vector<TableReach>, TableStoreError> reach(Session& s, const ResolvedTable& t) {
    auto graph = foreign_keys(s);
    if (!graph) return fail(std::move(graph.error()));
    auto out = s.all(store::StepNames::same(kOpRun), kSqlTriggers,
                     [&t](store::SqliteRow& r) -> Result<TableReach, store::SqliteError> {
                       auto name = r.text(0);
                       if (!name) return fail(std::move(name.error()));
                       return TableReach{TableReach::Kind::Trigger, t.schema, t.name, std::move(*name)};
                     },
                     std::string_view(t.name));
    if (!out) return fail(std::move(out.error()));
    if (auto found = (*graph)->referencing.find(nocase_key(t.name)); found != (*graph)->referencing.end()) {
      for (const SqliteForeignKeyGraph::Key& k : found->second) {
        out->push_back(TableReach{TableReach::Kind::Cascade, t.schema, k.table, std::string(),
                                  foreign_key_change(k.on_delete, true), foreign_key_change(k.on_update, false)});
      }
    }
    return out;
  }
  static bool engine_trigger(const TableReach& r) { return sqlite_engine_trigger(r.table, r.name); }
  static bool engine_table(std::string_view, std::string_view name) { return sqlite_engine_table(name); }
  static std::string display(const TableReach& r) { return r.table; }

  static Result<std::uint64_t, TableStoreError> db_size(Session& s) {
    auto pages =
        s.required(store::StepNames::same(kOpRun), "PRAGMA page_count", [](store::SqliteRow& r) { return r.i64(0); });
    if (!pages) return fail(std::move(pages.error()));
    auto page_size =
        s.required(store::StepNames::same(kOpRun), "PRAGMA page_size", [](store::SqliteRow& r) { return r.i64(0); });
    if (!page_size) return fail(std::move(page_size.error()));
    return non_negative(*pages) * non_negative(*page_size);
  }

  static Result<std::int64_t, TableStoreError> delete_older(Session& s, const ResolvedTable& t,
                                                            std::string_view column, json::Timestamp cutoff) {
    const std::string name = sql_name(column);
    const std::string sql = fmt::concat("DELETE FROM ", sql_name(t.name), " WHERE ", name,
                                        " < ?2 AND quarn_instant_micros(", name, ") < ?1");
    return s.exec(store::StepNames::same(kOpRun), sql, cutoff.micros(), instant_text_bound(cutoff));
  }

  // "VACUUM" then "ANALYZE" on the connection, timed from before its lease is taken. The vacuum
  // writes the whole database into a file database's log; the log is emptied before the call
  // returns (waiting a bounded time for other readers to leave it, the lease let go), so vacuums
  // run one after another beside other processes' readers do not pile copies of the database in it.
  static Result<VacuumReport, TableStoreError> vacuum(Backend& b) {
    const std::int64_t start = monotonic_ns();
    {
      auto s = open(b, "VACUUM");
      if (!s) return fail(std::move(s.error()));
      if (auto ran = s->exec(store::StepNames::same("VACUUM"), "VACUUM"); !ran) return fail(std::move(ran.error()));
      if (auto ran = s->exec(store::StepNames::same("VACUUM"), "ANALYZE"); !ran) return fail(std::move(ran.error()));
    }
    (void)b.empty_log_after_vacuum();
    return VacuumReport{"sqlite", elapsed_ms_since(start, monotonic_ns())};
  }
};

template class Store<engine::SqliteDialect>;

}  // namespace quarn::maintenance
