// Units of the secrets store: the strict Base64 reader, the UUID reader, MasterKeyRef JSON, the
// value cipher's checks, and the hardware migration over a fake hardware-backed blob storage.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "quarn/crypto/encoding.hpp"
#include "secrets/core/base64.hpp"
#include "secrets/core/cipher.hpp"
#include "secrets/core/keys.hpp"
#include "secrets/core/time_text.hpp"
#include "secrets/core/uuid_text.hpp"
#include "secrets/master_key/master_key_ref.hpp"
#include "secrets/master_key/store.hpp"
#include "secrets/storage/store.hpp"

namespace quarn::secrets {
namespace {

// The accepted rows are encoded again and must give back their own text, so a second spelling of
// the same bytes has to be refused. Q and R stand for 16 and 17: the last symbol of QR== carries
// 010001, whose low four bits belong to no byte and must be zero. QUJ= fails in the same way on
// the low two bits of J, which is 9.
TEST(SecretsBase64, AcceptsOnlyCanonicalText) {
  const struct {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"", nullptr},
      {"QUJD", nullptr},
      {"QUI=", nullptr},
      {"QQ==", nullptr},
      {"QUJD REVG", "Invalid symbol 32, offset 4."},
      {"QUI", "Invalid padding"},
      {"QUI==", "Invalid padding"},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"Q", "Invalid input length: 1"},
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"QUJD\n", "Invalid symbol 10, offset 4."},
  };
  for (const auto& c : cases) {
    auto r = decode_base64_strict(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(crypto::base64_encode(Bytes(r->begin(), r->end())), c.text);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(SecretsBase64, MaskedEchoHidesKeySymbols) {
  // Masking puts a question mark where the plain message has the symbol, so an error about key
  // text does not repeat part of it. The offset stays readable, and even a space, which is no
  // Base64 symbol, is masked.
  EXPECT_EQ(decode_base64_strict("QR==", SymbolEcho::Masked).error(), "Invalid last symbol ?, offset 1.");
  EXPECT_EQ(decode_base64_strict("Q R=", SymbolEcho::Masked).error(), "Invalid symbol ?, offset 1.");
}

TEST(SecretsUuid, ReadsEveryFormAndNamesTheFirstFault) {
  const std::string canon = "0123abcd-4567-89ef-0123-456789abcdef";
  // Hyphenated text in either case, braced text, the URN form and 32 bare digits must give one
  // value, printed back in lower case with hyphens.
  for (std::string form : {canon, std::string("0123ABCD-4567-89EF-0123-456789ABCDEF"), "{" + canon + "}",
                           "urn:uuid:" + canon, std::string("0123abcd456789ef0123456789abcdef")}) {
    auto u = parse_uuid_text(form);
    ASSERT_TRUE(u.has_value()) << form;
    EXPECT_EQ(u->to_string(), canon);
  }
  const struct {
    const char* text;
    const char* fault;
  } faults[] = {
      {"", "invalid length: found 0"},
      {"0123abcd-4567-89ef-0123-456789abcdef0123456789", "invalid length: found 46"},
      {"0123abcg-4567-89ef-0123-456789abcdef", "invalid character: found `g` at 7"},
      {"{0123abcd-4567-89ef-0123-456789abcdeX}", "invalid character: found `X` at 35"},
      {"0123abcd456789ef0123456789abcde", "invalid length: found 31"},
      {"{0123abcd456789ef0123456789abcdef}", "invalid group count: expected 5, found 1"},
      {"0123abcd-4567-89ef-0123456789abcdef", "invalid group count: expected 5, found 4"},
      {"0123abc-d4567-89ef-0123-456789abcdef", "invalid group length in group 0: expected 8, found 7"},
      {"0123abcd-4567-89ef-0123-456789abcde", "invalid group length in group 4: expected 12, found 11"},
  };
  // Offsets and group numbers start at zero. In the braced row the bad X is reported at 35, its
  // place inside the braces, and not at 36, its place in the whole text. The row with 7 and 5
  // digits in its first two groups still has 36 characters, so the length passes and group 0, the
  // first wrong one, is named.
  for (const auto& f : faults) {
    auto u = parse_uuid_text(f.text);
    ASSERT_FALSE(u.has_value()) << f.text;
    EXPECT_EQ(u.error(), f.fault) << f.text;
  }
}

TEST(SecretsTime, ReadsBothSqliteFormsAndWritesBounds) {
  auto a = parse_secrets_datetime("2026-12-15 18:22:07.250");
  auto b = parse_secrets_datetime("2026-12-15T18:22:07.250000Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(json::format_rfc3339(*a), "2026-12-15T18:22:07.250Z");
  // The digits are read as a decimal fraction, so .25 is 250 ms and not 25.
  EXPECT_EQ(*parse_secrets_datetime("2026-12-15 18:22:07.25"), *a);
  EXPECT_EQ(json::format_rfc3339(*parse_secrets_datetime("2024-02-29 00:00:00")), "2024-02-29T00:00:00Z");
  EXPECT_FALSE(parse_secrets_datetime("2026-02-31 00:00:00.000"));
  EXPECT_FALSE(parse_secrets_datetime("2026-12-15 18:22:07."));
  auto bare = parse_secrets_datetime("2026-12-15");
  // A date without a time is refused, and the message ends with the raw text, so a bad row can be
  // recognised from the error.
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().display().starts_with("backend: datetime parse: "));
  EXPECT_TRUE(bare.error().display().ends_with("(raw=2026-12-15)"));
  EXPECT_EQ(sqlite_write_text(*b), "2026-12-15T18:22:07.250000Z");
  EXPECT_EQ(sqlite_default_form_ceil(*b), "2026-12-15 18:22:07.250");
  // Rounding goes up to the next millisecond: 999,000,001 ns is one nanosecond over 999 ms, so it
  // becomes 1000 ms and carries into the seconds, from 07 to 08. The time in the check before it
  // is already on a whole millisecond and stays as it is.
  EXPECT_EQ(sqlite_default_form_ceil(Timestamp{b->seconds, 999'000'001}), "2026-12-15 18:22:08.000");
}

TEST(SecretsMasterKeyRef, WritesAndReadsBothVariants) {
  EXPECT_EQ(encode_master_key_ref(MasterKeyRef{SoftwareKeyRef{"k1"}}), R"({"kind":"Software","value":{"handle":"k1"}})");
  // The variant may be an object, a pair of kind and value, or an object whose kind is itself a
  // one-member object holding null; the three must yield the same handle.
  for (const char* text : {R"({"kind":"Software","value":{"handle":"k1"}})", R"(["Software",{"handle":"k1"}])",
                           R"({"kind":{"Software":null},"value":{"handle":"k1"}})"}) {
    auto k = decode_master_key_ref(text);
    ASSERT_TRUE(k.has_value()) << text << ": " << k.error();
    EXPECT_EQ(k->key_ref(), "k1");
  }
  // Members may come in another order and an unknown one is ignored; writing the reference back
  // puts kind first and drops the note.
  auto h = decode_master_key_ref(R"({"value":{"key_id":"k2","descriptor":"d"},"kind":"Hardware","note":1})");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(encode_master_key_ref(*h), R"({"kind":"Hardware","value":{"key_id":"k2","descriptor":"d"}})");
  // A complete value followed by a second one is refused, so the whole text has to be a single
  // reference.
  EXPECT_FALSE(decode_master_key_ref(R"({"kind":"Software","value":{"handle":"k1"}} [])").has_value());
}

TEST(SecretsRotationResult, WritesItsFourMembersCompactlyInOrder) {
  EXPECT_EQ(encode_rotation_result(RotationResult{}),
            R"({"success":false,"secrets_reencrypted":0,"failures":[],"duration_ms":0})");
  // The count is 2^64 - 1, the largest unsigned 64-bit value; passing it through a double on the
  // way out would change its digits.
  EXPECT_EQ(encode_rotation_result(RotationResult{true, 18446744073709551615u, {"a\"b", "c"}, 12}),
            R"({"success":true,"secrets_reencrypted":18446744073709551615,"failures":["a\"b","c"],"duration_ms":12})");
}

