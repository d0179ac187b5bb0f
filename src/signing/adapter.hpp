// The local identity seen through the key store's signer interface, and the choices of signer and
// key id that callers make from an engine's two identities.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "errors/signer.hpp"
#include "quarn/keyring/hybrid.hpp"
#include "quarn/keyring/signer.hpp"
#include "signing/local_signer.hpp"
#include "util/result.hpp"

namespace quarn::signing {

// A HardwareSigner over one counted reference to a LocalSigner and nothing else. It signs with the
// identity's Ed25519 key and refuses every key-management operation: the identity is not the key
// store's to attest, create or delete.
class LocalSignerAdapter final : public keyring::HardwareSigner {
 public:
  explicit LocalSignerAdapter(std::shared_ptr<const LocalSigner> signer) : signer_(std::move(signer)) {}

  keyring::ClassicalAlgorithm algorithm() const override;
  keyring::HardwareType hardware_type() const override;
  keyring::KeyringResult<crypto::Bytes> public_key() const override;
  keyring::KeyringResult<crypto::Bytes> sign(crypto::ByteView message) const override;
  keyring::KeyringResult<keyring::PlatformAttestation> attestation() const override;
  keyring::KeyringResult<void> generate_key() override;
  keyring::KeyringResult<bool> key_exists() const override;
  keyring::KeyringResult<void> delete_key() override;
  std::string_view key_alias() const override;
  keyring::StorageDescriptor storage_descriptor() const override;

  const std::shared_ptr<const LocalSigner>& local_signer() const { return signer_; }

 private:
  std::shared_ptr<const LocalSigner> signer_;
};

// The signer for `key_id`: an adapter over the local identity when `key_id` is its key id byte for
// byte, otherwise the engine's key-store signer. Never fails and never consults storage, so an
// unknown key id quietly selects the key-store signer.
std::shared_ptr<keyring::HardwareSigner> signer_for_key_id(const std::shared_ptr<const LocalSigner>& local,
                                                           const std::shared_ptr<keyring::HardwareSigner>& engine_signer,
                                                           std::string_view key_id);

// The bound hybrid signature of the engine's local identity; NoLocalSigner without one.
Result<keyring::HybridSignature, errors::EngineSignError> engine_sign_hybrid(
    const std::shared_ptr<const LocalSigner>& local, crypto::ByteView message);

// The key id under which a signer's rows are published: the federation code of its key alias and
// its public key ("my-node-abcdefghij", or "id-abcdefghij" when the alias gives no slug).
Result<std::string, errors::EngineSignError> local_derived_key_id(const keyring::HardwareSigner& signer);

}  // namespace quarn::signing
