// The Merkle store on both backends: RFC 6962 roots, paths and consistency proofs against the
// in-memory reference, the node catch-up, removed leaves, the O(log n) read bound, the head row
// mapping, corrupted rows, a refused leaf write, and concurrent appends.
#include <gtest/gtest.h>

#include <bit>
#include <thread>

#include "audit/merkle_store/store.hpp"
#include "audit/reads.hpp"
#include "backend_fixture.hpp"
#include "tenant_log.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/hash.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"
#include "util/fmt.hpp"

namespace quarn::audit::merkle {
namespace {

// Builds the same leaf for the same tenant and seq, so a test can hash one copy as its expected
// value and append another. Only chain_event_id must be new within a tenant; the leaf's place in
// the log is chosen by the append, not by seq.
AuditLeaf make_leaf(const std::string& tenant, std::int64_t seq) {
  AuditLeaf leaf;
  leaf.chain_event_id = seq;
  auto& e = leaf.entry;
  // Pads seq to the twelve digits of a UUID's last group: 5000 has four digits, so eight zeros go
  // in front. seq must have at most twelve digits, as the count is unsigned and would wrap.
  e.entry_id =
      fmt::fill("00000000-0000-4000-8000-{}", std::string(12 - std::to_string(seq).size(), '0') + std::to_string(seq));
  e.sequence_number = seq;
  e.tenant_id = tenant;
  e.actor_id = "actor";
  e.action_type = "system_event";
  e.subject_kind = "trace";
  e.subject_id = "trace-" + std::to_string(seq);
  e.payload = json::Value(seq);
  e.prev_hash.bytes.assign(32, 0);
  e.recorded_at = json::Timestamp{1741064767 + seq, 500000000};
  // Comes after the fields above because the hash is taken over the entry as it stands here; a
  // test that changed one of them later would hold an entry that no longer matches its own hash.
  e.entry_hash.bytes = *compute_entry_hash(e);
  e.signature = "sig";
  return leaf;
}

// Gives raw_leaves and the tests the same hash for index i, so the expected leaf list can be
// rebuilt without reading the database, and a deleted leaf can be put back exactly as it was.
Hash32 synthetic_hash(std::uint64_t i) {
  auto d = crypto::sha256(crypto::as_bytes("leaf " + std::to_string(i)));
  return d;
}

// Fills only the classical half with bytes; the post-quantum half gets an algorithm but no key or
// signature, which is why the mode is ClassicalOnly. Nothing is checked here, so callers may pass
// a real signature or filler bytes.
verify::HybridSignature test_signature(std::span<const std::uint8_t> pub, std::span<const std::uint8_t> sig) {
  verify::HybridSignature s;
  s.crypto_kind = verify::kCryptoKindQrn1;
  s.classical.algorithm = verify::ClassicalAlgorithm::Ed25519;
  s.classical.public_key.assign(pub.begin(), pub.end());
  s.classical.signature.assign(sig.begin(), sig.end());
  s.pqc.algorithm = verify::PqcAlgorithm::MlDsa65;
  s.mode = verify::SignatureMode::ClassicalOnly;
  return s;
}

// Fixture whose tests run against either backend. sqlite() picks between the two SQL dialects and
// error prefixes, while the helpers below compare what the store answers with reference functions
// that work on a plain list of leaf hashes.
class MerkleStoreTest : public AuditBackendTest {
 protected:
  // Each call makes a new TenantLog over the shared backend_, so two of them for one tenant work
  // on the same rows.
  std::unique_ptr<TenantLog> store(const std::string& tenant = "t1") {
    return std::make_unique<TenantLog>(backend_, tenant);
  }

