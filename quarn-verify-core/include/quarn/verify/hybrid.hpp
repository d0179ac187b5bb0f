// Hybrid signature verification: an Ed25519 signature beside an ML-DSA-65 signature over the
// signed bytes followed by the 64 Ed25519 signature bytes.
//
// A signer may attach the ML-DSA-65 half later; until then the row is hybrid-pending and the
// caller's HybridPolicy decides whether the Ed25519 half alone is acceptable. Every verifying path
// of the system shares verify_hybrid. Pure: no state, no lock, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quarn/crypto/bytes.hpp"
#include "quarn/crypto/error.hpp"
#include "quarn/verify/hybrid_signature.hpp"
#include "util/result.hpp"

namespace quarn::verify {

// Unsigned seconds plus nanoseconds (0..999'999'999).
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  auto operator<=>(const Duration&) const = default;

  // Seconds as a float, rounded to the nearest nanosecond (ties to even). Empty for NaN, infinities,
  // negative values (negative zero is zero) and values of 2^64 seconds or more.
  static std::optional<Duration> from_secs_f64(double secs);
  double as_secs_f64() const { return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9; }
};
// The largest fitting unit, fraction without trailing zeros: "60s", "1.5s", "250ms", "12.5µs", "7ns", "0ns".
std::string format_duration(Duration d);

struct PolicyStrict {
  bool operator==(const PolicyStrict&) const = default;
};
struct PolicySoftFreshness {
  Duration window;
  bool operator==(const PolicySoftFreshness&) const = default;
};
struct PolicyEd25519Fallback {
  bool operator==(const PolicyEd25519Fallback&) const = default;
};
using HybridPolicy = std::variant<PolicyStrict, PolicySoftFreshness, PolicyEd25519Fallback>;

// "strict", "soft_freshness" (needs a window), "ed25519_fallback". The error is the ValueError message.
Result<HybridPolicy, std::string> parse_hybrid_policy(std::string_view policy, std::optional<double> window_seconds);

struct HybridOutcome {
  enum class Kind : std::uint8_t { HybridVerified, Ed25519HybridPending, Ed25519Fallback };
  Kind kind;
  Duration row_age;  // Ed25519HybridPending only: the row age that passed
  // "hybrid_verified", "ed25519_hybrid_pending", "ed25519_fallback".
  std::string_view text() const;
};

struct HybridVerifyError {
  enum class Kind : std::uint8_t { PendingRejected, SoftFreshnessExpired, PqcFieldsMismatch, Base64, InvalidLength, Crypto };
  Kind kind;
  std::optional<Duration> row_age;  // SoftFreshnessExpired
  Duration window;                  // SoftFreshnessExpired
  std::string field;                // Base64, InvalidLength
  std::string message;              // Base64: the decoder's text; Crypto: the message
  std::uint64_t got = 0;            // InvalidLength
  std::uint64_t expected = 0;       // InvalidLength

  std::string_view token() const;
  std::string display() const;
};

// Checks a hybrid or hybrid-pending signature over `message`. The ML-DSA-65 texts go together:
// exactly one of them given (an empty text counts as given) is PqcFieldsMismatch, before anything
// is decoded. With both, the policy and the row age play no part.
Result<HybridOutcome, HybridVerifyError> verify_hybrid(crypto::ByteView message, std::string_view ed25519_sig_b64,
                                                       std::optional<std::string_view> ml_dsa_65_sig_b64,
                                                       std::string_view ed25519_pubkey_b64,
                                                       std::optional<std::string_view> ml_dsa_65_pubkey_b64,
                                                       const HybridPolicy& policy, std::optional<Duration> row_age);

// Checks a complete two-half record: the crypto kind (when one is expected), the classical half
// over `message`, then the post-quantum half over `message` followed by the classical signature.
crypto::CryptoResult<void> hybrid_signature_verify(const std::optional<CryptoKind>& expected_kind,
                                                   crypto::ByteView message, const HybridSignature& signature);

}  // namespace quarn::verify
