// An in-memory stand-in for the few directory operations the rules call. Listings answer in the
// orders the directory promises; every call is logged by name so tests can count reads, and any
// operation can be made to fail.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/federation.hpp"
#include "federation/directory/types.hpp"
#include "federation/records/records.hpp"
#include "federation/rules/delegation_row.hpp"
#include "json/reader.hpp"
#include "../record_test_support.hpp"  // ts(), js()
#include "util/result.hpp"

namespace quarn::federation::testing {

using errors::FederationError;
// Fixes the error side to FederationError, so a caller can tell an empty answer (success holding
// an empty optional or vector) from a failed read.
template <class T>
using R = Result<T, FederationError>;

// Tests fill the public vectors directly and then hand the object to the code under test. Each
// operation that touches the log goes through enter() first, then scans a vector linearly and
// returns copies, so a result already handed out does not change when a test edits the vectors
// afterwards. Nothing resets the log, the counters or the stored rows between calls; a fresh
// object is the simplest clean start.
class FakeDirectory {
 public:
  std::vector<KeyRecord> keys;
  std::vector<Attestation> attestations;
  std::vector<Revocation> revocations;
  std::vector<IdentityOccurrence> occurrences;
  std::vector<IdentityOccurrenceRevocation> occurrence_revocations;
  std::vector<Family> families;
  std::vector<Community> communities;
  std::vector<FamilyMembershipRevocation> family_removals;
  std::vector<CommunityMembershipRevocation> community_removals;
  std::vector<WholenessWitnessRow> witnesses;
  std::vector<HardCaseEvent> hard_cases;  // stored rows, first write of an id wins
  // Filled by both local writes in call order; the returned ids come from its size.
  std::vector<LocalAttestationInput> stored_local;

  // Names in call order, failed calls included. The delegation reads leave no name of their own:
  // they appear as list_attestations_by.
  std::vector<std::string> calls;
  // Keyed by operation name. An entry stays in force until the test erases it, so every later call
  // of that operation fails too. The transparent comparator lets find() take a string_view without
  // building a string.
  std::map<std::string, FederationError, std::less<>> fail_on;
  // record_hard_case fails from this call on (counted from 1); 0: never.
  std::size_t fail_hard_case_from = 0;
  // attestation_insert_local fails on this call (counted from 1); 0: never.
  std::size_t fail_local_on = 0;

