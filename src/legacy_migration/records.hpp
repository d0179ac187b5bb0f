// The options and the report of the legacy graph import.
//
// LegacyMigrationOptions is read strictly (a repeated key refused, unknown keys skipped with their
// values, the positional array form accepted with at most four elements). LegacyMigrationStats is
// written compactly in declaration order, the two first-error members left out while absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace quarn::legacy_migration {

inline constexpr std::uint64_t kDefaultAttributesCap = 1048576;
inline constexpr std::uint64_t kDefaultErrorBudget = 100;

struct LegacyMigrationOptions {
  bool dry_run = false;
  std::optional<std::uint64_t> attributes_cap_bytes;
  std::string legacy_schema = "public";
  std::optional<std::uint64_t> stop_after_errors;

  std::uint64_t cap() const { return attributes_cap_bytes.value_or(kDefaultAttributesCap); }
  std::uint64_t budget() const { return stop_after_errors.value_or(kDefaultErrorBudget); }
};

struct LegacyMigrationStats {
  std::string outcome = "ok";
  std::uint64_t nodes_read = 0;
  std::uint64_t nodes_written = 0;
  std::uint64_t nodes_skipped_already_present = 0;
  std::uint64_t nodes_skipped_too_large = 0;
  std::uint64_t edges_read = 0;
  std::uint64_t edges_written = 0;
  std::uint64_t edges_skipped_already_present = 0;
  std::uint64_t edges_skipped_dangling_fk = 0;
  std::uint64_t errors = 0;
  std::optional<std::string> first_error_at_node_id;
  std::optional<std::string> first_error_message;
};

// "ok" without errors; with errors "partial" when a node was written, else "errors".
void legacy_migration_outcome(LegacyMigrationStats& stats);

std::string stats_to_json(const LegacyMigrationStats& stats);

}  // namespace quarn::legacy_migration


template <>
struct quarn::json::Describe<quarn::legacy_migration::LegacyMigrationOptions> {
  using T = quarn::legacy_migration::LegacyMigrationOptions;
  static constexpr auto def = json::record<T>("LegacyMigrationOptions",
      json::field("dry_run", &T::dry_run, json::kDefault),
      json::field("attributes_cap_bytes", &T::attributes_cap_bytes),
      json::field("legacy_schema", &T::legacy_schema, json::kDefault),
      json::field("stop_after_errors", &T::stop_after_errors));
};

template <>
struct quarn::json::Describe<quarn::legacy_migration::LegacyMigrationStats> {
  using T = quarn::legacy_migration::LegacyMigrationStats;
  static constexpr auto def = json::record<T>("LegacyMigrationStats",
      json::field("outcome", &T::outcome),
      json::field("nodes_read", &T::nodes_read),
      json::field("nodes_written", &T::nodes_written),
      json::field("nodes_skipped_already_present", &T::nodes_skipped_already_present),
      json::field("nodes_skipped_too_large", &T::nodes_skipped_too_large),
      json::field("edges_read", &T::edges_read),
      json::field("edges_written", &T::edges_written),
      json::field("edges_skipped_already_present", &T::edges_skipped_already_present),
      json::field("edges_skipped_dangling_fk", &T::edges_skipped_dangling_fk),
      json::field("errors", &T::errors),
      json::field("first_error_at_node_id", &T::first_error_at_node_id),
      json::field("first_error_message", &T::first_error_message));
};
