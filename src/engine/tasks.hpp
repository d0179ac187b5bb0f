// The engine's background work: a small task runner (worker threads, detached and joinable
// tasks, timers), the one-shot shutdown signal, the eviction-sweeper loop and the loggers of the
// two start-up tasks.
//
// Engine operations run on the caller's thread; only background work runs here. A task that
// waits for something (the sweeper between passes) does not hold a worker while it waits: it
// arms a timer and a signal listener and gives the thread back.
//
// Teardown rules, because the last owner can be dropped anywhere:
//  * dropping the TaskRunner stops the workers and joins every one of them except the current
//    thread, which is detached and leaves on its own once its task returns;
//  * in a forked child nothing is touched: the parent's threads do not exist there and any lock
//    may have been copied in the locked state, so the child leaks the runner instead.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/config.hpp"
#include "util/result.hpp"

namespace quarn::engine {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

// ---------------------------------------------------------------------------------------------
// Clocks. Timers are measured on a Clock so that tests can move time by hand.

class Clock {
 public:
  virtual ~Clock() = default;
  // Must not block: it is read under the runner's lock.
  virtual SteadyTime now() const = 0;
  // Calls `on_jump` each time the clock moves other than by real time passing, so that waiters
  // re-read it. The real clock never jumps. Returns an id for unsubscribe.
  virtual std::uint64_t subscribe(std::function<void()> on_jump) {
    (void)on_jump;
    return 0;
  }
  virtual void unsubscribe(std::uint64_t id) { (void)id; }
};

// std::chrono::steady_clock.
std::shared_ptr<Clock> real_clock();

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  ManualClock();
  SteadyTime now() const override;
  void advance(SteadyDuration by);
  std::uint64_t subscribe(std::function<void()> on_jump) override;
  void unsubscribe(std::uint64_t id) override;

 private:
  std::atomic<SteadyDuration::rep> ticks_;
  std::mutex mu_;  // guards subs_; held while the callbacks run so unsubscribe waits for them
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> subs_;
};

// ---------------------------------------------------------------------------------------------
// Shutdown signal: holds at most one pending signal. Raising it while someone waits wakes the
// oldest waiter; raising it while nobody waits leaves one pending signal, which the next wait
// consumes at once. Raising it again while one is pending changes nothing.

class ShutdownSignal {
 public:
  ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // Raises the signal. The woken listener runs on this thread, after the signal's lock is
  // released. Does nothing in a forked child.
  void notify();
  // Consumes a pending signal.
  bool try_take();
  bool pending() const;

  // Waits for the signal without blocking: a pending signal is consumed at once and nothing is
  // registered (nullopt, `on_signal` not called); otherwise `on_signal` is registered to run once,
  // on the raising thread, and its id returned.
  std::optional<std::uint64_t> listen(std::function<void()> on_signal);
  // Withdraws a listener. False when the signal already went to it.
  bool unlisten(std::uint64_t id);

  // Blocks until the signal (consuming it) or until `timeout` of real time passed.
  bool wait_for(std::chrono::nanoseconds timeout);

 private:
  int creator_pid_;
  mutable std::mutex mu_;
  bool pending_ = false;
  std::uint64_t next_id_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners_;  // oldest first
};

// ---------------------------------------------------------------------------------------------
// Task runner.

namespace detail {
struct RunnerCore;
struct TaskState;
}  // namespace detail

// A joinable task. Dropping the handle does not stop the task.
class TaskHandle {
 public:
  TaskHandle() = default;
  // The task ran to its end, or was dropped unrun because the runner shut down.
  bool finished() const;
  // The task ran to its end (an exception that escaped it is logged and counts as the end).
  bool completed() const;
  // Blocks until finished; true when the task completed. Called on one of the runner's own
  // workers, or in a forked child, it never blocks (the task might be queued behind the caller)
  // and reports whether the task had already completed.
  bool wait() const;
  // As wait(), giving up after `timeout` of real time.
  bool wait_for(std::chrono::nanoseconds timeout) const;

