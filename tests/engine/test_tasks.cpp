// Background work: the task runner, timers, the shutdown signal, the eviction-sweeper loop and the
// start-up task loggers.
//
// Time is moved by hand (ManualClock). Where a test must see another thread act, it waits for
// the effect with a generous bound that only turns a hang into a failure; nothing asserts on
// how long anything took.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/tasks.hpp"
#include "util/log.hpp"

namespace quarn::engine {
namespace {

using namespace std::chrono_literals;

// Waits until `pred` holds; false if it never did within the bound.
template <class P>
bool eventually(P pred, std::chrono::seconds bound = 30s) {
  // Measured on the real steady clock, so the bound also holds in tests that move the runner's
  // time by hand.
  const auto give_up = std::chrono::steady_clock::now() + bound;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // bound of zero.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A door that stays shut until opened.
class Gate {
 public:
  void open() {
    {
      // The flag changes under the mutex, so a thread in pass() cannot check it, miss the
      // notification and then sleep for good.
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    // Wakes all waiters, since the gate stays open once opened. It is done after unlocking, so
    // they do not wake only to block on the mutex.
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers both a spurious wake-up and a gate that was opened before the caller
    // arrived.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::size_t count_events(const log::ScopedCapture& cap, std::string_view message) {
  std::size_t n = 0;
  // Adds 1 for a match and 0 otherwise. The whole message is compared, so counting kCycle does not
  // count kCycleFailed, which begins with the same text.
  for (const auto& e : cap.events()) n += e.message == message;
  return n;
}

// The clock is shared: the test keeps its pointer to advance the time that the runner reads. One
// worker is the default, so that tasks run one at a time.
TaskRunner::Options manual(const std::shared_ptr<ManualClock>& clock, std::size_t workers = 1) {
  TaskRunner::Options o;
  o.worker_threads = workers;
  o.clock = clock;
  return o;
}

// ---------------------------------------------------------------------------------------------
// Runner

TEST(TaskRunner, RunsDetachedAndJoinableTasks) {
  TaskRunner runner;
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(runner.spawn_detached([&] { ran.fetch_add(1); }));
  auto joinable = runner.spawn([&] { ran.fetch_add(1000); });
  ASSERT_TRUE(joinable.has_value());
  EXPECT_TRUE(joinable->wait());
  EXPECT_TRUE(joinable->completed());
  // The joinable task can end while detached ones still run on other workers, so the total is
  // waited for: 100 times 1 plus 1000.
  EXPECT_TRUE(eventually([&] { return ran.load() == 1100; }));
}

TEST(TaskRunner, WorkerStartHookMarksEveryWorker) {
  std::atomic<int> marked{0};
  TaskRunner::Options o;
  o.worker_threads = 3;
  o.on_worker_start = [&] { marked.fetch_add(1); };
  TaskRunner runner(o);
  EXPECT_EQ(runner.worker_count(), 3u);
  // The constructor need not have seen every hook run, so the count is waited for and not read
  // once.
  EXPECT_TRUE(eventually([&] { return marked.load() == 3; }));
  EXPECT_FALSE(runner.on_worker_thread());
  std::atomic<bool> inside{false};
  // Asked from inside a task, the same question gives the other answer. The wait makes sure that
  // `inside` is written before it is read.
  runner.spawn([&] { inside = runner.on_worker_thread(); })->wait();
  EXPECT_TRUE(inside.load());
}

TEST(TaskRunner, ATaskThatThrowsIsLoggedAndTheWorkerGoesOn) {
  log::ScopedCapture cap;
  // With a single worker, the second task can run only if the thread that met the exception is
  // still working.
  TaskRunner runner(TaskRunner::Options{1, {}, {}});
  auto bad = runner.spawn([] { throw std::runtime_error("kaput"); });
  // True although the task threw: wait() tells that the task ran to its end, not that it
  // succeeded.
  EXPECT_TRUE(bad->wait());
  auto good = runner.spawn([] {});
  EXPECT_TRUE(good->wait());
  const auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Error);
  EXPECT_EQ(events[0].target, log::kEngine);
  ASSERT_NE(events[0].field("error"), nullptr);
  EXPECT_EQ(*events[0].field("error"), "kaput");
}

TEST(TaskRunner, WaitingOnAWorkerForQueuedWorkNeverBlocks) {
  // One worker: the inner task is queued behind the outer one, so a blocking wait would never end.
  TaskRunner runner(TaskRunner::Options{1, {}, {}});
  // Starts at -1, so that "the outer task never got this far" differs from 0, the refused wait
  // expected below.
  std::atomic<int> seen{-1};
  std::atomic<bool> inner_ran{false};
  auto outer = runner.spawn([&] {
    auto inner = runner.spawn([&] { inner_ran = true; });
    seen = inner->wait() ? 1 : 0;
  });
  ASSERT_TRUE(outer->wait());
  EXPECT_EQ(seen.load(), 0);
  // The refused wait does not drop the inner task. It runs once the outer one has freed the
  // worker.
  EXPECT_TRUE(eventually([&] { return inner_ran.load(); }));
}

TEST(TaskRunner, TimersFireInDeadlineOrder) {
  auto clock = std::make_shared<ManualClock>();
  // A single worker runs due timers one after another, so the order of the notes is the order of
  // firing.
  TaskRunner runner(manual(clock));
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    // The text is captured by value because it is a parameter of `note`, gone by the time the
    // timer fires.
    return [&, s] {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(s);
    };
  };
  // Scheduled out of deadline order on purpose, with two at 10s: equal deadlines have to fire in
  // the order they were scheduled.
  ASSERT_TRUE(runner.schedule_after(30s, note("30s")));
  ASSERT_TRUE(runner.schedule_after(10s, note("10s-a")));
  ASSERT_TRUE(runner.schedule_after(20s, note("20s")));
  ASSERT_TRUE(runner.schedule_after(10s, note("10s-b")));
  ASSERT_TRUE(runner.schedule_after(60s, note("60s")));
  EXPECT_EQ(runner.pending_timer_count(), 5u);

  clock->advance(9s);
  EXPECT_EQ(runner.pending_timer_count(), 5u);  // nothing is due yet
  // 9s plus 21s makes 30s, so the 30s timer is due exactly at its deadline and four of the five
  // fire in this one step.
  clock->advance(21s);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return order.size() == 4;
  }));
  EXPECT_EQ(runner.pending_timer_count(), 1u);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"10s-a", "10s-b", "20s", "30s"}));
  }
  clock->advance(30s);
  // The count and the effect are waited for separately, as a timer may leave the count before its
  // callback has run.
  ASSERT_TRUE(eventually([&] { return runner.pending_timer_count() == 0; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return order.size() == 5;
  }));
}

