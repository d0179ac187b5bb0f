// The one-hop trust topology around a federation key, built from its federation-tier attestations:
// "scores" become weighted edges from the attested key to the attesting key, "recants" and
// "withdraws" retract every edge of their pair, and a "delegates_to" received by an attesting key
// marks its edges delegated. Written against any directory that offers list_attestations_by,
// list_attestations_for and lookup_public_key; it only reads.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "errors/federation.hpp"
#include "federation/records/attestation.hpp"
#include "federation/records/key_record.hpp"
#include "json/record.hpp"
#include "util/result.hpp"

namespace quarn::federation::topology {

using errors::FederationError;

struct FederationDirectoryFilter {
  std::optional<std::string> granter_key;
  std::optional<std::string> grantee_key;
  std::optional<std::string> purpose;  // the dimension every considered "scores" attestation carries
  bool include_revoked = false;        // retracted edges come back as "adversarial"
  bool operator==(const FederationDirectoryFilter&) const = default;
};

struct TopologyNode {
  std::string key_id;
  std::string identity_type;                // empty when the directory has no record
  std::optional<std::string> identity_ref;  // absent when the directory has no record
  bool operator==(const TopologyNode&) const = default;
};

struct TopologyEdge {
  std::string from_key;  // the attested key (grantee)
  std::string to_key;    // the attesting key (granter)
  std::string purpose;   // the group's dimension; scope carries the same text
  double weight = 0.0;
  std::string_view edge_type;  // "direct", "delegated" or "adversarial"
  Timestamp granted_at;
  std::optional<Timestamp> revoked_at;
  bool operator==(const TopologyEdge&) const = default;
};

struct TrustTopology {
  std::vector<TopologyNode> nodes;  // ascending key_id
  std::vector<TopologyEdge> edges;  // ascending (from_key, to_key, purpose)
  bool operator==(const TrustTopology&) const = default;
};

// The filter from JSON: an object (unknown members ignored) or an array of up to four values in the
// order granter_key, grantee_key, purpose, include_revoked. The error is the reader's text.
Result<FederationDirectoryFilter, std::string> federation_directory_filter_from_json(std::string_view text);

// Compact JSON: {"nodes":[...],"edges":[...]}.
std::string write_trust_topology(const TrustTopology& topology);

// The "dimension" string of an envelope, or empty.
std::string envelope_dimension(const json::Value& envelope);

inline constexpr std::string_view kNeedsAKey =
    "FederationDirectoryFilter must set at least one of granter_key or grantee_key";

template <class Dir>
Result<TrustTopology, FederationError> build_trust_topology(Dir& dir, const FederationDirectoryFilter& filter) {
  using Pair = std::pair<std::string, std::string>;  // (attesting, attested)
  Result<std::vector<Attestation>, FederationError> primary;
  if (filter.granter_key) {
    primary = dir.list_attestations_by(*filter.granter_key);
  } else if (filter.grantee_key) {
    primary = dir.list_attestations_for(*filter.grantee_key);
  } else {
    return fail(FederationError::invalid_argument(std::string(kNeedsAKey)));
  }
  if (!primary) return fail(std::move(primary.error()));

  std::vector<const Attestation*> scores;
  std::set<Pair> retracted;
  std::map<Pair, Timestamp> retracted_at;  // the first met in list order: the newest
  std::set<std::string, std::less<>> delegated;
  for (const Attestation& a : *primary) {
    if (filter.granter_key && filter.grantee_key && a.attested_key_id != *filter.grantee_key) continue;
    const std::string& type = a.attestation_type;
    if (type == "scores") {
      // The purpose narrows the scores only: a retraction speaks for every dimension of its pair.
      if (filter.purpose) {
        const json::Value* d = a.attestation_envelope.get("dimension");
        const std::string* dim = d ? d->if_string() : nullptr;
        if (!dim || *dim != *filter.purpose) continue;
      }
      scores.push_back(&a);
    } else if (type == "recants" || type == "withdraws") {
      Pair pair{a.attesting_key_id, a.attested_key_id};
      retracted.insert(pair);
      retracted_at.try_emplace(std::move(pair), a.asserted_at);
    } else if (type == "delegates_to") {
      delegated.insert(a.attested_key_id);
    }
  }

  // One probe per distinct attesting key of the scores, whatever the purpose.
  std::set<std::string, std::less<>> probed;
  for (const Attestation* a : scores) probed.insert(a->attesting_key_id);
  for (const std::string& key : probed) {
    auto received = dir.list_attestations_for(key);
    if (!received) return fail(std::move(received.error()));
    for (const Attestation& a : *received) {
      if (a.attestation_type == "delegates_to") delegated.insert(a.attested_key_id);
    }
  }

  struct Group {
    double weight = 0.0;
    std::optional<Timestamp> granted_at;
  };
  std::map<std::tuple<std::string, std::string, std::string>, Group> groups;  // (attesting, attested, dimension)
  for (const Attestation* a : scores) {
    Group& g = groups[{a->attesting_key_id, a->attested_key_id, envelope_dimension(a->attestation_envelope)}];
    g.weight += a->weight.value_or(1.0);
    if (!g.granted_at || a->asserted_at < *g.granted_at) g.granted_at = a->asserted_at;
  }

  TrustTopology out;
  std::set<std::string, std::less<>> node_keys;
  for (auto& [k, g] : groups) {
    const auto& [attesting, attested, dimension] = k;
    Pair pair{attesting, attested};
    std::string_view type = "direct";
    if (retracted.contains(pair)) {
      if (!filter.include_revoked) continue;
      type = "adversarial";
    } else if (delegated.contains(attesting)) {
      type = "delegated";
    }
    TopologyEdge e{attested, attesting, dimension, g.weight, type, *g.granted_at, std::nullopt};
    if (auto it = retracted_at.find(pair); it != retracted_at.end()) e.revoked_at = it->second;
    node_keys.insert(attested);
    node_keys.insert(attesting);
    out.edges.push_back(std::move(e));
  }
  for (const std::string& key : node_keys) {
    auto found = dir.lookup_public_key(key);
    if (!found) return fail(std::move(found.error()));
    if (*found) {
      out.nodes.push_back(TopologyNode{key, (*found)->identity_type, (*found)->identity_ref});
    } else {
      out.nodes.push_back(TopologyNode{key, "", std::nullopt});
    }
  }
  std::stable_sort(out.edges.begin(), out.edges.end(), [](const TopologyEdge& a, const TopologyEdge& b) {
    return std::tie(a.from_key, a.to_key, a.purpose) < std::tie(b.from_key, b.to_key, b.purpose);
  });
  return out;
}

}  // namespace quarn::federation::topology

template <>
struct quarn::json::Describe<quarn::federation::topology::FederationDirectoryFilter> {
  using T = quarn::federation::topology::FederationDirectoryFilter;
  static constexpr auto def = json::record<T>(
      "FederationDirectoryFilter", json::field("granter_key", &T::granter_key),
      json::field("grantee_key", &T::grantee_key), json::field("purpose", &T::purpose),
      json::field("include_revoked", &T::include_revoked, json::kDefault));
};
