// The graph store beside the same statements run raw, in the same run: the SQLite C API on the
// engine's own connection handle (never a second SQLite library on the same file) and libpq with
// prepared statements on the engine's own server session. Prints calls/s and the ratio of time per call for node get and upsert
// (insert, gated update; goal at most 1.3x; engine and raw alternate call by call and each side's
// figure is the median of its per-call times, the means' ratio printed beside it), rows/s of a query_nodes walk (limit 100) deep into
// 10^5 nodes beside the raw keyset SELECT (goal at least 0.8x; pages in turns, medians), and k-hop
// (depth 3, both, two relationships) from 1,000 random starts on graphs of 10^4 and 10^6 edges of
// one degree distribution beside the store's traversal run raw (goal at most 1.3x; walks in turns,
// medians; both sides run the recursive statement) with
// its growth from the smaller graph to the larger (goal at most 2x; on SQLite both graphs are stored
// at once, each in a database file of its own, and walked in alternating blocks of starts, so the
// growth compares walks made under the same machine state). On PostgreSQL every fill is
// followed by VACUUM (ANALYZE), so that autovacuum never starts on the fresh rows in the middle of
// a timed run. Never asserts timings.
//
//   bench_graph [ops] [large_edges] [nodes|pages|khop]
//                              SQLite in a temporary WAL file; QUARN_TEST_PG_DSN adds PostgreSQL. The
//                              third argument runs one group alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "engine/backend.hpp"
#include "raw_statements.hpp"
#include "scratch_backends.hpp"
#include "graph/store.hpp"
#include "json/record.hpp"
#include "store/common/time.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace {

using quarn::engine::BackendDispatch;
using Clock = std::chrono::steady_clock;
namespace graph = quarn::graph;
using quarn::bench::PgRaw;
using quarn::bench::Raw;
using quarn::bench::SqliteRaw;
using quarn::Result;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void report(const char* backend, const char* what, double ours, double raw, const char* goal) {
  std::printf("%-8s %-40s engine %10.0f calls/s  raw %10.0f calls/s  ratio %.2fx (goal %s)\n", backend, what,
              1.0 / ours, 1.0 / raw, ours / raw, goal);
}

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_graph: %s failed\n", what);
    std::exit(1);
  }
}

quarn::json::Timestamp at(long i) { return quarn::json::Timestamp{1767225600 + i, 0}; }

graph::GraphNode make_node(const std::string& id, long i, std::int32_t version = 1) {
  graph::GraphNode n;
  n.node_id = id;
  n.scope = graph::GraphScope::Local;
  n.node_type = "bench";
  n.attributes = quarn::json::Value(quarn::json::Object());
  n.version = version;
  n.updated_by = "bench";
  n.updated_at = at(i);
  n.created_at = at(i);
  return n;
}

// The statements of one dialect, as the store runs them.
struct Dialect {
  const char* name;
  std::string upsert, get, page_first, page_next, khop, clear;
  std::function<std::string(long n_nodes, long n_edges)> fill;
  // Run after a fill, outside any transaction: leaves the tables as the database's own upkeep
  // leaves them (PostgreSQL: vacuumed and analyzed), so that upkeep never starts in the middle of a
  // timed run and the timed runs see one state of the tables whenever they start. Empty: nothing.
  std::string settle;
  std::function<std::string(quarn::json::Timestamp)> time;
  std::string rels;  // the two relationships as the statement binds them
};

constexpr const char* kNodeCols =
    "node_id, scope, node_type, attributes, version, updated_by, updated_at, created_at, signature, signing_key_id, "
    "signature_verified";

