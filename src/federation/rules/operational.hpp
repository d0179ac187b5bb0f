// Checks held to organizations, organization memberships and partner records before they are
// stored: how far ahead of our clock a record may be dated, no payment-processor identifier
// anywhere in it (billing data must not federate), and for partner records the sorted set arrays
// and the steward quorum.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "errors/federation.hpp"
#include "federation/directory/types.hpp"
#include "federation/records/family.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "quarn/verify/threshold.hpp"
#include "util/result.hpp"

namespace quarn::federation::rules {

using errors::FederationError;
using json::Timestamp;

inline constexpr std::int64_t kOperationalClockSkewSeconds = 300;

// Clock skew first, then the identifier scan over the record.
Result<void, FederationError> check_operational_record(Timestamp asserted_at, Timestamp now,
                                                       const json::Value& record);

// Depth-first, object members in ascending key order with the key tested before its value; the
// first match refuses with federation_payment_processor_identifier naming the prefix only.
Result<void, FederationError> scan_payment_processor_ids(const json::Value& value);

// The first prefix of the table that the text carries with at least one character after it.
std::optional<std::string_view> payment_processor_prefix(std::string_view text);

// The four set-semantics arrays of a partner record, in the order they are examined.
std::span<const std::string_view> partner_record_set_arrays();

// Sorted set arrays, then the steward quorum over the record body's canonical bytes. A refusal's
// text carries the verification library's error as it displays ("Integrity check error: ...").
Result<void, FederationError> verify_partner_record(const json::Value& record_body,
                                                    std::span<const ThresholdSignature> steward_signatures,
                                                    std::uint64_t threshold,
                                                    std::span<const verify::ThresholdMember> steward_roster);

// The same over a stored-form partner record: its signed envelope is the body the stewards signed.
Result<void, FederationError> verify_partner_record(const SignedPartnerRecord& record,
                                                    std::span<const verify::ThresholdMember> steward_roster);

}  // namespace quarn::federation::rules
