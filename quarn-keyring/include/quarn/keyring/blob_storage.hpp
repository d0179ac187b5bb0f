// Named encrypted blobs, and the master key that encrypts them.
//
// A blob "{name}.blob" is "QBL1" || nonce (12) || AES-256-GCM(content) || tag (16), under the
// master key "{service}.master.key" (32 random bytes, 0600) of the same directory, with the blob
// name as associated data: a blob renamed on disk does not decrypt under its new name.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/crypto/bytes.hpp"
#include "quarn/keyring/error.hpp"

namespace quarn::keyring {

inline constexpr std::string_view kBlobMagic = "QBL1";
inline constexpr std::size_t kMasterKeyBytes = 32;
// Largest blob content accepted: blobs hold keys and seeds, never bulk data.
inline constexpr std::size_t kMaxBlobBytes = 16 * 1024 * 1024;
// The HKDF salt of derive_named_key (25 bytes).
inline constexpr std::string_view kNamedKeyDerivationLabel = "QUARN-fedcode-kdf-tag-v02";

class SecureBlobStorage {
 public:
  virtual ~SecureBlobStorage() = default;
  virtual bool is_hardware_backed() const = 0;
  virtual KeyringResult<bool> exists(std::string_view name) const = 0;
  // Stores `data` encrypted under `name`, replacing an earlier blob of that name.
  virtual KeyringResult<void> store(std::string_view name, crypto::ByteView data) = 0;
  // The decrypted content; "Key not found: {name}" when there is no such blob.
  virtual KeyringResult<crypto::SecretBytes> load(std::string_view name) const = 0;
  // Removes the blob; "Key not found: {name}" when there is none.
  virtual KeyringResult<void> remove(std::string_view name) = 0;
};

class SoftwareSecureBlobStorage final : public SecureBlobStorage {
 public:
  // Creates `dir` with its parents (0700). Logs "Using software-only secure storage for wallet
  // seeds" before and "SoftwareSecureBlobStorage initialized" after. Failures: "Invalid
  // configuration: ..." for a service name that cannot be a file name, "Storage failed: Failed to
  // create storage directory: {}".
  static KeyringResult<std::shared_ptr<SoftwareSecureBlobStorage>> create(std::string service_name,
                                                                          std::filesystem::path dir);

  bool is_hardware_backed() const override { return false; }
  KeyringResult<bool> exists(std::string_view name) const override;
  KeyringResult<void> store(std::string_view name, crypto::ByteView data) override;
  KeyringResult<crypto::SecretBytes> load(std::string_view name) const override;
  KeyringResult<void> remove(std::string_view name) override;

  const std::string& service_name() const { return service_; }
  const std::filesystem::path& directory() const { return dir_; }
  std::filesystem::path blob_path(std::string_view name) const;

  SoftwareSecureBlobStorage(std::string service, std::filesystem::path dir)
      : service_(std::move(service)), dir_(std::move(dir)) {}

 private:
  // The master key, read or created on first use and kept for the storage's lifetime.
  KeyringResult<crypto::SecretBytes> master_key(bool create) const;

  std::string service_;
  std::filesystem::path dir_;
  mutable std::mutex master_mu_;
  mutable std::optional<crypto::SecretBytes> master_;
};

// "{alias}.master.key" in dir: 32 bytes, created from the random source when absent (concurrent
// creators agree on one key). With create = false a missing file is "Key not found: {}".
KeyringResult<crypto::SecretBytes> load_master_key(const std::filesystem::path& dir, std::string_view alias,
                                                   bool create);

// HKDF-SHA-256 of the blob `name`: salt kNamedKeyDerivationLabel, info `context`, 32 bytes. Fails
// only with the storage's load error.
KeyringResult<crypto::SecretBytes> derive_named_key(const SecureBlobStorage& storage, std::string_view name,
                                                    std::string_view context);

}  // namespace quarn::keyring
