// Shared helpers of the federation row decoder tests: migrated databases of both dialects, sample
// rows and the time texts SQLite stores.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../store/postgres/pg_test_env.hpp"
#include "federation/rows/rows.hpp"
#include "json/reader.hpp"
#include "json/time.hpp"
#include "store/embedded_migrations.hpp"
#include "store/postgres/migrate.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::federation::rows::testing {

using namespace ::quarn::store::fed;  // NOLINT: the generic column reads under test
using namespace ::quarn::store;  // NOLINT: the backends and rows under test

using json::Timestamp;

inline Timestamp ts(std::string_view text) {
  auto t = json::parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? *t : Timestamp{};
}

inline json::Value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// The SQLite storage form the writers use: RFC 3339 in UTC with "+00:00".
inline std::string sqlite_time(Timestamp t) {
  std::string s = json::format_rfc3339(t);
  s.pop_back();
  return s + "+00:00";
}

inline std::vector<std::uint8_t> bytes_0_to(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

// A fresh in-memory SQLite database with every embedded migration applied.
class SqliteFedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = SqliteBackend::open("sqlite::memory:");
    ASSERT_TRUE(backend.has_value()) << backend.error().message;
    backend_ = *backend;
    auto lease = backend_->lock();
    ASSERT_TRUE(lease.has_value());
    lease_.emplace(std::move(*lease));
  }
  void TearDown() override { lease_.reset(); }

  SqliteLease& db() { return *lease_; }

  void exec(std::string_view sql) {
    auto r = db().execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << sql;
  }

  // A self-signed key row, enough for the foreign keys of every other table.
  void seed_key(const std::string& key_id) {
    auto r = db().execute(
        "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
        "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        "scrub_timestamp, dizoziz_row_hash) VALUES (?1, 'pk', 'hybrid', 'agent', ?1, '2025-01-01T00:00:00+00:00', "
        "'{}', x'00', 'sig', ?1, '2025-01-01T00:00:00+00:00', 'h')",
        key_id);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }

  // Runs `sql` and decodes its single row.
  template <class F>
  auto one(std::string_view sql, F&& decode) {
    auto stmt = db().prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().message);
    auto more = stmt->step();
    EXPECT_TRUE(more.has_value() && *more) << sql;
    return decode(static_cast<const SqliteRow&>(*stmt));
  }

  std::shared_ptr<SqliteBackend> backend_;
  std::optional<SqliteLease> lease_;
};

// A fresh PostgreSQL database with every embedded migration applied.
class PgFedTest : public pg::testing::PgTest {
 protected:
  void SetUp() override {
    pg::testing::PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    conn_ = connect();
    ASSERT_NE(conn_, nullptr);
    auto m = pg::run_postgres_migrations(*conn_, postgres_migrations());
    ASSERT_TRUE(m.has_value()) << m.error();
  }
  void TearDown() override {
    conn_.reset();
    pg::testing::PgTest::TearDown();
  }

  pg::PgConnection& db() { return *conn_; }

  void exec(std::string_view sql) {
    auto r = db().batch_execute(sql);
    ASSERT_TRUE(r.has_value()) << r.error().display << "\n" << sql;
  }

  void seed_key(const std::string& key_id) {
    auto r = db().execute(
        "INSERT INTO quarnvorn.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
        "identity_ref, valid_from, registration_envelope, original_content_hash, scrub_signature_classical, "
        "scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ($1, 'pk', 'hybrid', 'agent', $1, "
        "'2025-01-01T00:00:00Z', '{}', '\\x00', 'sig', $1, '2025-01-01T00:00:00Z', 'h')",
        {pg::text(key_id)});
    ASSERT_TRUE(r.has_value()) << r.error().display;
  }

  pg::PgRows query(std::string_view sql) {
    auto rows = db().query(sql);
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().display) << "\n" << sql;
    if (rows) return std::move(*rows);
    return std::move(*db().query("SELECT 1 WHERE false"));
  }

  std::unique_ptr<pg::PgConnection> conn_;
};

}  // namespace quarn::federation::rows::testing
