/*
 * Makes the signer that holds the engine's key, letting one process at a time do so, and reports
 * where the key is kept. bootstrap_signer takes the lock path and the wait bound from the
 * environment, has BootstrapLock::acquire take an fcntl lock, and keeps it through the creation
 * attempts. The lock is advisory: a folder or file that cannot be used mostly costs a warning and
 * an object that holds nothing, while a lock held too long or a refused owner stops the start. The
 * lock lives as long as its descriptor, so the scope of the object decides when the next process
 * may go on. Storage is reported only after the release.
 */
#include "engine/bootstrap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "quarn/keyring/key_dir.hpp"
#include "util/fmt.hpp"

namespace quarn::engine {
namespace {

// Processes exclude each other only when they arrive at the same path, so engines that run side by
// side must agree on both names.
constexpr const char* kLockName = ".dizoziz-bootstrap.lock";
constexpr const char* kFallbackLock = "/tmp/quarn-persist-bootstrap.lock";

// Errors with which a file system says it cannot lock files at all.
bool locking_unsupported(int err) { return err == ENOLCK || err == EINVAL || err == EOPNOTSUPP || err == ENOSYS; }

}  // namespace

std::filesystem::path bootstrap_lock_path(const std::function<std::optional<std::string>(const char*)>& getenv) {
  // An empty value leaves a relative path with no parent, so acquire creates no folder and
  // folder_of answers ".".
  if (auto dir = getenv("QUARN_DATA_DIR")) return std::filesystem::path(*dir) / kLockName;
  return kFallbackLock;
}

// The source is left with -1, so exactly one destructor closes the descriptor; a copied number
// would drop the lock while the new owner still counts on it.
BootstrapLock::BootstrapLock(BootstrapLock&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), locked_(std::exchange(o.locked_, false)) {}

BootstrapLock& BootstrapLock::operator=(BootstrapLock&& o) noexcept {
  if (this != &o) {
    // A lock this object already held is let go before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    locked_ = std::exchange(o.locked_, false);
  }
  return *this;
}

BootstrapLock::~BootstrapLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the file releases the lock
}

namespace {

// Opens the lock file, making it when missing: O_CREAT alone would open a file that another user
// put there as readily as a new one, so an existing file is opened as such and a missing one made
// with O_EXCL (a file made in between by someone else is then opened as existing).
int open_lock_file(const std::string& path) {
  // At most five opens: if the file appears between the two calls (EEXIST), the next round opens
  // it as existing; if it vanishes again each time, the fifth ENOENT is returned with errno still
  // set for the caller.
  for (int round = 0;; ++round) {
    // O_NONBLOCK keeps the open from hanging on a special file such as a device; acquire turns
    // down whatever is not a regular file afterwards. O_NOFOLLOW makes a symbolic link at the last
    // path component an error.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0 || errno != ENOENT || round == 4) return fd;
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
}

std::string folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path().string() : std::string(".");
}

}  // namespace

std::chrono::milliseconds bootstrap_lock_wait(const std::function<std::optional<std::string>(const char*)>& getenv) {
  auto raw = getenv(kBootstrapLockWaitVariable);
  if (!raw) return kDefaultBootstrapLockWait;
  std::string_view text = *raw;
  // No white space is trimmed: "+1500" gives 1500 ms, while " 1500" and "1500ms" give the default.
  if (text.starts_with("+")) text.remove_prefix(1);
  // Twelve digits are at most 999999999999 ms, or 10^18 ns, which still fits a signed 64-bit count
  // of nanoseconds when acquire adds the wait to the clock.
  if (text.empty() || text.size() > 12) return kDefaultBootstrapLockWait;
  std::int64_t ms = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultBootstrapLockWait;
    ms = ms * 10 + (c - '0');
  }
  return std::chrono::milliseconds(ms);
}

