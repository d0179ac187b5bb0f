#include "util/log.hpp"

#include <atomic>
#include <charconv>

namespace quarn::log {
namespace {

std::mutex g_sink_mu;
std::shared_ptr<Sink> g_sink;       // guarded by g_sink_mu
std::atomic<bool> g_has_sink{false};  // fast path: no sink, no work

std::shared_ptr<Sink> current_sink() {
  if (!g_has_sink.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> lock(g_sink_mu);
  return g_sink;
}

}  // namespace

Field::Field(std::string_view n, double v) : name(n) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  value.assign(buf, r.ptr);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "?";
}

const std::string* Event::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  auto previous = std::move(g_sink);
  g_sink = std::move(sink);
  g_has_sink.store(g_sink != nullptr, std::memory_order_release);
  return previous;
}

bool enabled(Level level, std::string_view target) {
  auto sink = current_sink();
  return sink && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  auto sink = current_sink();
  if (!sink || !sink->enabled(level, target)) return;
  Event event{level, std::string(target), std::string(message), std::move(fields)};
  sink->write(event);
}

bool CaptureSink::enabled(Level level, std::string_view) const { return level <= max_level_; }

void CaptureSink::write(const Event& event) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(event);
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

void CaptureSink::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  events_.clear();
}

ScopedCapture::ScopedCapture(Level max_level)
    : sink_(std::make_shared<CaptureSink>(max_level)), previous_(set_sink(sink_)) {}

ScopedCapture::~ScopedCapture() { set_sink(std::move(previous_)); }

}  // namespace quarn::log
