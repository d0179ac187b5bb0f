// Surface rules of signed envelopes, checked on request before signing or verifying: timestamps
// written exactly YYYY-MM-DDTHH:MM:SS.sssZ, hex text lower case with whole bytes, and a signed_at
// at most five minutes ahead of now. Only the first violation in walk order is reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/time.hpp"
#include "json/value.hpp"

namespace quarn::verify {

struct CanonicalFormViolation {
  enum class Kind : std::uint8_t { Timestamp, Hex, SignedAtInFuture };
  Kind kind;
  std::string value;  // the offending string, cut by violation_snippet
  std::string reason;  // Timestamp, Hex
  std::int64_t seconds_ahead = 0;  // SignedAtInFuture

  // "canonicalization_timestamp", "canonicalization_hex", "signed_at_in_future".
  std::string_view token() const;
  std::string display() const;
};

// The walk: members in bytewise key order, each member's nested content before the next member.
std::optional<CanonicalFormViolation> check_canonical_form(const json::Value& value, json::Timestamp now);
std::optional<CanonicalFormViolation> check_timestamp_shape(std::string_view text);
std::optional<CanonicalFormViolation> check_lower_hex(std::string_view text);
// The whole text when it has at most 128 characters, else its first 128 characters and "…".
std::string violation_snippet(std::string_view text);

// Seconds of allowed clock skew for a signed_at ahead of now (exactly this much passes).
inline constexpr std::int64_t kSignedAtMaxSkewSeconds = 300;

}  // namespace quarn::verify
