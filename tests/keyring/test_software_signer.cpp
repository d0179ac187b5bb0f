#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "quarn/crypto/ecdsa_p256.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/keyring/software_signer.hpp"
#include "temp_dir.hpp"
#include "util/log.hpp"

using namespace quarn::keyring;
namespace crypto = quarn::crypto;
using keyring_test::entries;
using keyring_test::mode_of;
using keyring_test::ScopedEnv;
using keyring_test::TempDir;

namespace {

crypto::Bytes msg(std::string_view s) { return crypto::to_bytes(crypto::as_bytes(s)); }

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(SoftwareSigner, CreatesThenReloadsTheSameKey) {
  TempDir tmp;
  const auto dir = tmp.path() / "keys";
  auto first = create_platform_signer_in(dir, "node-1");
  ASSERT_TRUE(first) << first.error().display();
  auto pk1 = (*first)->public_key();
  ASSERT_TRUE(pk1);
  EXPECT_EQ(pk1->size(), 65u);
  EXPECT_EQ((*pk1)[0], 0x04);

  auto second = create_platform_signer_in(dir, "node-1");
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*(*second)->public_key(), *pk1);

  const auto key_file = dir / "node-1.p256.key";
  EXPECT_TRUE(read_text(key_file).starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  // Nothing but the key file: no temporary file is left behind.
  EXPECT_EQ(entries(dir), std::vector<std::string>{"node-1.p256.key"});

  // Another alias is another key.
  auto other = create_platform_signer_in(dir, "node-2");
  ASSERT_TRUE(other);
  EXPECT_NE(*(*other)->public_key(), *pk1);
}

TEST(SoftwareSigner, SignaturesVerify) {
  TempDir tmp;
  auto signer = create_platform_signer_in(tmp.path(), "sig");
  ASSERT_TRUE(signer);
  const auto pk = *(*signer)->public_key();
  for (std::string_view m : {"", "hello", "a longer message with some bytes \x01\x02"}) {
    auto sig = (*signer)->sign(msg(m));
    ASSERT_TRUE(sig) << sig.error().display();
    EXPECT_EQ(sig->size(), 64u);
    EXPECT_TRUE(*crypto::verify_ecdsa_p256(pk, msg(m), *sig));
    EXPECT_FALSE(*crypto::verify_ecdsa_p256(pk, msg(std::string(m) + "x"), *sig));
    // RFC 6979: the same message gives the same signature.
    EXPECT_EQ(*(*signer)->sign(msg(m)), *sig);
  }
}

TEST(SoftwareSigner, DescribesItself) {
  TempDir tmp;
  auto signer = create_platform_signer_in(tmp.path(), "desc");
  ASSERT_TRUE(signer);
  const auto& s = **signer;
  EXPECT_EQ(s.algorithm(), ClassicalAlgorithm::EcdsaP256);
  EXPECT_EQ(s.hardware_type(), HardwareType::SoftwareOnly);
  EXPECT_EQ(s.key_alias(), "desc");
  EXPECT_EQ(s.storage_descriptor(), StorageDescriptor(storage::SoftwareFile{tmp.path() / "desc.p256.key"}));
  auto att = s.fetch_attestation();
  ASSERT_TRUE(att);
  ASSERT_TRUE(std::holds_alternative<SoftwareAttestation>(*att));
  const auto& software = std::get<SoftwareAttestation>(*att);
  EXPECT_EQ(software.key_derivation, "random");
  EXPECT_EQ(software.storage, "file:" + (tmp.path() / "desc.p256.key").string());
  EXPECT_EQ(software.security_warning,
            "software-only key: no hardware binding, readable by anyone who can read the key file");
}

TEST(SoftwareSigner, LoadsAnExistingPemKey) {
  TempDir tmp;
  auto key = crypto::P256SigningKey::from_scalar(
      *crypto::hex_decode("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"));
  ASSERT_TRUE(key);
  { std::ofstream(tmp.path() / "rfc.p256.key") << *key->to_pkcs8_pem(); }
  auto signer = create_platform_signer_in(tmp.path(), "rfc");
  ASSERT_TRUE(signer);
  auto pk = *(*signer)->public_key();
  EXPECT_EQ(crypto::hex_encode(pk),
            "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb67903fe1008b8bc99a41ae9e95628bc64f2f1b20"
            "c2d7e9f5177a3c294d4462299");
  auto sig = (*signer)->sign(msg("sample"));
  EXPECT_EQ(
      crypto::hex_encode(*sig),
      "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9a"
      "ff4064dc4ab2f843acda8");
}

TEST(SoftwareSigner, RefusesBrokenKeyFiles) {
  TempDir tmp;
  struct Case {
    const char* alias;
    std::string content;
  };
  const Case cases[] = {
      {"empty", ""},
      {"garbage", "not a key"},
      {"wrongpem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
  };
  for (const auto& c : cases) {
    const auto path = tmp.path() / (std::string(c.alias) + ".p256.key");
    { std::ofstream(path) << c.content; }
    auto signer = create_platform_signer_in(tmp.path(), c.alias);
    ASSERT_FALSE(signer) << c.alias;
    EXPECT_EQ(signer.error().variant(), KeyringErrorKind::InvalidKey) << c.alias;
    EXPECT_TRUE(signer.error().display().starts_with("Invalid key: " + path.string() + ": "))
        << signer.error().display();
    // The broken file is left for the operator; it is never silently replaced by a new key.
    EXPECT_EQ(read_text(path), c.content);
  }
}

TEST(SoftwareSigner, RefusesASymlinkAtTheKeyPath) {
  TempDir tmp;
  auto real = create_platform_signer_in(tmp.path() / "elsewhere", "real");
  ASSERT_TRUE(real);
  const auto dir = tmp.path() / "keys";
  std::filesystem::create_directories(dir);
  const auto link = dir / "victim.p256.key";
  std::filesystem::create_symlink(tmp.path() / "elsewhere" / "real.p256.key", link);
  auto signer = create_platform_signer_in(dir, "victim");
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().variant(), KeyringErrorKind::StorageFailed);
  EXPECT_EQ(signer.error().display(),
            "Storage failed: " + link.string() + ": is a symbolic link; refusing to follow it");
  EXPECT_TRUE(signer.error().lasting());  // no retry makes the link go away

  // A dangling symlink is not followed to create a file at its target either.
  const auto dangling = dir / "dangling.p256.key";
  std::filesystem::create_symlink(tmp.path() / "target-of-dangling", dangling);
  auto second = create_platform_signer_in(dir, "dangling");
  ASSERT_FALSE(second);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "target-of-dangling"));
}