Dialect sqlite_dialect() {
  Dialect d;
  d.name = "sqlite";
  d.upsert =
      "INSERT INTO quarngraph_nodes (node_id, scope, node_type, attributes, version, updated_by, updated_at, "
      "created_at, signature, signing_key_id, signature_verified, dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
      "?7, ?8, NULL, NULL, 0, NULL) ON CONFLICT (node_id, scope) DO UPDATE SET node_type = excluded.node_type, "
      "attributes = excluded.attributes, version = quarngraph_nodes.version + 1, updated_by = excluded.updated_by, "
      "updated_at = excluded.updated_at, signature = excluded.signature, signing_key_id = excluded.signing_key_id, "
      "signature_verified = excluded.signature_verified, dizoziz_row_hash = excluded.dizoziz_row_hash WHERE "
      "quarngraph_nodes.version = ?9 AND quarngraph_nodes.version < 2147483647";
  d.get = std::string("SELECT ") + kNodeCols + " FROM quarngraph_nodes WHERE node_id = ?1 AND scope = ?2";
  d.page_first = std::string("SELECT ") + kNodeCols +
                 " FROM quarngraph_nodes WHERE scope = ?1 ORDER BY updated_at DESC, node_id DESC LIMIT ?2";
  d.page_next = std::string("SELECT ") + kNodeCols +
                " FROM quarngraph_nodes WHERE scope = ?1 AND (updated_at, node_id) < (?2, ?3) ORDER BY updated_at "
                "DESC, node_id DESC LIMIT ?4";
  // The raw runner binds every parameter as text: the depth bound is cast, since an integer depth
  // compares below any text and the walk would never end.
  d.khop =
      "WITH RECURSIVE frontier(node_id, scope, depth) AS (SELECT node_id, scope, 0 FROM quarngraph_nodes WHERE "
      "node_id = ?1 AND scope = ?2 UNION SELECT CASE WHEN e.source_node_id = f.node_id THEN e.target_node_id ELSE "
      "e.source_node_id END, ?2, f.depth + 1 FROM frontier f JOIN quarngraph_edges e ON (e.source_node_id = "
      "f.node_id OR e.target_node_id = f.node_id) AND e.scope = ?2 AND e.relationship IN (SELECT value FROM "
      "json_each(?3)) WHERE f.depth < CAST(?4 AS INTEGER)) SELECT n.node_id, n.scope, n.node_type, n.attributes, "
      "n.version, n.updated_by, n.updated_at, n.created_at, n.signature, n.signing_key_id, n.signature_verified, "
      "f.depth AS depth FROM (SELECT node_id, scope, MIN(depth) AS depth FROM frontier GROUP BY node_id, scope) f "
      "CROSS JOIN quarngraph_nodes n ON n.node_id = f.node_id AND n.scope = f.scope ORDER BY f.depth ASC, "
      "n.node_id ASC LIMIT ?5";
  d.clear = "DELETE FROM quarngraph_edges; DELETE FROM quarngraph_nodes";
  d.fill = [](long nodes, long edges) {
    const std::string n = std::to_string(nodes), m = std::to_string(edges);
    return "BEGIN; WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < " + n +
           " - 1) INSERT INTO quarngraph_nodes (node_id, scope, node_type, attributes, updated_by, updated_at, "
           "created_at) SELECT 'g' || i, 'ENVIRONMENT', 'bench', '{}', 'bench', '2026-01-01T00:00:00.000000Z', "
           "'2026-01-01T00:00:00.000000Z' FROM s; WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s "
           "WHERE i < " + m + " - 1) INSERT INTO quarngraph_edges (edge_id, source_node_id, target_node_id, scope, "
           "relationship, attributes, created_at) SELECT printf('00000000-0000-4000-8000-%012d', i), 'g' || "
           "(abs(random()) % " + n + "), 'g' || (abs(random()) % " + n + "), 'ENVIRONMENT', 'r' || (i % 3), '{}', "
           "'2026-01-01T00:00:00.000000Z' FROM s; COMMIT";
  };
  d.time = [](quarn::json::Timestamp t) { return quarn::format_sqlite_time(t.to_sys_micros()); };
  d.rels = "[\"r0\",\"r1\"]";
  return d;
}

