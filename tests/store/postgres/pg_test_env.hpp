// Test support: the server under test and a fresh database per test case.
//
// The server comes from QUARN_TEST_PG_DSN (scripts/pg_test_cluster.sh start DIR prints one). Without it the tests
// skip, except under CI=true, where they fail.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "store/postgres/client.hpp"
#include "store/postgres/dsn.hpp"

namespace quarn::store::pg::testing {

inline std::string server_dsn() {
  const char* d = std::getenv("QUARN_TEST_PG_DSN");
  return d != nullptr ? d : "";
}

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// The DSN with its database replaced.
inline std::string dsn_with_database(const std::string& dsn, const std::string& db) {
  std::size_t scheme = dsn.find("://");
  std::size_t query = dsn.find('?', scheme);
  std::size_t at = dsn.rfind('@', query == std::string::npos ? dsn.size() : query);
  std::size_t host_start = at == std::string::npos ? scheme + 3 : at + 1;
  std::size_t slash = dsn.find('/', host_start);
  std::size_t end_of_authority = std::min(slash, query);
  std::string out = dsn.substr(0, end_of_authority == std::string::npos ? dsn.size() : end_of_authority);
  out += "/" + db;
  if (query != std::string::npos) out += dsn.substr(query);
  return out;
}

// The DSN with its password replaced (the user-info part must carry one).
inline std::string dsn_with_password(const std::string& dsn, const std::string& password) {
  std::size_t start = dsn.find("://") + 3;
  std::size_t query = dsn.find('?', start);
  std::size_t at = dsn.rfind('@', query == std::string::npos ? dsn.size() : query);
  std::size_t colon = dsn.find(':', start);
  return dsn.substr(0, colon + 1) + password + dsn.substr(at);
}

inline std::string password_of(const std::string& dsn) {
  std::size_t start = dsn.find("://") + 3;
  std::size_t query = dsn.find('?', start);
  std::size_t at = dsn.rfind('@', query == std::string::npos ? dsn.size() : query);
  std::size_t colon = dsn.find(':', start);
  if (at == std::string::npos || colon == std::string::npos || colon > at) return "";
  return dsn.substr(colon + 1, at - colon - 1);
}

inline std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 12; ++i) s.push_back(kHex[rng() & 15]);
  return s;
}

inline std::unique_ptr<PgConnection> admin_connection() {
  auto cfg = parse_pg_dsn(server_dsn());
  if (!cfg) return nullptr;
  auto conn = PgConnection::open(*cfg);
  return conn ? std::move(*conn) : nullptr;
}

// Each test gets its own database, dropped afterwards.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (server_dsn().empty()) {
      if (in_ci()) FAIL() << "QUARN_TEST_PG_DSN is not set (CI=true)";
      GTEST_SKIP() << "QUARN_TEST_PG_DSN is not set";
    }
    admin_ = admin_connection();
    ASSERT_NE(admin_, nullptr) << "cannot connect to QUARN_TEST_PG_DSN";
    db_ = "qdz_t_" + random_suffix();
    // The name is made here from hex digits only; it is never outside input.
    auto r = admin_->batch_execute("CREATE DATABASE " + db_);
    ASSERT_TRUE(r) << r.error().display;
    dsn_ = dsn_with_database(server_dsn(), db_);
    auto cfg = parse_pg_dsn(dsn_);
    ASSERT_TRUE(cfg) << cfg.error();
    config_ = *cfg;
  }

  void TearDown() override {
    if (admin_ && !db_.empty()) (void)admin_->batch_execute("DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
  }

  std::unique_ptr<PgConnection> connect() {
    auto c = PgConnection::open(config_);
    EXPECT_TRUE(c) << (c ? "" : c.error().display);
    return c ? std::move(*c) : nullptr;
  }

  std::unique_ptr<PgConnection> admin_;
  std::string db_;
  std::string dsn_;
  PgConnectConfig config_;
};

// The plan of `sql` as PostgreSQL runs a prepared statement after a few executions (generically,
// for any parameter values): prepared as `name` with the parameter types `types`, explained for the
// arguments `args`. One line of plan text per row.
inline std::string generic_plan(PgConnection& conn, const std::string& name, const std::string& types,
                                std::string_view sql, const std::string& args) {
  EXPECT_TRUE(conn.batch_execute("PREPARE " + name + "(" + types + ") AS " + std::string(sql)));
  EXPECT_TRUE(conn.batch_execute("SET plan_cache_mode = force_generic_plan"));
  auto plan = conn.query("EXPLAIN EXECUTE " + name + "(" + args + ")");
  EXPECT_TRUE(conn.batch_execute("RESET plan_cache_mode"));
  EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().display);
  std::string text;
  if (plan) {
    for (const auto& row : *plan) text += *row.text(0) + "\n";
  }
  return text;
}

}  // namespace quarn::store::pg::testing
