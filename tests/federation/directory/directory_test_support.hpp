// Shared helpers of the directory tests: one fixture that runs each case on a fresh in-memory
// SQLite database and on a fresh PostgreSQL database, and signed key records made on the spot.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "../../store/postgres/pg_test_env.hpp"
#include "federation/directory/backends.hpp"
#include "federation/directory/key_registration/key_registration.hpp"
#include "json/reader.hpp"
#include "json/time.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/verify/canonical.hpp"
#include "quarn/verify/jcs.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::federation::testing {

namespace pgt = store::pg::testing;

// Gives each directory test a fresh database with a directory on top, and builds signed key
// records to put in it. SetUp opens the backend named by the test parameter, dir() hands out the
// directory over it, and exec runs raw SQL on that same backend; TearDown lets go of them before
// dropping the PostgreSQL database. Records flow from TestKeys through signed_record, which hashes
// and signs one canonical byte string. The current time is cut to microseconds, the resolution
// PostgreSQL timestamps keep.
inline Timestamp now_utc() { return Timestamp::from_sys(std::chrono::system_clock::now()).truncated_to_micros(); }

// A malformed literal records a failure and yields a default Timestamp, so the call still fits
// inside an expression; an ASSERT can't be used in a function that returns a value.
inline Timestamp ts(std::string_view text) {
  auto t = json::parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? *t : Timestamp{};
}

