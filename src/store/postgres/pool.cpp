#include "store/postgres/pool.hpp"

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "util/log.hpp"

namespace quarn::store::pg {

namespace {
// The client this thread gave back last, compared by address only (never dereferenced). Taking it
// again keeps each thread on one server session, as a thread with a connection of its own would be:
// a pool shuffling sessions between threads makes every round trip wake a server process last run
// for another thread, which costs throughput once several threads share the pool.
thread_local const PgConnection* t_last_client = nullptr;
}  // namespace

std::size_t default_max_pool_size() {
  std::size_t cpus = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  if (cpus == 0) cpus = 1;
  return 2 * cpus;
}

// ---- PooledClient -------------------------------------------------------------------------------------------------

PooledClient& PooledClient::operator=(PooledClient&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledClient::~PooledClient() { release(); }

void PooledClient::release() {
  if (conn_ && pool_) pool_->give_back(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

void PooledClient::discard() {
  if (conn_ && pool_) pool_->drop(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

// ---- PgPool -------------------------------------------------------------------------------------------------------

PgPool::PgPool(PgConnectConfig config, PoolOptions options)
    : config_(std::move(config)), options_(std::move(options)), owner_pid_(getpid()) {}

Result<std::shared_ptr<PgPool>, std::string> PgPool::create(PgConnectConfig config, PoolOptions options) {
  if (options.max_size == 0) return fail(std::string("max_size must be greater than 0"));
  if (config.options.empty()) return fail(std::string("no connection options"));
  return std::make_shared<PgPool>(std::move(config), std::move(options));
}

Result<PooledClient, PoolError> PgPool::get() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return fail(PoolError{PoolError::Kind::Closed, std::nullopt, "Pool has been closed"});

    if (!idle_.empty()) {
      auto pick = idle_.end() - 1;  // else the client given back last
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->get() == t_last_client) {
          pick = it;
          break;
        }
      }
      std::unique_ptr<PgConnection> conn = std::move(*pick);
      idle_.erase(pick);
      lk.unlock();
      if (conn->check_alive()) return PooledClient(shared_from_this(), std::move(conn));
      log::warn(log::kStore, "dropping a broken pooled PostgreSQL client");
      conn.reset();
      lk.lock();
      --size_;
      continue;  // take another idle one, or open a replacement
    }

    if (size_ < options_.max_size) {
      ++size_;
      lk.unlock();
      auto conn = PgConnection::open(config_);
      if (!conn) {
        lk.lock();
        --size_;
        cv_.notify_one();
        PgError cause = std::move(conn.error());
        std::string text = "Error occurred while creating a new object: " + cause.display;
        return fail(PoolError{PoolError::Kind::Create, std::move(cause), std::move(text)});
      }
      if (options_.post_create) {
        if (auto hook = options_.post_create(**conn); !hook) {
          drop(std::move(*conn));
          return fail(PoolError{PoolError::Kind::PostCreate, std::nullopt, "`post_create` hook failed: " + hook.error()});
        }
      }
      return PooledClient(shared_from_this(), std::move(*conn));
    }

    ++waiting_;
    cv_.wait(lk);
    --waiting_;
  }
}

void PgPool::give_back(std::unique_ptr<PgConnection> conn) {
  // A child process after fork() shares the parent's sockets and possibly a mutex locked by a thread that does not
  // exist here: leave both alone.
  if (getpid() != owner_pid_) {
    (void)conn.release();
    return;
  }
  bool reusable = !conn->is_broken();
  if (reusable) {
    switch (conn->tx_state()) {
      case PgConnection::TxState::Idle:
        break;
      case PgConnection::TxState::InTransaction:
      case PgConnection::TxState::Failed:
        // The caller left without COMMIT or ROLLBACK: undo its work before anyone else gets the session.
        reusable = conn->batch_execute("ROLLBACK").has_value() && conn->tx_state() == PgConnection::TxState::Idle;
        break;
      default:
        reusable = false;  // mid-statement or unknown: the session's state cannot be trusted
    }
  }
  if (!reusable) {
    drop(std::move(conn));
    return;
  }
  t_last_client = conn.get();
  std::unique_lock lk(mu_);
  if (closed_) {
    --size_;
    lk.unlock();
    cv_.notify_one();
    return;  // conn closes here, outside the lock
  }
  idle_.push_back(std::move(conn));
  lk.unlock();
  cv_.notify_one();
}

void PgPool::drop(std::unique_ptr<PgConnection> conn) {
  if (getpid() != owner_pid_) {
    (void)conn.release();
    return;
  }
  conn.reset();
  {
    std::lock_guard lk(mu_);
    --size_;
  }
  cv_.notify_one();
}

void PgPool::close() {
  std::vector<std::unique_ptr<PgConnection>> idle;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    size_ -= idle.size();
  }
  cv_.notify_all();
}

bool PgPool::is_closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

PgPool::Status PgPool::status() const {
  std::lock_guard lk(mu_);
  return Status{options_.max_size, size_, idle_.size(), waiting_};
}

Result<PooledClient, std::string> pool_get_with_retry(PgPool& pool) {
  std::string last;
  for (int attempt = 1; attempt <= kPoolGetAttempts; ++attempt) {
    auto client = pool.get();
    if (client) return std::move(*client);
    last = client.error().display;
    if (attempt < kPoolGetAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
  }
  return fail("pool get (after " + std::to_string(kPoolGetAttempts) + " attempts): " + last);
}

}  // namespace quarn::store::pg
