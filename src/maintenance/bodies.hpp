// The members of Store<Dialect> (store.hpp) written once over the dialect's MaintenanceSql (`D`
// below): each checks its arguments, then runs its statements. Included by the dialect files
// alone, each of which defines its MaintenanceSql and then instantiates the Store. A
// MaintenanceSql has:
//   Session, open(backend, op)        the session (op names a failed pool checkout)
//   vacuum(backend)                   the vacuum, whose form is the dialect's own
//   kSql..., kOp...                   the statements and the contexts of their failures
//   window(seconds)                   the archive's window parameter
//   policy(row), policy_row(row)      stored policies
//   resolve(s, name), time_column(s, table, column), db_size(s)
//   names_catalog(name), retention_of(table)   the classification of rules.hpp for the dialect
//   reach(s, table)                   what a change of the table's rows reaches past them (rules.hpp)
//   engine_trigger(reach), engine_table(schema, table)   the engine's own triggers and tables
//   display(reach)                    the related table's name as the dialect writes it
//   delete_older(s, table, column, cutoff)   one sweep: the rows it removed
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "maintenance/rules.hpp"
#include "maintenance/store.hpp"
#include "store/common/columns.hpp"
#include "util/fmt.hpp"

namespace quarn::maintenance {

// A dialect's statements, step names, binders and row readers; specialised in its dialect file.
template <class Dialect>
struct MaintenanceSql;

namespace bodies {

inline TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(errors::domain::kMaintenance, std::move(message));
}

inline TableStoreError catalog_refusal(std::string_view table) {
  return invalid(fmt::concat("table ", table, " belongs to the database's catalog; retention may not delete from it"));
}

inline TableStoreError protected_refusal(std::string_view table) {
  return invalid(fmt::concat("table ", table, " holds integrity records; retention may not delete from it"));
}

// The most tables past the swept one that the reach check follows before it gives up and keeps
// retention from the table (a table reached both as deleted and as updated counts twice): each
// costs one catalog read, on every set and every run.
inline constexpr std::size_t kMaxReachedTables = 64;

// A table whose rows a retention DELETE changes: the swept table itself, or one its DELETE reaches
// through foreign keys whose actions delete or update the referencing rows, as `path` names them
// (the tables in the order reached, the swept one left out).
struct ReachedTable {
  ResolvedTable table;
  bool deleted = true;  // its rows are deleted (else updated: SET NULL, SET DEFAULT, CASCADE on update)
  bool engine_path = false;  // it and every table before it are the engine's
  std::vector<std::string> path;
};

inline std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// Whether a DELETE of the table's old rows would change anything past them that retention cannot
// judge, as the refusal's text (without its "; retention may not delete from it"), or none. Every
// table the DELETE reaches is looked at: the swept table, then each table whose foreign key deletes
// its rows with the deleted ones (CASCADE) or updates them (SET NULL, SET DEFAULT, and then an ON
// UPDATE action of a key to the updated table), and so on from each of those, once each, up to
// kMaxReachedTables. Any of them keeps retention from the table when it carries a trigger or rule
// that is not the engine's own (whatever it does, it runs with the DELETE; for an updated table its
// UPDATE triggers as much as any), when it shares an inheritance tree with another table where
// either of the two is the engine's (rows of one would be removed or kept through the other's
// policy), or when it is an engine table other than one retention may delete from reached from the
// engine's own tables alone (tasks take their thoughts with them by design). None: the DELETE
// removes the table's own rows and changes only the caller's own tables past them. `table_name` is
// the policy's name as written. The dialect reads each table's reaches (`D::reach`); the judgement
// is made here alone.
template <class D>
Result<std::optional<std::string>, TableStoreError> reach_refusal(typename D::Session& s, std::string_view table_name,
                                                                  const ResolvedTable& table) {
  using Change = TableReach::Change;
  const auto through = [](const std::vector<std::string>& path) {
    return fmt::concat(" through foreign keys that change rows on delete (", joined(path), ")");
  };
  std::vector<ReachedTable> reached{ReachedTable{table, true, D::engine_table(table.schema, table.name), {}}};
  std::vector<std::pair<std::string, bool>> seen{{fmt::concat(table.schema, ".", table.name), true}};
  for (std::size_t i = 0; i < reached.size(); ++i) {
    const ReachedTable hop = reached[i];  // a copy: `reached` grows below
    const bool first = hop.path.empty();
    const bool hop_engine = D::engine_table(hop.table.schema, hop.table.name);
    auto reaches = D::reach(s, hop.table);
    if (!reaches) return fail(std::move(reaches.error()));
    for (const TableReach& r : *reaches) {
      const bool elsewhere = r.schema != hop.table.schema || r.table != hop.table.name;
      switch (r.kind) {
        case TableReach::Kind::Trigger:
        case TableReach::Kind::Rule: {
          const bool trigger = r.kind == TableReach::Kind::Trigger;
          if (trigger && D::engine_trigger(r)) break;
          const std::string_view what = trigger ? "trigger " : "rule ";
          if (first) {
            const std::string where = elsewhere ? fmt::concat(" on its partition ", D::display(r)) : std::string();
            return std::optional<std::string>(fmt::concat("table ", table_name, " carries ", what, r.name, where));
          }
          return std::optional<std::string>(
              fmt::concat("table ", table_name, " reaches ", what, r.name, " on table ", D::display(r),
                          through(hop.path)));
        }
        case TableReach::Kind::Inheritance: {
          if (!hop_engine && !D::engine_table(r.schema, r.table)) break;
          if (first) {
            return std::optional<std::string>(
                fmt::concat("table ", table_name, " takes part in inheritance with table ", D::display(r)));
          }
          return std::optional<std::string>(fmt::concat("table ", table_name, " reaches table ", hop.path.back(),
                                                        through(hop.path), ", which takes part in inheritance with "
                                                        "table ", D::display(r)));
        }
        case TableReach::Kind::Cascade: {
          const Change change = hop.deleted ? r.on_delete : r.on_update;
          if (change == Change::None) break;
          const bool related_engine = D::engine_table(r.schema, r.table);
          if (related_engine &&
              !(hop.engine_path && D::retention_of(ResolvedTable{r.schema, r.table}) == TableRetention::Allowed)) {
            if (first) {
              return std::optional<std::string>(fmt::concat("table ", table_name,
                                                            " is referenced by a foreign key of table ",
                                                            D::display(r), " that changes its rows on delete"));
            }
            std::vector<std::string> path = hop.path;
            path.push_back(D::display(r));
            return std::optional<std::string>(
                fmt::concat("table ", table_name, " reaches table ", D::display(r), through(path)));
          }
          const bool deleted = change == Change::Delete;
          std::pair<std::string, bool> key{fmt::concat(r.schema, ".", r.table), deleted};
          if (std::find(seen.begin(), seen.end(), key) != seen.end()) break;
          if (seen.size() > kMaxReachedTables) {
            return std::optional<std::string>(fmt::concat("table ", table_name, " reaches more than ",
                                                          kMaxReachedTables,
                                                          " tables through foreign keys that change rows on delete"));
          }
          seen.push_back(std::move(key));
          std::vector<std::string> path = hop.path;
          path.push_back(D::display(r));
          reached.push_back(ReachedTable{ResolvedTable{r.schema, r.table}, deleted,
                                         hop.engine_path && related_engine, std::move(path)});
          break;
        }
      }
    }
  }
  return std::optional<std::string>();
}

}  // namespace bodies

