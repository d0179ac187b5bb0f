/*
 * Walks the grants outward from one key, breadth first, and writes the resulting graph as JSON; it
 * also builds the envelope of a grant, the evidence of a withdrawal and a JSON array of key ids.
 * The walk lists one key's issued attestations at a time, and that single listing supplies both
 * the grants and the retractions matched to them. Retracted grants stay in the graph and are still
 * followed, so it shows what was granted and does not decide authority. The scoped yes/no question
 * goes to the directory in one call instead. No state is kept between calls.
 */
#include "federation/directory/delegation/delegation.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "federation/rules/authority.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"

namespace quarn::federation {

namespace {

// The issuer's newest retraction about each delegate (listings come newest first).
std::map<std::string, WithdrawalEntry, std::less<>> withdrawal_table(std::span<const Attestation> issued) {
  std::map<std::string, WithdrawalEntry, std::less<>> table;
  for (const auto& a : issued) {
    if (a.attestation_type != "withdraws" && a.attestation_type != "recants") continue;
    // try_emplace leaves an existing entry alone, so the first row met for a delegate wins.
    // Overwriting instead would leave the oldest retraction in the table.
    table.try_emplace(a.attested_key_id, WithdrawalEntry{a.attesting_key_id, a.asserted_at, a.attestation_type});
  }
  return table;
}

// A missing member, or one that is not an array, gives an empty list. Items that are not strings
// are dropped: ["a", 7, "b"] yields a and b.
std::vector<std::string> evidence_refs(const json::Value& envelope) {
  std::vector<std::string> out;
  const json::Value* refs = envelope.get("evidence_refs");
  const json::Array* items = refs ? refs->if_array() : nullptr;
  if (!items) return out;
  for (const auto& item : *items)
    if (auto s = item.as_string()) out.emplace_back(*s);
  return out;
}

// Writes no comma; the caller places the separators.
void append_string_member(std::string& out, std::string_view key, std::string_view value) {
  json::write_string(out, key);
  out.push_back(':');
  json::write_string(out, value);
}

// The time goes between the quotes unescaped, which works because RFC 3339 text holds no character
// that JSON must escape.
void append_time_member(std::string& out, std::string_view key, Timestamp t) {
  json::write_string(out, key);
  out.append(":\"");
  json::append_rfc3339(out, t);
  out.push_back('"');
}

}  // namespace

std::string edge_scope(const json::Value& envelope) {
  if (!envelope.is_object()) return {};
  if (const json::Value* scope = envelope.get("scope")) {
    // A `scope` string ends the search even when it is empty; only a missing or unusable `scope`
    // falls back to `dimension`.
    if (auto s = scope->as_string()) return std::string(*s);
    if (const json::Array* items = scope->if_array()) {
      std::string joined;
      bool any = false;
      for (const auto& item : *items) {
        auto s = item.as_string();
        if (!s) continue;
        if (any) joined.push_back(',');
        joined.append(*s);
        any = true;
      }
      // `any` records that a string item was seen, not that text was joined: ["read", 5, "write"]
      // gives "read,write" and [""] gives "", while [] and [5] go on to `dimension`.
      if (any) return joined;
    }
  }
  const json::Value* dimension = envelope.get("dimension");
  if (auto d = dimension ? dimension->as_string() : std::nullopt; d && !d->empty()) return std::string(*d);
  return {};
}

DirResult<DelegationGraph> build_delegation_graph(FederationDirectory& dir, std::string_view from_key,
                                                  std::uint64_t max_depth) {
  if (from_key.empty()) return fail(FederationError::invalid_argument("from_key must be non-empty"));
  DelegationGraph graph;
  graph.root_key = std::string(from_key);
  // A request for 40 is walked, and reported, as 16. A request for 0 reads nothing and gives a
  // graph without edges.
  graph.max_depth = std::min(max_depth, kMaxDelegationDepth);
  std::deque<std::pair<std::string, std::uint64_t>> queue{{std::string(from_key), 0}};
  // The root counts as met from the start, so a grant back to it becomes an edge but does not list
  // the root again.
  std::set<std::string, std::less<>> visited{std::string(from_key)};
  while (!queue.empty()) {
    auto [key, depth] = std::move(queue.front());
    queue.pop_front();
    // Keys are queued only below the cap, so this test stops just the root, when the cap is 0.
    if (depth >= graph.max_depth) continue;
    auto issued = dir.list_attestations_by(key);
    if (!issued) return fail(std::move(issued.error()));
    // Built from the whole listing before any edge, because a retraction can stand before or after
    // the grant it concerns. The match is by delegate, so two grants to one key carry the same
    // entry.
    const auto withdrawals = withdrawal_table(*issued);
    for (auto& a : *issued) {
      if (a.attestation_type != "delegates_to") continue;
      DelegationEdge edge;
      edge.from_key = a.attesting_key_id;
      edge.to_key = a.attested_key_id;
      edge.scope = edge_scope(a.attestation_envelope);
      edge.granted_at = a.asserted_at;
      // evidence_refs expects an object and leaves the check to its caller; edge_scope makes it
      // itself.
      if (a.attestation_envelope.is_object()) edge.evidence_refs = evidence_refs(a.attestation_envelope);
      if (auto w = withdrawals.find(a.attested_key_id); w != withdrawals.end()) edge.withdrawn_by = w->second;
      edge.depth = depth + 1;
      // With a cap of 2 the root's delegates are queued at depth 1 and their grants become edges
      // of depth 2, but the delegates of those are not queued. The first-in, first-out queue makes
      // the first meeting the shortest path.
      if (depth + 1 < graph.max_depth && visited.insert(a.attested_key_id).second) {
        queue.emplace_back(a.attested_key_id, depth + 1);
      }
      graph.edges.push_back(std::move(edge));
    }
  }
  // The sort must be stable: repeated grants between the same two keys compare equal and keep the
  // order of the listing.
  std::stable_sort(graph.edges.begin(), graph.edges.end(), [](const DelegationEdge& x, const DelegationEdge& y) {
    if (x.depth != y.depth) return x.depth < y.depth;
    if (x.from_key != y.from_key) return x.from_key < y.from_key;
    return x.to_key < y.to_key;
  });
  return graph;
}

// The members come out in the order of the calls below, so moving a call changes the output bytes.
std::string delegation_graph_json(const DelegationGraph& graph) {
  std::string out = "{";
  append_string_member(out, "root_key", graph.root_key);
  out.append(",\"max_depth\":").append(std::to_string(graph.max_depth)).append(",\"edges\":[");
  bool first = true;
  for (const auto& e : graph.edges) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('{');
    append_string_member(out, "from_key", e.from_key);
    out.push_back(',');
    append_string_member(out, "to_key", e.to_key);
    out.push_back(',');
    append_string_member(out, "scope", e.scope);
    out.push_back(',');
    append_time_member(out, "granted_at", e.granted_at);
    out.append(",\"evidence_refs\":[");
    for (std::size_t i = 0; i < e.evidence_refs.size(); ++i) {
      if (i) out.push_back(',');
      json::write_string(out, e.evidence_refs[i]);
    }
    out.push_back(']');
    if (e.withdrawn_by) {
      out.append(",\"withdrawn_by\":{");
      append_string_member(out, "key_id", e.withdrawn_by->key_id);
      out.push_back(',');
      append_time_member(out, "withdrawn_at", e.withdrawn_by->withdrawn_at);
      out.push_back(',');
      append_string_member(out, "kind", e.withdrawn_by->kind);
      out.push_back('}');
    }
    out.append(",\"depth\":").append(std::to_string(e.depth)).push_back('}');
  }
  out.append("]}");
  return out;
}

