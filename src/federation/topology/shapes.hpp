// The trust topology's JSON, declared for json/describe.hpp so the method reference can say what
// the text holds. write_trust_topology writes it by hand (its bytes are fixed), so these
// declarations only describe; a test holds them to real answers on both backends. Only the shape
// declarations beside the methods include this header.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "federation/topology/topology.hpp"
#include "json/describe.hpp"
#include "json/record.hpp"

namespace quarn::federation::topology::shapes {

// An edge as written: its purpose a second time as "scope", its weight null when the sum is not
// finite, its type one of three words.
struct EdgeType {};
struct TopologyEdge : topology::TopologyEdge {
  std::string scope;
  std::optional<double> weight_or_null;
  EdgeType type;
};
struct TrustTopology {
  std::vector<TopologyNode> nodes;
  std::vector<TopologyEdge> edges;
};

}  // namespace quarn::federation::topology::shapes

template <>
struct quarn::json::TypeWording<quarn::federation::topology::shapes::EdgeType> {
  static std::string text(ShapeSet&) { return "string, one of \"direct\", \"delegated\" or \"adversarial\""; }
};

template <>
struct quarn::json::Describe<quarn::federation::topology::TopologyNode> {
  using T = quarn::federation::topology::TopologyNode;
  static constexpr auto def =
      json::record<T>("TopologyNode", json::field("key_id", &T::key_id),
                      json::field("identity_type", &T::identity_type), json::field("identity_ref", &T::identity_ref));
};

template <>
struct quarn::json::Describe<quarn::federation::topology::shapes::TopologyEdge> {
  using E = quarn::federation::topology::TopologyEdge;
  using T = quarn::federation::topology::shapes::TopologyEdge;
  static constexpr auto def =
      json::record<T>("TopologyEdge", json::field("from_key", &E::from_key), json::field("to_key", &E::to_key),
                      json::field("purpose", &E::purpose), json::field("scope", &T::scope),
                      json::field("weight", &T::weight_or_null, json::kWriteNull), json::field("edge_type", &T::type),
                      json::field("granted_at", &E::granted_at), json::field("revoked_at", &E::revoked_at));
};

template <>
struct quarn::json::Describe<quarn::federation::topology::shapes::TrustTopology> {
  using T = quarn::federation::topology::shapes::TrustTopology;
  static constexpr auto def =
      json::record<T>("TrustTopology", json::field("nodes", &T::nodes), json::field("edges", &T::edges));
};

// Written by write_trust_topology, read by nothing here.
template <>
struct quarn::json::WrittenOnly<quarn::federation::topology::TopologyNode> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::federation::topology::shapes::TopologyEdge> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::federation::topology::shapes::TrustTopology> : std::true_type {};