Dialect pg_dialect() {
  Dialect d;
  d.name = "postgres";
  d.upsert =
      "INSERT INTO quarngraph.nodes (node_id, scope, node_type, attributes, version, updated_by, updated_at, "
      "created_at, signature, signing_key_id, signature_verified, dizoziz_row_hash) VALUES ($1, $2, $3, $4, $5, $6, "
      "$7, $8, NULL, NULL, false, NULL) ON CONFLICT (node_id, scope) DO UPDATE SET node_type = EXCLUDED.node_type, "
      "attributes = EXCLUDED.attributes, version = quarngraph.nodes.version + 1, updated_by = EXCLUDED.updated_by, "
      "updated_at = EXCLUDED.updated_at, signature = EXCLUDED.signature, signing_key_id = EXCLUDED.signing_key_id, "
      "signature_verified = EXCLUDED.signature_verified, dizoziz_row_hash = EXCLUDED.dizoziz_row_hash WHERE "
      "quarngraph.nodes.version = $9 AND quarngraph.nodes.version < 2147483647";
  d.get = std::string("SELECT ") + kNodeCols + " FROM quarngraph.nodes WHERE node_id = $1 AND scope = $2";
  d.page_first = std::string("SELECT ") + kNodeCols +
                 " FROM quarngraph.nodes WHERE scope = $1 ORDER BY updated_at DESC, node_id DESC LIMIT $2";
  d.page_next = std::string("SELECT ") + kNodeCols +
                " FROM quarngraph.nodes WHERE scope = $1 AND (updated_at, node_id) < ($2, $3) ORDER BY updated_at "
                "DESC, node_id DESC LIMIT $4";
  d.khop =
      "WITH RECURSIVE frontier AS (SELECT node_id, scope, 0 AS depth FROM quarngraph.nodes WHERE node_id = $1 AND "
      "scope = $2 UNION SELECT next_node_id, $2 AS scope, depth + 1 AS depth FROM (SELECT s.next_node_id AS "
      "next_node_id, f.depth FROM frontier f CROSS JOIN LATERAL (SELECT e.target_node_id AS next_node_id FROM "
      "quarngraph.edges e WHERE e.source_node_id = f.node_id AND e.scope = $2 AND e.relationship = ANY($3::text[]) "
      "UNION ALL SELECT e.source_node_id FROM quarngraph.edges e WHERE e.target_node_id = f.node_id AND "
      "e.source_node_id <> f.node_id AND e.scope = $2 AND e.relationship = ANY($3::text[])) s WHERE f.depth < $4 "
      "LIMIT $5) AS step) SELECT n.node_id, n.scope, n.node_type, n.attributes, n.version, n.updated_by, "
      "n.updated_at, n.created_at, n.signature, n.signing_key_id, n.signature_verified, f.depth FROM (SELECT "
      "node_id, scope, MIN(depth) AS depth FROM frontier GROUP BY node_id, scope) f JOIN quarngraph.nodes n ON "
      "n.node_id = f.node_id AND n.scope = f.scope ORDER BY f.depth ASC, n.node_id ASC";
  d.clear = "DELETE FROM quarngraph.edges; DELETE FROM quarngraph.nodes";
  d.fill = [](long nodes, long edges) {
    const std::string n = std::to_string(nodes), m = std::to_string(edges);
    return "INSERT INTO quarngraph.nodes (node_id, scope, node_type, attributes, updated_by, updated_at, created_at) "
           "SELECT 'g' || i, 'ENVIRONMENT', 'bench', '{}', 'bench', '2026-01-01', '2026-01-01' FROM "
           "generate_series(0, " + n + " - 1) i; INSERT INTO quarngraph.edges (edge_id, source_node_id, "
           "target_node_id, scope, relationship, attributes, created_at) SELECT md5(i::text)::uuid, 'g' || "
           "floor(random() * " + n + ")::bigint, 'g' || floor(random() * " + n + ")::bigint, 'ENVIRONMENT', 'r' || "
           "(i % 3), '{}', '2026-01-01' FROM generate_series(0, " + m + " - 1) i";
  };
  d.settle = "VACUUM (ANALYZE) quarngraph.nodes, quarngraph.edges";
  d.time = [](quarn::json::Timestamp t) { return quarn::json::format_rfc3339(t); };
  d.rels = "{r0,r1}";
  return d;
}

