// Structured logging facade.
//
// Events carry a level, a target (the emitting module's path, such as "quarn_dizoziz::engine"),
// a message and named fields. No sink is installed by default, so an event costs one relaxed
// atomic load until a host installs one (the Python module installs a QueueSink when it is
// imported, src/ffi/log_bridge.hpp). Build fields only after enabled() said yes on hot paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4 };

std::string_view level_name(Level level);

// Targets of the engine's own modules.
inline constexpr std::string_view kEngine = "quarn_dizoziz::engine";
inline constexpr std::string_view kBinding = "quarn_dizoziz::ffi";
inline constexpr std::string_view kStore = "quarn_dizoziz::store";
inline constexpr std::string_view kIngest = "quarn_dizoziz::ingest";

struct Field {
  std::string name;
  std::string value;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  Field(std::string_view n, int v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, long v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, long long v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, unsigned v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, unsigned long v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, unsigned long long v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, double v);
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of the named field, or nullptr.
  const std::string* field(std::string_view name) const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& event) = 0;
};

// Installs the process-wide sink (nullptr removes it). Returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  if (enabled(Level::Error, target)) emit(Level::Error, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  if (enabled(Level::Warn, target)) emit(Level::Warn, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  if (enabled(Level::Info, target)) emit(Level::Info, target, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  if (enabled(Level::Debug, target)) emit(Level::Debug, target, message, std::move(fields));
}

// A sink that keeps every event at or above `max_level` in memory; for tests.
class CaptureSink final : public Sink {
 public:
  explicit CaptureSink(Level max_level = Level::Debug) : max_level_(max_level) {}
  bool enabled(Level level, std::string_view target) const override;
  void write(const Event& event) override;
  std::vector<Event> events() const;
  void clear();

 private:
  Level max_level_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Installs a CaptureSink for the lifetime of the guard and restores the previous sink after.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level max_level = Level::Debug);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }
  std::vector<Event> events() const { return sink_->events(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
};

// A sink that queues events for a host to take from its own thread, and never makes the emitting
// thread wait for that host: the queue holds at most `capacity` events, and an event written while
// it is full is dropped and counted. `on_first` runs (on the writing thread, outside the queue's
// lock) when an event lands in an empty queue, so the host can arrange to take it; it must not
// block either.
class QueueSink final : public Sink {
 public:
  explicit QueueSink(std::size_t capacity, std::function<void()> on_first = {});
  bool enabled(Level level, std::string_view target) const override;
  void write(const Event& event) override;

  struct Batch {
    std::vector<Event> events;  // in the order they were written
    std::uint64_t dropped = 0;  // events dropped since the previous take()
  };
  // Empties the queue.
  Batch take();
  // True when take() would find events or drops; a hint, read without the lock.
  bool has_work() const { return has_work_.load(std::memory_order_acquire); }
  // Every event dropped since the sink was made.
  std::uint64_t dropped_total() const { return dropped_total_.load(std::memory_order_relaxed); }
  std::size_t capacity() const { return capacity_; }

  // Around fork(): the queue's lock is held across it, so the child never inherits it locked by a
  // thread it does not have; the child starts with an empty queue (the parent delivers those).
  void before_fork();
  void after_fork(bool in_child);

 private:
  const std::size_t capacity_;
  const std::function<void()> on_first_;
  mutable std::mutex mu_;
  std::vector<Event> events_;         // guarded by mu_
  std::uint64_t dropped_pending_ = 0;  // guarded by mu_
  std::atomic<bool> has_work_{false};
  std::atomic<std::uint64_t> dropped_total_{0};
};

}  // namespace quarn::log