  // Leaves written behind the store's back (no nodes), in one transaction.
  void raw_leaves(const std::string& tenant, std::uint64_t from, std::uint64_t to) {
    // The range is half-open: from is written, to is not. ASSERT_* returns from this helper alone,
    // so a caller goes on after a failure here and then fails on its own checks.
    if (sqlite()) {
      auto lease = backend_.sqlite->lock();
      ASSERT_TRUE(lease);
      auto tx = lease->begin();
      ASSERT_TRUE(tx);
      for (std::uint64_t i = from; i < to; ++i) {
        const Hash32 h = synthetic_hash(i);
        // The chain event id is i + 1, so leaves 0 to 4099 take ids 1 to 4100. A test that appends
        // a make_leaf on top must use a higher seq (5000, 100 and 999999 below) or it hits the
        // unique key on chain events.
        auto r = lease->execute(
            "INSERT INTO merkle_leaves (tenant_id, leaf_index, chain_event_id, leaf_hash, canonical_bytes, "
            "leaf_serialized) VALUES (?1, ?2, ?3, ?4, X'00', X'00')",
            tenant, static_cast<std::int64_t>(i), static_cast<std::int64_t>(i + 1), std::span<const std::uint8_t>(h));
        ASSERT_TRUE(r) << r.error().message;
      }
      ASSERT_TRUE(tx->commit());
      return;
    }
    auto c = backend_.postgres->checkout_with_retry();
    ASSERT_TRUE(c);
    auto tx = (*c)->begin();
    ASSERT_TRUE(tx);
    for (std::uint64_t i = from; i < to; ++i) {
      const Hash32 h = synthetic_hash(i);
      namespace pg = store::pg;
      // The canonical bytes and the serialized leaf are a single zero byte and do not match
      // leaf_hash. The tests built on these rows therefore ask only for sizes, hashes, roots and
      // proofs, not for the leaf itself.
      auto r = tx->execute(
          "INSERT INTO quarnvorn.merkle_leaves (tenant_id, leaf_index, chain_event_id, leaf_hash, canonical_bytes, "
          "leaf_serialized) VALUES ($1, $2, $3, $4, '\\x00', '\\x00')",
          {pg::text(tenant), pg::int8(static_cast<std::int64_t>(i)), pg::int8(static_cast<std::int64_t>(i + 1)),
           pg::bytea(h)});
      ASSERT_TRUE(r) << r.error().display;
    }
    ASSERT_TRUE(tx->commit());
  }

  // Appends seq 1 to n to a log that must start empty, and checks index, size and root against the
  // reference after each step. It stops at the first failed append, and by then the returned list
  // already holds the refused leaf's hash.
  std::vector<Hash32> append_n(TenantLog& s, const std::string& tenant, int n) {
    std::vector<Hash32> hashes;
    for (int i = 1; i <= n; ++i) {
      AuditLeaf leaf = make_leaf(tenant, i);
      auto canonical = audit_leaf_canonical_bytes(leaf);
      // Taken before the append, because the leaf is moved away there.
      hashes.push_back(audit_leaf_hash(*canonical));
      auto r = s.append_leaf(std::move(leaf));
      EXPECT_TRUE(r) << (r ? "" : r.error().display());
      if (!r) return hashes;
      // seq counts from 1 and leaf indices from 0, so leaf i lands at i - 1 and leaves a tree of
      // i.
      EXPECT_EQ(r->leaf_index, static_cast<std::uint64_t>(i - 1));
      EXPECT_EQ(r->tree_size, static_cast<std::uint64_t>(i));
      EXPECT_EQ(r->root, verify::merkle_tree_hash(hashes));
    }
    return hashes;
  }

