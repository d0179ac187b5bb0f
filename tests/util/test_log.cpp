#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "util/log.hpp"

namespace quarn::log {
namespace {

TEST(Log, NothingIsEnabledWithoutASink) {
  set_sink(nullptr);
  EXPECT_FALSE(enabled(Level::Error, kEngine));
  error(kEngine, "dropped");  // must not crash or allocate a sink
}

TEST(Log, CaptureKeepsLevelTargetMessageAndFields) {
  ScopedCapture capture(Level::Info);
  warn(kBinding, "read error", {Field("error", "backend: down"), Field("kind", "read_backend"), Field("n", 3),
                                Field("ok", true), Field("ratio", 0.25)});
  debug(kBinding, "filtered out by level");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].target, "quarn_dizoziz::ffi");
  EXPECT_EQ(events[0].message, "read error");
  ASSERT_NE(events[0].field("kind"), nullptr);
  EXPECT_EQ(*events[0].field("kind"), "read_backend");
  EXPECT_EQ(*events[0].field("n"), "3");
  EXPECT_EQ(*events[0].field("ok"), "true");
  EXPECT_EQ(*events[0].field("ratio"), "0.25");
  EXPECT_EQ(events[0].field("missing"), nullptr);
}

TEST(Log, ScopedCaptureRestoresThePreviousSink) {
  ScopedCapture outer;
  {
    ScopedCapture inner;
    info(kEngine, "inner");
    EXPECT_EQ(inner.events().size(), 1u);
  }
  info(kEngine, "outer");
  ASSERT_EQ(outer.events().size(), 1u);
  EXPECT_EQ(outer.events()[0].message, "outer");
}

// The queue a host drains from its own thread: every level is queued, in order; past its capacity
// events are dropped and counted, and the host hears of an event only when one lands in an empty
// queue.
TEST(Log, QueueSinkKeepsOrderBoundsItselfAndCountsDrops) {
  int told = 0;
  auto sink = std::make_shared<QueueSink>(3, [&] { ++told; });
  auto previous = set_sink(sink);
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug}) EXPECT_TRUE(enabled(level, kStore));
  for (int i = 0; i < 5; ++i) debug(kStore, "e", {Field("i", i)});
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(sink->has_work());
  auto batch = sink->take();
  ASSERT_EQ(batch.events.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*batch.events[i].field("i"), std::to_string(i));
  EXPECT_EQ(batch.dropped, 2u);
  EXPECT_FALSE(sink->has_work());
  // Emptied: the next event tells the host again; the drops were reported once.
  warn(kStore, "again");
  EXPECT_EQ(told, 2);
  batch = sink->take();
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.events[0].level, Level::Warn);
  EXPECT_EQ(batch.dropped, 0u);
  EXPECT_EQ(sink->dropped_total(), 2u);
  set_sink(previous);
}

// Writers on several threads never lose an event the queue has room for.
TEST(Log, QueueSinkTakesEveryEventOfConcurrentWriters) {
  auto sink = std::make_shared<QueueSink>(4 * 500);
  auto previous = set_sink(sink);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < 500; ++i) info(kEngine, "w");
    });
  }
  // A host taking batches while they write.
  std::atomic<bool> done{false};
  std::size_t taken = 0;
  std::thread taker([&] {
    while (!done.load()) taken += sink->take().events.size();
  });
  for (auto& w : writers) w.join();
  done.store(true);
  taker.join();
  taken += sink->take().events.size();
  EXPECT_EQ(taken, 2000u);
  EXPECT_EQ(sink->dropped_total(), 0u);
  set_sink(previous);
}

}  // namespace
}  // namespace quarn::log
