// The dimension rules of attestation admission: the built-in tier-ingest policy (refused words,
// reserved namespaces and who may write into them, the version-segment rule) and the check that
// applies it. Pure: the caller looks up the attesting key's identity type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/federation.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

namespace quarn::federation::rules {

using errors::FederationError;

struct ReservedPrefixRule {
  std::string prefix;  // compared case-sensitively with the start of the dimension
  std::vector<std::string> allowed_identity_types;
};

struct TierIngestPolicy {
  std::vector<std::string> refused_stems;  // lower-case words, matched anywhere
  std::vector<ReservedPrefixRule> reserved_prefixes;  // first matching prefix decides
  bool require_version_segment = true;
  bool strict_level_dimensions = false;
};

// Built afresh per admission, so no caller can leave a changed policy behind for the next write.
TierIngestPolicy default_tier_policy();

// The envelope's "dimension" member when the envelope is an object and the member a string,
// untrimmed; otherwise none.
std::optional<std::string_view> json_dimension_field(const json::Value& envelope);

// Whether a dimension without a version segment is admitted all the same.
bool dimension_exempt_from_version(bool strict_level_dimensions, std::string_view dimension);

// Whether a (trimmed) dimension carries ":v<digits>" followed by ":" or the end of the text.
bool dimension_has_version_segment(std::string_view dimension);

// Only "scores" attestations have their dimension examined. An absent identity type counts as "".
Result<void, FederationError> validate_dimension(const TierIngestPolicy& policy, std::string_view attestation_type,
                                                 std::optional<std::string_view> dimension,
                                                 std::optional<std::string_view> attesting_identity_type);

}  // namespace quarn::federation::rules
