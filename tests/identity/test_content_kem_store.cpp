// The content-KEM store on an in-memory SQLite database with a blob storage of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "identity/store.hpp"
#include "quarn/crypto/aead.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/random.hpp"
#include "quarn/crypto/x25519.hpp"

namespace quarn::identity {
namespace {

// The identity on the backend, with the test's own blob storage.
Result<ContentKemPublicKeys, errors::BlobError> mint(const engine::BackendDispatch& backend,
                                                     keyring::SecureBlobStorage& storage) {
  // The lambda is generic because with_store hands it the store type that matches the backend's
  // kind; only SQLite is set up in these tests.
  return engine::with_store<Store>(backend, [&](auto& s) { return s.load_or_init_content_kem_identity(storage); });
}

// Each test gets a new directory and a new in-memory database, so row and blob counts start from
// zero.
struct Fixture : ::testing::Test {
  std::filesystem::path dir;
  std::shared_ptr<keyring::SoftwareSecureBlobStorage> storage;
  engine::BackendDispatch backend;

  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-identity-test-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    storage = *keyring::SoftwareSecureBlobStorage::create("quarn-content-master", dir);
    auto db = store::SqliteBackend::open("sqlite::memory:");
    ASSERT_TRUE(db) << db.error().display();
    backend.kind = engine::BackendKind::Sqlite;
    backend.sqlite = *db;
  }
  void TearDown() override {
    // The forced random-source failure is not tied to the fixture object. TearDown runs even after
    // a fatal assertion, so resetting it here keeps it from leaking into later tests.
    crypto::detail::rng_reset_health_state();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The table name is joined into the SQL, so pass only fixed names. The lease lasts until the
  // return; a caller already holding one should release it first.
  std::int64_t count(const char* table) {
    auto lease = backend.sqlite->lock();
    return *lease->query_one(std::string("SELECT count(*) FROM ") + table,
                             [](store::SqliteRow& r) { return r.i64(0); });
  }
  // The key column may be null, the descriptor may not. The row must exist, as the result is
  // dereferenced unchecked.
  std::pair<std::optional<std::string>, std::string> master_row() {
    auto lease = backend.sqlite->lock();
    return *lease->query_one(
        "SELECT master_key_b64, descriptor FROM federation_content_master",
        [](store::SqliteRow& r) { return std::make_pair(*r.opt_text(0), *r.text(1)); });
  }
};

TEST_F(Fixture, MintsOnceAndSealsUnderTheBlobMaster) {
  auto a = mint(backend, *storage);
  ASSERT_TRUE(a) << a.error().display();
  auto b = mint(backend, *storage);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->x25519_b64, b->x25519_b64);
  EXPECT_EQ(a->ml_kem_768_b64, b->ml_kem_768_b64);
  auto [key, descriptor] = master_row();
  // The master's bytes stay out of the database: the key column is null, and the descriptor holds
  // a prefix followed by the blob's name, which the load below cuts out.
  EXPECT_FALSE(key);
  ASSERT_TRUE(descriptor.starts_with(kBlobDescriptorPrefix));
  auto master = storage->load(descriptor.substr(kBlobDescriptorPrefix.size()));
  ASSERT_TRUE(master);
  ASSERT_EQ(master->size(), 32u);

