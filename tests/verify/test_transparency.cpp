// RFC 6962 Merkle functions, the level arrays and the signed-tree-head signing bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn/crypto/hash.hpp"
#include "quarn/verify/transparency.hpp"

namespace verify = quarn::verify;
using verify::Hash32;
using verify::MerklePathStep;

namespace {

// The entries "leaf-0", "leaf-1" and so on differ, so a swapped or misplaced leaf changes the
// hashes under test.
Hash32 leaf(int i) {
  std::string s = "leaf-" + std::to_string(i);
  return verify::merkle_leaf_hash(quarn::crypto::as_bytes(s));
}

std::vector<Hash32> leaves(int n) {
  std::vector<Hash32> v;
  for (int i = 0; i < n; ++i) v.push_back(leaf(i));
  return v;
}

Hash32 node(const Hash32& a, const Hash32& b) { return verify::merkle_node_hash(a, b); }

}  // namespace

// From 2 on the result is the largest power of two strictly below n: 8 gives 4, while 9 gives 8. 0
// and 1 come back unchanged, as there is nothing to split.
TEST(Merkle, SplitPoint) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2},
                                                           {5, 4}, {8, 4}, {9, 8}, {16, 8}};
  for (auto [n, k] : cases) EXPECT_EQ(verify::merkle_split_point(n), k) << n;
}

TEST(Merkle, SmallTrees) {
  // The root of no leaves is the value-initialised hash, and a single leaf is its own root without
  // being hashed again.
  EXPECT_EQ(verify::merkle_tree_hash({}), Hash32{});
  auto l = leaves(4);
  // References into l, which is not changed after this point; adding to the vector could
  // invalidate them.
  const Hash32 &a = l[0], &b = l[1], &c = l[2], &d = l[3];
  EXPECT_EQ(verify::merkle_tree_hash(std::span(l).first(1)), a);
  EXPECT_EQ(verify::merkle_tree_hash(std::span(l).first(2)), node(a, b));
  // Three leaves split into 2 and 1, so c is joined directly to the node over a and b and is not
  // paired with itself.
  EXPECT_EQ(verify::merkle_tree_hash(std::span(l).first(3)), node(node(a, b), c));

  auto two = std::span<const Hash32>(l).first(2);
  // The flag of a step says that the sibling stands on the right. Steps run from the leaf up to
  // the root.
  EXPECT_EQ(verify::merkle_audit_path(two, 0), (std::vector<MerklePathStep>{{true, b}}));
  EXPECT_EQ(verify::merkle_audit_path(two, 1), (std::vector<MerklePathStep>{{false, a}}));
  auto three = std::span<const Hash32>(l).first(3);
  // The last leaf of three sits directly below the root, so its path has one step while leaf 0
  // needs two.
  EXPECT_EQ(verify::merkle_audit_path(three, 2), (std::vector<MerklePathStep>{{false, node(a, b)}}));
  EXPECT_EQ(verify::merkle_audit_path(three, 0), (std::vector<MerklePathStep>{{true, b}, {true, c}}));

  std::vector<Hash32> out;
  // The function appends to out, hence the clear between calls. With the flag set, the root of the
  // old tree is left out where it is a whole subtree of the new one: from 1 to 2 leaves only b is
  // needed.
  verify::merkle_consistency_subproof(1, two, true, out);
  EXPECT_EQ(out, std::vector<Hash32>{b});
  out.clear();
  verify::merkle_consistency_subproof(2, three, true, out);
  EXPECT_EQ(out, std::vector<Hash32>{c});
  out.clear();
  // Four leaves split at 2, and the old size 3 reaches into the right half. There one old leaf
  // remains of two, which gives c and d; the root of the left half is added last.
  verify::merkle_consistency_subproof(3, l, true, out);
  EXPECT_EQ(out, (std::vector<Hash32>{c, d, node(a, b)}));
}

