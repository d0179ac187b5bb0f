/*
 * Supplies the names, tokens and display templates for the outbound error kinds, as one constant
 * table.
 */
#include "errors/outbound.hpp"

namespace quarn::errors {

std::span<const VariantSpec> OutboundError::table() {
  // The NotFound template already says "queue_id not found: ", so a message that repeats those
  // words would show them twice.
  static constexpr VariantSpec kTable[] = {
      {"InvalidArgument", "outbound_invalid_argument", "invalid argument: {}", "(message)", "0p"},
      {"NotFound", "outbound_not_found", "queue_id not found: {}", "(message)", "0p"},
      {"InvalidTransition", "outbound_invalid_transition", "invalid state transition: {}", "(message)", "0p"},
      {"Backend", "outbound_backend", "backend: {}", "(message)", "0p"},
  };
  return kTable;
}

}  // namespace quarn::errors
