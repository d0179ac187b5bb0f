/*
 * Keeps one process-wide sink and hands log events to it. Emitting threads take a shared_ptr copy
 * under g_sink_mu and call the sink after releasing it, so a sink can be replaced while another
 * thread is still writing to it. Sinks therefore do their own locking, as CaptureSink and
 * QueueSink do.
 */
#include "util/log.hpp"

#include <pthread.h>

#include <atomic>
#include <charconv>

namespace quarn::log {
namespace {

std::mutex g_sink_mu;
std::shared_ptr<Sink> g_sink;       // guarded by g_sink_mu
std::atomic<bool> g_has_sink{false};  // fast path: no sink, no work

// Every emit takes g_sink_mu for a moment once a sink is installed: it is held across fork(), so a
// child never inherits it locked by a thread the child does not have.
void register_fork_handlers_once() {
  // A function-local static is initialised once even with concurrent callers, so repeated set_sink
  // calls do not stack up fork handlers.
  static const bool registered = [] {
    ::pthread_atfork([] { g_sink_mu.lock(); }, [] { g_sink_mu.unlock(); }, [] { g_sink_mu.unlock(); });
    return true;
  }();
  (void)registered;
}

std::shared_ptr<Sink> current_sink() {
  // The flag only spares the lock. The sink may be removed between this load and the lock, so
  // callers must still test the result for null.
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

// With duplicate names the first field wins. The pointer leads into this event's fields and dies
// with them.
const std::string* Event::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  register_fork_handlers_once();
  std::lock_guard<std::mutex> lock(g_sink_mu);
  // The old sink is moved out and returned, so its destructor never runs under g_sink_mu.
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
  // Asked again even after the inline helpers did, because emit can be called directly and the
  // sink may have changed in between.
  if (!sink || !sink->enabled(level, target)) return;
  Event event{level, std::string(target), std::string(message), std::move(fields)};
  sink->write(event);
}

// Severe levels have low numbers: a maximum of Warn (2) keeps Error (1) and drops Info (3).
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

// sink_ is declared before previous_, so it is already built when set_sink receives it.
ScopedCapture::ScopedCapture(Level max_level)
    : sink_(std::make_shared<CaptureSink>(max_level)), previous_(set_sink(sink_)) {}

// Guards must end in reverse order of creation, or an earlier capture is put back as the sink.
ScopedCapture::~ScopedCapture() { set_sink(std::move(previous_)); }

QueueSink::QueueSink(std::size_t capacity, std::function<void()> on_first)
    : capacity_(capacity), on_first_(std::move(on_first)) {}

// Every level: which records are wanted is the host's decision, taken where it reads the queue.
bool QueueSink::enabled(Level, std::string_view) const { return true; }

// With capacity 2, the first write notifies the host, the second does not and the third is
// dropped; after take() the next write notifies again.
void QueueSink::write(const Event& event) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (events_.size() >= capacity_) {
      ++dropped_pending_;
      dropped_total_.fetch_add(1, std::memory_order_relaxed);
      return;  // the host has been told already: the queue is not empty
    }
    first = events_.empty() && dropped_pending_ == 0;
    events_.push_back(event);
    has_work_.store(true, std::memory_order_release);
  }
  // Called after the lock is released, so the callback may itself call take() without deadlocking.
  if (first && on_first_) on_first_();
}

QueueSink::Batch QueueSink::take() {
  Batch batch;
  std::lock_guard<std::mutex> lock(mu_);
  // Swapping keeps the time under the lock short, as no event is copied.
  batch.events.swap(events_);
  batch.dropped = dropped_pending_;
  dropped_pending_ = 0;
  has_work_.store(false, std::memory_order_release);
  return batch;
}

// Returns with mu_ held; after_fork must follow in both parent and child to release it.
void QueueSink::before_fork() { mu_.lock(); }

void QueueSink::after_fork(bool in_child) {
  if (in_child) {
    events_.clear();
    dropped_pending_ = 0;
    has_work_.store(false, std::memory_order_release);
  }
  mu_.unlock();
}

}  // namespace quarn::log
