// The disk-pressure monitor: sorts the free space of the volume that holds the engine's data into
// five tiers, publishes the current state, and logs every change of tier.
//
// From the stop tier on the engine refuses proxied blobs (written or served for a key that is not
// the engine's own): the blob write path asks the accept gate (engine/lifecycle.hpp) and the serve
// path reads the published flags. The monitor exists only when the operator configured one; the
// engine polls it once at construction, then on a periodic loop, and once per disk_pressure_state.
//
// Readings are classified on their own, from the most severe tier down, without hysteresis; the
// thresholds need not be in order. A failed reading keeps the previous state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "engine/config.hpp"
#include "engine/tasks.hpp"
#include "util/result.hpp"

namespace quarn::engine {

// Ordered by severity; the names are the texts logged and reported.
enum class DiskPressureTier : std::uint8_t { Normal = 0, Warn = 1, Crit = 2, Stop = 3, HostAtRisk = 4 };

// "normal", "warn", "crit", "stop", "host_at_risk".
std::string_view disk_pressure_tier_name(DiskPressureTier tier);

// The tier of a reading, testing the most severe threshold first.
DiskPressureTier classify_free_bytes(const DiskPressureConfig& config, std::uint64_t free_bytes);

struct DiskPressureSnapshot {
  std::uint64_t free_bytes = UINT64_MAX;
  DiskPressureTier tier = DiskPressureTier::Normal;
  bool refuses_proxy_writes = false;
  bool refuses_proxy_serves = false;
  bool force_evicts_proxy = false;

  // The snapshot of a reading; the flags follow from the tier alone.
  static DiskPressureSnapshot of(std::uint64_t free_bytes, DiskPressureTier tier);
};

// Where the free bytes come from. `free_bytes` answers the bytes available to the calling user on
// the file system that holds `path`, or the error's text.
class FreeBytesSource {
 public:
  virtual ~FreeBytesSource() = default;
  virtual Result<std::uint64_t, std::string> free_bytes(const std::string& path) const = 0;
};

// statvfs: available blocks times the fragment size.
std::shared_ptr<const FreeBytesSource> system_free_bytes();

// The monitor: the configuration, the source, and the current snapshot in a single-value channel
// (a version that advances with each publication, and a wake-up for readers waiting on it).
class DiskPressure {
 public:
  explicit DiskPressure(DiskPressureConfig config,
                        std::shared_ptr<const FreeBytesSource> source = system_free_bytes());

  const DiskPressureConfig& config() const { return config_; }

  // A copy of the current snapshot; never reads the disk.
  DiskPressureSnapshot snapshot() const;
  // How many snapshots were published so far.
  std::uint64_t version() const;
  // Blocks until a publication after `version`, or until `timeout` passed; the current version.
  std::uint64_t wait_newer_than(std::uint64_t version, std::chrono::nanoseconds timeout) const;

  // Reads the disk, classifies, logs a change of tier, publishes and returns the new snapshot.
  // A failed reading logs a warning, publishes nothing and returns the current snapshot.
  DiskPressureSnapshot poll_once();

  // Whether the write gate exempts this identifier (the configured family predicate).
  bool exempts(std::string_view id) const { return config_.exempt && config_.exempt(id); }

 private:
  void publish(const DiskPressureSnapshot& next);

  const DiskPressureConfig config_;
  const std::shared_ptr<const FreeBytesSource> source_;
  mutable std::shared_mutex mu_;
  DiskPressureSnapshot current_;  // guarded by mu_
  std::uint64_t version_ = 0;     // guarded by mu_
  mutable std::mutex wake_mu_;
  mutable std::condition_variable_any wake_;
};

// The poll loop's period: the configured interval, at least five seconds.
SteadyDuration disk_poll_period(const DiskPressureConfig& config);

// Starts the poll loop on `runner`: a poll at once, then one per period until stopped.
std::optional<BackgroundLoop> spawn_disk_pressure_monitor(const RunnerHandle& runner,
                                                          std::shared_ptr<DiskPressure> monitor);

}  // namespace quarn::engine
