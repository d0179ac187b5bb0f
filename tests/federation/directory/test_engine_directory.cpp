// The engine holds one directory: every handle and every call reaches the same object, of the
// engine backend's dialect, so what the directory holds outlives a single call.
#include <gtest/gtest.h>

#include <memory>

#include "engine/engine.hpp"
#include "federation/directory/backends.hpp"
#include "federation/directory/directory.hpp"

namespace quarn::federation {
namespace {

TEST(EngineDirectory, OneDirectoryPerEngineOverItsBackend) {
  auto backend = store::SqliteBackend::open("sqlite::memory:");
  ASSERT_TRUE(backend.has_value()) << backend.error().message;
  auto shared = std::make_shared<engine::EngineShared>();
  shared->backend.kind = engine::BackendKind::Sqlite;
  shared->backend.sqlite = *backend;
  engine::Engine first(shared, 1, "k");
  engine::Engine second(shared, 2, "k");

  const std::shared_ptr<FederationDirectory>& dir = engine_directory(first);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(engine_directory(first).get(), dir.get());
  EXPECT_EQ(engine_directory(second).get(), dir.get());
  EXPECT_EQ(shared->directory.get(), dir.get());
  auto* sqlite = dynamic_cast<SqliteFederationDirectory*>(dir.get());
  ASSERT_NE(sqlite, nullptr);
  EXPECT_EQ(sqlite->backend().get(), backend->get());

  // Another engine has its own.
  auto other_shared = std::make_shared<engine::EngineShared>();
  other_shared->backend = shared->backend;
  engine::Engine other(other_shared, 1, "k");
  EXPECT_NE(engine_directory(other).get(), dir.get());
}

}  // namespace
}  // namespace quarn::federation