TEST(TaskRunner, CancelledTimerNeverRuns) {
  auto clock = std::make_shared<ManualClock>();
  TaskRunner runner(manual(clock));
  std::atomic<bool> ran{false};
  auto t = runner.schedule_after(5s, [&] { ran = true; });
  ASSERT_TRUE(t.has_value());
  // cancel() tells whether this call removed the timer, so a second call on the same timer returns
  // false.
  EXPECT_TRUE(t->cancel());
  EXPECT_FALSE(t->cancel());
  EXPECT_EQ(runner.pending_timer_count(), 0u);
  clock->advance(10s);
  runner.spawn([] {})->wait();  // the single worker has looked at the timers since
  EXPECT_FALSE(ran.load());
}

TEST(TaskRunner, RealClockTimerFires) {
  TaskRunner runner;
  std::atomic<bool> ran{false};
  ASSERT_TRUE(runner.schedule_after(1ms, [&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(TaskRunner, FarDeadlinesDoNotOverflow) {
  TaskRunner runner;
  // Adding the largest duration to the current time would overflow. A wrapped deadline would lie
  // in the past and fire at once, so a timer that is still pending shows that the sum was limited.
  auto t = runner.schedule_after(SteadyDuration::max(), [] {});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(runner.pending_timer_count(), 1u);
  EXPECT_TRUE(t->cancel());
}

TEST(TaskRunner, TeardownDropsQueuedWorkAndRefusesNewWork) {
  auto runner = std::make_unique<TaskRunner>(TaskRunner::Options{1, {}, {}});
  // Taken before the teardown. The handle outlives the runner, and refuses work once the runner is
  // going away.
  const RunnerHandle handle = runner->handle();
  Gate gate;
  std::atomic<bool> busy{false};
  // Occupies the only worker, so the task spawned after it stays in the queue until the teardown
  // drops it.
  ASSERT_TRUE(runner->spawn_detached([&] {
    busy = true;
    gate.pass();
  }));
  // Without this wait the teardown could come before the blocking task has started and drop that
  // one as well.
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  std::atomic<bool> queued_ran{false};
  auto queued = runner->spawn([&] { queued_ran = true; });
  ASSERT_TRUE(queued.has_value());
  // A timer an hour away must not hold up the teardown.
  ASSERT_TRUE(runner->schedule_after(1h, [] {}).has_value());

  std::thread dropper([&] { runner.reset(); });  // joins the busy worker, so it waits for the gate
  // The queued task is settled while the worker is still held, so its waiters do not depend on the
  // join. From here until the join only the handle is used, because the other thread is resetting
  // `runner`.
  ASSERT_TRUE(eventually([&] { return queued->finished(); }));
  EXPECT_FALSE(handle.alive());
  EXPECT_FALSE(handle.spawn_detached([] {}));
  EXPECT_FALSE(handle.spawn([] {}).has_value());
  EXPECT_FALSE(handle.schedule_after(1s, [] {}).has_value());
  gate.open();
  dropper.join();
  // A dropped task counts as finished, but wait() and completed() return false because it never
  // ran.
  EXPECT_FALSE(queued->wait());
  EXPECT_FALSE(queued->completed());
  EXPECT_FALSE(queued_ran.load());
}

TEST(TaskRunner, LastOwnerDroppedOnAWorkerDoesNotJoinItself) {
  // The shared pointer lets the task reach and empty the test's own unique_ptr. With two workers,
  // the teardown also has to deal with a thread other than the one it runs on.
  auto owner = std::make_shared<std::unique_ptr<TaskRunner>>(std::make_unique<TaskRunner>(TaskRunner::Options{2, {}, {}}));
  const RunnerHandle handle = (*owner)->handle();
  std::atomic<bool> dropped{false};
  ASSERT_TRUE((*owner)->spawn_detached([owner, &dropped] {
    owner->reset();  // the teardown runs here, on a worker of the runner it tears down
    dropped = true;
  }));
  EXPECT_TRUE(eventually([&] { return dropped.load(); }));
  EXPECT_FALSE(handle.alive());
}

TEST(TaskRunner, ForkedChildTeardownTouchesNothing) {
  // fork() copies only the calling thread, so the child gets the runner's memory but none of its
  // workers. Anything there that waits for or joins a worker would hang.
  auto runner = std::make_unique<TaskRunner>(TaskRunner::Options{2, {}, {}});
  Gate gate;
  std::atomic<bool> busy{false};
  auto blocked = runner->spawn([&] {
    busy = true;
    gate.pass();
  });
  // Makes sure that a worker is inside the task at the fork, so the child inherits a task that is
  // started and cannot end.
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  ReplicationConfig cfg;
  // Any budget will do. Without one no sweeper would start, and the child would have none to tear
  // down.
  cfg.storage_budget_bytes = 1;
  auto sweeper = spawn_eviction_sweeper(runner->handle(), cfg, [](const ReplicationConfig&) {
    return Result<EvictionPassReport, std::string>(EvictionPassReport{});
  });
  ASSERT_TRUE(sweeper.has_value());

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::alarm(20);  // a hang in the child becomes a failure in the parent
    // The child reports through its exit code, because a failed assertion there would be recorded
    // only in its own copy of the test state. A later finding overwrites an earlier one, so the
    // code names the last check that failed.
    int code = 0;
    if (blocked->wait()) code = 2;                                  // must not block, the task never ends here
    if (runner->handle().spawn_detached([] {})) code = 3;           // the parent's workers do not exist here
    if (runner->schedule_after(1s, [] {}).has_value()) code = 4;
    sweeper->stop();
    sweeper.reset();
    runner.reset();  // would join a thread that does not exist in this process
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The parent's runner is untouched.
  EXPECT_FALSE(sweeper->ended());
  // The gate has to open before the runner is reset, since the teardown joins the worker that
  // waits in it.
  gate.open();
  EXPECT_TRUE(blocked->wait());
  sweeper.reset();
  runner.reset();
}

// ---------------------------------------------------------------------------------------------
// Shutdown signal

TEST(ShutdownSignal, HoldsAtMostOnePendingSignal) {
  ShutdownSignal s;
  EXPECT_FALSE(s.pending());
  // Taking from an empty signal returns false at once and does not wait.
  EXPECT_FALSE(s.try_take());
  s.notify();
  s.notify();
  EXPECT_TRUE(s.pending());
  EXPECT_TRUE(s.try_take());
  EXPECT_FALSE(s.try_take());  // the second raise did not add a second signal
}

TEST(ShutdownSignal, NextWaitConsumesAPendingSignalAtOnce) {
  ShutdownSignal s;
  s.notify();
  bool called = false;
  // An empty return is not a failure. The signal was already pending, listen() consumed it, and
  // the caller should go on at once, since its callback will not be called.
  EXPECT_FALSE(s.listen([&] { called = true; }).has_value());
  EXPECT_FALSE(called);
  EXPECT_FALSE(s.pending());
  s.notify();
  // A bound of zero turns the wait into a poll: the first call takes the pending signal, the
  // second finds none.
  EXPECT_TRUE(s.wait_for(0s));
  EXPECT_FALSE(s.wait_for(0s));
}

TEST(ShutdownSignal, WakesOneWaiterPerRaise) {
  struct Step {
    std::string what;
    int first_calls, second_calls;
    bool pending;
  };
  ShutdownSignal s;
  int first = 0, second = 0;
  auto a = s.listen([&] { ++first; });
  auto b = s.listen([&] { ++second; });
  ASSERT_TRUE(a && b);
  // Each row raises the signal once and gives the totals so far, not the change, so the rows
  // depend on their order. The third raise finds no listener and stays pending, and the fourth
  // adds nothing to it.
  const std::vector<std::pair<std::function<void()>, Step>> steps = {
      {[&] { s.notify(); }, {"oldest waiter first", 1, 0, false}},
      {[&] { s.notify(); }, {"then the next", 1, 1, false}},
      {[&] { s.notify(); }, {"nobody left: pending", 1, 1, true}},
      {[&] { s.notify(); }, {"still one pending", 1, 1, true}},
  };
  for (const auto& [act, want] : steps) {
    act();
    EXPECT_EQ(first, want.first_calls) << want.what;
    EXPECT_EQ(second, want.second_calls) << want.what;
    EXPECT_EQ(s.pending(), want.pending) << want.what;
  }
  // A delivered listener is used up. The false result tells the caller that the callback has
  // already had its signal and was not withdrawn in time.
  EXPECT_FALSE(s.unlisten(*a));  // already delivered
}

TEST(ShutdownSignal, WithdrawnListenerLeavesTheSignalPending) {
  ShutdownSignal s;
  bool called = false;
  auto id = s.listen([&] { called = true; });
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(s.unlisten(*id));
  // With the listener gone there is nobody to wake, so the raise is kept for the next waiter and
  // not lost.
  s.notify();
  EXPECT_FALSE(called);
  EXPECT_TRUE(s.pending());
}

TEST(ShutdownSignal, WakesABlockedWaiter) {
  ShutdownSignal s;
  std::atomic<bool> woke{false};
  // The bound is far longer than the test runs, so a true result means that the signal arrived.
  std::thread waiter([&] { woke = s.wait_for(1h); });
  // Raise until the waiter took it: an early raise just stays pending for it.
  s.notify();
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_FALSE(s.pending());
}

// ---------------------------------------------------------------------------------------------
// Eviction sweeper

constexpr const char* kCycle = "quarn-persist v3.4.0 sweeper cycle";
constexpr const char* kCycleFailed = "quarn-persist v3.4.0 sweeper cycle failed";
constexpr const char* kShutdown = "quarn-persist v3.4.0 sweeper: shutdown signal received";

// Setting a budget is what makes a sweeper start. The value 1000 is looked for again in the config
// that reaches the pass.
ReplicationConfig bounded(std::chrono::seconds interval) {
  ReplicationConfig c;
  c.sweep_interval = interval;
  c.storage_budget_bytes = 1000;
  return c;
}

TEST(Sweeper, PeriodIsAtLeastOneSecond) {
  // Pairs of configured and used seconds. Zero is raised to 1, as a period of zero would let
  // passes follow each other without a pause.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 1}, {1, 1}, {30, 30}, {300, 300}};
  for (auto [configured, used] : cases) EXPECT_EQ(sweeper_period(bounded(std::chrono::seconds(configured))).count(), used);
}

TEST(Sweeper, UnboundedBudgetStartsNothing) {
  TaskRunner runner;
  ReplicationConfig c;  // unbounded
  // An unbounded budget gives an empty optional, so callers must check it before they use the
  // sweeper.
  EXPECT_FALSE(spawn_eviction_sweeper(runner.handle(), c, nullptr).has_value());
  c.storage_budget_bytes = 0;  // zero bytes is a budget
  // The pass may be null: the loop starts all the same.
  auto s = spawn_eviction_sweeper(runner.handle(), c, nullptr);
  EXPECT_TRUE(s.has_value());
}

// A case without a message expects the cycle to log nothing. The fields are compared by position,
// so their order is part of the expectation.
struct CycleCase {
  std::string name;
  Result<EvictionPassReport, std::string> outcome;
  std::optional<std::string> message;
  std::vector<std::pair<std::string, std::string>> fields;
};

TEST(Sweeper, CycleEvents) {
  // A report lists the bytes before and after, the rows evicted, and the withdraws emitted and
  // failed. 500 to 200 frees 300, while 100 to 900 gives 0 and not a wrapped difference. Failed
  // withdraws alone log nothing; a change in the bytes or emitted withdraws alone is enough for an
  // event.
  const CycleCase cases[] = {
      {"nothing changed", EvictionPassReport{500, 500, 0, 0, 0}, std::nullopt, {}},
      {"only failed withdraws", EvictionPassReport{500, 500, 0, 0, 3}, std::nullopt, {}},
      {"rows evicted",
       EvictionPassReport{500, 200, 4, 2, 1},
       kCycle,
       {{"rows_evicted", "4"}, {"bytes_freed", "300"}, {"withdraws_emitted", "2"}, {"withdraws_failed", "1"}}},
      {"bytes went up",
       EvictionPassReport{100, 900, 1, 0, 0},
       kCycle,
       {{"rows_evicted", "1"}, {"bytes_freed", "0"}, {"withdraws_emitted", "0"}, {"withdraws_failed", "0"}}},
      {"only bytes differ",
       EvictionPassReport{10, 9, 0, 0, 0},
       kCycle,
       {{"rows_evicted", "0"}, {"bytes_freed", "1"}, {"withdraws_emitted", "0"}, {"withdraws_failed", "0"}}},
      {"only withdraws emitted",
       EvictionPassReport{10, 10, 0, 5, 0},
       kCycle,
       {{"rows_evicted", "0"}, {"bytes_freed", "0"}, {"withdraws_emitted", "5"}, {"withdraws_failed", "0"}}},
      {"failure", fail(std::string("blob backend: gone")), kCycleFailed, {{"error", "blob backend: gone"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture cap;
    log_sweeper_cycle(c.outcome);
    const auto events = cap.events();
    if (!c.message) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, *c.message);
    EXPECT_EQ(events[0].target, log::kEngine);
    EXPECT_EQ(events[0].level, c.outcome ? log::Level::Info : log::Level::Warn);
    // The sizes have to match first, so that the loop below stays within both lists.
    ASSERT_EQ(events[0].fields.size(), c.fields.size());
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(events[0].fields[i].name, c.fields[i].first);
      EXPECT_EQ(events[0].fields[i].value, c.fields[i].second);
    }
  }
}

// A pass whose outcomes the test queues; it counts its runs and can be held inside.
struct ScriptedPass {
  // Guards `outcomes` and `seen`, which the pass uses on a worker. Once the loop runs, the test
  // may read `seen` without the lock only when no pass can be running.
  std::mutex mu;
  std::vector<Result<EvictionPassReport, std::string>> outcomes;
  std::atomic<int> runs{0};
  std::atomic<bool> inside{false};
  // Not owned, and null lets the pass run through. Set it before the sweeper starts, because the
  // pass reads it without the lock.
  Gate* hold = nullptr;
  ReplicationConfig seen;

  // The returned callable holds a bare pointer to this object, so the object has to outlive any
  // pass that can still run.
  EvictionPass fn() {
    return [this](const ReplicationConfig& c) -> Result<EvictionPassReport, std::string> {
      inside = true;
      if (hold) hold->pass();
      // When the queue is empty a pass succeeds with an all-zero report, which logs no cycle
      // event.
      Result<EvictionPassReport, std::string> out = EvictionPassReport{};
      {
        std::lock_guard<std::mutex> lock(mu);
        seen = c;
        if (!outcomes.empty()) {
          out = outcomes.front();
          outcomes.erase(outcomes.begin());
        }
      }
      inside = false;
      // Raised after `seen` is written, so a test that sees the new count can rely on it. The
      // cycle's log event comes from the returned result and may still be on its way.
      runs.fetch_add(1);
      return out;
    };
  }
};

TEST(Sweeper, PassesComeOnePeriodApartAndAreLogged) {
  log::ScopedCapture cap;
  auto clock = std::make_shared<ManualClock>();
  TaskRunner runner(manual(clock, 2));
  ScriptedPass pass;
  // One pass that evicts, one that fails and one that changes nothing: three runs, but only one
  // cycle event and one failure event.
  pass.outcomes = {EvictionPassReport{900, 100, 3, 1, 0}, fail(std::string("db down")), EvictionPassReport{}};
  auto s = spawn_eviction_sweeper(runner.handle(), bounded(30s), pass.fn());
  ASSERT_TRUE(s.has_value());

  for (int round = 1; round <= 3; ++round) {
    // A pending timer shows that the loop is waiting again. If the clock moved before that, the
    // new deadline would count from the later time and the pass would not come in this round.
    ASSERT_TRUE(eventually([&] { return runner.pending_timer_count() == 1; })) << round;
    clock->advance(29s);
    EXPECT_EQ(runner.pending_timer_count(), 1u);  // not due before a full period
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return pass.runs.load() == round; })) << round;
  }
  // The next timer shows that the third cycle is over, so the event counts below are final.
  ASSERT_TRUE(eventually([&] { return runner.pending_timer_count() == 1; }));
  EXPECT_EQ(pass.seen.storage_budget_bytes, 1000u);
  EXPECT_EQ(count_events(cap, kCycle), 1u);
  EXPECT_EQ(count_events(cap, kCycleFailed), 1u);  // a failed pass does not stop the loop
  EXPECT_EQ(count_events(cap, kShutdown), 0u);
  EXPECT_FALSE(s->ended());

  s->stop();
  ASSERT_TRUE(s->wait_ended_for(30s));
  EXPECT_EQ(count_events(cap, kShutdown), 1u);
  EXPECT_EQ(runner.pending_timer_count(), 0u);
}

TEST(Sweeper, StopWakesAWaitingLoopAtOnce) {
  log::ScopedCapture cap;
  TaskRunner runner;  // real clock, an hour-long period: only the signal can end this wait
  ScriptedPass pass;
  auto s = spawn_eviction_sweeper(runner.handle(), bounded(3600s), pass.fn());
  ASSERT_TRUE(s.has_value());
  s->stop();
  ASSERT_TRUE(s->wait_ended_for(30s));
  // The first pass comes a full period after the start, so a loop stopped before then has run
  // none.
  EXPECT_EQ(pass.runs.load(), 0);
  EXPECT_EQ(count_events(cap, kShutdown), 1u);
  EXPECT_EQ(runner.pending_timer_count(), 0u);
  const auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].target, log::kEngine);
  EXPECT_TRUE(events[0].fields.empty());
}

