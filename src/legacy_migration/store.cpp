// The import written once over the backend's reads (dialect.hpp). Both backends run the same
// loops, so the same legacy rows give the same report on either.
#include "legacy_migration/store.hpp"

#include "graph/store.hpp"
#include "legacy_migration/convert.hpp"
#include "legacy_migration/dialect.hpp"
#include "util/fmt.hpp"
#include "util/log.hpp"

namespace quarn::legacy_migration {
namespace {

using graph::GraphStoreError;
using Kind = errors::GraphStoreErrorKind;

// The counting of one run: the report, the budget, and where its events go.
class Run {
 public:
  Run(const LegacyMigrationOptions& o, std::string_view target) : options_(o), target_(target) {}

  LegacyMigrationStats& stats() { return stats_; }
  const LegacyMigrationOptions& options() const { return options_; }
  std::string_view target() const { return target_; }

  // Counts a node error: the first one names its node and its message. True when the budget is
  // used up and the loop must end.
  bool node_error(const std::string& node_id, std::string message, std::string_view event, const std::string& error) {
    ++stats_.errors;
    if (!stats_.first_error_at_node_id) {
      stats_.first_error_at_node_id = node_id;
      stats_.first_error_message = std::move(message);
    }
    log::warn(target_, event, {{"node_id", node_id}, {"error", error}});
    return stats_.errors >= options_.budget();
  }

  // Counts an edge error: it only fills the message while no error has set one.
  bool edge_error(const std::string& edge_id, std::string message, std::string_view event, const std::string& error) {
    ++stats_.errors;
    if (!stats_.first_error_message) stats_.first_error_message = std::move(message);
    log::warn(target_, event, {{"edge_id", edge_id}, {"error", error}});
    return stats_.errors >= options_.budget();
  }

