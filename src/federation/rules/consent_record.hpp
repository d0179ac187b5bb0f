// Consent records: attestations whose envelope declares subject_kind "consent_record". Held to
// their shape before they are stored, and the reading of the deletion deadline a dimension such
// as "consent:deletion_sla:30" declares.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "errors/federation.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

namespace quarn::federation::rules {

using errors::FederationError;

// federation_invalid_argument on the first rule the record breaks; anything that is not a
// consent record passes untouched.
Result<void, FederationError> check_consent_record_admission(std::string_view attestation_type,
                                                             const json::Value& envelope, std::string_view tier);

// The member's text, unchanged, when it is a string that is not empty once trimmed.
Result<std::string_view, FederationError> consent_record_require_str(const json::Value& envelope,
                                                                     std::string_view name);

// "granted", "revoked" or "expired", byte for byte.
bool is_consent_stance(std::string_view text);

// The days of a "consent:deletion_sla:" dimension: the first ":"-separated piece after the
// prefix that reads as an unsigned 32-bit decimal (one leading "+" allowed).
std::optional<std::uint32_t> parse_consent_deletion_sla(std::string_view dimension);

}  // namespace quarn::federation::rules
