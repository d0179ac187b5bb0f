// The software ML-DSA-65 signer of a 32-byte seed (the engine's local post-quantum identity).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "quarn/keyring/signer.hpp"

namespace quarn::keyring {

class MlDsa65SoftwareSigner final : public PqcSigner {
 public:
  // Reads the whole seed file, which must hold exactly 32 bytes, and derives the key pair. Every
  // copy of the seed is wiped, whatever the outcome. Failures:
  //   "Operation failed: reading ML-DSA-65 seed from {path}: {os error}"
  //   "Operation failed: reading ML-DSA-65 seed from {path}: owned by uid N (name), not by this
  //    process's user (uid M, name); refusing to trust it" (the file a link leads to counts)
  //   "Invalid key: ML-DSA-65 seed must be 32 bytes, got {n}"
  //   "Invalid key: ML-DSA-65 seed rejected by quarn-crypto: {crypto error}"
  // `alias` names the key (the local_pqc_key_id); it is a label, never a file name.
  static KeyringResult<std::shared_ptr<MlDsa65SoftwareSigner>> from_seed_file(const std::filesystem::path& seed_path,
                                                                              std::string alias);
  // The same from seed bytes already in memory (the caller wipes its own copy).
  static KeyringResult<std::shared_ptr<MlDsa65SoftwareSigner>> from_seed(crypto::ByteView seed, std::string alias);

  PqcAlgorithm algorithm() const override { return PqcAlgorithm::MlDsa65; }
  HardwareType hardware_type() const override { return HardwareType::SoftwareOnly; }
  KeyringResult<crypto::Bytes> public_key() const override { return public_key_; }
  KeyringResult<crypto::Bytes> sign(crypto::ByteView message) const override;
  KeyringResult<PlatformAttestation> attestation() const override;
  std::string_view key_alias() const override { return alias_; }
  StorageDescriptor storage_descriptor() const override;

  MlDsa65SoftwareSigner(std::string alias, crypto::Bytes public_key, crypto::SecretBytes secret_key,
                        std::optional<std::filesystem::path> seed_path)
      : alias_(std::move(alias)),
        public_key_(std::move(public_key)),
        secret_key_(std::move(secret_key)),
        seed_path_(std::move(seed_path)) {}

 private:
  std::string alias_;
  crypto::Bytes public_key_;
  crypto::SecretBytes secret_key_;
  std::optional<std::filesystem::path> seed_path_;
};

}  // namespace quarn::keyring