  auto lease = backend.sqlite->lock();
  auto sealed = *lease->query_one("SELECT content_x25519_privkey_sealed_b64 FROM federation_content_kem_identity",
                                  [](store::SqliteRow& r) { return r.text(0); });
  lease->unlock();
  auto raw = *crypto::base64_decode(sealed);
  // 12 bytes of nonce, 32 of secret and 16 of GCM tag make 60.
  ASSERT_EQ(raw.size(), 60u);
  auto secret = crypto::aes256gcm_open(*master, crypto::ByteView(raw).first(12), crypto::ByteView(raw).subspan(12));
  ASSERT_TRUE(secret);
  // Deriving the public key from the opened secret proves that the stored private half belongs to
  // the public key handed to callers, not merely that something decrypts.
  auto pub = crypto::x25519_public_from_private(*secret);
  ASSERT_TRUE(pub);
  EXPECT_EQ(crypto::base64_encode(*pub), a->x25519_b64);
}

TEST_F(Fixture, AFailedRandomSourceTouchesNoTable) {
  // The error names the content-master step, so minting stops at the first random draw, before
  // either row is written.
  crypto::detail::rng_force_health_failure("stuck at zero");
  auto r = mint(backend, *storage);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().token(), "blob_backend");
  EXPECT_TRUE(r.error().display().starts_with("backend: content-master rng: RNG health-check failed: "))
      << r.error().display();
  EXPECT_EQ(count("federation_content_master"), 0);
  EXPECT_EQ(count("federation_content_kem_identity"), 0);
}

TEST_F(Fixture, RacingThreadsAgreeAndLeaveOneBlob) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and nothing reallocates. The
  // "unset" error makes a slot that was never written fail the check below.
  std::vector<Result<ContentKemPublicKeys, errors::BlobError>> results(8, fail(errors::BlobError::backend("unset")));
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value, because the loop variable moves on while the threads run.
    threads.emplace_back([&, i] { results[i] = mint(backend, *storage); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> keys;
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error().display();
    keys.insert(r->x25519_b64 + r->ml_kem_768_b64);
  }
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_EQ(count("federation_content_master"), 1);
  EXPECT_EQ(count("federation_content_kem_identity"), 1);
  // Losing candidates took their blobs back.
  int blobs = 0;
  // The comparison adds 1 for each .blob file, so other files in the directory do not count.
  for (auto& f : std::filesystem::directory_iterator(dir)) blobs += f.path().extension() == ".blob";
  EXPECT_EQ(blobs, 1);
}

TEST_F(Fixture, SealedFormLengths) {
  crypto::SecretBytes master(32, 3);
  // Sealing adds 28 bytes, a 12-byte nonce and a 16-byte tag, before base64. So 64 becomes 92, or
  // 31 groups of 4 characters, 124; and 32 becomes 60, or 20 groups, 80.
  auto s = seal_under_content_master(master, crypto::Bytes(64, 1));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 124u);
  auto x = seal_under_content_master(master, crypto::Bytes(32, 1));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->size(), 80u);
  EXPECT_NE(*x, *seal_under_content_master(master, crypto::Bytes(32, 1)));  // a fresh nonce each time
}

TEST(ResolveContentMaster, TheStoredForms) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-identity-test-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(tmpl.data());
  auto storage = *keyring::SoftwareSecureBlobStorage::create("quarn-content-master", dir);
  // Folds success and failure into one string, so each stored form below is a single comparison.
  auto text = [&](ContentMasterRow row) {
    auto r = resolve_content_master(row, *storage);
    return r ? std::string("ok") : r.error().display();
  };
  EXPECT_EQ(text({crypto::base64_encode(crypto::Bytes(32, 1)), std::string(kLegacyMasterDescriptor)}), "ok");
  // A missing key is reported as a length of 0 bytes, through the same check that refuses 16 bytes
  // below.
  EXPECT_EQ(text({std::nullopt, std::string(kLegacyMasterDescriptor)}),
            "backend: content-master is 0 bytes, expected 32");
  // A descriptor without the blob prefix still means that the key column is read, whatever else
  // the descriptor says.
  EXPECT_EQ(text({crypto::base64_encode(crypto::Bytes(16, 1)), "x"}),
            "backend: content-master is 16 bytes, expected 32");
  EXPECT_TRUE(text({std::string("***"), "x"}).starts_with("backend: content-master b64: "));
  // With the prefix, the rest of the descriptor is the blob name. It appears twice in the text:
  // once from the resolver and once from the storage's own error.
  EXPECT_EQ(text({std::nullopt, "secure-blob:content-master-gone"}),
            "backend: content-master blob load (content-master-gone): Key not found: content-master-gone");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace quarn::identity