// Engine and raw take turns call by call (which of the two goes first alternates), so both see the
// same machine; each side's figure is the median of its per-call times, which a burst of load on the
// shared machine moves less than it moves a mean.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

void alternate(const char* backend, const char* what, long n, const std::function<void(long)>& engine,
               const std::function<void(long)>& raw_call, const char* goal) {
  std::vector<double> ours(static_cast<std::size_t>(n)), raw_s(static_cast<std::size_t>(n));
  double ours_sum = 0, raw_sum = 0;
  for (long i = 0; i < n; ++i) {
    auto engine_turn = [&] {
      const auto start = Clock::now();
      engine(i);
      ours[static_cast<std::size_t>(i)] = seconds(Clock::now() - start);
      ours_sum += ours[static_cast<std::size_t>(i)];
    };
    auto raw_turn = [&] {
      const auto start = Clock::now();
      raw_call(i);
      raw_s[static_cast<std::size_t>(i)] = seconds(Clock::now() - start);
      raw_sum += raw_s[static_cast<std::size_t>(i)];
    };
    if (i % 2 == 0) {
      engine_turn();
      raw_turn();
    } else {
      raw_turn();
      engine_turn();
    }
  }
  report(backend, what, median(ours), median(raw_s), goal);
  std::printf("%-8s %-40s (means: ratio %.2fx)\n", backend, "", ours_sum / raw_sum);
}

void run_nodes(const BackendDispatch& b, Raw& raw, const Dialect& d, long ops) {
  const std::string prefix = std::to_string(static_cast<long>(Clock::now().time_since_epoch().count() % 1000000));
  auto id = [&](const char* who, long i) { return std::string(who) + prefix + "-" + std::to_string(i); };
  auto args = [&](const std::string& node_id, long i, const char* expected) {
    return std::vector<std::string>{node_id, "LOCAL", "bench", "{}", "1", "bench", d.time(at(i)), d.time(at(i)),
                                    expected};
  };
  std::printf("%-8s node calls: engine and raw alternate call by call, medians of the per-call times\n", d.name);
  alternate(
      d.name, "node upsert (insert)", ops,
      [&](long i) { require(quarn::engine::with_store<graph::Store>(b, [&](auto& s) { return s.upsert_node(make_node(id("e", i), i), 0, false, graph::attributes_cap()); }).has_value(), "upsert insert"); },
      [&](long i) { raw.run(d.upsert, args(id("r", i), i, "0")); }, "<= 1.3x");
  alternate(
      d.name, "node upsert (gated update)", ops,
      [&](long i) {
        require(quarn::engine::with_store<graph::Store>(b, [&](auto& s) { return s.upsert_node(make_node(id("e", i), i + 1), 1, false, graph::attributes_cap()); }).has_value(), "upsert update");
      },
      [&](long i) { raw.run(d.upsert, args(id("r", i), i + 1, "1")); }, "<= 1.3x");
  alternate(
      d.name, "node get", ops,
      [&](long i) {
        auto n = quarn::engine::with_store<graph::Store>(b, [&](auto& s) { return s.get_node(id("e", i), graph::GraphScope::Local); });
        require(n.has_value() && n->has_value(), "get");
      },
      [&](long i) { raw.run(d.get, {id("r", i), "LOCAL"}); }, "<= 1.3x");
}