template <class Dialect>
Result<VacuumReport, TableStoreError> Store<Dialect>::vacuum() {
  return MaintenanceSql<Dialect>::vacuum(b);
}

template <class Dialect>
Result<ArchiveReport, TableStoreError> Store<Dialect>::archive(std::optional<std::uint64_t> window_seconds) {
  using D = MaintenanceSql<Dialect>;
  const std::array<ArchiveStep, 4> windows = archive_windows(window_seconds, json::now_utc());
  auto s = D::open(b, D::kOpArchivePool);
  if (!s) return fail(std::move(s.error()));
  ArchiveReport report;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const ArchiveStep& w = windows[i];
    if (w.skip) continue;
    auto n = [&]() -> Result<std::uint64_t, TableStoreError> {
      if (i == 0 && !w.seconds) {
        auto ran = s->exec(store::same_steps(D::kOpArchive[0]), D::kSqlArchiveTelemetryExpired);
        if (!ran) return fail(std::move(ran.error()));
        return static_cast<std::uint64_t>(*ran);
      }
      auto ran = s->exec(store::same_steps(i == 0 ? D::kOpArchiveTelemetryCustom : D::kOpArchive[i]), D::archive_sql(i),
                         D::window(*w.seconds));
      if (!ran) return fail(std::move(ran.error()));
      return static_cast<std::uint64_t>(*ran);
    }();
    if (!n) return fail(std::move(n.error()));
    report.per_module[i] = *n;
    report.total_removed += *n;
  }
  return report;
}

