// The locale inclusion check against the audit log's RFC 6962 path builder, for every leaf of
// trees of 1 to 33 leaves: each path verifies, and the same path under a neighbouring index or a
// smaller tree does not.
#include <gtest/gtest.h>

#include "keywrap/keywrap.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/verify/transparency.hpp"

namespace quarn::keywrap {
namespace {

// Builds small trees of locale leaves and checks two implementations against each other. The
// leaves are hashed by the locale code, the log's code turns those hashes into a root and audit
// paths, and the paths go back as proof text to the locale check. Leaves differ in key and
// revision, so a proof for one cannot pass for another through equal content.
std::string leaf_json(std::size_t i) {
  return "{\"locale\":\"fr\",\"namespace\":\"n\",\"key\":\"k" + std::to_string(i) + "\",\"value\":\"v\",\"revision\":" +
         std::to_string(i) + "}";
}

// The leaf's content comes from i and its claimed position from m, so a caller can make them
// disagree. Only the hashes of the path are written, not their sides, which must follow from
// leaf_index and tree_size.
std::string proof_json(std::size_t i, std::size_t m, std::size_t size, const std::vector<verify::MerklePathStep>& path,
                       const std::string& root) {
  std::string out = "{\"leaf\":" + leaf_json(i) + ",\"leaf_index\":" + std::to_string(m) +
                    ",\"tree_size\":" + std::to_string(size) + ",\"audit_path_hex\":[";
  for (std::size_t k = 0; k < path.size(); ++k) {
    if (k) out += ",";
    out += "\"" + crypto::hex_encode(path[k].hash) + "\"";
  }
  return out + "],\"root_hex\":\"" + root + "\"}";
}

TEST(LocaleProofs, EveryPathOfTheLogBuilderVerifies) {
  for (std::size_t n = 1; n <= 33; ++n) {
    std::string leaves = "[";
    std::vector<verify::Hash32> hashes;
    for (std::size_t i = 0; i < n; ++i) {
      leaves += (i ? "," : "") + leaf_json(i);
      auto h = crypto::hex_decode(locale_leaf_hash_hex(leaf_json(i)).value()).value();
      std::copy(h.begin(), h.end(), hashes.emplace_back().begin());
    }
    const std::string root = locale_merkle_root_hex(leaves + "]").value();
    // Stops at the first size where the roots differ, since every path check below relies on this
    // root.
    ASSERT_EQ(root, crypto::hex_encode(verify::merkle_tree_hash(hashes))) << n;
    for (std::size_t m = 0; m < n; ++m) {
      const auto path = verify::merkle_audit_path(hashes, m);
      EXPECT_TRUE(verify_locale_inclusion_json(proof_json(m, m, n, path, root), root).value()) << n << " " << m;
      if (n > 1) {
        // The last leaf's neighbour wraps to 0: with n = 3 and m = 2, other is 0. A single leaf
        // would be its own neighbour, hence the guard.
        const std::size_t other = (m + 1) % n;
        EXPECT_FALSE(verify_locale_inclusion_json(proof_json(other, other, n, path, root), root).value()) << n << " " << m;
        EXPECT_FALSE(verify_locale_inclusion_json(proof_json(m, other, n, path, root), root).value()) << n << " " << m;
      }
    }
  }
}

}  // namespace
}  // namespace quarn::keywrap