 private:
  friend class RunnerHandle;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// A scheduled timer callback.
class TimerHandle {
 public:
  TimerHandle() = default;
  // True when the callback was withdrawn before it was handed to a worker.
  bool cancel() const;

 private:
  friend class RunnerHandle;
  TimerHandle(std::weak_ptr<detail::RunnerCore> core, SteadyTime deadline, std::uint64_t id)
      : core_(std::move(core)), deadline_(deadline), id_(id) {}
  std::weak_ptr<detail::RunnerCore> core_;
  SteadyTime deadline_{};
  std::uint64_t id_ = 0;
};

// A non-owning reference to a runner: tasks keep one of these, never the runner itself, so
// background work never keeps the runtime alive. Every operation fails once the runner is shut
// down, and in a forked child.
class RunnerHandle {
 public:
  RunnerHandle() = default;

  // Queues `fn`; nobody waits for it. False when the runner is gone.
  bool spawn_detached(std::function<void()> fn) const;
  // Queues `fn` and returns its handle; nothing when the runner is gone.
  std::optional<TaskHandle> spawn(std::function<void()> fn) const;
  // Runs `fn` on a worker once `delay` has passed on the runner's clock. Timers that fall due
  // together are handed to the workers in deadline order, then in the order they were set.
  std::optional<TimerHandle> schedule_after(SteadyDuration delay, std::function<void()> fn) const;

  bool alive() const;
  SteadyTime now() const;

 private:
  friend class TaskRunner;
  explicit RunnerHandle(std::weak_ptr<detail::RunnerCore> core) : core_(std::move(core)) {}
  std::weak_ptr<detail::RunnerCore> core_;
};

class TaskRunner {
 public:
  struct Options {
    std::size_t worker_threads = 4;
    // Runs first on every worker thread. The binding marks the thread here so that a worker can
    // never block on an engine call (EngineCallScope::mark_worker_thread).
    std::function<void()> on_worker_start;
    // The clock timers are measured on; the real steady clock when null.
    std::shared_ptr<Clock> clock;
  };

  explicit TaskRunner(Options options);
  TaskRunner() : TaskRunner(Options{}) {}
  // Shuts the runner down: queued tasks and pending timers are dropped, tasks already running
  // finish, every worker but the current thread is joined. In a forked child: nothing at all.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  RunnerHandle handle() const { return RunnerHandle(core_); }
  bool spawn_detached(std::function<void()> fn) const { return handle().spawn_detached(std::move(fn)); }
  std::optional<TaskHandle> spawn(std::function<void()> fn) const { return handle().spawn(std::move(fn)); }
  std::optional<TimerHandle> schedule_after(SteadyDuration delay, std::function<void()> fn) const {
    return handle().schedule_after(delay, std::move(fn));
  }

  std::size_t worker_count() const;
  std::size_t pending_timer_count() const;
  // True on one of this runner's worker threads.
  bool on_worker_thread() const;

 private:
  std::shared_ptr<detail::RunnerCore> core_;
};

// Process exit: shuts every runner of the process down as its destructor would (queued work
// dropped, running tasks finish, workers joined), while the libraries the tasks use are still
// initialised. From then on background_work_stopped() is true, so long tasks that poll it end at
// their next step. Engine calls on the caller's thread keep working.
void stop_all_background_work();
bool background_work_stopped();

// ---------------------------------------------------------------------------------------------
// Eviction sweeper.

// What one eviction pass reports (the pass itself belongs to the replication subsystem).
struct EvictionPassReport {
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  std::uint64_t rows_evicted = 0;
  std::uint64_t withdraws_emitted = 0;
  std::uint64_t withdraws_failed = 0;
};

// One eviction pass over the sweeper's context; the error is the failure's display text. The
// caller binds the backend and the signers; the configuration is the one the sweeper started with.
using EvictionPass = std::function<Result<EvictionPassReport, std::string>(const ReplicationConfig& config)>;

namespace detail {
struct PeriodicLoop;
}

// The handle of a running periodic loop (the eviction sweeper, the disk-pressure poller). Dropping
// it stops the loop like stop() does, so a loop can never outlive the engine that owned it.
class BackgroundLoop {
 public:
  BackgroundLoop(BackgroundLoop&&) noexcept = default;
  BackgroundLoop& operator=(BackgroundLoop&& other) noexcept;
  ~BackgroundLoop();

