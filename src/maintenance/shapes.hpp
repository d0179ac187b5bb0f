// The JSON of the maintenance and retention answers, declared for json/describe.hpp so the method
// reference can say what each text holds. reports.cpp writes them by hand, so these declarations
// only describe what its writers give (WrittenOnly): members in writing order, an absent optional
// left out. The archive's counts are written as an object with one member per archived module
// (kArchiveModules), which ArchiveCounts stands for. Only the shape declarations beside the methods
// include this header.
#pragma once

#include <cstdint>
#include <type_traits>

#include "json/describe.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "maintenance/reports.hpp"

namespace quarn::maintenance::shapes {

// Stands for the object under per_module. The member names here never reach the JSON: the keys
// come from kArchiveModules, paired by position in the Describe specialization below, so the order
// here follows that array.
struct ArchiveCounts {
  std::uint64_t telemetry = 0;
  std::uint64_t secrets_access_log = 0;
  std::uint64_t incidents = 0;
  std::uint64_t federation_keys_expired = 0;
};
// Inside this namespace the name hides maintenance::ArchiveReport, so MaintenanceReport below
// nests this shape and not the struct that archive_expired returns.
struct ArchiveReport {
  ArchiveCounts per_module;
  std::uint64_t total_removed = 0;
};
struct MaintenanceReport {
  VacuumReport vacuum;
  ArchiveReport archive;
  // Wall-clock time, taken by maintain before the vacuum starts.
  json::Timestamp started_at;
  // Spans the vacuum and the archive together, so it includes the time that vacuum.elapsed_ms
  // reports on its own.
  std::uint32_t elapsed_ms = 0;
};

}  // namespace quarn::maintenance::shapes

// dialect: "sqlite" or "postgres".
template <>
struct quarn::json::Describe<quarn::maintenance::VacuumReport> {
  using T = quarn::maintenance::VacuumReport;
  static constexpr auto def = json::record<T>("VacuumReport", json::field("dialect", &T::dialect),
                                              json::field("elapsed_ms", &T::elapsed_ms));
};

// Specialized ahead of ArchiveReport, which holds this type: a full specialization has to be
// declared before anything would instantiate the primary template for it.
template <>
struct quarn::json::Describe<quarn::maintenance::shapes::ArchiveCounts> {
  using T = quarn::maintenance::shapes::ArchiveCounts;
  // Takes the keys from the array itself, so a renamed module needs no edit here. The index
  // carries the meaning, though: n[0] is telemetry and n[3] the federation keys. All four counts
  // share one type, so reordering the array would still compile and describe each count under
  // another module's name.
  static constexpr const auto& n = quarn::maintenance::kArchiveModules;
  static constexpr auto def =
      json::record<T>("ArchiveCounts", json::field(n[0], &T::telemetry), json::field(n[1], &T::secrets_access_log),
                      json::field(n[2], &T::incidents), json::field(n[3], &T::federation_keys_expired));
};

template <>
struct quarn::json::Describe<quarn::maintenance::shapes::ArchiveReport> {
  using T = quarn::maintenance::shapes::ArchiveReport;
  // The total is a sibling of per_module, not a fifth member inside it.
  static constexpr auto def = json::record<T>("ArchiveReport", json::field("per_module", &T::per_module),
                                              json::field("total_removed", &T::total_removed));
};

template <>
struct quarn::json::Describe<quarn::maintenance::shapes::MaintenanceReport> {
  using T = quarn::maintenance::shapes::MaintenanceReport;
  static constexpr auto def = json::record<T>(
      "MaintenanceReport", json::field("vacuum", &T::vacuum), json::field("archive", &T::archive),
      json::field("started_at", &T::started_at), json::field("elapsed_ms", &T::elapsed_ms));
};

template <>
struct quarn::json::Describe<quarn::maintenance::RetentionPolicy> {
  using T = quarn::maintenance::RetentionPolicy;
  // The two pressure fields are optionals, so a policy without limits is described with three
  // members: min_keep_secs, time_column and interval_secs.
  static constexpr auto def = json::record<T>(
      "RetentionPolicy", json::field("min_keep_secs", &T::min_keep_secs), json::field("time_column", &T::time_column),
      json::field("pressure_trigger_bytes", &T::pressure_trigger_bytes),
      json::field("pressure_target_bytes", &T::pressure_target_bytes),
      json::field("interval_secs", &T::interval_secs));
};

template <>
struct quarn::json::Describe<quarn::maintenance::RetentionPolicyRow> {
  using T = quarn::maintenance::RetentionPolicyRow;
  // The policy stays a nested object under "policy"; its fields are not flattened beside
  // table_name, although the table stores them all in one row.
  static constexpr auto def = json::record<T>("RetentionPolicyRow", json::field("table_name", &T::table_name),
                                              json::field("policy", &T::policy));
};

template <>
struct quarn::json::Describe<quarn::maintenance::RetentionReport> {
  using T = quarn::maintenance::RetentionReport;
  static constexpr auto def = json::record<T>(
      "RetentionReport", json::field("table_name", &T::table_name), json::field("swept", &T::swept),
      json::field("rows_deleted", &T::rows_deleted), json::field("db_size_bytes", &T::db_size_bytes),
      json::field("exhausted", &T::exhausted));
};

// Each type described above has its marker here. A shape added to this header needs both a
// Describe and a WrittenOnly specialization, since one does not imply the other.
template <>
struct quarn::json::WrittenOnly<quarn::maintenance::VacuumReport> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::maintenance::shapes::ArchiveCounts> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::maintenance::shapes::ArchiveReport> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::maintenance::shapes::MaintenanceReport> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::maintenance::RetentionPolicy> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::maintenance::RetentionPolicyRow> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::maintenance::RetentionReport> : std::true_type {};
