// Master-key material of the secrets store.
//
// `software_keys` is one map for the whole process, from a key reference to the 32 bytes of that
// master key, behind one mutex that is held only for one look-up, insert or removal. Its bytes are
// never written anywhere: after a restart the map is empty, and a "software" key's secrets can no
// longer be opened. Bytes it holds are wiped when they are replaced or removed; copies handed out
// belong to the caller (and wipe themselves).
//
// A "hardware" master key is derived on demand from a 32-byte seed blob "quarnvorn-secrets-seed" in
// a secure blob storage that reports hardware backing, under the context "secrets-store-master-v1",
// and then kept in the map like a software key. The key store offers only its software storage,
// which never reports hardware backing, so the derivation refuses on this system; the steps after
// that refusal run only with a storage that does (tests supply one).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/secrets.hpp"
#include "quarn/crypto/bytes.hpp"
#include "quarn/keyring/blob_storage.hpp"
#include "util/result.hpp"

namespace quarn::secrets {

inline constexpr std::string_view kSeedBlobName = "quarnvorn-secrets-seed";
inline constexpr std::string_view kSeedContext = "secrets-store-master-v1";
inline constexpr std::string_view kKeyringService = "quarn-persist-secrets";

// ---- software_keys ------------------------------------------------------------------------------
std::optional<crypto::SecretBytes> software_key_get(std::string_view key_ref);
// Stores (or replaces, wiping the old bytes) the bytes under `key_ref`.
Result<void, errors::SecretsError> software_key_put(std::string key_ref, crypto::SecretBytes bytes);
// Removes and wipes; an absent reference changes nothing.
void software_key_remove(std::string_view key_ref);

// ---- hardware-kind master keys ------------------------------------------------------------------
struct DerivedMasterKey {
  crypto::SecretBytes bytes;  // 32
  std::string descriptor;     // "hardware-blob-storage seed=quarnvorn-secrets-seed context=secrets-store-master-v1"
};

// Opens the secure blob storage a hardware key is derived from.
using HardwareStorageOpener =
    std::function<Result<std::shared_ptr<keyring::SecureBlobStorage>, errors::SecretsError>()>;

// The key store's software storage under QUARN_DATA_DIR/keyring (service "quarn-persist-secrets").
// HardwareKeyUnavailable "QUARN_DATA_DIR is not set — ..." when the variable is unset or empty,
// "secure storage init failed: {}" when the directory cannot be made.
Result<std::shared_ptr<keyring::SecureBlobStorage>, errors::SecretsError> open_keyring_storage();

// The derivation over the storage `open` gives: refuses a storage that is not hardware-backed,
// creates the seed when missing, derives the key.
Result<DerivedMasterKey, errors::SecretsError> derive_hardware_master_key(const HardwareStorageOpener& open);
// The same over the key store's own storage.
Result<DerivedMasterKey, errors::SecretsError> derive_hardware_master_key();

// ---- the active master key ----------------------------------------------------------------------
struct ActiveMasterKey {
  std::string key_ref;
  std::string key_kind;  // as stored
  crypto::SecretBytes bytes;
  std::optional<std::string> descriptor;  // the row's
};

// A master-key row as the active-key lookup reads it.
struct MasterKeyRow {
  std::string key_ref;
  std::string key_kind;
  std::optional<std::string> descriptor;
};

// The bytes of the active row: from the map; for an exact "hardware" kind derived and put in the
// map when missing; otherwise Crypto "active master key {} has no in-memory bytes — restart cleared
// the in-process key store".
Result<ActiveMasterKey, errors::SecretsError> resolve_active_key(MasterKeyRow row);

}  // namespace quarn::secrets
