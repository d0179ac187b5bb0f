// SqliteCheckpointer: moves WAL checkpoints off the committing call.
//
// SQLite's automatic checkpoint runs inside the COMMIT that crosses its threshold, so that one
// caller pays for copying the whole log back into the database file. Installed on a WAL-mode file
// connection (install() replaces the connection's automatic checkpoint through its WAL hook), this
// object instead, past `background_pages` pages in the log, wakes a thread of its own that runs a
// PASSIVE checkpoint on a second connection to the same file. The writer only signals a condition
// variable; it never waits for the checkpoint, and a PASSIVE checkpoint never waits for the writer
// (it copies what it can and leaves the rest for the next round).
//
// The log stays bounded when the thread cannot keep up: past `writer_pages` pages the committing
// call waits for a round of the thread's in progress, then runs the PASSIVE checkpoint itself, as
// SQLite's own automatic checkpoint would.
//
// PASSIVE checkpoints alone do not bound the log when readers overlap without pause (another
// process's engine, a long read): SQLite restarts the log only at a write that finds every frame
// copied back and no reader left in the log, and never shrinks the file. So past `truncate_pages`
// pages the thread's rounds are TRUNCATE checkpoints. Its connection has no busy handler, so such
// a round never waits for a reader or a writer (it copies what it can, as a PASSIVE one would);
// while readers keep it from emptying the log, the thread tries again after kTruncateRetryPauses,
// without any commit asking, until the log is empty or has been restarted by some writer. An idle
// database thus ends with an empty log however large it grew.
// Durability is unchanged: the second connection uses the writer's `synchronous` level, and the
// log is restarted by the writer exactly as before (at the first write after a complete checkpoint).
//
// A caller that has just written the whole database into the log (a VACUUM) empties it before it
// returns with empty_log(): TRUNCATE checkpoints on the same second connection, tried again after
// short pauses while readers remain in the log, for a bounded time. Each try takes the write lock
// only for itself (no busy handler), never across a pause, so writers in this process and others
// go on meanwhile. Without it, readers of other processes that overlap without pause keep the
// thread's retries from ever emptying the log, and each vacuum adds a copy of the database to it.
//
// The thread starts with the first request; the second connection opens with the first round
// that needs it (the thread's or empty_log()'s). stop() (also run by the destructor) ends both,
// waiting for a checkpoint in progress to finish; empty_log() does nothing from then on. The owner
// removes the hook (uninstall()) from the writer's connection before stopping this object, and
// never stops or destroys it in a forked child (the thread is not in that process).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <sqlite3.h>

namespace quarn::store {

class SqliteCheckpointer {
 public:
  struct Options {
    int background_pages = 1000;  // SQLite's own automatic checkpoint threshold
    int writer_pages = 8000;      // the committing call checkpoints itself from here
    int truncate_pages = 8000;    // the thread's rounds empty the log (TRUNCATE) from here
    int synchronous = 1;          // the writer's `PRAGMA synchronous` level (NORMAL)
    // The thread connection's `PRAGMA journal_size_limit`, in bytes (-1: none), as the writer's.
    std::int64_t journal_size_limit = -1;
  };

  // The pauses before the thread tries again a TRUNCATE round that readers or a writer kept from
  // emptying the log; the last one repeats.
  static constexpr std::chrono::milliseconds kTruncateRetryPauses[] = {
      std::chrono::milliseconds(10), std::chrono::milliseconds(50), std::chrono::milliseconds(250),
      std::chrono::milliseconds(1000)};

  // The pauses between the tries of empty_log(); the last one repeats.
  static constexpr std::chrono::milliseconds kEmptyLogPauses[] = {
      std::chrono::milliseconds(1),  std::chrono::milliseconds(2),  std::chrono::milliseconds(5),
      std::chrono::milliseconds(10), std::chrono::milliseconds(20), std::chrono::milliseconds(50)};

  // `file_name` and `uri` name the database file as the writer opened it.
  SqliteCheckpointer(std::string file_name, bool uri, Options options);
  ~SqliteCheckpointer();
  SqliteCheckpointer(const SqliteCheckpointer&) = delete;
  SqliteCheckpointer& operator=(const SqliteCheckpointer&) = delete;

  // Makes this object the WAL hook of `writer` (replacing its automatic checkpoint) / removes it.
  // Called with the writer's connection held.
  void install(sqlite3* writer);
  static void uninstall(sqlite3* writer);

  // Empties the log with TRUNCATE checkpoints, tried until one succeeds or `budget` has passed (the
  // pauses above between them); true when the log was emptied. A round of the thread's, or the
  // writer's own checkpoint, in progress is waited for first. Called without the writer's
  // connection held (a reader there would keep the log from emptying).
  bool empty_log(std::chrono::milliseconds budget);

  // Ends the thread and closes the second connection, after a checkpoint in progress; a second
  // call does nothing.
  void stop();

  // Counters, for tests and benchmarks.
  std::uint64_t background_runs() const;
  std::uint64_t writer_runs() const;
  // TRUNCATE rounds that emptied the log / that readers or a writer kept from it.
  std::uint64_t truncate_runs() const;
  std::uint64_t truncate_refusals() const;

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int pages);
  void request(bool truncate);
  void checkpoint_in_writer(sqlite3* db, const char* schema);
  void run();
  // Books the outcome of a TRUNCATE round (mutex_ held): done, or the time of the next try.
  void after_truncate(int rc, int log_pages);
  // The second connection, opened at the first call; nullptr when it cannot open. Only the holder
  // of the round (running_ set by it) calls it.
  sqlite3* connection();

  const std::string file_name_;
  const bool uri_;
  const Options options_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;  // the thread: a round is asked for, or the end
  std::condition_variable idle_;  // the writer: the thread's round is over
  bool pending_ = false;
  bool truncate_ = false;        // the log is past truncate_pages: rounds are TRUNCATE, retried
  bool truncate_asked_ = false;  // a commit past truncate_pages since the current round began
  std::size_t truncate_failures_ = 0;
  std::chrono::steady_clock::time_point retry_at_;
  bool running_ = false;         // the thread, or empty_log(), is checkpointing on db_
  bool writer_running_ = false;  // the writer is checkpointing
  bool stopping_ = false;
  bool stopped_ = false;
  sqlite3* db_ = nullptr;  // the second connection; used only by the holder of running_
  bool db_opened_ = false;  // its open was tried
  std::uint64_t background_runs_ = 0;
  std::uint64_t writer_runs_ = 0;
  std::uint64_t truncate_runs_ = 0;
  std::uint64_t truncate_refusals_ = 0;
  std::thread thread_;
};

}  // namespace quarn::store