  std::size_t count(std::string_view op) const {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), op));
  }

  // An unknown key is a success with an empty optional, not an error. If two records share a
  // key_id, the one added first is returned.
  R<std::optional<KeyRecord>> lookup_public_key(std::string_view key_id) {
    if (auto e = enter("lookup_public_key")) return fail(*e);
    for (const auto& k : keys)
      if (k.key_id == key_id) return std::optional<KeyRecord>(k);
    return std::optional<KeyRecord>{};
  }

  R<std::vector<KeyRecord>> list_keys_by_identity_type(std::string_view identity_type) {
    if (auto e = enter("list_keys_by_identity_type")) return fail(*e);
    std::vector<KeyRecord> out;
    for (const auto& k : keys)
      if (k.identity_type == identity_type) out.push_back(k);
    // Makes the answer independent of the order in which a test added the keys.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key_id < b.key_id; });
    return out;
  }

  // Here the upsert appends just as the insert does: the same input given twice yields two rows
  // and two ids. The two differ only in the name they log and fail under.
  R<std::string> attestation_upsert_local(LocalAttestationInput input) { return store_local("attestation_upsert_local", std::move(input)); }
  R<std::string> attestation_insert_local(LocalAttestationInput input) { return store_local("attestation_insert_local", std::move(input)); }

  R<std::vector<Attestation>> list_attestations_for(std::string_view key) {
    if (auto e = enter("list_attestations_for")) return fail(*e);
    return federation_newest_first([&](const Attestation& a) { return a.attested_key_id == key; });
  }

  R<std::vector<Attestation>> list_attestations_by(std::string_view key) {
    if (auto e = enter("list_attestations_by")) return fail(*e);
    return federation_newest_first([&](const Attestation& a) { return a.attesting_key_id == key; });
  }

  // The walk's read, answered from the listing by attesting key (its failures and call count are
  // that listing's) and the revocations held here.
  R<std::vector<DelegationWalkRow>> delegation_rows_by(std::string_view key, json::Timestamp at) {
    // To make the walk fail, a test sets fail_on for "list_attestations_by"; the error is passed
    // on unchanged.
    auto listed = list_attestations_by(key);
    if (!listed) return fail(std::move(listed.error()));
    std::vector<DelegationWalkRow> out;
    for (auto& a : *listed) {
      // Withdrawals and recantations are kept beside the delegations, in the listing's
      // newest-first order, so the caller can weigh them against each other. Other types are
      // dropped.
      if (a.attestation_type != "delegates_to" && a.attestation_type != "withdraws" && a.attestation_type != "recants")
        continue;
      // The bound is inclusive: a revocation effective at 10:00 counts when at is 10:00, but not
      // when at is 09:59. It reads the vector directly, so no revocations_for call is logged.
      auto revoked = [&](std::string_view k) {
        for (const auto& r : revocations)
          if (r.revoked_key_id == k && r.effective_at <= at) return true;
        return false;
      };
      // The last two flags are easy to swap: first whether the attested key is revoked, then
      // whether the queried attesting key is. The second is the same on every row of one answer.
      out.push_back(DelegationWalkRow{a.attestation_id, a.attested_key_id, a.attestation_type, a.expires_at,
                                      a.attestation_envelope, revoked(a.attested_key_id), revoked(key)});
    }
    return out;
  }

  std::vector<R<std::vector<DelegationWalkRow>>> delegation_rows_by_each(std::span<const std::string> keys,
                                                                         json::Timestamp at) {
    // One result per key, in the order of keys, so callers can pair them by index. A failure fills
    // its own slot and does not stop the rest. Three keys log three listings; an empty span logs
    // none.
    std::vector<R<std::vector<DelegationWalkRow>>> out;
    for (const auto& key : keys) out.push_back(delegation_rows_by(key, at));
    return out;
  }

  // Finds a row of any tier, unlike the listings by and for a key, which return federation rows
  // only.
  R<std::optional<Attestation>> get_attestation(std::string_view id) {
    if (auto e = enter("get_attestation")) return fail(*e);
    for (const auto& a : attestations)
      if (a.attestation_id == id) return std::optional<Attestation>(a);
    return std::optional<Attestation>{};
  }

  // Returns revocations in insertion order without looking at effective_at, so ones that take
  // effect in the future are included.
  R<std::vector<Revocation>> revocations_for(std::string_view key) {
    if (auto e = enter("revocations_for")) return fail(*e);
    std::vector<Revocation> out;
    for (const auto& r : revocations)
      if (r.revoked_key_id == key) out.push_back(r);
    return out;
  }

  // With several bindings for one occurrence key, only the first added is returned;
  // list_occurrence_bindings returns them all.
  R<std::optional<IdentityOccurrence>> lookup_identity_for_occurrence(std::string_view occurrence_key_id) {
    if (auto e = enter("lookup_identity_for_occurrence")) return fail(*e);
    for (const auto& o : occurrences)
      if (o.occurrence_key_id == occurrence_key_id) return std::optional<IdentityOccurrence>(o);
    return std::optional<IdentityOccurrence>{};
  }

  R<std::vector<IdentityOccurrence>> list_occurrence_bindings(std::string_view occurrence_key_id) {
    if (auto e = enter("list_occurrence_bindings")) return fail(*e);
    std::vector<IdentityOccurrence> out;
    for (const auto& o : occurrences)
      if (o.occurrence_key_id == occurrence_key_id) out.push_back(o);
    return out;
  }

  R<std::vector<IdentityOccurrence>> list_identity_occurrences_for(std::string_view identity) {
    if (auto e = enter("list_identity_occurrences_for")) return fail(*e);
    std::vector<IdentityOccurrence> out;
    for (const auto& o : occurrences)
      if (o.identity_key_id == identity) out.push_back(o);
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.occurrence_key_id < b.occurrence_key_id; });
    return out;
  }

  R<std::vector<IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(std::string_view identity) {
    if (auto e = enter("list_identity_occurrence_revocations_for")) return fail(*e);
    std::vector<IdentityOccurrenceRevocation> out;
    for (const auto& r : occurrence_revocations)
      if (r.identity_key_id == identity) out.push_back(r);
    return out;
  }

  // Looks at the member lists alone. family_removals is not consulted, so a removed member's
  // family is still listed.
  R<std::vector<Family>> list_families_for_member(std::string_view member) {
    if (auto e = enter("list_families_for_member")) return fail(*e);
    std::vector<Family> out;
    for (const auto& f : families)
      for (const auto& m : f.members)
        if (m.key_id == member) {
          out.push_back(f);
          // Stops at the first match so that a member listed twice in one family does not return
          // that family twice.
          break;
        }
    return out;
  }

  R<std::vector<Community>> list_communities_for_member(std::string_view member) {
    if (auto e = enter("list_communities_for_member")) return fail(*e);
    std::vector<Community> out;
    for (const auto& c : communities)
      for (const auto& m : c.members)
        if (m.key_id == member) {
          out.push_back(c);
          // As with families, one match is enough, and community_removals plays no part.
          break;
        }
    return out;
  }

  R<std::vector<FamilyMembershipRevocation>> list_family_membership_revocations_for(std::string_view family) {
    if (auto e = enter("list_family_membership_revocations_for")) return fail(*e);
    std::vector<FamilyMembershipRevocation> out;
    for (const auto& r : family_removals)
      if (r.family_key_id == family) out.push_back(r);
    return out;
  }

  R<std::vector<CommunityMembershipRevocation>> list_community_membership_revocations_for(std::string_view community) {
    if (auto e = enter("list_community_membership_revocations_for")) return fail(*e);
    std::vector<CommunityMembershipRevocation> out;
    for (const auto& r : community_removals)
      if (r.community_key_id == community) out.push_back(r);
    return out;
  }

  R<std::vector<WholenessWitnessRow>> list_wholeness_witnesses_for_peer(std::string_view peer) {
    if (auto e = enter("list_wholeness_witnesses_for_peer")) return fail(*e);
    std::vector<WholenessWitnessRow> out;
    for (const auto& w : witnesses)
      if (w.peer_id == peer) out.push_back(w);
    return out;
  }

  R<void> record_hard_case(HardCaseEvent event) {
    if (auto e = enter("record_hard_case")) return fail(*e);
    // enter() has already logged this call, so the count includes it. With fail_hard_case_from =
    // 2, the first call stores its event and the second and all later ones fail, even for an event
    // id already stored.
    if (fail_hard_case_from != 0 && count("record_hard_case") >= fail_hard_case_from)
      return fail(FederationError::backend("record_hard_case: disk full"));
    // A repeated id reports success but leaves the stored row untouched; the new event is
    // discarded.
    for (const auto& h : hard_cases)
      if (h.event_id == event.event_id) return {};
    hard_cases.push_back(std::move(event));
    return {};
  }

  // Covers attestations of every tier, and a row qualifies either by its type and admission rule
  // or by its envelope's dimension.
  R<std::vector<Attestation>> list_consent_revocations(std::optional<json::Timestamp> since) {
    if (auto e = enter("list_consent_revocations")) return fail(*e);
    std::vector<Attestation> out;
    for (const auto& a : attestations) {
      // A row asserted exactly at since is kept; without since there is no lower bound.
      if (since && a.asserted_at < *since) continue;
      // Rules 2, 3 and 4 qualify; 1, 5 or no rule do not. Such a row can still enter through its
      // dimension below.
      const bool withdraws = a.attestation_type == "withdraws" && a.withdraws_admission_rule &&
                             *a.withdraws_admission_rule >= 2 && *a.withdraws_admission_rule <= 4;
      // The envelope may lack a dimension, hence the null check before reading it. The later test
      // is on a prefix, so longer values that start the same way match as well.
      const json::Value* d = a.attestation_envelope.get("dimension");
      const auto dim = d ? d->as_string() : std::nullopt;
      if (withdraws || (dim && dim->starts_with("consent:state:revoked"))) out.push_back(a);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.asserted_at > b.asserted_at; });
    return out;
  }

 private:
  // Logs before checking for failure, and the limits in record_hard_case and store_local depend on
  // that: their count must already include the current call. The error is returned as a copy,
  // leaving fail_on ready for the next call.
  std::optional<FederationError> enter(std::string_view op) {
    calls.emplace_back(op);
    if (auto it = fail_on.find(op); it != fail_on.end()) return it->second;
    return std::nullopt;
  }

  R<std::string> store_local(std::string_view op, LocalAttestationInput input) {
    if (auto e = enter(op)) return fail(*e);
    // Equality, so a single call fails, counted under op's own name. With fail_local_on = 2, the
    // first insert returns "local-1", the second is refused and the third returns "local-2", since
    // ids follow stored rows and not calls.
    if (fail_local_on != 0 && count(op) == fail_local_on)
      return fail(FederationError::invalid_argument("local write refused"));
    stored_local.push_back(std::move(input));
    return "local-" + std::to_string(stored_local.size());
  }

  template <class Pred>
  std::vector<Attestation> federation_newest_first(Pred&& pred) const {
    std::vector<Attestation> out;
    for (const auto& a : attestations)
      if (a.tier == "federation" && pred(a)) out.push_back(a);
    // The stable sort keeps rows with equal asserted_at in insertion order, so ties come out the
    // same on every run.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.asserted_at > b.asserted_at; });
    return out;
  }
};

