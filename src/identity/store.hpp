// The node's content-encryption identity: an X25519 key pair beside an ML-KEM-768 key pair, minted
// once per database and returned unchanged ever after (peers wrap content keys to its public
// halves, so re-minting would orphan them). The private halves are stored sealed under the content
// master, a 32-byte key that is itself minted once per database.
//
// The content master never sits in the database in the clear: its row names a blob of the key
// store's secure blob storage (descriptor "secure-blob:<name>", master_key_b64 NULL) that holds it.
// A row from an older writer that does carry the key in master_key_b64 is still read.
//
// Concurrent first calls (threads, engines, processes sharing one database) agree through
// insert-if-absent statements: exactly one candidate of each row is stored and every caller reads
// the stored one back. Every failure is BlobError kind blob_backend with a text naming the step.
//
// `Store<Dialect>` holds the two database stages (bodies.hpp, instantiated in sqlite.cpp and
// postgres.cpp); the key generation, sealing and blob files between them run with no connection
// held. Callers run a member through engine::with_store<identity::Store>.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/backend.hpp"
#include "errors/blob.hpp"
#include "quarn/crypto/bytes.hpp"
#include "quarn/keyring/blob_storage.hpp"
#include "util/result.hpp"

namespace quarn::identity {

// The public halves as stored: Base64 of the 32-byte X25519 key and of the 1184-byte ML-KEM-768
// encapsulation key.
struct ContentKemPublicKeys {
  std::string x25519_b64;
  std::string ml_kem_768_b64;
};

// The provenance text of content masters written by earlier releases (key in the row).
inline constexpr std::string_view kLegacyMasterDescriptor = "software content-at-rest master (no hardware seed wired)";
// A descriptor "secure-blob:<name>" names the blob holding the master.
inline constexpr std::string_view kBlobDescriptorPrefix = "secure-blob:";
// The secure blob storage service under which content masters are kept, in the key directory.
inline constexpr std::string_view kContentMasterService = "quarn-content-master";

// The secure blob storage of content masters in the key store's directory (one per directory per
// process). Failure: "content-master storage: {}".
Result<std::shared_ptr<keyring::SecureBlobStorage>, errors::BlobError> content_master_storage();

// The content-KEM identity of the engine's database, minted on first use: a composition of the
// content masters' blob storage (content_master_storage) and Store<Dialect>.
Result<ContentKemPublicKeys, errors::BlobError> load_or_init_content_kem_identity(const engine::BackendDispatch& backend);

// ---- the pieces the members share: candidates, blobs, sealing ----------------------------------

// What the master row says.
struct ContentMasterRow {
  std::optional<std::string> master_key_b64;
  std::string descriptor;
};

// A new master candidate: 32 random bytes ("content-master rng: {}").
Result<crypto::SecretBytes, errors::BlobError> draw_content_master_candidate();
// Keeps a candidate in the blob storage under a fresh name; answers the row's descriptor.
Result<std::string, errors::BlobError> store_content_master_candidate(keyring::SecureBlobStorage& storage,
                                                                      crypto::ByteView candidate);
// Forgets a candidate that lost the race (best effort: an orphan blob harms nothing).
void discard_content_master_candidate(keyring::SecureBlobStorage& storage, std::string_view descriptor);
// The 32-byte master a stored row designates.
Result<crypto::SecretBytes, errors::BlobError> resolve_content_master(const ContentMasterRow& row,
                                                                      const keyring::SecureBlobStorage& storage);

// Fresh candidate key pairs with their public halves encoded and their private halves sealed.
struct ContentKemCandidate {
  std::string x25519_b64;
  std::string ml_kem_768_b64;
  std::string x25519_sealed_b64;      // 80 characters (60 bytes)
  std::string ml_kem_768_sealed_b64;  // 124 characters (92 bytes)
};
Result<ContentKemCandidate, errors::BlobError> make_content_kem_candidate(crypto::ByteView master);

// Base64 of nonce (12) || AES-256-GCM ciphertext || tag (16) of `private_key` under `master`, no
// associated data. Failures "content-kem seal nonce: {}", "content-kem seal: {}".
Result<std::string, errors::BlobError> seal_under_content_master(crypto::ByteView master, crypto::ByteView private_key);

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // The 32-byte content master, minted on first use: a candidate drawn first, kept in `storage` only
  // when no master row is stored, and forgotten again when another minter's row won.
  Result<crypto::SecretBytes, errors::BlobError> load_or_init_content_master(keyring::SecureBlobStorage& storage);

  // The content-KEM identity's public halves, minted on first use under the content master; every
  // caller answers the one stored row.
  Result<ContentKemPublicKeys, errors::BlobError> load_or_init_content_kem_identity(
      keyring::SecureBlobStorage& storage);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::identity
