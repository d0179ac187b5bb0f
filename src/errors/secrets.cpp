/*
 * Supplies the token and display template of each secrets error kind; the single detail text fills
 * the template's only placeholder, while detail() returns it without the prefix.
 */
#include "errors/secrets.hpp"

namespace quarn::errors {

std::span<const VariantSpec> SecretsError::table() {
  // The hardware row's token is the short "secrets_hw_unavailable", so tokens cannot be derived
  // from the kind names.
  static constexpr VariantSpec kTable[] = {
      {"InvalidArgument", "secrets_invalid_argument", "invalid argument: {}", "(message)", "0p"},
      {"NotAuthorized", "secrets_not_authorized", "not authorized: {}", "(message)", "0p"},
      {"NotFound", "secrets_not_found", "not found: {}", "(message)", "0p"},
      {"Crypto", "secrets_crypto", "crypto: {}", "(message)", "0p"},
      {"Backend", "secrets_backend", "backend: {}", "(message)", "0p"},
      {"HardwareKeyUnavailable", "secrets_hw_unavailable", "hardware key path unavailable: {}", "(message)", "0p"},
      {"RotationConflict", "secrets_rotation_conflict", "rotation conflict: {}", "(message)", "0p"},
      {"Internal", "secrets_internal", "internal: {}", "(message)", "0p"},
  };
  return kTable;
}

}  // namespace quarn::errors
