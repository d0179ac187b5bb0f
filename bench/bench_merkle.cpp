// The Merkle store per backend at n = 2^10, 2^14, 2^17, 2^20 leaves of one tenant (pre-filled by raw
// inserts, then caught up once): appends/s beside raw prepared INSERTs of the same rows, one
// transaction each; inclusion proofs/s, consistency proofs/s and trust_grant_inclusion_proof calls/s
// beside the bound (an in-memory RFC 6962 reference over the same hashes plus raw primary-key reads
// of as many rows as each proof reads); rows read, statements run and proof lengths per operation.
//
//   bench_merkle [max_log2=20]        PostgreSQL too when QUARN_TEST_PG_DSN is set
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "../tests/audit/tenant_log.hpp"
#include "audit/proofs.hpp"
#include "quarn/crypto/hash.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"
#include "util/fmt.hpp"
#include "build_type.hpp"

using namespace quarn;
using audit::merkle::Hash32;
using Clock = std::chrono::steady_clock;

namespace {

// The hash depends only on the index, so both backends and both tenants (the pre-filled one and
// the raw one) store identical leaf hashes for the same position.
Hash32 h_of(std::uint64_t i) { return crypto::sha256(crypto::as_bytes("bench " + std::to_string(i))); }

double secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// Builds an entry in memory for append_leaf. Only the entry id, sequence number, chain id and time
// vary, all derived from `chain`; the two hashes are fixed 32-byte fills and the signature is a
// placeholder, so preparing a leaf costs little inside the timed append loop.
audit::AuditLeaf leaf_for(const std::string& tenant, std::int64_t chain) {
  audit::AuditLeaf l;
  l.chain_event_id = chain;
  l.entry.entry_id = "e" + std::to_string(chain);
  l.entry.sequence_number = chain;
  l.entry.tenant_id = tenant;
  l.entry.actor_id = "bench";
  l.entry.action_type = "system_event";
  l.entry.subject_kind = "trace";
  l.entry.subject_id = "t";
  l.entry.prev_hash.bytes.assign(32, 0);
  l.entry.entry_hash.bytes.assign(32, 1);
  l.entry.recorded_at = json::Timestamp{1767225600 + chain, 0};
  l.entry.signature = "s";
  return l;
}

// One backend under test with its label for the printed rows. `backend.kind` decides which pointer
// is usable: main fills in one and leaves the other null, so each method must branch on sqlite()
// before touching either.
struct Bench {
  engine::BackendDispatch backend;
  const char* name;

  bool sqlite() const { return backend.kind == engine::BackendKind::Sqlite; }

  // Goes through the batch calls because callers pass several statements in one string, such as
  // the settings wrapped around the grant insert.
  void exec(const std::string& sql) {
    if (sqlite()) {
      auto l = backend.sqlite->lock();
      (void)l->execute_batch(sql);
    } else {
      auto c = backend.postgres->checkout_with_retry();
      (void)(*c)->batch_execute(sql);
    }
  }

  // Raw leaf rows [from, to) of `tenant`, chain ids offset by `chain0`; `per_tx` rows per transaction.
  void raw_insert(const std::string& tenant, std::uint64_t from, std::uint64_t to, std::uint64_t per_tx,
                  std::int64_t chain0) {
    // Only PostgreSQL keeps the table under a schema, and the placeholder syntax differs too, so
    // the statement is assembled per dialect from the same column list.
    const std::string table = sqlite() ? "merkle_leaves" : "quarnvorn.merkle_leaves";
    const std::string sql = "INSERT INTO " + table +
                            " (tenant_id, leaf_index, chain_event_id, leaf_hash, canonical_bytes, leaf_serialized) "
                            "VALUES (" +
                            (sqlite() ? "?1, ?2, ?3, ?4, ?5, ?6" : "$1, $2, $3, $4, $5, $6") + ")";
    const std::vector<std::uint8_t> blob(200, 'x');
    if (sqlite()) {
      auto l = backend.sqlite->lock();
      // The outer loop has no step of its own: the inner loop advances `i`, so `per_tx` must be at
      // least 1. With 2^17 = 131072 rows and 50000 per transaction, this commits batches of 50000,
      // 50000 and 31072.
      for (std::uint64_t i = from; i < to;) {
        auto tx = l->begin();
        for (std::uint64_t k = 0; k < per_tx && i < to; ++k, ++i) {
          const Hash32 h = h_of(i);
          (void)l->execute(sql, tenant, static_cast<std::int64_t>(i), chain0 + static_cast<std::int64_t>(i),
                           std::span<const std::uint8_t>(h), blob, blob);
        }
        (void)tx->commit();
      }
      return;
    }
    namespace pg = store::pg;
    auto c = backend.postgres->checkout_with_retry();
    for (std::uint64_t i = from; i < to;) {
      auto tx = (*c)->begin();
      for (std::uint64_t k = 0; k < per_tx && i < to; ++k, ++i) {
        const Hash32 h = h_of(i);
        (void)tx->execute(
            sql, {pg::text(tenant), pg::int8(static_cast<std::int64_t>(i)),
                  pg::int8(chain0 + static_cast<std::int64_t>(i)), pg::bytea(h), pg::bytea(blob), pg::bytea(blob)});
      }
      (void)tx->commit();
    }
  }

