// Where the key store keeps its files, and which names may become file names.
//
// The directory is QUARN_DATA_DIR when set (empty means the current directory), else
// $XDG_DATA_HOME/quarn-verify, else ~/.local/share/quarn-verify, else the current directory.
// Directories the key store creates are 0700; its files are 0600 and appear atomically. A key
// folder that already exists with bits for the group or others is tightened to 0700 before a key
// is read or written in it (with a warning), or refused when it cannot be.
#pragma once

#include <filesystem>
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

// The key directory from the environment (see above); not created here.
std::filesystem::path key_directory();

// Creates `dir` and its missing ancestors with mode 0700 (existing ones are left as they are).
// Failure: the file-system error as text ("{path}: {reason}").
quarn::Result<void, std::string> create_private_directory(const std::filesystem::path& dir);

// The folder that holds keys, made private: created as create_private_directory() does, and when
// it already exists with any bit for the group or others, tightened to 0700 (logged as the warning
// "key folder was accessible to other users; tightened to 0700", fields `path` and `mode`, the old
// bits in octal). Failure: the text of create_private_directory(), or "{path}: key folder is
// accessible to other users (mode {mode}) and cannot be made private: {reason}" when the mode
// cannot be changed (a folder of another user).
quarn::Result<void, std::string> open_key_folder(const std::filesystem::path& dir);

}  // namespace quarn::keyring