Result<BootstrapLock, std::string> BootstrapLock::acquire(const std::filesystem::path& path,
                                                          std::chrono::milliseconds wait, ForeignLock foreign) {
  // Starts with no descriptor and held() false. Returning it like this is a success without a
  // lock, so a caller that depends on exclusion has to ask held().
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
  // Another user's file, found by its owner as opened (or, when it cannot even be opened, as named).
  auto refuse_foreign = [&](uid_t owner) -> std::optional<Result<BootstrapLock, std::string>> {
    // An empty result means the owner is acceptable and acquire goes on; otherwise the result
    // holds what acquire must return, an error under Refuse or an unheld lock under PassOver.
    auto why = keyring::foreign_owner(owner);
    if (!why) return std::nullopt;
    if (foreign == ForeignLock::Refuse) {
      return Result<BootstrapLock, std::string>(
          fail(fmt::fill("bootstrap lock: {}: {}; refusing to use it", lock_path, *why)));
    }
    log::warn(log::kBinding, "bootstrap lock file belongs to another user \xE2\x80\x94 proceeding without advisory lock",
              {log::Field("lock_path", lock_path), log::Field("owner", *why)});
    return Result<BootstrapLock, std::string>(BootstrapLock());
  };
  // Never through a symbolic link, and private to the user: the file is only ever locked.
  lock.fd_ = open_lock_file(lock_path);
  if (lock.fd_ < 0) {
    // Saved first, because lstat below may overwrite errno and the warning needs the reason the
    // open failed.
    const int err = errno;
    struct stat named {};
    // Another user's 0600 file fails to open with EACCES, so there is no descriptor to ask for the
    // owner and the name is looked up instead. lstat keeps a symbolic link from standing in for
    // its target. If the owner turns out to be acceptable, the plain open warning follows.
    if ((err == EACCES || err == EPERM) && ::lstat(lock_path.c_str(), &named) == 0 && S_ISREG(named.st_mode)) {
      if (auto refused = refuse_foreign(named.st_uid)) return std::move(*refused);
    }
    log::warn(log::kBinding, "bootstrap lock file open failed \xE2\x80\x94 proceeding without advisory lock",
              {log::Field("lock_path", lock_path), log::Field("error", std::strerror(err))});
    return lock;
  }
  struct stat st {};
  // Asks the descriptor, not the path, so the checks apply to the very file that gets locked even
  // if the name now leads elsewhere.
  const bool stated = ::fstat(lock.fd_, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    const std::string why = stated ? std::string("not a regular file") : std::string(std::strerror(errno));
    log::warn(log::kBinding, "bootstrap lock file open failed \xE2\x80\x94 proceeding without advisory lock",
              {log::Field("lock_path", lock_path), log::Field("error", why)});
    // A fresh object is returned so that the local one closes the unusable descriptor on the way
    // out.
    return BootstrapLock();
  }
  if (auto refused = refuse_foreign(st.st_uid)) return std::move(*refused);
  // A new lock file is empty, yet the range can be locked, since fcntl ranges may reach past the
  // end. Such locks belong to the process, and closing any of its descriptors for this file drops
  // them, so no other code may open and close the file while the lock is held.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // to the end of the file, however long it grows
  // A holder is waited for with short pauses up to the bound: a lock wait that could not end would
  // let any process that holds the file stall every engine that starts.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto nap = std::chrono::milliseconds(1);
  for (;;) {
    struct flock want = whole;
    // The attempt comes before the deadline check, so a wait of 0 still gets one try.
    if (::fcntl(lock.fd_, F_SETLK, &want) == 0) {
      lock.locked_ = true;
      log::debug(log::kBinding, "quarn-persist: bootstrap flock acquired", {log::Field("lock_path", lock_path)});
      return lock;
    }
    const int err = errno;
    if (err == EINTR) continue;
    // POSIX lets a lock held by another process be reported by either of these two codes; any
    // other code ends the wait.
    if (err != EAGAIN && err != EACCES) {
      if (locking_unsupported(err)) {
        log::warn(log::kBinding,
                  "bootstrap flock unsupported on this platform \xE2\x80\x94 proceeding without advisory lock",
                  {log::Field("lock_path", lock_path), log::Field("os_error", err)});
        return BootstrapLock();
      }
      return fail(fmt::fill("bootstrap lock: {}: {}", lock_path, std::strerror(err)));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // F_GETLK overwrites its argument with the lock in the way, or sets just the type to F_UNLCK
      // when there is none, so it works on a copy of the request.
      struct flock holder = whole;
      if (::fcntl(lock.fd_, F_GETLK, &holder) == 0 && holder.l_type == F_UNLCK) continue;  // let go just now
      // A holder in another PID namespace shows as pid 0.
      const std::string who = holder.l_pid > 0 ? fmt::fill("process {}", static_cast<long>(holder.l_pid))
                                               : std::string("a process of another PID namespace");
      return fail(fmt::fill("bootstrap lock: {}: still held by {} after {} ms; another process is setting up its key in {}",
                            lock_path, who, static_cast<long long>(wait.count()), folder_of(path)));
    }
    // The cast cuts off fractions, so 0.4 ms left would become a pause of 0; the added millisecond
    // makes the last sleep reach the deadline instead of spinning up to it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    std::this_thread::sleep_for(std::min(nap, left));
    // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms: a short hold is noticed quickly and a long
    // one costs little.
    nap = std::min(nap * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace quarn::engine

// ---------------------------------------------------------------------------------------------

#include <thread>
#include <variant>

#include "errors/enums.hpp"
#include "quarn/keyring/software_signer.hpp"

namespace quarn::engine {
namespace {

// Unset and empty stay distinct, which matters to callers that test only whether a variable is
// present.
std::optional<std::string> getenv_unicode(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Places a container or a session wipes on restart.
bool ephemeral_path(const std::string& p) {
  // The closing slash keeps whole folder names apart: "/tmp/seed" matches and "/tmpfs/seed" does
  // not. Relative paths match nothing.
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
  // Only the exact answer "2.0" counts; no answer or another version gives false.
  const bool tpm = keyring::tpm_probe_device_info() == std::optional<std::string>("2.0");
  std::shared_ptr<keyring::HardwareSigner> signer;
  {
    // In QUARN_DATA_DIR the lock file is one of the key folder's files; the fallback in /tmp is everyone's.
    const auto foreign = getenv_unicode("QUARN_DATA_DIR") ? ForeignLock::Refuse : ForeignLock::PassOver;
    auto lock = BootstrapLock::acquire(bootstrap_lock_path(getenv_unicode), bootstrap_lock_wait(getenv_unicode), foreign);
    // Only an error stops here. A lock that came back unheld passes, and creation goes on without
    // exclusion.
    if (!lock) return fail(std::move(lock.error()));
    std::function<Result<std::shared_ptr<keyring::HardwareSigner>, AttemptFailure>()> attempt =
        [&]() -> Result<std::shared_ptr<keyring::HardwareSigner>, AttemptFailure> {
      auto s = keyring::create_platform_signer(signing_key_id);
      // The lasting flag is carried over because create_with_retry gives up at once on it instead
      // of sleeping.
      if (!s) return fail(AttemptFailure{s.error().display(), s.error().lasting()});
      return std::move(*s);
    };
    // The lock stays held over the retries, whose pauses add up to 200 + 500 + 1000 = 1700 ms,
    // well inside the default wait of 30000 ms for a process queued behind.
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
  // Presence alone suppresses, whatever the value, even an empty one. It turns the ephemeral path
  // and user keyring warnings into info lines.
  const bool suppressed = getenv_unicode("QUARN_DIZOZIZ_KEYRING_PATH_OK").has_value();
  // Kept in a local because the get_if pointers below point into it.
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
    // Taken by any storage kind not matched above, and the suppression variable has no effect on
    // it.
    log::warn(log::kBinding, kInMemoryWarning, {log::Field("signing_key_id", signing_key_id)});
  }
}

// A hardware signer has a path only if it keeps a blob file; OS keyring and in-memory keys give
// nullopt.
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
