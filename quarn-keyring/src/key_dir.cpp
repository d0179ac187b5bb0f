#include "quarn/keyring/key_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "files.hpp"
#include "util/fmt.hpp"
#include "util/log.hpp"

namespace quarn::keyring {

namespace {

bool name_char(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return !first && (c == '.' || c == '_' || c == '-');
}

// A refused name is echoed for diagnosis, but never raw: it may hold control characters or be
// very long, and it ends up in logs.
std::string printable(std::string_view name) {
  std::string out;
  const std::size_t shown = name.size() < 64 ? name.size() : 64;
  for (std::size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (shown < name.size()) out += "...";
  return out;
}

// "uid 65534 (nobody)", or "uid 65534" alone when the user database has no name for it.
std::string user_text(uid_t uid) {
  std::string text = fmt::fill("uid {}", static_cast<unsigned long>(uid));
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc == 0 && found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') {
    text += fmt::fill(" ({})", printable(found->pw_name));
  }
  return text;
}

}  // namespace

std::optional<std::string> foreign_owner(uid_t owner) {
  const uid_t self = ::geteuid();
  if (owner == self) return std::nullopt;
  std::string me = user_text(self);
  // "uid 0 (root)" reads "uid 0, root" inside the parenthesis that holds it.
  if (auto paren = me.find(" ("); paren != std::string::npos) {
    me = me.substr(0, paren) + ", " + me.substr(paren + 2, me.size() - paren - 3);
  }
  return fmt::fill("owned by {}, not by this process's user ({})", user_text(owner), me);
}

bool is_valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!name_char(name[i], i == 0)) return false;
  }
  return true;
}

KeyringResult<void> validate_name(std::string_view what, std::string_view name) {
  if (is_valid_name(name)) return {};
  return quarn::fail(KeyringError::invalid_config(
      fmt::fill("{} \"{}\" must match {} (got {} bytes)", what, printable(name), kNamePattern, name.size())));
}

std::filesystem::path key_directory() {
  if (const char* dir = std::getenv("QUARN_DATA_DIR")) {
    return *dir ? std::filesystem::path(dir) : std::filesystem::path(".");
  }
  // A relative XDG_DATA_HOME is invalid by the base-directory rules and is ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    return std::filesystem::path(xdg) / "quarn-verify";
  }
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share" / "quarn-verify";
  }
  return std::filesystem::path(".");
}

namespace {

// Creates the missing folders of `dir` with mode 0700; folders that exist are left as they are.
quarn::Result<void, detail::FileError> make_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::filesystem::path prefix;
  for (const auto& part : dir.lexically_normal()) {
    prefix /= part;
    if (part.empty() || part == "/" || part == ".") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST) {
      if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return quarn::fail(detail::FileError{err, detail::os_error_text(prefix, err)});
  }
  return {};
}

std::string octal_mode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

quarn::Result<void, std::string> create_private_directory(const std::filesystem::path& dir) {
  if (auto made = make_private_directories(dir); !made) return quarn::fail(std::move(made.error().text));
  return {};
}

KeyringResult<void> open_key_folder(const std::filesystem::path& dir) {
  auto refuse = [](const detail::FileError& e) {
    return quarn::fail(KeyringError::storage_failed(fmt::fill("Failed to create storage directory: {}", e.text))
                           .with_lasting(detail::lasting_os_error(e.code)));
  };
  if (auto made = make_private_directories(dir); !made) return refuse(made.error());
  const std::filesystem::path folder = dir.empty() ? std::filesystem::path(".") : dir;
  // The folder may be shared (a system's temporary folder) or reached through a symbolic link:
  // it is not ours to change, so its mode is only read. The key files in it are private anyway.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    const int err = errno;
    return refuse(detail::FileError{err, detail::os_error_text(folder, err)});
  }
  if (!S_ISDIR(st.st_mode)) return refuse(detail::FileError{ENOTDIR, detail::os_error_text(folder, ENOTDIR)});
  if ((st.st_mode & 077) != 0) {
    log::warn(kLogTarget, kOpenKeyFolderWarning,
              {log::Field("path", folder.string()), log::Field("mode", octal_mode(st.st_mode))});
  }
  return {};
}

}  // namespace quarn::keyring
