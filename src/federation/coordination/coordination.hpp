// What consumers that coordinate verification and revocation across regions need from the store:
// its coordination constants, the closed set of observed regions, and the deterministic order in
// which competing revocation ballots are ranked for a merge. Pure: no engine, no storage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/federation.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "util/result.hpp"

namespace quarn::federation::coordination {

inline constexpr std::int64_t kTauNormalSecs = 60;
inline constexpr std::int64_t kTauPartialSecs = 300;
inline constexpr std::int64_t kBoundedStalenessSecs = 300;
inline constexpr std::int64_t kNRegions = 3;
inline constexpr std::int64_t kQuorumWriteThreshold = 2;
inline constexpr std::int64_t kRevocationCacheTtlSecs = 30;
inline constexpr std::string_view kRegions[] = {"us", "eu", "apac"};

// The constants as one compact JSON object, members in bytewise key order.
const std::string& constants_json();

// Admits exactly "us", "eu" or "apac"; anything else is FederationError::region_rejected.
Result<void, errors::FederationError> check_observed_region(std::string_view observed_region);

// One competing ballot. The reader checks only JSON types and the weight's range 0..255.
struct WireBallot {
  std::uint8_t quorum_weight = 0;
  json::Timestamp signed_timestamp;
  std::string canonical_bytes_hash;
  bool operator==(const WireBallot&) const = default;
};

// An object (members in any order, unknown ones ignored) or an array of the three values.
Result<WireBallot, std::string> read_wire_ballot(std::string_view text);

// -1 when a wins, 1 when b wins, 0 when equal on every tier: the greater weight, then the later
// instant (compared to the microsecond: ballots under a microsecond apart fall to the next tier),
// then the bytewise smaller hash (a proper prefix before the longer text).
int compare_for_merge(const WireBallot& a, const WireBallot& b);

}  // namespace quarn::federation::coordination

template <>
struct quarn::json::Describe<quarn::federation::coordination::WireBallot> {
  using T = quarn::federation::coordination::WireBallot;
  static constexpr auto def =
      json::record<T>("WireBallot", json::field("quorum_weight", &T::quorum_weight),
                      json::field("signed_timestamp", &T::signed_timestamp),
                      json::field("canonical_bytes_hash", &T::canonical_bytes_hash));
};