  // Everything the store computes at size s equals the list functions over the first s hashes.
  void expect_matches_reference(TenantLog& s, const std::vector<Hash32>& all, std::uint64_t size,
                                std::span<const std::uint64_t> indices, std::span<const std::uint64_t> olds) {
    // size may be smaller than the log, so this also covers reads of past trees; it must not
    // exceed all.size(), as the span is not checked.
    std::span<const Hash32> first(all.data(), size);
    auto root = s.root_at(size);
    ASSERT_TRUE(root) << root.error().display();
    ASSERT_EQ(*root, verify::merkle_tree_hash(first)) << "size " << size;
    for (std::uint64_t m : indices) {
      // Callers pass one list of points for many sizes; those outside the current size are
      // skipped, not expected to fail.
      if (m >= size) continue;
      auto p = s.inclusion_proof_at(m, size);
      ASSERT_TRUE(p) << p.error().display();
      EXPECT_EQ(p->leaf_hash, all[m]);
      EXPECT_EQ(p->root, *root);
      // A tree of one leaf has an empty path, so the reference is asked only from size 2 up.
      EXPECT_EQ(p->siblings, size < 2 ? std::vector<verify::MerklePathStep>{} : verify::merkle_audit_path(first, m))
          << "m " << m << " size " << size;
    }
    for (std::uint64_t old : olds) {
      // The store refuses an old size of 0 or one above the new size; EmptyLogAndRangeEdges covers
      // those refusals.
      if (old == 0 || old > size) continue;
      auto c = s.consistency_proof(old, size);
      ASSERT_TRUE(c) << c.error().display();
      std::vector<Hash32> want;
      // With old equal to size there is nothing to prove and want stays empty. The true is the
      // flag RFC 6962 starts its SUBPROOF recursion with, meaning the old tree's root is already
      // known to the verifier.
      if (old < size) verify::merkle_consistency_subproof(old, first, true, want);
      EXPECT_EQ(c->proof_hashes, want) << "old " << old << " size " << size;
    }
  }
};

// Runs each TEST_P below once per backend and uses the backend's name as the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Backends, MerkleStoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(MerkleStoreTest, EveryRootPathAndConsistencyProofUpTo64EqualsTheReference) {
  auto s = store();
  const auto hashes = append_n(*s, "t1", 64);
  ASSERT_EQ(hashes.size(), 64u);
  std::vector<std::uint64_t> all(64);
  for (std::uint64_t i = 0; i < 64; ++i) all[i] = i;
  // Sizes 1 to 64 are all read from the finished log of 64 leaves, which makes 1 + 2 + ... + 64 =
  // 2080 inclusion proofs. The list ends at 63, so the old size 64 is not among the consistency
  // cases.
  for (std::uint64_t size = 1; size <= 64; ++size) expect_matches_reference(*s, hashes, size, all, all);
  // The current-size forms agree with the sized ones.
  auto whole = s->inclusion_proof(17);
  ASSERT_TRUE(whole);
  // Leaf 17 of the whole log and leaf 17 at size 64 are the same question, since the log holds 64
  // leaves.
  EXPECT_EQ(*whole, *s->inclusion_proof_at(17, 64));
  EXPECT_EQ(*s->root(), verify::merkle_tree_hash(hashes));
  auto leaves = s->all_leaf_hashes();
  ASSERT_TRUE(leaves);
  EXPECT_EQ(*leaves, hashes);
}

TEST_P(MerkleStoreTest, LeavesWrittenWithoutNodesAreCaughtUpAndSampledSizesUpTo4096MatchTheReference) {
  raw_leaves("t1", 0, 4096);
  std::vector<Hash32> all;
  for (std::uint64_t i = 0; i < 4096; ++i) all.push_back(synthetic_hash(i));
  auto s = store();
  // Grouped around powers of two, where the tree's shape changes: 512 leaves split at 256, while
  // 513 split at 512 with a single leaf on the right.
  const std::uint64_t sizes[] = {1, 2, 3, 100, 511, 512, 513, 1000, 2047, 2048, 3333, 4095, 4096};
  // Used both as leaf indices and as old sizes, so the values sit on either side of the same
  // boundaries.
  const std::uint64_t points[] = {0, 1, 2, 99, 255, 256, 510, 511, 512, 999, 2046, 2047, 3000, 4094, 4095};
  for (std::uint64_t size : sizes) expect_matches_reference(*s, all, size, points, points);
  // Leaves added behind the store's back after the nodes exist are caught up too, and an append
  // on top of them continues the same tree.
  raw_leaves("t1", 4096, 4100);
  for (std::uint64_t i = 4096; i < 4100; ++i) all.push_back(synthetic_hash(i));
  AuditLeaf leaf = make_leaf("t1", 5000);
  all.push_back(audit_leaf_hash(*audit_leaf_canonical_bytes(leaf)));
  auto appended = s->append_leaf(std::move(leaf));
  ASSERT_TRUE(appended) << appended.error().display();
  // The four raw leaves took 4096 to 4099, so the append has to count them and continue at 4100.
  EXPECT_EQ(appended->leaf_index, 4100u);
  EXPECT_EQ(appended->root, verify::merkle_tree_hash(all));
  // The last leaves before and after the 4096 boundary, the last raw leaf and the appended one.
  const std::uint64_t late[] = {4095, 4096, 4099, 4100};
  expect_matches_reference(*s, all, 4101, late, late);
}

// A leaf removed behind the store's back, even from the middle of the log with the size and the
// tree state as they were, takes the nodes' cover down to its place: reads meet the hole instead of
// answering from nodes over a leaf that is gone, the other tenants' logs are untouched, and once the
// leaves are back the catch-up resumes from the lowest hole and the tree is the reference again.
TEST_P(MerkleStoreTest, RemovedLeavesUncoverTheNodesFromTheLowestOneUntilTheyAreBack) {
  raw_leaves("t1", 0, 20);
  // A second tenant with overlapping indices and chain event ids, there to show that removals in
  // t1 do not reach it.
  raw_leaves("t2", 0, 5);
  std::vector<Hash32> all;
  for (std::uint64_t i = 0; i < 20; ++i) all.push_back(synthetic_hash(i));
  auto s = store();
  auto other = store("t2");
  // The leaves to be removed, 6 and 13, with their neighbours, plus both ends of the log.
  const std::uint64_t points[] = {0, 5, 6, 7, 12, 13, 14, 19};
  // Also makes the store build its nodes over all 20 leaves. Without this read the removal below
  // would have no covered nodes to uncover.
  expect_matches_reference(*s, all, 20, points, points);
  auto other_root = other->root();
  ASSERT_TRUE(other_root) << other_root.error().display();

  exec("DELETE FROM merkle_leaves WHERE tenant_id = 't1' AND leaf_index IN (13, 6)",
       "DELETE FROM quarnvorn.merkle_leaves WHERE tenant_id = 't1' AND leaf_index IN (13, 6)");
  // The read's failure names the lowest leaf still missing.
  const auto missing = [&](const auto& read, int index) {
    ASSERT_FALSE(read) << "read answered over a removed leaf";
    EXPECT_EQ(read.error().display(), fmt::fill("transparency storage error: {} merkle store catch up: missing leaf {}",
                                                sqlite() ? "sqlite" : "pg", index));
  };
  missing(s->root(), 6);
  // Leaf 19 is still there, so the size does not shrink although roots and proofs now fail.
  EXPECT_EQ(*s->tree_size(), 20u);
  auto other_again = other->root();
  ASSERT_TRUE(other_again) << other_again.error().display();
  EXPECT_EQ(*other_again, *other_root);

  // Writes back the identical hash for leaf 6, so the lowest hole moves up to 13.
  raw_leaves("t1", 6, 7);
  // Leaf 0 is present, yet its proof fails too: the catch-up runs before the answer and stops at
  // the hole.
  missing(s->inclusion_proof(0), 13);
  // A removal above the lowest hole leaves the cover where it is.
  exec("DELETE FROM merkle_leaves WHERE tenant_id = 't1' AND leaf_index = 17",
       "DELETE FROM quarnvorn.merkle_leaves WHERE tenant_id = 't1' AND leaf_index = 17");
  raw_leaves("t1", 17, 18);
  // Leaf 17 was removed and restored above the hole at 13, so the message must still name 13.
  missing(s->root(), 13);

  raw_leaves("t1", 13, 14);
  expect_matches_reference(*s, all, 20, points, points);
  AuditLeaf leaf = make_leaf("t1", 100);
  all.push_back(audit_leaf_hash(*audit_leaf_canonical_bytes(leaf)));
  auto appended = s->append_leaf(std::move(leaf));
  ASSERT_TRUE(appended) << appended.error().display();
  EXPECT_EQ(appended->leaf_index, 20u);
  EXPECT_EQ(appended->root, verify::merkle_tree_hash(all));
}

// The tenant's last leaves gone with no DELETE to tell the store (moved to another tenant by an
// UPDATE): the nodes still cover them, so an append keeps the size where the nodes end and puts
// its leaf after them (the places below are the gone leaves'), instead of over the nodes of leaves
// it does not have; once the leaves are back the tree is the reference over all of them.
TEST_P(MerkleStoreTest, LastLeavesGoneUnseenKeepTheSizeWhereTheNodesEnd) {
  raw_leaves("t1", 0, 20);
  std::vector<Hash32> all;
  for (std::uint64_t i = 0; i < 20; ++i) all.push_back(synthetic_hash(i));
  auto s = store();
  // This read is needed for its effect: it builds the nodes over leaves 16 to 19 that the later
  // append relies on.
  ASSERT_EQ(*s->root(), verify::merkle_tree_hash(all));  // the nodes caught up over the 20 leaves
  exec("UPDATE merkle_leaves SET tenant_id = 'elsewhere' WHERE tenant_id = 't1' AND leaf_index >= 16",
       "UPDATE quarnvorn.merkle_leaves SET tenant_id = 'elsewhere' WHERE tenant_id = 't1' AND leaf_index >= 16");
  // tree_size() counts from the leaves still present, 0 to 15, while the append below places its
  // leaf by where the nodes end.
  EXPECT_EQ(*s->tree_size(), 16u);
  AuditLeaf leaf = make_leaf("t1", 100);
  all.push_back(audit_leaf_hash(*audit_leaf_canonical_bytes(leaf)));
  auto appended = s->append_leaf(std::move(leaf));
  ASSERT_TRUE(appended) << appended.error().display();
  EXPECT_EQ(appended->leaf_index, 20u);
  EXPECT_EQ(appended->tree_size, 21u);
  // With 21 leaves the root joins the subtree over 0 to 15 with one made of the node over 16 to 19
  // and leaf 20. The rows of 16 to 19 are elsewhere at this point, so that node must come from the
  // stored ones.
  EXPECT_EQ(appended->root, verify::merkle_tree_hash(all));
  exec("UPDATE merkle_leaves SET tenant_id = 't1' WHERE tenant_id = 'elsewhere'",
       "UPDATE quarnvorn.merkle_leaves SET tenant_id = 't1' WHERE tenant_id = 'elsewhere'");
  const std::uint64_t points[] = {0, 15, 16, 19, 20};
  expect_matches_reference(*s, all, 21, points, points);
}

TEST_P(MerkleStoreTest, ReadsStayLogarithmic) {
  // Trees of 64, 512 and 4096 leaves, each under its own tenant so that the logs do not mix.
  for (unsigned k : {6u, 9u, 12u}) {
    const std::string tenant = "log" + std::to_string(k);
    const std::uint64_t n = std::uint64_t{1} << k;
    // Writes n - 1 leaves, so the append below adds the last one and completes a full tree of n.
    raw_leaves(tenant, 0, n - 1);
    auto s = store(tenant);
    ASSERT_TRUE(s->root());  // catches the nodes up
    // For 64 leaves the bound is 16 rows and for 4096 it is 28. The same bound is applied after
    // each call, so rows_read has to describe the latest call and not a running total.
    const std::uint64_t bound = 2 * k + 4;
    // The append that completes the largest subtree merges k times.
    auto a = s->append_leaf(make_leaf(tenant, 999999));
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_LE(s->stats().rows_read, bound) << "append at n=" << n;
    ASSERT_TRUE(s->root());
    EXPECT_LE(s->stats().rows_read, bound) << "root at n=" << n;
    // The first leaf, both sides of the middle split, and the last two.
    for (std::uint64_t m : {std::uint64_t{0}, n / 2 - 1, n / 2, n - 2, n - 1}) {
      auto p = s->inclusion_proof(m);
      ASSERT_TRUE(p);
      EXPECT_LE(s->stats().rows_read, bound) << "path m=" << m << " n=" << n;
      EXPECT_LE(p->siblings.size(), k);
      // n - 3 is not a power of two (61 for n = 64), so the right edge is ragged and needs several
      // smaller subtrees. m / 2 stays below it for each m above.
      auto p2 = s->inclusion_proof_at(m / 2, n - 3);
      ASSERT_TRUE(p2);
      EXPECT_LE(s->stats().rows_read, bound) << "sized path n=" << n;
    }
    // For n = 64 these are 1, 21, 32, 59 and 63: a full half as well as sizes that cut through
    // subtrees.
    for (std::uint64_t old : {std::uint64_t{1}, n / 3, n / 2, n - 5, n - 1}) {
      auto c = s->consistency_proof(old, n);
      ASSERT_TRUE(c);
      EXPECT_LE(s->stats().rows_read, bound) << "consistency old=" << old << " n=" << n;
      EXPECT_LE(c->proof_hashes.size(), k + 1);
      // The + 1 keeps the old size from becoming 0, which would be refused: 1 gives 1, and 63
      // gives 32.
      auto c2 = s->consistency_proof(old / 2 + 1, n - 3);
      ASSERT_TRUE(c2) << c2.error().display();
      EXPECT_LE(s->stats().rows_read, bound);
    }
  }
}

TEST_P(MerkleStoreTest, EmptyLogAndRangeEdges) {
  auto s = store("empty");
  EXPECT_EQ(*s->tree_size(), 0u);
  EXPECT_EQ(*s->root(), Hash32{});
  // The outer result is a success and the inner optional is empty: a missing head or leaf is not
  // an error.
  EXPECT_FALSE(*s->latest_sth());
  EXPECT_FALSE(*s->get_leaf(0));
  EXPECT_FALSE(*s->leaf_hash_at(0));
  EXPECT_TRUE(s->all_leaf_hashes()->empty());
  EXPECT_EQ(s->inclusion_proof(0).error().display(), "index 0 out of range (tree_size=0)");
  EXPECT_EQ(s->consistency_proof(1, 1).error().display(), "invalid consistency-proof range: from=1 to=1 (tree_size=0)");
  // 2^63 and 2^64 - 1 do not fit the signed 64-bit index column, so they are refused instead of
  // wrapping to a negative index.
  for (auto idx : {std::uint64_t{9223372036854775808ULL}, ~std::uint64_t{0}}) {
    EXPECT_EQ(s->get_leaf(idx).error().display(), "transparency storage error: index exceeds i64 range");
    EXPECT_EQ(s->leaf_hash_at(idx).error().display(), "transparency storage error: index exceeds i64 range");
  }
  // 2^63 - 1 is the largest index that fits; it is simply absent.
  EXPECT_FALSE(*s->get_leaf(9223372036854775807ULL));

  auto t = store("three");
  auto hashes = append_n(*t, "three", 3);
  // A valid range has 1 <= old <= new <= tree size, here 3. Equal sizes are accepted, but 0 is
  // refused even against 0.
  struct Case {
    std::uint64_t old_size, new_size;
    bool ok;
  } cases[] = {{0, 0, false}, {0, 3, false}, {2, 1, false}, {1, 4, false},
               {1, 1, true},  {3, 3, true},  {1, 2, true},  {2, 3, true}};
  for (const Case& c : cases) {
    auto p = t->consistency_proof(c.old_size, c.new_size);
    EXPECT_EQ(static_cast<bool>(p), c.ok) << c.old_size << "->" << c.new_size;
    if (!p) {
      EXPECT_EQ(p.error().display(),
                fmt::fill("invalid consistency-proof range: from={} to={} (tree_size=3)", c.old_size, c.new_size));
    }
  }
  EXPECT_TRUE(t->consistency_proof(3, 3)->proof_hashes.empty());
  // The old tree of size 1 is leaf 0 itself, whose hash the verifier already holds as the old
  // root, so only leaf 1's hash is needed.
  EXPECT_EQ(t->consistency_proof(1, 2)->proof_hashes, std::vector<Hash32>{hashes[1]});
  EXPECT_EQ(t->inclusion_proof(3).error().display(), "index 3 out of range (tree_size=3)");
  EXPECT_FALSE(*t->get_leaf(5));
  // Another tenant's log is separate.
  EXPECT_EQ(*s->tree_size(), 0u);
}

TEST_P(MerkleStoreTest, LeavesRoundTripAndHashTheEntryPreimage) {
  auto s = store();
  AuditLeaf leaf = make_leaf("t1", 1);
  ASSERT_TRUE(s->append_leaf(leaf));
  auto back = s->get_leaf(0);
  ASSERT_TRUE(back && *back) << (back ? "none" : back.error().display());
  // Compares the whole leaf, so a field lost or altered in storage shows up here.
  EXPECT_EQ(**back, leaf);
  const std::string canonical = *audit_leaf_canonical_bytes(leaf);
  // SHA-256 of the canonical bytes is the entry hash; the leaf hash prefixes 0x00.
  auto digest = crypto::sha256(crypto::as_bytes(canonical));
  EXPECT_EQ(std::vector<std::uint8_t>(digest.begin(), digest.end()), leaf.entry.entry_hash.bytes);
  std::string prefixed(1, '\0');
  prefixed += canonical;
  EXPECT_EQ(**s->leaf_hash_at(0), crypto::sha256(crypto::as_bytes(prefixed)));
  // A one-leaf log: no siblings, the root is the leaf hash.
  auto p = s->inclusion_proof(0);
  EXPECT_TRUE(p->siblings.empty());
  EXPECT_EQ(p->root, p->leaf_hash);
  // The same chain event again fails on the unique key and leaves no trace; the next append takes
  // the index that was free.
  auto dup = s->append_leaf(make_leaf("t1", 1));
  ASSERT_FALSE(dup);
  EXPECT_NE(
      dup.error().display().find(sqlite() ? "sqlite merkle store insert leaf: " : "pg merkle store insert leaf: "),
      std::string::npos)
      << dup.error().display();
  EXPECT_EQ(*s->tree_size(), 1u);
  auto next = s->append_leaf(make_leaf("t1", 2));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->leaf_index, 1u);
}

