/*
 * Keeps named secrets as encrypted files in one directory, all sealed with AES-256-GCM under a
 * master key file that belongs to the service name. Storing writes the magic, a fresh nonce and
 * the sealed bytes as one file; loading checks that layout and opens it with the same key. The
 * master key is fetched on first need and then cached under a mutex, and only the storing path may
 * create it. Names are validated before a path built from them reaches the disk. Key derivation
 * sits on top of loading and writes nothing.
 */
#include "quarn/keyring/blob_storage.hpp"

#include <cerrno>
#include <cstring>

#include "files.hpp"
#include "quarn/crypto/aead.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/crypto/random.hpp"
#include "quarn/keyring/key_dir.hpp"
#include "util/fmt.hpp"
#include "util/log.hpp"

namespace quarn::keyring {

namespace {

// Offset at which the sealed bytes begin; store and load both rely on it, so a change makes
// existing blobs unreadable.
constexpr std::size_t kHeaderBytes = kBlobMagic.size() + crypto::kAesGcmNonceBytes;

std::filesystem::path master_key_path(const std::filesystem::path& dir, std::string_view alias) {
  return dir / fmt::concat(alias, ".master.key");
}

// Sets `missing` only when the file does not exist. Other failures, such as a wrong size or a
// refused owner, leave it false, so the caller never takes a damaged key for an absent one.
KeyringResult<crypto::SecretBytes> read_master_key(const std::filesystem::path& path, std::string_view alias,
                                                   bool& missing) {
  missing = false;
  // The bound is looser than the key size so that a slightly wrong file reaches the size check
  // below and is reported with its actual length.
  auto content = detail::read_private_file(path, 4096);
  if (!content) {
    if (content.error().code == ENOENT) {
      missing = true;
      return quarn::fail(KeyringError::key_not_found(fmt::concat(alias, ".master.key")));
    }
    return quarn::fail(KeyringError::storage_failed(content.error().text));
  }
  if (content->bytes.size() != kMasterKeyBytes) {
    return quarn::fail(KeyringError::invalid_key(
        fmt::fill("{}: master key must be {} bytes, got {}", path.string(), kMasterKeyBytes, content->bytes.size())));
  }
  return std::move(content->bytes);
}

}  // namespace

// Reads the key first and generates one only when the file is absent and `create` is set. Threads
// or processes racing here all return the key that reached the disk first.
KeyringResult<crypto::SecretBytes> load_master_key(const std::filesystem::path& dir, std::string_view alias,
                                                   bool create) {
  if (auto ok = validate_name("master key alias", alias); !ok) return quarn::fail(std::move(ok.error()));
  const auto path = master_key_path(dir, alias);
  bool missing = false;
  auto key = read_master_key(path, alias, missing);
  // Returns a key that was read, and also every error except a missing file that may be created.
  if (key || !missing || !create) return key;
  auto fresh = crypto::random_bytes(kMasterKeyBytes);
  if (!fresh) return quarn::fail(KeyringError::key_generation_failed(fresh.error().display()));
  // KeepExisting is essential: replacing a key that another writer has just published would make
  // blobs sealed under it undecryptable.
  auto written = detail::write_private_file(path, *fresh, detail::Publish::KeepExisting);
  if (!written) return quarn::fail(KeyringError::storage_failed(written.error().text));
  if (*written) {
    log::info(kLogTarget, "master key created", {log::Field("alias", alias), log::Field("path", path.string())});
    return std::move(*fresh);
  }
  // Another writer created it first: theirs is the key.
  return read_master_key(path, alias, missing);
}

// Prepares the folder but does not touch the master key, so a missing or bad key shows up only at
// the first store or load.
KeyringResult<std::shared_ptr<SoftwareSecureBlobStorage>> SoftwareSecureBlobStorage::create(std::string service_name,
                                                                                            std::filesystem::path dir) {
  if (auto ok = validate_name("service name", service_name); !ok) return quarn::fail(std::move(ok.error()));
  log::info(kLogTarget, "Using software-only secure storage for wallet seeds");
  if (auto folder = open_key_folder(dir); !folder) return quarn::fail(std::move(folder.error()));
  log::info(kLogTarget, "SoftwareSecureBlobStorage initialized",
            {log::Field("service", service_name), log::Field("path", dir.string())});
  return std::make_shared<SoftwareSecureBlobStorage>(std::move(service_name), std::move(dir));
}

std::filesystem::path SoftwareSecureBlobStorage::blob_path(std::string_view name) const {
  return dir_ / fmt::concat(name, ".blob");
}

// Holds the lock through the file access, so concurrent first callers on one object do the work
// once. Failures are not cached: a load that finds no key does not stop a later store from
// creating it.
KeyringResult<crypto::SecretBytes> SoftwareSecureBlobStorage::master_key(bool create) const {
  std::lock_guard lock(master_mu_);
  if (master_) return *master_;
  auto key = load_master_key(dir_, service_, create);
  if (!key) return key;
  master_ = *key;
  return key;
}

// Looks only at the directory entry; true does not mean that the blob can be decrypted. A symbolic
// link counts as absent.
KeyringResult<bool> SoftwareSecureBlobStorage::exists(std::string_view name) const {
  if (auto ok = validate_name("blob name", name); !ok) return quarn::fail(std::move(ok.error()));
  auto exists = detail::regular_file_exists(blob_path(name));
  if (!exists) return quarn::fail(KeyringError::storage_failed(exists.error().text));
  return *exists;
}

KeyringResult<void> SoftwareSecureBlobStorage::store(std::string_view name, crypto::ByteView data) {
  if (auto ok = validate_name("blob name", name); !ok) return quarn::fail(std::move(ok.error()));
  // The same limit sizes the read bound in load, so a blob accepted here is not too large to read
  // back.
  if (data.size() > kMaxBlobBytes) {
    return quarn::fail(KeyringError::storage_failed(
        fmt::fill("blob {} is {} bytes; at most {} are accepted", name, data.size(), kMaxBlobBytes)));
  }
  auto key = master_key(/*create=*/true);
  if (!key) return quarn::fail(std::move(key.error()));
  // Each store needs its own nonce, even for the same name: GCM loses its protection when a nonce
  // repeats under one key.
  auto nonce = crypto::random_bytes(crypto::kAesGcmNonceBytes);
  if (!nonce) return quarn::fail(KeyringError::storage_failed(nonce.error().display()));
  // The blob name is bound in as associated data, so a file renamed to another blob's name fails
  // to open.
  auto sealed = crypto::aes256gcm_seal(*key, *nonce, data, crypto::as_bytes(name));
  if (!sealed) return quarn::fail(KeyringError::storage_failed(sealed.error().display()));
  crypto::Bytes file;
  file.reserve(kHeaderBytes + sealed->size());
  file.insert(file.end(), kBlobMagic.begin(), kBlobMagic.end());
  file.insert(file.end(), nonce->begin(), nonce->end());
  file.insert(file.end(), sealed->begin(), sealed->end());
  // Replace swaps in the finished file, so a failed write leaves the earlier blob intact.
  auto written = detail::write_private_file(blob_path(name), file, detail::Publish::Replace);
  if (!written) return quarn::fail(KeyringError::storage_failed(written.error().text));
  return {};
}

KeyringResult<crypto::SecretBytes> SoftwareSecureBlobStorage::load(std::string_view name) const {
  if (auto ok = validate_name("blob name", name); !ok) return quarn::fail(std::move(ok.error()));
  const auto path = blob_path(name);
  auto content = detail::read_private_file(path, kHeaderBytes + kMaxBlobBytes + crypto::kAesGcmTagBytes);
  if (!content) {
    if (content.error().code == ENOENT) return quarn::fail(KeyringError::key_not_found(std::string(name)));
    return quarn::fail(KeyringError::storage_failed(content.error().text));
  }
  const auto& bytes = content->bytes;
  // An empty blob is exactly header plus tag, the shortest valid file. The length test must come
  // first, since memcmp and the subspans below assume those bytes exist.
  if (bytes.size() < kHeaderBytes + crypto::kAesGcmTagBytes ||
      std::memcmp(bytes.data(), kBlobMagic.data(), kBlobMagic.size()) != 0) {
    return quarn::fail(KeyringError::serialization_error(fmt::fill("{}: not a QBL1 blob", path.string())));
  }
  // Never creates a key here, since a new one could not open an existing blob. If the key file is
  // gone, the error names it rather than the blob.
  auto key = master_key(/*create=*/false);
  if (!key) return quarn::fail(std::move(key.error()));
  const crypto::ByteView all(bytes.data(), bytes.size());
  auto plain = crypto::aes256gcm_open(*key, all.subspan(kBlobMagic.size(), crypto::kAesGcmNonceBytes),
                                      all.subspan(kHeaderBytes), crypto::as_bytes(name));
  if (!plain) return quarn::fail(KeyringError::storage_failed(fmt::fill("blob {}: {}", name, plain.error().display())));
  return std::move(*plain);
}

// Leaves the master key in place, as other blobs of the service depend on it. Removing an absent
// blob is an error, not a silent success.
KeyringResult<void> SoftwareSecureBlobStorage::remove(std::string_view name) {
  if (auto ok = validate_name("blob name", name); !ok) return quarn::fail(std::move(ok.error()));
  auto removed = detail::remove_file(blob_path(name));
  if (!removed) return quarn::fail(KeyringError::storage_failed(removed.error().text));
  if (!*removed) return quarn::fail(KeyringError::key_not_found(std::string(name)));
  return {};
}

// Nothing derived is stored: the same blob and context give the same 32 bytes again, and storing
// new data under `name` changes every key derived from it.
KeyringResult<crypto::SecretBytes> derive_named_key(const SecureBlobStorage& storage, std::string_view name,
                                                    std::string_view context) {
  auto ikm = storage.load(name);
  if (!ikm) return quarn::fail(std::move(ikm.error()));
  auto key = crypto::hkdf_sha256(*ikm, crypto::as_bytes(kNamedKeyDerivationLabel), crypto::as_bytes(context), 32);
  if (!key) return quarn::fail(KeyringError::operation_failed(key.error().display()));
  return std::move(*key);
}

}  // namespace quarn::keyring