// The umbrella: each step opens its own session, so the vacuum's session (on PostgreSQL a client
// of its own, outside any transaction) is closed before the archive runs.
template <class Dialect>
Result<MaintenanceReport, TableStoreError> Store<Dialect>::maintain() {
  MaintenanceReport report;
  report.started_at = json::now_utc();
  const std::int64_t start = monotonic_ns();
  auto v = vacuum();
  if (!v) return fail(std::move(v.error()));
  auto a = archive(std::nullopt);
  if (!a) return fail(std::move(a.error()));
  report.vacuum = std::move(*v);
  report.archive = *a;
  report.elapsed_ms = elapsed_ms_since(start, monotonic_ns());
  return report;
}

template <class Dialect>
Result<std::optional<RetentionPolicy>, TableStoreError> Store<Dialect>::get_policy(std::string_view table) {
  using D = MaintenanceSql<Dialect>;
  if (text_contains_nul(table)) return fail(bodies::invalid("table_name contains U+0000"));
  auto s = D::open(b, D::kOpRetentionPool);
  if (!s) return fail(std::move(s.error()));
  return s->one(store::same_steps(D::kOpGetRetention), D::kSqlGetPolicy, D::policy, table);
}

template <class Dialect>
Result<std::vector<RetentionPolicyRow>, TableStoreError> Store<Dialect>::policies() {
  using D = MaintenanceSql<Dialect>;
  auto s = D::open(b, D::kOpRetentionPool);
  if (!s) return fail(std::move(s.error()));
  return s->all(store::same_steps(D::kOpListRetention), D::kSqlPolicies, D::policy_row);
}

// The names are checked against the database on the session that then writes the policy; the
// value limit is checked after the table's classification, so a protected table is named as such
// whatever the values. A name that reaches into the database's catalogs is refused before the
// database is asked, so no catalog is even looked up. A table or column that does not exist (yet)
// is no refusal: the policy is stored, and the run leaves it unswept for as long as the table or
// column is missing. An existing table is refused when retention may not delete from it, and an
// existing column when it holds no instant.
template <class Dialect>
Result<void, TableStoreError> Store<Dialect>::put_policy(std::string_view table_name, std::uint64_t min_keep_secs,
                                                         std::string_view time_column,
                                                         std::optional<std::uint64_t> pressure_trigger_bytes,
                                                         std::optional<std::uint64_t> pressure_target_bytes,
                                                         std::uint64_t interval_secs) {
  using D = MaintenanceSql<Dialect>;
  constexpr std::uint64_t kMaxStored = 9'223'372'036'854'775'807ull;
  if (auto ok = validate_sql_identifier(table_name); !ok) return fail(std::move(ok.error()));
  if (auto ok = validate_sql_identifier(time_column); !ok) return fail(std::move(ok.error()));
  if (D::names_catalog(table_name)) return fail(bodies::catalog_refusal(table_name));
  auto s = D::open(b, D::kOpRetentionPool);
  if (!s) return fail(std::move(s.error()));
  auto table = D::resolve(*s, table_name);
  if (!table) return fail(std::move(table.error()));
  if (*table) {
    switch (D::retention_of(**table)) {
      case TableRetention::Catalog: return fail(bodies::catalog_refusal(table_name));
      case TableRetention::Protected: return fail(bodies::protected_refusal(table_name));
      case TableRetention::Allowed: break;
    }
  }
  for (std::uint64_t v : {min_keep_secs, pressure_trigger_bytes.value_or(0), pressure_target_bytes.value_or(0),
                          interval_secs}) {
    if (v > kMaxStored) {
      return fail(bodies::invalid(fmt::fill("retention values must be at most 9223372036854775807, got {}", v)));
    }
  }
  if (*table) {
    auto refused = bodies::reach_refusal<D>(*s, table_name, **table);
    if (!refused) return fail(std::move(refused.error()));
    if (*refused) return fail(bodies::invalid(fmt::concat(**refused, "; retention may not delete from it")));
    auto column = D::time_column(*s, **table, time_column);
    if (!column) return fail(std::move(column.error()));
    // A policy on such a column could never delete a row, or would make every run fail.
    if (column->exists && !column->holds_instants) {
      return fail(bodies::invalid(fmt::concat("column ", time_column, " of table ", table_name,
                                              " holds no instant (type ", column->type, ")")));
    }
  }
  auto signed_opt = [](const std::optional<std::uint64_t>& v) -> std::optional<std::int64_t> {
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
  };
  auto n =
      s->exec(store::same_steps(D::kOpSetRetention), D::kSqlPutPolicy, table_name, time_column,
              static_cast<std::int64_t>(min_keep_secs), signed_opt(pressure_trigger_bytes),
              signed_opt(pressure_target_bytes), static_cast<std::int64_t>(interval_secs), D::time(json::now_utc()));
  if (!n) return fail(std::move(n.error()));
  return {};
}

