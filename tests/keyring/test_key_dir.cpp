#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "quarn/keyring/blob_storage.hpp"
#include "quarn/keyring/key_dir.hpp"
#include "quarn/keyring/software_signer.hpp"
#include "temp_dir.hpp"
#include "util/log.hpp"

using namespace quarn::keyring;
using keyring_test::entries;
using keyring_test::mode_of;
using keyring_test::ScopedEnv;
using keyring_test::TempDir;

TEST(KeyDir, NamePattern) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},
      {"Z", true},
      {"0", true},
      {"signing-key_1.v2", true},
      {"a..b", true},
      {std::string(128, 'k'), true},
      {std::string(129, 'k'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"a/b", false},
      {"/abs", false},
      {".hidden", false},
      {"-dash", false},
      {"_under", false},
      {"a b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"caf\xc3\xa9", false},
      {"a:b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_name(c.name), c.valid) << c.name;
    auto r = validate_name("key alias", c.name);
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_EQ(r.error().variant(), KeyringErrorKind::InvalidConfig);
      EXPECT_TRUE(r.error().display().starts_with("Invalid configuration: key alias \"")) << r.error().display();
    }
  }
}

TEST(KeyDir, RefusedNameIsEchoedEscapedAndShortened) {
  auto r = validate_name("blob name", std::string("x\n") + std::string(200, 'y'));
  ASSERT_FALSE(r);
  const std::string text = r.error().display();
  EXPECT_NE(text.find("x\\x0a"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("...\" must match [A-Za-z0-9][A-Za-z0-9._-]{0,127} (got 202 bytes)"), std::string::npos) << text;
}

TEST(KeyDir, DirectoryFromEnvironment) {
  struct Case {
    const char* data_dir;
    const char* xdg;
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/srv/keys", "/x", "/home/u", "/srv/keys"},
      {"", "/x", "/home/u", "."},
      {nullptr, "/x", "/home/u", "/x/quarn-verify"},
      {nullptr, "relative", "/home/u", "/home/u/.local/share/quarn-verify"},
      {nullptr, "", "/home/u", "/home/u/.local/share/quarn-verify"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/share/quarn-verify"},
      {nullptr, nullptr, nullptr, "."},
  };
  for (const auto& c : cases) {
    ScopedEnv d("QUARN_DATA_DIR", c.data_dir);
    ScopedEnv x("XDG_DATA_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(key_directory().string(), c.expected);
  }
}

TEST(KeyDir, CreatesMissingDirectoriesPrivate) {
  TempDir tmp;
  const auto dir = tmp.path() / "a" / "b" / "c";
  ASSERT_TRUE(create_private_directory(dir));
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  // Existing directories are accepted as they are.
  ASSERT_TRUE(create_private_directory(dir));
}

TEST(KeyDir, FileInTheWayIsAnError) {
  TempDir tmp;
  { std::ofstream(tmp.path() / "file") << "x"; }
  auto r = create_private_directory(tmp.path() / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Not a directory"), std::string::npos) << r.error();
}

// Bad names are refused before the key store touches the disk: the directory that would be created
// for them never appears.
TEST(KeyDir, BadNamesNeverTouchTheDisk) {
  TempDir tmp;
  const auto dir = tmp.path() / "never";
  for (const std::string& name : std::vector<std::string>{"../x", "a/b", "", std::string(129, 'a'), "..", ".x"}) {
    auto signer = create_platform_signer_in(dir, name);
    ASSERT_FALSE(signer) << name;
    EXPECT_EQ(signer.error().variant(), KeyringErrorKind::InvalidConfig) << name;
    auto storage = SoftwareSecureBlobStorage::create(name, dir);
    ASSERT_FALSE(storage) << name;
    EXPECT_EQ(storage.error().variant(), KeyringErrorKind::InvalidConfig) << name;
    auto master = load_master_key(dir, name, true);
    ASSERT_FALSE(master) << name;
    EXPECT_EQ(master.error().variant(), KeyringErrorKind::InvalidConfig) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(entries(tmp.path()).empty());
  {
    ScopedEnv d("QUARN_DATA_DIR", dir.c_str());
    auto signer = create_platform_signer("../escape");
    ASSERT_FALSE(signer);
    EXPECT_EQ(signer.error().variant(), KeyringErrorKind::InvalidConfig);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "escape.p256.key"));
}

// A folder that holds keys and that the key store did not make is never changed: it may be a
// system's shared temporary folder (sticky, open to all) or the target of a symbolic link. One open
// to the group or others gets a warning; the key file written in it is private.
TEST(KeyDir, ExistingKeyFoldersAreLeftAsTheyAre) {
  struct Case {
    unsigned before;
    bool linked;  // the folder is reached through a symbolic link
    bool warned;
  };
  const Case cases[] = {{01777, false, true}, {0755, false, true}, {0777, false, true}, {0750, false, true},
                        {0701, false, true},  {0700, false, false}, {0500, false, false}, {02770, false, true},
                        {0755, true, true},   {01777, true, true},  {0700, true, false}};
  using Open = std::function<bool(const std::filesystem::path&)>;
  const std::pair<const char*, Open> openers[] = {
      {"open_key_folder", [](const std::filesystem::path& d) { return open_key_folder(d).has_value(); }},
      {"SoftwareSigner::open", [](const std::filesystem::path& d) { return SoftwareSigner::open(d, "k").has_value(); }},
      {"SoftwareSecureBlobStorage::create",
       [](const std::filesystem::path& d) { return SoftwareSecureBlobStorage::create("svc", d).has_value(); }},
  };
  for (const auto& [what, open] : openers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << what << " on " << std::oct << c.before << (c.linked ? " through a link" : ""));
      TempDir tmp;
      const auto target = tmp.path() / "keys";
      ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(target.c_str(), c.before), 0);
      const auto dir = c.linked ? tmp.path() / "link" : target;
      if (c.linked) std::filesystem::create_symlink(target, dir);
      quarn::log::ScopedCapture capture(quarn::log::Level::Warn);
      // A folder without write permission for its owner still refuses the key file itself; the
      // mode is what is checked here.
      (void)open(dir);
      EXPECT_EQ(mode_of(target), c.before);
      if (c.linked) {
        EXPECT_TRUE(std::filesystem::is_symlink(dir));
      }
      if (std::filesystem::exists(target / "k.p256.key")) {
        EXPECT_EQ(mode_of(target / "k.p256.key"), 0600u);
      }
      const auto events = capture.events();
      ASSERT_EQ(events.size(), c.warned ? 1u : 0u);
      if (c.warned) {
        EXPECT_EQ(events[0].target, kLogTarget);
        EXPECT_EQ(events[0].message, "key folder is accessible to other users; its mode is left as it is");
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", c.before);
        ASSERT_NE(events[0].field("mode"), nullptr);
        EXPECT_EQ(*events[0].field("mode"), mode);
        EXPECT_EQ(*events[0].field("path"), dir.string());
      }
    }
  }
}

// The folders the key store makes are its own: 0700 whatever the umask allows.
TEST(KeyDir, FoldersTheKeyStoreMakesArePrivate) {
  TempDir tmp;
  const mode_t old = ::umask(0);
  const auto dir = tmp.path() / "made" / "keys";
  quarn::log::ScopedCapture capture(quarn::log::Level::Warn);
  auto r = open_key_folder(dir);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(mode_of(tmp.path() / "made"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_TRUE(capture.events().empty());
}

// Whether a folder failure can heal decides whether the engine retries: one that is not a folder
// cannot, whichever part of the path is the file.
TEST(KeyDir, AFolderThatIsNotAFolderIsALastingFailure) {
  TempDir tmp;
  { std::ofstream(tmp.path() / "file") << "x"; }
  for (const auto& dir : {tmp.path() / "file", tmp.path() / "file" / "sub"}) {
    SCOPED_TRACE(dir.string());
    auto r = open_key_folder(dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().variant(), KeyringErrorKind::StorageFailed);
    EXPECT_EQ(r.error().display(), "Storage failed: Failed to create storage directory: " +
                                       (tmp.path() / "file").string() + ": Not a directory");
    EXPECT_TRUE(r.error().lasting());
  }
}
