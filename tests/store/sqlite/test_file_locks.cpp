// The file lock table beneath the engine's SQLite: one lock descriptor per inode, shared by every
// descriptor SQLite opens on it and closed after the last of them; open-file-description locks that
// conflict with this process's classic locks and survive another descriptor's close; refusal where
// the file takes no such locks; a forked child that neither releases nor keeps its parent's locks.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "sqlite_test_support.hpp"
#include "store/sqlite/file_locks.hpp"

namespace quarn::store {
namespace {

using testing::ScratchDir;

int real_open(const char* path, int flags, int mode) { return ::open(path, flags, mode); }
int real_close(int fd) { return ::close(fd); }
int real_fcntl(int fd, int cmd, void* arg) { return ::fcntl(fd, cmd, arg); }
// A file system without open-file-description locks: the kernel does not know the commands.
int fcntl_without_ofd(int fd, int cmd, void* arg) {
  if (cmd == F_OFD_GETLK || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW) {
    errno = EINVAL;
    return -1;
  }
  return ::fcntl(fd, cmd, arg);
}

constexpr FileLockCalls kRealCalls{&real_open, &real_close, &real_fcntl};

struct flock lock_request(short type, off_t start, off_t len = 1) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = start;
  l.l_len = len;
  l.l_pid = 12345;  // as SQLite leaves it: unset
  return l;
}

// What another owner sees at byte `start`: the type of a lock that conflicts with a write lock
// there (F_UNLCK: none), asked through a new open file description.
short seen_by_another_owner(const std::string& path, off_t start) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto l = lock_request(F_WRLCK, start);
  l.l_pid = 0;
  EXPECT_EQ(::fcntl(fd, F_OFD_GETLK, &l), 0) << errno;
  ::close(fd);
  return l.l_type;
}

TEST(SqliteFileLocks, EveryDescriptorOfAnInodeLocksThroughOneDescriptorClosedAfterTheLast) {
  ScratchDir dir;
  const std::string path = (dir / "a.db").string();
  FileLockTable table(kRealCalls);
  const int a = table.open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  const int b = table.open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(table.inode_count(), 1u);
  EXPECT_EQ(table.lock_descriptor_of(a), -1);  // opened only at the first lock

  // Taken through one descriptor, released through the other, as SQLite does with one lock state
  // per inode for all its connections.
  auto take = lock_request(F_WRLCK, 100);
  ASSERT_EQ(table.fcntl(a, F_SETLK, &take), 0) << errno;
  const int lock_fd = table.lock_descriptor_of(a);
  ASSERT_GE(lock_fd, 0);
  EXPECT_EQ(table.lock_descriptor_of(b), lock_fd);
  EXPECT_NE(lock_fd, a);
  EXPECT_NE(lock_fd, b);
  EXPECT_EQ(seen_by_another_owner(path, 100), F_WRLCK);
  // The table's own locks do not conflict with themselves, whichever descriptor asks.
  auto probe = lock_request(F_WRLCK, 100);
  ASSERT_EQ(table.fcntl(b, F_GETLK, &probe), 0);
  EXPECT_EQ(probe.l_type, F_UNLCK);
  auto release = lock_request(F_UNLCK, 100);
  ASSERT_EQ(table.fcntl(b, F_SETLK, &release), 0);
  EXPECT_EQ(seen_by_another_owner(path, 100), F_UNLCK);

  // Closing one of SQLite's descriptors keeps the lock descriptor and its locks.
  ASSERT_EQ(table.fcntl(b, F_SETLK, &take), 0);
  EXPECT_EQ(table.close(a), 0);
  EXPECT_EQ(table.lock_descriptor_of(b), lock_fd);
  EXPECT_EQ(seen_by_another_owner(path, 100), F_WRLCK);
  // The last one closes it, and what was still locked is released with it.
  EXPECT_EQ(table.close(b), 0);
  EXPECT_EQ(table.inode_count(), 0u);
  EXPECT_EQ(seen_by_another_owner(path, 100), F_UNLCK);
}

