// The engine's one SQLite connection and the lease that gives access to it.
//
// One connection sits behind one blocking mutex with no time-out. SqliteConnection::lock() waits
// for it and answers a SqliteLease; dropping the lease releases it, on every path. The mutex is not
// re-entrant: a thread that already holds the lease and asks again (a callback reaching back into
// the store) is refused with an error instead of deadlocking. Never hold a lease across a wait for
// something else or a return to Python.
//
// The lease runs statements: prepare (cached by SQL text) or prepare_fresh, execute, the row
// helpers for_each / query_one / query_optional / query_all, execute_batch, and begin() for an
// RAII transaction (transaction.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "store/sqlite/checkpointer.hpp"
#include "store/sqlite/error.hpp"
#include "store/sqlite/statement.hpp"
#include "util/result.hpp"

namespace quarn::store {

class SqliteLease;
class SqliteTransaction;

enum class SqliteTxMode { Deferred, Immediate };

class SqliteConnection {
 public:
  // Statements kept prepared at most; beyond, statements are prepared for one use.
  static constexpr std::size_t kStatementCacheCapacity = 256;

  // Takes ownership of an open handle (opened without SQLite's own mutex: this object serialises).
  explicit SqliteConnection(sqlite3* db);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Waits for the connection. Refused (SQLITE_MISUSE) when this thread already holds it.
  Result<SqliteLease, SqliteError> lock();

  // True when the calling thread holds the lease.
  bool held_by_this_thread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

  // In a child process after fork(): the parent's handle, statements and mutex are left untouched;
  // lock() refuses from then on and the destructor closes nothing.
  void abandon_after_fork() noexcept { abandoned_.store(true, std::memory_order_relaxed); }

  // Closes the database now rather than when the last owner lets go: waits for the lease's holder,
  // stops the checkpointer (its thread and connection), finalizes the cached statements and closes
  // the handle, so the file's descriptors and locks are released (the last close of a WAL file
  // also checkpoints it and removes the log). lock() refuses from then on (SQLITE_MISUSE "sqlite
  // connection is closed"); a second close does nothing. Never call it with the lease held.
  void close() noexcept;

  std::size_t cached_statement_count() const { return cache_.size(); }

  // Hands the connection's WAL checkpoints to `checkpointer` (installed as the WAL hook), kept and
  // stopped with the connection. Call with the lease held.
  void use_checkpointer(std::unique_ptr<SqliteCheckpointer> checkpointer);
  // The checkpointer in use, or nullptr (in-memory databases, other journal modes).
  const SqliteCheckpointer* checkpointer() const { return checkpointer_.get(); }

  // Empties the file's log (SqliteCheckpointer::empty_log) within `budget`, without holding the
  // lease meanwhile; true when it is empty. Nothing to do (false) without a checkpointer or once
  // closed. Call without the lease held.
  bool empty_log(std::chrono::milliseconds budget);

 private:
  friend class SqliteLease;

  struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  void release() noexcept;
  // The handle's teardown, with the mutex held (or no other owner left).
  void close_handle() noexcept;

  sqlite3* db_;  // null once closed
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  std::atomic<bool> abandoned_{false};
  // The process that opened the connection; a forked child never touches it.
  std::uint32_t creator_pid_;
  using Cache = std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>>;
  Cache cache_;
  // SQL texts are mostly string constants: a memo keyed by the text's address skips hashing it.
  // A hit is confirmed by comparing the text itself, so a reused buffer never finds a stranger.
  struct Memo {
    const char* data = nullptr;
    Cache::value_type* entry = nullptr;
  };
  static constexpr std::size_t kMemoSlots = 64;
  Memo memo_[kMemoSlots];
  // Shared with a caller of empty_log() for its duration: close() stops it (so the file's
  // descriptors are released at once), and the object goes when the last of them lets go.
  std::shared_ptr<SqliteCheckpointer> checkpointer_;
};

// Exclusive access to the connection, released when dropped. Move-only; drop every statement and
// transaction made through it first.
class SqliteLease {
  template <class R>
  struct decoded {
    using type = R;
  };
  template <class T>
  struct decoded<Result<T, SqliteError>> {
    using type = T;
  };

 public:
  // What a row decoder `F` yields: T, for a decoder answering T or Result<T, SqliteError>.
  template <class F>
  using decoded_t = typename decoded<std::invoke_result_t<F&, SqliteRow&>>::type;

