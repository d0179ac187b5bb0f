#include "store/sqlite/checkpointer.hpp"

#include "util/fmt.hpp"
#include "util/log.hpp"

namespace quarn::store {

SqliteCheckpointer::SqliteCheckpointer(std::string file_name, bool uri, Options options)
    : file_name_(std::move(file_name)), uri_(uri), options_(options) {}

SqliteCheckpointer::~SqliteCheckpointer() { stop(); }

void SqliteCheckpointer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
  }
  wake_.notify_one();
  idle_.notify_all();
  if (thread_.joinable()) thread_.join();
  // A try of empty_log() may still be running on the connection.
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !running_; });
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void SqliteCheckpointer::install(sqlite3* writer) { sqlite3_wal_hook(writer, &SqliteCheckpointer::on_commit, this); }

void SqliteCheckpointer::uninstall(sqlite3* writer) { sqlite3_wal_hook(writer, nullptr, nullptr); }

std::uint64_t SqliteCheckpointer::background_runs() const {
  std::lock_guard lock(mutex_);
  return background_runs_;
}

std::uint64_t SqliteCheckpointer::writer_runs() const {
  std::lock_guard lock(mutex_);
  return writer_runs_;
}

std::uint64_t SqliteCheckpointer::truncate_runs() const {
  std::lock_guard lock(mutex_);
  return truncate_runs_;
}

std::uint64_t SqliteCheckpointer::truncate_refusals() const {
  std::lock_guard lock(mutex_);
  return truncate_refusals_;
}

// Runs on the writer's thread, inside its COMMIT, after the log frames are written. `pages` counts
// every frame in the log, the new ones included. The answer is SQLITE_OK whatever happens: the
// commit has taken place, and a checkpoint that could not run now runs at a later commit.
int SqliteCheckpointer::on_commit(void* p, sqlite3* db, const char* schema, int pages) {
  auto* self = static_cast<SqliteCheckpointer*>(p);
  if (pages >= self->options_.writer_pages) self->checkpoint_in_writer(db, schema);
  if (pages >= self->options_.truncate_pages) {
    self->request(/*truncate=*/true);
  } else if (pages >= self->options_.background_pages && pages < self->options_.writer_pages) {
    self->request(/*truncate=*/false);
  }
  return SQLITE_OK;
}

// The thread has fallen behind (a slow sync, a starved thread, or no connection of its own): the
// log is bounded here, as SQLite's own automatic checkpoint bounds it. A round of the thread's still
// in progress is waited for first, since a checkpoint refuses to start beside another one and the
// log would keep growing; the hook runs after the commit has released its locks, and the thread's
// PASSIVE checkpoint waits for nothing, so this wait always ends.
void SqliteCheckpointer::checkpoint_in_writer(sqlite3* db, const char* schema) {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !running_; });
  writer_running_ = true;
  lock.unlock();
  sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  lock.lock();
  writer_running_ = false;
  ++writer_runs_;
  if (pending_ || truncate_) wake_.notify_one();
}

void SqliteCheckpointer::request(bool truncate) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // The first commit past the bound has the log emptied at once. Later ones leave a refused
    // TRUNCATE to its schedule: each try takes the write lock for a moment, and trying at every
    // commit would make the writers wait for it.
    if (truncate) {
      truncate_asked_ = true;
      if (!truncate_) {
        truncate_ = true;
        truncate_failures_ = 0;
        retry_at_ = std::chrono::steady_clock::now();
      }
    }
    if (pending_) return;
    pending_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

