// An erasure on SQLite whose database file another connection keeps write-locked: once the busy
// wait runs out, each erasure fails as a backend failure of its one context, like any other of its
// failures, and leaves nothing changed.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "../store/sqlite/sqlite_test_support.hpp"
#include "erasure/store.hpp"

namespace quarn::erasure {
namespace {

using store::testing::ScratchDir;

TEST(ErasureSqlite, AFileLockedByAnotherConnectionIsABackendFailure) {
  ScratchDir dir;
  const std::string dsn = "sqlite://" + (dir / "locked.db").string();
  store::SqliteOpenOptions options;
  options.busy_timeout_ms = 20;
  auto engine = store::SqliteBackend::open(dsn, options);
  ASSERT_TRUE(engine.has_value()) << engine.error().message;
  auto other = store::SqliteBackend::open(dsn, options);
  ASSERT_TRUE(other.has_value()) << other.error().message;
  auto lease = (*other)->lock();
  auto held = lease->begin(store::SqliteTxMode::Immediate);
  ASSERT_TRUE(held.has_value());

  Store<engine::SqliteDialect> erasures(**engine);
  struct Case {
    const char* label;
    std::function<std::optional<errors::StoreError>()> call;
    const char* display;
  };
  const Case cases[] = {
      {"per key",
       [&]() -> std::optional<errors::StoreError> {
         auto r = erasures.delete_traces_for_agent("a1", "k1", true);
         return r ? std::nullopt : std::optional(r.error());
       },
       "backend: dsar tx: database is locked"},
      {"whole agent",
       [&]() -> std::optional<errors::StoreError> {
         auto r = erasures.delete_traces_for_agent_id_hash("a1");
         return r ? std::nullopt : std::optional(r.error());
       },
       "backend: erasure tx: database is locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto failure = c.call();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->variant(), errors::StoreErrorKind::Backend);
    EXPECT_EQ(failure->display(), c.display);
  }
}

}  // namespace
}  // namespace quarn::erasure
