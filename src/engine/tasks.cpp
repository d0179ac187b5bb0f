#include "engine/tasks.hpp"

#include <pthread.h>
#include <unistd.h>

#include <deque>
#include <exception>
#include <thread>
#include <utility>

#include "util/log.hpp"

namespace quarn::engine {
namespace detail {

// What the runner's workers share. The workers own it together with the TaskRunner, so a worker
// that outlives the TaskRunner (the one that dropped it) still has a lock and a queue to look at.
struct RunnerCore {
  int creator_pid = 0;
  std::shared_ptr<Clock> clock;
  std::function<void()> on_worker_start;
  std::size_t worker_count = 0;
  std::uint64_t clock_subscription = 0;

  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;                                          // guarded by mu
  std::map<std::pair<SteadyTime, std::uint64_t>, std::function<void()>> timers;  // guarded by mu
  std::uint64_t next_timer_id = 1;                                                  // guarded by mu
  std::vector<std::thread> threads;                                                 // guarded by mu
};

struct TaskState {
  enum Status : int { Pending, Completed, Dropped };
  int creator_pid = 0;
  const RunnerCore* core = nullptr;
  // Read without the lock too: a forked child must be able to look without locking.
  std::atomic<int> status{Pending};
  std::mutex mu;
  std::condition_variable cv;

  void finish(Status s) {
    {
      std::lock_guard<std::mutex> lock(mu);
      status.store(s, std::memory_order_release);
    }
    cv.notify_all();
  }
};

}  // namespace detail

namespace {

using detail::RunnerCore;
using detail::TaskState;

thread_local const RunnerCore* t_worker_core = nullptr;

bool in_process(int creator_pid) { return ::getpid() == creator_pid; }

void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::error(log::kEngine, "background task ended by an exception", {log::Field("error", e.what())});
  } catch (...) {
    log::error(log::kEngine, "background task ended by an exception", {log::Field("error", "(unknown exception)")});
  }
}

// Real waits are cut into pieces no longer than this, so that a far deadline (a 64-bit poll
// interval) never overflows the wait's own arithmetic.
constexpr SteadyDuration kLongestWait = std::chrono::hours(1);

void worker_main(std::shared_ptr<RunnerCore> core) {
  t_worker_core = core.get();
  ::pthread_setname_np(::pthread_self(), "quarn-worker");
  if (core->on_worker_start) run_guarded(core->on_worker_start);

  std::unique_lock<std::mutex> lock(core->mu);
  while (!core->stopping.load(std::memory_order_acquire)) {
    const SteadyTime now = core->clock->now();
    while (!core->timers.empty() && core->timers.begin()->first.first <= now) {
      auto node = core->timers.extract(core->timers.begin());
      core->queue.push_back(std::move(node.mapped()));
    }
    if (!core->queue.empty()) {
      std::function<void()> fn = std::move(core->queue.front());
      core->queue.pop_front();
      if (!core->queue.empty()) core->cv.notify_one();
      lock.unlock();
      run_guarded(fn);
      // The closure's captures may own anything, the runner included: release them unlocked.
      fn = nullptr;
      lock.lock();
      continue;
    }
    if (core->timers.empty()) {
      core->cv.wait(lock);
    } else {
      const SteadyDuration until = core->timers.begin()->first.first - now;
      core->cv.wait_for(lock, std::min(until, kLongestWait));
    }
  }
}

// A joinable task's body: it tells its handle when it ran, or that it was dropped unrun.
struct Job {
  std::function<void()> fn;
  std::shared_ptr<TaskState> state;
  bool ran = false;

  ~Job() {
    if (!ran) state->finish(TaskState::Dropped);
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Clocks.

namespace {
class RealClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

std::shared_ptr<Clock> real_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

// Starts well after the epoch so that a test can step back from "now" without going negative.
ManualClock::ManualClock() : ticks_(std::chrono::duration_cast<SteadyDuration>(std::chrono::hours(24)).count()) {}

SteadyTime ManualClock::now() const { return SteadyTime(SteadyDuration(ticks_.load(std::memory_order_acquire))); }

void ManualClock::advance(SteadyDuration by) {
  ticks_.fetch_add(by.count(), std::memory_order_acq_rel);
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, fn] : subs_) fn();
}

std::uint64_t ManualClock::subscribe(std::function<void()> on_jump) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::uint64_t id = next_id_++;
  subs_.emplace(id, std::move(on_jump));
  return id;
}

void ManualClock::unsubscribe(std::uint64_t id) {
  std::function<void()> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = subs_.find(id);
    if (it == subs_.end()) return;
    gone = std::move(it->second);
    subs_.erase(it);
  }
}

