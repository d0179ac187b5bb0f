/*
 * Runs SoftwareSecureBlobStorage against real files and checks both what its calls return and what
 * lands on disk: names, sizes, modes and bytes. Each test works in its own TempDir. The storage
 * seals blobs with a master key file in the same directory; that file appears with the first
 * store, not on creation, and later storages of the same name read it back. Many tests therefore
 * store a blob, change, copy, link or delete files behind the storage's back, then load and
 * compare the error's variant or exact text. The last ones cover racing first stores, keys derived
 * from a stored seed, and the size limit.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "quarn/crypto/hash.hpp"
#include "quarn/keyring/blob_storage.hpp"
#include "quarn/keyring/key_dir.hpp"
#include "temp_dir.hpp"
#include "util/log.hpp"

using namespace quarn::keyring;
namespace crypto = quarn::crypto;
namespace log = quarn::log;
using keyring_test::entries;
using keyring_test::mode_of;
using keyring_test::TempDir;

namespace {

crypto::Bytes bytes(std::string_view s) { return crypto::to_bytes(crypto::as_bytes(s)); }

// Reads the raw bytes, past the storage. A missing file gives an empty result and no error, so
// callers compare the size or content.
crypto::Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return crypto::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so writing a shortened blob leaves no tail of the old one behind.
void write_file(const std::filesystem::path& p, const crypto::Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Opens the storage under one fixed name, which also names the key file,
// quarn-persist-secrets.master.key. Opening the same directory twice therefore shares one master
// key.
std::shared_ptr<SoftwareSecureBlobStorage> open_storage(const std::filesystem::path& dir) {
  auto s = SoftwareSecureBlobStorage::create("quarn-persist-secrets", dir);
  EXPECT_TRUE(s) << s.error().display();
  return *s;
}

}  // namespace

TEST(BlobStorage, CreationLogsAndMakesThePrivateDirectory) {
  TempDir tmp;
  // The capture has to exist before create runs, because the expected messages are logged inside
  // that call.
  log::ScopedCapture capture(log::Level::Info);
  const auto dir = tmp.path() / "data" / "keyring";
  auto storage = SoftwareSecureBlobStorage::create("quarn-persist-secrets", dir);
  ASSERT_TRUE(storage);
  EXPECT_FALSE((*storage)->is_hardware_backed());
  EXPECT_EQ(mode_of(dir), 0700u);
  // The missing parent is created with the same private mode as the keyring directory itself.
  EXPECT_EQ(mode_of(tmp.path() / "data"), 0700u);
  std::vector<std::string> messages;
  for (const auto& e : capture.events()) {
    // Filtering by target and level keeps unrelated log events out of the comparison, which also
    // fixes the order of the two messages.
    if (e.target == kLogTarget && e.level == log::Level::Info) messages.push_back(e.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"Using software-only secure storage for wallet seeds",
                                                "SoftwareSecureBlobStorage initialized"}));
  // Creating the storage writes no file yet.
  EXPECT_TRUE(entries(dir).empty());
}

TEST(BlobStorage, CreationFailureText) {
  TempDir tmp;
  write_file(tmp.path() / "plain", bytes("x"));
  // A regular file stands where a parent directory is needed. The error names that file and not
  // the full path that was asked for.
  auto storage = SoftwareSecureBlobStorage::create("svc", tmp.path() / "plain" / "keyring");
  ASSERT_FALSE(storage);
  EXPECT_EQ(storage.error().display(), "Storage failed: Failed to create storage directory: " +
                                           (tmp.path() / "plain").string() + ": Not a directory");
}

TEST(BlobStorage, RoundTrip) {
  TempDir tmp;
  auto storage = open_storage(tmp.path());
  // Covers empty content, a short text and a blob of 100000 bytes.
  const std::vector<crypto::Bytes> contents = {bytes(""), bytes("seed"), crypto::Bytes(100000, 0xab)};
  int n = 0;
  for (const auto& content : contents) {
    const std::string name = "blob-" + std::to_string(n++);
    EXPECT_FALSE(*storage->exists(name));
    ASSERT_TRUE(storage->store(name, content));
    EXPECT_TRUE(*storage->exists(name));
    auto loaded = storage->load(name);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(crypto::to_bytes(*loaded), content);

    const auto file = read_file(tmp.path() / (name + ".blob"));
    // A file is 4 bytes of magic, a 12-byte nonce, ciphertext as long as the content, and a
    // 16-byte tag. The empty blob thus takes 32 bytes and "seed" takes 36.
    ASSERT_EQ(file.size(), 4 + 12 + content.size() + 16);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "QBL1");
    EXPECT_EQ(mode_of(tmp.path() / (name + ".blob")), 0600u);
  }
  // A second storage over the same directory reads the same blobs (the master key is on disk).
  auto again = open_storage(tmp.path());
  EXPECT_EQ(crypto::to_bytes(*again->load("blob-1")), bytes("seed"));
  const auto master = tmp.path() / "quarn-persist-secrets.master.key";
  EXPECT_EQ(read_file(master).size(), 32u);
  EXPECT_EQ(mode_of(master), 0600u);
  auto names = entries(tmp.path());
  // The exact listing also shows that storing leaves no temporary files behind.
  EXPECT_EQ(names, (std::vector<std::string>{"blob-0.blob", "blob-1.blob", "blob-2.blob",
                                             "quarn-persist-secrets.master.key"}));
}

TEST(BlobStorage, StoreReplaces) {
  TempDir tmp;
  auto storage = open_storage(tmp.path());
  ASSERT_TRUE(storage->store("x", bytes("one")));
  ASSERT_TRUE(storage->store("x", bytes("two")));
  EXPECT_EQ(crypto::to_bytes(*storage->load("x")), bytes("two"));
}

TEST(BlobStorage, TamperedBlobsAreRefused) {
  TempDir tmp;
  auto storage = open_storage(tmp.path());
  ASSERT_TRUE(storage->store("victim", bytes("secret seed bytes")));
  const auto path = tmp.path() / "victim.blob";
  // The intact bytes are kept so that each case damages a fresh copy and the cases do not add up.
  const auto good = read_file(path);
  struct Case {
    const char* what;
    std::function<crypto::Bytes(crypto::Bytes)> change;
    KeyringErrorKind kind;
  };
  const Case cases[] = {
      {"ciphertext bit",
       [](crypto::Bytes b) {
         // Ciphertext starts at offset 16, after magic and nonce, so byte 20 lies inside the 17
         // encrypted bytes.
         b[20] ^= 1;
         return b;
       },
       KeyringErrorKind::StorageFailed},
      {"tag bit",
       [](crypto::Bytes b) {
         // The tag is stored last, so the final byte belongs to it.
         b.back() ^= 0x80;
         return b;
       },
       KeyringErrorKind::StorageFailed},
      {"nonce bit",
       [](crypto::Bytes b) {
         // The nonce fills bytes 4 to 15. It is stored in the clear, but changing it still makes
         // the tag check fail.
         b[5] ^= 1;
         return b;
       },
       KeyringErrorKind::StorageFailed},
      {"truncated",
       [](crypto::Bytes b) {
         // This leaves 48 of 49 bytes, still more than the 32 of an empty blob, so the file passes
         // the format check and fails only on decryption.
         b.resize(b.size() - 1);
         return b;
       },
       KeyringErrorKind::StorageFailed},
      {"magic",
       [](crypto::Bytes b) {
         // Turns QBL1 into QBL2, which is refused as a format error before any decryption.
         b[3] = '2';
         return b;
       },
       KeyringErrorKind::SerializationError},
      {"too short",
       [](crypto::Bytes b) {
         // The magic is still right, but 20 bytes cannot hold the 32 bytes of magic, nonce and
         // tag, so this is a format error too.
         b.resize(20);
         return b;
       },
       KeyringErrorKind::SerializationError},
      {"empty", [](crypto::Bytes) { return crypto::Bytes{}; }, KeyringErrorKind::SerializationError},
  };
  for (const auto& c : cases) {
    write_file(path, c.change(good));
    auto loaded = storage->load("victim");
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error().variant(), c.kind) << c.what;
    // Decryption failures share one text that does not tell which part was changed. Format errors
    // name the file path instead of the blob.
    if (c.kind == KeyringErrorKind::StorageFailed) {
      EXPECT_EQ(loaded.error().display(),
                "Storage failed: blob victim: AES-256-GCM decrypt failed: AES-256-GCM open failed (tag mismatch or "
                "malformed ciphertext)")
          << c.what;
    } else {
      EXPECT_EQ(loaded.error().display(), "Serialization error: " + path.string() + ": not a QBL1 blob") << c.what;
    }
  }
  // With the original bytes back the blob loads again, so the failed loads had no lasting effect
  // on the storage.
  write_file(path, good);
  EXPECT_TRUE(storage->load("victim"));
}

TEST(BlobStorage, ABlobDoesNotOpenUnderAnotherName) {
  TempDir tmp;
  auto storage = open_storage(tmp.path());
  ASSERT_TRUE(storage->store("alpha", bytes("payload")));
  // The copy is byte for byte the same and the master key is the same, so only the name differs.
  // The name is thus bound into the sealed blob, and renaming a blob file makes it unreadable.
  std::filesystem::copy_file(tmp.path() / "alpha.blob", tmp.path() / "beta.blob");
  auto loaded = storage->load("beta");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().variant(), KeyringErrorKind::StorageFailed);
}

TEST(BlobStorage, AnotherMasterKeyCannotOpen) {
  TempDir tmp;
  // Both storages use one directory and so see the same blob files, but each has a master key file
  // of its own.
  auto a = SoftwareSecureBlobStorage::create("svc-a", tmp.path());
  auto b = SoftwareSecureBlobStorage::create("svc-b", tmp.path());
  ASSERT_TRUE((*a)->store("shared-name", bytes("payload")));
  ASSERT_TRUE((*b)->store("other", bytes("x")));  // gives svc-b its own master key
  // Since svc-b now has a key, the load gets as far as decryption. Without one it would end in a
  // missing key error and not test the wrong key.
  auto loaded = (*b)->load("shared-name");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().variant(), KeyringErrorKind::StorageFailed);
}

TEST(BlobStorage, MissingBlobsAndKeys) {
  TempDir tmp;
  auto storage = open_storage(tmp.path());
  EXPECT_EQ(storage->load("absent").error().display(), "Key not found: absent");
  EXPECT_EQ(storage->remove("absent").error().display(), "Key not found: absent");
  ASSERT_TRUE(storage->store("present", bytes("p")));
  ASSERT_TRUE(storage->remove("present"));
  EXPECT_FALSE(*storage->exists("present"));

  // A blob whose master key went missing cannot be read, and no new master key is made for it.
  ASSERT_TRUE(storage->store("orphan", bytes("o")));
  std::filesystem::remove(tmp.path() / "quarn-persist-secrets.master.key");
  // A newly opened storage has to look for the key on disk. A replacement key could not open the
  // old blob, so the load reports the missing key file by name.
  auto fresh = open_storage(tmp.path());
  EXPECT_EQ(fresh->load("orphan").error().display(), "Key not found: quarn-persist-secrets.master.key");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "quarn-persist-secrets.master.key"));
}

TEST(BlobStorage, WrongSizedMasterKeyIsRefused) {
  TempDir tmp;
  write_file(tmp.path() / "svc.master.key", crypto::Bytes(31, 1));
  auto storage = SoftwareSecureBlobStorage::create("svc", tmp.path());
  // Creation succeeds in spite of the 31-byte key file; its size is checked when the first store
  // needs the key. The file is refused rather than padded or replaced.
  auto r = (*storage)->store("x", bytes("y"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Invalid key: " + (tmp.path() / "svc.master.key").string() + ": master key must be 32 bytes, got 31");
}

TEST(BlobStorage, BadBlobNamesAreRefusedBeforeDiskAccess) {
  TempDir tmp;
  auto storage = open_storage(tmp.path() / "store");
  // The names cover a path out of the directory, a separator, an empty name, 129 characters, the
  // parent directory and a leading dot. All four operations must refuse them as a configuration
  // error, not as a missing key.
  for (const std::string& name : std::vector<std::string>{"../x", "a/b", "", std::string(129, 'b'), "..", ".master"}) {
    EXPECT_EQ(storage->store(name, bytes("x")).error().variant(), KeyringErrorKind::InvalidConfig) << name;
    EXPECT_EQ(storage->load(name).error().variant(), KeyringErrorKind::InvalidConfig) << name;
    EXPECT_EQ(storage->exists(name).error().variant(), KeyringErrorKind::InvalidConfig) << name;
    EXPECT_EQ(storage->remove(name).error().variant(), KeyringErrorKind::InvalidConfig) << name;
  }
  EXPECT_TRUE(entries(tmp.path() / "store").empty());
  // The storage sits in a subdirectory so that a file written through "../x" would show up here,
  // next to it.
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"store"});
}

TEST(BlobStorage, SymlinkedBlobIsNotFollowed) {
  TempDir tmp;
  auto storage = open_storage(tmp.path() / "store");
  ASSERT_TRUE(storage->store("real", bytes("r")));
  std::filesystem::create_symlink(tmp.path() / "store" / "real.blob", tmp.path() / "store" / "link.blob");
  // The link's target exists and is a valid blob, but a link does not count as a blob, so exists
  // answers false while load reports an error.
  EXPECT_FALSE(*storage->exists("link"));
  auto loaded = storage->load("link");
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().display().find("is a symbolic link; refusing to follow it"), std::string::npos);
  // Storing under that name replaces the link itself; the file it pointed to is untouched.
  const auto before = read_file(tmp.path() / "store" / "real.blob");
  // Writing through the link would have overwritten the blob named real, which the comparison with
  // its earlier bytes would reveal.
  ASSERT_TRUE(storage->store("link", bytes("new")));
  EXPECT_FALSE(std::filesystem::is_symlink(tmp.path() / "store" / "link.blob"));
  EXPECT_EQ(read_file(tmp.path() / "store" / "real.blob"), before);
  EXPECT_EQ(crypto::to_bytes(*storage->load("link")), bytes("new"));
}

TEST(BlobStorage, ConcurrentFirstStoresAgreeOnOneMasterKey) {
  TempDir tmp;
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<bool> ok(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      // Each thread its own storage object, as separate processes would have.
      auto s = SoftwareSecureBlobStorage::create("race", tmp.path());
      ok[i] = s && (*s)->store("t" + std::to_string(i), bytes("v" + std::to_string(i))).has_value();
    });
  }
  // The threads use locals of this test by reference, so they must all end before the results are
  // read.
  for (auto& t : threads) t.join();
  // The reader has only the key that ended up on disk. A thread that sealed its blob with a key of
  // its own, later lost to another thread's, would fail to load here.
  auto reader = SoftwareSecureBlobStorage::create("race", tmp.path());
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(ok[i]);
    auto loaded = (*reader)->load("t" + std::to_string(i));
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(crypto::to_bytes(*loaded), bytes("v" + std::to_string(i)));
  }
}

TEST(BlobStorage, DeriveNamedKey) {
  TempDir tmp;
  auto storage = open_storage(tmp.path());
  const crypto::Bytes seed(32, 0x42);
  ASSERT_TRUE(storage->store("quarnvorn-secrets-seed", seed));
  auto key = derive_named_key(*storage, "quarnvorn-secrets-seed", "secrets-store-master-v1");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(kNamedKeyDerivationLabel.size(), 25u);
  // The label is spelled out rather than taken from the constant, so a change to
  // kNamedKeyDerivationLabel fails the test. Such a change would give different keys for the same
  // stored seeds.
  auto expected = crypto::hkdf_sha256(seed, crypto::as_bytes("QUARN-fedcode-kdf-tag-v02"),
                                      crypto::as_bytes("secrets-store-master-v1"), 32);
  EXPECT_EQ(*key, *expected);
  // Same inputs, same key; another context, another key.
  EXPECT_EQ(*derive_named_key(*storage, "quarnvorn-secrets-seed", "secrets-store-master-v1"), *key);
  EXPECT_NE(*derive_named_key(*storage, "quarnvorn-secrets-seed", "other"), *key);
  // Without the seed blob no key is derived, and the caller gets the same error that load gives.
  EXPECT_EQ(derive_named_key(*storage, "absent", "c").error().display(), "Key not found: absent");
}

TEST(BlobStorage, OversizedContentIsRefused) {
  TempDir tmp;
  auto storage = open_storage(tmp.path());
  // One byte over the limit is enough to be refused, and the check after it makes sure that no
  // blob was left under the name.
  crypto::Bytes big(kMaxBlobBytes + 1, 0);
  auto r = storage->store("big", big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), KeyringErrorKind::StorageFailed);
  EXPECT_FALSE(*storage->exists("big"));
}