DirResult<bool> reachable_under_scope(FederationDirectory& dir, std::string_view issuer, std::string_view target,
                                      std::string_view scope, std::uint64_t max_depth) {
  // The directory takes a set of targets; one key is asked for here. The clock is read once for
  // the whole search.
  const std::set<std::string> targets{std::string(target)};
  return dir.delegation_reachable_in_one_read(issuer, targets, scope, max_depth, /*attenuate=*/true,
                                              /*honour_withdrawals=*/true, json::now_utc());
}

json::Value delegates_to_envelope(std::string_view delegate_key_id, std::span<const std::string> scopes,
                                  bool sub_delegation) {
  // The scope is an array even for one token. Read back by edge_scope, tokens a and b give "a,b",
  // and an empty list gives the dimension text.
  json::Array scope;
  scope.reserve(scopes.size());
  for (const auto& s : scopes) scope.emplace_back(json::Value(s));
  json::Object o;
  o.insert_or_assign("delegate_key_id", json::Value(delegate_key_id));
  o.insert_or_assign("dimension", json::Value("self:delegates_to:v1"));
  o.insert_or_assign("kind", json::Value("delegates_to"));
  o.insert_or_assign("scope", json::Value(std::move(scope)));
  o.insert_or_assign("sub_delegation", json::Value(sub_delegation));
  return json::Value(std::move(o));
}

json::Value withdraws_evidence_json(std::string_view attestation_id, std::string_view attestation_type) {
  json::Object o;
  o.insert_or_assign("kind", json::Value("withdraws"));
  o.insert_or_assign("references_attestation_id", json::Value(attestation_id));
  o.insert_or_assign("references_attestation_type", json::Value(attestation_type));
  return json::Value(std::move(o));
}

// No key ids give "[]".
std::string key_id_array_json(std::span<const std::string> key_ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < key_ids.size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(out, key_ids[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace quarn::federation