TEST_P(MerkleStoreTest, HeadsRoundTripCutToMicrosecondsAndStillVerify) {
  auto s = store();
  auto hashes = append_n(*s, "t1", 2);
  const crypto::Bytes seed(32, 3);
  const auto pub = *crypto::ed25519_public_from_seed(seed);
  SignedTreeHead head;
  // Must be the id the store gives back for tenant t1. A different one would be replaced on
  // reading, and the signature check on the read-back bytes would fail.
  head.log_id = "tenant:t1";
  head.tree_size = 2;
  head.root_hash = verify::merkle_tree_hash(hashes);
  head.timestamp = json::Timestamp{1767225600, 123456000};  // already whole microseconds, as signed
  // Signed once the fields above are set, because signing_bytes() is built from the head as it
  // stands.
  const auto sig = *crypto::ed25519_sign(seed, head.signing_bytes());
  head.signature = test_signature(pub, sig);
  ASSERT_TRUE(s->insert_sth(head));
  auto back = s->latest_sth();
  ASSERT_TRUE(back && *back) << (back ? "none" : back.error().display());
  EXPECT_EQ(**back, head);
  EXPECT_TRUE(*crypto::verify_ed25519(pub, (*back)->signing_bytes(), (*back)->signature.classical.signature));

  // Sub-microsecond digits are cut, never rounded; the log id is the store's; a second head of a
  // stored size is dropped.
  SignedTreeHead other = head;
  // Size 1 ranks below the stored head of size 2, so this head becomes visible only after the
  // DELETE further down.
  other.tree_size = 1;
  other.log_id = "something else";
  other.timestamp = json::Timestamp{1767268800, 123456789};
  ASSERT_TRUE(s->insert_sth(other));
  SignedTreeHead again = head;
  // One flipped bit makes the second head of size 2 differ, so an overwrite would be noticed. The
  // insert still reports success.
  again.root_hash[0] ^= 1;
  ASSERT_TRUE(s->insert_sth(again));
  EXPECT_EQ((*s->latest_sth())->root_hash, head.root_hash);  // largest size wins, first head stays
  exec("DELETE FROM merkle_sth_log WHERE tree_size = 2", "DELETE FROM quarnvorn.merkle_sth_log WHERE tree_size = 2");
  auto one = s->latest_sth();
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->log_id, "tenant:t1");
  EXPECT_EQ((*one)->timestamp, (json::Timestamp{1767268800, 123456000}));

  SignedTreeHead huge = head;
  // 2^63, one past the largest size the signed column can hold.
  huge.tree_size = 9223372036854775808ULL;
  EXPECT_EQ(s->insert_sth(huge).error().display(), "transparency storage error: tree_size exceeds i64 range");
}

