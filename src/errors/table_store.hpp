// TableStoreError: the error of the per-table agent stores (tasks, thoughts, tickets, ...).
//
// Every store shares the five variants and their texts; the store's domain prefixes the kind token
// ("tickets" + NotFound gives "tickets_not_found"), which is what the binding's table-store mapper
// reads to choose NotFound / Conflict / Transient / Permanent.
#pragma once

#include "errors/error_value.hpp"

namespace quarn::errors {

// The domains of the table-store mapper's token table.
namespace domain {
inline constexpr std::string_view kTasks = "tasks";
inline constexpr std::string_view kThoughts = "thoughts";
inline constexpr std::string_view kTickets = "tickets";
inline constexpr std::string_view kCorrelations = "correlations";
inline constexpr std::string_view kIncident = "incident";
inline constexpr std::string_view kSequence = "sequence";
inline constexpr std::string_view kOccurrence = "occurrence";
inline constexpr std::string_view kScheduledTasks = "scheduled_tasks";
inline constexpr std::string_view kMaintenanceLocks = "maintenance_locks";
inline constexpr std::string_view kDeferralReports = "deferral_reports";
inline constexpr std::string_view kCreationCeremonies = "creation_ceremonies";
inline constexpr std::string_view kContinuityAwareness = "continuity_awareness";
inline constexpr std::string_view kFeedbackMappings = "feedback_mappings";
inline constexpr std::string_view kWaCert = "wa_cert";
inline constexpr std::string_view kServiceTokenRevocation = "service_token_revocation";
inline constexpr std::string_view kSecrets = "secrets";
inline constexpr std::string_view kAudit = "audit";
inline constexpr std::string_view kQuarngraph = "quarngraph";
inline constexpr std::string_view kQuarnnode = "quarnnode";
inline constexpr std::string_view kLegacyMigration = "legacy_migration";
inline constexpr std::string_view kTelemetry = "telemetry";
inline constexpr std::string_view kMaintenance = "maintenance";
}  // namespace domain

enum class TableStoreErrorKind : std::uint8_t { InvalidArgument, NotFound, Conflict, Backend, Internal };

class TableStoreError : public ErrorFamily<TableStoreError, TableStoreErrorKind> {
 public:
  static TableStoreError invalid_argument(std::string_view domain, std::string message) {
    return {domain, Kind::InvalidArgument, std::move(message)};
  }
  static TableStoreError not_found(std::string_view domain, std::string message) {
    return {domain, Kind::NotFound, std::move(message)};
  }
  static TableStoreError conflict(std::string_view domain, std::string message) {
    return {domain, Kind::Conflict, std::move(message)};
  }
  static TableStoreError backend(std::string_view domain, std::string message) {
    return {domain, Kind::Backend, std::move(message)};
  }
  static TableStoreError internal(std::string_view domain, std::string message) {
    return {domain, Kind::Internal, std::move(message)};
  }

  // The full token, domain included ("tickets_not_found"). ErrorValue::token() on a base reference
  // gives only the suffix; map through this type (PyErrMapper<TableStoreError>).
  std::string_view kind() const { return token_; }
  std::string_view domain() const { return std::string_view(token_).substr(0, domain_len_); }
  const std::string& message() const { return *text_field(0); }

  static std::span<const VariantSpec> table();

 private:
  TableStoreError(std::string_view domain, Kind k, std::string message);
  std::string token_;
  std::size_t domain_len_;
};

}  // namespace quarn::errors
