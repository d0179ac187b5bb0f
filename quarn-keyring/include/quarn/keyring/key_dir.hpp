// Where the key store keeps its files, and which names may become file names.
//
// The directory is QUARN_DATA_DIR when set (empty means the current directory), else
// $XDG_DATA_HOME/quarn-verify, else ~/.local/share/quarn-verify, else the current directory.
// Directories the key store creates are 0700; its files are 0600, appear atomically and are never
// opened through a symbolic link. A key folder that already exists is never changed: it may be
// shared (a system's temporary folder) or reached through a link. When it is open to the group or
// others, a warning says so; a file in it that another user owns is refused (foreign_owner).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/keyring/error.hpp"

namespace quarn::keyring {

// Log target of every key-store event.
inline constexpr std::string_view kLogTarget = "quarn_keyring";

// The pattern every alias and blob name must match before it is joined to a directory.
inline constexpr std::string_view kNamePattern = "[A-Za-z0-9][A-Za-z0-9._-]{0,127}";
inline constexpr std::size_t kMaxNameLength = 128;

// True when `name` matches kNamePattern: no separators, no leading dot, so never "..", a hidden
// file or a path outside the directory.
bool is_valid_name(std::string_view name);

// Refuses a name that does not match, with "Invalid configuration: {}" naming `what` ("key alias",
// "blob name", ...). Called before any file-system access.
KeyringResult<void> validate_name(std::string_view what, std::string_view name);

// Why a file owned by `owner` is not to be trusted by this process, or nothing when the process's
// effective user owns it: "owned by uid 65534 (nobody), not by this process's user (uid 0, root)"
// (the names where the user database knows them). The key store reads no key, seed or lock file of
// another user: in a folder open to others (a sticky temporary folder) anyone may have put it there.
std::optional<std::string> foreign_owner(uid_t owner);

// The key directory from the environment (see above); not created here.
std::filesystem::path key_directory();

// Creates `dir` and its missing ancestors with mode 0700 (existing ones are left as they are).
// Failure: the file-system error as text ("{path}: {reason}").
quarn::Result<void, std::string> create_private_directory(const std::filesystem::path& dir);

// The warning logged for an existing key folder open to the group or others.
inline constexpr std::string_view kOpenKeyFolderWarning =
    "key folder is accessible to other users; its mode is left as it is";

// The folder that holds keys, ready for use: its missing folders are created as
// create_private_directory() does; when it already exists with any bit for the group or others,
// it is left as it is and kOpenKeyFolderWarning is logged (fields `path` and `mode`, the bits in
// octal). Failure: StorageFailed "Failed to create storage directory: {path}: {reason}", marked
// lasting() when no retry can heal it (not a folder, permission refused).
KeyringResult<void> open_key_folder(const std::filesystem::path& dir);

}  // namespace quarn::keyring
