/*
 * Supplies the token and display template of each telemetry error kind; the message fills the only
 * placeholder, and message() returns it without the prefix.
 */
#include "errors/telemetry.hpp"

namespace quarn::errors {

std::span<const VariantSpec> TelemetryError::table() {
  // Rows follow TelemetryErrorKind's order.
  static constexpr VariantSpec kTable[] = {
      {"InvalidArgument", "telemetry_invalid_argument", "invalid argument: {}", "(message)", "0p"},
      {"LockContention", "telemetry_lock_contention", "lock contention: {}", "(message)", "0p"},
      {"Backend", "telemetry_backend", "backend: {}", "(message)", "0p"},
      {"NotImplemented", "telemetry_not_implemented", "not implemented: {}", "(message)", "0p"},
      {"Internal", "telemetry_internal", "internal: {}", "(message)", "0p"},
  };
  return kTable;
}

}  // namespace quarn::errors
