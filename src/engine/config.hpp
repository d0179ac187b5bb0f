// Settings an engine is built with: the replication budget of the blob cache (and the period of
// its eviction sweeper) and the disk-pressure monitor's thresholds.
//
// Both come from two sources. For the replication budget the constructor wins: a constructor
// `cache_mode` replaces everything the environment said. For the disk-pressure settings the
// environment wins, value by value, over the constructor's `disk_pressure` dictionary. A malformed
// constructor value refuses the build (a ValueError in Python); a malformed environment value is dropped
// without a word. Both records are built once per engine and never re-read.
//
// The environment is read through an `EnvLookup` so that tests never touch the process's own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "errors/engine.hpp"
#include "util/result.hpp"

namespace quarn::engine {

// ---------------------------------------------------------------------------------------------
// Environment.

// The raw value of an environment variable, or nothing when it is unset. The builders below
// treat a value that is not valid UTF-8 as unset, so a lookup may return raw bytes.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv).
EnvLookup process_env();

// The current directory of the process, or nothing when it cannot be read.
using CurrentDirLookup = std::function<std::optional<std::string>()>;
CurrentDirLookup process_current_dir();

// ---------------------------------------------------------------------------------------------
// Byte sizes: the one grammar for every byte-size text (constructor arguments, dictionary
// entries, environment variables).

struct ByteSizeError {
  std::string input;   // exactly as passed, untrimmed
  std::string reason;  // "empty", "no numeric component", ...

