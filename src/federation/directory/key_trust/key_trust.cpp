// The shared half of key trust: readers, validation and the granter and revoker checks.
#include "federation/directory/key_trust/key_trust.hpp"

#include <algorithm>
#include <chrono>

#include "federation/directory/key_registration/key_registration.hpp"
#include "federation/records/trust.hpp"
#include "federation/rules/authority.hpp"
#include "json/record.hpp"
#include "util/log.hpp"

namespace quarn::federation {

// Turns the JSON of a grant and of a listing filter into typed values, and makes the checks on
// grants and revocations that do not depend on a dialect. Reading a grant does not validate it:
// the field checks are a separate step that touches no storage. The granter and revoker checks
// look the key up through the directory, so they can return a storage error as well as a refusal.
// The remaining functions give both backends one log event, one missing-row error and one listing
// order.
Result<TrustGrant, json::Error> trust_grant_from_json(std::string_view text) {
  auto grant = json::decode<TrustGrant>(text);
  if (!grant) return fail(std::move(grant.error()));
  truncate_time(grant->expires_at);
  return std::move(*grant);
}

Result<TrustFilter, TrustFilterError> trust_filter_from_json(std::string_view text) {
  auto wire = json::decode<TrustFilterWire>(text);
  if (!wire) return fail(TrustFilterError{true, wire.error().message()});
  TrustFilter filter;
  // An absent word leaves the filter member unset, which lists rows of any type. A present but
  // unknown word maps to the same empty optional, so it has to be refused here; otherwise a
  // misspelt type would widen the listing instead of failing.
  if (wire->trust_type) {
    filter.trust_type = trust_type_from_text(*wire->trust_type);
    if (!filter.trust_type) return fail(TrustFilterError{false, "unknown trust_type: " + *wire->trust_type});
  }
  if (wire->trust_relationship) {
    filter.trust_relationship = trust_relationship_from_text(*wire->trust_relationship);
    if (!filter.trust_relationship)
      return fail(TrustFilterError{false, "unknown trust_relationship: " + *wire->trust_relationship});
  }
  filter.domain = std::move(wire->domain);
  filter.include_expired = wire->include_expired;
  return filter;
}

DirResult<void> validate_key_trust_grant(const TrustGrant& g) {
  using E = FederationError;
  if (g.key.empty()) return fail(E::invalid_argument("grant.key must be non-empty"));
  if (g.trusted_by.empty()) return fail(E::invalid_argument("grant.trusted_by must be non-empty"));
  if (g.trusted_by == g.key)
    return fail(E::invalid_argument("grant.trusted_by must differ from grant.key (no self-trust); got " + g.key));
  // For Registry an absent list and an empty one both count as no domains. Direct refuses any list
  // that is present, so trust_domains [] fails under both relationships.
  const bool has_domains = g.trust_domains && !g.trust_domains->empty();
  if (g.trust_relationship == TrustRelationship::Registry && !has_domains)
    return fail(E::invalid_argument("Registry-relationship grants require a non-empty trust_domains list"));
  if (g.trust_relationship == TrustRelationship::Direct && g.trust_domains)
    return fail(E::invalid_argument("Direct-relationship grants must have trust_domains=None"));
  if (auto ok = refuse_nul("grant.key", g.key); !ok) return ok;
  if (auto ok = refuse_nul("grant.trusted_by", g.trusted_by); !ok) return ok;
  if (g.trust_domains)
    for (const std::string& d : *g.trust_domains)
      if (auto ok = refuse_nul("grant.trust_domains", d); !ok) return ok;
  return {};
}

DirResult<void> require_live_granter(FederationDirectory& dir, std::string_view trusted_by, Timestamp now) {
  // Unregistered, expired and revoked granters share this one message. A lookup that itself fails
  // keeps its own error and is not reported as a refusal.
  const auto refused = [&] {
    return FederationError::invalid_argument("trusted_by " + std::string(trusted_by) +
                                             " is not a registered federation key");
  };
  auto key = dir.lookup_public_key(trusted_by);
  if (!key) return fail(std::move(key.error()));
  if (!*key) return fail(refused());
  // valid_until is exclusive: a key valid until 12:00:00 is refused at exactly 12:00:00. A key
  // without one does not run out.
  if ((*key)->valid_until && now >= *(*key)->valid_until) return fail(refused());
  auto revoked = rules::key_revoked_at(dir, trusted_by, now);
  if (!revoked) return fail(std::move(revoked.error()));
  if (*revoked) return fail(refused());
  return {};
}

DirResult<void> check_revoke_arguments(FederationDirectory& dir, std::string_view key, std::string_view revoked_by) {
  if (key.empty()) return fail(FederationError::invalid_argument("key must be non-empty"));
  if (revoked_by.empty()) return fail(FederationError::invalid_argument("revoked_by must be non-empty"));
  if (auto ok = refuse_nul("key", key); !ok) return ok;
  if (auto ok = refuse_nul("revoked_by", revoked_by); !ok) return ok;
  auto revoker = dir.lookup_public_key(revoked_by);
  if (!revoker) return fail(std::move(revoker.error()));
  if (!*revoker)
    return fail(FederationError::invalid_argument("revoked_by " + std::string(revoked_by) +
                                                  " is not a registered federation key"));
  return {};
}

void log_key_trust_revoked(std::string_view key, std::string_view revoked_by) {
  log::info(log::kBinding, "key trust revoked", {{"key", key}, {"revoked_by", revoked_by}});
}

FederationError missing_key_row(std::string_view key) {
  return FederationError::invalid_argument("federation_keys row " + std::string(key) +
                                           " does not exist \xE2\x80\x94 call put_public_key first");
}

void sort_trusted_keys(std::vector<TrustRow>& rows) {
  // Equal instants fall back to the key, so "b" comes before "a". std::string compares as unsigned
  // bytes, which agrees with the COLLATE "C" order of the PostgreSQL listing.
  std::stable_sort(rows.begin(), rows.end(), [](const TrustRow& a, const TrustRow& b) {
    if (a.trusted_at != b.trusted_at) return a.trusted_at > b.trusted_at;
    return a.key > b.key;
  });
}


}  // namespace quarn::federation