TEST(SqliteFileLocks, ClassicLocksOfThisProcessConflictAndTheirCloseLeavesTheTablesLocks) {
  ScratchDir dir;
  const std::string path = (dir / "b.db").string();
  FileLockTable table(kRealCalls);
  const int fd = table.open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);

  // Another library's classic lock in this same process keeps the table out...
  const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  auto classic = lock_request(F_WRLCK, 120);
  classic.l_pid = 0;
  ASSERT_EQ(::fcntl(other, F_SETLK, &classic), 0);
  auto take = lock_request(F_WRLCK, 120);
  EXPECT_EQ(table.fcntl(fd, F_SETLK, &take), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << errno;
  auto probe = lock_request(F_WRLCK, 120);
  ASSERT_EQ(table.fcntl(fd, F_GETLK, &probe), 0);
  EXPECT_EQ(probe.l_type, F_WRLCK);
  EXPECT_EQ(probe.l_pid, ::getpid());  // a classic lock names its process
  ::close(other);

  // ...and once the table holds a lock, the other library neither gets it nor drops it by closing
  // a descriptor of its own on the file.
  ASSERT_EQ(table.fcntl(fd, F_SETLK, &take), 0) << errno;
  const int again = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(again, 0);
  classic = lock_request(F_WRLCK, 120);
  classic.l_pid = 0;
  EXPECT_EQ(::fcntl(again, F_SETLK, &classic), -1);
  ::close(again);
  EXPECT_EQ(seen_by_another_owner(path, 120), F_WRLCK);

  // Other commands pass through to SQLite's descriptor.
  EXPECT_EQ(table.fcntl(fd, F_GETFD, nullptr) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(table.close(fd), 0);
}

TEST(SqliteFileLocks, AFileWithoutOpenFileDescriptionLocksIsRefusedAndNothingStaysOpen) {
  ScratchDir dir;
  const std::string path = (dir / "c.db").string();
  FileLockTable table(FileLockCalls{&real_open, &real_close, &fcntl_without_ofd});
  (void)took_unsupported_lock_refusal();
  const int probe_before = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(probe_before);
  EXPECT_EQ(table.open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644), -1);
  EXPECT_EQ(errno, ENOLCK);
  EXPECT_TRUE(took_unsupported_lock_refusal());
  EXPECT_FALSE(took_unsupported_lock_refusal());  // said once
  EXPECT_EQ(table.inode_count(), 0u);
  // The descriptor opened for the check was closed: the next number is the same as before.
  const int probe_after = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(probe_after, probe_before);
  ::close(probe_after);
  // Descriptors that never lock (not regular files) are not checked.
  const int dev_null = table.open("/dev/null", O_RDONLY | O_CLOEXEC, 0);
  EXPECT_GE(dev_null, 0);
  EXPECT_EQ(table.close(dev_null), 0);
  EXPECT_FALSE(took_unsupported_lock_refusal());
}

TEST(SqliteFileLocks, AForkedChildNeitherReleasesNorKeepsTheParentsLocks) {
  ScratchDir dir;
  const std::string path = (dir / "d.db").string();
  FileLockTable table(kRealCalls);
  const int fd = table.open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  auto take = lock_request(F_WRLCK, 7);
  ASSERT_EQ(table.fcntl(fd, F_SETLK, &take), 0);
  const int parent_lock_fd = table.lock_descriptor_of(fd);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    table.after_fork_in_child();
    int code = 0;
    // The child's copy of the parent's lock descriptor is gone...
    if (table.lock_descriptor_of(fd) != -1 || ::fcntl(parent_lock_fd, F_GETFD) != -1) code |= 1;
    // ...so an unlock in the child releases nothing of the parent's, and the parent's lock keeps
    // the child out like any other owner.
    auto release = lock_request(F_UNLCK, 7);
    if (table.fcntl(fd, F_SETLK, &release) != 0) code |= 2;
    auto child_take = lock_request(F_WRLCK, 7);
    if (table.fcntl(fd, F_SETLK, &child_take) != -1) code |= 4;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(table.lock_descriptor_of(fd), parent_lock_fd);
  EXPECT_EQ(seen_by_another_owner(path, 7), F_WRLCK);
  EXPECT_EQ(table.close(fd), 0);
  EXPECT_EQ(seen_by_another_owner(path, 7), F_UNLCK);
}

}  // namespace
}  // namespace quarn::store
