// The graph store's records: nodes, edges, their scope and direction vocabularies, the node filter,
// the node listing's cursor and page, and the traversal's configuration and answer. Every form is
// read strictly (unknown members skipped, a repeated member refused, the positional array form
// accepted) and written compactly in declaration order; JSON values keep their numbers' text and
// write object members in bytewise key order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "store/common/list_cursor.hpp"

namespace quarn::graph {

// The visibility class of a node or an edge; its text is the upper-case name, byte for byte.
enum class GraphScope : std::uint8_t { Local, Identity, Environment, Community };
std::string_view scope_name(GraphScope s);
// Exact comparison with the four names: no trimming, no case folding.
std::optional<GraphScope> parse_scope(std::string_view text);

// Which incident edges of a node: its text is the lower-case name.
enum class EdgeDirection : std::uint8_t { Outgoing, Incoming, Both };

struct GraphNode {
  std::string node_id;
  GraphScope scope = GraphScope::Local;
  std::string node_type;
  json::Value attributes;
  std::int32_t version = 0;
  std::string updated_by;
  json::Timestamp updated_at;
  json::Timestamp created_at;
  // The caller's claim about the node's signature, stored as given: nothing verifies it.
  std::optional<std::string> signature;
  std::optional<std::string> signing_key_id;
  bool signature_verified = false;
};

struct GraphEdge {
  std::string edge_id;
  std::string source_node_id;
  std::string target_node_id;
  GraphScope scope = GraphScope::Local;
  std::string relationship;
  std::optional<double> weight;
  json::Value attributes;  // absent reads as JSON null
  json::Timestamp created_at;
};

// A top-level attribute that equals one of `equals_any` (string members only) or is an array
// holding a string element of `array_contains_any`.
struct AttributeMatch {
  std::string path;
  std::optional<std::vector<std::string>> equals_any;
  std::optional<std::vector<std::string>> array_contains_any;
};

// Leaves out the nodes of `node_type` whose id matches the LIKE pattern (used as given).
struct NodeExcludeRule {
  std::string node_type;
  std::string node_id_pattern;
};

struct NodeFilter {
  std::optional<GraphScope> scope;  // required when the filter is used
  std::optional<std::string> node_type;
  std::optional<json::Value> attributes_contains;
  std::optional<json::Timestamp> updated_after;   // inclusive
  std::optional<json::Timestamp> updated_before;  // inclusive
  std::optional<NodeExcludeRule> exclude;
  std::optional<AttributeMatch> attribute_match;
};

using ListCursor = quarn::ListCursor;

struct NodeListPage {
  std::vector<GraphNode> items;
  std::optional<ListCursor> next_cursor;
};

inline constexpr std::uint64_t kMaxKhopDepth = 16;

struct TraversalConfig {
  std::uint64_t max_depth = 0;
  std::vector<std::string> edge_relationships;
  EdgeDirection direction = EdgeDirection::Outgoing;
  std::uint64_t per_level_limit = 1024;
};

struct KhopEntry {
  GraphNode node;
  std::uint64_t depth = 0;
};

// Node-type histogram of one scope (written in bytewise key order).
using TypeCounts = std::map<std::string, std::uint64_t>;

// Writers: compact JSON.
std::string node_to_json(const GraphNode& n);
std::string edges_to_json(const std::vector<GraphEdge>& edges);
std::string page_to_json(const NodeListPage& page);
std::string khop_entries_to_json(const std::vector<KhopEntry>& entries);
std::string type_counts_to_json(const TypeCounts& counts);
// A list of texts as a compact JSON array of strings.
std::string string_list_json(const std::vector<std::string>& items);

// The record with its times cut to whole microseconds, as both backends store them.
GraphNode truncated_to_micros(GraphNode n);
GraphEdge truncated_to_micros(GraphEdge e);

}  // namespace quarn::graph

