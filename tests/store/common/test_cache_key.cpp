/*
 * Pins two digests to fixed values, so that a change in their encoding shows up as a failure. One
 * covers a caller scope, the other an operation tag, two 32-byte inputs and a time range. The
 * range enters as bucket numbers of the given width, so nearby times share a key.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "store/common/cache_key.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

std::string hex(const Digest32& d) {
  std::string s;
  char buf[3];
  for (auto b : d) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
}

// Counts up from the given byte: seq(0) holds 0 to 31 and seq(32) holds 32 to 63, so the two
// inputs of a key differ at every position.
Digest32 seq(std::uint8_t from) {
  Digest32 d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(from + i);
  return d;
}

TEST(CallerScopeDigest, FixedEncoding) {
  EXPECT_EQ(hex(caller_scope_digest(std::nullopt)),
            "b2401ac08c770465fb7a09c24d866653fc07553aebe8ea438e8b3858374af188");
  const CallerScope s{"me", {"fb", "fa"}, {"c1"}};
  EXPECT_EQ(hex(caller_scope_digest(s)), "8151e9c63bb5e743e41610b4d40429662103855583b77d57ee380c7044d98478");
  // Order of insertion does not matter; membership does.
  EXPECT_EQ(caller_scope_digest(CallerScope{"me", {"fa", "fb"}, {"c1"}}), caller_scope_digest(s));
  // Here fb moves from one list to the other. The same names are present, but the digest must
  // still tell which list holds them.
  EXPECT_NE(caller_scope_digest(CallerScope{"me", {"fa"}, {"fb", "c1"}}), caller_scope_digest(s));
  EXPECT_NE(caller_scope_digest(CallerScope{}), caller_scope_digest(std::nullopt));
}

struct KeyCase {
  std::string tag;
  std::int64_t since, until;
  std::string expected;
};

TEST(DeriveCacheKey, FixedEncoding) {
  const std::vector<KeyCase> cases = {
      {"aggregate_scoring_factors_batch:v1.0", 1714521600000, 1714608000000,
       "36a5f08a70dc533eeebd318b90b8b0a52674a2eefa8fd50c8c7e9a1e1acbe77f"},
      // Ends in either order; negative ends fall into the bucket below zero.
      {"op", -500, 7199999, "f87e0ab3115ae19ceb654e0a1e4ea31469359612d854cb7c03d13cdcf55a91c0"},
      {"op", 7199999, -500, "f87e0ab3115ae19ceb654e0a1e4ea31469359612d854cb7c03d13cdcf55a91c0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(derive_cache_key(c.tag, seq(0), seq(32), c.since, c.until, 3600s)), c.expected) << c.tag;
  }
}

TEST(DeriveCacheKey, SameBucketsSameKey) {
  const auto a = derive_cache_key("op", seq(0), seq(32), 0, 3599999, 3600s);
  // An hour is 3,600,000 ms, so 0, 1, 1000 and 3599999 fall in bucket 0, while 3600000 opens
  // bucket 1 and changes the key.
  EXPECT_EQ(a, derive_cache_key("op", seq(0), seq(32), 1, 1000, 3600s));
  EXPECT_NE(a, derive_cache_key("op", seq(0), seq(32), 0, 3600000, 3600s));
  EXPECT_NE(a, derive_cache_key("op", seq(1), seq(32), 0, 3599999, 3600s));
  EXPECT_NE(a, derive_cache_key("op2", seq(0), seq(32), 0, 3599999, 3600s));
  // A width below one millisecond counts as one millisecond.
  EXPECT_EQ(derive_cache_key("op", seq(0), seq(32), 5, 9, 0ns), derive_cache_key("op", seq(0), seq(32), 5, 9, 1ms));
}

}  // namespace
}  // namespace quarn