TEST_P(MerkleStoreTest, CorruptedRowsFailTheReadThatMeetsThem) {
  auto s = store();
  append_n(*s, "t1", 2);
  SignedTreeHead head;
  head.tree_size = 2;
  head.timestamp = json::Timestamp{1767225600, 0};
  // Filler bytes are enough, as this test reads heads without verifying their signatures.
  head.signature = test_signature(std::vector<std::uint8_t>(32, 1), std::vector<std::uint8_t>(64, 2));
  ASSERT_TRUE(s->insert_sth(head));
  if (sqlite()) {
    // The schema's own checks would refuse the wrong lengths written below, so they are switched
    // off first; on Postgres the two constraints are dropped.
    exec("PRAGMA ignore_check_constraints = ON", "");
  } else {
    exec("",
         "ALTER TABLE quarnvorn.merkle_leaves DROP CONSTRAINT merkle_leaves_leaf_hash_check; "
         "ALTER TABLE quarnvorn.merkle_sth_log DROP CONSTRAINT merkle_sth_log_root_hash_check");
  }
  struct Case {
    const char* name;
    std::string sqlite_sql, pg_sql;
    std::string expect;  // a part of the error text
  };
  const std::string p = sqlite() ? "sqlite merkle store " : "pg merkle store ";
  const Case cases[] = {
      {"31-byte leaf hash", "UPDATE merkle_leaves SET leaf_hash = zeroblob(31) WHERE leaf_index = 1",
       "UPDATE quarnvorn.merkle_leaves SET leaf_hash = '\\x00'::bytea || decode(repeat('00', 30), 'hex') "
       "WHERE leaf_index = 1",
       "leaf_hash column expected 32 bytes, got 31"},
      {"33-byte root", "UPDATE merkle_sth_log SET root_hash = zeroblob(33)",
       "UPDATE quarnvorn.merkle_sth_log SET root_hash = decode(repeat('00', 33), 'hex')",
       "root_hash column expected 32 bytes, got 33"},
      {"witness object", "UPDATE merkle_sth_log SET witness_signatures = '{}'",
       "UPDATE quarnvorn.merkle_sth_log SET witness_signatures = '{}'::jsonb",
       sqlite() ? "witness sigs deserialize: " : p + "decode witness vec: "},
  };
  // The cases build on each other, as rows are not repaired in between. The 33-byte root is still
  // stored when the witness case runs, so its expected message also shows that the witness list is
  // decoded before the root's length is checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.sqlite_sql, c.pg_sql);
    std::string got;
    // The case name selects the read: only the first one contains "leaf" and goes through the two
    // leaf hash reads, which must fail with the same text.
    if (std::string(c.name).find("leaf") != std::string::npos) {
      auto h = s->leaf_hash_at(1);
      ASSERT_FALSE(h);
      got = h.error().display();
      auto all = s->all_leaf_hashes();
      ASSERT_FALSE(all);
      EXPECT_EQ(all.error().display(), got);
    } else {
      auto h = s->latest_sth();
      ASSERT_FALSE(h);
      got = h.error().display();
    }
    EXPECT_NE(got.find(c.expect), std::string::npos) << got;
    // rfind with position 0 matches only at the start, so this checks a prefix.
    EXPECT_EQ(got.rfind("transparency storage error: ", 0), 0u) << got;
  }
  // A negative stored size reads as 2^64 - 1 once the row is otherwise sound.
  exec("UPDATE merkle_sth_log SET root_hash = zeroblob(32), witness_signatures = '[]', tree_size = -1",
       "UPDATE quarnvorn.merkle_sth_log SET root_hash = decode(repeat('00', 32), 'hex'), "
       "witness_signatures = '[]'::jsonb, tree_size = -1");
  auto neg = s->latest_sth();
  ASSERT_TRUE(neg && *neg) << (neg ? "none" : neg.error().display());
  EXPECT_EQ((*neg)->tree_size, ~std::uint64_t{0});
  if (sqlite()) {
    // SQLite's own "date time" form reads as UTC; "T" without an offset does not parse.
    exec("UPDATE merkle_sth_log SET tree_size = 2, signed_at = '2026-01-02 03:04:05'", "");
    // 1767323045 is 2026-01-02 03:04:05 UTC: 1767312000 for midnight plus 11045 seconds.
    EXPECT_EQ((*s->latest_sth())->timestamp, (json::Timestamp{1767323045, 0}));
    exec("UPDATE merkle_sth_log SET signed_at = '2026-01-02T03:04:05'", "");
    auto bad = s->latest_sth();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(),
              "transparency storage error: sqlite merkle store parse signed_at: premature end of input "
              "(raw=2026-01-02T03:04:05)");
  }
}