// The policies are read, then swept on one session for the whole run (the SQLite connection or
// one pooled client). A policy whose names break the identifier rule is left out. Whatever the
// policy table holds (a row may have been planted past set_retention), only a table retention is
// allowed to delete from, with a time column that holds instants, is swept: a protected or catalog
// table, one whose DELETE would run a trigger or rule not the engine's own or reach an engine
// table or an inheritance tree, itself or through the tables its foreign keys reach
// (reach_refusal), a table or column
// that has gone, or a column of another type gets an unswept report, checked again on every run
// since the schema may have changed after the set. A
// cutoff before year 0000 matches no row: that policy deletes nothing.
template <class Dialect>
Result<std::vector<RetentionReport>, TableStoreError> Store<Dialect>::run(json::Timestamp at) {
  using D = MaintenanceSql<Dialect>;
  constexpr std::int64_t kYear0000 = -62'167'219'200;
  const json::Timestamp now = at.truncated_to_micros();
  auto policies = this->policies();
  if (!policies) return fail(std::move(policies.error()));
  auto s = D::open(b, D::kOpRetentionPool);
  if (!s) return fail(std::move(s.error()));
  std::vector<RetentionReport> out;
  for (const RetentionPolicyRow& row : *policies) {
    const RetentionPolicy& p = row.policy;
    if (!validate_sql_identifier(row.table_name) || !validate_sql_identifier(p.time_column)) continue;
    std::optional<ResolvedTable> table;
    if (!D::names_catalog(row.table_name)) {
      auto found = D::resolve(*s, row.table_name);
      if (!found) return fail(std::move(found.error()));
      if (*found && D::retention_of(**found) == TableRetention::Allowed) table = std::move(*found);
    }
    if (table) {
      auto refused = bodies::reach_refusal<D>(*s, row.table_name, *table);
      if (!refused) return fail(std::move(refused.error()));
      if (*refused) table.reset();
    }
    if (table) {
      auto column = D::time_column(*s, *table, p.time_column);
      if (!column) return fail(std::move(column.error()));
      if (!column->exists || !column->holds_instants) table.reset();
    }
    auto size = D::db_size(*s);
    if (!size) return fail(std::move(size.error()));
    RetentionReport r{row.table_name, false, 0, *size, false};
    if (!table || (p.pressure_gated() && *size < *p.pressure_trigger_bytes)) {
      out.push_back(std::move(r));
      continue;
    }
    r.swept = true;
    const auto floor = static_cast<std::int64_t>(p.min_keep_secs);
    if (floor <= now.seconds - kYear0000) {
      const json::Timestamp cutoff{now.seconds - floor, now.nanos};
      auto n = D::delete_older(*s, *table, p.time_column, cutoff);
      if (!n) return fail(std::move(n.error()));
      r.rows_deleted = static_cast<std::uint64_t>(*n);
    }
    if (p.pressure_gated()) {
      auto after = D::db_size(*s);
      if (!after) return fail(std::move(after.error()));
      r.exhausted = *after >= *p.pressure_target_bytes;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace quarn::maintenance
