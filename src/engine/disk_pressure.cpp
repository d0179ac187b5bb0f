/*
 * Turns readings of free disk space into a severity tier and hands the result to readers on other
 * threads. A poll asks the source for a byte count, classifies it, logs if the tier differs from
 * the last snapshot, then swaps in the new snapshot and advances the version under one lock. A
 * second mutex serves only the condition variable. A waiter takes the snapshot lock while holding
 * that mutex, so the two must not be nested the other way round.
 */
#include "engine/disk_pressure.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/log.hpp"

namespace quarn::engine {
namespace {

constexpr std::string_view kTarget = "quarn_dizoziz::federation::replication::disk_pressure";

class StatvfsSource final : public FreeBytesSource {
 public:
  Result<std::uint64_t, std::string> free_bytes(const std::string& path) const override {
    struct statvfs st{};
    if (::statvfs(path.c_str(), &st) != 0) {
      // Saved at once, because the string building below may itself change errno.
      const int err = errno;
      return fail(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
    }
    // f_bavail counts units of f_frsize, so 262144 blocks of 4096 bytes give 1073741824. The
    // product is formed in 128 bits so that a huge volume saturates instead of wrapping round to a
    // small count, which would read as a full disk.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
    return bytes > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
  }
};

// The action each tier from warn up carries; only logged.
TierAction action_of(const DiskPressureConfig& config, DiskPressureTier tier) {
  const auto i = static_cast<std::size_t>(tier);
  // tier_actions has no entry for Normal, so tiers are shifted down by one: Crit (2) reads
  // tier_actions[1].
  return i == 0 ? TierAction::LogOnly : config.tier_actions[i - 1];
}

void log_change(const DiskPressureConfig& config, DiskPressureTier from, const DiskPressureSnapshot& now) {
  if (now.tier == from) return;
  if (now.tier < from) {
    log::info(kTarget, "quarn-persist v6.8.0 disk-pressure: pressure EASED",
              {log::Field("free_bytes", static_cast<unsigned long long>(now.free_bytes)),
               log::Field("from_tier", disk_pressure_tier_name(from)),
               log::Field("tier", disk_pressure_tier_name(now.tier))});
    return;
  }
  std::vector<log::Field> fields{log::Field("free_bytes", static_cast<unsigned long long>(now.free_bytes)),
                                 log::Field("tier", disk_pressure_tier_name(now.tier)),
                                 log::Field("action", tier_action_name(action_of(config, now.tier)))};
  switch (now.tier) {
    case DiskPressureTier::Warn:
      log::warn(kTarget, "quarn-persist v6.8.0 disk-pressure: WARN \xE2\x80\x94 host disk low", std::move(fields));
      break;
    case DiskPressureTier::Crit:
      log::error(kTarget, "quarn-persist v6.8.0 disk-pressure: CRIT \xE2\x80\x94 force-evicting proxy content",
                 std::move(fields));
      break;
    case DiskPressureTier::Stop:
      log::error(kTarget, "quarn-persist v6.8.0 disk-pressure: STOP \xE2\x80\x94 refusing proxy accept + serve",
                 std::move(fields));
      break;
    case DiskPressureTier::HostAtRisk:
      log::error(kTarget, "quarn-persist v6.8.0 disk-pressure: HOST AT RISK \xE2\x80\x94 substrate read-mostly",
                 std::move(fields));
      break;
    // Not reached: a tier above `from` is at least Warn. The case keeps the switch complete.
    case DiskPressureTier::Normal:
      break;
  }
}

}  // namespace

std::string_view disk_pressure_tier_name(DiskPressureTier tier) {
  switch (tier) {
    case DiskPressureTier::Normal: return "normal";
    case DiskPressureTier::Warn: return "warn";
    case DiskPressureTier::Crit: return "crit";
    case DiskPressureTier::Stop: return "stop";
    case DiskPressureTier::HostAtRisk: return "host_at_risk";
  }
  return "normal";
}

// Thresholds are inclusive: with the defaults, 524288000 free bytes is Stop and 524288001 is Crit.
// When they are out of order the more severe tier wins, so a stop threshold above the crit one
// hides Crit entirely.
DiskPressureTier classify_free_bytes(const DiskPressureConfig& c, std::uint64_t free) {
  if (free <= c.host_at_risk_bytes) return DiskPressureTier::HostAtRisk;
  if (free <= c.stop_free_bytes) return DiskPressureTier::Stop;
  if (free <= c.crit_free_bytes) return DiskPressureTier::Crit;
  if (free <= c.warn_free_bytes) return DiskPressureTier::Warn;
  return DiskPressureTier::Normal;
}

DiskPressureSnapshot DiskPressureSnapshot::of(std::uint64_t free_bytes, DiskPressureTier tier) {
  DiskPressureSnapshot s;
  s.free_bytes = free_bytes;
  s.tier = tier;
  // The comparisons rely on the enum's order, so HostAtRisk sets all three flags while Crit sets
  // only the eviction one.
  s.refuses_proxy_writes = tier >= DiskPressureTier::Stop;
  s.refuses_proxy_serves = tier >= DiskPressureTier::Stop;
  s.force_evicts_proxy = tier >= DiskPressureTier::Crit;
  return s;
}

std::shared_ptr<const FreeBytesSource> system_free_bytes() {
  static const auto source = std::make_shared<const StatvfsSource>();
  return source;
}

DiskPressure::DiskPressure(DiskPressureConfig config, std::shared_ptr<const FreeBytesSource> source)
    : config_(std::move(config)), source_(source ? std::move(source) : system_free_bytes()) {}

DiskPressureSnapshot DiskPressure::snapshot() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return current_;
}

std::uint64_t DiskPressure::version() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return version_;
}

