#include "graph/records.hpp"

#include <cstring>

namespace quarn::graph {

namespace {
constexpr std::string_view kScopeNames[] = {"LOCAL", "IDENTITY", "ENVIRONMENT", "COMMUNITY"};

json::Timestamp micros(json::Timestamp t) { return t.truncated_to_micros(); }
}  // namespace

std::string_view scope_name(GraphScope s) { return kScopeNames[static_cast<std::size_t>(s)]; }

std::optional<GraphScope> parse_scope(std::string_view text) {
  // The four names differ in length: the length picks the one name the text can be, and a
  // comparison of known size is done in place (every stored row's scope is read through here).
  const auto is = [&text](std::string_view name, GraphScope scope) -> std::optional<GraphScope> {
    if (std::memcmp(text.data(), name.data(), name.size()) == 0) return scope;
    return std::nullopt;
  };
  switch (text.size()) {
    case 5: return is("LOCAL", GraphScope::Local);
    case 8: return is("IDENTITY", GraphScope::Identity);
    case 11: return is("ENVIRONMENT", GraphScope::Environment);
    case 9: return is("COMMUNITY", GraphScope::Community);
    default: return std::nullopt;
  }
}

std::string node_to_json(const GraphNode& n) { return json::encode(n); }
std::string edges_to_json(const std::vector<GraphEdge>& edges) { return json::encode(edges); }
std::string page_to_json(const NodeListPage& page) { return json::encode(page); }
std::string khop_entries_to_json(const std::vector<KhopEntry>& entries) { return json::encode(entries); }
std::string type_counts_to_json(const TypeCounts& counts) { return json::encode(counts); }
std::string string_list_json(const std::vector<std::string>& items) { return json::encode(items); }

GraphNode truncated_to_micros(GraphNode n) {
  n.updated_at = micros(n.updated_at);
  n.created_at = micros(n.created_at);
  return n;
}

GraphEdge truncated_to_micros(GraphEdge e) {
  e.created_at = micros(e.created_at);
  return e;
}

}  // namespace quarn::graph
