// The locale Merkle tree: leaf hash SHA-256(0x00 || JCS(leaf)), nodes SHA-256(0x01 || left ||
// right), the tree shaped as RFC 9162 section 2.1.1, and the inclusion check of section 2.1.3.2.
#include <cstdint>
#include <vector>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "keywrap/inputs.hpp"
#include "keywrap/locale_tree.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/verify/transparency.hpp"

namespace quarn::keywrap {
namespace {

using detail::caller;
using verify::Hash32;

// Longer paths cannot belong to a tree that fits in 64-bit sizes.
constexpr std::size_t kMaxAuditPath = 64;

// Runs between decoding and hashing, so leaf_hash can rely on texts without U+0000 and a revision
// within the limit. The name only words the error.
KwResult<void> check_leaf(const LocaleLeaf& leaf, std::string_view name) {
  // Pointers, because an initializer list of std::string would copy all four texts.
  for (const std::string* s : {&leaf.locale, &leaf.namespace_, &leaf.key, &leaf.value}) {
    if (detail::holds_nul(*s)) return quarn::fail(caller(std::string(name) + " decode: text holds U+0000"));
  }
  // 9007199254740991 passes and 9007199254740992 is refused: JCS numbers are doubles, which stop
  // holding every integer exactly beyond that.
  if (leaf.revision > detail::kMaxExactInteger) {
    return quarn::fail(caller(std::string(name) + " decode: revision " + std::to_string(leaf.revision) +
                              " exceeds 2^53-1"));
  }
  return {};
}

// SHA-256(0x00 || JCS(leaf)). The members are four texts and one integer below 2^53, so the JCS
// form is written directly: names in code-unit order, texts escaped as JSON's writer does (which is
// the JCS escaping), the integer in decimal.
Hash32 leaf_hash(const LocaleLeaf& leaf) {
  std::string jcs;
  // A size estimate only; escapes or a long revision just make the string grow.
  jcs.reserve(64 + leaf.key.size() + leaf.locale.size() + leaf.namespace_.size() + leaf.value.size());
  // Member order and the absence of spaces are part of the hash. A leaf comes out as
  // {"key":"k","locale":"en","namespace":"ui","revision":3,"value":"Hi"}.
  jcs.append("{\"key\":");
  json::write_string(jcs, leaf.key);
  jcs.append(",\"locale\":");
  json::write_string(jcs, leaf.locale);
  jcs.append(",\"namespace\":");
  json::write_string(jcs, leaf.namespace_);
  jcs.append(",\"revision\":").append(std::to_string(leaf.revision));
  jcs.append(",\"value\":");
  json::write_string(jcs, leaf.value);
  jcs.push_back('}');
  return verify::merkle_leaf_hash(crypto::as_bytes(jcs));
}

}  // namespace

KwResult<std::string> locale_leaf_hash_hex(std::string_view leaf_json) {
  auto leaf = detail::decode_record<LocaleLeaf>("LocaleLeaf", leaf_json);
  if (!leaf) return quarn::fail(leaf.error());
  if (auto ok = check_leaf(*leaf, "LocaleLeaf"); !ok) return quarn::fail(ok.error());
  return crypto::hex_encode(leaf_hash(*leaf));
}

// Leaves are hashed in the order of the array, neither sorted nor deduplicated, so reordering them
// changes the root. The first refused leaf ends the call.
KwResult<std::string> locale_merkle_root_hex(std::string_view leaves_json) {
  auto leaves = detail::decode_record<std::vector<LocaleLeaf>>("leaves_json", leaves_json);
  if (!leaves) return quarn::fail(leaves.error());
  // RFC 9162 gives the empty tree a hash of its own; here an empty array is an error instead.
  if (leaves->empty()) return quarn::fail(caller("leaves_json decode: at least one leaf is required"));
  std::vector<Hash32> hashes;
  hashes.reserve(leaves->size());
  for (const LocaleLeaf& leaf : *leaves) {
    if (auto ok = check_leaf(leaf, "LocaleLeaf"); !ok) return quarn::fail(ok.error());
    hashes.push_back(leaf_hash(leaf));
  }
  return crypto::hex_encode(verify::merkle_tree_hash(hashes));
}

// Malformed input is an error, while a well-formed proof that does not lead to the trusted root is
// false. Both roots are decoded before the path is walked, so a bad root text is an error whatever
// the path says.
KwResult<bool> verify_locale_inclusion_json(std::string_view proof_json, std::string_view trusted_root_hex) {
  auto proof = detail::decode_record<LocaleInclusionProof>("LocaleInclusionProof", proof_json);
  if (!proof) return quarn::fail(proof.error());
  if (auto ok = check_leaf(proof->leaf, "LocaleLeaf"); !ok) return quarn::fail(ok.error());
  // This also refuses tree_size 0, so tree_size - 1 below cannot wrap.
  if (proof->leaf_index >= proof->tree_size) {
    return quarn::fail(caller("LocaleInclusionProof decode: leaf_index " + std::to_string(proof->leaf_index) +
                              " is not below tree_size " + std::to_string(proof->tree_size)));
  }
  if (proof->audit_path_hex.size() > kMaxAuditPath) {
    return quarn::fail(caller("LocaleInclusionProof decode: audit path of " +
                              std::to_string(proof->audit_path_hex.size()) + " entries exceeds 64"));
  }
  std::vector<Hash32> path;
  path.reserve(proof->audit_path_hex.size());
  for (const std::string& entry : proof->audit_path_hex) {
    auto h = detail::decode_hash_hex("audit_path_hex", entry);
    if (!h) return quarn::fail(h.error());
    std::copy(h->begin(), h->end(), path.emplace_back().begin());
  }
  auto root = detail::decode_hash_hex("root_hex", proof->root_hex);
  if (!root) return quarn::fail(root.error());
  auto trusted = detail::decode_hash_hex("trusted_root_hex", trusted_root_hex);
  if (!trusted) return quarn::fail(trusted.error());

  // RFC 9162 section 2.1.3.2.
  std::uint64_t fn = proof->leaf_index;
  // fn is the node's position on the current level and sn the last position there. Index 2 of 3
  // leaves starts with both at 2.
  std::uint64_t sn = proof->tree_size - 1;
  Hash32 r = leaf_hash(proof->leaf);
  for (const Hash32& p : path) {
    // Already at the root with an entry left over: the path is too long.
    if (sn == 0) return false;
    // An odd position has its sibling on the left. So does the last node of a level once it has
    // risen past the levels where it stands alone.
    if ((fn & 1) || fn == sn) {
      r = verify::merkle_node_hash(p, r);
      // Skips those levels. For index 2 of 3, fn and sn go from 2 to 1 here and to 0 by the shifts
      // below, so one entry completes the path.
      while (!(fn & 1) && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      r = verify::merkle_node_hash(r, p);
    }
    fn >>= 1;
    sn >>= 1;
  }
  // The path ended below the root. A single-leaf tree starts at sn 0 and needs no entries.
  if (sn != 0) return false;
  // root_hex comes with the proof, so matching it alone would only show that the proof agrees with
  // itself.
  return crypto::constant_time_equal(r, *root) && crypto::constant_time_equal(*root, *trusted);
}

}  // namespace quarn::keywrap
