// The software signer (ECDSA P-256, key file "{alias}.p256.key") and the platform's signer factory.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quarn/crypto/ecdsa_p256.hpp"
#include "quarn/keyring/signer.hpp"

namespace quarn::keyring {

// Signs with ECDSA P-256 over SHA-256, RFC 6979 nonces, r || s (64 bytes); public key SEC1
// uncompressed (65 bytes). The private key is kept as PKCS#8 PEM in "{alias}.p256.key", 0600.
class SoftwareSigner final : public HardwareSigner {
 public:
  // Loads the key of `alias` from `dir`, creating the directory and the key when missing. Two
  // threads or processes that race here end up with the same key. The alias is checked before
  // anything touches the disk. A key file that another user owns is refused, lasting(): "Storage
  // failed: {path}: owned by uid N (name), not by this process's user (uid M, name); refusing to
  // trust it".
  static KeyringResult<std::shared_ptr<SoftwareSigner>> open(const std::filesystem::path& dir, std::string alias);

  // "{alias}.p256.key" inside dir (alias not checked).
  static std::filesystem::path key_path(const std::filesystem::path& dir, std::string_view alias);

  ClassicalAlgorithm algorithm() const override { return ClassicalAlgorithm::EcdsaP256; }
  HardwareType hardware_type() const override { return HardwareType::SoftwareOnly; }
  KeyringResult<crypto::Bytes> public_key() const override;
  KeyringResult<crypto::Bytes> sign(crypto::ByteView message) const override;
  KeyringResult<PlatformAttestation> attestation() const override;
  KeyringResult<void> generate_key() override;
  KeyringResult<bool> key_exists() const override;
  KeyringResult<void> delete_key() override;
  std::string_view key_alias() const override { return alias_; }
  StorageDescriptor storage_descriptor() const override { return storage::SoftwareFile{path_}; }

  SoftwareSigner(std::string alias, std::filesystem::path path) : alias_(std::move(alias)), path_(std::move(path)) {}

 private:
  std::string alias_;
  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::optional<crypto::P256SigningKey> key_;  // absent after delete_key
};

// Creates or loads the signer of `alias` in key_directory(): hardware-backed where the platform
// offers a usable key store, else the software signer. This platform offers none.
KeyringResult<std::shared_ptr<HardwareSigner>> create_platform_signer(std::string alias);
// The same in an explicit directory.
KeyringResult<std::shared_ptr<HardwareSigner>> create_platform_signer_in(const std::filesystem::path& dir,
                                                                         std::string alias);

// The TPM version the operating system reports: "2.0", "1.2", or nothing when there is no TPM or the
// information is missing. Never fails.
std::optional<std::string> tpm_probe_device_info();
// The same over another sysfs "class/tpm" directory (tests).
std::optional<std::string> tpm_probe_device_info_at(const std::filesystem::path& class_tpm_dir);

}  // namespace quarn::keyring
