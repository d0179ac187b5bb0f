#include <gtest/gtest.h>

#include "quarn/keyring/error.hpp"

using quarn::keyring::KeyringError;
using quarn::keyring::KeyringErrorKind;

TEST(KeyringError, DisplayTextsInVariantOrder) {
  struct Case {
    KeyringError error;
    KeyringErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {KeyringError::no_hardware(), KeyringErrorKind::NoHardware,
       "No hardware security module available on this platform"},
      {KeyringError::hardware_not_available("x"), KeyringErrorKind::HardwareNotAvailable, "Hardware not available: x"},
      {KeyringError::key_not_found("x"), KeyringErrorKind::KeyNotFound, "Key not found: x"},
      {KeyringError::key_already_exists("x"), KeyringErrorKind::KeyAlreadyExists, "Key already exists: x"},
      {KeyringError::key_generation_failed("x"), KeyringErrorKind::KeyGenerationFailed, "Key generation failed: x"},
      {KeyringError::signing_failed("x"), KeyringErrorKind::SigningFailed, "Signing failed: x"},
      {KeyringError::attestation_failed("x"), KeyringErrorKind::AttestationFailed, "Attestation failed: x"},
      {KeyringError::user_authentication_required(), KeyringErrorKind::UserAuthenticationRequired,
       "User authentication required"},
      {KeyringError::user_authentication_failed(), KeyringErrorKind::UserAuthenticationFailed,
       "User authentication failed"},
      {KeyringError::hardware_error("x"), KeyringErrorKind::HardwareError, "Hardware security error: x"},
      {KeyringError::platform_error("x"), KeyringErrorKind::PlatformError, "Platform error: x"},
      {KeyringError::serialization_error("x"), KeyringErrorKind::SerializationError, "Serialization error: x"},
      {KeyringError::invalid_config("x"), KeyringErrorKind::InvalidConfig, "Invalid configuration: x"},
      {KeyringError::operation_not_supported("x"), KeyringErrorKind::OperationNotSupported,
       "Operation not supported: x"},
      {KeyringError::initialization_failed("x"), KeyringErrorKind::InitializationFailed, "Initialization failed: x"},
      {KeyringError::invalid_key("x"), KeyringErrorKind::InvalidKey, "Invalid key: x"},
      {KeyringError::storage_failed("x"), KeyringErrorKind::StorageFailed, "Storage failed: x"},
      {KeyringError::operation_failed("x"), KeyringErrorKind::OperationFailed, "Operation failed: x"},
  };
  ASSERT_EQ(std::size(cases), 18u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(c.error.variant(), c.kind);
    EXPECT_EQ(static_cast<std::size_t>(c.error.variant()), i);
    EXPECT_FALSE(c.error.kind().empty());
  }
}

TEST(KeyringError, DetailIsTheSlotText) {
  EXPECT_EQ(KeyringError::invalid_key("seed").detail(), "seed");
  EXPECT_EQ(KeyringError::user_authentication_required().detail(), "");
  EXPECT_EQ(KeyringError::signing_failed("boom").debug(), "SigningFailed(\"boom\")");
}
