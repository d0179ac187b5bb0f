// The members of Store<Dialect> (dialect.hpp) written once over the dialect's MaintenanceSql (`D`
// below). Included by the dialect files alone. A MaintenanceSql has:
//   Session, open(backend, op)        the session (op names a failed pool checkout)
//   kSql..., kOp...                   the statements and the contexts of their failures
//   window(seconds)                   the archive's window parameter
//   policy(row), policy_row(row)      stored policies
//   resolve(s, name), has_column(s, table, column), db_size(s)
//   delete_older(s, table, column, cutoff)   one sweep: the rows it removed
#pragma once

#include <chrono>

#include "maintenance/dialect.hpp"

namespace quarn::maintenance {

template <class Dialect>
Result<ArchiveReport, TableStoreError> Store<Dialect>::archive(Backend& b, const std::array<ArchiveStep, 4>& windows) {
  using D = MaintenanceSql<Dialect>;
  auto s = D::open(b, D::kOpArchivePool);
  if (!s) return fail(std::move(s.error()));
  ArchiveReport report;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const ArchiveStep& w = windows[i];
    if (w.skip) continue;
    auto n = [&]() -> Result<std::uint64_t, TableStoreError> {
      if (i == 0 && !w.seconds) {
        auto ran = s->exec(D::kOpArchive[0], D::kSqlArchiveTelemetryExpired);
        if (!ran) return fail(std::move(ran.error()));
        return static_cast<std::uint64_t>(*ran);
      }
      auto ran = s->exec(i == 0 ? D::kOpArchiveTelemetryCustom : D::kOpArchive[i], D::archive_sql(i),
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

template <class Dialect>
Result<std::optional<RetentionPolicy>, TableStoreError> Store<Dialect>::get_policy(Backend& b, std::string_view table) {
  using D = MaintenanceSql<Dialect>;
  auto s = D::open(b, D::kOpRetentionPool);
  if (!s) return fail(std::move(s.error()));
  return s->one(D::kOpGetRetention, D::kSqlGetPolicy, D::policy, table);
}

template <class Dialect>
Result<std::vector<RetentionPolicyRow>, TableStoreError> Store<Dialect>::policies(Backend& b) {
  using D = MaintenanceSql<Dialect>;
  auto s = D::open(b, D::kOpRetentionPool);
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpListRetention, D::kSqlPolicies, D::policy_row);
}

template <class Dialect>
Result<std::optional<ResolvedTable>, TableStoreError> Store<Dialect>::resolve(Backend& b, std::string_view table) {
  using D = MaintenanceSql<Dialect>;
  auto s = D::open(b, D::kOpRetentionPool);
  if (!s) return fail(std::move(s.error()));
  return D::resolve(*s, table);
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::has_column(Backend& b, std::string_view table, std::string_view column) {
  using D = MaintenanceSql<Dialect>;
  auto s = D::open(b, D::kOpRetentionPool);
  if (!s) return fail(std::move(s.error()));
  return D::has_column(*s, table, column);
}

template <class Dialect>
Result<void, TableStoreError> Store<Dialect>::put_policy(Backend& b, std::string_view table, const RetentionPolicy& p,
                                                         json::Timestamp now) {
  using D = MaintenanceSql<Dialect>;
  auto s = D::open(b, D::kOpRetentionPool);
  if (!s) return fail(std::move(s.error()));
  auto signed_opt = [](const std::optional<std::uint64_t>& v) -> std::optional<std::int64_t> {
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
  };
  auto n = s->exec(D::kOpSetRetention, D::kSqlPutPolicy, table, std::string_view(p.time_column),
                   static_cast<std::int64_t>(p.min_keep_secs), signed_opt(p.pressure_trigger_bytes),
                   signed_opt(p.pressure_target_bytes), static_cast<std::int64_t>(p.interval_secs), D::time(now));
  if (!n) return fail(std::move(n.error()));
  return {};
}

// One session for the whole run (the SQLite connection or one pooled client). A policy is left out
// when its names break the identifier rule or reach an integrity table; a table that has gone gets
// an unswept report. A cutoff before year 0000 matches no row: that policy deletes nothing.
template <class Dialect>
Result<std::vector<RetentionReport>, TableStoreError> Store<Dialect>::run(
    Backend& b, const std::vector<RetentionPolicyRow>& policies, json::Timestamp now) {
  using D = MaintenanceSql<Dialect>;
  constexpr std::int64_t kYear0000 = -62'167'219'200;
  auto s = D::open(b, D::kOpRetentionPool);
  if (!s) return fail(std::move(s.error()));
  std::vector<RetentionReport> out;
  for (const RetentionPolicyRow& row : policies) {
    const RetentionPolicy& p = row.policy;
    if (!validate_sql_identifier(row.table_name) || !validate_sql_identifier(p.time_column)) continue;
    auto table = D::resolve(*s, row.table_name);
    if (!table) return fail(std::move(table.error()));
    if (*table && holds_integrity_records(**table)) continue;
    auto size = D::db_size(*s);
    if (!size) return fail(std::move(size.error()));
    RetentionReport r{row.table_name, false, 0, *size, false};
    if (!*table) {
      out.push_back(std::move(r));
      continue;
    }
    if (p.pressure_gated() && *size < *p.pressure_trigger_bytes) {
      out.push_back(std::move(r));
      continue;
    }
    r.swept = true;
    const auto floor = static_cast<std::int64_t>(p.min_keep_secs);
    if (floor <= now.seconds - kYear0000) {
      const json::Timestamp cutoff{now.seconds - floor, now.nanos};
      auto n = D::delete_older(*s, **table, p.time_column, cutoff);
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
