/*
 * Turns environment variables and constructor arguments into the replication and disk pressure
 * settings. For replication, choose_replication reads the environment, lets the arguments override
 * it, and replication_config_for expands the choice into numbers. For disk pressure the order is
 * reversed: the arguments are laid over the defaults and the environment over both. In either case
 * an unusable environment value is passed over silently, while an unusable argument is an error.
 * Environment and current directory come in as functions and no state is kept between calls.
 */
#include "engine/config.hpp"

#include "util/utf8.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "util/fmt.hpp"
#include "util/quoted.hpp"

namespace quarn::engine {
namespace {

using errors::EngineError;

// ---------------------------------------------------------------------------------------------
// UTF-8 and Unicode white space.

// Decodes the code point at `at`; nothing for a malformed, overlong or surrogate sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t at) {
  // decode_one moves i past the code point, so the distance from `at` is its length in bytes.
  std::size_t i = at;
  auto cp = utf8::decode_one(s, i);
  if (!cp) return std::nullopt;
  return std::pair<char32_t, std::size_t>{*cp, i - at};
}

// The White_Space property.
bool unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t at = 0;
  // Moves by whole code points and stops at the first malformed byte, which therefore stays in the
  // text. The result is a view of the caller's buffer and must not outlive it.
  while (at < s.size()) {
    auto d = decode_at(s, at);
    if (!d || !unicode_space(d->first)) break;
    at += d->second;
  }
  return s.substr(at);
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    // Step back to the first byte of the last code point.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto d = decode_at(s, start);
    // The length check catches stray continuation bytes. U+3000 is E3 80 80: the step back finds
    // E3, three bytes decode up to the end, and it is cut. For a space followed by a lone 80, the
    // step back finds the space, one byte decodes where two remain, and trimming stops.
    if (!d || start + d->second != s.size() || !unicode_space(d->first)) break;
    s = s.substr(0, start);
  }
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Touches ASCII letters only and ignores the locale, so the bytes of other characters pass through
// unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An environment variable counts only when it is set and valid UTF-8.
std::optional<std::string> env_text(const EnvLookup& env, std::string_view name) {
  // Calling an empty std::function would throw, so no lookup at all is treated as an empty
  // environment.
  if (!env) return std::nullopt;
  auto value = env(name);
  if (!value || !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

// Trimmed decimal digits with an optional leading "+", at most `max`.
std::optional<std::uint64_t> parse_plain_unsigned(std::string_view text, std::uint64_t max) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value * 10 + digit never exceeds max or wraps. With max
    // 4294967295 and value 429496729, digit 5 passes since (max - 5) / 10 is 429496729, but digit
    // 6 gives 429496728 and is refused. max must be at least 9, or max - digit would itself wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// ---------------------------------------------------------------------------------------------
// Replication mode table.

constexpr std::uint64_t kProxyBudget = 104857600ull;    // 100 MiB
constexpr std::uint64_t kCacheBudget = 10737418240ull;  // 10 GiB
constexpr std::uint32_t kProxyTtl = 60;

// The starting point for a named mode, from the environment or an argument. The TTL is filled in
// for each mode, but replication_config_for reads it only for Proxy.
ReplicationChoice mode_defaults(CacheMode mode) {
  ReplicationChoice c;
  c.mode = mode;
  c.proxy_ttl_seconds = kProxyTtl;
  switch (mode) {
    case CacheMode::Proxy: c.budget_bytes = kProxyBudget; break;
    case CacheMode::Cache: c.budget_bytes = kCacheBudget; break;
    case CacheMode::Server: c.budget_bytes = kUnboundedBytes; break;
  }
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The view need not end in a zero byte, so it is copied before getenv sees it; the value is
    // copied too, since a later change of the environment may invalidate the pointer.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

CurrentDirLookup process_current_dir() {
  return []() -> std::optional<std::string> {
    std::error_code ec;
    // The error_code form reports a failure, such as a working directory that was deleted, without
    // throwing.
    auto p = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return p.string();
  };
}

std::string ByteSizeError::display() const { return fmt::fill("invalid byte size {}: {}", text::quoted(input), reason); }

// Splits the text into number and unit and multiplies: "1.5 GiB" is 1.5 * 1073741824 = 1610612736.
// Units ending in "ib" count in powers of 1024, the others in powers of 1000, and no unit means
// bytes.
Result<std::uint64_t, ByteSizeError> parse_byte_size(std::string_view input) {
  auto refuse = [&](std::string reason) { return fail(ByteSizeError{std::string(input), std::move(reason)}); };
  const std::string_view text = trim(input);
  if (text.empty()) return refuse("empty");

  // Only digits and points belong to the number. A sign leaves it empty, so "-5" is refused, and
  // "1e3" splits into 1 and the unknown unit "e3".
  std::size_t split = 0;
  while (split < text.size() && ((text[split] >= '0' && text[split] <= '9') || text[split] == '.')) ++split;
  const std::string_view number = text.substr(0, split);
  // White space between number and unit is allowed. As the unit is lowered here, "Mb" and "MB"
  // both mean 10^6 bytes.
  const std::string unit = ascii_lower(trim(text.substr(split)));
  if (number.empty()) return refuse("no numeric component");

  bool any_digit = false;
  bool nonzero_whole = false;  // a non-zero digit before the point: the value is at least 1
  std::size_t points = 0;
  for (char c : number) {
    if (c == '.') {
      ++points;
    } else {
      any_digit = true;
      if (points == 0 && c != '0') nonzero_whole = true;
    }
  }
  // Refuses a lone "." and texts such as "1.2.3"; "5." and ".5" go on to the conversion.
  if (points > 1 || !any_digit) return refuse("numeric component not a number");

  double value = 0.0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: too many digits for a double, or a fraction below the smallest one.
    value = nonzero_whole ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != number.data() + number.size()) {
    return refuse("numeric component not a number");
  }
  // A number with hundreds of digits arrives here as infinity and is refused, while a fraction too
  // small for a double has become 0 and is accepted.
  if (!(value >= 0.0) || value == std::numeric_limits<double>::infinity()) {
    return refuse("must be a finite non-negative number");
  }

  double factor = 0.0;
  if (unit.empty() || unit == "b") factor = 1.0;
  else if (unit == "kb") factor = 1e3;
  else if (unit == "mb") factor = 1e6;
  else if (unit == "gb") factor = 1e9;
  else if (unit == "tb") factor = 1e12;
  else if (unit == "pb") factor = 1e15;
  else if (unit == "kib") factor = 0x1p10;
  else if (unit == "mib") factor = 0x1p20;
  else if (unit == "gib") factor = 0x1p30;
  else if (unit == "tib") factor = 0x1p40;
  else if (unit == "pib") factor = 0x1p50;
  else return refuse(fmt::fill("unknown unit {}", text::quoted(unit)));

  const double bytes = value * factor;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such sizes are capped
  // first: "20000 pb" is 2 * 10^19, above 2^64 (about 1.8 * 10^19), and gives kUnboundedBytes.
  if (bytes >= 0x1p64) return kUnboundedBytes;
  // The fraction is cut off, so "1.5b" is 1 byte and "0.5" is 0.
  return static_cast<std::uint64_t>(bytes);
}

std::string_view cache_mode_name(CacheMode mode) {
  switch (mode) {
    case CacheMode::Proxy: return "proxy";
    case CacheMode::Cache: return "cache";
    case CacheMode::Server: return "server";
  }
  // Reached only by a value outside the enumeration.
  return "cache";
}

std::optional<CacheMode> parse_cache_mode(std::string_view text) {
  const std::string t = ascii_lower(trim(text));
  if (t == "proxy") return CacheMode::Proxy;
  if (t == "cache") return CacheMode::Cache;
  if (t == "server") return CacheMode::Server;
  return std::nullopt;
}

// Leaves the mode unset when neither source names or implies one; replication_config_for treats
// that as a case of its own.
Result<ReplicationChoice, EngineError> choose_replication(const EnvLookup& env, const ReplicationArgs& args) {
  ReplicationChoice c;

  const auto env_mode = env_text(env, kEnvCacheMode);
  const auto env_bytes = env_text(env, kEnvCacheBytes);
  const auto env_ttl = env_text(env, kEnvCacheTtl);
  if (env_mode || env_bytes || env_ttl) {
    // Without a mode variable the others imply one: a byte budget means cache, and a TTL alone
    // means server, which then does not use it.
    const std::string mode_text = env_mode ? *env_mode : std::string(env_bytes ? "cache" : "server");
    // An unusable mode discards the whole cache environment, bytes and TTL included.
    if (const auto mode = parse_cache_mode(mode_text)) {
      c = mode_defaults(*mode);
      // A TTL that does not parse or exceeds 32 bits leaves the default of 60 seconds in place.
      if (env_ttl && *mode == CacheMode::Proxy) {
        if (auto ttl = parse_plain_unsigned(*env_ttl, std::numeric_limits<std::uint32_t>::max())) {
          c.proxy_ttl_seconds = static_cast<std::uint32_t>(*ttl);
        }
      }
      if (env_bytes && *mode != CacheMode::Server) {
        // An unreadable size keeps the mode's own budget, for example 100 MiB for proxy.
        if (auto bytes = parse_byte_size(*env_bytes)) c.budget_bytes = *bytes;
      }
    }
  }

  if (args.cache_mode) {
    const auto mode = parse_cache_mode(*args.cache_mode);
    if (!mode) {
      return fail(EngineError::invalid_cache_mode(*args.cache_mode));
    }
    // A constructor mode replaces the environment's configuration; it does not merge with it.
    c = mode_defaults(*mode);
  }
  // Runs after both sources have settled the mode, so a TTL argument also applies to a proxy mode
  // from the environment: 120 replaces 60. In the other modes it is ignored without an error.
  if (args.cache_ttl_seconds && c.mode == CacheMode::Proxy) c.proxy_ttl_seconds = *args.cache_ttl_seconds;
  if (args.max_cache_bytes) {
    auto bytes = parse_byte_size(*args.max_cache_bytes);
    if (!bytes) return fail(EngineError::invalid_byte_size("max_cache_bytes", bytes.error().display()));
    c.budget_bytes = *bytes;
    // A budget needs a mode to take effect, since an unset mode is expanded with an unbounded
    // budget. A mode already chosen stays, so "5gib" leaves proxy a proxy with 5368709120 bytes.
    if (!c.mode) c.mode = CacheMode::Cache;
  }
  return c;
}

ReplicationConfig replication_config_for(const ReplicationChoice& c) {
  ReplicationConfig r;
  r.trust_threshold = 0.0;
  // With no mode the numbers equal those of Cache, except that the budget is unbounded.
  if (!c.mode) {
    r.sweep_interval = std::chrono::seconds(60);
    r.storage_budget_bytes = kUnboundedBytes;
    r.steady_state_utilization = 0.92;
    r.decay_half_life_days = 30.0;
    return r;
  }
  switch (*c.mode) {
    case CacheMode::Proxy:
      // The sweep interval follows the TTL but stays within 1 to 30 seconds: a TTL of 0 gives 1,
      // 10 gives 10, and the default 60 gives 30.
      r.sweep_interval = std::chrono::seconds(c.proxy_ttl_seconds == 0 ? 1 : std::min<std::uint32_t>(c.proxy_ttl_seconds, 30));
      r.storage_budget_bytes = c.budget_bytes;
      r.steady_state_utilization = 0.5;
      r.decay_half_life_days = 0.5;
      break;
    case CacheMode::Cache:
      r.sweep_interval = std::chrono::seconds(60);
      r.storage_budget_bytes = c.budget_bytes;
      r.steady_state_utilization = 0.92;
      r.decay_half_life_days = 30.0;
      break;
    case CacheMode::Server:
      // A server keeps everything, whatever budget was named.
      r.sweep_interval = std::chrono::seconds(300);
      r.storage_budget_bytes = kUnboundedBytes;
      r.steady_state_utilization = 0.92;
      r.decay_half_life_days = 90.0;
      break;
  }
  return r;
}

Result<ReplicationConfig, EngineError> build_replication_config(const EnvLookup& env, const ReplicationArgs& args) {
  auto choice = choose_replication(env, args);
  if (!choice) return fail(std::move(choice.error()));
  return replication_config_for(*choice);
}

// ---------------------------------------------------------------------------------------------

std::string_view tier_action_name(TierAction action) {
  switch (action) {
    case TierAction::LogOnly: return "LogOnly";
    case TierAction::RejectProxyWrites: return "RejectProxyWrites";
    case TierAction::RejectProxyAll: return "RejectProxyAll";
    case TierAction::ForceEvictProxy: return "ForceEvictProxy";
    case TierAction::All: return "All";
  }
  return "LogOnly";
}

Result<std::optional<std::uint64_t>, EngineError> read_disk_pressure_override(std::string_view key,
                                                                               const std::optional<ThresholdEntry>& entry) {
  // An absent entry is a success with an empty optional, telling the caller to leave the threshold
  // as it is; 0 is a real value and must not be confused with it.
  if (!entry) return std::optional<std::uint64_t>{};
  if (const auto* text = std::get_if<std::string>(&*entry)) {
    auto bytes = parse_byte_size(*text);
    if (!bytes) {
      return fail(EngineError::invalid_byte_size(fmt::fill("disk_pressure.{}", key), bytes.error().display()));
    }
    return std::optional<std::uint64_t>{*bytes};
  }
  // A number is taken as a byte count without further checks. The kinds of entry left after this
  // are refused by type, with the key named in the error.
  if (const auto* n = std::get_if<std::uint64_t>(&*entry)) return std::optional<std::uint64_t>{*n};
  return fail(EngineError::disk_pressure_entry_type(std::string(key)));
}

bool disk_pressure_requested(const EnvLookup& env, bool disk_pressure_given) {
  if (disk_pressure_given) return true;
  for (auto name : {kEnvDiskWarn, kEnvDiskCrit, kEnvDiskStop, kEnvDiskHostAtRisk, kEnvDiskPollInterval}) {
    // A variable that is set counts even when its value is empty or cannot be parsed, so
    // monitoring then starts with the values it would have had anyway. kEnvDataDir is not in the
    // list: it chooses the path but does not switch monitoring on.
    if (env_text(env, name)) return true;
  }
  return false;
}

Result<std::optional<DiskPressureConfig>, EngineError> build_disk_pressure_config(
    const EnvLookup& env, const std::optional<DiskPressureArg>& arg, const CurrentDirLookup& current_dir) {
  if (!disk_pressure_requested(env, arg.has_value())) return std::optional<DiskPressureConfig>{};

  DiskPressureConfig cfg;
  if (auto data_dir = env_text(env, kEnvDataDir); data_dir && !trim(*data_dir).empty()) {
    cfg.monitor_path = *data_dir;  // used as written; the trim only decides whether it is blank
  } else {
    // The working directory is asked for only when no data folder is named, and "." stands in when
    // it cannot be found out.
    std::optional<std::string> cwd = current_dir ? current_dir() : std::nullopt;
    cfg.monitor_path = cwd.value_or(".");
  }

  if (arg) {
    const auto* o = std::get_if<DiskPressureOverrides>(&*arg);
    if (!o) return fail(EngineError::disk_pressure_not_a_dict());
    // Each row refers straight into cfg, so assigning through target sets the field itself; cfg
    // must stay in place while the table is in use.
    const struct {
      std::string_view key;
      const std::optional<ThresholdEntry>& entry;
      std::uint64_t& target;
    } thresholds[] = {
        {"warn_free_bytes", o->warn_free_bytes, cfg.warn_free_bytes},
        {"crit_free_bytes", o->crit_free_bytes, cfg.crit_free_bytes},
        {"stop_free_bytes", o->stop_free_bytes, cfg.stop_free_bytes},
        {"host_at_risk_bytes", o->host_at_risk_bytes, cfg.host_at_risk_bytes},
    };
    for (const auto& t : thresholds) {
      auto v = read_disk_pressure_override(t.key, t.entry);
      if (!v) return fail(std::move(v.error()));
      // The first star opens the Result and the second the optional inside it, so an empty entry
      // keeps the default.
      if (*v) t.target = **v;
    }
    // Once overrides are given, an interval left out becomes 30 seconds.
    cfg.poll_interval = WholeSeconds(o->poll_interval.value_or(30));
    // An explicit path beats the data folder variable. Unlike the thresholds and the interval, it
    // is not overridden by the environment afterwards.
    if (o->monitor_path) cfg.monitor_path = *o->monitor_path;
  }

  // The environment is applied last, so it wins value by value.
  const struct {
    std::string_view name;
    std::uint64_t& target;
  } env_thresholds[] = {
      {kEnvDiskWarn, cfg.warn_free_bytes},
      {kEnvDiskCrit, cfg.crit_free_bytes},
      {kEnvDiskStop, cfg.stop_free_bytes},
      {kEnvDiskHostAtRisk, cfg.host_at_risk_bytes},
  };
  for (const auto& t : env_thresholds) {
    if (auto text = env_text(env, t.name)) {
      // With an argument of "5gib", a variable of "10gib" gives 10737418240, while "lots" does not
      // parse and leaves 5368709120.
      if (auto bytes = parse_byte_size(*text)) t.target = *bytes;
    }
  }
  if (auto text = env_text(env, kEnvDiskPollInterval)) {
    // Whole seconds in plain digits: "45" is taken, "45s" is passed over and keeps the earlier
    // interval.
    if (auto secs = parse_plain_unsigned(*text, std::numeric_limits<std::uint64_t>::max())) {
      cfg.poll_interval = WholeSeconds(*secs);
    }
  }

  // Neither the arguments nor the environment can change this field or the tier actions below.
  cfg.exempt = nullptr;
  cfg.tier_actions = {TierAction::LogOnly, TierAction::ForceEvictProxy, TierAction::RejectProxyAll, TierAction::All};
  return std::optional<DiskPressureConfig>{std::move(cfg)};
}

}  // namespace quarn::engine
