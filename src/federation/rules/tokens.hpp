// The two closed vocabularies a record is held to before it is stored: the cohort scope of an
// attestation and the device class of an identity occurrence. Exact bytes: no case folding, no
// trimming, no aliases, so a record reads the same to every peer that checks it.
#pragma once

#include <string_view>

#include "errors/federation.hpp"
#include "util/result.hpp"

namespace quarn::federation::rules {

using errors::FederationError;

bool is_cohort_scope_token(std::string_view text);
bool is_device_class_token(std::string_view text);

// federation_cohort_scope_rejected carrying the text.
Result<void, FederationError> parse_cohort_scope(std::string_view cohort_scope);
// federation_device_class_rejected carrying the text.
Result<void, FederationError> parse_device_class(std::string_view device_class);

}  // namespace quarn::federation::rules
