// The signer interfaces of the key store and where a signer keeps its key.
//
// Operations the callers treat as asynchronous (public_key, sign, attestation, ...) block the
// calling thread here; callers run them without holding the interpreter lock. Every signer is
// shared by counted reference and safe to use from several threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "errors/enums.hpp"
#include "quarn/crypto/bytes.hpp"
#include "quarn/keyring/algorithms.hpp"
#include "quarn/keyring/attestation.hpp"
#include "quarn/keyring/error.hpp"

namespace quarn::keyring {

using errors::HardwareType;
using errors::KeyringScope;

namespace storage {
// The key never leaves the hardware, or leaves it only wrapped in the envelope at blob_path.
struct Hardware {
  HardwareType hardware_type = HardwareType::SoftwareOnly;
  std::optional<std::filesystem::path> blob_path;
  bool operator==(const Hardware&) const = default;
};
struct SoftwareOsKeyring {
  std::string backend;
  KeyringScope scope = KeyringScope::Unknown;
  bool operator==(const SoftwareOsKeyring&) const = default;
};
// The key lives only in this process.
struct InMemory {
  bool operator==(const InMemory&) const = default;
};
struct SoftwareFile {
  std::filesystem::path path;
  bool operator==(const SoftwareFile&) const = default;
};
}  // namespace storage

using StorageDescriptor =
    std::variant<storage::Hardware, storage::SoftwareOsKeyring, storage::InMemory, storage::SoftwareFile>;

// The classical signer. Slots in this order.
class HardwareSigner {
 public:
  virtual ~HardwareSigner() = default;

  virtual ClassicalAlgorithm algorithm() const = 0;
  virtual HardwareType hardware_type() const = 0;
  virtual KeyringResult<crypto::Bytes> public_key() const = 0;
  // The signature over exactly `message`.
  virtual KeyringResult<crypto::Bytes> sign(crypto::ByteView message) const = 0;
  virtual KeyringResult<PlatformAttestation> attestation() const = 0;
  virtual KeyringResult<PlatformAttestation> fetch_attestation() const { return attestation(); }
  // Creates the key for the alias; "Key already exists: {}" when there is one.
  virtual KeyringResult<void> generate_key() = 0;
  virtual KeyringResult<bool> key_exists() const = 0;
  // "Key not found: {}" when there is none.
  virtual KeyringResult<void> delete_key() = 0;
  virtual std::string_view key_alias() const = 0;
  virtual StorageDescriptor storage_descriptor() const = 0;
};

// The post-quantum (ML-DSA-65) signer.
class PqcSigner {
 public:
  virtual ~PqcSigner() = default;

  virtual PqcAlgorithm algorithm() const = 0;
  virtual HardwareType hardware_type() const = 0;
  virtual KeyringResult<crypto::Bytes> public_key() const = 0;
  // FIPS 204 pure mode, empty context, deterministic: the same bytes always give the same signature.
  virtual KeyringResult<crypto::Bytes> sign(crypto::ByteView message) const = 0;
  virtual KeyringResult<PlatformAttestation> attestation() const = 0;
  virtual std::string_view key_alias() const = 0;
  virtual StorageDescriptor storage_descriptor() const = 0;
};

}  // namespace quarn::keyring
