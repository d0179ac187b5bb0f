/*
 * Supplies the table that gives each keyring error variant its name, its code string and its
 * message template, and reads back the text an error carries.
 */
#include "quarn/keyring/error.hpp"

namespace quarn::keyring {

// Rows with a "{}" in the message carry one text, which fills it: StorageFailed with "a.blob: not
// a regular file" reads "Storage failed: a.blob: not a regular file". The three rows without a
// placeholder leave the last two columns empty.
std::span<const errors::VariantSpec> KeyringError::table() {
  // Must stay static, because the returned span points into the table after the call ends.
  static constexpr errors::VariantSpec kTable[] = {
      {"NoHardware", "keyring_no_hardware", "No hardware security module available on this platform", "", ""},
      {"HardwareNotAvailable", "keyring_hardware_not_available", "Hardware not available: {}", "(0)", "0p"},
      {"KeyNotFound", "keyring_key_not_found", "Key not found: {}", "(0)", "0p"},
      {"KeyAlreadyExists", "keyring_key_already_exists", "Key already exists: {}", "(0)", "0p"},
      {"KeyGenerationFailed", "keyring_key_generation_failed", "Key generation failed: {}", "(0)", "0p"},
      {"SigningFailed", "keyring_signing_failed", "Signing failed: {}", "(0)", "0p"},
      {"AttestationFailed", "keyring_attestation_failed", "Attestation failed: {}", "(0)", "0p"},
      {"UserAuthenticationRequired", "keyring_user_authentication_required", "User authentication required", "", ""},
      {"UserAuthenticationFailed", "keyring_user_authentication_failed", "User authentication failed", "", ""},
      {"HardwareError", "keyring_hardware_error", "Hardware security error: {}", "(0)", "0p"},
      {"PlatformError", "keyring_platform_error", "Platform error: {}", "(0)", "0p"},
      {"SerializationError", "keyring_serialization_error", "Serialization error: {}", "(0)", "0p"},
      {"InvalidConfig", "keyring_invalid_config", "Invalid configuration: {}", "(0)", "0p"},
      {"OperationNotSupported", "keyring_operation_not_supported", "Operation not supported: {}", "(0)", "0p"},
      {"InitializationFailed", "keyring_initialization_failed", "Initialization failed: {}", "(0)", "0p"},
      {"InvalidKey", "keyring_invalid_key", "Invalid key: {}", "(0)", "0p"},
      {"StorageFailed", "keyring_storage_failed", "Storage failed: {}", "(0)", "0p"},
      {"OperationFailed", "keyring_operation_failed", "Operation failed: {}", "(0)", "0p"},
  };
  return kTable;
}

// Gives the carried text without the message prefix. Variants that carry none yield an empty
// string, so the result cannot tell "no text" from "empty text".
std::string KeyringError::detail() const {
  const std::string* t = text_field(0);
  return t ? *t : std::string{};
}

}  // namespace quarn::keyring
