// Local attestation batches and the lists derived from stored attestations: trusted-publisher
// content ratings and inbound delegations.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors/federation.hpp"
#include "federation/records/attestation.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

namespace quarn::federation::rules {

using errors::FederationError;

// Exactly 64 characters, each a hexadecimal digit in either letter case.
bool is_content_hash_text(std::string_view text);

// A `scores` attestation rating content (dimension beginning "content_rating:") whose
// evidence_refs name the hash byte for byte.
bool is_content_rating_for(const Attestation& attestation, std::string_view content_hash);

// Each input stored by its own call, in order; the first failure is the answer and what was
// stored before it stays stored. Slots 7 and 8 pass the single-item operation.
template <class Inputs, class StoreOne>
Result<std::vector<std::string>, FederationError> attestation_batch(Inputs inputs, StoreOne&& store_one) {
  std::vector<std::string> ids;
  ids.reserve(inputs.size());
  for (auto& input : inputs) {
    auto id = store_one(std::move(input));
    if (!id) return fail(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
  return ids;
}

// Slot 7.
template <class Dir, class Inputs>
Result<std::vector<std::string>, FederationError> attestation_upsert_local_many(Dir& dir, Inputs inputs) {
  return attestation_batch(std::move(inputs), [&](auto input) { return dir.attestation_upsert_local(std::move(input)); });
}

// Slot 8.
template <class Dir, class Inputs>
Result<std::vector<std::string>, FederationError> attestation_insert_local_many(Dir& dir, Inputs inputs) {
  return attestation_batch(std::move(inputs), [&](auto input) { return dir.attestation_insert_local(std::move(input)); });
}

// Slot 11.
template <class Dir>
Result<std::vector<Attestation>, FederationError> trusted_publisher_scores_for_content(Dir& dir,
                                                                                      std::string_view content_hash) {
  std::vector<Attestation> out;
  if (!is_content_hash_text(content_hash)) return out;
  auto publishers = dir.list_keys_by_identity_type("trusted_publisher");
  if (!publishers) return fail(std::move(publishers.error()));
  for (const auto& key : *publishers) {
    auto issued = dir.list_attestations_by(key.key_id);
    if (!issued) return fail(std::move(issued.error()));
    for (auto& a : *issued)
      if (is_content_rating_for(a, content_hash)) out.push_back(std::move(a));
  }
  return out;
}

// Slot 69. Withdrawn and expired delegations are listed too: this is a report of what was
// issued, not an authority decision.
template <class Dir>
Result<std::vector<Attestation>, FederationError> delegations_to(Dir& dir, std::string_view key_id) {
  auto about = dir.list_attestations_for(key_id);
  if (!about) return fail(std::move(about.error()));
  std::vector<Attestation> out;
  std::set<std::string, std::less<>> seen;
  for (auto& a : *about) {
    if (a.attestation_type != "delegates_to") continue;
    if (!seen.insert(a.attestation_id).second) continue;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace quarn::federation::rules