TEST(Sweeper, StopDuringAPassEndsTheLoopAfterThatPass) {
  log::ScopedCapture cap;
  auto clock = std::make_shared<ManualClock>();
  TaskRunner runner(manual(clock, 2));
  Gate gate;
  ScriptedPass pass;
  pass.hold = &gate;
  pass.outcomes = {EvictionPassReport{10, 5, 1, 0, 0}};
  auto s = spawn_eviction_sweeper(runner.handle(), bounded(1s), pass.fn());
  ASSERT_TRUE(eventually([&] { return runner.pending_timer_count() == 1; }));
  clock->advance(1s);
  // The pass sets `inside` just before it waits at the gate, so the stop below is sure to land
  // during the pass.
  ASSERT_TRUE(eventually([&] { return pass.inside.load(); }));

  s->stop();  // held: the pass is running
  s->stop();  // a second raise adds nothing
  EXPECT_FALSE(s->ended());
  // The loop does not take the signal while a pass runs. It stays pending until the pass has
  // returned and been logged.
  EXPECT_TRUE(s->signal().pending());
  gate.open();
  ASSERT_TRUE(s->wait_ended_for(30s));
  EXPECT_EQ(pass.runs.load(), 1);
  EXPECT_EQ(runner.pending_timer_count(), 0u);
  // Moves far beyond the next period. The empty task then gives the runner a turn, so a timer left
  // behind would have had its chance to start a second pass.
  clock->advance(1h);
  runner.spawn([] {})->wait();
  EXPECT_EQ(pass.runs.load(), 1);

  // The cycle event of the pass, then the shutdown, and nothing else.
  const auto events = cap.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, kCycle);
  EXPECT_EQ(events[1].message, kShutdown);
}