  // `count` primary-key reads of leaf hashes of `tenant` on one connection.
  void pk_reads(const std::string& tenant, std::uint64_t n, std::uint64_t count, std::mt19937_64& rng) {
    // `n` must not be zero, because each index is drawn as rng() % n. Drawing from [0, n) hits
    // existing rows as long as the tenant holds leaves 0 to n - 1. The lock or connection is taken
    // once for the whole batch, so the cost measured is mostly that of the reads.
    if (sqlite()) {
      auto l = backend.sqlite->lock();
      for (std::uint64_t k = 0; k < count; ++k)
        (void)l->query_optional(
            "SELECT leaf_hash FROM merkle_leaves WHERE tenant_id = ?1 AND leaf_index = ?2",
            [](store::SqliteRow& r) { return r.blob(0); }, tenant, static_cast<std::int64_t>(rng() % n));
      return;
    }
    namespace pg = store::pg;
    auto c = backend.postgres->checkout_with_retry();
    for (std::uint64_t k = 0; k < count; ++k)
      (void)(*c)->query_opt("SELECT leaf_hash FROM quarnvorn.merkle_leaves WHERE tenant_id = $1 AND leaf_index = $2",
                            {pg::text(tenant), pg::int8(static_cast<std::int64_t>(rng() % n))});
  }

