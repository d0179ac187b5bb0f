/*
 * Opens the PostgreSQL store in a fixed order: parse the connection string, build the pool, probe
 * it, migrate, then hand pool and migration outcome to the backend. Each step returns early with
 * its own prefix, so the error text tells how far connecting got.
 */
#include "store/postgres/backend.hpp"

namespace quarn::store::pg {

Result<std::shared_ptr<PostgresBackend>, std::string> PostgresBackend::connect(std::string_view dsn,
                                                                               const PostgresOptions& options) {
  auto config = parse_pg_dsn(dsn);
  if (!config) return fail("dsn parse: " + config.error());

  PoolOptions pool_options;
  // Unset leaves PoolOptions' own default in place.
  if (options.max_pool_size) pool_options.max_size = *options.max_pool_size;
  auto pool = PgPool::create(*config, std::move(pool_options));
  if (!pool) return fail("pool create: " + pool.error());

  {
    // Proves the server and the credentials before anything else; the client stays in the pool.
    auto probe = (*pool)->get();
    if (!probe) return fail("connect: " + probe.error().display);
  }

  // Declared outside the block so that it outlives the dedicated connection.
  MigrationOutcome outcome;
  {
    auto dedicated = PgConnection::open(*config);
    if (!dedicated) {
      (*pool)->close();
      return fail("dedicated connect: " + dedicated.error().display);
    }
    // A list given by the caller replaces the embedded one, even when it is empty.
    auto migrations = options.migrations ? *options.migrations : postgres_migrations();
    auto ran = run_postgres_migrations(**dedicated, migrations);
    if (!ran) {
      (*pool)->close();
      return fail("migrations: " + ran.error());
    }
    outcome = std::move(*ran);
  }  // the dedicated connection closes here

  return std::make_shared<PostgresBackend>(std::move(*pool), std::move(outcome));
}

}  // namespace quarn::store::pg