TEST_P(MerkleStoreTest, RefusedLeafWriteLeavesTheTreeAsItWasAndTheNextAppendBuildsOnIt) {
  auto s = store();
  auto hashes = append_n(*s, "t1", 2);
  ASSERT_EQ(hashes.size(), 2u);
  exec("CREATE TRIGGER refuse_leaf BEFORE INSERT ON merkle_leaves BEGIN SELECT RAISE(ABORT, 'leaf refused'); END;",
       "CREATE FUNCTION quarnvorn.refuse_leaf() RETURNS trigger LANGUAGE plpgsql AS "
       "$$BEGIN RAISE EXCEPTION 'leaf refused'; END$$; "
       "CREATE TRIGGER refuse_leaf BEFORE INSERT ON quarnvorn.merkle_leaves FOR EACH ROW "
       "EXECUTE FUNCTION quarnvorn.refuse_leaf();");
  // Refused twice in a row: the first failure's transaction must not be left holding the tenant.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = s->append_leaf(make_leaf("t1", 3));
    ASSERT_FALSE(refused);
    const std::string text = refused.error().display();
    EXPECT_NE(text.find("insert leaf: "), std::string::npos) << text;
    EXPECT_NE(text.find("leaf refused"), std::string::npos) << text;
    // The refused leaf must not count, neither after the first attempt nor after the second.
    EXPECT_EQ(*s->tree_size(), 2u);
  }
  EXPECT_EQ(*s->root(), verify::merkle_tree_hash(hashes));
  exec("DROP TRIGGER refuse_leaf;", "DROP TRIGGER refuse_leaf ON quarnvorn.merkle_leaves;");
  AuditLeaf third = make_leaf("t1", 3);
  hashes.push_back(audit_leaf_hash(*audit_leaf_canonical_bytes(third)));
  // Appends through a new TenantLog while s stays open; the last check then shows that s sees the
  // new leaf and does not answer from an older state.
  auto appended = store()->append_leaf(std::move(third));
  ASSERT_TRUE(appended) << appended.error().display();
  // The two refused attempts used up no index.
  EXPECT_EQ(appended->leaf_index, 2u);
  EXPECT_EQ(appended->root, verify::merkle_tree_hash(hashes));
  EXPECT_EQ(*s->root(), verify::merkle_tree_hash(hashes));
}

TEST_P(MerkleStoreTest, ConcurrentAppendsOfOneTenantQueueInsteadOfColliding) {
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::thread> threads;
  // Worker threads only count failures, and the main thread asserts after the joins.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // A new TenantLog per append, so the threads share nothing but the backend and no single
        // log object can do the queueing.
        auto s = store("busy");
        // The seqs do not overlap: thread 0 uses 1 to 15 and thread 3 uses 46 to 60. A failure
        // therefore cannot come from the unique chain event key.
        if (!s->append_leaf(make_leaf("busy", 1 + t * kEach + i))) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto s = store("busy");
  EXPECT_EQ(*s->tree_size(), static_cast<std::uint64_t>(kThreads * kEach));
  auto leaves = s->all_leaf_hashes();
  ASSERT_TRUE(leaves);
  // The threads interleave differently on each run, so the expected root is computed from the
  // leaves in their stored order.
  EXPECT_EQ(*s->root(), verify::merkle_tree_hash(*leaves));
}

}  // namespace
}  // namespace quarn::audit::merkle
