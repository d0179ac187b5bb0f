// A short-lived in-memory cache of expensive read results (scoring aggregates, repository
// statistics). Each open backend owns two of them.
//
// Entries live `ttl` from their insertion; a hit marks an entry as recently used but never
// extends its life, and a lookup that finds an expired entry removes it and misses. After each
// insert the least recently used entries go until both the entry count and the byte budget hold.
// One mutex guards the state and is held for one lookup or one insert only, never across
// database work; values are immutable and shared, so a hit hands out a reference and the caller
// copies outside the lock.
//
// An exception thrown while the lock is held (an allocation, the clock) may leave the map and its
// counters out of step: the cache is then poisoned, and every later lookup or insert throws
// QueryCachePoisoned ("cache mutex poisoned") for the life of the cache, which the method frame
// raises as VornQueryError. Nothing stale or half-made is ever answered.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace quarn {

// The raw 32-byte digest that names a cached request. It has no text form.
using CacheKey = std::array<std::uint8_t, 32>;

struct QueryCacheConfig {
  std::uint64_t max_entries = 1024;
  std::uint64_t max_bytes = 67'108'864;  // 64 MiB
  std::chrono::nanoseconds ttl = std::chrono::seconds(30);
  // Users place both ends of a query window into buckets of this width when they derive keys.
  std::chrono::nanoseconds bucket_width = std::chrono::seconds(3600);
};

struct QueryCacheStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t evictions = 0;
  std::uint64_t expirations = 0;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;

  friend bool operator==(const QueryCacheStats&, const QueryCacheStats&) = default;
};

// Every use of a cache that an exception left mid-update.
class QueryCachePoisoned : public std::runtime_error {
 public:
  QueryCachePoisoned() : std::runtime_error("cache mutex poisoned") {}
};

// A monotonic reading; tests install a hand-driven one.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

template <class V>
class QueryCache {
 public:
  using Value = std::shared_ptr<const V>;

  explicit QueryCache(QueryCacheConfig config = {}, MonotonicClock clock = {})
      : config_(config), clock_(clock ? std::move(clock) : MonotonicClock(&now_steady)) {}

  QueryCache(const QueryCache&) = delete;
  QueryCache& operator=(const QueryCache&) = delete;

  const QueryCacheConfig& config() const { return config_; }
  std::chrono::nanoseconds bucket_width() const { return config_.bucket_width; }

  // The stored value, or null on a miss (absent or expired).
  Value get(const CacheKey& key) {
    std::lock_guard lock(mu_);
    return guarded([&]() -> Value {
      // Read with the lock held, so that the readings of one cache are ordered as its ticks are.
      const auto now = clock_();
      auto it = entries_.find(key);
      if (it == entries_.end()) {
        ++stats_.misses;
        return nullptr;
      }
      Slot& slot = it->second;
      const auto age = now > slot.inserted_at ? now - slot.inserted_at : std::chrono::steady_clock::duration{};
      if (age < config_.ttl) {
        slot.last_use = ++tick_;
        ++stats_.hits;
        return slot.value;
      }
      bytes_ = sub_sat(bytes_, slot.size_bytes);
      entries_.erase(it);
      ++stats_.expirations;
      ++stats_.misses;
      return nullptr;
    });
  }

  // Stores `value` under `key` (replacing any entry of that key) and returns the shared
  // snapshot. An entry larger than the byte budget on its own empties the cache, itself included.
  Value insert(const CacheKey& key, V value, std::uint64_t size_bytes) {
    auto shared = std::make_shared<const V>(std::move(value));
    std::lock_guard lock(mu_);
    return guarded([&]() -> Value {
      const auto now = clock_();
      const std::uint64_t use = ++tick_;
      if (auto it = entries_.find(key); it != entries_.end()) {
        bytes_ = sub_sat(bytes_, it->second.size_bytes);
        entries_.erase(it);
      }
      entries_.emplace(key, Slot{shared, size_bytes, now, use});
      bytes_ = add_sat(bytes_, size_bytes);
      while (!entries_.empty() && (entries_.size() > config_.max_entries || bytes_ > config_.max_bytes)) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
          if (it->second.last_use < oldest->second.last_use) oldest = it;
        }
        bytes_ = sub_sat(bytes_, oldest->second.size_bytes);
        entries_.erase(oldest);
        ++stats_.evictions;
      }
      return shared;
    });
  }

  QueryCacheStats stats() const {
    std::lock_guard lock(mu_);
    QueryCacheStats s = stats_;
    s.entries = entries_.size();
    s.bytes = bytes_;
    return s;
  }

 private:
  struct Slot {
    Value value;
    std::uint64_t size_bytes;
    std::chrono::steady_clock::time_point inserted_at;
    std::uint64_t last_use;
  };

  // The key is already a uniform digest: its first eight bytes are a good hash.
  struct KeyHash {
    std::size_t operator()(const CacheKey& k) const noexcept {
      std::uint64_t h;
      std::memcpy(&h, k.data(), sizeof h);
      return static_cast<std::size_t>(h);
    }
  };

  // Runs `fn` with the lock held (by the caller); refuses a poisoned cache, and poisons it when
  // `fn` throws.
  template <class F>
  Value guarded(F&& fn) {
    if (poisoned_) throw QueryCachePoisoned();
    try {
      return fn();
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  static std::chrono::steady_clock::time_point now_steady() {
    return std::chrono::steady_clock::now();
  }
  static std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
  }
  static std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

  const QueryCacheConfig config_;
  const MonotonicClock clock_;
  mutable std::mutex mu_;
  std::unordered_map<CacheKey, Slot, KeyHash> entries_;
  std::uint64_t tick_ = 0;
  std::uint64_t bytes_ = 0;
  bool poisoned_ = false;
  QueryCacheStats stats_;
};

}  // namespace quarn