// ---------------------------------------------------------------------------------------------
// Shutdown signal.

ShutdownSignal::ShutdownSignal() : creator_pid_(::getpid()) {}

void ShutdownSignal::notify() {
  if (!in_process(creator_pid_)) return;
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (listeners_.empty()) {
      pending_ = true;
      return;
    }
    listener = std::move(listeners_.front().second);
    listeners_.erase(listeners_.begin());
  }
  run_guarded(listener);
}

bool ShutdownSignal::try_take() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(pending_, false);
}

bool ShutdownSignal::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_;
}

std::optional<std::uint64_t> ShutdownSignal::listen(std::function<void()> on_signal) {
  std::lock_guard<std::mutex> lock(mu_);
  if (std::exchange(pending_, false)) return std::nullopt;
  const std::uint64_t id = next_id_++;
  listeners_.emplace_back(id, std::move(on_signal));
  return id;
}

bool ShutdownSignal::unlisten(std::uint64_t id) {
  std::function<void()> gone;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->first == id) {
      gone = std::move(it->second);
      listeners_.erase(it);
      return true;
    }
  }
  return false;
}

bool ShutdownSignal::wait_for(std::chrono::nanoseconds timeout) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  auto waiter = std::make_shared<Waiter>();
  auto id = listen([waiter] {
    {
      std::lock_guard<std::mutex> lock(waiter->mu);
      waiter->fired = true;
    }
    waiter->cv.notify_all();
  });
  if (!id) return true;
  std::unique_lock<std::mutex> lock(waiter->mu);
  if (waiter->cv.wait_for(lock, timeout, [&] { return waiter->fired; })) return true;
  lock.unlock();
  if (unlisten(*id)) return false;
  // The signal reached the listener while the wait was giving up: it was consumed, so report it.
  lock.lock();
  waiter->cv.wait(lock, [&] { return waiter->fired; });
  return true;
}

// ---------------------------------------------------------------------------------------------
// Handles.

bool TaskHandle::finished() const { return state_ && state_->status.load(std::memory_order_acquire) != TaskState::Pending; }

bool TaskHandle::completed() const {
  return state_ && state_->status.load(std::memory_order_acquire) == TaskState::Completed;
}

bool TaskHandle::wait() const {
  if (!state_) return false;
  if (!in_process(state_->creator_pid) || t_worker_core == state_->core) return completed();
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->status.load(std::memory_order_acquire) != TaskState::Pending; });
  return state_->status.load(std::memory_order_acquire) == TaskState::Completed;
}

bool TaskHandle::wait_for(std::chrono::nanoseconds timeout) const {
  if (!state_) return false;
  if (!in_process(state_->creator_pid) || t_worker_core == state_->core) return completed();
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait_for(lock, timeout,
                      [&] { return state_->status.load(std::memory_order_acquire) != TaskState::Pending; });
  return state_->status.load(std::memory_order_acquire) == TaskState::Completed;
}

bool TimerHandle::cancel() const {
  auto core = core_.lock();
  if (!core || !in_process(core->creator_pid)) return false;
  std::function<void()> gone;
  {
    std::lock_guard<std::mutex> lock(core->mu);
    auto it = core->timers.find({deadline_, id_});
    if (it == core->timers.end()) return false;
    gone = std::move(it->second);
    core->timers.erase(it);
  }
  return true;
}

bool RunnerHandle::spawn_detached(std::function<void()> fn) const {
  auto core = core_.lock();
  if (!core || !in_process(core->creator_pid)) return false;
  {
    std::lock_guard<std::mutex> lock(core->mu);
    if (core->stopping.load(std::memory_order_acquire)) return false;
    core->queue.push_back(std::move(fn));
  }
  core->cv.notify_one();
  return true;
}

std::optional<TaskHandle> RunnerHandle::spawn(std::function<void()> fn) const {
  auto core = core_.lock();
  if (!core) return std::nullopt;
  auto state = std::make_shared<TaskState>();
  state->creator_pid = core->creator_pid;
  state->core = core.get();
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  job->state = state;
  const bool queued = spawn_detached([job] {
    job->ran = true;
    run_guarded(job->fn);
    job->state->finish(TaskState::Completed);
  });
  if (!queued) return std::nullopt;
  return TaskHandle(std::move(state));
}

