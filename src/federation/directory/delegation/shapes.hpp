// The delegation walk's answer, declared for json/describe.hpp so the method reference can say what
// its text holds. delegation_graph_json writes it by hand, so these declarations only describe
// what that writer gives (WrittenOnly): the members in the writer's order, an edge's withdrawn_by
// left out when no retraction is attached. Only the shape declarations beside the methods include
// this header.
#pragma once

#include <type_traits>

#include "federation/directory/delegation/delegation.hpp"
#include "json/describe.hpp"
#include "json/record.hpp"

template <>
struct quarn::json::Describe<quarn::federation::WithdrawalEntry> {
  using T = quarn::federation::WithdrawalEntry;
  static constexpr auto def =
      json::record<T>("WithdrawalEntry", json::field("key_id", &T::key_id),
                      json::field("withdrawn_at", &T::withdrawn_at), json::field("kind", &T::kind));
};
template <>
struct quarn::json::WrittenOnly<quarn::federation::WithdrawalEntry> : std::true_type {};

template <>
struct quarn::json::Describe<quarn::federation::DelegationEdge> {
  using T = quarn::federation::DelegationEdge;
  static constexpr auto def = json::record<T>(
      "DelegationEdge", json::field("from_key", &T::from_key), json::field("to_key", &T::to_key),
      json::field("scope", &T::scope), json::field("granted_at", &T::granted_at),
      json::field("evidence_refs", &T::evidence_refs), json::field("withdrawn_by", &T::withdrawn_by),
      json::field("depth", &T::depth));
};
template <>
struct quarn::json::WrittenOnly<quarn::federation::DelegationEdge> : std::true_type {};

template <>
struct quarn::json::Describe<quarn::federation::DelegationGraph> {
  using T = quarn::federation::DelegationGraph;
  static constexpr auto def =
      json::record<T>("DelegationGraph", json::field("root_key", &T::root_key),
                      json::field("max_depth", &T::max_depth), json::field("edges", &T::edges));
};
template <>
struct quarn::json::WrittenOnly<quarn::federation::DelegationGraph> : std::true_type {};
