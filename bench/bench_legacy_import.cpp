// The legacy graph import beside the same graph-store writes made directly, in the same run: each
// round seeds N legacy nodes and 3N legacy edges into a fresh SQLite WAL file and imports them, then
// hands the same nodes and edges, already converted, to upsert_node and upsert_edge on another fresh
// file (the raw bound: the import's reading, converting and counting is what the ratio shows).
// On PostgreSQL the same, each side in a fresh scratch database, the legacy tables in a schema of
// their own (legacy_schema). Rounds alternate the two sides; each figure is the median of the
// rounds. Never asserts timings.
//
//   bench_legacy_import [nodes]    (default 10000; the figure is 100000)
//                                  QUARN_BENCH_PG_DSN or QUARN_TEST_PG_DSN adds PostgreSQL.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "graph/store.hpp"
#include "json/time.hpp"
#include "legacy_migration/convert.hpp"
#include "legacy_migration/store.hpp"
#include "scratch_backends.hpp"

namespace {

using namespace quarn;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string node_id(long i) { return "n" + std::to_string(i); }

void seed_legacy(sqlite3* db, long n) {
  bench::exec_raw(db, nullptr,
                  "CREATE TABLE graph_nodes (node_id TEXT, scope TEXT, node_type TEXT, attributes_json TEXT, version "
                  "INTEGER, updated_by TEXT, updated_at TEXT, created_at TEXT);"
                  "CREATE TABLE graph_edges (edge_id TEXT, source_node_id TEXT, target_node_id TEXT, scope TEXT, "
                  "relationship TEXT, weight REAL, attributes_json TEXT, created_at TEXT);");
  bench::exec_raw(db, nullptr,
                  "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < " + std::to_string(n) +
                      ") INSERT INTO graph_nodes SELECT 'n' || i, 'local', 't', '{\"i\": ' || i || '}', 1, 'u', "
                      "NULL, '2024-05-01 12:30:00' FROM k;"
                      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < " +
                      std::to_string(3 * n) +
                      ") INSERT INTO graph_edges SELECT 'e' || i, 'n' || (i % " + std::to_string(n) + "), 'n' || ((i * 7 + 1) % " +
                      std::to_string(n) + "), 'LOCAL', 'r', 0.5, NULL, '2024-05-01 12:30:00' FROM k;");
}

constexpr const char* kPgLegacySchema = "legacy_bench";

void seed_legacy_pg(PGconn* pg, long n) {
  const std::string s = kPgLegacySchema;
  bench::exec_raw(nullptr, pg,
                  "CREATE SCHEMA " + s + "; CREATE TABLE " + s +
                      ".graph_nodes (node_id TEXT, scope TEXT, node_type TEXT, attributes_json JSONB, version "
                      "INTEGER, updated_by TEXT, updated_at TIMESTAMPTZ, created_at TIMESTAMPTZ); CREATE TABLE " +
                      s +
                      ".graph_edges (edge_id TEXT, source_node_id TEXT, target_node_id TEXT, scope TEXT, "
                      "relationship TEXT, weight DOUBLE PRECISION, attributes_json JSONB, created_at TIMESTAMPTZ);");
  bench::exec_raw(nullptr, pg,
                  "INSERT INTO " + s + ".graph_nodes SELECT 'n' || i, 'local', 't', jsonb_build_object('i', i), 1, "
                      "'u', NULL, '2024-05-01 12:30:00+00' FROM generate_series(0, " + std::to_string(n - 1) +
                      ") i; INSERT INTO " + s + ".graph_edges SELECT 'e' || i, 'n' || (i % " + std::to_string(n) +
                      "), 'n' || ((i * 7 + 1) % " + std::to_string(n) +
                      "), 'LOCAL', 'r', 0.5, NULL, '2024-05-01 12:30:00+00' FROM generate_series(0, " +
                      std::to_string(3 * n - 1) + ") i;");
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 10000;
  const json::Timestamp t0 = *json::parse_rfc3339("2024-05-01T12:30:00Z");
  std::vector<graph::GraphNode> nodes;
  std::vector<graph::GraphEdge> edges;
  for (long i = 0; i < n; ++i) {
    graph::GraphNode node;
    node.node_id = node_id(i);
    node.node_type = "t";
    json::Object attrs;
    attrs.insert_or_assign("i", json::Value(static_cast<std::int64_t>(i)));
    node.attributes = json::Value(std::move(attrs));
    node.version = 1;
    node.updated_by = "u";
    node.updated_at = node.created_at = t0;
    nodes.push_back(std::move(node));
  }
  for (long i = 0; i < 3 * n; ++i) {
    graph::GraphEdge edge;
    edge.edge_id = legacy_migration::legacy_edge_uuid("e" + std::to_string(i));
    edge.source_node_id = node_id(i % n);
    edge.target_node_id = node_id((i * 7 + 1) % n);
    edge.relationship = "r";
    edge.weight = 0.5;
    edge.attributes = json::Value(json::Object{});
    edge.created_at = t0;
    edges.push_back(std::move(edge));
  }
  // The raw bound: the converted rows written straight through the graph store.
  const auto upsert_all = [&](const engine::BackendDispatch& d) {
    const auto start = Clock::now();
    for (const auto& node : nodes) {
      (void)engine::with_store<graph::Store>(
          d, [&](auto& s) { return s.upsert_node(node, 0, true, graph::kDefaultAttributesCap); });
    }
    for (const auto& edge : edges) {
      (void)engine::with_store<graph::Store>(
          d, [&](auto& s) { return s.upsert_edge(edge, true, graph::kDefaultAttributesCap); });
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  // The import; a negative figure when it fails or writes short.
  const auto import = [&](const engine::BackendDispatch& d, const legacy_migration::LegacyMigrationOptions& o) {
    const auto start = Clock::now();
    auto r = legacy_migration::run_legacy_graph_migration(d, o);
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r || r->nodes_written != static_cast<std::uint64_t>(n)) {
      std::fprintf(stderr, "import failed\n");
      return -1.0;
    }
    return t;
  };
  std::vector<double> ours, raw;
  for (int round = 0; round < kRounds; ++round) {
    const auto run_ours = [&] {
      auto s = bench::ScratchSqlite::open("bench_legacy_import");
      if (!s) return false;
      seed_legacy(s->handle, n);
      ours.push_back(import(s->dispatch, legacy_migration::LegacyMigrationOptions{}));
      return ours.back() >= 0;
    };
    const auto run_raw = [&] {
      auto s = bench::ScratchSqlite::open("bench_legacy_import_raw");
      if (!s) return false;
      raw.push_back(upsert_all(s->dispatch));
      return true;
    };
    const bool ok = round % 2 == 0 ? run_ours() && run_raw() : run_raw() && run_ours();
    if (!ok) return 1;
  }
  std::printf("sqlite import of %ld nodes and %ld edges: %.3f s, the same upserts raw %.3f s (%.2fx)\n", n, 3 * n,
              median(ours), median(raw), median(ours) / median(raw));

  // PostgreSQL: each side of each round in a fresh database of the same server.
  std::vector<double> pg_ours, pg_raw;
  bool pg_ok = true, pg_skipped = false;
  for (int round = 0; round < kRounds && pg_ok && !pg_skipped; ++round) {
    const auto run_ours = [&] {
      bool ran = false;
      bench::with_scratch_pg_database("bench_legacy_import_", [&](const std::string& dsn) {
        auto pg = bench::ScratchPg::open("bench_legacy_import", dsn.c_str());
        if (!pg) return;
        seed_legacy_pg(pg->conn, n);
        legacy_migration::LegacyMigrationOptions o;
        o.legacy_schema = kPgLegacySchema;
        pg_ours.push_back(import(pg->dispatch, o));
        ran = pg_ours.back() >= 0;
      });
      return ran;
    };
    const auto run_raw = [&] {
      bool ran = false;
      bench::with_scratch_pg_database("bench_legacy_import_raw_", [&](const std::string& dsn) {
        auto pg = bench::ScratchPg::open("bench_legacy_import_raw", dsn.c_str());
        if (!pg) return;
        pg_raw.push_back(upsert_all(pg->dispatch));
        ran = true;
      });
      return ran;
    };
    if (round == 0 && !run_ours()) {
      // No server named (the helper said so) or none reachable.
      pg_skipped = pg_ours.empty();
      pg_ok = pg_skipped;
      break;
    }
    pg_ok = round == 0 ? run_raw() : round % 2 == 0 ? run_ours() && run_raw() : run_raw() && run_ours();
  }
  if (!pg_ok) return 1;
  if (!pg_skipped) {
    std::printf("postgres import of %ld nodes and %ld edges: %.3f s, the same upserts raw %.3f s (%.2fx)\n", n,
                3 * n, median(pg_ours), median(pg_raw), median(pg_ours) / median(pg_raw));
  }
  return 0;
}
