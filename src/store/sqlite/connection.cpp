#include "store/sqlite/connection.hpp"

#include <cctype>
#include <cstdint>

#include "store/sqlite/transaction.hpp"
#include "util/log.hpp"
#include "util/process.hpp"

namespace quarn::store {

namespace {

// What may follow the one statement handed to prepare(): blanks and semicolons only, so a second
// statement is never silently dropped.
bool only_blanks(const char* tail, const char* end) {
  for (; tail < end; ++tail) {
    auto c = static_cast<unsigned char>(*tail);
    if (!std::isspace(c) && c != ';') return false;
  }
  return true;
}

Result<sqlite3_stmt*, SqliteError> prepare_one(sqlite3* db, std::string_view sql, unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(sqlite_error(db, rc));
  }
  if (!stmt) return fail(SqliteError::make(SQLITE_MISUSE, "empty SQL statement"));
  if (tail && !only_blanks(tail, sql.data() + sql.size())) {
    sqlite3_finalize(stmt);
    return fail(SqliteError::make(SQLITE_MISUSE, "SQL text holds more than one statement"));
  }
  return stmt;
}

}  // namespace

SqliteConnection::SqliteConnection(sqlite3* db) : db_(db), creator_pid_(process::current_pid()) {}

SqliteConnection::~SqliteConnection() {
  // In a forked child the parent process still owns the handle and its statements, and the
  // checkpoint thread is not in this process: nothing is closed or joined.
  if (abandoned_.load(std::memory_order_relaxed) || process::current_pid() != creator_pid_) {
    // Left alive on purpose: its destructor would join a thread this process does not have.
    if (checkpointer_) (void)new std::shared_ptr<SqliteCheckpointer>(std::move(checkpointer_));
    return;
  }
  close_handle();
}

void SqliteConnection::close_handle() noexcept {
  if (db_ == nullptr) return;
  // The thread's connection closes first, so the writer's close stays the last one and still
  // checkpoints and removes the log.
  if (checkpointer_) {
    SqliteCheckpointer::uninstall(db_);
    checkpointer_->stop();
    checkpointer_.reset();
  }
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  cache_.clear();
  for (Memo& m : memo_) m = Memo{};
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void SqliteConnection::close() noexcept {
  // A forked child never touches the parent's handle.
  if (abandoned_.load(std::memory_order_relaxed) || process::current_pid() != creator_pid_) return;
  // Waiting for a lease this thread holds would never end; the holder's own close is left to the
  // destructor.
  if (held_by_this_thread()) {
    log::warn(log::kStore, "sqlite connection close refused: the closing thread holds its lease");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  close_handle();
}

void SqliteConnection::use_checkpointer(std::unique_ptr<SqliteCheckpointer> checkpointer) {
  if (checkpointer_) {
    SqliteCheckpointer::uninstall(db_);
    checkpointer_->stop();
  }
  checkpointer_ = std::move(checkpointer);
  if (checkpointer_) checkpointer_->install(db_);
}

bool SqliteConnection::empty_log(std::chrono::milliseconds budget) {
  std::shared_ptr<SqliteCheckpointer> checkpointer;
  {
    auto lease = lock();
    if (!lease) return false;
    checkpointer = checkpointer_;
  }
  return checkpointer && checkpointer->empty_log(budget);
}

Result<SqliteLease, SqliteError> SqliteConnection::lock() {
  if (abandoned_.load(std::memory_order_relaxed) || process::current_pid() != creator_pid_) {
    return fail(SqliteError::make(SQLITE_MISUSE, "sqlite connection belongs to the parent process"));
  }
  auto self = std::this_thread::get_id();
  // Only this thread ever stores its own id, so a match means this thread holds the mutex.
  if (owner_.load(std::memory_order_relaxed) == self) {
    return fail(SqliteError::make(SQLITE_MISUSE,
                                  "sqlite connection is already held by this thread; nested use refused"));
  }
  mutex_.lock();
  if (db_ == nullptr) {
    mutex_.unlock();
    return fail(SqliteError::make(SQLITE_MISUSE, "sqlite connection is closed"));
  }
  owner_.store(self, std::memory_order_relaxed);
  return SqliteLease(this);
}

void SqliteConnection::release() noexcept {
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
}

SqliteLease& SqliteLease::operator=(SqliteLease&& other) noexcept {
  if (this != &other) {
    unlock();
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

void SqliteLease::unlock() noexcept {
  if (!conn_) return;
  if (sqlite3_get_autocommit(conn_->db_) == 0) {
    log::warn(log::kStore, "sqlite lease released inside a transaction; rolling it back");
    sqlite3_exec(conn_->db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  std::exchange(conn_, nullptr)->release();
}

Result<SqliteStatement, SqliteError> SqliteLease::prepare(std::string_view sql) {
  auto& cache = conn_->cache_;
  auto& memo = conn_->memo_[(reinterpret_cast<std::uintptr_t>(sql.data()) >> 3) % SqliteConnection::kMemoSlots];
  SqliteConnection::Cache::value_type* entry = nullptr;
  if (memo.data == sql.data() && memo.entry->first == sql) {
    entry = memo.entry;
  } else if (auto it = cache.find(sql); it != cache.end()) {
    entry = &*it;
    memo = {sql.data(), entry};
  }
  if (entry) {
    if (!entry->second.in_use) {
      entry->second.in_use = true;
      return SqliteStatement(entry->second.stmt, &entry->second.in_use);
    }
    return prepare_fresh(sql);  // already stepping elsewhere on this lease
  }
  if (cache.size() >= SqliteConnection::kStatementCacheCapacity) return prepare_fresh(sql);
  auto stmt = prepare_one(conn_->db_, sql, SQLITE_PREPARE_PERSISTENT);
  if (!stmt) return fail(std::move(stmt.error()));
  auto [slot, inserted] = cache.emplace(std::string(sql), SqliteConnection::CachedStatement{*stmt, true});
  (void)inserted;
  memo = {sql.data(), &*slot};
  return SqliteStatement(slot->second.stmt, &slot->second.in_use);
}

Result<SqliteStatement, SqliteError> SqliteLease::prepare_fresh(std::string_view sql) {
  auto stmt = prepare_one(conn_->db_, sql, 0);
  if (!stmt) return fail(std::move(stmt.error()));
  return SqliteStatement(*stmt, nullptr);
}

Result<void, SqliteError> SqliteLease::execute_batch(std::string_view sql) {
  sqlite3* db = conn_->db_;
  const char* cursor = sql.data();
  const char* end = sql.data() + sql.size();
  while (cursor < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, cursor, static_cast<int>(end - cursor), &stmt, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return fail(sqlite_error(db, rc));
    }
    if (!stmt) break;  // only blanks or comments remain
    do {
      rc = sqlite3_step(stmt);
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) {
      auto err = sqlite_error(db, rc);
      sqlite3_finalize(stmt);
      return fail(std::move(err));
    }
    sqlite3_finalize(stmt);
    cursor = tail;
  }
  return {};
}

Result<SqliteTransaction, SqliteError> SqliteLease::begin(SqliteTxMode mode) {
  auto r = execute(mode == SqliteTxMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r) return fail(std::move(r.error()));
  return SqliteTransaction(this);
}

}  // namespace quarn::store
