#include "federation/directory/shared_instance/lease.hpp"

#include <chrono>
#include <cstdint>

namespace quarn::federation::shared_instance {
namespace {

// The largest signed span of milliseconds, as whole seconds and the nanoseconds past them.
constexpr std::uint64_t kMaxSpanSeconds = 9223372036854775ull;
constexpr std::uint32_t kMaxSpanNanos = 807000000u;
constexpr std::chrono::seconds kDefaultWindow{30};

bool beyond_signed_span(const Duration& d) {
  return d.seconds > kMaxSpanSeconds || (d.seconds == kMaxSpanSeconds && d.nanos > kMaxSpanNanos);
}

}  // namespace

std::optional<UtcTime> stale_cutoff(UtcTime now, const std::optional<Duration>& stale_after) {
  using std::chrono::microseconds;
  Duration window{static_cast<std::uint64_t>(kDefaultWindow.count()), 0};
  if (stale_after && !beyond_signed_span(*stale_after)) window = *stale_after;
  // The first instant both stores can hold; anything earlier would not survive a round trip.
  const UtcTime floor = utc_time(1, 1, 1);
  const std::int64_t room = (now - floor).count();  // microseconds between the floor and now
  if (room < 0) return std::nullopt;
  const std::uint64_t room_seconds = static_cast<std::uint64_t>(room) / 1'000'000u;
  if (window.seconds > room_seconds) return std::nullopt;
  // Below the microsecond the window is rounded up: the cutoff never lies later than now - window.
  const std::int64_t window_micros = static_cast<std::int64_t>(window.seconds) * 1'000'000 +
                                     static_cast<std::int64_t>((window.nanos + 999u) / 1000u);
  if (window_micros > room) return std::nullopt;
  return now - microseconds(window_micros);
}

std::string lease_time_text(UtcTime t) { return format_sqlite_time(t); }

UtcTime lease_now() { return utc_now(); }

}  // namespace quarn::federation::shared_instance