// A malformed literal fails the test and yields null, which signed_record would take as a request
// for its default envelope.
inline json::Value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// The view points into the text, so the string behind it must outlive its use.
inline crypto::ByteView bytes_of(std::string_view s) {
  return crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// A hybrid identity: Ed25519 and ML-DSA-65 keys.
struct TestKeys {
  crypto::Ed25519KeyPair ed;
  crypto::MlDsa65KeyPair pq;

  static TestKeys make() {
    auto ed = crypto::ed25519_generate();
    auto pq = crypto::mldsa65_generate();
    EXPECT_TRUE(ed && pq);
    return TestKeys{std::move(*ed), std::move(pq->key_pair)};
  }
  std::string ed_pub() const { return crypto::base64_encode(ed.public_key); }
  std::string pq_pub() const { return crypto::base64_encode(pq.public_key); }
  crypto::Bytes ed_sign(std::string_view message) const {
    auto s = crypto::ed25519_sign(ed.seed, bytes_of(message));
    EXPECT_TRUE(s.has_value());
    return crypto::Bytes(s->begin(), s->end());
  }
  // The signed input is the message followed by the raw classical signature, so this half also
  // covers the Ed25519 one. A 100-byte message gives 164 bytes, the last 64 being the signature. A
  // verifier has to join them in the same order.
  crypto::Bytes pq_sign(std::string_view message, const crypto::Bytes& classical) const {
    crypto::Bytes m(message.begin(), message.end());
    m.insert(m.end(), classical.begin(), classical.end());
    auto s = crypto::mldsa65_sign(pq.secret_key, m);
    EXPECT_TRUE(s.has_value());
    return *s;
  }
};

// Selects the serializer whose output is hashed and signed, so the same envelope can give
// different bytes under each form.
enum class Form { Jcs, Canonical };

// A key record for `key_id`, signed by `signer` (named by `signer_id`) over the envelope in the
// chosen canonical form; `with_pqc` adds the ML-DSA-65 half (signature and the record's own key).
inline KeyRecord signed_record(const std::string& key_id, const TestKeys& own, const std::string& signer_id,
                               const TestKeys& signer, bool with_pqc, Form form = Form::Jcs,
                               json::Value envelope = json::Value()) {
  // `own` supplies the public keys in the record, while `signer` makes the signatures; they
  // coincide only when the record is self-signed.
  KeyRecord r;
  r.key_id = key_id;
  r.pubkey_ed25519_base64 = own.ed_pub();
  if (with_pqc) r.pubkey_ml_dsa_65_base64 = own.pq_pub();
  // Stays "hybrid" even when with_pqc is false and the ML-DSA-65 fields are left unset.
  r.algorithm = "hybrid";
  r.identity_type = "agent";
  r.identity_ref = "ref-" + key_id;
  r.valid_from = ts("2026-01-01T00:00:00Z");
  if (envelope.is_null()) {
    envelope = js(R"({"purpose":"federation","key_id":")" + key_id + R"(","note":"caf\u00e9"})");
  }
  r.registration_envelope = std::move(envelope);
  std::string bytes = form == Form::Jcs ? *verify::jcs_canonicalize(r.registration_envelope)
                                        : verify::canonical_bytes(r.registration_envelope);
  r.original_content_hash = crypto::sha256_hex(bytes_of(bytes));
  // Made before the ML-DSA-65 half, which signs over these raw bytes; base64 is applied only for
  // storage in the record.
  auto classical = signer.ed_sign(bytes);
  r.scrub_signature_classical = crypto::base64_encode(classical);
  if (with_pqc) r.scrub_signature_pqc = crypto::base64_encode(signer.pq_sign(bytes, classical));
  r.scrub_key_id = signer_id;
  r.scrub_timestamp = r.valid_from;
  r.dizoziz_row_hash = "";
  return r;
}

inline KeyRecord self_signed(const std::string& key_id, const TestKeys& keys, bool with_pqc, Form form = Form::Jcs) {
  return signed_record(key_id, keys, key_id, keys, with_pqc, form);
}

// Each case runs once per backend: "sqlite" always, "postgres" when QUARN_TEST_PG_DSN is set
// (required under CI=true).
class DirectoryTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "sqlite") {
      auto backend = store::SqliteBackend::open("sqlite::memory:");
      ASSERT_TRUE(backend.has_value()) << backend.error().message;
      sqlite_ = *backend;
      dir_ = std::make_shared<SqliteFederationDirectory>(sqlite_);
      return;
    }
    // Both outcomes return from SetUp and the test body is not run, but TearDown still is, so it
    // has to cope with members that were never set.
    if (pgt::server_dsn().empty()) {
      if (pgt::in_ci()) FAIL() << "QUARN_TEST_PG_DSN is not set (CI=true)";
      GTEST_SKIP() << "QUARN_TEST_PG_DSN is not set";
    }
    // Kept open for the whole test, because a database can't be dropped over a connection to
    // itself.
    admin_ = pgt::admin_connection();
    ASSERT_NE(admin_, nullptr);
    // The random suffix keeps runs on one server apart. The name is stored before CREATE runs, and
    // IF EXISTS in TearDown covers a creation that failed.
    db_ = "qdz_dir_" + pgt::random_suffix();
    // The name is built here from hex digits only.
    auto r = admin_->batch_execute("CREATE DATABASE " + db_);
    ASSERT_TRUE(r) << r.error().display;
    auto backend = store::pg::PostgresBackend::connect(pgt::dsn_with_database(pgt::server_dsn(), db_),
                                                       store::pg::PostgresOptions{.max_pool_size = 4});
    ASSERT_TRUE(backend.has_value()) << backend.error();
    postgres_ = *backend;
    dir_ = std::make_shared<PostgresFederationDirectory>(postgres_);
  }

  void TearDown() override {
    // The directory shares ownership of its backend, so it goes first; resetting the backend then
    // lets its connections close before the drop. FORCE ends sessions that remain, and the result
    // is ignored so that cleanup can't fail a test.
    dir_.reset();
    postgres_.reset();
    sqlite_.reset();
    if (admin_ && !db_.empty()) (void)admin_->batch_execute("DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
  }

  FederationDirectory& dir() { return *dir_; }
  bool is_sqlite() const { return GetParam() == "sqlite"; }

  // Runs one statement on the backend under test, outside the directory (test setup only).
  void exec(const std::string& sqlite_sql, const std::string& pg_sql) {
    // The set pointer tells which backend is live. SQL must go through it, since opening a second
    // in-memory SQLite database would give a separate, empty one.
    if (sqlite_) {
      auto lease = sqlite_->lock();
      ASSERT_TRUE(lease.has_value());
      auto r = lease->execute_batch(sqlite_sql);
      ASSERT_TRUE(r.has_value()) << r.error().message;
    } else {
      auto client = postgres_->checkout_with_retry();
      ASSERT_TRUE(client.has_value());
      auto r = (*client)->batch_execute(pg_sql);
      ASSERT_TRUE(r.has_value()) << r.error().display;
    }
  }

  std::shared_ptr<store::SqliteBackend> sqlite_;
  std::shared_ptr<store::pg::PostgresBackend> postgres_;
  std::shared_ptr<FederationDirectory> dir_;
  std::unique_ptr<store::pg::PgConnection> admin_;
  // Empty on SQLite and after a skip, which TearDown reads as nothing to drop.
  std::string db_;
};

// The parameter becomes the end of the test name, as in Backends/DelegationRows.<case>/sqlite, so
// values must be limited to letters, digits and underscores.
#define QUARN_BOTH_BACKENDS(Suite) \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::Values(std::string("sqlite"), std::string("postgres")), \
                           [](const auto& info) { return info.param; })

}  // namespace quarn::federation::testing
