// The consumer registry and the change-feed subscription registry of one engine.
//
// Both live as long as the engine's shared state, start empty with every newly built engine and
// are never persisted. Neither knows Python: a subscription's callback is an opaque reference
// whose deleter (supplied by the binding) releases it under the interpreter lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/engine.hpp"
#include "util/result.hpp"

namespace quarn::engine {

// The substrate families, in the order every message prints them.
inline constexpr std::array<std::string_view, 5> kKnownSubstrates = {
    "quarnvorn", "quarnvorn_secrets", "quarnvorn_derived", "quarngraph", "quarnnode"};

bool is_known_substrate(std::string_view s);
// "unknown substrate family {} — must be one of {}".
errors::EngineError unknown_substrate(std::string_view s);

class ConsumerRegistry {
 public:
  static constexpr std::size_t kMaxEntries = 64;
  static constexpr std::size_t kMaxNameBytes = 256;

  // Registers or refreshes `name`. `closed` is tested under the registry's mutex, so no
  // registration lands after a close that succeeded.
  Result<void, errors::EngineError> register_consumer(std::string_view name,
                                                      const std::optional<std::vector<std::string>>& substrates,
                                                      const std::atomic<bool>& closed);
  bool deregister(std::string_view name);
  // {"name":{"registered_at":"…+00:00","substrates":[…]},…} in byte order of the names.
  std::string list_json() const;
  std::optional<std::string> owner(std::string_view substrate) const;
  std::size_t count() const;

  // The first half of close(): refuses while consumers are registered (unless forced), otherwise
  // sets `closed` before the registry's mutex is released.
  Result<void, errors::EngineError> close(bool force, std::atomic<bool>& closed) const;

 private:
  struct Entry {
    std::vector<std::string> substrates;  // known families, ascending, no repeats
    std::chrono::sys_time<std::chrono::microseconds> registered_at;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // byte order
};

// A subscriber: an opaque reference to the caller's callable.
using CallbackRef = std::shared_ptr<void>;

class SubscriptionRegistry {
 public:
  static constexpr std::size_t kMaxLive = 256;

  struct Subscriber {
    std::uint64_t id;
    CallbackRef callback;
  };

  Result<std::uint64_t, errors::EngineError> subscribe(std::string_view substrate, CallbackRef callback);
  // The removed callback, released by the caller after the mutex is gone; nullptr when the id was
  // not live.
  CallbackRef unsubscribe(std::uint64_t id);
  // The subscribers of `substrate` now, in subscription order; later changes don't affect it.
  std::vector<Subscriber> snapshot(std::string_view substrate) const;
  // {"id":"family",…} with the ids compared as decimal text.
  std::string list_json() const;
  std::size_t count() const;

 private:
  struct Entry {
    std::string substrate;
    CallbackRef callback;
  };
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Entry> live_;
};

}  // namespace quarn::engine