std::optional<TimerHandle> RunnerHandle::schedule_after(SteadyDuration delay, std::function<void()> fn) const {
  auto core = core_.lock();
  if (!core || !in_process(core->creator_pid)) return std::nullopt;
  const SteadyTime now = core->clock->now();
  if (delay < SteadyDuration::zero()) delay = SteadyDuration::zero();
  const SteadyTime deadline = delay > SteadyTime::max() - now ? SteadyTime::max() : now + delay;
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(core->mu);
    if (core->stopping.load(std::memory_order_acquire)) return std::nullopt;
    id = core->next_timer_id++;
    core->timers.emplace(std::make_pair(deadline, id), std::move(fn));
  }
  core->cv.notify_one();
  return TimerHandle(core_, deadline, id);
}

bool RunnerHandle::alive() const {
  auto core = core_.lock();
  return core && !core->stopping.load(std::memory_order_acquire);
}

SteadyTime RunnerHandle::now() const {
  auto core = core_.lock();
  return core ? core->clock->now() : std::chrono::steady_clock::now();
}

// ---------------------------------------------------------------------------------------------
// Runner.

namespace {

// Every runner of the process, so that process exit can stop them all (the vector is never
// destroyed: runners may be dropped during static destruction).
std::mutex g_runners_mu;
std::vector<std::weak_ptr<RunnerCore>>& live_runners() {
  static auto* runners = new std::vector<std::weak_ptr<RunnerCore>>();
  return *runners;
}
std::atomic<bool> g_stopping_all{false};

// Queued tasks and pending timers are dropped, running tasks finish, and every worker but the
// current thread is joined. A second call finds nothing left to do.
void shut_down(RunnerCore& core) {
  core.clock->unsubscribe(core.clock_subscription);
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> queue;
  std::map<std::pair<SteadyTime, std::uint64_t>, std::function<void()>> timers;
  {
    std::lock_guard<std::mutex> lock(core.mu);
    core.stopping.store(true, std::memory_order_release);
    threads.swap(core.threads);
    queue.swap(core.queue);
    timers.swap(core.timers);
  }
  core.cv.notify_all();
  // Dropping unrun work releases its captures (joinable handles learn they were dropped).
  queue.clear();
  timers.clear();
  const auto self = std::this_thread::get_id();
  for (auto& t : threads) {
    if (t.get_id() == self) {
      t.detach();  // the last owner was dropped by a task: this worker leaves once the task returns
    } else {
      t.join();
    }
  }
}

}  // namespace

TaskRunner::TaskRunner(Options options) : core_(std::make_shared<RunnerCore>()) {
  core_->creator_pid = ::getpid();
  core_->clock = options.clock ? std::move(options.clock) : real_clock();
  core_->on_worker_start = std::move(options.on_worker_start);
  core_->worker_count = std::max<std::size_t>(options.worker_threads, 1);
  core_->clock_subscription = core_->clock->subscribe([weak = std::weak_ptr<RunnerCore>(core_)] {
    if (auto core = weak.lock()) {
      // Taking the lock orders this wake-up after a worker's read of the clock, so a worker
      // that just found its timer not yet due cannot miss it.
      { std::lock_guard<std::mutex> lock(core->mu); }
      core->cv.notify_all();
    }
  });
  std::vector<std::thread> threads;
  threads.reserve(core_->worker_count);
  try {
    for (std::size_t i = 0; i < core_->worker_count; ++i) threads.emplace_back(worker_main, core_);
  } catch (...) {
    // Not a single joinable thread may outlive a failed construction.
    core_->clock->unsubscribe(core_->clock_subscription);
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      core_->stopping.store(true, std::memory_order_release);
    }
    core_->cv.notify_all();
    for (auto& t : threads) t.join();
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->threads = std::move(threads);
  }
  std::lock_guard<std::mutex> lock(g_runners_mu);
  auto& runners = live_runners();
  std::erase_if(runners, [](const std::weak_ptr<RunnerCore>& w) { return w.expired(); });
  runners.push_back(core_);
}

TaskRunner::~TaskRunner() {
  if (!core_) return;
  if (!in_process(core_->creator_pid)) {
    // A forked child: the workers are not ours and the lock may be held by a thread that does
    // not exist here. Leak everything.
    new std::shared_ptr<RunnerCore>(std::move(core_));
    return;
  }
  shut_down(*core_);
}

void stop_all_background_work() {
  g_stopping_all.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<RunnerCore>> cores;
  {
    std::lock_guard<std::mutex> lock(g_runners_mu);
    for (auto& weak : live_runners())
      if (auto core = weak.lock()) cores.push_back(std::move(core));
    live_runners().clear();
  }
  for (auto& core : cores)
    if (in_process(core->creator_pid)) shut_down(*core);
}

bool background_work_stopped() { return g_stopping_all.load(std::memory_order_acquire); }