// A folder open to every user (sticky, as /tmp) where another user put a key under the alias: it
// is refused whether this process could read it (root) or not (the open itself is refused), and
// the refusal names the owner. Run in a child for the second, as another user.
TEST(SoftwareSigner, RefusesAKeyFileAnotherUserOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const auto dir = tmp.path() / "shared";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 01777);
  ASSERT_TRUE(create_platform_signer_in(dir, "planted"));  // a valid key, made by root
  const auto planted = dir / "planted.p256.key";
  const std::string pem = read_text(planted);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  auto signer = create_platform_signer_in(dir, "planted");
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().variant(), KeyringErrorKind::StorageFailed);
  const std::string prefix = "Storage failed: " + planted.string() + ": owned by uid 65534";
  EXPECT_EQ(signer.error().display().substr(0, prefix.size()), prefix);
  EXPECT_TRUE(signer.error().display().ends_with(
      ", not by this process's user (uid 0, root); refusing to trust it"))
      << signer.error().display();
  EXPECT_TRUE(signer.error().lasting());
  EXPECT_EQ(read_text(planted), pem);  // left as it was found

  // Root's own key, as another user sees it: not even readable, and still named by its owner.
  ASSERT_EQ(::chown(planted.c_str(), 0, 0), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    auto other = create_platform_signer_in(dir, "planted");
    if (other) ::_exit(11);
    const std::string shown = other.error().display();
    if (shown.rfind("Storage failed: " + planted.string() + ": owned by uid 0", 0) != 0) ::_exit(12);
    if (!shown.ends_with(", not by this process's user (uid 65534, nobody); refusing to trust it") &&
        !shown.ends_with(", not by this process's user (uid 65534); refusing to trust it")) {
      ::_exit(13);
    }
    if (!other.error().lasting()) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The engine's own file opens as before.
  EXPECT_TRUE(create_platform_signer_in(dir, "planted"));
}

// Run in a child so that root can drop to an unprivileged user (root ignores directory modes).
TEST(SoftwareSigner, ReadOnlyDirectoryFailsWithoutPartialFiles) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const auto dir = tmp.path() / "ro";
  std::filesystem::create_directories(dir);
  // The user's own folder, private but read-only.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  }
  ::chmod(dir.c_str(), 0500);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    auto signer = create_platform_signer_in(dir, "k");
    if (signer) ::_exit(11);
    if (signer.error().variant() != KeyringErrorKind::StorageFailed) ::_exit(12);
    if (signer.error().display().find("Permission denied") == std::string::npos) ::_exit(13);
    if (!signer.error().lasting()) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::chmod(dir.c_str(), 0700);
  EXPECT_TRUE(entries(dir).empty());
}

