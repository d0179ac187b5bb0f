// LocalSigner: the engine's own signing identity, an Ed25519 key and optionally an ML-DSA-65
// key, each loaded from a 32-byte seed file; or an Ed25519 key that stays inside a key-store
// signer ("hardware-custodied"), of which the process holds only the public half.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/signer.hpp"
#include "quarn/keyring/hybrid.hpp"
#include "quarn/crypto/bytes.hpp"
#include "util/result.hpp"

struct evp_pkey_st;

namespace quarn::keyring {
class HardwareSigner;
class PqcSigner;
}

namespace quarn::signing {

class LocalSigner {
 public:
  LocalSigner(std::string key_id, crypto::SecretBytes seed, crypto::Bytes public_key,
              std::optional<std::string> pqc_key_id, std::shared_ptr<keyring::PqcSigner> pqc);

  // Wraps a key-store signer whose Ed25519 key never enters the process. Its public key is read
  // once, here, and must be 32 bytes; the error is the text to report.
  static Result<std::shared_ptr<const LocalSigner>, std::string> hardware_custodied(
      std::string key_id, std::shared_ptr<keyring::HardwareSigner> classical, std::optional<std::string> pqc_key_id,
      std::shared_ptr<keyring::PqcSigner> pqc);

  const std::string& key_id() const { return key_id_; }
  const std::optional<std::string>& pqc_key_id() const { return pqc_key_id_; }
  const crypto::Bytes& public_key() const { return public_key_; }  // 32 bytes
  const std::shared_ptr<keyring::PqcSigner>& pqc_signer() const { return pqc_; }
  bool is_hardware_custodied() const { return custodian_ != nullptr; }

  // Ed25519 over `message`: 64 bytes, from whichever key this identity holds (blocks on the
  // custodian's signer when the key is hardware-custodied).
  Result<crypto::Bytes, errors::LocalSignerError> classical_sign(crypto::ByteView message) const;
  // Ed25519 over `message`: 64 bytes. Never waits on a signer, so a hardware-custodied key refuses.
  Result<crypto::Bytes, errors::LocalSignerError> sign_ed25519(crypto::ByteView message) const;
  // ML-DSA-65 over `message` exactly as given.
  Result<crypto::Bytes, errors::LocalSignerError> sign_pqc(crypto::ByteView message) const;
  // Base64 of the ML-DSA-65 public key; nullopt without a PQC signer.
  Result<std::optional<std::string>, errors::LocalSignerError> pqc_public_key_b64() const;
  // The bound hybrid signature: Ed25519 over the message, ML-DSA-65 over the message followed by
  // that Ed25519 signature, kind "QRN1", mode HybridRequired.
  Result<keyring::HybridSignature, errors::LocalSignerError> sign_hybrid(crypto::ByteView message) const;

 private:
  std::string key_id_;
  crypto::SecretBytes seed_;  // wiped when dropped
  // The seed expanded once: signing then skips the key expansion and public-key derivation that
  // would otherwise dominate the cost of a short message. Null when it could not be made; the seed
  // is then used directly.
  std::shared_ptr<evp_pkey_st> expanded_;
  crypto::Bytes public_key_;
  std::optional<std::string> pqc_key_id_;
  std::shared_ptr<keyring::PqcSigner> pqc_;
  std::shared_ptr<keyring::HardwareSigner> custodian_;  // set only for a hardware-custodied key
};

// What the constructor's four local-identity arguments describe.
struct LocalIdentityArgs {
  std::optional<std::string> key_id;
  std::optional<std::string> key_path;
  std::optional<std::string> pqc_key_id;
  std::optional<std::string> pqc_key_path;
};

// The pairing rules, the seed files and the load reports. An absent identity is nullptr. The two
// pairing refusals that are not local-signer errors come back as `direct_error` (ValueError).
struct LocalIdentityFailure {
  std::optional<std::string> direct_error;
  std::optional<errors::LocalSignerError> signer_error;
};
Result<std::shared_ptr<const LocalSigner>, LocalIdentityFailure> load_local_identity(const LocalIdentityArgs& args);

}  // namespace quarn::signing
