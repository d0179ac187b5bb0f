// The disk-pressure monitor over a source the test controls: tiers, flags, the logged changes, a
// failed reading, the poll period and the poll loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "engine/disk_pressure.hpp"
#include "util/log.hpp"

namespace quarn::engine {
namespace {

// A fake source lets each test choose the next reading: it stores a byte count, calls poll_once,
// then checks the returned snapshot, the captured log events and the version. Classification and
// the flags that follow from a tier are also checked on their own, without a monitor. A capture
// has to exist before the poll whose events it should see, and it is cleared between polls so that
// each count covers one poll. Other tests use the real volume reader and the background loop,
// which is ended by its stop signal and not by time.
constexpr std::uint64_t GiB = 1ull << 30;
constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::string_view kTarget = "quarn_dizoziz::federation::replication::disk_pressure";

// Answers whatever the test set last; an empty answer is a failed reading.
class FakeSource final : public FreeBytesSource {
 public:
  // Records the path and counts the call before the outcome is decided, so a failed reading is
  // counted too. The recording members are mutable because the interface method is const.
  Result<std::uint64_t, std::string> free_bytes(const std::string& path) const override {
    last_path = path;
    ++reads;
    // Loaded once, so the comparison and the returned value agree even if the test stores a new
    // value meanwhile.
    const std::uint64_t v = value.load();
    if (v == kFail) return fail(std::string("No such file or directory (os error 2)"));
    return v;
  }
  // Reserved: a test cannot report exactly this many free bytes, since free_bytes turns the value
  // into an error.
  static constexpr std::uint64_t kFail = 0xdeadULL;
  // Atomic because the loop test has a runner thread read it. The starting value lies far above
  // the 2 GiB warn threshold, so an untouched source reads as Normal.
  std::atomic<std::uint64_t> value{100 * GiB};
  mutable std::atomic<int> reads{0};
  // A plain string without a lock, so read it only when no poll can be running.
  mutable std::string last_path;
};

// Leaves the thresholds and the poll interval at the config's own defaults. The byte counts in the
// tests below depend on those thresholds.
DiskPressureConfig defaults() {
  DiskPressureConfig c;
  c.monitor_path = "/data";
  return c;
}

TEST(DiskPressure, TiersFromTheMostSevereDown) {
  const DiskPressureConfig c = defaults();
  struct Case {
    std::uint64_t free;
    DiskPressureTier tier;
  };
  // Each threshold is tried on both sides. One byte above 2 GiB is still Normal and exactly 2 GiB
  // is Warn, so a threshold belongs to the worse tier.
  const Case cases[] = {
      {UINT64_MAX, DiskPressureTier::Normal},
      {2 * GiB + 1, DiskPressureTier::Normal},
      {2 * GiB, DiskPressureTier::Warn},  // at a threshold: that threshold's tier
      {GiB + 1, DiskPressureTier::Warn},
      {GiB, DiskPressureTier::Crit},
      {500 * MiB + 1, DiskPressureTier::Crit},
      {500 * MiB, DiskPressureTier::Stop},
      {200 * MiB + 1, DiskPressureTier::Stop},
      {200 * MiB, DiskPressureTier::HostAtRisk},
      {0, DiskPressureTier::HostAtRisk},
  };
  for (const Case& k : cases) EXPECT_EQ(classify_free_bytes(c, k.free), k.tier) << k.free;
  // Thresholds out of order: crit is tested before warn.
  DiskPressureConfig unordered = c;
  // 1.5 GiB is above warn (1 GiB) but below crit (2 GiB). Being above warn must not settle the
  // tier as Normal before crit has been looked at.
  unordered.warn_free_bytes = GiB;
  unordered.crit_free_bytes = 2 * GiB;
  EXPECT_EQ(classify_free_bytes(unordered, GiB + GiB / 2), DiskPressureTier::Crit);
}

TEST(DiskPressure, FlagsFollowTheTier) {
  struct Case {
    DiskPressureTier tier;
    const char* name;
    bool writes, serves, evicts;
  };
  const Case cases[] = {
      {DiskPressureTier::Normal, "normal", false, false, false},
      {DiskPressureTier::Warn, "warn", false, false, false},
      {DiskPressureTier::Crit, "crit", false, false, true},
      {DiskPressureTier::Stop, "stop", true, true, true},
      {DiskPressureTier::HostAtRisk, "host_at_risk", true, true, true},
  };
  for (const Case& k : cases) {
    // The flags come from the tier alone: 7 free bytes would classify as HostAtRisk, yet the
    // snapshot keeps the tier it is given.
    const auto s = DiskPressureSnapshot::of(7, k.tier);
    EXPECT_EQ(disk_pressure_tier_name(k.tier), k.name);
    EXPECT_EQ(s.refuses_proxy_writes, k.writes) << k.name;
    EXPECT_EQ(s.refuses_proxy_serves, k.serves) << k.name;
    EXPECT_EQ(s.force_evicts_proxy, k.evicts) << k.name;
  }
  // Before any reading the snapshot holds the largest byte count and Normal, so a missing reading
  // refuses and evicts nothing.
  const DiskPressureSnapshot initial;
  EXPECT_EQ(initial.free_bytes, UINT64_MAX);
  EXPECT_EQ(initial.tier, DiskPressureTier::Normal);
  EXPECT_FALSE(initial.refuses_proxy_writes || initial.refuses_proxy_serves || initial.force_evicts_proxy);
}

TEST(DiskPressure, ChangesAreLoggedOnceEachWay) {
  auto source = std::make_shared<FakeSource>();
  DiskPressure m(defaults(), source);
  log::ScopedCapture capture;

  // Normal to host_at_risk in one reading: only the HOST AT RISK event.
  source->value = 100 * MiB;
  auto s = m.poll_once();
  EXPECT_EQ(s.tier, DiskPressureTier::HostAtRisk);
  EXPECT_EQ(s.free_bytes, 100 * MiB);
  EXPECT_EQ(source->last_path, "/data");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Error);
  EXPECT_EQ(events[0].target, kTarget);
  EXPECT_EQ(events[0].message, "quarn-persist v6.8.0 disk-pressure: HOST AT RISK \xE2\x80\x94 substrate read-mostly");
  EXPECT_EQ(*events[0].field("tier"), "host_at_risk");
  EXPECT_EQ(*events[0].field("action"), "All");
  EXPECT_EQ(*events[0].field("free_bytes"), std::to_string(100 * MiB));