std::uint64_t DiskPressure::wait_newer_than(std::uint64_t version, std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> lock(wake_mu_);
  // The predicate is checked before sleeping, so a caller whose version is already behind returns
  // at once. After a timeout the result may equal the argument.
  wake_.wait_for(lock, timeout, [&] { return this->version() > version; });
  return this->version();
}

void DiskPressure::publish(const DiskPressureSnapshot& next) {
  {
    // This scope must end before wake_mu_ is taken, or a waiter evaluating its predicate could
    // deadlock with the publisher.
    std::unique_lock<std::shared_mutex> lock(mu_);
    current_ = next;
    ++version_;
  }
  // Taken so that a reader between its check and its wait cannot miss the wake-up.
  { std::lock_guard<std::mutex> lock(wake_mu_); }
  wake_.notify_all();
}

DiskPressureSnapshot DiskPressure::poll_once() {
  // No lock is held during the disk read, so a slow statvfs does not block snapshot(). Before the
  // first publication this is the default Normal state, so a first reading at Crit is logged as a
  // change.
  const DiskPressureSnapshot previous = snapshot();
  auto free = source_->free_bytes(config_.monitor_path);
  if (!free) {
    log::warn(kTarget, "quarn-persist v6.8.0 disk-pressure: statvfs read failed; keeping prior tier",
              {log::Field("error", free.error()), log::Field("path", config_.monitor_path)});
    return previous;
  }
  const DiskPressureSnapshot next = DiskPressureSnapshot::of(*free, classify_free_bytes(config_, *free));
  log_change(config_, previous.tier, next);
  publish(next);
  return next;
}

SteadyDuration disk_poll_period(const DiskPressureConfig& config) {
  // Capped where a steady-clock duration would overflow; a period that long never elapses anyway.
  constexpr std::uint64_t kMaxSeconds = 1ull << 32;
  // An interval of 0 becomes 5 and 30 stays 30. The cap of 2^32 seconds is about 4.3e18
  // nanoseconds, within a signed 64-bit count.
  const std::uint64_t seconds = std::min<std::uint64_t>(std::max<std::uint64_t>(config.poll_interval.count(), 5),
                                                        kMaxSeconds);
  return std::chrono::duration_cast<SteadyDuration>(std::chrono::seconds(seconds));
}

std::optional<BackgroundLoop> spawn_disk_pressure_monitor(const RunnerHandle& runner,
                                                          std::shared_ptr<DiskPressure> monitor) {
  const SteadyDuration period = disk_poll_period(monitor->config());
  // The callback holds its own reference, keeping the monitor alive for as long as the loop may
  // call it.
  return spawn_periodic_loop(
      runner, period, [monitor] { monitor->poll_once(); },
      [] { log::info(kTarget, "quarn-persist v6.8.0 disk-pressure: poll loop shutdown received"); },
      /*tick_at_start=*/true);
}

}  // namespace quarn::engine
