/*
 * Exercises the query cache's expiry, limits, eviction order, statistics, use from several threads
 * and refusal after an exception. Most tests go through a harness whose clock is a plain field, so
 * time moves when a test changes it and nothing has to sleep. Each value is inserted with a stated
 * byte size, which the cache counts against its budget whatever the value's real size.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/common/query_cache.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Spreads n over the first four bytes, lowest first, so different numbers give different keys:
// 1024 becomes 0, 4, 0, 0.
CacheKey key(std::uint32_t n) {
  CacheKey k{};
  for (int i = 0; i < 4; ++i) k[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  k[31] = 0xA5;
  return k;
}

struct Harness {
  Clock::time_point now{};
  QueryCache<std::string> cache;

  // The clock captures this and reads now at each call, so a Harness must stay where it was built.
  // now is declared before cache and is therefore ready when the cache is constructed.
  explicit Harness(QueryCacheConfig cfg = {}) : cache(cfg, [this] { return now; }) {}
};

TEST(QueryCache, DefaultLimits) {
  const QueryCacheConfig cfg;
  EXPECT_EQ(cfg.max_entries, 1024u);
  EXPECT_EQ(cfg.max_bytes, 67108864u);
  EXPECT_EQ(cfg.ttl, 30s);
  EXPECT_EQ(cfg.bucket_width, 3600s);
}

struct TtlCase {
  std::chrono::nanoseconds age;
  bool hit;
};

TEST(QueryCache, EntriesLiveThirtySecondsFromInsertion) {
  // An age equal to the time to live is already too old: 29999 ms still hits, 30 s does not.
  const std::vector<TtlCase> cases = {
      {0s, true}, {29s, true}, {29999ms, true}, {30s, false}, {31s, false}, {1h, false}};
  for (const auto& c : cases) {
    Harness h;
    h.cache.insert(key(1), "v", 10);
    h.now += c.age;
    const auto got = h.cache.get(key(1));
    EXPECT_EQ(got != nullptr, c.hit) << c.age.count();
    // Finding an expired entry counts as a miss and as an expiration, and takes the entry and its
    // bytes out of the totals.
    const auto s = h.cache.stats();
    EXPECT_EQ(s.hits, c.hit ? 1u : 0u);
    EXPECT_EQ(s.misses, c.hit ? 0u : 1u);
    EXPECT_EQ(s.expirations, c.hit ? 0u : 1u);
    EXPECT_EQ(s.entries, c.hit ? 1u : 0u);
    EXPECT_EQ(s.bytes, c.hit ? 10u : 0u);
  }
}

TEST(QueryCache, HitsDoNotExtendLife) {
  Harness h;
  h.cache.insert(key(1), "v", 1);
  for (int i = 0; i < 29; ++i) {
    h.now += 1s;
    ASSERT_NE(h.cache.get(key(1)), nullptr);
  }
  // The age is now exactly 30 s from insertion. Had any of the 29 hits renewed the entry, this
  // lookup would still find it.
  h.now += 1s;
  EXPECT_EQ(h.cache.get(key(1)), nullptr);
  // The expired entry is gone: a second lookup is a plain miss, not another expiration.
  EXPECT_EQ(h.cache.get(key(1)), nullptr);
  const auto s = h.cache.stats();
  EXPECT_EQ(s.hits, 29u);
  EXPECT_EQ(s.misses, 2u);
  EXPECT_EQ(s.expirations, 1u);
}

TEST(QueryCache, ReplacingRenewsAndRecountsBytes) {
  Harness h;
  h.cache.insert(key(1), "old", 100);
  h.now += 20s;
  h.cache.insert(key(1), "new", 40);
  // This is 40 s after the first insertion but 20 s after the second, so the hit depends on the
  // replacement restarting the age. The bytes must be 40, not 140, and replacing is no eviction.
  h.now += 20s;
  const auto got = h.cache.get(key(1));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, "new");
  EXPECT_EQ(h.cache.stats().bytes, 40u);
  EXPECT_EQ(h.cache.stats().entries, 1u);
  EXPECT_EQ(h.cache.stats().evictions, 0u);
}

TEST(QueryCache, EvictsLeastRecentlyUsedPastEntryLimit) {
  Harness h;
  for (std::uint32_t i = 0; i < 1024; ++i) h.cache.insert(key(i), std::to_string(i), 1);
  EXPECT_EQ(h.cache.stats().entries, 1024u);
  h.cache.insert(key(1024), "1024", 1);
  EXPECT_EQ(h.cache.get(key(0)), nullptr);
  EXPECT_NE(h.cache.get(key(1)), nullptr);
  EXPECT_NE(h.cache.get(key(1024)), nullptr);
  EXPECT_EQ(h.cache.stats().evictions, 1u);
  EXPECT_EQ(h.cache.stats().entries, 1024u);
}

TEST(QueryCache, AHitSavesTheOldestEntry) {
  Harness h;
  for (std::uint32_t i = 0; i < 1024; ++i) h.cache.insert(key(i), std::to_string(i), 1);
  // The hit makes key 0 the most recently used, which leaves key 1 as the next to be evicted.
  ASSERT_NE(h.cache.get(key(0)), nullptr);
  h.cache.insert(key(5000), "new", 1);
  EXPECT_NE(h.cache.get(key(0)), nullptr);
  EXPECT_EQ(h.cache.get(key(1)), nullptr);
}

struct ByteCase {
  std::vector<std::uint64_t> sizes;
  std::vector<bool> present;  // after the last insert
};

TEST(QueryCache, KeepsTheByteBudget) {
  QueryCacheConfig cfg;
  cfg.max_bytes = 100;
  // With a budget of 100, 40 + 40 + 20 just fits, while 40 + 40 + 21 is 101 and costs the first
  // entry. A value of 101 can't fit even alone, so it goes too, after the others. In the last row
  // a 64-bit sum of both sizes would wrap to 0, yet the first entry must be gone and the second
  // kept.
  const std::vector<ByteCase> cases = {
      {{40, 40, 20}, {true, true, true}},
      {{40, 40, 21}, {false, true, true}},
      {{40, 40, 100}, {false, false, true}},
      {{40, 40, 101}, {false, false, false}},
      {{UINT64_MAX, 1}, {false, true}},
  };
  for (const auto& c : cases) {
    Harness h(cfg);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) h.cache.insert(key(i), "v", c.sizes[i]);
    for (std::size_t i = 0; i < c.present.size(); ++i) {
      EXPECT_EQ(h.cache.get(key(i)) != nullptr, c.present[i]) << i;
    }
  }
}

TEST(QueryCache, OversizedValueEmptiesTheCache) {
  Harness h;
  h.cache.insert(key(1), "a", 10);
  h.cache.insert(key(2), "b", 10);
  // One byte over the default budget. The caller still gets a usable pointer although the entry is
  // evicted at once, and that entry is the third in the eviction count.
  const auto returned = h.cache.insert(key(3), "huge", 67108865);
  ASSERT_NE(returned, nullptr);
  EXPECT_EQ(*returned, "huge");
  const auto s = h.cache.stats();
  EXPECT_EQ(s.entries, 0u);
  EXPECT_EQ(s.bytes, 0u);
  EXPECT_EQ(s.evictions, 3u);
}

TEST(QueryCache, ClockReadingEarlierThanInsertionCountsAsFresh) {
  Harness h;
  h.now += 100s;
  h.cache.insert(key(1), "v", 1);
  h.now -= 50s;
  EXPECT_NE(h.cache.get(key(1)), nullptr);
}

TEST(QueryCache, SharedAcrossThreads) {
  QueryCache<int> cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (std::uint32_t i = 0; i < 500; ++i) {
        cache.insert(key(static_cast<std::uint32_t>(t) * 1000 + i), static_cast<int>(i), 8);
        cache.get(key(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto s = cache.stats();
  // The threads insert 4 * 500 different keys, so 2000 - 1024 = 976 are evicted in whatever order
  // they run. Which lookups hit does depend on that order, so only the sum of hits and misses is
  // checked.
  EXPECT_EQ(s.entries, 1024u);
  EXPECT_EQ(s.bytes, 1024u * 8);
  EXPECT_EQ(s.evictions, 2000u - 1024u);
  EXPECT_EQ(s.hits + s.misses, 2000u);
}

// A fault while the lock is held leaves the cache refusing every later use, whichever operation
// it struck.
TEST(QueryCache, AFaultUnderTheLockPoisonsTheCache) {
  for (const bool fault_in_get : {true, false}) {
    Clock::time_point now{};
    bool throw_now = false;
    // The cache calls the clock while it holds its lock, so a throwing clock puts the fault inside
    // the locked part.
    QueryCache<std::string> cache({}, [&] {
      if (throw_now) throw std::runtime_error("clock fault");
      return now;
    });
    cache.insert(key(1), "v", 1);
    throw_now = true;
    if (fault_in_get) EXPECT_THROW(cache.get(key(1)), std::runtime_error);
    else EXPECT_THROW(cache.insert(key(2), "w", 1), std::runtime_error);
    // The clock works again from here on, so the refusals below come from the poisoned state. The
    // faulty call itself let the clock's own exception through.
    throw_now = false;
    for (int i = 0; i < 2; ++i) {
      try {
        cache.get(key(1));
        ADD_FAILURE() << "a poisoned cache answered";
      } catch (const QueryCachePoisoned& e) {
        EXPECT_EQ(std::string(e.what()), "cache mutex poisoned");
      }
      EXPECT_THROW(cache.insert(key(3), "x", 1), QueryCachePoisoned);
    }
  }
}

}  // namespace
}  // namespace quarn
