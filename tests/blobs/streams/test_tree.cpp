// The per-call stream tree against the list functions of RFC 6962 (recomputed from the leaves for
// every case), the root gate's refusals, and the receipt signing bytes.
#include <gtest/gtest.h>

#include "blobs/streams/records.hpp"
#include "blobs/streams/tree.hpp"
#include "quarn/crypto/hash.hpp"

namespace quarn::blobs::streams {
namespace {

// Compares the stream tree's roots, inclusion proofs and consistency proofs with independent list
// functions for each size from 0 to 17, then checks refusals and a signed byte layout. The chunk
// hashes built here are inputs to the tree, not its leaves: leaf_hashes applies the leaf hash to
// them for the reference side, while the stream functions take the raw chunk hashes. A mismatch
// therefore points at the level building or the proof walk. The later tests use too few chunks,
// bad ranges and false roots to fix which refusal is given.
std::vector<Hash32> chunks(std::size_t n) {
  std::vector<Hash32> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string body = "chunk-" + std::to_string(i);
    out.push_back(crypto::sha256(crypto::as_bytes(body)));
  }
  return out;
}

// Only the first n chunks take part, so n must not exceed the span's size. This mirrors a tree cut
// at an earlier size of the same stream.
std::vector<Hash32> leaf_hashes(std::span<const Hash32> c, std::size_t n) {
  std::vector<Hash32> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(verify::merkle_leaf_hash(c[i]));
  return out;
}

TEST(StreamTree, RootsAndProofsMatchTheListFunctionsUpToSeventeenLeaves) {
  // Seventeen is one past a full tree of sixteen, so the sizes cover full trees, uneven ones and a
  // lone last leaf beside a full subtree.
  const auto c = chunks(17);
  for (std::size_t n = 0; n <= c.size(); ++n) {
    const auto leaves = leaf_hashes(c, n);
    const Hash32 root = stream_merkle_root(build_stream_merkle_levels(c, n));
    // A stream without chunks has a root of 32 zero bytes, so the list function is not asked for
    // that size.
    EXPECT_EQ(root, n == 0 ? Hash32{} : verify::merkle_tree_hash(leaves)) << n;
    EXPECT_TRUE(check_stream_sth_root(n, root, c));
    for (std::size_t i = 0; i < n; ++i) {
      auto p = stream_merkle_inclusion_proof(c, i, n);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->siblings, verify::merkle_audit_path(leaves, i)) << n << "/" << i;
      EXPECT_EQ(verify::merkle_fold_path(p->leaf_hash, p->siblings), root);
    }
    for (std::size_t m = 1; m <= n; ++m) {
      auto p = stream_merkle_consistency_proof(c, m, n);
      ASSERT_TRUE(p && *p);
      std::vector<Hash32> expected;
      // From a size to itself there is nothing to prove, and the expected list stays empty.
      if (m != n) verify::merkle_consistency_subproof(m, leaves, true, expected);
      EXPECT_EQ((*p)->proof_hashes, expected) << m << "->" << n;
    }
  }
}

TEST(StreamTree, NoProofWithoutEnoughChunks) {
  const auto c = chunks(3);
  // Three ways to have no such leaf: a tree of 4 over 3 chunks, index 3 where the last is 2, and
  // an empty tree.
  EXPECT_FALSE(stream_merkle_inclusion_proof(c, 0, 4));
  EXPECT_FALSE(stream_merkle_inclusion_proof(c, 3, 3));
  EXPECT_FALSE(stream_merkle_inclusion_proof(c, 0, 0));
  // Missing chunks give a successful call without a proof. The range 9 to 4 is also backwards, so
  // the chunk count is looked at before the range.
  auto none = stream_merkle_consistency_proof(c, 9, 4);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Once there are enough chunks, a start of zero or one beyond the end is an error, even for 0 to
  // 0.
  for (auto [from, to] : {std::pair<std::uint64_t, std::uint64_t>{0, 2}, {3, 2}, {0, 0}}) {
    auto bad = stream_merkle_consistency_proof(c, from, to);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(),
              "backend: stream consistency_proof: invalid consistency-proof range: from=" + std::to_string(from) +
                  " to=" + std::to_string(to) + " (tree_size=" + std::to_string(to) + ")");
  }
}

TEST(StreamTree, RootGateRefusals) {
  const auto c = chunks(2);
  auto over = check_stream_sth_root(3, Hash32{}, c);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(),
            "invalid argument: put_stream_sth: STH claims tree_size 3 but persist holds only 2 chunks for the stream");
  EXPECT_TRUE(check_stream_sth_root(0, Hash32{}, {}));
  Hash32 wrong{};
  wrong[0] = 0xAB;
  // The claim covers one chunk although two are held, so the root is recomputed from the first
  // chunk alone. A head may lag behind the stream.
  auto mismatch = check_stream_sth_root(1, wrong, c);
  ASSERT_FALSE(mismatch);
  const std::string d = mismatch.error().display();
  EXPECT_NE(d.find("STH claims ab000000"), std::string::npos) << d;
  EXPECT_NE(d.find("persist's 1 chunks reproduce "), std::string::npos) << d;
  auto column = stream_sth_root_from_column(std::vector<std::uint8_t>(31));
  ASSERT_FALSE(column);
  EXPECT_EQ(column.error().display(), "backend: stream-sth root_hash column expected 32 bytes, got 31");
}

TEST(StreamRecords, ReceiptSigningBytesLayout) {
  DeliveryReceipt r;
  r.subscriber_key_id = "abc";
  r.stream_id = "st";
  r.epoch = 0x0102;
  r.k = 5;
  r.chunk_root.fill(0xEE);
  const auto b = receipt_signing_bytes(r);
  // 25 bytes of prefix, 4+3 for the key id, 4+2 for the stream id, 8 for the epoch, 32 for the
  // root and 8 for k make 86. The length before each text keeps "ab"+"c" distinct from "a"+"bc".
  ASSERT_EQ(b.size(), 86u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 25), "quarn-delivery-receipt/v1");
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 25, b.begin() + 32), (std::vector<std::uint8_t>{3, 0, 0, 0, 'a', 'b', 'c'}));
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 32, b.begin() + 38), (std::vector<std::uint8_t>{2, 0, 0, 0, 's', 't'}));
  // Integers are little-endian: epoch 0x0102 starts with 02, then 01, and the root begins after
  // eight epoch bytes, at offset 46.
  EXPECT_EQ(b[38], 0x02);
  EXPECT_EQ(b[39], 0x01);
  EXPECT_EQ(b[46], 0xEE);
  EXPECT_EQ(std::vector<std::uint8_t>(b.end() - 8, b.end()), (std::vector<std::uint8_t>{5, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace quarn::blobs::streams
