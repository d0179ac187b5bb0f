// File primitives of the key store: private files that never follow a symbolic link at their
// final component, are never seen half written, and are never left behind half written.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "quarn/crypto/bytes.hpp"
#include "util/result.hpp"

namespace quarn::keyring::detail {

struct FileError {
  int code = 0;      // errno; also ELOOP for a symbolic link, EINVAL for a non-regular file, EFBIG when too large
  std::string text;  // "{path}: {reason}"
};

// True for the errno values of a file-system failure that no retry can heal while nobody changes
// the system: something that is not a folder where one is needed (or not a regular file where the
// key belongs), a symbolic link refused, a permission or a read-only file system refusing.
bool lasting_os_error(int err);

// strerror of an errno value.
std::string os_reason(int err);
std::string os_error_text(const std::filesystem::path& path, int err);

struct FileContent {
  crypto::SecretBytes bytes;
  mode_t mode = 0;
};

// The refusal of a file owned by another user than this process's effective one (EPERM, "{path}:
// owned by uid N (name), not by this process's user (uid M, name); refusing to trust it"), or
// nothing when the process owns it.
std::optional<FileError> foreign_file(const std::filesystem::path& path, uid_t owner);

// The failure to open `path` with errno `err`; a permission refused on another user's file is
// worded as foreign_file() words it.
FileError refused_open(const std::filesystem::path& path, int err);

// The whole content of a regular file that this process's effective user owns, refusing a symbolic
// link (ELOOP), anything but a regular file (EINVAL), another user's file (EPERM, foreign_file)
// and content longer than max_bytes (EFBIG).
quarn::Result<FileContent, FileError> read_private_file(const std::filesystem::path& path, std::size_t max_bytes);

// True when `path` names a regular file (a symbolic link there does not count).
quarn::Result<bool, FileError> regular_file_exists(const std::filesystem::path& path);

enum class Publish {
  Replace,       // the new content replaces whatever is at the path
  KeepExisting,  // when a file already exists there, it wins and the new content is dropped
};

// Writes `data` to a fresh temporary file beside `path` (O_EXCL, 0600), flushes it to disk and
// moves it into place. Returns false only for KeepExisting when another writer got there first.
// On any failure the temporary file is removed.
quarn::Result<bool, FileError> write_private_file(const std::filesystem::path& path, crypto::ByteView data,
                                                  Publish mode);

// Removes the file; false when there was none.
quarn::Result<bool, FileError> remove_file(const std::filesystem::path& path);

}  // namespace quarn::keyring::detail
