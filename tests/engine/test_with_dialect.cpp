// with_dialect: the one place a store learns which backend it runs on. Exactly one call runs, with
// the dialect type and the backend of the engine's kind.
#include <gtest/gtest.h>

#include <string_view>
#include <type_traits>

#include "../store/postgres/pg_test_env.hpp"
#include "engine/backend.hpp"

namespace quarn::engine {
namespace {

// Which dialect ran and on which backend object.
struct DialectRun {
  std::string_view dialect;
  const void* backend = nullptr;
};

DialectRun run_with_dialect(const BackendDispatch& b, int& calls) {
  return with_dialect(b, [&]<class D>(D, typename D::Backend& backend) {
    ++calls;
    static_assert(std::is_same_v<D, SqliteDialect> || std::is_same_v<D, PostgresDialect>);
    return DialectRun{std::is_same_v<D, SqliteDialect> ? "sqlite" : "postgres", &backend};
  });
}

TEST(WithDialect, SqliteBackendRunsTheSqliteDialectOnce) {
  auto opened = store::SqliteBackend::open("sqlite::memory:");
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  BackendDispatch b;
  b.kind = BackendKind::Sqlite;
  b.sqlite = std::move(*opened);
  int calls = 0;
  const DialectRun ran = run_with_dialect(b, calls);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ran.dialect, "sqlite");
  EXPECT_EQ(ran.backend, b.sqlite.get());
}

class WithDialectPg : public store::pg::testing::PgTest {};

TEST_F(WithDialectPg, PostgresBackendRunsThePostgresDialectOnce) {
  auto connected = store::pg::PostgresBackend::connect(dsn_, store::pg::PostgresOptions{.max_pool_size = 1});
  ASSERT_TRUE(connected.has_value()) << connected.error();
  BackendDispatch b;
  b.kind = BackendKind::Postgres;
  b.postgres = std::move(*connected);
  int calls = 0;
  const DialectRun ran = run_with_dialect(b, calls);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ran.dialect, "postgres");
  EXPECT_EQ(ran.backend, b.postgres.get());
}

}  // namespace
}  // namespace quarn::engine