  // "invalid byte size {input, quoted}: {reason}"
  std::string display() const;
};

// Digits with at most one point, then an optional unit (b, kb..pb decimal, kib..pib binary, any
// letter case, blanks allowed around it). The product is truncated toward zero and saturates at
// the largest 64-bit value.
Result<std::uint64_t, ByteSizeError> parse_byte_size(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Replication.

enum class CacheMode { Proxy, Cache, Server };

// "proxy", "cache", "server".
std::string_view cache_mode_name(CacheMode mode);

// Trims Unicode white space and lower-cases ASCII letters; anything but the three names, the
// empty text included, is no mode.
std::optional<CacheMode> parse_cache_mode(std::string_view text);

// A budget of this many bytes means "no budget".
inline constexpr std::uint64_t kUnboundedBytes = std::numeric_limits<std::uint64_t>::max();

struct ReplicationConfig {
  std::chrono::seconds sweep_interval{60};
  double trust_threshold = 0.0;
  std::uint64_t storage_budget_bytes = kUnboundedBytes;
  double steady_state_utilization = 0.92;
  double decay_half_life_days = 30.0;

  bool unbounded() const { return storage_budget_bytes == kUnboundedBytes; }
};

// The constructor's three replication arguments, after argument conversion.
struct ReplicationArgs {
  std::optional<std::string> cache_mode;
  std::optional<std::string> max_cache_bytes;
  std::optional<std::uint32_t> cache_ttl_seconds;
};

// What the two sources settled on before the mode table is applied. `proxy_ttl_seconds` only
// matters for a proxy; `budget_bytes` is ignored for a server or without a mode.
struct ReplicationChoice {
  std::optional<CacheMode> mode;
  std::uint32_t proxy_ttl_seconds = 60;
  std::uint64_t budget_bytes = kUnboundedBytes;
};

inline constexpr std::string_view kEnvCacheMode = "QUARN_DIZOZIZ_CACHE_MODE";
inline constexpr std::string_view kEnvCacheBytes = "QUARN_DIZOZIZ_CACHE_BYTES";
inline constexpr std::string_view kEnvCacheTtl = "QUARN_DIZOZIZ_CACHE_TTL_SECONDS";

// Resolves the environment against the constructor's arguments. InvalidCacheMode for a constructor
// `cache_mode` that names no mode, InvalidByteSize for a `max_cache_bytes` that is not a byte size.
Result<ReplicationChoice, errors::EngineError> choose_replication(const EnvLookup& env, const ReplicationArgs& args);

// The mode table: budget, sweep period, utilization and decay half-life of a choice.
ReplicationConfig replication_config_for(const ReplicationChoice& choice);

// choose_replication, then replication_config_for.
Result<ReplicationConfig, errors::EngineError> build_replication_config(const EnvLookup& env, const ReplicationArgs& args);

// ---------------------------------------------------------------------------------------------
// Disk pressure.

// What each tier of the monitor does. The names are the texts the poller prints.
enum class TierAction : std::uint8_t {
  LogOnly = 0,
  RejectProxyWrites = 1,
  RejectProxyAll = 2,
  ForceEvictProxy = 3,
  All = 4,
};
std::string_view tier_action_name(TierAction action);

// Seconds that may run up to the largest 64-bit value, as the poll interval can.
using WholeSeconds = std::chrono::duration<std::uint64_t>;

struct DiskPressureConfig {
  std::string monitor_path;
  WholeSeconds poll_interval{30};
  std::uint64_t warn_free_bytes = 2147483648ull;       // 2 GiB
  std::uint64_t crit_free_bytes = 1073741824ull;       // 1 GiB
  std::uint64_t stop_free_bytes = 524288000ull;        // 500 MiB
  std::uint64_t host_at_risk_bytes = 209715200ull;     // 200 MiB
  // Writers for which the write gate never refuses; only code installs one.
  std::function<bool(std::string_view id)> exempt;
  // Per tier, in the order warn, crit, stop, host_at_risk. Not configurable.
  std::array<TierAction, 4> tier_actions{TierAction::LogOnly, TierAction::ForceEvictProxy,
                                         TierAction::RejectProxyAll, TierAction::All};
};

// One threshold entry of the `disk_pressure` dictionary as the binding found it:
//   a str                                   -> std::string (its UTF-8 text)
//   otherwise, an object that converts to an integer in 0..2^64-1 (operator.index)
//                                           -> std::uint64_t
//   anything else (float, bytes, negative or too large integer, a str that cannot be encoded)
//                                           -> NotAByteSize
struct NotAByteSize {};
using ThresholdEntry = std::variant<std::string, std::uint64_t, NotAByteSize>;

// The recognised entries of a `disk_pressure` dictionary (a dict or a subclass), looked up by
// the binding; every other key is ignored. nullopt means the key is absent, and for
// `poll_interval` and `monitor_path` also "present but unusable" (an entry that is not an
// integer in 0..2^64-1, or not a str), which falls back to the default without an error.
struct DiskPressureOverrides {
  std::optional<ThresholdEntry> warn_free_bytes;
  std::optional<ThresholdEntry> crit_free_bytes;
  std::optional<ThresholdEntry> stop_free_bytes;
  std::optional<ThresholdEntry> host_at_risk_bytes;
  std::optional<std::uint64_t> poll_interval;
  std::optional<std::string> monitor_path;
};

// `disk_pressure` was given but is not a dictionary.
struct NotADict {};
using DiskPressureArg = std::variant<DiskPressureOverrides, NotADict>;

inline constexpr std::string_view kEnvDiskWarn = "QUARN_DIZOZIZ_DISK_WARN_BYTES";
inline constexpr std::string_view kEnvDiskCrit = "QUARN_DIZOZIZ_DISK_CRIT_BYTES";
inline constexpr std::string_view kEnvDiskStop = "QUARN_DIZOZIZ_DISK_STOP_BYTES";
inline constexpr std::string_view kEnvDiskHostAtRisk = "QUARN_DIZOZIZ_DISK_HOST_AT_RISK_BYTES";
inline constexpr std::string_view kEnvDiskPollInterval = "QUARN_DIZOZIZ_DISK_POLL_INTERVAL";
inline constexpr std::string_view kEnvDataDir = "QUARN_DATA_DIR";

// One threshold entry: nothing when absent, the byte count, or the error naming `key`.
Result<std::optional<std::uint64_t>, errors::EngineError> read_disk_pressure_override(
    std::string_view key, const std::optional<ThresholdEntry>& entry);

// Monitoring is on when any of the five disk variables is present or `disk_pressure` was given
// (not None).
bool disk_pressure_requested(const EnvLookup& env, bool disk_pressure_given);

// The monitor's configuration, or nothing when monitoring was not asked for. `arg` is nullopt
// when the caller passed None. Refused when `arg` is not a dictionary or a threshold entry is
// malformed (the first in the order warn, crit, stop, host_at_risk).
Result<std::optional<DiskPressureConfig>, errors::EngineError> build_disk_pressure_config(
    const EnvLookup& env, const std::optional<DiskPressureArg>& arg,
    const CurrentDirLookup& current_dir = process_current_dir());

}  // namespace quarn::engine