std::size_t TaskRunner::worker_count() const { return core_->worker_count; }

std::size_t TaskRunner::pending_timer_count() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->timers.size();
}

bool TaskRunner::on_worker_thread() const { return t_worker_core == core_.get(); }

// ---------------------------------------------------------------------------------------------
// Periodic loops (the eviction sweeper, the disk-pressure poller).

namespace detail {

// One periodic loop. Between ticks it holds no thread: a timer and a listener on its signal
// wait for it, and whichever is taken first withdraws the other under the signal's lock, so a
// signal raised while a tick runs stays pending for the next wait.
struct PeriodicLoop : std::enable_shared_from_this<PeriodicLoop> {
  RunnerHandle runner;
  std::function<void()> tick;
  std::function<void()> log_shutdown;
  SteadyDuration period{};
  int creator_pid = 0;
  ShutdownSignal signal;

  std::mutex mu;
  std::condition_variable ended_cv;
  bool signalled = false;               // guarded by mu
  bool ended = false;                   // guarded by mu
  std::optional<std::uint64_t> listener;  // guarded by mu
  std::optional<TimerHandle> timer;       // guarded by mu

  void arm();
  void on_timer();
  void on_signal();
  void run_tick();
  void finish(bool log_shutdown);
};

void PeriodicLoop::arm() {
  auto id = signal.listen([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->on_signal();
  });
  if (!id) {
    // A signal raised during the last tick was held for this wait.
    {
      std::lock_guard<std::mutex> lock(mu);
      signalled = true;
    }
    finish(true);
    return;
  }
  std::unique_lock<std::mutex> lock(mu);
  if (signalled) return;  // raised in between; on_signal ends the loop
  listener = *id;
  auto t = runner.schedule_after(period, [self = shared_from_this()] { self->on_timer(); });
  if (!t) {
    // The runner is shutting down: the loop ends with it, without an event.
    listener.reset();
    lock.unlock();
    signal.unlisten(*id);
    finish(false);
    return;
  }
  timer = std::move(*t);
}

void PeriodicLoop::run_tick() {
  try {
    if (tick) tick();
  } catch (const std::exception& e) {
    log::error(log::kEngine, "background loop tick raised", {log::Field("error", std::string(e.what()))});
  } catch (...) {
    log::error(log::kEngine, "background loop tick raised", {log::Field("error", std::string("(unknown exception)"))});
  }
}

void PeriodicLoop::on_timer() {
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (signalled || !listener) return;
    id = *listener;
    listener.reset();
    timer.reset();
  }
  if (!signal.unlisten(id)) return;  // the signal was taken first; its listener ends the loop
  run_tick();
  arm();
}

void PeriodicLoop::on_signal() {
  std::optional<TimerHandle> t;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (signalled) return;
    signalled = true;
    t = std::move(timer);
    timer.reset();
    listener.reset();
  }
  if (t) t->cancel();
  // The shutdown event is logged on a worker, never on the thread that raised the signal.
  if (!runner.spawn_detached([self = shared_from_this()] { self->finish(true); })) finish(false);
}

void PeriodicLoop::finish(bool log_it) {
  if (log_it && log_shutdown) log_shutdown();
  {
    std::lock_guard<std::mutex> lock(mu);
    ended = true;
  }
  ended_cv.notify_all();
}

}  // namespace detail

BackgroundLoop& BackgroundLoop::operator=(BackgroundLoop&& other) noexcept {
  if (this != &other) {
    stop();
    loop_ = std::move(other.loop_);
  }
  return *this;
}

BackgroundLoop::~BackgroundLoop() { stop(); }

void BackgroundLoop::stop() {
  if (!loop_ || !in_process(loop_->creator_pid)) return;
  loop_->signal.notify();
}

bool BackgroundLoop::ended() const {
  if (!loop_) return true;
  std::lock_guard<std::mutex> lock(loop_->mu);
  return loop_->ended || !loop_->runner.alive();
}

bool BackgroundLoop::wait_ended_for(std::chrono::nanoseconds timeout) const {
  if (!loop_) return true;
  std::unique_lock<std::mutex> lock(loop_->mu);
  return loop_->ended_cv.wait_for(lock, timeout, [&] { return loop_->ended; });
}

ShutdownSignal& BackgroundLoop::signal() const { return loop_->signal; }