TEST(SecretsCipher, ChecksLengthsInOrder) {
  const Bytes key(31), salt(16), nonce(11);
  // Key and salt are both of the wrong length here, so naming the key shows that it is checked
  // before the salt.
  EXPECT_EQ(derive_secret_key(key, salt).error().display(), "invalid argument: master_key must be 32 bytes (got 31)");
  EXPECT_EQ(derive_secret_key(Bytes(32), salt).error().display(), "invalid argument: salt must be 32 bytes (got 16)");
  EXPECT_EQ(aes_gcm_decrypt(Bytes(32), nonce, Bytes(16)).error().display(),
            "invalid argument: nonce must be 12 bytes (got 11)");
  // C3 opens a two-byte sequence that the end of the input cuts off, so it is incomplete. FF can
  // open no sequence, which makes one bad byte. E2 82 is a good start of three bytes broken by x,
  // so two bytes are named. An empty result means valid text.
  EXPECT_EQ(utf8_fault(Bytes{'a', 0xC3}), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(utf8_fault(Bytes{'a', 0xFF, 'b'}), "invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_EQ(utf8_fault(Bytes{0xE2, 0x82, 'x'}), "invalid utf-8 sequence of 2 bytes from index 0");
  EXPECT_EQ(utf8_fault(crypto::to_bytes(crypto::as_bytes("\xE2\x9C\x93 ok"))), "");
}

// A blob storage that says it is hardware-backed, holding its blobs in memory.
class FakeHardwareStorage final : public keyring::SecureBlobStorage {
 public:
  bool is_hardware_backed() const override { return true; }
  keyring::KeyringResult<bool> exists(std::string_view name) const override { return blobs_.contains(std::string(name)); }
  keyring::KeyringResult<void> store(std::string_view name, crypto::ByteView data) override {
    blobs_[std::string(name)] = crypto::to_secret(data);
    return {};
  }
  keyring::KeyringResult<crypto::SecretBytes> load(std::string_view name) const override {
    // at() throws for a name that has no blob, so a caller has to ask exists() before loading.
    return blobs_.at(std::string(name));
  }
  keyring::KeyringResult<void> remove(std::string_view name) override {
    // Removing a name that has no blob still succeeds, because erase() by key then does nothing.
    blobs_.erase(std::string(name));
    return {};
  }
  std::map<std::string, crypto::SecretBytes> blobs_;
};

class SecretsMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::SqliteBackend::open("sqlite::memory:");
    ASSERT_TRUE(db.has_value()) << db.error().message;
    backend_.kind = engine::BackendKind::Sqlite;
    backend_.sqlite = *db;
    storage_ = std::make_shared<FakeHardwareStorage>();
    // The lambda holds its own shared pointer, so repeated openings reach the same blobs and a
    // seed stored by one migration is there for the next.
    open_ = [s = storage_]() -> Result<std::shared_ptr<keyring::SecureBlobStorage>, SecretsError> { return s; };
  }
  // Gives the kind of the active key, or the error text when the lookup fails, so one string
  // comparison covers both outcomes.
  std::string active_kind() {
    auto k = engine::with_store<storage::Store>(backend_, [](auto& s) { return s.active_master_key(); });
    return k ? k->key_kind : k.error().display();
  }
  // A member of the master-key store or of the secrets storage, run on the test's backend.
  template <class F>
  decltype(auto) master_keys(F&& fn) {
    return engine::with_store<master_key::Store>(backend_, std::forward<F>(fn));
  }
  template <class F>
  decltype(auto) storage_of(F&& fn) {
    return engine::with_store<storage::Store>(backend_, std::forward<F>(fn));
  }
  engine::BackendDispatch backend_;
  // Kept under its concrete type so that a test can look into blobs_.
  std::shared_ptr<FakeHardwareStorage> storage_;
  HardwareStorageOpener open_;
};