namespace {

// The thread's own connection to the writer's file; nullptr (after a warning) when it cannot open.
sqlite3* open_checkpoint_connection(const std::string& file_name, bool uri, int synchronous,
                                   std::int64_t journal_size_limit) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (uri ? SQLITE_OPEN_URI : 0);
  int rc = sqlite3_open_v2(file_name.c_str(), &db, flags, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(db, 1);
    // A checkpoint syncs as the writer's commits do, and a log this connection restarts is cut to
    // the writer's limit; the schema read puts the pager in WAL mode. No busy handler: a round
    // never waits for another connection.
    rc = sqlite3_exec(db,
                      fmt::concat("PRAGMA synchronous = ", synchronous, "; PRAGMA journal_size_limit = ",
                                  journal_size_limit, "; SELECT 1 FROM sqlite_master LIMIT 1;")
                          .c_str(),
                      nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    log::warn(log::kStore, "sqlite background checkpoint connection failed; the writer checkpoints instead",
              {{"error", std::string(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc))}});
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

}  // namespace

void SqliteCheckpointer::after_truncate(int rc, int log_pages) {
  // A log some writer has restarted since (fewer pages than the bound) no longer needs emptying:
  // that writer cut the file to the journal size limit.
  if (rc == SQLITE_OK || (rc == SQLITE_BUSY && log_pages >= 0 && log_pages < options_.truncate_pages)) {
    if (rc == SQLITE_OK) ++truncate_runs_;
    truncate_ = false;
    truncate_failures_ = 0;
    return;
  }
  if (rc != SQLITE_BUSY) {
    // Not a matter of waiting (an I/O error, a file no longer in WAL mode): no retries; the next
    // commit past the bound asks again.
    log::warn(log::kStore, "sqlite truncating checkpoint failed", {{"error", std::string(sqlite3_errstr(rc))}});
    truncate_ = false;
    truncate_failures_ = 0;
    return;
  }
  ++truncate_refusals_;
  constexpr std::size_t kPauses = std::size(kTruncateRetryPauses);
  retry_at_ = std::chrono::steady_clock::now() +
              kTruncateRetryPauses[truncate_failures_ < kPauses ? truncate_failures_ : kPauses - 1];
  ++truncate_failures_;
}

sqlite3* SqliteCheckpointer::connection() {
  if (!db_opened_) {
    db_opened_ = true;
    db_ = open_checkpoint_connection(file_name_, uri_, options_.synchronous, options_.journal_size_limit);
  }
  return db_;
}

void SqliteCheckpointer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // A TRUNCATE round runs at its time, whether or not commits ask for rounds meanwhile; it is
    // the round they would have asked for.
    if (truncate_) wake_.wait_until(lock, retry_at_, [this] { return stopping_; });
    wake_.wait(lock, [this] { return stopping_ || ((pending_ || truncate_) && !writer_running_ && !running_); });
    if (stopping_) break;
    const bool truncate_wanted = truncate_;
    truncate_asked_ = false;
    running_ = true;
    lock.unlock();
    sqlite3* db = connection();
    int log_pages = -1;
    int rc = SQLITE_OK;
    if (db) {
      rc = sqlite3_wal_checkpoint_v2(db, nullptr,
                                     truncate_wanted ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                                     &log_pages, nullptr);
    }
    lock.lock();
    running_ = false;
    // Cleared only now: commits during the checkpoint asked for nothing more than it did, so they
    // do not queue another round; the next commit past the threshold does.
    pending_ = false;
    if (db) {
      ++background_runs_;
      if (truncate_wanted) after_truncate(rc, log_pages);
    } else {
      // Without a connection of its own the thread cannot empty the log; the writer's PASSIVE
      // checkpoints are all there is.
      truncate_ = false;
    }
    if (truncate_asked_ && db && !truncate_) {
      // A commit past the bound landed during the round, after what the round could empty.
      truncate_ = true;
      truncate_failures_ = 0;
      retry_at_ = std::chrono::steady_clock::now();
    }
    idle_.notify_all();
  }
}

bool SqliteCheckpointer::empty_log(std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::unique_lock lock(mutex_);
  for (std::size_t failures = 0;; ++failures) {
    // A checkpoint refuses to start beside another one; both of those in this process end without
    // waiting for anybody.
    idle_.wait(lock, [this] { return stopping_ || (!running_ && !writer_running_); });
    if (stopping_) return false;
    running_ = true;
    lock.unlock();
    sqlite3* db = connection();
    int rc = SQLITE_CANTOPEN;
    if (db) rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    lock.lock();
    running_ = false;
    if (rc == SQLITE_OK) {
      // A TRUNCATE round the thread has scheduled has nothing left to do.
      ++truncate_runs_;
      truncate_ = false;
      truncate_failures_ = 0;
    } else if (rc == SQLITE_BUSY) {
      ++truncate_refusals_;
    }
    idle_.notify_all();
    if (pending_ || truncate_) wake_.notify_one();
    if (rc != SQLITE_BUSY) {
      if (rc != SQLITE_OK && db) {
        log::warn(log::kStore, "sqlite truncating checkpoint failed", {{"error", std::string(sqlite3_errstr(rc))}});
      }
      return rc == SQLITE_OK;
    }
    // Readers (or a writer) remain in the log: the next try comes after a pause, holding nothing.
    constexpr std::size_t kPauses = std::size(kEmptyLogPauses);
    const auto pause = kEmptyLogPauses[failures < kPauses ? failures : kPauses - 1];
    if (std::chrono::steady_clock::now() + pause > deadline) return false;
    idle_.wait_for(lock, pause, [this] { return stopping_; });
  }
}

}  // namespace quarn::store
