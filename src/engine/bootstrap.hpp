// Signer bootstrap: the cross-process lock file and the retry schedule around signer creation.
//
// Several processes may start at once and race to create the same key; creation therefore runs
// under an exclusive lock on a well-known file, and transient key-store failures are retried
// after 200 ms, 500 ms and 1 s; one that cannot heal is reported at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/log.hpp"
#include "util/result.hpp"

namespace quarn::engine {

// QUARN_DATA_DIR/.dizoziz-bootstrap.lock when the variable is set (an empty value names the
// current directory), else /tmp/quarn-persist-bootstrap.lock.
std::filesystem::path bootstrap_lock_path(const std::function<std::optional<std::string>(const char*)>& getenv);

// The variable that bounds the wait for the bootstrap lock, in milliseconds ("+" and decimal
// digits; anything else, or nothing, gives kDefaultBootstrapLockWait).
inline constexpr const char* kBootstrapLockWaitVariable = "QUARN_DIZOZIZ_BOOTSTRAP_LOCK_WAIT_MS";
inline constexpr std::chrono::milliseconds kDefaultBootstrapLockWait{30000};

// The wait bound from the environment.
std::chrono::milliseconds bootstrap_lock_wait(const std::function<std::optional<std::string>(const char*)>& getenv);

// What a lock file that another user owns means. In the key folder it is refused, as every other
// file there that another user owns: the folder may be open to all, and whoever put it there may
// hold it. The shared fallback in /tmp belongs to no user: another user's file there only means
// that the engines of this user go without it.
enum class ForeignLock { Refuse, PassOver };

// An exclusive whole-file lock, released when the object goes away (by closing the file).
class BootstrapLock {
 public:
  BootstrapLock() = default;
  BootstrapLock(BootstrapLock&& o) noexcept;
  BootstrapLock& operator=(BootstrapLock&& o) noexcept;
  ~BootstrapLock();
  bool held() const { return locked_; }

  // Takes the lock, waiting at most `wait` while another process holds it. The file is made when
  // missing (0600), never opened through a symbolic link, and must be a regular file of this
  // process's effective user. Directory and open failures, a file that is not a regular file, and
  // a file system without locks only warn: creation then proceeds without the lock; so does a
  // file of another user under ForeignLock::PassOver. Errors, all "bootstrap lock: {}":
  //   "{path}: owned by uid N (name), not by this process's user (uid M, name); refusing to use it"
  //   "{path}: still held by process {pid} after {ms} ms; another process is setting up its key in {folder}"
  //   "{path}: {os error}"
  static Result<BootstrapLock, std::string> acquire(const std::filesystem::path& path,
                                                    std::chrono::milliseconds wait = kDefaultBootstrapLockWait,
                                                    ForeignLock foreign = ForeignLock::Refuse);

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// The pauses between the attempts of signer creation.
inline constexpr std::chrono::milliseconds kSignerRetryPauses[] = {std::chrono::milliseconds(200),
                                                                   std::chrono::milliseconds(500),
                                                                   std::chrono::milliseconds(1000)};

// A failed attempt at signer creation. A lasting failure (a key folder that is not a folder, a
// refused permission) cannot heal while nobody changes the system, so it is not retried.
struct AttemptFailure {
  std::string text;
  bool lasting = false;
};

// Calls `attempt` up to four times with the pauses above (through `sleep`, injectable for tests),
// logging each retry, and stops at the first lasting failure; the last failure becomes
// "quarn-keyring: {}".
template <class T>
Result<T, std::string> create_with_retry(const std::function<Result<T, AttemptFailure>()>& attempt,
                                         const std::function<void(std::chrono::milliseconds)>& sleep) {
  auto r = attempt();
  int failures = 0;
  while (!r && !r.error().lasting && failures < 3) {
    ++failures;
    log::warn(log::kBinding, "quarn-persist: signer init transient failure, retrying",
              {log::Field("attempt", failures), log::Field("error", r.error().text)});
    sleep(kSignerRetryPauses[failures - 1]);
    r = attempt();
  }
  if (!r) return fail("quarn-keyring: " + r.error().text);
  if (failures > 0) {
    log::info(log::kBinding, "quarn-persist: signer recovered after retry", {log::Field("attempt", failures + 1)});
  }
  return std::move(*r);
}

}  // namespace quarn::engine

namespace quarn::keyring {
class HardwareSigner;
}

namespace quarn::engine {

// Step 7 of construction: the TPM probe, the lock file (a file of another user refused in
// QUARN_DATA_DIR, passed over in /tmp; the wait bounded by QUARN_DIZOZIZ_BOOTSTRAP_LOCK_WAIT_MS),
// signer creation with retry, then the initialisation and storage reports. Errors: "bootstrap
// lock: {}" or "quarn-keyring: {}".
Result<std::shared_ptr<keyring::HardwareSigner>, std::string> bootstrap_signer(const std::string& signing_key_id);

// The storage report of an existing signer (logged after creation).
void report_signer_storage(const keyring::HardwareSigner& signer, const std::string& signing_key_id);

// Where the signer keeps its key on disk, as text; nullopt for keys not kept in a file.
std::optional<std::string> signer_key_path(const keyring::HardwareSigner& signer);

}  // namespace quarn::engine
