// What the content-KEM identity store's members share (store.hpp): the master candidate and its
// blob, the reading of a stored master row, key generation and sealing; and the composition of the
// content masters' blob storage with the store.
#include <map>
#include <mutex>

#include "identity/store.hpp"
#include "quarn/crypto/aead.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/ml_kem.hpp"
#include "quarn/crypto/random.hpp"
#include "quarn/crypto/x25519.hpp"
#include "quarn/keyring/key_dir.hpp"
#include "util/fmt.hpp"

namespace quarn::identity {

using errors::BlobError;

// Only a successful create enters the map, so a failure is reported to this caller and the next
// call for the same directory tries again.
Result<std::shared_ptr<keyring::SecureBlobStorage>, BlobError> content_master_storage() {
  // One storage per directory: it caches its own master key, and QUARN_DATA_DIR may change
  // between engines of one process (tests do that).
  static std::mutex mu;
  static std::map<std::filesystem::path, std::shared_ptr<keyring::SecureBlobStorage>> by_dir;
  const auto dir = keyring::key_directory();
  // The lock stays held through create as well as the lookup. Two threads asking for a new
  // directory at once would otherwise each build a storage, each with its own cached master key,
  // and emplace would keep just one of them.
  std::lock_guard lock(mu);
  if (auto it = by_dir.find(dir); it != by_dir.end()) return it->second;
  auto made = keyring::SoftwareSecureBlobStorage::create(std::string(kContentMasterService), dir);
  if (!made) return fail(BlobError::backend(fmt::fill("content-master storage: {}", made.error().display())));
  std::shared_ptr<keyring::SecureBlobStorage> storage = std::move(*made);
  by_dir.emplace(dir, storage);
  return storage;
}

// The blob storage is settled first, so a failure there returns before the database is touched.
// The lambda is generic because with_store hands it the Store of whichever dialect the backend
// runs on; the local shared_ptr keeps the storage alive while that store uses it by reference.
Result<ContentKemPublicKeys, BlobError> load_or_init_content_kem_identity(const engine::BackendDispatch& backend) {
  auto storage = content_master_storage();
  if (!storage) return fail(std::move(storage.error()));
  return engine::with_store<Store>(backend, [&](auto& s) { return s.load_or_init_content_kem_identity(**storage); });
}

// The store draws this before it looks for a master row, so a failing random source is reported
// even when a row already exists. The 32 bytes are the length resolve_content_master insists on.
Result<crypto::SecretBytes, BlobError> draw_content_master_candidate() {
  auto key = crypto::random_bytes(32);
  if (!key) return fail(BlobError::backend(fmt::fill("content-master rng: {}", key.error().display())));
  return std::move(*key);
}

Result<std::string, BlobError> store_content_master_candidate(keyring::SecureBlobStorage& storage,
                                                              crypto::ByteView candidate) {
  // A fresh name per candidate: racing minters never overwrite each other's blob, so the blob the
  // winning row names is always the winner's key.
  auto tag = crypto::random_bytes(16);
  if (!tag) return fail(BlobError::backend(fmt::fill("content-master rng: {}", tag.error().display())));
  // 16 random bytes become 32 hex digits, so the name is the fixed stem followed by 32 digits.
  std::string name = "content-master-" + crypto::hex_encode(*tag);
  if (auto stored = storage.store(name, candidate); !stored) {
    return fail(BlobError::backend(fmt::fill("content-master blob store ({}): {}", name, stored.error().display())));
  }
  // The row stores the prefix and the name together; resolving and discarding both test for the
  // prefix and cut it off to get the blob's name back.
  return std::string(kBlobDescriptorPrefix) + name;
}

// Called once the stored row turns out not to rely on this candidate's blob. A failed removal is
// ignored because no row names that blob, so it costs space and nothing else.
void discard_content_master_candidate(keyring::SecureBlobStorage& storage, std::string_view descriptor) {
  if (!descriptor.starts_with(kBlobDescriptorPrefix)) return;
  (void)storage.remove(descriptor.substr(kBlobDescriptorPrefix.size()));
}

// An inline Base64 key wins over the descriptor, which is consulted only when the key column is
// NULL. Both routes, and the row that has neither, end at the same length check, so a caller gets
// exactly 32 bytes or an error.
Result<crypto::SecretBytes, BlobError> resolve_content_master(const ContentMasterRow& row,
                                                              const keyring::SecureBlobStorage& storage) {
  crypto::SecretBytes key;
  if (row.master_key_b64) {
    auto decoded = crypto::base64_decode(*row.master_key_b64);
    if (!decoded) return fail(BlobError::backend(fmt::fill("content-master b64: {}", decoded.error().display())));
    key = crypto::to_secret(*decoded);
    // The decode buffer holds the key in the clear, so it is wiped, but only after to_secret has
    // taken the bytes: wiping first would yield a key of zeros.
    crypto::secure_wipe(decoded->data(), decoded->size());
  } else if (std::string_view d = row.descriptor; d.starts_with(kBlobDescriptorPrefix)) {
    const std::string name(d.substr(kBlobDescriptorPrefix.size()));
    auto loaded = storage.load(name);
    if (!loaded) {
      return fail(BlobError::backend(fmt::fill("content-master blob load ({}): {}", name, loaded.error().display())));
    }
    key = std::move(*loaded);
  }
  // Anything else (a NULL key with no blob named) is an empty master.
  if (key.size() != 32) return fail(BlobError::backend(fmt::fill("content-master is {} bytes, expected 32", key.size())));
  return key;
}

// The result is the Base64 of the nonce followed by the sealed bytes. The nonce leads because
// opening needs it and it is stored nowhere else.
Result<std::string, BlobError> seal_under_content_master(crypto::ByteView master, crypto::ByteView private_key) {
  // The same master seals both private keys, and AES-GCM loses its protection when a nonce repeats
  // under one key, so each call draws its own.
  auto nonce = crypto::random_bytes(crypto::kAesGcmNonceBytes);
  if (!nonce) return fail(BlobError::backend(fmt::fill("content-kem seal nonce: {}", nonce.error().display())));
  auto sealed = crypto::aes256gcm_seal(master, *nonce, private_key);
  if (!sealed) return fail(BlobError::backend(fmt::fill("content-kem seal: {}", sealed.error().display())));
  crypto::Bytes out(nonce->begin(), nonce->end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return crypto::base64_encode(out);
}

// Runs on every load, even when an identity is already stored. The insert then leaves the existing
// row alone and the store returns what it reads back, so these keys must not be used as the node's
// identity before that read.
Result<ContentKemCandidate, BlobError> make_content_kem_candidate(crypto::ByteView master) {
  auto x = crypto::x25519_generate();
  if (!x) return fail(BlobError::backend(fmt::fill("content-kem x25519 keygen: {}", x.error().display())));
  auto k = crypto::ml_kem_768_generate();
  if (!k) return fail(BlobError::backend(fmt::fill("content-kem ml-kem keygen: {}", k.error().display())));
  ContentKemCandidate c;
  c.x25519_b64 = crypto::base64_encode(x->public_key);
  c.ml_kem_768_b64 = crypto::base64_encode(k->encapsulation_key);
  auto sx = seal_under_content_master(master, x->private_key);
  if (!sx) return fail(std::move(sx.error()));
  // For ML-KEM the seed is sealed instead of the expanded private key; the key pair can be derived
  // from it again.
  auto sk = seal_under_content_master(master, k->seed);
  if (!sk) return fail(std::move(sk.error()));
  c.x25519_sealed_b64 = std::move(*sx);
  c.ml_kem_768_sealed_b64 = std::move(*sk);
  return c;
}

}  // namespace quarn::identity
