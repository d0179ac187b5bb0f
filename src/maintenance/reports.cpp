/*
 * Turns maintenance reports and retention policies into compact JSON, appended piece by piece to
 * one string, and measures the elapsed times they carry. The write_ helpers append a complete
 * object without a separator around it, so the same helper serves a report on its own and one
 * nested in a larger report or array. Key order is simply the order of the calls.
 */
#include "maintenance/reports.hpp"

#include <chrono>

#include "json/writer.hpp"

namespace quarn::maintenance {
namespace {

void key(std::string& out, std::string_view k) {
  json::write_string(out, k);
  out.push_back(':');
}

// Written as bare digits in full; a reader that holds numbers as doubles loses exactness above
// 2^53.
void uint(std::string& out, std::uint64_t v) { out.append(std::to_string(v)); }

void boolean(std::string& out, bool b) { out.append(b ? "true" : "false"); }

void write_vacuum(std::string& out, const VacuumReport& r) {
  out.push_back('{');
  key(out, "dialect");
  json::write_string(out, r.dialect);
  out.push_back(',');
  key(out, "elapsed_ms");
  uint(out, r.elapsed_ms);
  out.push_back('}');
}

void write_archive(std::string& out, const ArchiveReport& r) {
  out.push_back('{');
  key(out, "per_module");
  out.push_back('{');
  // Counts are matched to module names by index alone, so per_module must be filled in the order
  // of kArchiveModules.
  for (std::size_t i = 0; i < kArchiveModules.size(); ++i) {
    if (i) out.push_back(',');
    key(out, kArchiveModules[i]);
    uint(out, r.per_module[i]);
  }
  out.append("},");
  key(out, "total_removed");
  uint(out, r.total_removed);
  out.push_back('}');
}

void write_policy(std::string& out, const RetentionPolicy& p) {
  out.push_back('{');
  key(out, "min_keep_secs");
  uint(out, p.min_keep_secs);
  out.push_back(',');
  key(out, "time_column");
  json::write_string(out, p.time_column);
  // An unset pressure value leaves its key out instead of writing null, and each of the two is
  // tested separately.
  if (p.pressure_trigger_bytes) {
    out.push_back(',');
    key(out, "pressure_trigger_bytes");
    uint(out, *p.pressure_trigger_bytes);
  }
  if (p.pressure_target_bytes) {
    out.push_back(',');
    key(out, "pressure_target_bytes");
    uint(out, *p.pressure_target_bytes);
  }
  out.push_back(',');
  key(out, "interval_secs");
  uint(out, p.interval_secs);
  out.push_back('}');
}

}  // namespace

std::string vacuum_report_to_json(const VacuumReport& r) {
  std::string out;
  write_vacuum(out, r);
  return out;
}

std::string archive_report_to_json(const ArchiveReport& r) {
  std::string out;
  write_archive(out, r);
  return out;
}

std::string retention_policy_to_json(const RetentionPolicy& p) {
  std::string out;
  write_policy(out, p);
  return out;
}

std::string retention_policy_rows_to_json(const std::vector<RetentionPolicyRow>& rows) {
  std::string out = "[";
  // The comma goes before each element but the first, so an empty list gives "[]".
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('{');
    key(out, "table_name");
    json::write_string(out, rows[i].table_name);
    out.push_back(',');
    key(out, "policy");
    write_policy(out, rows[i].policy);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

std::string retention_reports_to_json(const std::vector<RetentionReport>& reports) {
  std::string out = "[";
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const RetentionReport& r = reports[i];
    if (i) out.push_back(',');
    out.push_back('{');
    key(out, "table_name");
    json::write_string(out, r.table_name);
    out.push_back(',');
    key(out, "swept");
    boolean(out, r.swept);
    out.push_back(',');
    key(out, "rows_deleted");
    uint(out, r.rows_deleted);
    out.push_back(',');
    key(out, "db_size_bytes");
    uint(out, r.db_size_bytes);
    out.push_back(',');
    key(out, "exhausted");
    boolean(out, r.exhausted);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

std::string maintenance_report_to_json(const MaintenanceReport& r) {
  std::string out = "{";
  key(out, "vacuum");
  write_vacuum(out, r.vacuum);
  out.push_back(',');
  key(out, "archive");
  write_archive(out, r.archive);
  out.push_back(',');
  key(out, "started_at");
  // Whole microseconds, the precision every instant of the engine keeps.
  json::write_string(out, json::format_rfc3339(r.started_at.truncated_to_micros()));
  out.push_back(',');
  key(out, "elapsed_ms");
  uint(out, r.elapsed_ms);
  out.push_back('}');
  return out;
}

std::uint32_t elapsed_ms_since(std::int64_t start_ns, std::int64_t end_ns) {
  // Equal or reversed readings give 0, which also keeps a negative difference out of the unsigned
  // cast below.
  if (end_ns <= start_ns) return 0;
  // Rounds down: 1,999,999 ns is 1 ms.
  const std::uint64_t ms = static_cast<std::uint64_t>(end_ns - start_ns) / 1'000'000u;
  // Longer spans stay at 4294967295 ms, about 49.7 days, instead of wrapping round.
  return ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms);
}

// The steady clock is unaffected by changes to the system time. Its epoch is unspecified, so only
// the difference of two readings has meaning.
std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace quarn::maintenance
