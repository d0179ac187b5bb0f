// Structured logging facade.
//
// Events carry a level, a target (the emitting module's path, such as "quarn_dizoziz::engine"),
// a message and named fields. No sink is installed by default, so an event costs one relaxed
// atomic load until a host installs one. Build fields only after enabled() said yes on hot paths.
#pragma once

#include <cstdint>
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

}  // namespace quarn::log