TEST(Sweeper, DroppingTheHandleStopsTheLoop) {
  log::ScopedCapture cap;
  TaskRunner runner;
  {
    auto s = spawn_eviction_sweeper(runner.handle(), bounded(3600s), nullptr);
    ASSERT_TRUE(s.has_value());
  }
  // Nothing calls stop() here, so leaving the scope has to raise the signal. The loop ends on a
  // runner thread, hence the waiting.
  EXPECT_TRUE(eventually([&] { return count_events(cap, kShutdown) == 1; }));
  EXPECT_TRUE(eventually([&] { return runner.pending_timer_count() == 0; }));
}

TEST(Sweeper, ReplacingASweeperStopsTheOldOne) {
  log::ScopedCapture cap;
  TaskRunner runner;
  auto s = spawn_eviction_sweeper(runner.handle(), bounded(3600s), nullptr);
  ASSERT_TRUE(s.has_value());
  // The new sweeper is started before the assignment lets go of the old one, so two loops exist
  // for a moment. One shutdown event and one remaining timer show that just the old loop ended.
  s = spawn_eviction_sweeper(runner.handle(), bounded(3600s), nullptr);
  EXPECT_TRUE(eventually([&] { return count_events(cap, kShutdown) == 1; }));
  EXPECT_FALSE(s->ended());
  EXPECT_EQ(runner.pending_timer_count(), 1u);
}

