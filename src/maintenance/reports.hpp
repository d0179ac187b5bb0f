// The records of the vacuum, the archive, the retention policies and their run, and the umbrella's
// report, with their compact JSON forms (keys in declaration order, absent optionals left out).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/time.hpp"

namespace quarn::maintenance {

struct VacuumReport {
  std::string dialect;  // "sqlite" or "postgres"
  std::uint32_t elapsed_ms = 0;
};

// The archived modules in the order they run, with their report keys.
inline constexpr std::array<std::string_view, 4> kArchiveModules = {"telemetry", "secrets_access_log", "incidents",
                                                                     "federation_keys_expired"};

struct ArchiveReport {
  std::array<std::uint64_t, 4> per_module{};  // by kArchiveModules
  std::uint64_t total_removed = 0;
};

struct RetentionPolicy {
  std::uint64_t min_keep_secs = 0;
  std::string time_column;
  std::optional<std::uint64_t> pressure_trigger_bytes;
  std::optional<std::uint64_t> pressure_target_bytes;
  std::uint64_t interval_secs = 0;
  bool pressure_gated() const { return pressure_trigger_bytes && pressure_target_bytes; }
};

struct RetentionPolicyRow {
  std::string table_name;
  RetentionPolicy policy;
};

struct RetentionReport {
  std::string table_name;
  bool swept = false;
  std::uint64_t rows_deleted = 0;
  std::uint64_t db_size_bytes = 0;
  bool exhausted = false;
};

struct MaintenanceReport {
  VacuumReport vacuum;
  ArchiveReport archive;
  json::Timestamp started_at;  // written to the microsecond
  std::uint32_t elapsed_ms = 0;
};

std::string vacuum_report_to_json(const VacuumReport& r);
std::string archive_report_to_json(const ArchiveReport& r);
std::string retention_policy_to_json(const RetentionPolicy& p);
std::string retention_policy_rows_to_json(const std::vector<RetentionPolicyRow>& rows);
std::string retention_reports_to_json(const std::vector<RetentionReport>& reports);
std::string maintenance_report_to_json(const MaintenanceReport& r);

// Whole milliseconds of a monotonic interval, saturating at 2^32-1.
std::uint32_t elapsed_ms_since(std::int64_t start_ns, std::int64_t end_ns);
std::int64_t monotonic_ns();

}  // namespace quarn::maintenance
