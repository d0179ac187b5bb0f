/*
 * Evaluates the parts of the authority rules that need no directory; the templates in the header
 * read the rows and pass them in. walk_delegations combines the scope sets with the granter's
 * cuts, and issuer_bound_to_subject combines binding, expiry and withdrawal. No state is kept
 * between calls, and the time comes in as an argument, so one decision can use one instant
 * throughout.
 */
#include "federation/rules/authority.hpp"

#include "federation/rules/text.hpp"

namespace quarn::federation::rules {

std::set<std::string> scopes_from_json_member(const json::Value& envelope) {
  std::set<std::string> out;
  const json::Value* scope = envelope.get("scope");
  if (!scope) return out;
  if (auto s = scope->as_string()) {
    // A string is one scope and is not split: "a,b" stays a single entry.
    out.emplace(*s);
  } else if (const auto* items = scope->if_array()) {
    for (const auto& item : *items)
      if (auto s = item.as_string()) out.emplace(*s);
  }
  return out;
}

std::vector<std::string> split_comma_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a further comma, substr takes the whole rest, so the last piece is handled before
    // the loop ends. "a, ,b" gives "a" and "b".
    auto piece = trim_unicode_white_space(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<std::string_view> identity_binding_target(const Attestation& a) {
  if (a.attestation_type != "scores") return std::nullopt;
  const json::Value* d = a.attestation_envelope.get("dimension");
  const auto dim = d ? d->as_string() : std::nullopt;
  if (!dim || !dim->starts_with(kIdentityBindingPrefix) || dim->size() <= kIdentityBindingPrefix.size())
    return std::nullopt;
  // The view points into the attestation's envelope and must not outlive it.
  return dim->substr(kIdentityBindingPrefix.size());
}

// The expiry instant itself is already too late: the time must be strictly after now.
bool attestation_live(const Attestation& a, Timestamp now) { return !a.expires_at || *a.expires_at > now; }

std::set<std::string, std::less<>> retracted_delegates(std::span<const Attestation> issued) {
  std::set<std::string, std::less<>> out;
  for (const auto& a : issued)
    if (a.attestation_type == "withdraws" || a.attestation_type == "recants") out.insert(a.attested_key_id);
  return out;
}

GranterCuts granter_cuts(std::span<const DelegationWalkRow> issued) {
  GranterCuts out;
  for (const auto& a : issued) {
    if (a.attestation_type != "withdraws" && a.attestation_type != "recants") continue;
    out.delegates.insert(a.attested_key_id);
    // A recants cuts by delegate only; a withdraws also cuts the grant its envelope references, if
    // it names one.
    if (a.attestation_type != "withdraws") continue;
    if (auto ref = envelope_references_attestation_id(a.attestation_envelope)) out.references.emplace(*ref);
  }
  return out;
}

bool withdrawn_among(std::span<const Attestation> issued, std::string_view attestation_id) {
  for (const auto& a : issued) {
    if (a.attestation_type != "withdraws") continue;
    if (auto ref = envelope_references_attestation_id(a.attestation_envelope); ref && *ref == attestation_id)
      return true;
  }
  return false;
}

namespace {

bool node_only(std::string_view identity_type) {
  const auto pieces = split_comma_list(identity_type);
  // The set merges repeats: "node, node" is node-only, "node,agent" and an empty text are not.
  const std::set<std::string> roles(pieces.begin(), pieces.end());
  return roles.size() == 1 && *roles.begin() == "node";
}

}  // namespace

bool node_agency_admits(std::string_view delegate_identity_type, const json::Value& envelope) {
  if (!node_only(delegate_identity_type)) return true;
  const auto scopes = scopes_from_json_member(envelope);
  // Without this, a grant with no scopes would pass the loop below unchecked.
  if (scopes.empty()) return false;
  for (const auto& s : scopes)
    if (!s.starts_with("infra:")) return false;
  return true;
}

std::vector<std::string> node_agency_offending_scopes(std::string_view delegate_identity_type,
                                                      const json::Value& envelope) {
  if (!node_only(delegate_identity_type)) return {};
  std::vector<std::string> offending;
  for (const auto& s : scopes_from_json_member(envelope))  // a std::set: distinct and sorted
    if (!s.starts_with("infra:")) offending.push_back(s);
  return offending;
}

}  // namespace quarn::federation::rules