// 10^5 nodes in scope IDENTITY; walks of 50 pages of 100 from the newest.
void run_pages(const BackendDispatch& b, Raw& raw, const Dialect& d) {
  for (long i = 0; i < 100000; ++i) {
    auto n = make_node("p" + std::to_string(i), i);
    n.scope = graph::GraphScope::Identity;
    require(quarn::engine::with_store<graph::Store>(b, [&](auto& s) { return s.upsert_node(n, 0, true, graph::attributes_cap()); }).has_value(), "fill pages");
  }
  if (!d.settle.empty()) raw.script(d.settle);
  constexpr int kPages = 50;
  graph::NodeFilter filter;
  filter.scope = graph::GraphScope::Identity;
  // Each round walks both sides page by page in turn, so both see the same machine; a first untimed
  // round warms the caches for both, so the side that runs first does not pay the cold reads for the
  // other. The engine's answer is the page's JSON text (what quarngraph_query_nodes returns); the
  // cursor and the row count are read back from it outside the timed part.
  // Each side's figure is its rows per second at the median of its per-page times over the timed
  // rounds (every page holds 100 rows), which a burst of load on the shared machine moves less than
  // it moves a sum; the ratio of the sums is printed beside it.
  constexpr int kRounds = 5;
  long ours_rows = 0, raw_rows = 0;
  double ours = 0, raw_s = 0;
  std::vector<double> ours_pages, raw_pages;
  for (int round = 0; round <= kRounds; ++round) {
    long e_rows = 0, r_rows = 0;
    double e_time = 0, r_time = 0;
    std::vector<double> e_pages, r_pages;
    std::optional<graph::ListCursor> cursor;
    std::string ts, id;
    for (int p = 0; p < kPages; ++p) {
      Result<std::string, graph::GraphStoreError> text;
      auto engine_page = [&] {
        const auto start = Clock::now();
        text = quarn::engine::with_store<graph::Store>(b, [&](auto& s) { return s.query_nodes_json(filter, cursor, 100); });
        e_pages.push_back(seconds(Clock::now() - start));
        e_time += e_pages.back();
      };
      auto raw_page = [&] {
        const auto start = Clock::now();
        const long n = p == 0 ? raw.run(d.page_first, {"IDENTITY", "100"}, 6, 0, &ts, &id)
                              : raw.run(d.page_next, {"IDENTITY", ts, id, "100"}, 6, 0, &ts, &id);
        r_pages.push_back(seconds(Clock::now() - start));
        r_time += r_pages.back();
        require(n == 100, "raw page");
        r_rows += n;
      };
      // The side that reads a page second finds its rows in the processor's caches: take turns.
      if (p % 2 == 0) {
        engine_page();
        raw_page();
      } else {
        raw_page();
        engine_page();
      }
      require(text.has_value(), "query_nodes");
      auto page = quarn::json::decode<graph::NodeListPage>(*text);
      require(page.has_value() && page->next_cursor.has_value() && page->items.size() == 100, "query_nodes page");
      e_rows += static_cast<long>(page->items.size());
      cursor = page->next_cursor;
    }
    if (round == 0) continue;
    ours_rows += e_rows;
    ours += e_time;
    raw_rows += r_rows;
    raw_s += r_time;
    ours_pages.insert(ours_pages.end(), e_pages.begin(), e_pages.end());
    raw_pages.insert(raw_pages.end(), r_pages.begin(), r_pages.end());
  }
  const double ours_median = 100.0 / median(ours_pages), raw_median = 100.0 / median(raw_pages);
  std::printf("%-8s query_nodes 50x100 over 100000 nodes: engine %9.0f rows/s, raw %9.0f rows/s, ratio %.2fx "
              "(goal >= 0.8x; pages in turns, medians of %d timed rounds after a warm-up round; sums: ratio %.2fx)\n",
              d.name, ours_median, raw_median, ours_median / raw_median, kRounds,
              (ours_rows / ours) / (raw_rows / raw_s));
}

// k-hop (depth 3, both, two relationships) from 1,000 random starts on a graph of `edges` edges
// over edges/4 nodes (mean degree 8), filled on one backend.
struct KhopGraph {
  const BackendDispatch* b;
  Raw* raw;
  const Dialect* d;
  long edges;
  graph::TraversalConfig config;
  std::vector<std::string> starts;
  std::vector<std::string> raw_args;
  // Per-walk seconds of each side, in the order walked, and the entries the engine answered.
  std::vector<double> ours, raw_s;
  long ours_rows = 0;

  long run_raw(long i) {
    auto args = raw_args;
    args[0] = starts[static_cast<std::size_t>(i)];
    return raw->run(d->khop, args);
  }
};

