// The delegation views over the federation tier: the breadth-first graph of the grants a key made
// (and its delegates made in turn) with their retractions attached, scoped reachability, and the
// envelopes the delegation ceremonies sign. Every read goes through the FederationDirectory
// interface, so both backends answer alike.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "federation/directory/directory.hpp"

namespace quarn::federation {

inline constexpr std::uint64_t kMaxDelegationDepth = 16;

// A retraction seen beside a grant: the issuer's newest `withdraws` or `recants` about the delegate.
struct WithdrawalEntry {
  std::string key_id;
  Timestamp withdrawn_at;
  std::string kind;
};

struct DelegationEdge {
  std::string from_key;
  std::string to_key;
  std::string scope;
  Timestamp granted_at;
  std::vector<std::string> evidence_refs;
  std::optional<WithdrawalEntry> withdrawn_by;
  std::uint64_t depth = 0;
};

struct DelegationGraph {
  std::string root_key;
  std::uint64_t max_depth = 0;  // the cap actually used
  std::vector<DelegationEdge> edges;
};

// The graph from `from_key`, at most min(max_depth, 16) grants deep. Each key is listed once, at
// the depth it was first met; every grant read becomes an edge, also one into a key already met.
// Edges are sorted by depth, then from_key, then to_key (bytewise), discovery order within ties.
// An empty from_key is refused ("federation_invalid_argument", nothing read).
DirResult<DelegationGraph> build_delegation_graph(FederationDirectory& dir, std::string_view from_key,
                                                  std::uint64_t max_depth);

// Compact JSON: {"root_key","max_depth","edges":[{"from_key","to_key","scope","granted_at",
// "evidence_refs","withdrawn_by"?,"depth"}]}; an edge without retraction has no withdrawn_by.
std::string delegation_graph_json(const DelegationGraph& graph);

// The edge's scope text: the envelope's `scope` string as is; the string items of a `scope` array
// joined by ","; else the `dimension` string when not empty; else "".
std::string edge_scope(const json::Value& envelope);

// Whether `issuer` reaches `target` through live grants carrying `scope`, each later grant within
// the scopes of the one before, through delegates allowed to delegate further, none retracted by
// its issuer, at most min(max_depth, 16) grants long.
DirResult<bool> reachable_under_scope(FederationDirectory& dir, std::string_view issuer, std::string_view target,
                                      std::string_view scope, std::uint64_t max_depth);

// The envelope of a grant: {delegate_key_id, dimension "self:delegates_to:v1", kind "delegates_to",
// scope [tokens in order], sub_delegation}.
json::Value delegates_to_envelope(std::string_view delegate_key_id, std::span<const std::string> scopes,
                                  bool sub_delegation);

// The evidence of a withdrawal: {kind "withdraws", references_attestation_id, references_attestation_type}.
json::Value withdraws_evidence_json(std::string_view attestation_id, std::string_view attestation_type);

// A JSON array of key ids, compact.
std::string key_id_array_json(std::span<const std::string> key_ids);

}  // namespace quarn::federation