  // Raises the loop's shutdown signal and returns at once: a tick in progress finishes, then the
  // loop ends without another tick. Does nothing in a forked child.
  void stop();
  // The loop logged its shutdown and ended (or its runner is gone).
  bool ended() const;
  // Blocks until ended() or until `timeout` of real time passed.
  bool wait_ended_for(std::chrono::nanoseconds timeout) const;
  // The loop's own signal; each loop gets a fresh one.
  ShutdownSignal& signal() const;

 private:
  friend std::optional<BackgroundLoop> spawn_periodic_loop(const RunnerHandle&, SteadyDuration, std::function<void()>,
                                                           std::function<void()>, bool);
  explicit BackgroundLoop(std::shared_ptr<detail::PeriodicLoop> loop) : loop_(std::move(loop)) {}
  std::shared_ptr<detail::PeriodicLoop> loop_;
};

// Runs `tick` every `period` until stopped: each wait is for whichever comes first, the period
// or the stop signal, so ticks of one loop never overlap. The first tick runs one period after the
// start, or at once on a worker when `tick_at_start`. `log_shutdown` runs when the stop signal
// ends the loop. An exception escaping a tick is logged and the loop goes on. Nothing when the
// runner is gone.
std::optional<BackgroundLoop> spawn_periodic_loop(const RunnerHandle& runner, SteadyDuration period,
                                                  std::function<void()> tick, std::function<void()> log_shutdown,
                                                  bool tick_at_start = false);

// The eviction sweeper is a periodic loop of eviction passes.
using EvictionSweeper = BackgroundLoop;

// The sweeper's period: the configured interval, at least one second.
std::chrono::seconds sweeper_period(const ReplicationConfig& config);

// Starts the loop: the first pass one period from now, each next one a period after the previous
// pass ended. Nothing when the budget is unbounded. `config` is copied: later changes to the
// engine's configuration reach only a sweeper started after them.
std::optional<EvictionSweeper> spawn_eviction_sweeper(const RunnerHandle& runner, const ReplicationConfig& config,
                                                      EvictionPass pass);

// The sweeper's log event for one pass outcome (nothing for a pass that changed nothing).
void log_sweeper_cycle(const Result<EvictionPassReport, std::string>& outcome);

// ---------------------------------------------------------------------------------------------
// Start-up tasks. The work belongs to other subsystems; these run it detached and log its end
// on the binding layer's target.

struct StartupPqcSweepSummary {
  std::uint64_t scanned = 0;
  std::uint64_t signed_rows = 0;
  std::uint64_t failed = 0;
  std::uint64_t keys_signed = 0;
  std::uint64_t attestations_signed = 0;
  std::uint64_t revocations_signed = 0;
};
void log_startup_pqc_sweep(const StartupPqcSweepSummary& summary);
bool spawn_startup_pqc_sweep(const RunnerHandle& runner, std::function<StartupPqcSweepSummary()> sweep);

struct AuditChainBreak {
  std::string tenant_id;
  std::uint64_t at_sequence = 0;
  std::string reason;
};
struct AuditChainsReport {
  std::uint64_t tenants = 0;
  std::uint64_t entries_walked = 0;
  bool all_sound = true;
  std::vector<AuditChainBreak> breaks;
};
// The error is the verification failure's display text.
void log_boot_audit_self_check(const Result<AuditChainsReport, std::string>& outcome);
bool spawn_boot_audit_self_check(const RunnerHandle& runner,
                                 std::function<Result<AuditChainsReport, std::string>()> verify_all_chains);

}  // namespace quarn::engine
