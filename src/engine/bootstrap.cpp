#include "engine/bootstrap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "quarn/keyring/key_dir.hpp"

namespace quarn::engine {
namespace {

constexpr const char* kLockName = ".dizoziz-bootstrap.lock";
constexpr const char* kFallbackLock = "/tmp/quarn-persist-bootstrap.lock";

// Errors with which a file system says it cannot lock files at all.
bool locking_unsupported(int err) { return err == ENOLCK || err == EINVAL || err == EOPNOTSUPP || err == ENOSYS; }

}  // namespace

std::filesystem::path bootstrap_lock_path(const std::function<std::optional<std::string>(const char*)>& getenv) {
  if (auto dir = getenv("QUARN_DATA_DIR")) return std::filesystem::path(*dir) / kLockName;
  return kFallbackLock;
}

BootstrapLock::BootstrapLock(BootstrapLock&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), locked_(std::exchange(o.locked_, false)) {}

BootstrapLock& BootstrapLock::operator=(BootstrapLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    locked_ = std::exchange(o.locked_, false);
  }
  return *this;
}

BootstrapLock::~BootstrapLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the file releases the lock
}

Result<BootstrapLock, std::string> BootstrapLock::acquire(const std::filesystem::path& path) {
  BootstrapLock lock;
  const std::string lock_path = path.string();
  if (path.has_parent_path()) {
    // With QUARN_DATA_DIR set the lock lives in the key folder itself, which must come into being
    // private: folders made here are 0700, as the key store makes them.
    if (auto made = keyring::create_private_directory(path.parent_path()); !made) {
      log::warn(log::kBinding, "bootstrap lock dir creation failed \xE2\x80\x94 proceeding without advisory lock",
                {log::Field("lock_path", lock_path), log::Field("error", made.error())});
      return lock;
    }
  }
  // Never through a symbolic link, and private to the user: the file is only ever locked.
  lock.fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock.fd_ < 0) {
    log::warn(log::kBinding, "bootstrap lock file open failed \xE2\x80\x94 proceeding without advisory lock",
              {log::Field("lock_path", lock_path), log::Field("error", std::strerror(errno))});
    return lock;
  }
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // to the end of the file, however long it grows
  int rc;
  do {
    rc = ::fcntl(lock.fd_, F_SETLKW, &whole);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) {
    lock.locked_ = true;
    log::debug(log::kBinding, "quarn-persist: bootstrap flock acquired", {log::Field("lock_path", lock_path)});
    return lock;
  }
  const int err = errno;
  if (locking_unsupported(err)) {
    log::warn(log::kBinding, "bootstrap flock unsupported on this platform \xE2\x80\x94 proceeding without advisory lock",
              {log::Field("lock_path", lock_path), log::Field("os_error", err)});
    return lock;
  }
  return fail("bootstrap lock: " + std::string(std::strerror(err)));
}

}  // namespace quarn::engine

// ---------------------------------------------------------------------------------------------

#include <thread>
#include <variant>

#include "errors/enums.hpp"
#include "quarn/keyring/software_signer.hpp"

