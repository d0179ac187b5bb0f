// A test fixture over both backends: a SQLite database (in memory, or in a temporary file when a
// test needs a second connection to it), or a PostgreSQL database of its own created on the
// QUARN_TEST_PG_DSN server, with raw SQL access behind the stores' back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "../store/postgres/pg_test_env.hpp"
#include "engine/backend.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::testing {

namespace pgt = store::pg::testing;

class BackendTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Set before SetUp runs (in the derived fixture's constructor) to keep the SQLite database in a
  // file instead of in memory.
  bool sqlite_in_file_ = false;

  void SetUp() override {
    if (GetParam() == "sqlite") {
      std::string dsn = "sqlite::memory:";
      if (sqlite_in_file_) {
        dir_ = std::filesystem::temp_directory_path() / ("qdz_t_" + pgt::random_suffix());
        std::filesystem::create_directories(dir_);
        dsn = "sqlite://" + (dir_ / "t.db").string();
      }
      auto b = store::SqliteBackend::open(dsn);
      ASSERT_TRUE(b) << b.error().message;
      backend_.kind = engine::BackendKind::Sqlite;
      backend_.sqlite = *b;
      return;
    }
    if (pgt::server_dsn().empty()) {
      if (pgt::in_ci()) FAIL() << "QUARN_TEST_PG_DSN is not set (CI=true)";
      GTEST_SKIP() << "QUARN_TEST_PG_DSN is not set";
    }
    admin_ = pgt::admin_connection();
    ASSERT_NE(admin_, nullptr);
    // The name is built from hex digits only.
    db_ = "qdz_t_" + pgt::random_suffix();
    ASSERT_TRUE(admin_->batch_execute("CREATE DATABASE " + db_));
    auto b = store::pg::PostgresBackend::connect(pgt::dsn_with_database(pgt::server_dsn(), db_));
    ASSERT_TRUE(b) << b.error();
    backend_.kind = engine::BackendKind::Postgres;
    backend_.postgres = *b;
  }
  void TearDown() override {
    backend_ = {};
    if (admin_ && !db_.empty()) (void)admin_->batch_execute("DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool sqlite() const { return backend_.kind == engine::BackendKind::Sqlite; }

  // Runs a script of each dialect (no parameters).
  void exec(const std::string& sqlite_sql, const std::string& pg_sql) {
    if (sqlite()) {
      auto lease = backend_.sqlite->lock();
      ASSERT_TRUE(lease);
      auto r = lease->execute_batch(sqlite_sql);
      ASSERT_TRUE(r) << r.error().message;
    } else {
      auto c = backend_.postgres->checkout_with_retry();
      ASSERT_TRUE(c);
      auto r = (*c)->batch_execute(pg_sql);
      ASSERT_TRUE(r) << r.error().display;
    }
  }

  engine::BackendDispatch backend_;
  std::unique_ptr<store::pg::PgConnection> admin_;
  std::string db_;
  std::filesystem::path dir_;
};

}  // namespace quarn::testing