TEST_F(SecretsMigration, MovesTheStoreOntoAHardwareKey) {
  // The rotation creates the software key under which the secret is then stored; reading the
  // secret after the migration shows that it was carried over to the hardware key.
  auto first = master_keys([](auto& s) { return s.rotate_master_key(std::nullopt, "ops"); });
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(storage_of([&](auto& s) { return s.store_secret("k", "v", "me"); }).has_value());
  auto a = master_keys([&](auto& s) { return s.migrate_to_hardware_key("", open_); });
  ASSERT_TRUE(a.has_value()) << a.error().display();
  const auto& hw = std::get<HardwareKeyRef>(a->v);
  EXPECT_EQ(hw.descriptor, "hardware-blob-storage seed=quarnvorn-secrets-seed context=secrets-store-master-v1");
  EXPECT_TRUE(storage_->blobs_.contains("quarnvorn-secrets-seed"));
  EXPECT_EQ(active_kind(), "hardware");
  EXPECT_EQ(**storage_of([](auto& s) { return s.retrieve_secret("k", "me"); }), "v");
  // The same seed gives the same key; a second migration gets a new reference and retires the first.
  auto derived1 = derive_hardware_master_key(open_);
  auto b = master_keys([&](auto& s) { return s.migrate_to_hardware_key("", open_); });
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(b->key_ref(), a->key_ref());
  // derived1 was taken before the second migration, so equal bytes show that the stored seed was
  // reused and not replaced.
  EXPECT_EQ(derive_hardware_master_key(open_)->bytes, derived1->bytes);
  auto stats = storage_of([](auto& s) { return s.get_service_stats(); });
  EXPECT_TRUE(stats->hardware_key_active);
  // Three keys have been active by now, one software and two hardware, and two of them have been
  // replaced; the expected count is 2, not 3.
  EXPECT_EQ(stats->rotation_count, 2u);
}

