/*
 * Supplies the built-in tier-ingest policy and decides whether the dimension of a `scores`
 * attestation is admitted under it. The check works on the trimmed dimension and stops at the
 * first refusal: a blank dimension, then who may use the namespace, then refused stems, then the
 * version segment. Passing the namespace check does not excuse a dimension from the later ones. A
 * dimension without a version segment can still pass through the exemptions or as an identity
 * binding.
 */
#include "federation/rules/dimension.hpp"

#include <algorithm>

#include "federation/rules/text.hpp"

namespace quarn::federation::rules {

namespace {
constexpr std::string_view kIdentityBindingPrefix = "identity:canonical_binding:";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

TierIngestPolicy default_tier_policy() {
  TierIngestPolicy p;
  // Stems must be lower case, because the check lowers the dimension but not the stems.
  p.refused_stems = {"deception", "harm", "evil", "bad_actor", "trustworthiness", "malicious", "lies"};
  const std::string substrate = "substrate_dizoziz";
  // The first prefix that matches settles the namespace check, so a narrower prefix has to stand
  // before a broader one that covers it.
  p.reserved_prefixes = {
      {"system:", {substrate}},
      {"audit_chain:", {substrate}},
      {"corpus_health:", {substrate}},
      {"identity_continuity:", {substrate}},
      {"federation_directory:", {substrate}},
      {"transparency_log:cosigned:", {"witness"}},
      {"content_rating:", {"trusted_publisher"}},
      {"content_class:", {substrate}},
      {"cw_class:", {substrate}},
      {"age_assurance:", {"witness"}},
  };
  p.require_version_segment = true;
  p.strict_level_dimensions = false;
  return p;
}

std::optional<std::string_view> json_dimension_field(const json::Value& envelope) {
  const json::Value* d = envelope.get("dimension");
  if (!d) return std::nullopt;
  return d->as_string();
}

bool dimension_exempt_from_version(bool strict_level_dimensions, std::string_view dimension) {
  static constexpr std::string_view kExempt[] = {"attestation:self_verify", "attestation:hardware_rooted",
                                                 "attestation:agent_integrity", "attestation:license_validity",
                                                 "attestation:registry_consensus"};
  for (auto e : kExempt)
    if (dimension == e) return true;
  // Strict mode withdraws only the numbered level form below; the five exact names above stay
  // exempt.
  if (strict_level_dimensions) return false;
  constexpr std::string_view kLevel = "attestation:l";
  if (!dimension.starts_with(kLevel)) return false;
  std::size_t i = kLevel.size();
  const std::size_t digits_from = i;
  while (i < dimension.size() && is_ascii_digit(dimension[i])) ++i;
  if (i == digits_from) return false;
  if (i >= dimension.size() || dimension[i] != ':') return false;
  // Something must follow the colon: "attestation:l3:x" is exempt, while "attestation:l3" and
  // "attestation:l3:" are not.
  return i + 1 < dimension.size();
}

bool dimension_has_version_segment(std::string_view d) {
  // Scanning starts at a colon, so a leading "v1:score" does not count. "score:v2b:v3" fails at
  // "v2b" because of the trailing letter, then succeeds at "v3".
  for (std::size_t colon = d.find(':'); colon != std::string_view::npos; colon = d.find(':', colon + 1)) {
    std::size_t i = colon + 1;
    if (i >= d.size() || d[i] != 'v') continue;
    ++i;
    const std::size_t digits_from = i;
    while (i < d.size() && is_ascii_digit(d[i])) ++i;
    if (i == digits_from) continue;
    if (i == d.size() || d[i] == ':') return true;
  }
  return false;
}

Result<void, FederationError> validate_dimension(const TierIngestPolicy& policy, std::string_view attestation_type,
                                                 std::optional<std::string_view> dimension,
                                                 std::optional<std::string_view> attesting_identity_type) {
  if (attestation_type != "scores") return {};
  // A missing dimension and one of white space alone both become empty here and get the same
  // refusal.
  const std::string_view trimmed = dimension ? trim_unicode_white_space(*dimension) : std::string_view{};
  if (trimmed.empty()) return fail(FederationError::dimension_rejected("", "empty_or_missing_dimension"));
  const std::string_view identity_type = attesting_identity_type.value_or(std::string_view{});

  if (trimmed.starts_with("tovrel:") && identity_type != "tovrel_holder")
    return fail(FederationError::tovrel_dimension_requires_tovrel_holder(std::string(trimmed),
                                                                         std::string(identity_type)));

  for (const auto& rule : policy.reserved_prefixes) {
    if (!trimmed.starts_with(rule.prefix)) continue;
    const bool allowed = std::find(rule.allowed_identity_types.begin(), rule.allowed_identity_types.end(),
                                   identity_type) != rule.allowed_identity_types.end();
    // This leaves the prefix loop, not the function, so an allowed emitter still faces the stem
    // and version rules.
    if (allowed) break;
    // Sorting a copy gives the error a stable order and leaves the policy as it was. For
    // "system:load:v1" from a "witness", the list holds just "substrate_dizoziz".
    std::vector<std::string> required = rule.allowed_identity_types;
    std::sort(required.begin(), required.end());
    return fail(FederationError::reserved_prefix_emitter_mismatch(std::string(trimmed), rule.prefix,
                                                                  std::move(required), std::string(identity_type)));
  }

  // The lowered copy serves matching alone, so "Harmful:v1" is refused for "harm" but reported in
  // its own spelling. Only ASCII letters are folded.
  std::string lowered(trimmed);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& stem : policy.refused_stems)
    if (lowered.find(stem) != std::string::npos)
      return fail(FederationError::dimension_rejected(std::string(trimmed), "morally_charged_stem"));

  if (!policy.require_version_segment) return {};
  if (dimension_has_version_segment(trimmed)) return {};
  if (dimension_exempt_from_version(policy.strict_level_dimensions, trimmed)) return {};
  // The size test demands text after the prefix, so the bare prefix falls through to the refusal.
  if (trimmed.starts_with(kIdentityBindingPrefix) && trimmed.size() > kIdentityBindingPrefix.size()) return {};
  return fail(FederationError::dimension_rejected(std::string(trimmed), "missing_version_segment"));
}

}  // namespace quarn::federation::rules
