#include "quarn/keyring/software_signer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "files.hpp"
#include "quarn/keyring/key_dir.hpp"
#include "util/fmt.hpp"
#include "util/log.hpp"

namespace quarn::keyring {

namespace {

// A PEM private key is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

KeyringResult<crypto::P256SigningKey> parse_key_file(const std::filesystem::path& path, detail::FileContent& content) {
  std::string pem(content.bytes.begin(), content.bytes.end());
  auto key = crypto::P256SigningKey::from_pkcs8_pem(pem);
  crypto::secure_wipe(pem);
  if (!key) return quarn::fail(KeyringError::invalid_key(fmt::fill("{}: {}", path.string(), key.error().display())));
  if ((content.mode & 077) != 0) {
    log::warn(kLogTarget, "SoftwareSigner: key file is accessible to other users", {log::Field("path", path.string())});
  }
  return std::move(*key);
}

// A file-system failure on the key file; a permission refused or a link or folder where the file
// belongs stays so, and says so, so that the caller does not retry in vain.
KeyringError storage_failed(const detail::FileError& e) {
  return KeyringError::storage_failed(e.text).with_lasting(detail::lasting_os_error(e.code));
}

// The key at path, or nothing when there is no file.
KeyringResult<std::optional<crypto::P256SigningKey>> load_key(const std::filesystem::path& path) {
  auto content = detail::read_private_file(path, kMaxKeyFileBytes);
  if (!content) {
    if (content.error().code == ENOENT) return std::optional<crypto::P256SigningKey>{};
    return quarn::fail(storage_failed(content.error()));
  }
  auto key = parse_key_file(path, *content);
  if (!key) return quarn::fail(std::move(key.error()));
  return std::optional<crypto::P256SigningKey>(std::move(*key));
}

enum class Created { Yes, LostRace };

// Writes a fresh key unless a file is already there. Returns LostRace when another writer won.
KeyringResult<Created> create_key(const std::filesystem::path& path) {
  auto key = crypto::P256SigningKey::generate();
  if (!key) return quarn::fail(KeyringError::key_generation_failed(key.error().display()));
  auto pem = key->to_pkcs8_pem();
  if (!pem) return quarn::fail(KeyringError::key_generation_failed(pem.error().display()));
  auto written = detail::write_private_file(path, crypto::as_bytes(*pem), detail::Publish::KeepExisting);
  crypto::secure_wipe(*pem);
  if (!written) return quarn::fail(storage_failed(written.error()));
  return *written ? Created::Yes : Created::LostRace;
}

}  // namespace

std::filesystem::path SoftwareSigner::key_path(const std::filesystem::path& dir, std::string_view alias) {
  return dir / fmt::concat(alias, ".p256.key");
}

KeyringResult<std::shared_ptr<SoftwareSigner>> SoftwareSigner::open(const std::filesystem::path& dir,
                                                                    std::string alias) {
  if (auto ok = validate_name("key alias", alias); !ok) return quarn::fail(std::move(ok.error()));
  if (auto folder = open_key_folder(dir); !folder) return quarn::fail(std::move(folder.error()));
  auto signer = std::make_shared<SoftwareSigner>(alias, key_path(dir, alias));
  const auto& path = signer->path_;
  // Load first; create only when absent. The creator that loses the race loads the winner's key.
  for (int round = 0; round < 2; ++round) {
    auto loaded = load_key(path);
    if (!loaded) return quarn::fail(std::move(loaded.error()));
    if (*loaded) {
      signer->key_ = std::move(**loaded);
      log::debug(kLogTarget, "SoftwareSigner: key loaded",
                 {log::Field("alias", alias), log::Field("path", path.string())});
      return signer;
    }
    if (round == 1) break;
    auto created = create_key(path);
    if (!created) return quarn::fail(std::move(created.error()));
    if (*created == Created::Yes) {
      log::info(kLogTarget, "SoftwareSigner: key created",
                {log::Field("alias", alias), log::Field("path", path.string())});
    }
  }
  // Created or found a moment ago and gone again: someone deleted it under us.
  return quarn::fail(KeyringError::key_not_found(alias));
}

KeyringResult<crypto::Bytes> SoftwareSigner::public_key() const {
  std::lock_guard lock(mu_);
  if (!key_) return quarn::fail(KeyringError::key_not_found(alias_));
  return crypto::Bytes(key_->public_key().begin(), key_->public_key().end());
}

KeyringResult<crypto::Bytes> SoftwareSigner::sign(crypto::ByteView message) const {
  std::lock_guard lock(mu_);
  if (!key_) return quarn::fail(KeyringError::key_not_found(alias_));
  auto sig = key_->sign(message);
  if (!sig) return quarn::fail(KeyringError::signing_failed(sig.error().display()));
  return crypto::Bytes(sig->begin(), sig->end());
}

KeyringResult<PlatformAttestation> SoftwareSigner::attestation() const {
  // The two first members are vocabulary values that readers of a key's evidence compare: the key
  // came from the random source and lives in a file.
  return PlatformAttestation{SoftwareAttestation{
      "random",
      "file:" + path_.string(),
      "software-only key: no hardware binding, readable by anyone who can read the key file",
  }};
}

KeyringResult<void> SoftwareSigner::generate_key() {
  std::lock_guard lock(mu_);
  auto exists = detail::regular_file_exists(path_);
  if (!exists) return quarn::fail(KeyringError::storage_failed(exists.error().text));
  if (*exists) return quarn::fail(KeyringError::key_already_exists(alias_));
  auto created = create_key(path_);
  if (!created) return quarn::fail(std::move(created.error()));
  if (*created == Created::LostRace) return quarn::fail(KeyringError::key_already_exists(alias_));
  auto loaded = load_key(path_);
  if (!loaded) return quarn::fail(std::move(loaded.error()));
  if (!*loaded) return quarn::fail(KeyringError::key_not_found(alias_));
  key_ = std::move(**loaded);
  log::info(kLogTarget, "SoftwareSigner: key created",
            {log::Field("alias", alias_), log::Field("path", path_.string())});
  return {};
}

KeyringResult<bool> SoftwareSigner::key_exists() const {
  auto exists = detail::regular_file_exists(path_);
  if (!exists) return quarn::fail(KeyringError::storage_failed(exists.error().text));
  return *exists;
}

KeyringResult<void> SoftwareSigner::delete_key() {
  std::lock_guard lock(mu_);
  auto removed = detail::remove_file(path_);
  if (!removed) return quarn::fail(KeyringError::storage_failed(removed.error().text));
  const bool had_key = key_.has_value();
  key_.reset();
  if (!*removed && !had_key) return quarn::fail(KeyringError::key_not_found(alias_));
  log::info(kLogTarget, "SoftwareSigner: key deleted",
            {log::Field("alias", alias_), log::Field("path", path_.string())});
  return {};
}

KeyringResult<std::shared_ptr<HardwareSigner>> create_platform_signer_in(const std::filesystem::path& dir,
                                                                         std::string alias) {
  auto signer = SoftwareSigner::open(dir, std::move(alias));
  if (!signer) return quarn::fail(std::move(signer.error()));
  return std::shared_ptr<HardwareSigner>(std::move(*signer));
}

KeyringResult<std::shared_ptr<HardwareSigner>> create_platform_signer(std::string alias) {
  // Refuse a bad alias before even looking at the environment's directory.
  if (auto ok = validate_name("key alias", alias); !ok) return quarn::fail(std::move(ok.error()));
  return create_platform_signer_in(key_directory(), std::move(alias));
}

std::optional<std::string> tpm_probe_device_info_at(const std::filesystem::path& class_tpm_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(class_tpm_dir, ec);
  if (ec) return std::nullopt;
  std::optional<std::string> found;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // "tpmrmN" are the resource-manager views of the same devices.
    if (name.rfind("tpm", 0) != 0 || name.rfind("tpmrm", 0) == 0) continue;
    std::ifstream in(it->path() / "tpm_version_major");
    std::string major;
    if (!(in >> major)) continue;
    if (major == "2") return std::string("2.0");
    if (major == "1") found = "1.2";
  }
  return found;
}

std::optional<std::string> tpm_probe_device_info() { return tpm_probe_device_info_at("/sys/class/tpm"); }

}  // namespace quarn::keyring