TEST(Sweeper, EndsWithItsRunner) {
  auto runner = std::make_unique<TaskRunner>();
  auto s = spawn_eviction_sweeper(runner->handle(), bounded(3600s), nullptr);
  ASSERT_TRUE(s.has_value());
  runner.reset();
  // No waiting is needed: the loop counts as ended by the time the runner's teardown returns.
  EXPECT_TRUE(s->ended());
  s->stop();  // harmless once the runner is gone
  // A handle without a runner yields a sweeper that has already ended, whereas an unbounded budget
  // yields no sweeper.
  auto late = spawn_eviction_sweeper(RunnerHandle{}, bounded(1s), nullptr);
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(late->ended());
}

TEST(Sweeper, APassThatThrowsCountsAsAFailedCycle) {
  log::ScopedCapture cap;
  auto clock = std::make_shared<ManualClock>();
  TaskRunner runner(manual(clock));
  std::atomic<int> runs{0};
  auto s = spawn_eviction_sweeper(runner.handle(), bounded(1s),
                                  [&](const ReplicationConfig&) -> Result<EvictionPassReport, std::string> {
                                    runs.fetch_add(1);
                                    throw std::runtime_error("bad row");
                                  });
  // The second round shows that the exception did not end the loop.
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(eventually([&] { return runner.pending_timer_count() == 1; }));
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return runs.load() == round; }));
  }
  // The counter rises before the throw, so the second failure may not have been logged yet when
  // the rounds are over.
  ASSERT_TRUE(eventually([&] { return count_events(cap, kCycleFailed) == 2; }));
  const auto events = cap.events();
  ASSERT_NE(events[0].field("error"), nullptr);
  EXPECT_EQ(*events[0].field("error"), "bad row");
}

