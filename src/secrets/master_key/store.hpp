// The value cipher used directly, and the life of master keys: rotation, bulk re-encryption with
// the key flip, the migration to a hardware-derived key, and the decapsulation refusal.
//
// `Store<Dialect>` holds every operation: each member checks its arguments before any storage work,
// then runs its statements over the dialect (bodies.hpp, instantiated in sqlite.cpp and
// postgres.cpp) and reads the active key and writes the access log through the secrets storage's
// Store of the same dialect. Callers run a member on the engine's backend through
// engine::with_store<master_key::Store>.
//
// A software master key lives only in this process (software_keys): rotation and the
// re-encryption that moves the secrets onto the new key must run in the same process, and after a
// restart the secrets under such a key cannot be opened. What can still be done then: forget the
// unreadable secrets (no key needed), rotate, and re-encrypt; the flip then runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/backend.hpp"
#include "secrets/core/keys.hpp"
#include "secrets/master_key/master_key_ref.hpp"
#include "secrets/storage/records.hpp"

namespace quarn::secrets::master_key {

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // base64(salt || nonce || ciphertext || tag) under the active master key; one "encrypt" row in
  // the access log.
  Result<std::string, SecretsError> direct_encrypt(std::string_view plaintext);
  // The plaintext of such an envelope under the active master key; one "decrypt" row.
  Result<std::string, SecretsError> direct_decrypt(std::string_view envelope);
  // Seals and opens a fixed probe; a failure of either step is raised, never answered false.
  Result<bool, SecretsError> test_encryption();

  // A new software master key (the given 32 bytes, or random ones): active at first use, else
  // staged beside the active key. Concurrent first uses converge on the winner's key.
  Result<MasterKeyRef, SecretsError> rotate_master_key(std::optional<SecretBytes> key_bytes,
                                                       std::string_view accessor);

  // Moves every secret onto `new_key` (its bytes must be loaded) in chunks of 64 and, when every
  // secret moved, makes it the only active key. Refuses before any work a key whose row is missing
  // or retired (RotationConflict), since flipping to it would leave no active key.
  Result<RotationResult, SecretsError> reencrypt_all(const MasterKeyRef& new_key, std::string_view accessor);

  // Derives a hardware-kind key from the storage `open` gives, stages it and re-encrypts onto it.
  Result<MasterKeyRef, SecretsError> migrate_to_hardware_key(std::string_view accessor,
                                                             const HardwareStorageOpener& open);
  // The same over the key store's own storage.
  Result<MasterKeyRef, SecretsError> migrate_to_hardware_key(std::string_view accessor);

  // Always refused (Internal) on both backends: substitution of placeholders is not built.
  SecretsError decapsulate_refusal();

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::secrets::master_key
