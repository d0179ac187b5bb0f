/*
 * Holds the text side of the trust topology: it reads a filter from JSON, takes the dimension out
 * of an attestation envelope, and writes a finished topology as JSON. The writer keeps the order
 * of the nodes and edges it is given, so any sorting has to be done before it is called.
 */
#include "federation/topology/topology.hpp"

#include <cmath>

#include "json/time.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace quarn::federation::topology {

Result<FederationDirectoryFilter, std::string> federation_directory_filter_from_json(std::string_view text) {
  auto filter = json::decode<FederationDirectoryFilter>(text);
  if (!filter) return fail(filter.error().message());
  return std::move(*filter);
}

// A missing dimension and one that is not a string both come back empty, so build_trust_topology
// adds such scores into the same group as those whose dimension is "".
std::string envelope_dimension(const json::Value& envelope) {
  const json::Value* d = envelope.get("dimension");
  const std::string* s = d ? d->if_string() : nullptr;
  return s ? *s : std::string();
}

std::string write_trust_topology(const TrustTopology& t) {
  std::string out;
  // Only a size estimate: 2 nodes and 1 edge reserve 32 + 192 + 224 = 448 bytes, and longer text
  // simply grows the string.
  out.reserve(32 + 96 * t.nodes.size() + 224 * t.edges.size());
  out += "{\"nodes\":[";
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    const TopologyNode& n = t.nodes[i];
    if (i) out.push_back(',');
    out += "{\"key_id\":";
    json::write_string(out, n.key_id);
    out += ",\"identity_type\":";
    json::write_string(out, n.identity_type);
    // An absent identity_ref is left out altogether, unlike a weight without a number, which stays
    // as null.
    if (n.identity_ref) {
      out += ",\"identity_ref\":";
      json::write_string(out, *n.identity_ref);
    }
    out.push_back('}');
  }
  out += "],\"edges\":[";
  for (std::size_t i = 0; i < t.edges.size(); ++i) {
    const TopologyEdge& e = t.edges[i];
    if (i) out.push_back(',');
    out += "{\"from_key\":";
    json::write_string(out, e.from_key);
    out += ",\"to_key\":";
    json::write_string(out, e.to_key);
    out += ",\"purpose\":";
    json::write_string(out, e.purpose);
    out += ",\"scope\":";
    // The edge has no scope of its own; purpose is written again under that name.
    json::write_string(out, e.purpose);
    out += ",\"weight\":";
    // A sum that is not finite has no JSON number; null says so.
    if (std::isfinite(e.weight)) {
      json::append_double(out, e.weight);
    } else {
      out += "null";
    }
    out += ",\"edge_type\":";
    json::write_string(out, e.edge_type);
    out += ",\"granted_at\":";
    json::write_string(out, json::format_rfc3339(e.granted_at));
    if (e.revoked_at) {
      out += ",\"revoked_at\":";
      json::write_string(out, json::format_rfc3339(*e.revoked_at));
    }
    out.push_back('}');
  }
  out += "]}";
  return out;
}

}  // namespace quarn::federation::topology
