/*
 * Gives the coordination constants as JSON, checks region names, reads ballots and ranks two of
 * them. The functions are independent of each other and keep no state but one cached text.
 */
#include "federation/coordination/coordination.hpp"

namespace quarn::federation::coordination {

const std::string& constants_json() {
  // Built on the first call and kept, so the returned reference stays valid. The region list is
  // written out by hand and must be kept in step with kRegions.
  static const std::string text =
      "{\"bounded_staleness_secs\":" + std::to_string(kBoundedStalenessSecs) +
      ",\"n_regions\":" + std::to_string(kNRegions) +
      ",\"quorum_write_threshold\":" + std::to_string(kQuorumWriteThreshold) + ",\"regions\":[\"us\",\"eu\",\"apac\"]" +
      ",\"revocation_cache_ttl_secs\":" + std::to_string(kRevocationCacheTtlSecs) +
      ",\"tau_normal_secs\":" + std::to_string(kTauNormalSecs) +
      ",\"tau_partial_secs\":" + std::to_string(kTauPartialSecs) + "}";
  return text;
}

Result<void, errors::FederationError> check_observed_region(std::string_view observed_region) {
  for (std::string_view region : kRegions) {
    if (observed_region == region) return {};
  }
  return fail(errors::FederationError::region_rejected(std::string(observed_region)));
}

Result<WireBallot, std::string> read_wire_ballot(std::string_view text) {
  auto ballot = json::decode<WireBallot>(text);
  if (!ballot) return fail(ballot.error().message());
  return std::move(*ballot);
}

int compare_for_merge(const WireBallot& a, const WireBallot& b) {
  if (a.quorum_weight != b.quorum_weight) return a.quorum_weight > b.quorum_weight ? -1 : 1;
  // With equal weights, 10.0000012 s and 10.0000019 s both cut to 10.000001 s, so the hash
  // decides.
  const json::Timestamp ta = a.signed_timestamp.truncated_to_micros();
  const json::Timestamp tb = b.signed_timestamp.truncated_to_micros();
  if (ta != tb) return ta > tb ? -1 : 1;
  // compare promises only a sign, hence the reduction to -1 or 1.
  int c = a.canonical_bytes_hash.compare(b.canonical_bytes_hash);
  if (c != 0) return c < 0 ? -1 : 1;
  return 0;
}

}  // namespace quarn::federation::coordination
