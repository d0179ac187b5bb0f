#include "store/sqlite/file_locks.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <optional>
#include <utility>

#include <sqlite3.h>

namespace quarn::store {

namespace {

thread_local bool t_unsupported_refusal = false;

// errno values that SQLite's unix VFS reads as "busy, try again": a lock that could not be taken
// for any other reason must not look like one, or the caller would wait out its busy time-out.
bool reads_as_busy(int e) {
  return e == EACCES || e == EAGAIN || e == ETIMEDOUT || e == EBUSY || e == EINTR || e == ENOLCK || e == EPERM;
}

// The lock command `cmd` becomes, or 0 when it is no lock command.
int ofd_command(int cmd) {
#ifdef F_OFD_SETLK
  switch (cmd) {
    case F_SETLK: return F_OFD_SETLK;
    case F_SETLKW: return F_OFD_SETLKW;
    case F_GETLK: return F_OFD_GETLK;
    default: return 0;
  }
#else
  (void)cmd;
  return 0;
#endif
}

// Whether the file behind `fd` takes open-file-description locks. Only a missing command (EINVAL)
// says no; any other failure is left for the lock calls themselves to report.
bool takes_ofd_locks(const FileLockCalls& calls, int fd) {
#ifdef F_OFD_GETLK
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 1;
  probe.l_pid = 0;
  return calls.fcntl(fd, F_OFD_GETLK, &probe) == 0 || errno != EINVAL;
#else
  (void)calls;
  (void)fd;
  return false;
#endif
}

}  // namespace

int FileLockTable::open(const char* path, int flags, int mode) {
  const int fd = calls_.open(path, flags, mode);
  if (fd < 0) return fd;
  struct stat st {};
  // Directories (opened to be synced) and /dev/null (kept on low descriptor numbers) never lock.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fd;
  if (!takes_ofd_locks(calls_, fd)) {
    calls_.close(fd);
    t_unsupported_refusal = true;
    errno = ENOLCK;
    return -1;
  }
  std::lock_guard lock(mutex_);
  count_locked(fd, Key{st.st_dev, st.st_ino}, path);
  return fd;
}

void FileLockTable::count_locked(int fd, const Key& key, const char* path) {
  int stale_lock_fd = -1;
  // A number still listed was closed behind the table's back: its old inode loses that user.
  if (fds_.contains(fd)) drop_user_locked(fd, stale_lock_fd);
  if (stale_lock_fd >= 0) calls_.close(stale_lock_fd);
  fds_.emplace(fd, key);
  Inode& inode = inodes_[key];
  ++inode.users;
  if (inode.path.empty() && path) inode.path = path;
}

// Forgets `fd`; when it was its inode's last user and no lock call is under way on the inode, the
// inode goes and its lock descriptor is handed back in `to_close`.
void FileLockTable::drop_user_locked(int fd, int& to_close) {
  auto it = fds_.find(fd);
  if (it == fds_.end()) return;
  auto inode = inodes_.find(it->second);
  fds_.erase(it);
  if (inode == inodes_.end()) return;
  if (--inode->second.users > 0 || inode->second.pins > 0) return;
  to_close = inode->second.lock_fd;
  inodes_.erase(inode);
}

int FileLockTable::close(int fd) {
  int lock_fd = -1;
  {
    std::lock_guard lock(mutex_);
    drop_user_locked(fd, lock_fd);
  }
  const int rc = calls_.close(fd);
  const int saved = errno;
  // SQLite's last descriptor on the inode is closed first, then the table's.
  if (lock_fd >= 0) calls_.close(lock_fd);
  errno = saved;
  return rc;
}

// A new open file description of the inode behind `fd`: through /proc, which reaches it even after a
// rename or an unlink, else by the name SQLite opened, if that still names the same inode. Read and
// write where the file allows it, since SQLite's descriptors on the inode may differ in mode.
int FileLockTable::open_lock_descriptor(int fd, const Key& key, const std::string& path) {
  char proc_name[48];
  std::snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", fd);
  int last_error = ENOENT;
  for (const char* name : {static_cast<const char*>(proc_name), path.c_str()}) {
    if (!*name) continue;
    for (int access : {O_RDWR, O_RDONLY}) {
      const int lock_fd = calls_.open(name, access | O_CLOEXEC | O_NOCTTY, 0);
      if (lock_fd < 0) {
        last_error = errno;
        if (errno == EACCES || errno == EROFS) continue;  // try read-only
        break;
      }
      struct stat st {};
      if (::fstat(lock_fd, &st) == 0 && st.st_dev == key.dev && st.st_ino == key.ino) return lock_fd;
      calls_.close(lock_fd);
      last_error = ENOENT;
      break;
    }
  }
  errno = reads_as_busy(last_error) ? EIO : last_error;
  return -1;
}

int FileLockTable::fcntl(int fd, int cmd, void* arg) {
  const int ofd_cmd = ofd_command(cmd);
  if (ofd_cmd == 0) return calls_.fcntl(fd, cmd, arg);
  auto* request = static_cast<struct flock*>(arg);
  // Open-file-description locks refuse any other value; SQLite leaves the field unset.
  request->l_pid = 0;

  Key key;
  int lock_fd = -1;
  {
    std::lock_guard lock(mutex_);
    auto known = fds_.find(fd);
    if (known == fds_.end()) {
      // A descriptor that did not come through open() (none should): counted from now on.
      struct stat st {};
      if (::fstat(fd, &st) != 0) return -1;
      if (!S_ISREG(st.st_mode)) return calls_.fcntl(fd, ofd_cmd, arg);
      count_locked(fd, Key{st.st_dev, st.st_ino}, nullptr);
      known = fds_.find(fd);
    }
    key = known->second;
    Inode& inode = inodes_[key];
    if (inode.lock_fd < 0) {
      inode.lock_fd = open_lock_descriptor(fd, key, inode.path);
      if (inode.lock_fd < 0) return -1;
    }
    lock_fd = inode.lock_fd;
    ++inode.pins;
  }
  // The call itself runs without the table's mutex: F_OFD_SETLKW may wait for another owner.
  const int rc = calls_.fcntl(lock_fd, ofd_cmd, arg);
  const int saved = errno;
  {
    std::lock_guard lock(mutex_);
    // A pinned inode stays listed: close() leaves it to the last call under way.
    auto inode = inodes_.find(key);
    if (inode != inodes_.end() && --inode->second.pins == 0 && inode->second.users == 0) {
      // SQLite closed its last descriptor on the inode during the call.
      calls_.close(inode->second.lock_fd);
      inodes_.erase(inode);
    }
  }
  errno = saved;
  return rc;
}

void FileLockTable::after_fork_in_child() noexcept {
  if (!mutex_.try_lock()) {
    // A thread of the parent was changing the table when the process forked: the containers may be
    // half changed and the mutex is owned by a thread the child does not have. Both are abandoned
    // (never destroyed, so nothing half changed is walked) and the child starts from an empty table.
    new (&mutex_) std::mutex;
    new (&fds_) std::unordered_map<int, Key>;
    new (&inodes_) std::map<Key, Inode>;
    return;
  }
  for (auto& [key, inode] : inodes_) {
    if (inode.lock_fd >= 0) calls_.close(inode.lock_fd);
    inode.lock_fd = -1;
    // Calls under way belonged to the parent's other threads, which the child does not have.
    inode.pins = 0;
  }
  mutex_.unlock();
}

std::size_t FileLockTable::inode_count() const {
  std::lock_guard lock(mutex_);
  return inodes_.size();
}

int FileLockTable::lock_descriptor_of(int fd) const {
  std::lock_guard lock(mutex_);
  auto known = fds_.find(fd);
  if (known == fds_.end()) return -1;
  auto inode = inodes_.find(known->second);
  return inode == inodes_.end() ? -1 : inode->second.lock_fd;
}

// ---- the table beneath the module's SQLite ---------------------------------------------------

namespace {

// The unix VFS's calls as they were before the table took their place (the C library's).
int (*g_prior_open)(const char*, int, int) = nullptr;
int (*g_prior_close)(int) = nullptr;
int (*g_prior_fcntl)(int, int, ...) = nullptr;

int prior_open(const char* path, int flags, int mode) { return g_prior_open(path, flags, mode); }
int prior_close(int fd) { return g_prior_close(fd); }
int prior_fcntl(int fd, int cmd, void* arg) { return g_prior_fcntl(fd, cmd, arg); }

// Never destroyed: SQLite may still close files while the process exits.
FileLockTable* g_table = nullptr;

int table_open(const char* path, int flags, int mode) { return g_table->open(path, flags, mode); }
int table_close(int fd) { return g_table->close(fd); }
// Every command SQLite's unix VFS issues passes one word or none, read here as the C library's
// own fcntl reads it.
int table_fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return g_table->fcntl(fd, cmd, arg);
}

void table_after_fork_in_child() { g_table->after_fork_in_child(); }

Result<void, std::string> install_once() {
#ifndef F_OFD_SETLK
  return fail(std::string("open-file-description locks (F_OFD_SETLK) are not supported on this system"));
#else
  sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
  if (!vfs || vfs->iVersion < 3 || !vfs->xSetSystemCall || !vfs->xGetSystemCall) {
    return fail(std::string("the SQLite unix VFS cannot replace its system calls"));
  }
  g_prior_open = reinterpret_cast<int (*)(const char*, int, int)>(vfs->xGetSystemCall(vfs, "open"));
  g_prior_close = reinterpret_cast<int (*)(int)>(vfs->xGetSystemCall(vfs, "close"));
  g_prior_fcntl = reinterpret_cast<int (*)(int, int, ...)>(vfs->xGetSystemCall(vfs, "fcntl"));
  if (!g_prior_open || !g_prior_close || !g_prior_fcntl) {
    return fail(std::string("the SQLite unix VFS does not name its open, close and fcntl calls"));
  }
  g_table = new FileLockTable(FileLockCalls{&prior_open, &prior_close, &prior_fcntl});
  if (::pthread_atfork(nullptr, nullptr, &table_after_fork_in_child) != 0) {
    return fail(std::string("cannot register the file lock table's fork handlers"));
  }
  const struct {
    const char* name;
    sqlite3_syscall_ptr call;
  } replaced[] = {
      {"open", reinterpret_cast<sqlite3_syscall_ptr>(&table_open)},
      {"close", reinterpret_cast<sqlite3_syscall_ptr>(&table_close)},
      {"fcntl", reinterpret_cast<sqlite3_syscall_ptr>(&table_fcntl)},
  };
  for (const auto& r : replaced) {
    if (vfs->xSetSystemCall(vfs, r.name, r.call) != SQLITE_OK) {
      // Back to SQLite's own calls (the fork handlers then keep an empty table).
      for (const auto& undo : replaced) vfs->xSetSystemCall(vfs, undo.name, nullptr);
      return fail(std::string("the SQLite unix VFS refused to replace its ") + r.name + " call");
    }
  }
  return {};
#endif
}

// What the installation in SQLite's initialisation answered; written there, under SQLite's own
// initialisation mutex, before any thread's sqlite3_initialize() returns.
std::optional<Result<void, std::string>> g_installed;

}  // namespace

// Run by sqlite3_initialize() of the module's copy (built with SQLITE_EXTRA_INIT_MUTEXED naming it),
// while it holds its initialisation mutex and before it counts as initialised: no thread can open a
// file through this copy before the table is in place. A failure is kept for the opener to report
// and does not fail the initialisation (in-memory databases take no file locks).
extern "C" int quarn_sqlite_extra_init(const char*) {
  if (!g_installed) g_installed = install_once();
  return SQLITE_OK;
}

Result<void, std::string> install_sqlite_file_locks() {
  if (int rc = sqlite3_initialize(); rc != SQLITE_OK) {
    return fail(std::string("sqlite3_initialize: ") + sqlite3_errstr(rc));
  }
  if (!g_installed) return fail(std::string("the SQLite library was built without its file lock table"));
  return *g_installed;
}

bool took_unsupported_lock_refusal() { return std::exchange(t_unsupported_refusal, false); }

}  // namespace quarn::store
