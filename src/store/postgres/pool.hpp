// PgPool: the PostgreSQL backend's connection pool.
//
// At most `max_size` clients exist (default: 2 × logical processors). A checkout takes an idle client after a cheap
// health check (a broken one is dropped and replaced), opens a new one while below the maximum, and otherwise waits,
// without a time-out, until a client comes back. A PooledClient returns its client on every path; a client that
// comes back inside a transaction is rolled back first, or dropped when that fails.
//
// One pooled client at a time per operation: a caller holding a client must not wait for a second one (with every
// client held that way, all callers would wait forever).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/postgres/client.hpp"
#include "store/postgres/dsn.hpp"
#include "util/result.hpp"

namespace quarn::store::pg {

// 2 × the logical processors this process may run on.
std::size_t default_max_pool_size();

struct PoolOptions {
  std::size_t max_size = default_max_pool_size();
  // Runs once on every new client before first use; its failure drops the client.
  std::function<Result<void, std::string>(PgConnection&)> post_create;
};

struct PoolError {
  enum class Kind { Create, Closed, PostCreate };
  Kind kind = Kind::Create;
  std::optional<PgError> cause;  // the connect failure, for Kind::Create
  std::string display;           // "Error occurred while creating a new object: {}", "Pool has been closed", ...

  const std::string& to_string() const { return display; }
};

class PgPool;

// A checked-out client. Moving transfers it; destruction returns it to the pool.
class PooledClient {
 public:
  PooledClient(PooledClient&& other) noexcept = default;
  PooledClient& operator=(PooledClient&& other) noexcept;
  ~PooledClient();

  PgConnection* operator->() { return conn_.get(); }
  PgConnection& operator*() { return *conn_; }
  PgConnection& conn() { return *conn_; }
  // Closes the client instead of returning it (after a failure that leaves its session in doubt).
  void discard();

 private:
  friend class PgPool;
  PooledClient(std::shared_ptr<PgPool> pool, std::unique_ptr<PgConnection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  void release();

  std::shared_ptr<PgPool> pool_;
  std::unique_ptr<PgConnection> conn_;
};

class PgPool : public std::enable_shared_from_this<PgPool> {
 public:
  // Makes no connection yet. Fails only on an unusable configuration.
  static Result<std::shared_ptr<PgPool>, std::string> create(PgConnectConfig config, PoolOptions options = {});

  // One checkout attempt: waits for a free client without a time-out. Callers wrap the error text ("pool: {}").
  Result<PooledClient, PoolError> get();

  // Refuses every later checkout ("Pool has been closed") and wakes waiting ones; idle clients are closed now,
  // clients in use when they come back.
  void close();
  bool is_closed() const;

  struct Status {
    std::size_t max_size;
    std::size_t size;       // clients that exist (idle, in use or being opened)
    std::size_t available;  // idle clients
    std::size_t waiting;    // checkouts waiting for a client
  };
  Status status() const;
  const PgConnectConfig& config() const { return config_; }

  PgPool(PgConnectConfig config, PoolOptions options);

 private:
  friend class PooledClient;
  void give_back(std::unique_ptr<PgConnection> conn);
  void drop(std::unique_ptr<PgConnection> conn);

  const PgConnectConfig config_;
  const PoolOptions options_;
  const int owner_pid_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<PgConnection>> idle_;
  std::size_t size_ = 0;
  std::size_t waiting_ = 0;
  bool closed_ = false;
};

// Up to 4 checkout attempts, sleeping 50, 100 and 150 ms after the first three failures. The error text is
// "pool get (after {} attempts): {}" with the pool's last error; callers report it as a backend store error.
inline constexpr int kPoolGetAttempts = 4;
Result<PooledClient, std::string> pool_get_with_retry(PgPool& pool);

}  // namespace quarn::store::pg
