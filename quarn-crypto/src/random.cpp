/*
 * Fills buffers from the operating system's random source, but only once a sample of it has passed
 * a health check. Public draws go through ensure_health(), which keeps one verdict for the whole
 * process in g_health, and then through os_fill(), which does the reading. The check itself calls
 * os_fill() directly, because drawing through random_fill() would lead back into the gate. A
 * failed verdict stays until rng_reset_health_state() clears it, and until then draws are refused
 * without reading the source.
 */
#include "quarn/crypto/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include "text.hpp"
#include <mutex>

#include "util/log.hpp"

namespace quarn::crypto {

namespace {

constexpr std::string_view kLogTarget = "quarn_dizoziz::crypto";

enum class Health : int { Unchecked = 0, Healthy = 1, Failed = 2 };

// Read without the lock on the fast path, but written only while g_health_mutex is held, so a
// check in progress and a forced or reset state cannot interleave.
std::atomic<int> g_health{static_cast<int>(Health::Unchecked)};
std::mutex g_health_mutex;

std::string errno_text(int err) { return std::strerror(err); }

// getrandom(2) until the buffer is full; the errno of a failure, or 0.
int fill_getrandom(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A call may deliver fewer bytes than asked: if 300 are wanted and 256 arrive, the next round
    // asks for the remaining 44 behind them.
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return 0;
}

int fill_urandom(std::uint8_t* out, std::size_t n) {
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  int err = 0;
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // End of file sets no errno, so EIO stands in for it; without this branch n would never shrink
    // and the loop would not end.
    if (got == 0) {
      err = EIO;
      break;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  ::close(fd);
  return err;
}

// The OS source without the health gate: getrandom first, /dev/urandom when it fails.
CryptoResult<void> os_fill(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  const int err = fill_getrandom(out.data(), out.size());
  if (err == 0) return {};
  // Starts again at the beginning of the buffer, overwriting whatever getrandom delivered before
  // it failed.
  const int err2 = fill_urandom(out.data(), out.size());
  if (err2 == 0) return {};
  secure_wipe(out.data(), out.size());
  return quarn::fail(CryptoError::random_source(
      text::fmt("getrandom: {}; /dev/urandom: {}", errno_text(err), errno_text(err2))));
}

// Runs the start-up check once; later calls read the recorded outcome.
Health ensure_health() {
  const auto h = static_cast<Health>(g_health.load(std::memory_order_acquire));
  if (h != Health::Unchecked) return h;
  std::lock_guard lock(g_health_mutex);
  // Another thread may have finished the check while this one waited for the lock; the second look
  // keeps the check from running twice.
  const auto again = static_cast<Health>(g_health.load(std::memory_order_acquire));
  if (again != Health::Unchecked) return again;

  std::array<std::uint8_t, kRngHealthSampleBytes> sample{};
  std::optional<std::string> reason;
  if (auto drawn = os_fill(sample); !drawn) {
    reason = drawn.error().message;
  } else {
    reason = rng_health_test(sample);
  }
  // Wiped before the verdict is examined, so the sample is cleared on the failure path as well.
  secure_wipe(sample.data(), sample.size());
  if (reason) {
    log::error(kLogTarget, "OS RNG failed the SP 800-90B startup health-check", {{"reason", *reason}});
    g_health.store(static_cast<int>(Health::Failed), std::memory_order_release);
    return Health::Failed;
  }
  g_health.store(static_cast<int>(Health::Healthy), std::memory_order_release);
  return Health::Healthy;
}

}  // namespace

std::optional<std::string> rng_health_test(ByteView sample) {
  if (sample.empty()) return std::string("empty sample");
  // Repetition count test: a run of kRctCutoff equal bytes is improbable for a working source.
  std::size_t run = 1;
  for (std::size_t i = 1; i < sample.size(); ++i) {
    // The bytes 7 7 7 4 give runs of 1, 2, 3 and 1. A run of 3 ending at index 5 is reported at
    // offset 5 + 1 - 3 = 3, where it began.
    run = sample[i] == sample[i - 1] ? run + 1 : 1;
    if (run >= kRctCutoff) {
      return text::fmt("repetition count test: {} equal bytes (0x{}) at offset {}", run, text::hex2(sample[i]),
                         i + 1 - run);
    }
  }
  // Adaptive proportion test: within each window, the window's first byte must not recur too often.
  for (std::size_t start = 0; start + kAptWindow <= sample.size(); start += kAptWindow) {
    const std::uint8_t first = sample[start];
    // Starts at 1 because the window's first byte counts as its own first occurrence. Windows do
    // not overlap, and a tail shorter than kAptWindow is covered by the repetition test alone.
    std::size_t count = 1;
    for (std::size_t i = start + 1; i < start + kAptWindow; ++i) {
      if (sample[i] == first) ++count;
    }
    if (count >= kAptCutoff) {
      return text::fmt("adaptive proportion test: byte 0x{} seen {} times in a window of {} at offset {}",
                         text::hex2(first), count, kAptWindow, start);
    }
  }
  return std::nullopt;
}

bool rng_healthy() { return ensure_health() == Health::Healthy; }

CryptoResult<void> random_fill(std::span<std::uint8_t> out) {
  if (ensure_health() != Health::Healthy) {
    return quarn::fail(CryptoError::rng_health(std::string(kRngRefuseDraw)));
  }
  return os_fill(out);
}

// On failure the buffer is dropped and only the error is returned. With n = 0 the health gate
// still applies, so an empty request can fail too.
CryptoResult<SecretBytes> random_bytes(std::size_t n) {
  SecretBytes out(n);
  if (auto r = random_fill(out); !r) return quarn::fail(std::move(r.error()));
  return out;
}

namespace detail {

// Replaces even a Healthy verdict, so the next random_fill() is refused without a new check.
void rng_force_health_failure(std::string reason) {
  std::lock_guard lock(g_health_mutex);
  log::error(kLogTarget, "OS RNG failed the SP 800-90B startup health-check", {{"reason", reason}});
  g_health.store(static_cast<int>(Health::Failed), std::memory_order_release);
}

// Makes the next caller of ensure_health() draw a new sample and judge the source again.
void rng_reset_health_state() {
  std::lock_guard lock(g_health_mutex);
  g_health.store(static_cast<int>(Health::Unchecked), std::memory_order_release);
}

}  // namespace detail

}  // namespace quarn::crypto