TEST(SoftwareSigner, UncreatableDirectory) {
  TempDir tmp;
  { std::ofstream(tmp.path() / "file") << "x"; }
  auto signer = create_platform_signer_in(tmp.path() / "file" / "keys", "k");
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().display(), "Storage failed: Failed to create storage directory: " +
                                          (tmp.path() / "file").string() + ": Not a directory");
  EXPECT_TRUE(signer.error().lasting());
}

TEST(SoftwareSigner, GenerateExistsDelete) {
  TempDir tmp;
  auto opened = SoftwareSigner::open(tmp.path(), "life");
  ASSERT_TRUE(opened);
  auto& signer = **opened;
  EXPECT_TRUE(*signer.key_exists());
  auto again = signer.generate_key();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Key already exists: life");

  const auto old_pk = *signer.public_key();
  ASSERT_TRUE(signer.delete_key());
  EXPECT_FALSE(*signer.key_exists());
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "life.p256.key"));
  EXPECT_EQ(signer.sign(msg("x")).error().display(), "Key not found: life");
  EXPECT_EQ(signer.public_key().error().display(), "Key not found: life");
  EXPECT_EQ(signer.delete_key().error().display(), "Key not found: life");

  ASSERT_TRUE(signer.generate_key());
  EXPECT_TRUE(*signer.key_exists());
  const auto new_pk = *signer.public_key();
  EXPECT_NE(new_pk, old_pk);
  EXPECT_TRUE(*crypto::verify_ecdsa_p256(new_pk, msg("m"), *signer.sign(msg("m"))));
  EXPECT_EQ(mode_of(tmp.path() / "life.p256.key"), 0600u);
}

TEST(SoftwareSigner, PlatformSignerUsesTheDataDirectory) {
  TempDir tmp;
  const auto dir = tmp.path() / "data";
  ScopedEnv d("QUARN_DATA_DIR", dir.c_str());
  auto signer = create_platform_signer("env-key");
  ASSERT_TRUE(signer) << signer.error().display();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "env-key.p256.key"));
  EXPECT_EQ((*signer)->storage_descriptor(), StorageDescriptor(storage::SoftwareFile{dir / "env-key.p256.key"}));
}

TEST(SoftwareSigner, ThreadsRacingOnOneAliasShareOneKey) {
  TempDir tmp;
  constexpr int kThreads = 12;
  std::vector<crypto::Bytes> keys(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto s = create_platform_signer_in(tmp.path(), "shared");
      if (!s) {
        errors[i] = s.error().display();
        return;
      }
      keys[i] = *(*s)->public_key();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(keys[i], keys[0]);
  }
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"shared.p256.key"});
}

TEST(SoftwareSigner, ProcessesRacingOnOneAliasShareOneKey) {
  TempDir tmp;
  constexpr int kChildren = 6;
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = create_platform_signer_in(tmp.path(), "forked");
      int rc = 1;
      if (s) {
        auto pk = (*s)->public_key();
        std::ofstream out(tmp.path() / ("child-" + std::to_string(i) + ".out"), std::ios::binary);
        out << crypto::hex_encode(*pk);
        rc = out ? 0 : 2;
      }
      ::_exit(rc);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto mine = create_platform_signer_in(tmp.path(), "forked");
  ASSERT_TRUE(mine);
  const std::string expected = crypto::hex_encode(*(*mine)->public_key());
  for (int i = 0; i < kChildren; ++i) {
    EXPECT_EQ(read_text(tmp.path() / ("child-" + std::to_string(i) + ".out")), expected) << i;
  }
  auto names = entries(tmp.path());
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".tmp"); }), 0);
}

TEST(TpmProbe, ReadsTheMajorVersion) {
  TempDir tmp;
  struct Case {
    std::vector<std::pair<std::string, std::string>> devices;  // device dir, tpm_version_major content
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"tpm0", "2\n"}}, "2.0"},
      {{{"tpm0", "1\n"}}, "1.2"},
      {{{"tpm0", "1\n"}, {"tpm1", "2\n"}}, "2.0"},
      {{{"tpmrm0", "2\n"}}, std::nullopt},
      {{{"tpm0", "garbage"}}, std::nullopt},
      {{{"tpm0", ""}}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto root = tmp.path() / std::to_string(n++);
    std::filesystem::create_directories(root);
    for (const auto& [dev, content] : c.devices) {
      std::filesystem::create_directories(root / dev);
      std::ofstream(root / dev / "tpm_version_major") << content;
    }
    EXPECT_EQ(tpm_probe_device_info_at(root), c.expected) << n;
  }
  EXPECT_EQ(tpm_probe_device_info_at(tmp.path() / "missing"), std::nullopt);
  // The real probe never fails, whatever this machine has.
  (void)tpm_probe_device_info();
}
