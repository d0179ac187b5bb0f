#include "quarn/keyring/ml_dsa_signer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/keyring/key_dir.hpp"
#include "util/fmt.hpp"
#include "util/log.hpp"

namespace quarn::keyring {

namespace {

// Reads the whole file, keeping at most a small prefix: a seed is 32 bytes, and a wrong file must
// still report its true length without being held in memory. The file must be the process's
// user's own (the one opened, whatever link led to it). Failure: the reason, an OS error's text.
quarn::Result<crypto::SecretBytes, std::string> read_seed(const std::filesystem::path& path, std::uint64_t& length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return quarn::fail(detail::os_reason(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return quarn::fail(detail::os_reason(err));
  }
  if (auto foreign = foreign_owner(st.st_uid)) {
    ::close(fd);
    return quarn::fail(fmt::concat(*foreign, "; refusing to trust it"));
  }
  crypto::SecretBytes kept(64);
  std::array<std::uint8_t, 4096> scratch{};
  length = 0;
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, scratch.data(), scratch.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n && length + static_cast<std::uint64_t>(i) < kept.size(); ++i) {
      kept[length + static_cast<std::uint64_t>(i)] = scratch[static_cast<std::size_t>(i)];
    }
    length += static_cast<std::uint64_t>(n);
  }
  crypto::secure_wipe(scratch.data(), scratch.size());
  ::close(fd);
  if (err != 0) return quarn::fail(detail::os_reason(err));
  kept.resize(length < kept.size() ? static_cast<std::size_t>(length) : kept.size());
  return kept;
}

KeyringResult<std::shared_ptr<MlDsa65SoftwareSigner>> build(crypto::ByteView seed, std::string alias,
                                                            std::optional<std::filesystem::path> seed_path) {
  if (seed.size() != crypto::kMlDsa65SeedBytes) {
    return quarn::fail(KeyringError::invalid_key(fmt::fill("ML-DSA-65 seed must be 32 bytes, got {}", seed.size())));
  }
  auto pair = crypto::mldsa65_keypair_from_seed(seed);
  if (!pair) {
    return quarn::fail(
        KeyringError::invalid_key(fmt::fill("ML-DSA-65 seed rejected by quarn-crypto: {}", pair.error().display())));
  }
  log::info(kLogTarget, "MlDsa65SoftwareSigner: key imported from bytes", {log::Field("alias", alias)});
  log::warn(kLogTarget, "MlDsa65SoftwareSigner: software-only signer; the key has no hardware binding",
            {log::Field("alias", alias)});
  return std::make_shared<MlDsa65SoftwareSigner>(std::move(alias), std::move(pair->public_key),
                                                 std::move(pair->secret_key), std::move(seed_path));
}

}  // namespace

KeyringResult<std::shared_ptr<MlDsa65SoftwareSigner>> MlDsa65SoftwareSigner::from_seed_file(
    const std::filesystem::path& seed_path, std::string alias) {
  std::uint64_t length = 0;
  auto seed = read_seed(seed_path, length);  // SecretBytes: wiped when it goes out of scope
  if (!seed) {
    return quarn::fail(KeyringError::operation_failed(
        fmt::fill("reading ML-DSA-65 seed from {}: {}", seed_path.string(), seed.error())));
  }
  if (length != crypto::kMlDsa65SeedBytes) {
    return quarn::fail(KeyringError::invalid_key(fmt::fill("ML-DSA-65 seed must be 32 bytes, got {}", length)));
  }
  return build(*seed, std::move(alias), seed_path);
}

KeyringResult<std::shared_ptr<MlDsa65SoftwareSigner>> MlDsa65SoftwareSigner::from_seed(crypto::ByteView seed,
                                                                                       std::string alias) {
  return build(seed, std::move(alias), std::nullopt);
}

KeyringResult<crypto::Bytes> MlDsa65SoftwareSigner::sign(crypto::ByteView message) const {
  auto sig = crypto::mldsa65_sign(secret_key_, message);
  if (!sig) return quarn::fail(KeyringError::signing_failed(sig.error().display()));
  return std::move(*sig);
}

KeyringResult<PlatformAttestation> MlDsa65SoftwareSigner::attestation() const {
  // Vocabulary values, as the classical software signer writes them: a key derived from seed bytes
  // (given directly or read from a file), kept in a software file or only in memory.
  return PlatformAttestation{SoftwareAttestation{
      "seed-bytes-or-file",
      seed_path_ ? "software-file:" + seed_path_->string() : std::string("memory"),
      "software-only key: no hardware binding, readable by anyone who can read the seed",
  }};
}

StorageDescriptor MlDsa65SoftwareSigner::storage_descriptor() const {
  if (seed_path_) return storage::SoftwareFile{*seed_path_};
  return storage::InMemory{};
}

}  // namespace quarn::keyring
