// Two authority rules of attestation admission that consult the directory: who may withdraw an
// attestation (and under which of the four rules), and the refusal of agency to node-only keys.
//
// Authority is decided from live facts only. A delegation counts while it is unexpired, not
// withdrawn by its issuer and issued by a key with no revocation in effect. An identity binding
// ("identity:canonical_binding:<K>") gives the issuer a subject's withdraw authority only when
// the bound key K proves it itself: K must hold its own live federation-tier `scores` attestation
// binding back to the issuer. The issuer's own claim alone proves nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "errors/federation.hpp"
#include "federation/records/attestation.hpp"
#include "federation/rules/delegation_row.hpp"
#include "json/time.hpp"
#include "util/result.hpp"

namespace quarn::federation::rules {

using errors::FederationError;
using json::Timestamp;

inline constexpr std::string_view kIdentityBindingPrefix = "identity:canonical_binding:";
inline constexpr std::uint32_t kMaxDelegationLinks = 16;

// The envelope's "scope" member as a set: one text for a string, the string items of an array.
std::set<std::string> scopes_from_json_member(const json::Value& envelope);

// Split at commas, pieces trimmed of Unicode white space, empty pieces dropped, order kept.
std::vector<std::string> split_comma_list(std::string_view text);

// The bound key id of an identity binding (a `scores` attestation whose dimension is the prefix
// followed by at least one character), or none.
std::optional<std::string_view> identity_binding_target(const Attestation& attestation);

// Unexpired at `now` (an attestation without expiry never expires).
bool attestation_live(const Attestation& attestation, Timestamp now);

// Whether the issuer withdrew the attestation itself: a `withdraws` among its own attestations
// referencing the id.
bool withdrawn_among(std::span<const Attestation> issued_by_same_key, std::string_view attestation_id);

// The keys a granter retracted (its `withdraws` and `recants` about them): every delegation from
// that granter to such a key is cut, whatever the times.
std::set<std::string, std::less<>> retracted_delegates(std::span<const Attestation> issued_by_granter);

// Whether a key has a revocation whose effective_at has been reached.
template <class Dir>
Result<bool, FederationError> key_revoked_at(Dir& dir, std::string_view key_id, Timestamp now) {
  auto revocations = dir.revocations_for(key_id);
  if (!revocations) return fail(std::move(revocations.error()));
  for (const auto& r : *revocations)
    if (r.effective_at <= now) return true;
  return false;
}

// How a delegation walk reads its grants.
struct DelegationWalk {
  // Each grant after the first must carry a subset of the scopes of the grant before it, and only a
  // delegate whose grant allowed sub-delegation passes the duty on.
  bool attenuate = false;
  // A granter's `withdraws` or `recants` about a delegate cuts all its grants to that delegate, and
  // a `withdraws` referencing one grant cuts that grant.
  bool honour_withdrawals = true;
};

// The keys of a listing whose grants its issuer cut: the delegates it retracted, and the ids of the
// grants it withdrew by reference.
// A hash of text that looks up std::string keys by std::string_view too.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

struct GranterCuts {
  std::set<std::string, std::less<>> delegates;
  std::set<std::string, std::less<>> references;
  bool cuts(std::string_view grant_id, std::string_view delegate) const {
    return delegates.contains(delegate) || references.contains(grant_id);
  }
};
GranterCuts granter_cuts(std::span<const DelegationWalkRow> issued_by_granter);

// The delegation walk: from `start`, breadth first, follow the `delegates_to` grants carrying
// `scope`, at most `max_depth` (capped at 16; 0 reads nothing) grants deep, and hand every delegate
// a grant reaches to `on_reach`; the walk stops, answering true, as soon as `on_reach` does. Only
// live grants count: unexpired, issued by a key with no revocation in effect, to a delegate with
// none either, and (with honour_withdrawals) not cut by the granter. A key is expanded once, with
// the scopes and flag of the first grant that reached it; every grant into a key is reported, even
// when the key was met before or lies at the depth bound. One read per depth, of the rows of every
// key it expands: they carry the revocation state of their issuer and of their delegates.
template <class Dir, class OnReach>
Result<bool, FederationError> walk_delegations(Dir& dir, std::string_view start, std::string_view scope,
                                               std::uint64_t max_depth, DelegationWalk walk, Timestamp now,
                                               OnReach&& on_reach) {
  const std::uint64_t cap = std::min<std::uint64_t>(max_depth, kMaxDelegationLinks);
  if (cap == 0) return false;
  struct Entry {
    std::string key;
    std::uint64_t depth;
    std::set<std::string> scopes;  // of the grant that reached the key; unused for the start key
    bool sub_delegation;
  };
  // Only asked whether a key was met: hashed, as the keys of one tree share long prefixes that
  // an ordered set would compare again at every step.
  std::unordered_set<std::string, TextHash, std::equal_to<>> visited{std::string(start)};
  // Breadth first, one depth at a time: the entries of a depth are taken in the order they were
  // met, their rows read together first (a failed read surfaces when its key's turn comes).
  std::vector<Entry> level{Entry{std::string(start), 0, {}, false}};
  const std::string wanted(scope);
  const auto expands = [&](const Entry& entry) {
    return entry.depth < cap && !(walk.attenuate && entry.depth > 0 && !entry.sub_delegation);
  };
  while (!level.empty()) {
    std::vector<Entry> deeper;
    std::vector<std::string> keys;
    for (const auto& entry : level)
      if (expands(entry)) keys.push_back(entry.key);
    auto read = dir.delegation_rows_by_each(keys, now);
    std::size_t next = 0;
    for (auto& entry : level) {
      if (!expands(entry)) continue;
      auto& issued = read[next++];
      if (!issued) return fail(std::move(issued.error()));
      GranterCuts cut;
      if (walk.honour_withdrawals) cut = granter_cuts(*issued);
      for (auto& a : *issued) {
        if (a.attestation_type != "delegates_to" || (a.expires_at && *a.expires_at <= now)) continue;
        std::set<std::string> granted = scopes_from_json_member(a.attestation_envelope);
        if (!granted.contains(wanted)) continue;
        if (walk.honour_withdrawals && cut.cuts(a.attestation_id, a.attested_key_id)) continue;
        if (walk.attenuate && entry.depth > 0 &&
            (granted.size() > entry.scopes.size() ||
             !std::includes(entry.scopes.begin(), entry.scopes.end(), granted.begin(), granted.end()))) {
          continue;
        }
        // A revoked granter grants nothing; a revoked delegate holds nothing and passes nothing on.
        if (a.attesting_key_revoked || a.attested_key_revoked) continue;
        const std::string& delegate = a.attested_key_id;
        if (on_reach(delegate)) return true;
        if (visited.contains(delegate) || entry.depth + 1 >= cap) continue;
        visited.insert(delegate);
        const json::Value* sub = a.attestation_envelope.get("sub_delegation");
        const bool may_delegate = sub && sub->is_bool() && sub->as_bool().value_or(false);
        deeper.push_back(Entry{delegate, entry.depth + 1, std::move(granted), may_delegate});
      }
    }
    level = std::move(deeper);
  }
  return false;
}

// Whether a live grant chain from `start` reaches a key of `targets` (walk_delegations); the start
// key itself counts only when a grant leads back to it.
template <class Dir>
Result<bool, FederationError> delegation_reachable(Dir& dir, std::string_view start,
                                                   const std::set<std::string>& targets, std::string_view scope,
                                                   std::uint64_t max_depth, DelegationWalk walk, Timestamp now) {
  return walk_delegations(dir, start, scope, max_depth, walk, now,
                          [&](const std::string& delegate) { return targets.contains(delegate); });
}

// The walk of the withdrawal admission: no attenuation, withdrawals honoured.
template <class Dir>
Result<bool, FederationError> delegation_reachable(Dir& dir, std::string_view start, std::string_view scope,
                                                   std::uint32_t max_links, const std::set<std::string>& targets,
                                                   Timestamp now) {
  return delegation_reachable(dir, start, targets, scope, max_links, DelegationWalk{}, now);
}

// Whether the issuer is bound to one of `subjects` by a binding the bound key confirms.
template <class Dir>
Result<bool, FederationError> issuer_bound_to_subject(Dir& dir, std::string_view issuer,
                                                      const std::vector<std::string>& subjects, Timestamp now) {
  auto issued = dir.list_attestations_by(issuer);
  if (!issued) return fail(std::move(issued.error()));
  std::set<std::string> claimed;
  for (const auto& a : *issued) {
    if (!attestation_live(a, now) || withdrawn_among(*issued, a.attestation_id)) continue;
    if (auto bound = identity_binding_target(a)) claimed.emplace(*bound);
  }
  for (const auto& subject : subjects) {
    if (!claimed.contains(subject)) continue;
    auto confirming = dir.list_attestations_by(subject);
    if (!confirming) return fail(std::move(confirming.error()));
    for (const auto& a : *confirming) {
      if (!attestation_live(a, now) || withdrawn_among(*confirming, a.attestation_id)) continue;
      auto back = identity_binding_target(a);
      if (back && *back == issuer) return true;
    }
  }
  return false;
}

template <class Dir>
Result<std::optional<std::uint8_t>, FederationError> admit_attestation_dimension_at(Dir& dir,
                                                                                   const Attestation& attestation,
                                                                                   Timestamp now) {
  using Rule = std::optional<std::uint8_t>;
  if (attestation.attestation_type != "withdraws") return Rule{};
  const json::Value* ref = attestation.attestation_envelope.get("references_attestation_id");
  const auto target_id = ref ? ref->as_string() : std::nullopt;
  if (!target_id) return Rule{};
  auto found = dir.get_attestation(*target_id);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return Rule{};
  const Attestation& target = **found;
  if (target.attestation_type.starts_with("holds_bytes:sha256:")) return Rule{};
  const std::string& issuer = attestation.attesting_key_id;
  if (issuer == target.attesting_key_id) return Rule{1};

  std::set<std::string> subjects(target.subject_key_ids.begin(), target.subject_key_ids.end());
  if (!subjects.empty()) {
    if (subjects.contains(issuer)) return Rule{2};
    auto bound = issuer_bound_to_subject(dir, issuer, target.subject_key_ids, now);
    if (!bound) return fail(std::move(bound.error()));
    if (*bound) return Rule{2};
    auto proxy = delegation_reachable(dir, issuer, "consent_revocation", kMaxDelegationLinks, subjects, now);
    if (!proxy) return fail(std::move(proxy.error()));
    if (*proxy) return Rule{3};
  }
  std::set<std::string> producer_side = subjects;
  producer_side.insert(target.attesting_key_id);
  auto reached = delegation_reachable(dir, issuer, "consent_revocation", kMaxDelegationLinks, producer_side, now);
  if (!reached) return fail(std::move(reached.error()));
  if (*reached) return Rule{4};
  return fail(FederationError::withdraws_not_admitted(issuer, target.attestation_id));
}

// The withdraws rule: no rule, a rule number 1-4 to store with the row, or the refusal.
template <class Dir>
Result<std::optional<std::uint8_t>, FederationError> admit_attestation_dimension(Dir& dir,
                                                                                const Attestation& attestation) {
  return admit_attestation_dimension_at(dir, attestation, json::now_utc());
}

// The non-"infra:" scopes, distinct and sorted, that a delegation hands a node-only key.
std::vector<std::string> node_agency_offending_scopes(std::string_view delegate_identity_type,
                                                      const json::Value& envelope);

// Whether a delegation to a key of this identity type may stand: a node-only key takes a grant
// only when it carries at least one scope and every scope is an "infra:" one.
bool node_agency_admits(std::string_view delegate_identity_type, const json::Value& envelope);

template <class Dir>
Result<void, FederationError> check_node_agency(Dir& dir, const Attestation& attestation) {
  if (attestation.attestation_type != "delegates_to") return {};
  auto key = dir.lookup_public_key(attestation.attested_key_id);
  if (!key) return fail(std::move(key.error()));
  if (!*key) return {};
  if (node_agency_admits((*key)->identity_type, attestation.attestation_envelope)) return {};
  return fail(FederationError::node_agency_forbidden(
      attestation.attested_key_id, node_agency_offending_scopes((*key)->identity_type, attestation.attestation_envelope)));
}

}  // namespace quarn::federation::rules
