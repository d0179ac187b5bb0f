// PostgresBackend: the engine's PostgreSQL store: the connection pool, opened and migrated by connect().
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/common/query_cache.hpp"
#include "store/embedded_migrations.hpp"
#include "store/shared_slot.hpp"
#include "store/postgres/migrate.hpp"
#include "store/postgres/pool.hpp"
#include "util/result.hpp"

namespace quarn::federation::replication {
struct AdmissionGate;
}
namespace quarn::blobs {
class PerceptualHashMatcher;
}

namespace quarn::aggregates {
// The values of the two query caches each backend owns (src/aggregates): the scoring records of
// one request and one repository statistics record.
struct ScoringCacheValue;
struct RepositoryCacheValue;
}  // namespace quarn::aggregates

namespace quarn::store::pg {

struct PostgresOptions {
  std::optional<std::size_t> max_pool_size;  // default: 2 × logical processors
  // The migrations to apply; default: the embedded PostgreSQL list.
  std::optional<std::span<const EmbeddedMigration>> migrations;
};

class PostgresBackend {
 public:
  // Largest payload stored inline in a row; larger ones go to chunked storage.
  static constexpr std::size_t kInlineCap = 1'048'576;

  // Parses the connection string, builds the pool, checks that a client can be had, and runs the migration phase
  // on a dedicated connection. Error texts: "dsn parse: {}", "pool create: {}", "connect: {}",
  // "dedicated connect: {}", "migrations: {}"; a password never appears in them.
  static Result<std::shared_ptr<PostgresBackend>, std::string> connect(std::string_view dsn,
                                                                       const PostgresOptions& options = {});

  PgPool& pool() { return *pool_; }
  std::shared_ptr<PgPool> pool_handle() const { return pool_; }
  // One checkout attempt; callers wrap the error text ("pool: {}").
  Result<PooledClient, PoolError> checkout() { return pool_->get(); }
  // "pool get (after {} attempts): {}" on failure.
  Result<PooledClient, std::string> checkout_with_retry() { return pool_get_with_retry(*pool_); }

  std::size_t inline_cap() const { return kInlineCap; }
  const std::string& masked_dsn() const { return pool_->config().masked_dsn; }
  // What the migration phase of connect() did.
  const MigrationOutcome& migration_outcome() const { return migrations_; }
  // The host's trust admission gate and content matcher; both empty when the backend opens.
  SharedSlot<federation::replication::AdmissionGate>& admission_gate() const { return admission_gate_; }
  SharedSlot<blobs::PerceptualHashMatcher>& matcher() const { return matcher_; }
  // The query caches of the scoring aggregates and the repository statistics, made empty with
  // the backend and dropped with it.
  QueryCache<aggregates::ScoringCacheValue>& scoring_cache() const { return scoring_cache_; }
  QueryCache<aggregates::RepositoryCacheValue>& repository_cache() const { return repository_cache_; }

  explicit PostgresBackend(std::shared_ptr<PgPool> pool, MigrationOutcome migrations)
      : pool_(std::move(pool)), migrations_(std::move(migrations)) {}

 private:
  std::shared_ptr<PgPool> pool_;
  MigrationOutcome migrations_;
  mutable SharedSlot<federation::replication::AdmissionGate> admission_gate_;
  mutable SharedSlot<blobs::PerceptualHashMatcher> matcher_;
  mutable QueryCache<aggregates::ScoringCacheValue> scoring_cache_;
  mutable QueryCache<aggregates::RepositoryCacheValue> repository_cache_;
};

}  // namespace quarn::store::pg
