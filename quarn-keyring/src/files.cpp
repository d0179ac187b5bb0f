#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/random.hpp"
#include "quarn/keyring/key_dir.hpp"
#include "util/fmt.hpp"

namespace quarn::keyring::detail {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release_and_close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

FileError error_at(const std::filesystem::path& path, int err) { return FileError{err, os_error_text(path, err)}; }

// A name no valid alias or blob name can take (they never start with a dot), unique per process
// and call, with random bytes so that two hosts sharing a directory cannot collide either.
std::filesystem::path temp_path_for(const std::filesystem::path& path) {
  static std::atomic<unsigned long> counter{0};
  std::string suffix;
  if (auto r = crypto::random_bytes(6)) suffix = crypto::hex_encode(*r);
  const std::string name = fmt::fill(".{}.{}.{}{}.tmp", path.filename().string(), static_cast<long>(::getpid()),
                                     counter.fetch_add(1), suffix);
  return path.parent_path() / name;
}

void sync_directory(const std::filesystem::path& dir) {
  const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
  Fd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: some file systems refuse fsync on directories; the data itself is already synced.
  if (fd) (void)::fsync(fd.get());
}

bool write_all(int fd, crypto::ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Moves tmp to path unless something is already there. Hard links are the portable no-replace
// primitive; renameat2(RENAME_NOREPLACE) covers file systems without them.
quarn::Result<bool, FileError> publish_no_replace(const std::filesystem::path& tmp, const std::filesystem::path& path) {
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return true;
  }
  int err = errno;
  if (err == EEXIST) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
    err = errno;
    if (err == EEXIST) {
      ::unlink(tmp.c_str());
      return false;
    }
  }
  ::unlink(tmp.c_str());
  return quarn::fail(error_at(path, err));
}

}  // namespace

bool lasting_os_error(int err) {
  switch (err) {
    case ENOTDIR:
    case EISDIR:
    case EINVAL:
    case ELOOP:
    case EACCES:
    case EPERM:
    case EROFS:
    case ENAMETOOLONG:
      return true;
    default:
      return false;
  }
}

std::string os_reason(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* s = ::strerror_r(err, buf, sizeof buf);
  return s ? std::string(s) : fmt::fill("os error {}", err);
}

std::string os_error_text(const std::filesystem::path& path, int err) {
  if (err == ELOOP) return fmt::fill("{}: is a symbolic link; refusing to follow it", path.string());
  return fmt::fill("{}: {}", path.string(), os_reason(err));
}

std::optional<FileError> foreign_file(const std::filesystem::path& path, uid_t owner) {
  auto why = foreign_owner(owner);
  if (!why) return std::nullopt;
  return FileError{EPERM, fmt::fill("{}: {}; refusing to trust it", path.string(), *why)};
}

FileError refused_open(const std::filesystem::path& path, int err) {
  // A file this process may not open at all: when another user owns it, that is the reason worth
  // telling. The file is refused either way, so looking again by name decides nothing.
  if (err == EACCES || err == EPERM) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (auto foreign = foreign_file(path, st.st_uid)) return std::move(*foreign);
    }
  }
  return error_at(path, err);
}

quarn::Result<FileContent, FileError> read_private_file(const std::filesystem::path& path, std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return quarn::fail(refused_open(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return quarn::fail(error_at(path, errno));
  if (!S_ISREG(st.st_mode)) return quarn::fail(FileError{EINVAL, fmt::fill("{}: not a regular file", path.string())});
  // The owner of the file as opened, not of whatever the name points at a moment later.
  if (auto foreign = foreign_file(path, st.st_uid)) return quarn::fail(std::move(*foreign));
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    return quarn::fail(FileError{EFBIG, fmt::fill("{}: larger than {} bytes", path.string(), max_bytes)});
  }
  FileContent out;
  out.mode = st.st_mode;
  out.bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  for (;;) {
    if (have == out.bytes.size()) {
      // The file may have grown since fstat; keep reading up to the bound.
      if (have >= max_bytes + 1) break;
      out.bytes.resize(std::min(max_bytes + 1, have + 4096));
    }
    const ssize_t n = ::read(fd.get(), out.bytes.data() + have, out.bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return quarn::fail(error_at(path, errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > max_bytes) {
    return quarn::fail(FileError{EFBIG, fmt::fill("{}: larger than {} bytes", path.string(), max_bytes)});
  }
  out.bytes.resize(have);
  return out;
}

quarn::Result<bool, FileError> regular_file_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return quarn::fail(error_at(path, errno));
  }
  return S_ISREG(st.st_mode);
}

quarn::Result<bool, FileError> write_private_file(const std::filesystem::path& path, crypto::ByteView data,
                                                  Publish mode) {
  std::filesystem::path tmp;
  Fd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    tmp = temp_path_for(path);
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return quarn::fail(error_at(tmp, errno));
  }
  if (!fd) return quarn::fail(error_at(tmp, EEXIST));
  auto abandon = [&](int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return quarn::fail(error_at(path, err));
  };
  // The umask may only have narrowed 0600; make it exact.
  if (::fchmod(fd.get(), 0600) != 0) return abandon(errno);
  if (!write_all(fd.get(), data)) return abandon(errno);
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (fd.release_and_close() != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return quarn::fail(error_at(path, err));
  }
  bool published = true;
  if (mode == Publish::Replace) {
    // rename replaces a symbolic link at the path itself; it never writes through it.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return quarn::fail(error_at(path, err));
    }
  } else {
    auto r = publish_no_replace(tmp, path);
    if (!r) return quarn::fail(std::move(r.error()));
    published = *r;
  }
  sync_directory(path.parent_path());
  return published;
}

quarn::Result<bool, FileError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) {
    sync_directory(path.parent_path());
    return true;
  }
  if (errno == ENOENT) return false;
  return quarn::fail(error_at(path, errno));
}

}  // namespace quarn::keyring::detail