  SqliteLease(SqliteLease&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  SqliteLease& operator=(SqliteLease&& other) noexcept;
  SqliteLease(const SqliteLease&) = delete;
  SqliteLease& operator=(const SqliteLease&) = delete;
  ~SqliteLease() { unlock(); }

  sqlite3* handle() const { return conn_->db_; }

  // Releases the connection now (the destructor then does nothing). A transaction still open on
  // the connection is rolled back first, so the next holder never inherits it.
  void unlock() noexcept;
  bool held() const { return conn_ != nullptr; }

  // The statement for `sql` from the connection's cache (prepared on first use). When the cached
  // one is already in use (a nested query of the same text) a fresh one is made instead.
  Result<SqliteStatement, SqliteError> prepare(std::string_view sql);
  // A statement prepared for this use only, finalized when dropped.
  Result<SqliteStatement, SqliteError> prepare_fresh(std::string_view sql);

  // Runs every statement of `sql` in order (no parameters); stops at the first failure.
  Result<void, SqliteError> execute_batch(std::string_view sql);

  // One statement with ?1..?N bound from `args`; answers the number of rows it changed.
  template <class... A>
  Result<std::int64_t, SqliteError> execute(std::string_view sql, const A&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto b = stmt->bind_all(args...); !b) return fail(std::move(b.error()));
    return stmt->run();
  }

  // Calls `on_row(SqliteRow&)` for every row. `on_row` answers void or Result<void, SqliteError>;
  // an error stops the scan and is returned.
  template <class F, class... A>
  Result<void, SqliteError> for_each(std::string_view sql, F&& on_row, const A&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto b = stmt->bind_all(args...); !b) return fail(std::move(b.error()));
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(std::move(more.error()));
      if (!*more) return {};
      using R = std::invoke_result_t<F&, SqliteRow&>;
      if constexpr (std::is_void_v<R>) {
        on_row(*stmt);
      } else {
        if (auto r = on_row(*stmt); !r) return fail(std::move(r.error()));
      }
    }
  }

  // The first row decoded by `decode(SqliteRow&)` (answering T or Result<T, SqliteError>); no row
  // is an error (SQLITE_NOTFOUND, "Query returned no rows").
  template <class F, class... A>
  auto query_one(std::string_view sql, F&& decode, const A&... args) -> Result<decoded_t<F>, SqliteError> {
    auto row = query_optional(sql, std::forward<F>(decode), args...);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(SqliteError::make(SQLITE_NOTFOUND, "Query returned no rows"));
    return std::move(**row);
  }

  // The first row decoded, or nothing when there is no row.
  template <class F, class... A>
  auto query_optional(std::string_view sql, F&& decode, const A&... args)
      -> Result<std::optional<decoded_t<F>>, SqliteError> {
    auto stmt = prepare(sql);
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto b = stmt->bind_all(args...); !b) return fail(std::move(b.error()));
    auto more = stmt->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return std::optional<decoded_t<F>>{};
    auto value = decode_row(decode, *stmt);
    if (!value) return fail(std::move(value.error()));
    if (auto end = stmt->finish(); !end) return fail(std::move(end.error()));
    return std::optional<decoded_t<F>>(std::move(*value));
  }

  // Every row decoded, in order.
  template <class F, class... A>
  auto query_all(std::string_view sql, F&& decode, const A&... args)
      -> Result<std::vector<decoded_t<F>>, SqliteError> {
    std::vector<decoded_t<F>> out;
    auto r = for_each(
        sql,
        [&](SqliteRow& row) -> Result<void, SqliteError> {
          auto value = decode_row(decode, row);
          if (!value) return fail(std::move(value.error()));
          out.push_back(std::move(*value));
          return {};
        },
        args...);
    if (!r) return fail(std::move(r.error()));
    return out;
  }

  // Opens a transaction ("BEGIN IMMEDIATE" or "BEGIN DEFERRED") that rolls back unless committed.
  Result<SqliteTransaction, SqliteError> begin(SqliteTxMode mode = SqliteTxMode::Immediate);

  // True while an explicit transaction is open (autocommit off).
  bool in_transaction() const { return sqlite3_get_autocommit(conn_->db_) == 0; }
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(conn_->db_); }
  std::int64_t changes() const { return sqlite3_changes64(conn_->db_); }

  // The connection's current error (after a raw call on handle()).
  SqliteError last_error(int rc) const { return sqlite_error(conn_->db_, rc); }

 private:
  friend class SqliteConnection;
  explicit SqliteLease(SqliteConnection* conn) : conn_(conn) {}

  template <class F>
  static Result<decoded_t<F>, SqliteError> decode_row(F& decode, SqliteRow& row) {
    return decode(row);
  }

  SqliteConnection* conn_;
};

}  // namespace quarn::store
