/*
 * Lets code written for the key store's HardwareSigner interface use the engine's local identity,
 * and picks between that identity and the key-store signer. The adapter forwards signing, the
 * public key and the alias to the LocalSigner it shares, and answers key management with an error.
 * The free functions below choose a signer by key id, make the hybrid signature, and derive the
 * published key id from a signer's alias and public key.
 */
#include "signing/adapter.hpp"

#include "quarn/verify/fedcode.hpp"

namespace quarn::signing {
namespace {

keyring::KeyringError refuse(const char* what) { return keyring::KeyringError::operation_not_supported(what); }

}  // namespace

keyring::ClassicalAlgorithm LocalSignerAdapter::algorithm() const { return keyring::ClassicalAlgorithm::Ed25519; }

keyring::HardwareType LocalSignerAdapter::hardware_type() const { return keyring::HardwareType::SoftwareOnly; }

keyring::KeyringResult<crypto::Bytes> LocalSignerAdapter::public_key() const { return signer_->public_key(); }

keyring::KeyringResult<crypto::Bytes> LocalSignerAdapter::sign(crypto::ByteView message) const {
  // classical_sign also works when the identity's key is held by a hardware signer, where
  // sign_ed25519 would refuse.
  auto sig = signer_->classical_sign(message);
  if (!sig) return fail(keyring::KeyringError::signing_failed("local-signer adapter: " + sig.error().display()));
  return std::move(*sig);
}

keyring::KeyringResult<keyring::PlatformAttestation> LocalSignerAdapter::attestation() const {
  return fail(refuse("attestation (not supported by the local-signer adapter)"));
}

keyring::KeyringResult<void> LocalSignerAdapter::generate_key() {
  return fail(refuse("generate_key (not supported by the local-signer adapter)"));
}

// An error, not false: a caller that took false for a missing key might go on to generate one.
keyring::KeyringResult<bool> LocalSignerAdapter::key_exists() const {
  return fail(refuse("key_exists (not supported by the local-signer adapter)"));
}

keyring::KeyringResult<void> LocalSignerAdapter::delete_key() {
  return fail(refuse("delete_key (not supported by the local-signer adapter)"));
}

// The same text that signer_for_key_id compares with and that local_derived_key_id feeds into the
// federation code.
std::string_view LocalSignerAdapter::key_alias() const { return signer_->key_id(); }

keyring::StorageDescriptor LocalSignerAdapter::storage_descriptor() const { return keyring::storage::InMemory{}; }

std::shared_ptr<keyring::HardwareSigner> signer_for_key_id(const std::shared_ptr<const LocalSigner>& local,
                                                           const std::shared_ptr<keyring::HardwareSigner>& engine_signer,
                                                           std::string_view key_id) {
  // Each match makes a new adapter, but all of them share the one identity. Without a local
  // identity the test is skipped and the engine's signer is returned as it is, null included.
  if (local && local->key_id() == key_id) return std::make_shared<LocalSignerAdapter>(local);
  return engine_signer;
}

Result<keyring::HybridSignature, errors::EngineSignError> engine_sign_hybrid(
    const std::shared_ptr<const LocalSigner>& local, crypto::ByteView message) {
  if (!local) return fail(errors::EngineSignError::no_local_signer());
  // The call keeps its own reference: the identity outlives the call even if the engine goes.
  std::shared_ptr<const LocalSigner> held = local;
  // This needs both halves: an identity without a PQC signer fails here even though it can still
  // make classical signatures.
  auto sig = held->sign_hybrid(message);
  if (!sig) return fail(errors::EngineSignError::local(std::move(sig.error())));
  return std::move(*sig);
}

Result<std::string, errors::EngineSignError> local_derived_key_id(const keyring::HardwareSigner& signer) {
  // Reading the key can fail when the signer is a device, so the failure is passed on under the
  // local signing error instead of deriving an id from no key.
  auto pub = signer.public_key();
  if (!pub) {
    return fail(errors::EngineSignError::local(errors::LocalSignerError::classical_sign(
        "local_derived_key_id: hardware public_key read failed: " + pub.error().display())));
  }
  return verify::derive_fedcode(signer.key_alias(), *pub);
}

}  // namespace quarn::signing