TEST_F(SecretsMigration, APartialMigrationKeepsThePreviousKey) {
  ASSERT_TRUE(master_keys([](auto& s) { return s.rotate_master_key(std::nullopt, "ops"); }).has_value());
  for (const char* k : {"a", "b", "c"}) {
    ASSERT_TRUE(storage_of([&](auto& s) { return s.store_secret(k, "v", "me"); }).has_value());
  }
  {
    // The inner block ends the lease before the migration starts to work on the same backend.
    auto lease = backend_.sqlite->lock();
    // The row of b now names a key that does not exist, so it cannot be re-encrypted while a and c
    // can. That gives the 2 and the 1 in the expected message.
    ASSERT_TRUE(lease->execute("UPDATE quarnvorn_secrets_secrets SET encryption_key_ref = 'gone' WHERE description = 'b'"));
  }
  auto r = master_keys([&](auto& s) { return s.migrate_to_hardware_key("ops", open_); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("crypto: hardware migration re-encrypted 2 secret(s) but 1 failed ([\""))
      << r.error().display();
  // One failed secret fails the whole migration: the two that succeeded are not enough to make the
  // hardware key active.
  EXPECT_EQ(active_kind(), "software");
}

TEST_F(SecretsMigration, ASoftwareStorageRefusesBeforeAnyWork) {
  const HardwareStorageOpener none = []() -> Result<std::shared_ptr<keyring::SecureBlobStorage>, SecretsError> {
    return fail(SecretsError::hw_unavailable("no storage"));
  };
  // No key has been created in this test, yet the error is the opener's and not the one about a
  // missing master key, so the storage is opened before that complaint can arise. The last check
  // shows that the refused call left no active key behind.
  auto r = master_keys([&](auto& s) { return s.migrate_to_hardware_key("ops", none); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "hardware key path unavailable: no storage");
  EXPECT_EQ(active_kind(), "crypto: no active master key. Initialize via rotate_master_key first.");
}

}  // namespace
}  // namespace quarn::secrets