// A level has half as many nodes as the one below, rounded up: 5, 3, 2, 1. The odd last node moves
// up unchanged, so leaf 4 reappears as the last node of levels 1 and 2.
TEST(Merkle, LevelsAfterFivePushes) {
  verify::MerkleLevels levels;
  auto l = leaves(5);
  for (const auto& h : l) verify::merkle_levels_push(levels, h);
  ASSERT_EQ(levels.size(), 4u);
  EXPECT_EQ(levels[0].size(), 5u);
  EXPECT_EQ(levels[1].size(), 3u);
  EXPECT_EQ(levels[2].size(), 2u);
  EXPECT_EQ(levels[3].size(), 1u);
  EXPECT_EQ(levels[1][2], l[4]);
  EXPECT_EQ(levels[2][1], l[4]);
}

// Compares the incrementally kept levels with the recursive list functions for tree sizes 1 to 33.
// The range passes several powers of two, where a new top level appears, and ends one past 32.
TEST(Merkle, LevelsAgreeWithListFunctions) {
  verify::MerkleLevels levels;
  auto all = leaves(33);
  for (std::size_t n = 1; n <= all.size(); ++n) {
    verify::merkle_levels_push(levels, all[n - 1]);
    auto l = std::span<const Hash32>(all).first(n);
    const Hash32 root = verify::merkle_tree_hash(l);
    // The top level holds a single node, the root.
    ASSERT_EQ(levels.back().front(), root) << n;
    for (std::size_t i = 0; i < n; ++i) {
      auto path = verify::merkle_levels_audit_path(levels, i);
      ASSERT_EQ(path, verify::merkle_audit_path(l, i)) << n << " " << i;
      // Folding the path from the leaf must lead back to the root, which checks the side flags as
      // well as the hashes.
      ASSERT_EQ(verify::merkle_fold_path(l[i], path), root);
    }
    // Old sizes up to and including n, so the case of two equal trees is covered too.
    for (std::size_t m = 1; m <= n; ++m) {
      std::vector<Hash32> a, b;
      verify::merkle_consistency_subproof(m, l, true, a);
      verify::merkle_levels_subproof(m, 0, n, true, levels, b);
      ASSERT_EQ(a, b) << m << " -> " << n;
    }
    // The range starts at any leaf, not just at the border of a stored subtree. The result must
    // equal a tree built afresh over those leaves, so stored nodes may be used only where they fit
    // that tree.
    for (std::size_t s = 0; s < n; ++s) {
      ASSERT_EQ(verify::merkle_levels_range_root(levels, s, n - s), verify::merkle_tree_hash(l.subspan(s)));
    }
  }
}

TEST(TransparencyLog, ProofsAndErrors) {
  verify::TransparencyLog log;
  EXPECT_EQ(*log.root(), Hash32{});
  auto e = log.inclusion_proof(0);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().display(), "index 0 out of range (tree_size=0)");
  // Equal sizes are acceptable only within the log: with no entries, from 1 to 1 is out of range.
  EXPECT_EQ(log.consistency_proof(1, 1).error().display(), "invalid consistency-proof range: from=1 to=1 (tree_size=0)");

  std::vector<std::uint8_t> first = {1, 2, 3};
  ASSERT_TRUE(log.append(first).has_value());
  auto p = log.inclusion_proof(0);
  ASSERT_TRUE(p.has_value());
  // In a log of one entry the leaf is the root, so no siblings are needed.
  EXPECT_TRUE(p->siblings.empty());
  EXPECT_EQ(p->root, p->leaf_hash);
  EXPECT_EQ(p->leaf_hash, verify::merkle_leaf_hash(first));

  // Mirrors the log's leaf hashes, beginning with the first entry, so that its root and proofs can
  // be compared with the list functions.
  std::vector<Hash32> hashes{p->leaf_hash};
  for (std::uint8_t i = 0; i < 6; ++i) {
    std::vector<std::uint8_t> entry = {i};
    ASSERT_TRUE(log.append(entry).has_value());
    hashes.push_back(verify::merkle_leaf_hash(entry));
  }
  EXPECT_EQ(*log.root(), verify::merkle_tree_hash(hashes));
  // Seven entries, so 6 is the last valid index.
  EXPECT_EQ(log.inclusion_proof(7).error().display(), "index 7 out of range (tree_size=7)");
  EXPECT_TRUE(log.consistency_proof(3, 3)->proof_hashes.empty());
  // Refused are an old size of 0, an old size above the new one, and sizes beyond the seven
  // entries, even when both are equal.
  for (auto [from, to] : {std::pair<std::uint64_t, std::uint64_t>{0, 3}, {4, 3}, {8, 8}, {2, 8}}) {
    EXPECT_EQ(log.consistency_proof(from, to).error().kind(), verify::TransparencyError::Kind::InvalidConsistencyRange);
  }
  auto c = log.consistency_proof(3, 7);
  ASSERT_TRUE(c.has_value());
  std::vector<Hash32> expect;
  verify::merkle_consistency_subproof(3, hashes, true, expect);
  EXPECT_EQ(c->proof_hashes, expect);
  EXPECT_EQ(c->old_tree_size, 3u);
  EXPECT_EQ(c->new_tree_size, 7u);
}

