// Engine settings: byte sizes, cache modes, replication precedence and the disk-pressure record.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

#include "engine/config.hpp"
#include "ffi/error_map.hpp"

namespace quarn::engine {
namespace {

using ffi::PyExc;

// Doubles as the result of a saturated size and as the budget that means unbounded.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The returned function owns the map, so it can outlive the call. Names that aren't in the map
// read as unset, and the view is copied to a std::string because the map is searched by that type.
EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Passing nullopt plays a current directory that can't be read.
CurrentDirLookup fixed_cwd(std::optional<std::string> dir) {
  return [dir] { return dir; };
}

// ---------------------------------------------------------------------------------------------
// parse_byte_size

struct SizeOk {
  std::string input;
  std::uint64_t bytes;
};

TEST(ByteSize, Accepted) {
  // Units ignore case; kb counts in thousands and KiB in 1024s, so "1.5 KiB" is 1.5 * 1024 = 1536,
  // and no unit means bytes. Values pass through a double: 9007199254740993 is 2^53 + 1 and
  // becomes 2^53, while 18446744073709549568 is 2^64 - 2048, the largest double below 2^64, and
  // stays exact. A literal such as "\xC2\xA0" "7" is split because a hex escape would otherwise
  // swallow the 7.
  const SizeOk cases[] = {
      {"0", 0},
      {"10", 10},
      {"1.5kb", 1500},
      {"1 KiB", 1024},
      {"1.5 KiB", 1536},
      {"  7 B  ", 7},
      {"7b", 7},
      {"0.5", 0},
      {"1.", 1},
      {".5 kb", 500},
      {"2 gb", 2000000000},
      {"5 GiB", 5368709120ull},
      {"3 GIB", 3221225472ull},
      {"1mb", 1000000},
      {"1 MiB", 1048576},
      {"1 TB", 1000000000000ull},
      {"1 tib", 1099511627776ull},
      {"1pb", 1000000000000000ull},
      {"1 PiB", 1125899906842624ull},
      {"1\t mb \n", 1000000},
      {"\xC2\xA0" "7\xE3\x80\x80", 7},        // no-break space and ideographic space around it
      {"4 \xE2\x80\x83kb", 4000},             // an em space between number and unit
      {"99999999 PiB", kMax},                 // saturates
      {"18446744073709551615", kMax},         // rounds to 2^64 as a double, which saturates
      {"18446744073709549568", 18446744073709549568ull},
      {"9007199254740993", 9007199254740992ull},  // nearest double
      {"0." + std::string(400, '0') + "1", 0},    // below the smallest double: zero
      {"000000000000000000000000000042", 42},
  };
  for (const auto& c : cases) {
    auto r = parse_byte_size(c.input);
    // Stops before the dereference below, which needs a value.
    ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().display();
    EXPECT_EQ(*r, c.bytes) << c.input;
  }
}

struct SizeBad {
  std::string input;
  std::string reason;
};

TEST(ByteSize, Refused) {
  // The checks run in a fixed order: empty after trimming, no leading digits or dots, not a
  // number, not finite, unknown unit. The numeric part is just digits and dots, so "1e3" splits
  // into 1 and the unit "e3", and a leading sign leaves no number at all. Four hundred nines
  // overflow a double to infinity, which gives the finite-number reason even when the unit is bad
  // too.
  const SizeBad cases[] = {
      {"", "empty"},
      {"   ", "empty"},
      {"\xE2\x80\x83\n", "empty"},
      {"-5", "no numeric component"},
      {"+5", "no numeric component"},
      {"abc", "no numeric component"},
      {"kb", "no numeric component"},
      {".", "numeric component not a number"},
      {"..", "numeric component not a number"},
      {"1.2.3 mb", "numeric component not a number"},
      {"1..5", "numeric component not a number"},
      {"1.2.3 xb", "numeric component not a number"},  // the number is checked before the unit
      {std::string(400, '9'), "must be a finite non-negative number"},
      {std::string(400, '9') + " xb", "must be a finite non-negative number"},
      {"1e3", "unknown unit \"e3\""},
      {"5 XB", "unknown unit \"xb\""},
      {"1 k b", "unknown unit \"k b\""},
      {"1 bytes", "unknown unit \"bytes\""},
      {"1,5 kb", "unknown unit \",5 kb\""},
      {"1 \xC3\x89" "B", "unknown unit \"\xC3\x89" "b\""},  // only ASCII letters are lower-cased
  };
  for (const auto& c : cases) {
    auto r = parse_byte_size(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    // The error keeps the text as given, spaces included, so a message can show what the user
    // wrote.
    EXPECT_EQ(r.error().input, c.input);
    EXPECT_EQ(r.error().reason, c.reason) << c.input;
  }
}

TEST(ByteSize, DisplayQuotesTheUntrimmedInput) {
  auto r = parse_byte_size("  12 zb\t");
  ASSERT_FALSE(r.has_value());
  // The quoted input is escaped, so the tab shows as a backslash and a t. The unit is shown
  // trimmed and in lower case.
  EXPECT_EQ(r.error().display(), "invalid byte size \"  12 zb\\t\": unknown unit \"zb\"");
  auto q = parse_byte_size("say \"hi\"\\");
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().display(), "invalid byte size \"say \\\"hi\\\"\\\\\": no numeric component");
}

// ---------------------------------------------------------------------------------------------
// parse_cache_mode

TEST(CacheModeText, Parsed) {
  // Surrounding whitespace, Unicode spaces included, and letter case don't matter, but a space
  // inside a word does. Unknown text gives nullopt and not an error: the environment path then
  // goes on without a mode, while the constructor path raises.
  const std::pair<std::string, std::optional<CacheMode>> cases[] = {
      {"proxy", CacheMode::Proxy},   {"Proxy ", CacheMode::Proxy},     {"  CACHE\t", CacheMode::Cache},
      {"server", CacheMode::Server}, {"\xC2\xA0server", CacheMode::Server},
      {"none", std::nullopt},        {"", std::nullopt},               {"   ", std::nullopt},
      {"proxies", std::nullopt},     {"pro xy", std::nullopt},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(parse_cache_mode(text), mode) << text;
  EXPECT_EQ(cache_mode_name(CacheMode::Proxy), "proxy");
  EXPECT_EQ(cache_mode_name(CacheMode::Cache), "cache");
  EXPECT_EQ(cache_mode_name(CacheMode::Server), "server");
}

// ---------------------------------------------------------------------------------------------
// Replication

struct ReplicationCase {
  std::string name;
  std::map<std::string, std::string> env;
  // The order is mode, maximum bytes, TTL in seconds; {} leaves one out.
  ReplicationArgs args;
  // nullopt means no mode was settled on. A configuration is still built then, with an unbounded
  // budget.
  std::optional<CacheMode> mode;
  // kMax stands for unbounded. A cap of 0 is a real bound and not a way to switch the limit off.
  std::uint64_t budget;
  // Only a proxy takes its interval from the TTL, held between 1 and 30 seconds: 0 gives 1, 5
  // gives 5, 100 gives 30. The rows use a fixed 300 for a server and 60 for a cache or no mode.
  std::int64_t interval_s;
  double utilization;
  double half_life;
};

// 100 MiB for a proxy and, below, 10 GiB for a cache; used when no usable size is given.
constexpr std::uint64_t kProxyDefault = 104857600ull;
constexpr std::uint64_t kCacheDefault = 10737418240ull;

// Covers how the mode, size and TTL from the environment combine with the constructor's. Each row
// is a full input with the full expected result, so a change in precedence shows up under the
// row's name.
TEST(Replication, Table) {
  const auto P = CacheMode::Proxy;
  const auto C = CacheMode::Cache;
  const auto S = CacheMode::Server;
  const std::string M(kEnvCacheMode), B(kEnvCacheBytes), T(kEnvCacheTtl);
  // With no mode set, env bytes imply a cache and an env TTL alone implies a server. A mode that
  // is set but unknown yields no mode and discards the bytes; one that isn't UTF-8 counts as
  // unset, so the bytes still make a cache. A constructor mode discards the env size and TTL, even
  // when it names the same mode. A constructor size alone keeps an env proxy and its TTL, and
  // otherwise makes a cache. A server stays unbounded whatever size is given.
  const ReplicationCase cases[] = {
      {"nothing anywhere", {}, {}, std::nullopt, kMax, 60, 0.92, 30.0},
      {"env bytes alone", {{B, "5 GiB"}}, {}, C, 5368709120ull, 60, 0.92, 30.0},
      {"env ttl alone", {{T, "10"}}, {}, S, kMax, 300, 0.92, 90.0},
      {"env proxy ttl 0", {{M, "Proxy "}, {T, "0"}}, {}, P, kProxyDefault, 1, 0.5, 0.5},
      {"env proxy ttl 100", {{M, "Proxy "}, {T, "100"}}, {}, P, kProxyDefault, 30, 0.5, 0.5},
      {"env proxy ttl abc", {{M, "Proxy "}, {T, "abc"}}, {}, P, kProxyDefault, 30, 0.5, 0.5},
      {"env proxy ttl 5", {{M, "proxy"}, {T, "5"}}, {}, P, kProxyDefault, 5, 0.5, 0.5},
      {"env proxy ttl +7 padded", {{M, "proxy"}, {T, " +7 "}}, {}, P, kProxyDefault, 7, 0.5, 0.5},
      {"env proxy ttl too large", {{M, "proxy"}, {T, "4294967296"}}, {}, P, kProxyDefault, 30, 0.5, 0.5},
      {"env proxy ttl negative", {{M, "proxy"}, {T, "-1"}}, {}, P, kProxyDefault, 30, 0.5, 0.5},
      {"env proxy ttl lone plus", {{M, "proxy"}, {T, "+"}}, {}, P, kProxyDefault, 30, 0.5, 0.5},
      {"env proxy default ttl", {{M, "proxy"}}, {}, P, kProxyDefault, 30, 0.5, 0.5},
      {"env proxy with bytes", {{M, "proxy"}, {B, "1 mb"}}, {}, P, 1000000, 30, 0.5, 0.5},
      {"env unknown mode drops bytes", {{M, "bogus"}, {B, "1 GiB"}}, {}, std::nullopt, kMax, 60, 0.92, 30.0},
      {"env empty mode drops bytes", {{M, ""}, {B, "1 GiB"}}, {}, std::nullopt, kMax, 60, 0.92, 30.0},
      {"env cache bad bytes", {{M, "cache"}, {B, "lots"}}, {}, C, kCacheDefault, 60, 0.92, 30.0},
      {"env server ignores bytes", {{M, "server"}, {B, "1 GiB"}}, {}, S, kMax, 300, 0.92, 90.0},
      {"env cache ttl ignored", {{M, "cache"}, {T, "5"}}, {}, C, kCacheDefault, 60, 0.92, 30.0},
      {"env non-utf8 mode is absent", {{M, "pro\xFFxy"}, {B, "1 GiB"}}, {}, C, 1073741824ull, 60, 0.92, 30.0},
      {"env non-utf8 bytes is absent", {{B, "\xC0\xAF"}}, {}, std::nullopt, kMax, 60, 0.92, 30.0},
      {"env bytes 0", {{B, "0"}}, {}, C, 0, 60, 0.92, 30.0},
      {"ctor mode resets env ttl", {{M, "proxy"}, {T, "5"}}, {"proxy", {}, {}}, P, kProxyDefault, 30, 0.5, 0.5},
      {"ctor mode drops env bytes", {{B, "1 GiB"}}, {"proxy", {}, {}}, P, kProxyDefault, 30, 0.5, 0.5},
      {"ctor mode drops env everything", {{M, "cache"}, {B, "1 GiB"}}, {" CACHE ", {}, {}}, C, kCacheDefault, 60,
       0.92, 30.0},
      {"ctor max without mode", {}, {{}, "2 gb", {}}, C, 2000000000ull, 60, 0.92, 30.0},
      {"ctor max zero is bounded", {}, {{}, "0", {}}, C, 0, 60, 0.92, 30.0},
      {"ctor max huge is unbounded", {}, {{}, "99999999 PiB", {}}, C, kMax, 60, 0.92, 30.0},
      {"ctor server with max", {}, {"server", "1 GiB", {}}, S, kMax, 300, 0.92, 90.0},
      {"ctor max over env cache", {{B, "1 GiB"}}, {{}, "2 gb", {}}, C, 2000000000ull, 60, 0.92, 30.0},
      {"ctor max keeps env proxy", {{M, "proxy"}, {T, "3"}}, {{}, "1 mb", {}}, P, 1000000, 3, 0.5, 0.5},
      {"ctor ttl for proxy", {}, {"proxy", {}, 10u}, P, kProxyDefault, 10, 0.5, 0.5},
      {"ctor ttl 0 for proxy", {}, {"proxy", {}, 0u}, P, kProxyDefault, 1, 0.5, 0.5},
      {"ctor ttl large for proxy", {}, {"proxy", {}, 4294967295u}, P, kProxyDefault, 30, 0.5, 0.5},
      {"ctor ttl over env proxy", {{M, "proxy"}, {T, "20"}}, {{}, {}, 2u}, P, kProxyDefault, 2, 0.5, 0.5},
      {"ctor ttl ignored for cache", {}, {"cache", {}, 10u}, C, kCacheDefault, 60, 0.92, 30.0},
      {"ctor ttl ignored without mode", {}, {{}, {}, 10u}, std::nullopt, kMax, 60, 0.92, 30.0},
      {"ctor ttl applies before max makes a cache", {}, {{}, "1 kb", 10u}, C, 1000, 60, 0.92, 30.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same input goes through both functions: this one shows the chosen mode, the one below
    // the numbers that follow from it.
    auto choice = choose_replication(fake_env(c.env), c.args);
    ASSERT_TRUE(choice.has_value()) << choice.error().display();
    EXPECT_EQ(choice->mode, c.mode);
    auto cfg = build_replication_config(fake_env(c.env), c.args);
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->storage_budget_bytes, c.budget);
    // Unboundedness is tied to the budget value itself, so a size that saturates, such as
    // "99999999 PiB", is unbounded as well.
    EXPECT_EQ(cfg->unbounded(), c.budget == kMax);
    EXPECT_EQ(cfg->sweep_interval.count(), c.interval_s);
    EXPECT_EQ(cfg->steady_state_utilization, c.utilization);
    EXPECT_EQ(cfg->decay_half_life_days, c.half_life);
    // Zero in every row, whatever the mode.
    EXPECT_EQ(cfg->trust_threshold, 0.0);
  }
}

struct ReplicationBad {
  std::map<std::string, std::string> env;
  ReplicationArgs args;
  std::string message;
};

TEST(Replication, ConstructorErrors) {
  const std::string M(kEnvCacheMode);
  // Constructor text is held to a stricter rule than the environment: "bogus" in the variable is
  // passed over, but as an argument it fails even beside a valid env mode. A bad size fails for a
  // server too, although a server would not use it.
  const ReplicationBad cases[] = {
      {{}, {"none", {}, {}}, "invalid cache_mode \"none\" (expected proxy|cache|server)"},
      {{}, {"", {}, {}}, "invalid cache_mode \"\" (expected proxy|cache|server)"},
      {{}, {" Proxies\n", {}, {}}, "invalid cache_mode \" Proxies\\n\" (expected proxy|cache|server)"},
      {{{M, "proxy"}}, {"bogus", {}, {}}, "invalid cache_mode \"bogus\" (expected proxy|cache|server)"},
      {{}, {{}, "abc", {}}, "max_cache_bytes: invalid byte size \"abc\": no numeric component"},
      {{}, {"cache", " 5 XB", {}}, "max_cache_bytes: invalid byte size \" 5 XB\": unknown unit \"xb\""},
      {{}, {"server", "", {}}, "max_cache_bytes: invalid byte size \"\": empty"},
      // The mode is checked before the size.
      {{}, {"x", "y", {}}, "invalid cache_mode \"x\" (expected proxy|cache|server)"},
  };
  for (const auto& c : cases) {
    auto r = build_replication_config(fake_env(c.env), c.args);
    ASSERT_FALSE(r.has_value()) << c.message;
    // Errors are compared after translation to the Python exception, so the class and the exact
    // text a caller sees are both fixed.
    const auto raised = ffi::engine_error_to_pyerr(r.error());
    EXPECT_EQ(raised.cls, PyExc::ValueError);
    EXPECT_EQ(raised.message(), c.message);
  }
}

TEST(Replication, NullEnvironmentLookupMeansNothingSet) {
  // A lookup with nothing behind it has to read as an environment with no variables, which gives
  // the same unbounded result as the first row of the table.
  auto cfg = build_replication_config(EnvLookup{}, {});
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(cfg->unbounded());
}

// ---------------------------------------------------------------------------------------------
// Disk pressure

struct DiskCase {
  std::string name;
  std::map<std::string, std::string> env;
  // nullopt means the argument wasn't given. An empty set of overrides is different: it asks for
  // the monitor with default values.
  std::optional<DiskPressureArg> arg;
  std::optional<std::string> cwd;
  bool requested;
  // The path and the numbers after it are compared only when requested is true; other rows fill
  // them with placeholders.
  std::string path;
  std::uint64_t poll;
  std::uint64_t warn, crit, stop, host;
};

// 2 GiB, 1 GiB, 500 MiB and 200 MiB, the free-space defaults from the mildest tier to the most
// severe.
constexpr std::uint64_t kWarn = 2147483648ull, kCrit = 1073741824ull, kStop = 524288000ull, kHost = 209715200ull;

// Lets a table row build its overrides in one expression: set changes a default object, and fields
// it leaves alone stay absent.
DiskPressureOverrides overrides(std::function<void(DiskPressureOverrides&)> set) {
  DiskPressureOverrides o;
  set(o);
  return o;
}

TEST(DiskPressure, Table) {
  const std::string W(kEnvDiskWarn), Cr(kEnvDiskCrit), St(kEnvDiskStop), H(kEnvDiskHostAtRisk),
      Po(kEnvDiskPollInterval), D(kEnvDataDir);
  // A fixed directory keeps the expected paths independent of where the tests run.
  const std::string cwd = "/srv/here";
  // A usable threshold or poll variable, or the argument itself, asks for the monitor; the data
  // directory alone doesn't. Each value is then settled by itself: environment, then dict, then
  // default. The path comes from the dict, else from a data directory that isn't blank, kept with
  // its spaces, else from the current directory, else ".". The poll interval may be any 64-bit
  // value: 18446744073709551615 is accepted, one more falls back to 30.
  const DiskCase cases[] = {
      {"nothing asked for", {}, std::nullopt, cwd, false, "", 0, 0, 0, 0, 0},
      {"data dir alone asks for nothing", {{D, "/data"}}, std::nullopt, cwd, false, "", 0, 0, 0, 0, 0},
      {"non-utf8 variable is absent", {{W, "\xFF"}}, std::nullopt, cwd, false, "", 0, 0, 0, 0, 0},
      {"poll interval alone", {{Po, "+15"}}, std::nullopt, cwd, true, cwd, 15, kWarn, kCrit, kStop, kHost},
      {"empty dict", {}, DiskPressureOverrides{}, cwd, true, cwd, 30, kWarn, kCrit, kStop, kHost},
      {"empty dict, env warn", {{W, "100 MiB"}}, DiskPressureOverrides{}, cwd, true, cwd, 30, 104857600ull, kCrit,
       kStop, kHost},
      {"dict text threshold, unusable poll",
       {},
       overrides([](auto& o) { o.warn_free_bytes = std::string("3 GiB"); }),
       cwd, true, cwd, 30, 3221225472ull, kCrit, kStop, kHost},
      {"dict integers",
       {},
       overrides([](auto& o) {
         o.crit_free_bytes = std::uint64_t{5};
         // Zero and, below, the largest value are taken as given, with no clamping.
         o.host_at_risk_bytes = std::uint64_t{0};
         o.stop_free_bytes = kMax;
         // A poll interval of 0 also stays 0, unlike a proxy's TTL of 0, which is raised to 1.
         o.poll_interval = 0;
       }),
       cwd, true, cwd, 0, kWarn, 5, kMax, 0},
      {"env wins value by value",
       {{W, "2000"}, {Cr, "junk"}, {Po, "9"}},
       overrides([](auto& o) {
         // Loses to the environment's 2000. The 1001 below survives because "junk" can't be
         // parsed, and the poll of 7 gives way to 9.
         o.warn_free_bytes = std::uint64_t{1000};
         o.crit_free_bytes = std::uint64_t{1001};
         o.poll_interval = 7;
       }),
       cwd, true, cwd, 9, 2000, 1001, kStop, kHost},
      {"bad env poll keeps dict poll",
       {{Po, "x"}},
       overrides([](auto& o) { o.poll_interval = 7; }),
       cwd, true, cwd, 7, kWarn, kCrit, kStop, kHost},
      {"env poll range", {{Po, " 18446744073709551615 "}}, std::nullopt, cwd, true, cwd, kMax, kWarn, kCrit, kStop, kHost},
      {"env poll too large", {{Po, "18446744073709551616"}, {St, "1 kb"}}, std::nullopt, cwd, true, cwd, 30, kWarn,
       kCrit, 1000, kHost},
      {"env host at risk", {{H, "1 MiB"}}, std::nullopt, cwd, true, cwd, 30, kWarn, kCrit, kStop, 1048576},
      {"data dir untrimmed", {{D, " /data "}, {Po, "1"}}, std::nullopt, cwd, true, " /data ", 1, kWarn, kCrit, kStop,
       kHost},
      {"blank data dir falls back to cwd", {{D, " \t"}, {Po, "1"}}, std::nullopt, cwd, true, cwd, 1, kWarn, kCrit, kStop,
       kHost},
      {"unreadable cwd", {{Po, "1"}}, std::nullopt, std::nullopt, true, ".", 1, kWarn, kCrit, kStop, kHost},
      {"dict monitor path wins over data dir",
       {{D, "/data"}},
       overrides([](auto& o) { o.monitor_path = "/m"; }),
       cwd, true, "/m", 30, kWarn, kCrit, kStop, kHost},
      {"thresholds out of order are kept",
       {{W, "1"}, {H, "1 GiB"}},
       std::nullopt, cwd, true, cwd, 30, 1, kCrit, kStop, 1073741824ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = fake_env(c.env);
    // The quick question and the full build must agree: whenever this says no, the build succeeds
    // with an empty optional.
    EXPECT_EQ(disk_pressure_requested(env, c.arg.has_value()), c.requested);
    auto r = build_disk_pressure_config(env, c.arg, fixed_cwd(c.cwd));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(r->has_value(), c.requested);
    if (!c.requested) continue;
    // The first dereference opens the result, the second the optional in it; the continue above
    // keeps empty ones away.
    const DiskPressureConfig& d = **r;
    EXPECT_EQ(d.monitor_path, c.path);
    EXPECT_EQ(d.poll_interval.count(), c.poll);
    EXPECT_EQ(d.warn_free_bytes, c.warn);
    EXPECT_EQ(d.crit_free_bytes, c.crit);
    EXPECT_EQ(d.stop_free_bytes, c.stop);
    EXPECT_EQ(d.host_at_risk_bytes, c.host);
    // The builder leaves exempt empty, with or without overrides.
    EXPECT_FALSE(static_cast<bool>(d.exempt));
    // The actions are the same in every row: neither a variable nor a dict entry changes them.
    const std::array<TierAction, 4> fixed{TierAction::LogOnly, TierAction::ForceEvictProxy, TierAction::RejectProxyAll,
                                          TierAction::All};
    EXPECT_EQ(d.tier_actions, fixed);
  }
}

struct DiskBad {
  std::string name;
  std::map<std::string, std::string> env;
  DiskPressureArg arg;
  std::string message;
};

TEST(DiskPressure, Errors) {
  // A bad dict entry is an error where a bad variable would just be passed over, and a good
  // variable for the same key doesn't rescue it. Each message names the key, then says either that
  // the type is wrong or why the text failed to parse.
  const DiskBad cases[] = {
      {"not a dict", {}, NotADict{}, "disk_pressure must be a dict of overrides"},
      {"not a dict beats a good environment", {{std::string(kEnvDiskWarn), "1"}}, NotADict{},
       "disk_pressure must be a dict of overrides"},
      {"negative or float", {}, overrides([](auto& o) { o.crit_free_bytes = NotAByteSize{}; }),
       "disk_pressure.crit_free_bytes must be a byte string or int"},
      {"bad unit", {}, overrides([](auto& o) { o.stop_free_bytes = std::string("5 XB"); }),
       "disk_pressure.stop_free_bytes: invalid byte size \"5 XB\": unknown unit \"xb\""},
      {"env cannot mend a bad entry", {{std::string(kEnvDiskHostAtRisk), "1"}},
       overrides([](auto& o) { o.host_at_risk_bytes = std::string(""); }),
       "disk_pressure.host_at_risk_bytes: invalid byte size \"\": empty"},
      {"first failing key in order",
       {},
       overrides([](auto& o) {
         // Set first but not reported: the keys are checked in a fixed order, in which crit comes
         // before host. The valid warn value passes, so the "-1" is the first failure.
         o.host_at_risk_bytes = NotAByteSize{};
         o.crit_free_bytes = std::string("-1");
         o.warn_free_bytes = std::uint64_t{1};
       }),
       "disk_pressure.crit_free_bytes: invalid byte size \"-1\": no numeric component"},
      {"warn first", {}, overrides([](auto& o) {
         // With two entries of the wrong type, only the one for warn is reported.
         o.warn_free_bytes = NotAByteSize{};
         o.crit_free_bytes = NotAByteSize{};
       }),
       "disk_pressure.warn_free_bytes must be a byte string or int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = build_disk_pressure_config(fake_env(c.env), c.arg, fixed_cwd("/x"));
    ASSERT_FALSE(r.has_value());
    const auto raised = ffi::engine_error_to_pyerr(r.error());
    EXPECT_EQ(raised.cls, PyExc::ValueError);
    EXPECT_EQ(raised.message(), c.message);
  }
}

TEST(DiskPressure, OverrideReader) {
  auto absent = read_disk_pressure_override("warn_free_bytes", std::nullopt);
  ASSERT_TRUE(absent.has_value());
  // An absent entry is a success that holds nothing, which leaves the choice to the environment or
  // the default.
  EXPECT_FALSE(absent->has_value());
  auto text = read_disk_pressure_override("warn_free_bytes", ThresholdEntry{std::string("1 kib")});
  ASSERT_TRUE(text.has_value());
  // Text goes through the byte-size parser, so "1 kib" is 1024. The integer below is taken as it
  // is.
  EXPECT_EQ(**text, 1024u);
  auto num = read_disk_pressure_override("warn_free_bytes", ThresholdEntry{std::uint64_t{77}});
  ASSERT_TRUE(num.has_value());
  EXPECT_EQ(**num, 77u);
}

TEST(DiskPressure, TierActionNames) {
  EXPECT_EQ(tier_action_name(TierAction::LogOnly), "LogOnly");
  EXPECT_EQ(tier_action_name(TierAction::RejectProxyWrites), "RejectProxyWrites");
  EXPECT_EQ(tier_action_name(TierAction::RejectProxyAll), "RejectProxyAll");
  EXPECT_EQ(tier_action_name(TierAction::ForceEvictProxy), "ForceEvictProxy");
  EXPECT_EQ(tier_action_name(TierAction::All), "All");
  // Pins the number as well as the name, so inserting an action before All fails here.
  EXPECT_EQ(static_cast<int>(TierAction::All), 4);
}

}  // namespace
}  // namespace quarn::engine