KhopGraph fill_khop(const BackendDispatch& b, Raw& raw, const Dialect& d, long edges) {
  KhopGraph g{&b, &raw, &d, edges, {}, {}, {}, {}, {}, 0};
  const long nodes = edges / 4;
  raw.script(d.clear);
  raw.script(d.fill(nodes, edges));
  if (!d.settle.empty()) raw.script(d.settle);
  g.config.max_depth = 3;
  g.config.edge_relationships = {"r0", "r1"};
  g.config.direction = graph::EdgeDirection::Both;
  std::mt19937 rng(7);
  for (int i = 0; i < 1000; ++i) g.starts.push_back("g" + std::to_string(rng() % nodes));
  const bool sqlite = std::string(d.name) == "sqlite";
  g.raw_args = {"", "ENVIRONMENT", d.rels, "3", sqlite ? "3072" : "1024"};
  // One untimed walk from every start first, so that neither side pays for the cold reads after the
  // fill.
  for (long i = 0; i < 1000; ++i) g.run_raw(i);
  return g;
}

// Walks the starts [from, to) of `g`, each by the engine and raw one after the other, so both see
// the same machine. The engine's answer is the JSON text quarngraph_traverse_k_hop returns; its
// entries are counted outside the timed part.
void walk_khop(KhopGraph& g, long from, long to) {
  for (long i = from; i < to; ++i) {
    Result<std::string, graph::GraphStoreError> r;
    double ours = 0, raw_s = 0;
    auto engine_walk = [&] {
      const auto start = Clock::now();
      r = quarn::engine::with_store<graph::Store>(*g.b, [&](auto& s) {
        return s.traverse_k_hop_json(g.starts[static_cast<std::size_t>(i)], graph::GraphScope::Environment, g.config);
      });
      ours = seconds(Clock::now() - start);
    };
    auto raw_walk = [&] {
      const auto start = Clock::now();
      g.run_raw(i);
      raw_s = seconds(Clock::now() - start);
    };
    // The side that walks a start second finds its rows in the processor's caches: take turns.
    if (i % 2 == 0) {
      engine_walk();
      raw_walk();
    } else {
      raw_walk();
      engine_walk();
    }
    require(r.has_value(), "traverse_k_hop");
    auto entries = quarn::json::decode<std::vector<graph::KhopEntry>>(*r);
    require(entries.has_value(), "traverse_k_hop answer");
    g.ours_rows += static_cast<long>(entries->size());
    g.ours.push_back(ours);
    g.raw_s.push_back(raw_s);
  }
}

// Each side's figure is the median of its per-walk times (the means' ratio printed beside it); the
// engine's median is returned.
double report_khop(const KhopGraph& g) {
  double ours_sum = 0, raw_sum = 0;
  for (std::size_t i = 0; i < g.ours.size(); ++i) {
    ours_sum += g.ours[i];
    raw_sum += g.raw_s[i];
  }
  const double ours_median = median(g.ours), raw_median = median(g.raw_s);
  std::printf("%-8s k-hop depth 3 both on %7ld edges: engine %.0f us/call, raw %.0f us/call, ratio %.2fx (goal <= "
              "1.3x; walks in turns, medians; means: ratio %.2fx); %.1f nodes per answer (raw: %s)\n",
              g.d->name, g.edges, ours_median * 1e6, raw_median * 1e6, ours_median / raw_median, ours_sum / raw_sum,
              static_cast<double>(g.ours_rows) / static_cast<double>(g.ours.size()), "the recursive statement");
  return ours_median;
}