namespace quarn::engine {
namespace {

std::optional<std::string> getenv_unicode(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Places a container or a session wipes on restart.
bool ephemeral_path(const std::string& p) {
  for (const char* prefix : {"/home/", "/root/", "/tmp/", "/var/cache/", "/var/tmp/"}) {
    if (p.starts_with(prefix)) return true;
  }
  return false;
}

constexpr const char* kEphemeralWarning =
    "quarn-persist: SoftwareSigner seed path looks ephemeral. Container writable layers / /tmp / /home are wiped on "
    "restart, which churns the deployment identity (breaks one-key-three-roles per TaQ \xC2\xA7"
    "3.2). Mount a persistent volume and set QUARN_DATA_DIR=<volume-mount-point>. Suppress this warning with "
    "QUARN_DIZOZIZ_KEYRING_PATH_OK=1 once you've verified the path is on persistent storage.";
constexpr const char* kUserKeyringWarning =
    "quarn-persist: signer storage = OS keyring (USER scope). User-session-scoped entries disappear at logout / "
    "session end and are NOT suitable for longitudinal-score primitives (TaQ \xC2\xA7"
    "2.4). Reconfigure quarn-keyring for system-scope storage, or move to filesystem-backed seed on a persistent "
    "volume. Suppress with QUARN_DIZOZIZ_KEYRING_PATH_OK=1 once audited.";
constexpr const char* kInMemoryWarning =
    "quarn-persist: signer storage = IN-MEMORY ONLY. The key dies with the process; deployment identity churns on "
    "every restart. This signer variant is for dev/test only \xE2\x80\x94 production deployments MUST use Hardware, "
    "SoftwareFile (persistent), or SoftwareOsKeyring (system scope).";

}  // namespace

Result<std::shared_ptr<keyring::HardwareSigner>, std::string> bootstrap_signer(const std::string& signing_key_id) {
  const bool tpm = keyring::tpm_probe_device_info() == std::optional<std::string>("2.0");
  std::shared_ptr<keyring::HardwareSigner> signer;
  {
    auto lock = BootstrapLock::acquire(bootstrap_lock_path(getenv_unicode));
    if (!lock) return fail(std::move(lock.error()));
    std::function<Result<std::shared_ptr<keyring::HardwareSigner>, AttemptFailure>()> attempt =
        [&]() -> Result<std::shared_ptr<keyring::HardwareSigner>, AttemptFailure> {
      auto s = keyring::create_platform_signer(signing_key_id);
      if (!s) return fail(AttemptFailure{s.error().display(), s.error().lasting()});
      return std::move(*s);
    };
    auto created = create_with_retry(attempt, [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); });
    if (!created) return fail(std::move(created.error()));
    signer = std::move(*created);
  }  // the lock file is closed here, releasing the lock
  log::info(log::kBinding, "quarn-persist: signer initialised",
            {log::Field("signing_key_id", signing_key_id), log::Field("hardware_backed", tpm),
             log::Field("variant", tpm ? "hardware" : "software")});
  report_signer_storage(*signer, signing_key_id);
  return signer;
}

void report_signer_storage(const keyring::HardwareSigner& signer, const std::string& signing_key_id) {
  const bool suppressed = getenv_unicode("QUARN_DIZOZIZ_KEYRING_PATH_OK").has_value();
  const auto descriptor = signer.storage_descriptor();
  if (auto* hw = std::get_if<keyring::storage::Hardware>(&descriptor)) {
    log::info(log::kBinding, "quarn-persist: signer storage = hardware",
              {log::Field("signing_key_id", signing_key_id),
               log::Field("hardware_type", std::string(errors::name(hw->hardware_type))),
               log::Field("blob_path", hw->blob_path ? hw->blob_path->string() : std::string("none"))});
  } else if (auto* file = std::get_if<keyring::storage::SoftwareFile>(&descriptor)) {
    const std::string path = file->path.string();
    const bool ephemeral = ephemeral_path(path);
    if (ephemeral && !suppressed) {
      log::warn(log::kBinding, kEphemeralWarning,
                {log::Field("signing_key_id", signing_key_id), log::Field("path", path)});
    } else {
      log::info(log::kBinding, "quarn-persist: signer storage = software_file",
                {log::Field("signing_key_id", signing_key_id), log::Field("path", path),
                 log::Field("suppressed", ephemeral && suppressed)});
    }
  } else if (auto* os = std::get_if<keyring::storage::SoftwareOsKeyring>(&descriptor)) {
    if (os->scope == errors::KeyringScope::User && !suppressed) {
      log::warn(log::kBinding, kUserKeyringWarning,
                {log::Field("signing_key_id", signing_key_id), log::Field("backend", os->backend)});
    } else {
      log::info(log::kBinding, "quarn-persist: signer storage = OS keyring",
                {log::Field("signing_key_id", signing_key_id), log::Field("backend", os->backend),
                 log::Field("scope", std::string(errors::name(os->scope)))});
    }
  } else {
    log::warn(log::kBinding, kInMemoryWarning, {log::Field("signing_key_id", signing_key_id)});
  }
}

std::optional<std::string> signer_key_path(const keyring::HardwareSigner& signer) {
  const auto descriptor = signer.storage_descriptor();
  if (auto* hw = std::get_if<keyring::storage::Hardware>(&descriptor)) {
    if (hw->blob_path) return hw->blob_path->string();
    return std::nullopt;
  }
  if (auto* file = std::get_if<keyring::storage::SoftwareFile>(&descriptor)) return file->path.string();
  return std::nullopt;
}

}  // namespace quarn::engine