std::optional<BackgroundLoop> spawn_periodic_loop(const RunnerHandle& runner, SteadyDuration period,
                                                  std::function<void()> tick, std::function<void()> log_shutdown,
                                                  bool tick_at_start) {
  auto loop = std::make_shared<detail::PeriodicLoop>();
  loop->runner = runner;
  loop->tick = std::move(tick);
  loop->log_shutdown = std::move(log_shutdown);
  loop->period = period;
  loop->creator_pid = ::getpid();
  if (tick_at_start) {
    if (!runner.spawn_detached([loop] {
          loop->run_tick();
          loop->arm();
        })) {
      return std::nullopt;
    }
  } else {
    loop->arm();
  }
  return BackgroundLoop(std::move(loop));
}

// ---------------------------------------------------------------------------------------------
// Eviction sweeper.

std::chrono::seconds sweeper_period(const ReplicationConfig& config) {
  return std::max(config.sweep_interval, std::chrono::seconds(1));
}

std::optional<EvictionSweeper> spawn_eviction_sweeper(const RunnerHandle& runner, const ReplicationConfig& config,
                                                      EvictionPass pass) {
  if (config.unbounded()) return std::nullopt;
  auto tick = [config, pass = std::move(pass)] {
    Result<EvictionPassReport, std::string> outcome = fail(std::string());
    try {
      outcome = pass ? pass(config) : Result<EvictionPassReport, std::string>(EvictionPassReport{});
    } catch (const std::exception& e) {
      outcome = fail(std::string(e.what()));
    } catch (...) {
      outcome = fail(std::string("(unknown exception)"));
    }
    log_sweeper_cycle(outcome);
  };
  return spawn_periodic_loop(runner, sweeper_period(config), std::move(tick), [] {
    log::info(log::kEngine, "quarn-persist v3.4.0 sweeper: shutdown signal received");
  });
}

void log_sweeper_cycle(const Result<EvictionPassReport, std::string>& outcome) {
  if (!outcome) {
    log::warn(log::kEngine, "quarn-persist v3.4.0 sweeper cycle failed", {log::Field("error", outcome.error())});
    return;
  }
  const EvictionPassReport& r = *outcome;
  if (r.rows_evicted == 0 && r.withdraws_emitted == 0 && r.bytes_before == r.bytes_after) return;
  const std::uint64_t freed = r.bytes_before > r.bytes_after ? r.bytes_before - r.bytes_after : 0;
  log::info(log::kEngine, "quarn-persist v3.4.0 sweeper cycle",
            {log::Field("rows_evicted", r.rows_evicted), log::Field("bytes_freed", freed),
             log::Field("withdraws_emitted", r.withdraws_emitted), log::Field("withdraws_failed", r.withdraws_failed)});
}

// ---------------------------------------------------------------------------------------------
// Start-up tasks.

void log_startup_pqc_sweep(const StartupPqcSweepSummary& s) {
  log::info(log::kBinding, "quarn-persist v0.3.2: cold-path PQC sweep on init complete",
            {log::Field("scanned", s.scanned), log::Field("signed", s.signed_rows), log::Field("failed", s.failed),
             log::Field("keys_signed", s.keys_signed), log::Field("attestations_signed", s.attestations_signed),
             log::Field("revocations_signed", s.revocations_signed)});
}

bool spawn_startup_pqc_sweep(const RunnerHandle& runner, std::function<StartupPqcSweepSummary()> sweep) {
  return runner.spawn_detached([sweep = std::move(sweep)] { log_startup_pqc_sweep(sweep()); });
}

void log_boot_audit_self_check(const Result<AuditChainsReport, std::string>& outcome) {
  if (!outcome) {
    log::warn(log::kBinding, "quarn-persist: boot audit self-check failed", {log::Field("error", outcome.error())});
    return;
  }
  const AuditChainsReport& r = *outcome;
  if (r.all_sound) {
    log::info(log::kBinding, "quarn-persist: boot audit self-check passed",
              {log::Field("tenants", r.tenants), log::Field("entries_walked", r.entries_walked)});
    return;
  }
  log::warn(log::kBinding, "quarn-persist: boot audit self-check found chain breaks",
            {log::Field("tenants", r.tenants), log::Field("breaks", static_cast<std::uint64_t>(r.breaks.size()))});
  for (const auto& b : r.breaks) {
    log::warn(log::kBinding, "quarn-persist: audit chain break",
              {log::Field("tenant_id", b.tenant_id), log::Field("at_sequence", b.at_sequence),
               log::Field("reason", b.reason)});
  }
}

bool spawn_boot_audit_self_check(const RunnerHandle& runner,
                                 std::function<Result<AuditChainsReport, std::string>()> verify_all_chains) {
  return runner.spawn_detached(
      [verify = std::move(verify_all_chains)] { log_boot_audit_self_check(verify()); });
}

}  // namespace quarn::engine
