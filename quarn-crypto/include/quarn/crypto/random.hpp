// The operating system's random source.
//
// Draws come from getrandom(2), or /dev/urandom when getrandom is unavailable or fails. At first
// use the source passes a start-up health check (SP 800-90B section 4.4: repetition count and
// adaptive proportion tests over a 1024-byte draw); when it fails, every later draw is refused with
// "RNG health-check failed: {}".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/crypto/bytes.hpp"
#include "quarn/crypto/error.hpp"

namespace quarn::crypto {

// The detail of every refusal after a failed health check.
inline constexpr std::string_view kRngRefuseDraw =
    "OS RNG failed the SP 800-90B startup health-check; refusing to draw";
inline constexpr std::string_view kRngRefuseX25519 =
    "OS RNG failed the SP 800-90B startup health-check; refusing X25519 keygen";
inline constexpr std::string_view kRngRefuseMlKem =
    "OS RNG failed the SP 800-90B startup health-check; refusing ML-KEM keygen/encaps";

// n bytes from the OS source (wiped when released).
CryptoResult<SecretBytes> random_bytes(std::size_t n);
// Fills out with random bytes.
CryptoResult<void> random_fill(std::span<std::uint8_t> out);

// True once the start-up check has run and passed; runs it when it has not run yet.
bool rng_healthy();

// The health tests over a sample; the reason of the first failure, or nothing.
// Cut-offs assume a min-entropy of 4 bits per byte and a false-alarm rate of 2^-20.
inline constexpr std::size_t kRngHealthSampleBytes = 1024;
inline constexpr std::size_t kRctCutoff = 6;
inline constexpr std::size_t kAptWindow = 512;
inline constexpr std::size_t kAptCutoff = 63;
std::optional<std::string> rng_health_test(ByteView sample);

namespace detail {
// Test hooks: pretend the start-up check failed with the given reason, or forget its outcome so the
// next draw runs it again.
void rng_force_health_failure(std::string reason);
void rng_reset_health_state();
}  // namespace detail

}  // namespace quarn::crypto
