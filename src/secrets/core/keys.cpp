/*
 * Finds the bytes of a master key. resolve_active_key asks the process-wide map first; on a miss,
 * a hardware key is derived from its stored seed and put in the map, so later calls end at the
 * look-up, while another kind fails. Storage failures on the way, and a storage without hardware
 * backing, are reported as hardware unavailable; failed random bytes or a key of the wrong size as
 * crypto.
 */
#include "secrets/core/keys.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "quarn/crypto/random.hpp"
#include "util/fmt.hpp"

namespace quarn::secrets {
namespace {

using errors::SecretsError;

// Reach `keys` only while holding `mu`. The transparent std::less<> lets a string_view be looked
// up without building a std::string.
struct KeyMap {
  std::mutex mu;
  std::map<std::string, crypto::SecretBytes, std::less<>> keys;
};
KeyMap& key_map() {
  // A function-local static is initialised once even when several threads come first together, so
  // all of them share one map and one mutex.
  static KeyMap* m = new KeyMap();  // lives to the end of the process, never destroyed mid-use
  return *m;
}

constexpr const char* kNoDataDir =
    "QUARN_DATA_DIR is not set \xE2\x80\x94 refusing to place hardware-key storage under a world-writable /tmp "
    "path; set QUARN_DATA_DIR to a process-private directory to enable hardware-backed secrets";
constexpr const char* kNotHardware =
    "no hardware-backed secure storage on this platform (no TPM / Keystore / Secure Enclave) \xE2\x80\x94 keeping "
    "the software master key";

}  // namespace

// The copy is made while the lock is held, so a later put or remove cannot change or free what the
// caller has.
std::optional<crypto::SecretBytes> software_key_get(std::string_view key_ref) {
  auto& m = key_map();
  std::lock_guard lock(m.mu);
  auto it = m.keys.find(key_ref);
  if (it == m.keys.end()) return std::nullopt;
  return it->second;
}

// The length is not checked here, so the caller answers for the 32 bytes; the hardware derivation
// has checked its own by then.
Result<void, SecretsError> software_key_put(std::string key_ref, crypto::SecretBytes bytes) {
  auto& m = key_map();
  std::lock_guard lock(m.mu);
  // Looked up before inserting because emplace leaves an existing entry as it is and may still
  // consume the moved arguments, which would lose the new bytes.
  auto it = m.keys.find(key_ref);
  if (it == m.keys.end()) {
    m.keys.emplace(std::move(key_ref), std::move(bytes));
  } else {
    // The old buffer goes back through the wiping allocator.
    it->second = std::move(bytes);
  }
  return {};
}

void software_key_remove(std::string_view key_ref) {
  auto& m = key_map();
  std::lock_guard lock(m.mu);
  if (auto it = m.keys.find(key_ref); it != m.keys.end()) m.keys.erase(it);
}

Result<std::shared_ptr<keyring::SecureBlobStorage>, SecretsError> open_keyring_storage() {
  const char* dir = std::getenv("QUARN_DATA_DIR");
  // An empty value counts as unset: joined with "keyring" it would give a relative path, and the
  // keys would land in whatever the working directory is.
  if (dir == nullptr || *dir == '\0') return fail(SecretsError::hw_unavailable(kNoDataDir));
  auto storage = keyring::SoftwareSecureBlobStorage::create(std::string(kKeyringService),
                                                            std::filesystem::path(dir) / "keyring");
  if (!storage) {
    return fail(SecretsError::hw_unavailable(fmt::fill("secure storage init failed: {}", storage.error().display())));
  }
  return std::shared_ptr<keyring::SecureBlobStorage>(std::move(*storage));
}

Result<DerivedMasterKey, SecretsError> derive_hardware_master_key(const HardwareStorageOpener& open) {
  auto storage = open();
  if (!storage) return fail(std::move(storage.error()));
  auto& s = **storage;
  // Comes before any access to the seed, so no seed is ever written to a storage without hardware
  // backing.
  if (!s.is_hardware_backed()) return fail(SecretsError::hw_unavailable(kNotHardware));
  auto present = s.exists(kSeedBlobName);
  if (!present) return fail(SecretsError::hw_unavailable(fmt::fill("seal secrets seed: {}", present.error().display())));
  // An existing seed must be reused. A new one would give another master key, and values sealed
  // under the former could no longer be opened.
  if (!*present) {
    auto seed = crypto::random_bytes(32);
    if (!seed) return fail(SecretsError::crypto(fmt::fill("random: {}", seed.error().display())));
    // Must succeed before the derivation, which is given the blob's name and not the seed bytes.
    if (auto stored = s.store(kSeedBlobName, *seed); !stored) {
      return fail(SecretsError::hw_unavailable(fmt::fill("seal secrets seed: {}", stored.error().display())));
    }
  }
  auto key = keyring::derive_named_key(s, kSeedBlobName, kSeedContext);
  if (!key) {
    return fail(SecretsError::hw_unavailable(fmt::fill("verify derive_symmetric_key failed: {}", key.error().display())));
  }
  if (key->size() != 32) {
    return fail(SecretsError::crypto(fmt::fill("verify derived a {}-byte key; expected {}", key->size(), 32)));
  }
  return DerivedMasterKey{std::move(*key),
                          fmt::fill("hardware-blob-storage seed={} context={}", kSeedBlobName, kSeedContext)};
}

Result<DerivedMasterKey, SecretsError> derive_hardware_master_key() {
  return derive_hardware_master_key(&open_keyring_storage);
}

Result<ActiveMasterKey, SecretsError> resolve_active_key(MasterKeyRow row) {
  // A hit is returned whatever the row's kind; the kind matters only on a miss. The row's fields
  // are moved out only on return, as the steps after a miss still need them.
  if (auto bytes = software_key_get(row.key_ref)) {
    return ActiveMasterKey{std::move(row.key_ref), std::move(row.key_kind), std::move(*bytes), std::move(row.descriptor)};
  }
  // Exact and case-sensitive: "Hardware" would take the failure at the end, like a software key
  // after a restart.
  if (row.key_kind == "hardware") {
    auto derived = derive_hardware_master_key();
    if (!derived) return fail(std::move(derived.error()));
    // The map gets a copy, because the bytes themselves are moved into the result below. The
    // result carries the row's descriptor, not the one just derived.
    if (auto put = software_key_put(row.key_ref, derived->bytes); !put) return fail(std::move(put.error()));
    return ActiveMasterKey{std::move(row.key_ref), std::move(row.key_kind), std::move(derived->bytes),
                           std::move(row.descriptor)};
  }
  return fail(SecretsError::crypto(fmt::fill(
      "active master key {} has no in-memory bytes \xE2\x80\x94 restart cleared the in-process key store", row.key_ref)));
}

}  // namespace quarn::secrets
