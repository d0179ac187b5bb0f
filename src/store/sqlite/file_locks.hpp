// Open-file-description locks for the engine's own copy of SQLite.
//
// SQLite's unix VFS locks files with POSIX record locks (fcntl F_SETLK, F_GETLK). Those belong to
// the process: a second SQLite library in the same process (Python's sqlite3 module carries its
// own) neither sees the engine's locks nor is kept out by them, and its close() of the file drops
// every lock the engine holds on it. It then checkpoints and unlinks the write-ahead log the engine
// is still committing into, and rows the engine acknowledged are gone after a crash (or, with a
// third writer, the file is corrupted).
//
// install_sqlite_file_locks() replaces the unix VFS's `open`, `close` and `fcntl` (through
// xSetSystemCall, so only the module's own copy of SQLite changes) with one FileLockTable. The
// table takes every lock as an open-file-description lock (F_OFD_SETLK, F_OFD_SETLKW,
// F_OFD_GETLK): those are owned by an open file description, not by the process, so they conflict
// with another library's classic locks in this process exactly as with another process's, and no
// other descriptor's close releases them.
//
// SQLite keeps one lock state per file (inode) for all of its connections and changes it through
// whichever connection's descriptor is at hand, as process-owned locks allow. The table therefore
// takes all locks of an inode through one descriptor of its own: opened on the inode at its first
// lock, closed right after SQLite's last descriptor on that inode is closed. All of this copy's
// connections stay one lock owner per file, as before, and a distinct one from anybody else.
//
// A forked child shares its parent's open file descriptions, and with them these locks: its copy
// of the table closes its lock descriptors at once (pthread_atfork), so nothing the child does
// releases or takes a lock of the parent's, and the child never keeps the parent's locks alive.
//
// Where a file cannot take open-file-description locks, the table refuses to open it (ENOLCK), and
// took_unsupported_lock_refusal() says so to the opener on that thread.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/result.hpp"

namespace quarn::store {

// The system calls beneath the table: the unix VFS's own in the module, stand-ins in unit tests.
struct FileLockCalls {
  int (*open)(const char* path, int flags, int mode);
  int (*close)(int fd);
  int (*fcntl)(int fd, int cmd, void* arg);
};

class FileLockTable {
 public:
  explicit FileLockTable(FileLockCalls calls) : calls_(calls) {}
  FileLockTable(const FileLockTable&) = delete;
  FileLockTable& operator=(const FileLockTable&) = delete;

  // open(2) for SQLite. A regular file is counted against its inode; one whose file system cannot
  // take open-file-description locks is closed again and refused with ENOLCK.
  int open(const char* path, int flags, int mode);
  // close(2) for SQLite. After the inode's last counted descriptor, its lock descriptor is closed
  // too, which releases whatever SQLite left locked (it relies on close for the -shm file's lock).
  int close(int fd);
  // fcntl(2) for SQLite. F_SETLK, F_SETLKW and F_GETLK become their F_OFD_ forms (with l_pid = 0,
  // as they require) on the inode's lock descriptor; every other command goes through unchanged.
  int fcntl(int fd, int cmd, void* arg);

  // The child's pthread_atfork hook: the child closes its copies of the lock descriptors (the parent
  // keeps its own). The table's mutex is not held across fork(): a thread of the parent that waited
  // for it there would be waiting inside SQLite, holding SQLite's own mutex of the file, and the
  // child would inherit that mutex taken (its first use of the file would wait forever). A child
  // that finds the table's mutex taken (another thread was inside the table at the fork) starts an
  // empty table instead, leaving its copies of the lock descriptors open.
  void after_fork_in_child() noexcept;

  // For tests: the inodes the table counts, and the lock descriptor of `fd`'s inode (-1: none yet).
  std::size_t inode_count() const;
  int lock_descriptor_of(int fd) const;

 private:
  struct Key {
    dev_t dev = 0;
    ino_t ino = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Inode {
    int users = 0;     // SQLite's open descriptors on the inode
    int lock_fd = -1;  // the table's own descriptor, once a lock was asked for
    int pins = 0;      // lock calls under way on lock_fd (it is not closed beneath them)
    std::string path;  // as SQLite first opened it
  };

  void count_locked(int fd, const Key& key, const char* path);
  void drop_user_locked(int fd, int& to_close);
  int open_lock_descriptor(int fd, const Key& key, const std::string& path);

  const FileLockCalls calls_;
  mutable std::mutex mutex_;
  std::unordered_map<int, Key> fds_;
  std::map<Key, Inode> inodes_;
};

// The table is installed beneath the module's SQLite unix VFS once per process, by SQLite's own
// initialisation (the library is built with SQLITE_EXTRA_INIT_MUTEXED=quarn_sqlite_extra_init), so
// it is in place before any file is opened through that copy, whoever opens it. This initialises
// SQLite and answers that installation's outcome: the error says why file databases cannot be opened
// safely (no open-file-description locks on this system, or a VFS that refused the replacement).
Result<void, std::string> install_sqlite_file_locks();

// True (once) when an open on this thread since the last call was refused because its file cannot
// take open-file-description locks.
bool took_unsupported_lock_refusal();

// The reason given for such a refusal.
inline constexpr const char* kUnsupportedFileLocks =
    "open-file-description locks (F_OFD_SETLK) are not supported for this database file";

}  // namespace quarn::store
