// KeyringError: the one error family of the key store.
//
// Eighteen variants; every variant but three carries one text in its slot. Callers embed the
// display text in their own messages ("sign: {}", "quarn-keyring: {}"), so the texts are fixed.
#pragma once

#include <string>

#include "errors/error_value.hpp"
#include "util/result.hpp"

namespace quarn::keyring {

enum class KeyringErrorKind : std::uint8_t {
  NoHardware,                  // "No hardware security module available on this platform"
  HardwareNotAvailable,        // "Hardware not available: {}"
  KeyNotFound,                 // "Key not found: {}"
  KeyAlreadyExists,            // "Key already exists: {}"
  KeyGenerationFailed,         // "Key generation failed: {}"
  SigningFailed,               // "Signing failed: {}"
  AttestationFailed,           // "Attestation failed: {}"
  UserAuthenticationRequired,  // "User authentication required"
  UserAuthenticationFailed,    // "User authentication failed"
  HardwareError,               // "Hardware security error: {}"
  PlatformError,               // "Platform error: {}"
  SerializationError,          // "Serialization error: {}"
  InvalidConfig,               // "Invalid configuration: {}"
  OperationNotSupported,       // "Operation not supported: {}"
  InitializationFailed,        // "Initialization failed: {}"
  InvalidKey,                  // "Invalid key: {}"
  StorageFailed,               // "Storage failed: {}"
  OperationFailed,             // "Operation failed: {}"
};

class KeyringError : public errors::ErrorFamily<KeyringError, KeyringErrorKind> {
 public:
  static KeyringError no_hardware() { return {Kind::NoHardware, {}}; }
  static KeyringError hardware_not_available(std::string t) { return text(Kind::HardwareNotAvailable, std::move(t)); }
  static KeyringError key_not_found(std::string t) { return text(Kind::KeyNotFound, std::move(t)); }
  static KeyringError key_already_exists(std::string t) { return text(Kind::KeyAlreadyExists, std::move(t)); }
  static KeyringError key_generation_failed(std::string t) { return text(Kind::KeyGenerationFailed, std::move(t)); }
  static KeyringError signing_failed(std::string t) { return text(Kind::SigningFailed, std::move(t)); }
  static KeyringError attestation_failed(std::string t) { return text(Kind::AttestationFailed, std::move(t)); }
  static KeyringError user_authentication_required() { return {Kind::UserAuthenticationRequired, {}}; }
  static KeyringError user_authentication_failed() { return {Kind::UserAuthenticationFailed, {}}; }
  static KeyringError hardware_error(std::string t) { return text(Kind::HardwareError, std::move(t)); }
  static KeyringError platform_error(std::string t) { return text(Kind::PlatformError, std::move(t)); }
  static KeyringError serialization_error(std::string t) { return text(Kind::SerializationError, std::move(t)); }
  static KeyringError invalid_config(std::string t) { return text(Kind::InvalidConfig, std::move(t)); }
  static KeyringError operation_not_supported(std::string t) { return text(Kind::OperationNotSupported, std::move(t)); }
  static KeyringError initialization_failed(std::string t) { return text(Kind::InitializationFailed, std::move(t)); }
  static KeyringError invalid_key(std::string t) { return text(Kind::InvalidKey, std::move(t)); }
  static KeyringError storage_failed(std::string t) { return text(Kind::StorageFailed, std::move(t)); }
  static KeyringError operation_failed(std::string t) { return text(Kind::OperationFailed, std::move(t)); }

  // The text in the variant's slot (empty for the three variants without one).
  std::string detail() const;

  // True when the failure cannot heal by itself, so calling again is pointless until someone
  // changes the system: a key folder that is not a folder, a refused permission. Not part of the
  // text.
  bool lasting() const { return lasting_; }
  KeyringError with_lasting(bool lasting) && {
    lasting_ = lasting;
    return std::move(*this);
  }

  static std::span<const errors::VariantSpec> table();

 private:
  KeyringError(Kind k, std::vector<errors::Value> f) : ErrorFamily(k, std::move(f)) {}
  static KeyringError text(Kind k, std::string t) { return {k, {errors::Value{std::move(t)}}}; }

  bool lasting_ = false;
};

// The display text of a key-store error.
inline std::string fmt_keyring_error(const KeyringError& e) { return e.display(); }

template <class T>
using KeyringResult = quarn::Result<T, KeyringError>;

}  // namespace quarn::keyring