// The k-hop figures on the graphs of 10^4 and `large_edges` edges, and the growth of the engine's
// walk from the one to the other. With a second backend for the large graph (`large`), both graphs
// are stored at once, each in a database of its own, and walked in alternating blocks of starts
// (which graph goes first alternating), so the growth compares walks made under the same load and
// processor state; otherwise the small graph is walked, then replaced by the large one and walked.
void run_khop(const BackendDispatch& b, Raw& raw, const Dialect& d, long large_edges, const BackendDispatch* large,
              Raw* large_raw) {
  double small_median = 0, large_median = 0;
  if (large) {
    constexpr long kBlock = 50;
    KhopGraph small_graph = fill_khop(b, raw, d, 10000);
    KhopGraph large_graph = fill_khop(*large, *large_raw, d, large_edges);
    for (long from = 0, block = 0; from < 1000; from += kBlock, ++block) {
      if (block % 2 == 0) {
        walk_khop(small_graph, from, from + kBlock);
        walk_khop(large_graph, from, from + kBlock);
      } else {
        walk_khop(large_graph, from, from + kBlock);
        walk_khop(small_graph, from, from + kBlock);
      }
    }
    small_median = report_khop(small_graph);
    large_median = report_khop(large_graph);
    large_raw->script(d.clear);
  } else {
    KhopGraph small_graph = fill_khop(b, raw, d, 10000);
    walk_khop(small_graph, 0, 1000);
    small_median = report_khop(small_graph);
    KhopGraph large_graph = fill_khop(b, raw, d, large_edges);
    walk_khop(large_graph, 0, 1000);
    large_median = report_khop(large_graph);
  }
  std::printf("%-8s k-hop growth from 10^4 to %ld edges: %.2fx (goal <= 2x; %s)\n", d.name, large_edges,
              large_median / small_median,
              large ? "both graphs stored at once, each in its own database file, walked in alternating blocks of "
                      "50 starts"
                    : "the small graph walked, then replaced by the large one and walked");
}

// `part` names one group to run alone ("nodes", "pages" or "khop", for profiling); empty runs all.
// `large` (SQLite) is a second backend that holds the large k-hop graph beside the small one.
void run_all(const BackendDispatch& b, Raw& raw, const Dialect& d, long ops, long large_edges, const std::string& part,
             const BackendDispatch* large = nullptr, Raw* large_raw = nullptr) {
  if (!d.settle.empty()) std::printf("%-8s after each fill, before any timed call: %s\n", d.name, d.settle.c_str());
  if (part.empty() || part == "nodes") run_nodes(b, raw, d, ops);
  if (part.empty() || part == "pages") run_pages(b, raw, d);
  if (part.empty() || part == "khop") run_khop(b, raw, d, large_edges, large, large_raw);
  raw.script(d.clear);
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_graph [ops, default 400] [large_edges, default 1000000] [nodes|pages|khop]\n"
    "\n"
    "The graph store beside the same work run raw (SQLite in a temporary WAL file; QUARN_TEST_PG_DSN\n"
    "adds PostgreSQL in a scratch database). Prints calls/s of both sides and their ratio for node get\n"
    "and upsert, rows/s of a query_nodes walk deep into 10^5 nodes, k-hop (depth 3) time per call on\n"
    "10^4 and large_edges edges with its growth. The third argument runs one group alone.\n";

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  long ops = argc > 1 ? std::atol(argv[1]) : 400;
  long large_edges = argc > 2 ? std::atol(argv[2]) : 1000000;
  const std::string part = argc > 3 ? argv[3] : "";
  std::printf("bench_graph (%s build)\n", QUARN_BENCH_BUILD_TYPE);
  if (auto s = quarn::bench::ScratchSqlite::open("bench_graph")) {
    auto large = quarn::bench::ScratchSqlite::open("bench_graph_large");
    if (!large) return 1;
    SqliteRaw raw(s->handle);
    SqliteRaw large_raw(large->handle);
    run_all(s->dispatch, raw, sqlite_dialect(), ops, large_edges, part, &large->dispatch, &large_raw);
  } else {
    return 1;
  }
  if (const char* dsn = std::getenv("QUARN_TEST_PG_DSN")) {
    auto s = quarn::bench::ScratchPg::open("bench_graph", dsn);
    if (!s) return 1;
    // The baseline runs on the engine's own server session (ScratchPg::engine_session).
    PGconn* session = s->engine_session();
    if (!session) return 1;
    std::printf("postgres: raw statements on the engine's own server session\n");
    PgRaw raw(session);
    raw.script(pg_dialect().clear);
    run_all(s->dispatch, raw, pg_dialect(), ops, large_edges, part);
  } else {
    std::printf("postgres: set QUARN_TEST_PG_DSN to measure PostgreSQL too\n");
  }
  return 0;
}