  // The phases build on each other: fill, catch-up, appends, the in-memory reference, the proofs,
  // then the grants. Each size has its own tenant name, so trees of different sizes share the
  // tables without mixing.
  void run(unsigned log2) {
    const std::uint64_t n = std::uint64_t{1} << log2;
    const std::string tenant = "bench" + std::to_string(log2);
    auto t0 = Clock::now();
    // With an offset of 1, leaf i gets chain id i + 1. The grant rows further down rely on this
    // mapping.
    raw_insert(tenant, 0, n, 50000, 1);
    const double fill = secs(t0);
    // Created after the raw fill and asked for its root before any append, so the cost of taking
    // in the n raw leaves is reported as catch-up and does not fall on the first append.
    auto store = std::make_unique<audit::merkle::TenantLog>(backend, tenant);
    t0 = Clock::now();
    (void)store->root();
    const double catch_up = secs(t0);

    // Appends beside raw inserts of the same rows, one transaction each.
    constexpr int kAppends = 300;
    t0 = Clock::now();
    std::uint64_t rows = 0, stmts = 0;
    for (int i = 0; i < kAppends; ++i) {
      // Raw rows use chain ids 1 to n, so starting at n + 10 avoids a clash: for n = 1024 the fill
      // ends at 1024 and the appends use 1034 to 1333.
      auto r = store->append_leaf(leaf_for(tenant, static_cast<std::int64_t>(n) + 10 + i));
      if (!r) std::fprintf(stderr, "append: %s\n", r.error().display().c_str());
      rows += store->stats().rows_read;
      stmts += store->stats().statements;
    }
    const double append_rate = kAppends / secs(t0);
    // A separate tenant lets the raw rows start at leaf index 0 without colliding with the tree
    // being measured.
    const std::string raw_tenant = "raw" + std::to_string(log2);
    t0 = Clock::now();
    raw_insert(raw_tenant, 0, kAppends, 1, 1);
    const double raw_rate = kAppends / secs(t0);
    std::printf(
        "%-8s n=2^%-2u fill %.1fs catch-up %.1fs | append %8.0f/s raw insert %8.0f/s ratio %.2f | "
        "rows/append %.1f stmts/append %.1f\n",
        name, log2, fill, catch_up, append_rate, raw_rate, append_rate / raw_rate, double(rows) / kAppends,
        double(stmts) / kAppends);

    const std::uint64_t size = n + kAppends;
    std::vector<Hash32> hashes;  // the in-memory reference over the same hashes
    hashes.reserve(size);
    // Read back instead of recomputed with h_of, because the appended leaves get their hashes from
    // append_leaf.
    auto all = store->all_leaf_hashes();
    if (all) hashes = std::move(*all);
    verify::MerkleLevels levels;
    for (const auto& h : hashes) verify::merkle_levels_push(levels, h);
    // Seeding by size makes the inclusion proofs ask for the same sequence of leaves on each
    // backend.
    std::mt19937_64 rng(log2);

    constexpr int kProofs = 500;
    std::uint64_t proof_rows = 0, proof_len = 0;
    t0 = Clock::now();
    for (int i = 0; i < kProofs; ++i) {
      auto p = store->inclusion_proof(rng() % size);
      proof_rows += store->stats().rows_read;
      if (p) proof_len += p->siblings.size();
    }
    const double incl = kProofs / secs(t0);
    t0 = Clock::now();
    for (int i = 0; i < kProofs; ++i) (void)verify::merkle_levels_audit_path(levels, rng() % size);
    // Reads as many rows as all the inclusion proofs together: if 500 proofs read 20 rows each,
    // this makes 10000 reads.
    pk_reads(tenant, size, proof_rows, rng);
    const double incl_bound = kProofs / secs(t0);

    std::uint64_t cons_rows = 0, cons_len = 0;
    t0 = Clock::now();
    for (int i = 0; i < kProofs; ++i) {
      // Keeps the old size between 1 and size - 1, leaving out the empty tree and the tree
      // compared with itself. For size 1324 the remainder is 0 to 1322, giving 1 to 1323.
      const std::uint64_t old = 1 + rng() % (size - 1);
      auto c = store->consistency_proof(old, size);
      cons_rows += store->stats().rows_read;
      if (c) cons_len += c->proof_hashes.size();
    }
    const double cons = kProofs / secs(t0);
    t0 = Clock::now();
    for (int i = 0; i < kProofs; ++i) {
      std::vector<Hash32> out;
      // In RFC 6962 terms this is SUBPROOF over the whole tree; `true` says the old tree's root is
      // already known to the verifier, so it can be left out of the proof.
      verify::merkle_levels_subproof(1 + rng() % (size - 1), 0, size, true, levels, out);
    }
    pk_reads(tenant, size, cons_rows, rng);
    const double cons_bound = kProofs / secs(t0);
    std::printf(
        "%-8s n=2^%-2u inclusion %7.0f/s bound %7.0f/s ratio %.2f rows %.1f len %.1f | consistency %7.0f/s "
        "bound %7.0f/s ratio %.2f rows %.1f len %.1f\n",
        name, log2, incl, incl_bound, incl / incl_bound, double(proof_rows) / kProofs, double(proof_len) / kProofs,
        cons, cons_bound, cons / cons_bound, double(cons_rows) / kProofs, double(cons_len) / kProofs);

    // trust_grant_inclusion_proof: one head over the whole tree, grants on sampled leaves.
    const std::string p = sqlite() ? "" : "quarnvorn.";
    // Fetched again because the appends changed the tree; the head must pair this root with the
    // full `size`.
    auto root = store->root();
    verify::SignedTreeHead head;
    head.tree_size = size;
    head.root_hash = *root;
    head.timestamp = json::Timestamp{1767225600, 0};
    head.signature.classical.public_key.assign(32, 1);
    (void)store->insert_sth(head);
    std::vector<audit::Uuid16> grants;
    // Spreads 64 grants evenly over the pre-filled leaves. For n = 1024 the step is 16, so grant 3
    // names chain id 49, which is leaf 48. The step needs n to be at least 64.
    for (int i = 0; i < 64; ++i) {
      audit::Uuid16 id{};
      // The size and the grant number together keep ids distinct across all runs on one database.
      id[0] = static_cast<std::uint8_t>(log2);
      id[15] = static_cast<std::uint8_t>(i);
      grants.push_back(id);
      const std::string gid = audit::uuid_text(id);
      exec(std::string(sqlite() ? "PRAGMA foreign_keys = OFF; "
                                : "BEGIN; SET LOCAL session_replication_role = replica; ") +
           "INSERT INTO " + p +
           "federation_trust_grants (grant_id, grantee_key, granter_key, purpose, scope, "
           "granted_at, chain_event_id, chain_event_hash, tenant_id) VALUES ('" +
           gid + "', 'g" + gid + "', 'granter', 'technical', '*', '2026-01-01T00:00:00.000000Z', " +
           std::to_string(1 + i * (n / 64)) + ", " + (sqlite() ? "X'00'" : "'\\x00'") + ", '" + tenant + "'); " +
           (sqlite() ? "PRAGMA foreign_keys = ON;" : "COMMIT;"));
    }
    constexpr int kGrantProofs = 300;
    t0 = Clock::now();
    for (int i = 0; i < kGrantProofs; ++i) {
      auto r = audit::trust_grant_inclusion_proof(backend, grants[i % grants.size()]);
      if (!r) std::fprintf(stderr, "grant proof: %s\n", r.error().display().c_str());
    }
    const double grant_rate = kGrantProofs / secs(t0);
    t0 = Clock::now();
    // Samples below n, not `size`, because the grants sit only on pre-filled leaves.
    for (int i = 0; i < kGrantProofs; ++i) (void)verify::merkle_levels_audit_path(levels, rng() % n);
    // The grant read, the head read, the two leaf lookups and the proof's own rows.
    pk_reads(tenant, size, kGrantProofs * (4 + proof_rows / kProofs), rng);
    const double grant_bound = kGrantProofs / secs(t0);
    std::printf("%-8s n=2^%-2u trust_grant_inclusion_proof %7.0f/s bound %7.0f/s ratio %.2f\n", name, log2, grant_rate,
                grant_bound, grant_rate / grant_bound);
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  quarn::bench_build::print_build_type("bench_merkle");
  // Sizes above the limit are skipped: 16 runs 2^10 and 2^14. A limit from 0 to 9 leaves nothing
  // to measure.
  const unsigned max_log2 = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 20;
  std::vector<unsigned> sizes;
  for (unsigned k : {10u, 14u, 17u, 20u})
    if (k <= max_log2) sizes.push_back(k);
  {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/bench_merkle_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    auto b = store::SqliteBackend::open("sqlite://" + dir + "/bench.db");
    if (!b) {
      std::fprintf(stderr, "%s\n", b.error().message.c_str());
      return 1;
    }
    Bench bench{{engine::BackendKind::Sqlite, *b, nullptr}, "sqlite"};
    for (unsigned k : sizes) bench.run(k);
  }
  if (const char* dsn = std::getenv("QUARN_TEST_PG_DSN"); dsn && *dsn) {
    auto b = store::pg::PostgresBackend::connect(dsn);
    if (!b) {
      std::fprintf(stderr, "%s\n", b.error().c_str());
      return 1;
    }
    Bench bench{{engine::BackendKind::Postgres, nullptr, *b}, "postgres"};
    // Unlike the fresh SQLite file, this database outlives the run, and the fill starts again at
    // leaf index 0, so earlier rows must go first. The match is by prefix: any tenant whose name
    // starts with `bench` or `raw` loses its leaves.
    bench.exec(
        "DELETE FROM quarnvorn.merkle_leaves WHERE tenant_id LIKE 'bench%' OR tenant_id LIKE 'raw%'; "
        "DELETE FROM quarnvorn.merkle_nodes WHERE tenant_id LIKE 'bench%'; "
        "DELETE FROM quarnvorn.merkle_tree_state WHERE tenant_id LIKE 'bench%'; "
        "DELETE FROM quarnvorn.merkle_sth_log WHERE tenant_id LIKE 'bench%'; "
        "DELETE FROM quarnvorn.federation_trust_grants WHERE tenant_id LIKE 'bench%'");
    for (unsigned k : sizes) bench.run(k);
  }
  return 0;
}
