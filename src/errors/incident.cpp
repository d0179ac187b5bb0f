/*
 * Supplies the names, tokens and display templates for the incident store's error kinds, as one
 * constant table.
 */
#include "errors/incident.hpp"

namespace quarn::errors {

std::span<const VariantSpec> IncidentError::table() {
  // Static storage is required: the function returns a span, which only points at the rows, and an
  // automatic array would be gone by then.
  static constexpr VariantSpec kTable[] = {
      {"InvalidArgument", "incident_invalid_argument", "invalid argument: {}", "(message)", "0p"},
      {"InvalidTransition", "incident_invalid_transition", "invalid transition: {}", "(message)", "0p"},
      {"NotFound", "incident_not_found", "not found: {}", "(message)", "0p"},
      {"Backend", "incident_backend", "backend: {}", "(message)", "0p"},
      {"NotImplemented", "incident_not_implemented", "not implemented: {}", "(message)", "0p"},
      {"Internal", "incident_internal", "internal: {}", "(message)", "0p"},
  };
  return kTable;
}

}  // namespace quarn::errors