 private:
  const LegacyMigrationOptions& options_;
  std::string_view target_;
  LegacyMigrationStats stats_;
};

template <class Sql>
void import_nodes(const engine::BackendDispatch& b, Run& run, std::vector<LegacyNodeRow> rows) {
  LegacyMigrationStats& st = run.stats();
  const std::uint64_t cap = run.options().cap();
  for (LegacyNodeRow& row : rows) {
    ++st.nodes_read;
    auto scope = normalize_legacy_scope(row.scope);
    if (!scope) {
      const std::string e = scope.error().display();
      if (run.node_error(row.node_id, fmt::concat("scope normalize: ", e), "scope normalize failed", e)) return;
      continue;
    }
    auto attributes = decode_legacy_attributes_text(row.attributes_json);
    if (!attributes) {
      const std::string e = attributes.error().display();
      if (run.node_error(row.node_id, fmt::concat("attributes parse: ", e), "attributes parse failed", e)) return;
      continue;
    }
    // Measured in the form the store writes; the store's own cap is waived (bulk import).
    auto encoded = graph::encode_attributes(*attributes, true, graph::kDefaultAttributesCap);
    if (!encoded) {
      const std::string e = encoded.error().display();
      if (run.node_error(row.node_id, fmt::concat("attributes serialize: ", e), "attributes serialize failed", e)) {
        return;
      }
      continue;
    }
    const std::uint64_t bytes = encoded->size();
    if (bytes > cap) {
      ++st.nodes_skipped_too_large;
      log::info(run.target(), "legacy node attributes exceed cap, skipping",
                {{"node_id", row.node_id}, {"bytes", static_cast<unsigned long long>(bytes)},
                 {"cap", static_cast<unsigned long long>(cap)}});
      continue;
    }
    if (run.options().dry_run) continue;
    auto created = Sql::time(row.created_at);
    if (!created) {
      const std::string e = created.error().display();
      if (run.node_error(row.node_id, fmt::concat("created_at parse: ", e), "created_at parse failed", e)) return;
      continue;
    }
    json::Timestamp updated = *created;
    if (row.updated_at) {
      if (auto u = Sql::time(*row.updated_at)) updated = *u;
    }
    graph::GraphNode node;
    node.node_id = std::move(row.node_id);
    node.scope = *scope;
    node.node_type = std::move(row.node_type);
    node.attributes = std::move(*attributes);
    node.version = row.version && *row.version >= 2 ? *row.version : 1;
    node.updated_by = legacy_updated_by(row.updated_by);
    node.updated_at = updated;
    node.created_at = *created;
    // A bulk write waives the graph store's cap (the import applies its own above); the cap passed
    // is never compared.
    auto written = engine::with_store<graph::Store>(
        b, [&](auto& g) { return g.upsert_node(node, 0, true, graph::kDefaultAttributesCap); });
    if (written) {
      ++st.nodes_written;
    } else if (written.error().variant() == Kind::Conflict) {
      ++st.nodes_skipped_already_present;
    } else {
      const std::string e = written.error().display();
      if (run.node_error(node.node_id, fmt::concat("node upsert: ", e), "legacy node upsert failed", e)) return;
    }
  }
}

template <class Sql>
void import_edges(const engine::BackendDispatch& b, Run& run, std::vector<LegacyEdgeRow> rows, GraphSnapshot& snap) {
  LegacyMigrationStats& st = run.stats();
  for (LegacyEdgeRow& row : rows) {
    ++st.edges_read;
    if (run.options().dry_run) continue;
    std::string edge_id = legacy_edge_uuid(row.edge_id);
    auto scope = normalize_legacy_scope(row.scope);
    if (!scope) {
      const std::string e = scope.error().display();
      if (run.edge_error(row.edge_id, fmt::concat("edge scope normalize: ", e), "edge scope normalize failed", e)) {
        return;
      }
      continue;
    }
    const std::string_view scope_text = graph::scope_name(*scope);
    if (!snap.node_keys.contains(node_key(row.source_node_id, scope_text)) ||
        !snap.node_keys.contains(node_key(row.target_node_id, scope_text))) {
      ++st.edges_skipped_dangling_fk;
      continue;
    }
    if (snap.edge_ids.contains(edge_id)) {
      ++st.edges_skipped_already_present;
      continue;
    }
    auto attributes = decode_legacy_attributes_text(row.attributes_json);
    if (!attributes) {
      const std::string e = attributes.error().display();
      if (run.edge_error(row.edge_id, fmt::concat("edge attributes parse: ", e), "edge attributes parse failed", e)) {
        return;
      }
      continue;
    }
    auto created = Sql::time(row.created_at);
    if (!created) {
      const std::string e = created.error().display();
      if (run.edge_error(row.edge_id, fmt::concat("edge created_at parse: ", e), "edge created_at parse failed", e)) {
        return;
      }
      continue;
    }
    graph::GraphEdge edge;
    edge.edge_id = edge_id;
    edge.source_node_id = std::move(row.source_node_id);
    edge.target_node_id = std::move(row.target_node_id);
    edge.scope = *scope;
    edge.relationship = std::move(row.relationship);
    edge.weight = row.weight;
    edge.attributes = std::move(*attributes);
    edge.created_at = *created;
    auto written = engine::with_store<graph::Store>(
        b, [&](auto& g) { return g.upsert_edge(edge, true, graph::kDefaultAttributesCap); });
    if (written) {
      ++st.edges_written;
      // A later legacy row with the same derived id is then already present, not written twice.
      snap.edge_ids.insert(std::move(edge_id));
    } else if (written.error().variant() == Kind::Conflict) {
      ++st.edges_skipped_already_present;
    } else {
      const std::string e = written.error().display();
      if (run.edge_error(row.edge_id, fmt::fill("edge upsert ({}): {}", row.edge_id, e), "legacy edge upsert failed",
                         e)) {
        return;
      }
    }
  }
}

}  // namespace

Result<LegacyMigrationStats, TableStoreError> run_legacy_graph_migration(const engine::BackendDispatch& b,
                                                                         const LegacyMigrationOptions& options) {
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) -> Result<LegacyMigrationStats, TableStoreError> {
    using Sql = LegacySql<D>;
    if (auto ok = Sql::check_schema(options.legacy_schema); !ok) return fail(std::move(ok.error()));
    Run run(options, Sql::kLogTarget);
    // The node list is let go before the edge list is read.
    {
      auto nodes = Sql::read_nodes(backend, options);
      if (!nodes) return fail(std::move(nodes.error()));
      if (*nodes) import_nodes<Sql>(b, run, std::move(**nodes));
    }
    auto edges = Sql::read_edges(backend, options);
    if (!edges) return fail(std::move(edges.error()));
    if (*edges) {
      // Taken after the node phase: edges may point at the nodes this run wrote.
      auto snap = Sql::snapshot(backend);
      if (!snap) return fail(std::move(snap.error()));
      import_edges<Sql>(b, run, std::move(**edges), *snap);
    }
    legacy_migration_outcome(run.stats());
    return std::move(run.stats());
  });
}

}  // namespace quarn::legacy_migration
