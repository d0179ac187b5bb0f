// Time-aware views over identity occurrences: the encryption keys of an occurrence that is in
// force now, and the occurrences of an identity that are in force. Both read the wall clock; the
// `_at` forms take the instant so callers and tests can fix it.
//
// Both views decide who can act or read as an identity (content keys are wrapped to the keys they
// hand out), so an occurrence counts only while it is in force: its valid_until not reached and
// no revocation of it in effect. A revoked device must not go on receiving content keys, and an
// expired one must not be listed as active.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/federation.hpp"
#include "federation/records/occurrence.hpp"
#include "json/time.hpp"
#include "util/result.hpp"

namespace quarn::federation::rules {

using errors::FederationError;

template <class Dir>
Result<std::optional<EncryptionPubkeys>, FederationError> identity_for_occurrence_at_time(
    Dir& dir, std::string_view occurrence_key_id, json::Timestamp now) {
  auto found = dir.lookup_identity_for_occurrence(occurrence_key_id);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<EncryptionPubkeys>{};
  auto& o = **found;
  if (o.valid_until && now >= *o.valid_until) return std::optional<EncryptionPubkeys>{};
  auto revocations = dir.list_identity_occurrence_revocations_for(o.identity_key_id);
  if (!revocations) return fail(std::move(revocations.error()));
  for (const auto& r : *revocations)
    if (r.occurrence_key_id == o.occurrence_key_id && r.effective_at <= now) return std::optional<EncryptionPubkeys>{};
  return std::move(o.encryption_pubkeys);
}

// Slot 18.
template <class Dir>
Result<std::optional<EncryptionPubkeys>, FederationError> identity_for_occurrence_at(Dir& dir,
                                                                                     std::string_view occurrence_key_id) {
  return identity_for_occurrence_at_time(dir, occurrence_key_id, json::now_utc());
}

template <class Dir>
Result<std::vector<IdentityOccurrence>, FederationError> list_identity_occurrences_active_at(
    Dir& dir, std::string_view identity_key_id, json::Timestamp now) {
  auto revocations = dir.list_identity_occurrence_revocations_for(identity_key_id);
  if (!revocations) return fail(std::move(revocations.error()));
  std::set<std::string, std::less<>> revoked;
  for (const auto& r : *revocations)
    if (r.effective_at <= now) revoked.insert(r.occurrence_key_id);
  auto occurrences = dir.list_identity_occurrences_for(identity_key_id);
  if (!occurrences) return fail(std::move(occurrences.error()));
  std::vector<IdentityOccurrence> active;
  active.reserve(occurrences->size());
  for (auto& o : *occurrences)
    if (!revoked.contains(o.occurrence_key_id) && !(o.valid_until && now >= *o.valid_until))
      active.push_back(std::move(o));
  return active;
}

// Slot 45.
template <class Dir>
Result<std::vector<IdentityOccurrence>, FederationError> list_identity_occurrences_active(
    Dir& dir, std::string_view identity_key_id) {
  return list_identity_occurrences_active_at(dir, identity_key_id, json::now_utc());
}

}  // namespace quarn::federation::rules