  // The same tier again: published, not logged.
  capture.sink().clear();
  // The version counts published snapshots and not tier changes, so it moves by one although the
  // tier stays the same.
  const std::uint64_t before = m.version();
  m.poll_once();
  EXPECT_EQ(m.version(), before + 1);
  EXPECT_TRUE(capture.events().empty());

  // Back to normal: one EASED event naming both tiers.
  source->value = 10 * GiB;
  m.poll_once();
  events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].message, "quarn-persist v6.8.0 disk-pressure: pressure EASED");
  EXPECT_EQ(*events[0].field("from_tier"), "host_at_risk");
  EXPECT_EQ(*events[0].field("tier"), "normal");

  // Each worse tier has its own level, message and action.
  struct Case {
    std::uint64_t free;
    log::Level level;
    const char* message;
    const char* action;
  };
  // The monitor is at normal here, and 1.5 GiB, 1 GiB and 300 MiB take it to warn, crit and stop
  // in turn. Keep this order: a step to a better tier would log the EASED message instead.
  const Case worse[] = {
      {GiB + GiB / 2, log::Level::Warn, "quarn-persist v6.8.0 disk-pressure: WARN \xE2\x80\x94 host disk low", "LogOnly"},
      {GiB, log::Level::Error, "quarn-persist v6.8.0 disk-pressure: CRIT \xE2\x80\x94 force-evicting proxy content",
       "ForceEvictProxy"},
      {300 * MiB, log::Level::Error,
       "quarn-persist v6.8.0 disk-pressure: STOP \xE2\x80\x94 refusing proxy accept + serve", "RejectProxyAll"},
  };
  for (const Case& k : worse) {
    // Cleared for each step, so the size check counts only this poll's event.
    capture.sink().clear();
    source->value = k.free;
    m.poll_once();
    events = capture.events();
    ASSERT_EQ(events.size(), 1u) << k.message;
    EXPECT_EQ(events[0].level, k.level);
    EXPECT_EQ(events[0].message, k.message);
    EXPECT_EQ(*events[0].field("action"), k.action);
  }
}