// ---------------------------------------------------------------------------------------------
// Start-up tasks

TEST(StartupTasks, AuditSelfCheckEvents) {
  // Each expected event is a message with its name and value pairs, in the order they are logged.
  struct Case {
    std::string name;
    Result<AuditChainsReport, std::string> outcome;
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> events;
  };
  // Breaks are reported as one summary and then one event for each break, in the order of the
  // report, so two breaks make three events. A failed check gives a single event with the error.
  const Case cases[] = {
      {"verification failed",
       fail(std::string("audit backend: timeout")),
       {{"quarn-persist: boot audit self-check failed", {{"error", "audit backend: timeout"}}}}},
      {"all sound",
       AuditChainsReport{3, 120, true, {}},
       {{"quarn-persist: boot audit self-check passed", {{"tenants", "3"}, {"entries_walked", "120"}}}}},
      {"two breaks",
       AuditChainsReport{4, 50, false, {{"t1", 7, "hash mismatch"}, {"t9", 2, "sequence gap"}}},
       {{"quarn-persist: boot audit self-check found chain breaks", {{"tenants", "4"}, {"breaks", "2"}}},
        {"quarn-persist: audit chain break", {{"tenant_id", "t1"}, {"at_sequence", "7"}, {"reason", "hash mismatch"}}},
        {"quarn-persist: audit chain break", {{"tenant_id", "t9"}, {"at_sequence", "2"}, {"reason", "sequence gap"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture cap;
    log_boot_audit_self_check(c.outcome);
    const auto events = cap.events();
    ASSERT_EQ(events.size(), c.events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].message, c.events[i].first);
      EXPECT_EQ(events[i].target, log::kBinding);
      // Only the passing check logs at Info. The summary of breaks and each single break are
      // warnings, like the failed check.
      EXPECT_EQ(events[i].level, c.name == "all sound" ? log::Level::Info : log::Level::Warn);
      ASSERT_EQ(events[i].fields.size(), c.events[i].second.size());
      for (std::size_t f = 0; f < events[i].fields.size(); ++f) {
        EXPECT_EQ(events[i].fields[f].name, c.events[i].second[f].first);
        EXPECT_EQ(events[i].fields[f].value, c.events[i].second[f].second);
      }
    }
  }
}

TEST(StartupTasks, SpawnedTasksLogTheirEnd) {
  log::ScopedCapture cap;
  TaskRunner runner;
  // The numbers fit together: 1, 2 and 3 signed make 6, and with 3 failed that makes 9 scanned.
  ASSERT_TRUE(spawn_startup_pqc_sweep(runner.handle(), [] { return StartupPqcSweepSummary{9, 6, 3, 1, 2, 3}; }));
  ASSERT_TRUE(spawn_boot_audit_self_check(runner.handle(), [] {
    return Result<AuditChainsReport, std::string>(AuditChainsReport{1, 1, true, {}});
  }));
  ASSERT_TRUE(eventually([&] { return cap.events().size() == 2; }));
  for (const auto& e : cap.events()) {
    EXPECT_EQ(e.target, log::kBinding);
    // The two tasks may end in either order, so the events are told apart by message. The fields
    // of the other one are covered by the test above.
    if (e.message != "quarn-persist v0.3.2: cold-path PQC sweep on init complete") continue;
    const std::vector<std::pair<std::string, std::string>> want = {
        {"scanned", "9"},     {"signed", "6"},     {"failed", "3"}, {"keys_signed", "1"}, {"attestations_signed", "2"},
        {"revocations_signed", "3"}};
    ASSERT_EQ(e.fields.size(), want.size());
    for (std::size_t f = 0; f < want.size(); ++f) {
      EXPECT_EQ(e.fields[f].name, want[f].first);
      EXPECT_EQ(e.fields[f].value, want[f].second);
    }
  }
  // The loop above skips what it does not recognise, so these counts make sure that both messages
  // were really logged, once each.
  EXPECT_EQ(count_events(cap, "quarn-persist: boot audit self-check passed"), 1u);
  EXPECT_EQ(count_events(cap, "quarn-persist v0.3.2: cold-path PQC sweep on init complete"), 1u);
}

}  // namespace
}  // namespace quarn::engine