// Small builders.
inline Attestation attestation(std::string id, std::string by, std::string about, std::string type,
                               std::string_view envelope, std::string_view asserted_at) {
  // Only the six fields below are set. Tier, expiry and admission rule keep the record type's
  // defaults, so a test that depends on one of them should set it on the returned value.
  Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = std::move(by);
  a.attested_key_id = std::move(about);
  a.attestation_type = std::move(type);
  a.attestation_envelope = js(envelope);
  a.asserted_at = ts(asserted_at);
  return a;
}

inline KeyRecord key(std::string id, std::string identity_type) {
  KeyRecord k;
  k.key_id = std::move(id);
  k.identity_type = std::move(identity_type);
  k.algorithm = "hybrid";
  return k;
}

inline Family family(std::string id, std::vector<std::string> members) {
  Family f;
  f.family_key_id = std::move(id);
  // Reads the field rather than id, which has just been moved from: id "f1" gives the name "fam
  // f1".
  f.family_name = "fam " + f.family_key_id;
  f.consensus_protocol = "unanimous";
  // All members get the same fixed time, so tests that need different times must change them
  // afterwards. The names are moved out of the by-value vector.
  for (auto& m : members) f.members.push_back(FamilyMember{std::move(m), ts("2025-01-01T00:00:00Z"), std::nullopt});
  return f;
}

inline Community community(std::string id, std::vector<std::string> members) {
  Community c;
  c.community_key_id = std::move(id);
  // Built from the stored field because id is already moved from.
  c.community_name = "com " + c.community_key_id;
  c.consensus_protocol = "majority";
  for (auto& m : members) c.members.push_back(CommunityMember{std::move(m), ts("2025-01-01T00:00:00Z"), std::nullopt});
  return c;
}

}  // namespace quarn::federation::testing