template <>
struct quarn::json::Describe<quarn::graph::GraphScope> {
  using S = quarn::graph::GraphScope;
  static constexpr auto def =
      json::string_enum<S>("GraphScope", json::wire("LOCAL", S::Local), json::wire("IDENTITY", S::Identity),
                           json::wire("ENVIRONMENT", S::Environment), json::wire("COMMUNITY", S::Community));
};

template <>
struct quarn::json::Describe<quarn::graph::EdgeDirection> {
  using D = quarn::graph::EdgeDirection;
  static constexpr auto def = json::string_enum<D>("EdgeDirection", json::wire("outgoing", D::Outgoing),
                                                   json::wire("incoming", D::Incoming), json::wire("both", D::Both));
};

template <>
struct quarn::json::Describe<quarn::graph::GraphNode> {
  using T = quarn::graph::GraphNode;
  static constexpr auto def = json::record<T>(
      "GraphNode", json::field("node_id", &T::node_id), json::field("scope", &T::scope),
      json::field("node_type", &T::node_type), json::field("attributes", &T::attributes),
      json::field("version", &T::version), json::field("updated_by", &T::updated_by),
      json::field("updated_at", &T::updated_at), json::field("created_at", &T::created_at),
      json::field("signature", &T::signature), json::field("signing_key_id", &T::signing_key_id),
      json::field("signature_verified", &T::signature_verified, json::kDefault));
};

template <>
struct quarn::json::Describe<quarn::graph::GraphEdge> {
  using T = quarn::graph::GraphEdge;
  static constexpr auto def = json::record<T>(
      "GraphEdge", json::field("edge_id", &T::edge_id), json::field("source_node_id", &T::source_node_id),
      json::field("target_node_id", &T::target_node_id), json::field("scope", &T::scope),
      json::field("relationship", &T::relationship), json::field("weight", &T::weight),
      json::field("attributes", &T::attributes, json::kDefault), json::field("created_at", &T::created_at));
};

template <>
struct quarn::json::Describe<quarn::graph::AttributeMatch> {
  using T = quarn::graph::AttributeMatch;
  static constexpr auto def =
      json::record<T>("AttributeMatch", json::field("path", &T::path), json::field("equals_any", &T::equals_any),
                      json::field("array_contains_any", &T::array_contains_any));
};

template <>
struct quarn::json::Describe<quarn::graph::NodeExcludeRule> {
  using T = quarn::graph::NodeExcludeRule;
  static constexpr auto def = json::record<T>("NodeExcludeRule", json::field("node_type", &T::node_type),
                                              json::field("node_id_pattern", &T::node_id_pattern));
};

template <>
struct quarn::json::Describe<quarn::graph::NodeFilter> {
  using T = quarn::graph::NodeFilter;
  static constexpr auto def = json::record<T>(
      "NodeFilter", json::field("scope", &T::scope, json::kInEveryArray), json::field("node_type", &T::node_type),
      json::field("attributes_contains", &T::attributes_contains), json::field("updated_after", &T::updated_after),
      json::field("updated_before", &T::updated_before), json::field("exclude", &T::exclude),
      json::field("attribute_match", &T::attribute_match));
};

template <>
struct quarn::json::Describe<quarn::graph::NodeListPage> {
  using T = quarn::graph::NodeListPage;
  static constexpr auto def = json::record<T>("NodeListPage", json::field("items", &T::items),
                                              json::field("next_cursor", &T::next_cursor));
};

template <>
struct quarn::json::Describe<quarn::graph::TraversalConfig> {
  using T = quarn::graph::TraversalConfig;
  static constexpr auto def = json::record<T>(
      "TraversalConfig", json::field("max_depth", &T::max_depth),
      json::field("edge_relationships", &T::edge_relationships), json::field("direction", &T::direction),
      json::field("per_level_limit", &T::per_level_limit, json::kDefault));
};

template <>
struct quarn::json::Describe<quarn::graph::KhopEntry> {
  using T = quarn::graph::KhopEntry;
  static constexpr auto def =
      json::record<T>("KhopEntry", json::field("node", &T::node), json::field("depth", &T::depth));
};