// Hashes are written as arrays of 32 decimal numbers, a path step as a pair of flag and hash, and
// the members in a fixed order that is not alphabetical.
TEST(TransparencyLog, ProofJson) {
  Hash32 a{}, b{};
  a[0] = 255;
  b[31] = 7;
  verify::MerkleProof p{2, a, {{true, b}}, b};
  // Thirty times ",0". For a that makes 255, a zero and thirty more, 32 numbers. For b one zero is
  // cut off, two characters with its comma, to leave room for the 7: 2 + 29 + 1 is 32 again.
  std::string zeros30;
  for (int i = 0; i < 30; ++i) zeros30 += ",0";
  const std::string ja = "[255,0" + zeros30 + "]";
  const std::string jb = "[0,0" + zeros30.substr(2) + ",7]";
  EXPECT_EQ(verify::merkle_proof_to_json(p),
            "{\"entry_index\":2,\"leaf_hash\":" + ja + ",\"siblings\":[[true," + jb + "]],\"root\":" + jb + "}");
  verify::ConsistencyProof c{1, 2, {a}};
  EXPECT_EQ(verify::consistency_proof_to_json(c), "{\"old_tree_size\":1,\"new_tree_size\":2,\"proof_hashes\":[" + ja + "]}");
}

TEST(TransparencyErrors, Texts) {
  using E = verify::TransparencyError;
  EXPECT_EQ(E::storage("x").display(), "transparency storage error: x");
  EXPECT_EQ(E::leaf_serialization("x").display(), "leaf serialization failed: x");
  EXPECT_EQ(E::index_out_of_range(7, 3).display(), "index 7 out of range (tree_size=3)");
  EXPECT_EQ(E::sth_signing("x").display(), "STH signing failed: x");
  EXPECT_EQ(E::witness_consistency("x").display(), "witness consistency proof invalid: x");
}

TEST(SthSigningBytes, Layout) {
  Hash32 root{};
  root[0] = 0xAB;
  // With an empty log name the fixed parts remain: 4 bytes of name length, 8 of tree size, 32 of
  // root, 8 of seconds and 4 of nanoseconds, 56 in all.
  auto empty = verify::sth_signing_bytes("", 0, Hash32{}, quarn::json::Timestamp{0, 0});
  ASSERT_EQ(empty.size(), 56u);
  EXPECT_EQ(std::vector<std::uint8_t>(empty.begin(), empty.begin() + 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(std::vector<std::uint8_t>(empty.end() - 12, empty.end()), std::vector<std::uint8_t>(12, 0));

  // Five characters of name move what follows by five: the tree size starts at 9, the root at 17,
  // the seconds at 49, the nanoseconds at 57.
  auto b = verify::sth_signing_bytes("abcde", 0x0102, root, quarn::json::Timestamp{-1, 5});
  ASSERT_EQ(b.size(), 61u);
  EXPECT_EQ(b[0], 5);
  EXPECT_EQ(b[4], 'a');
  // Integers are stored low byte first, so 0x0102 begins with 0x02.
  EXPECT_EQ(b[9], 0x02);
  EXPECT_EQ(b[10], 0x01);
  EXPECT_EQ(b[17], 0xAB);
  // Seconds before 1970 are negative: -1 is eight 0xFF bytes.
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 49, b.begin() + 57), std::vector<std::uint8_t>(8, 0xFF));
  EXPECT_EQ(b[57], 5);
}