TEST(DiskPressure, AFailedReadingKeepsThePriorState) {
  auto source = std::make_shared<FakeSource>();
  DiskPressure m(defaults(), source);
  log::ScopedCapture capture;
  // The very first reading fails: the initial snapshot stands, nothing is published.
  source->value = FakeSource::kFail;
  auto s = m.poll_once();
  EXPECT_EQ(s.free_bytes, UINT64_MAX);
  EXPECT_EQ(s.tier, DiskPressureTier::Normal);
  // The version stays put after a failed reading, unlike after a good reading with an unchanged
  // tier, which moves it.
  EXPECT_EQ(m.version(), 0u);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].message, "quarn-persist v6.8.0 disk-pressure: statvfs read failed; keeping prior tier");
  EXPECT_EQ(*events[0].field("path"), "/data");
  EXPECT_EQ(*events[0].field("error"), "No such file or directory (os error 2)");

  // A good reading first takes the monitor off its initial state. The failure after it then shows
  // that the last published tier is kept, not reset to Normal.
  source->value = 300 * MiB;
  m.poll_once();
  source->value = FakeSource::kFail;
  s = m.poll_once();
  EXPECT_EQ(s.tier, DiskPressureTier::Stop);
  EXPECT_EQ(s.free_bytes, 300 * MiB);
  // The stored snapshot has to agree with the one poll_once returned, so writes stay refused while
  // readings fail.
  EXPECT_TRUE(m.snapshot().refuses_proxy_writes);
}

TEST(DiskPressure, ThePollPeriodIsAtLeastFiveSeconds) {
  // Each pair is the configured number of seconds and the number in use. 0 and 1 are raised to 5,
  // 5 is the floor itself, and 6 passes unchanged.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 5}, {1, 5}, {5, 5}, {6, 6}, {30, 30}};
  for (auto [configured, used] : cases) {
    DiskPressureConfig c = defaults();
    c.poll_interval = WholeSeconds(configured);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(disk_poll_period(c)).count(),
              static_cast<long long>(used));
  }
  DiskPressureConfig huge = defaults();
  // Converting this many seconds to the clock's duration without a cap could wrap to a zero or
  // negative period, so the result only has to be positive.
  huge.poll_interval = WholeSeconds(UINT64_MAX);
  EXPECT_GT(disk_poll_period(huge), SteadyDuration::zero());
}

TEST(DiskPressure, TheSystemSourceReadsARealVolume) {
  // The current directory exists wherever the test runs. The amount is not checked, because it
  // depends on the host.
  auto free = system_free_bytes()->free_bytes(".");
  ASSERT_TRUE(free) << free.error();
  auto missing = system_free_bytes()->free_bytes("/no/such/dir/for/quarn");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("os error"), std::string::npos);
}

TEST(DiskPressure, TheLoopPollsAtOnceAndEndsOnItsSignal) {
  auto source = std::make_shared<FakeSource>();
  // Set before the loop is spawned, because the first poll may run as soon as the loop starts.
  source->value = 300 * MiB;
  DiskPressureConfig c = defaults();
  // With an hour between polls, only the first one falls within the test, and the read count at
  // the end relies on that.
  c.poll_interval = WholeSeconds(3600);
  auto m = std::make_shared<DiskPressure>(c, source);
  TaskRunner runner;
  log::ScopedCapture capture;
  auto loop = spawn_disk_pressure_monitor(runner.handle(), m);
  ASSERT_TRUE(loop.has_value());
  // The first poll does not wait for the period.
  EXPECT_GE(m->wait_newer_than(0, std::chrono::minutes(2)), 1u);
  // A version above 0 means the first poll has been published. 300 MiB is above 200 MiB and not
  // above 500 MiB, hence Stop.
  EXPECT_EQ(m->snapshot().tier, DiskPressureTier::Stop);
  loop->stop();
  ASSERT_TRUE(loop->wait_ended_for(std::chrono::minutes(2)));
  bool shutdown_logged = false;
  // The capture may also hold the tier change of the first poll, so the shutdown event is searched
  // for and not taken by index.
  for (const auto& e : capture.events()) {
    if (e.message == "quarn-persist v6.8.0 disk-pressure: poll loop shutdown received") {
      shutdown_logged = true;
      EXPECT_EQ(e.target, kTarget);
    }
  }
  EXPECT_TRUE(shutdown_logged);
  // The stop ends the loop without a last reading.
  EXPECT_EQ(source->reads.load(), 1);
}

TEST(DiskPressure, TheExemptionPredicate) {
  DiskPressureConfig c = defaults();
  // With no predicate set the answer is false, even for the id that the predicate below accepts.
  DiskPressure plain(c, std::make_shared<FakeSource>());
  EXPECT_FALSE(plain.exempts("family-key"));
  c.exempt = [](std::string_view id) { return id == "family-key"; };
  DiskPressure with(c, std::make_shared<FakeSource>());
  EXPECT_TRUE(with.exempts("family-key"));
  EXPECT_FALSE(with.exempts("stranger"));
}

}  // namespace
}  // namespace quarn::engine
