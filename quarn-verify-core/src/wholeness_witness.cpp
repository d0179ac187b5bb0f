/*
 * Verifies signed statements that a peer held a given Merkle root in an epoch, and compares such
 * statements to find peers that contradict themselves. Admission rebuilds the signed bytes from
 * the witness fields, demands both an Ed25519 and an ML-DSA-65 signature, and checks any disclosed
 * leaves against the signed count and root before it yields a row for storage. Classification
 * works on stored rows or on witnesses and does not check signatures again, so its input has to
 * come through admission first. A contradiction found there can be turned into an event record.
 */
#include "quarn/verify/wholeness_witness.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "util/fmt.hpp"

namespace quarn::verify {
namespace {

using errors::WitnessAdmitError;

// The high byte goes first, so 0x0102 in two bytes becomes 01 02. Bits above the given width are
// dropped.
void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The length prefix marks where a text ends; without it the pairs "ab", "c" and "a", "bc" would
// give the same bytes.
void put_text(std::string& out, std::string_view s) {
  put_be(out, s.size(), 4);
  out.append(s);
}

WitnessRoot hash_pair(const WitnessRoot& l, const WitnessRoot& r) {
  crypto::Sha256 h;
  h.update(crypto::ByteView(l));
  h.update(crypto::ByteView(r));
  return h.finish();
}

// Changes A to Z alone and leaves other bytes as they are, so the result does not depend on the
// locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One bad claim refuses the whole list, and so does an empty list. The words match anywhere and in
// any case, so "Myself" is refused as well as "self".
bool namespaces_admissible(const std::vector<std::string>& claims) {
  if (claims.empty()) return false;
  for (const auto& c : claims) {
    const std::string lower = ascii_lower(c);
    if (lower.find("anonymous") != std::string::npos || lower.find("self") != std::string::npos) return false;
  }
  return true;
}

std::vector<std::string> namespace_set(std::vector<std::string> claims) {
  // std::unique drops adjacent duplicates alone, so the sort has to come first: b, a, b becomes a,
  // b. Order and repetition thus make no difference when witnesses are grouped.
  std::sort(claims.begin(), claims.end());
  claims.erase(std::unique(claims.begin(), claims.end()), claims.end());
  return claims;
}

std::optional<WitnessRoot> root_from_hex(std::string_view hex) {
  // Two hex digits per byte make 64 characters for a 32-byte root; other lengths are refused
  // before decoding.
  if (hex.size() != 64) return std::nullopt;
  auto bytes = crypto::hex_decode(hex);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  WitnessRoot r{};
  std::copy(bytes->begin(), bytes->end(), r.begin());
  return r;
}

}  // namespace

std::string wholeness_witness_preimage(const WholenessWitness& w) {
  std::string out;
  // 78 is the fixed part: 16 bytes of tag, 4 of peer id length, 8 of epoch, 32 of root, 4 of leaf
  // count, 4 of namespace count, 8 of time and 2 of version. The 16 for each namespace is an
  // estimate that only affects allocation.
  out.reserve(78 + w.peer_id.size() + w.claim_namespaces.size() * 16);
  out.append("WW-PREIMAGE-v1");
  // Two zero bytes bring the 14-character tag to 16. They are pushed one at a time because a
  // string literal with embedded zeros would be cut at the first one.
  out.push_back('\0');
  out.push_back('\0');
  put_text(out, w.peer_id);
  put_be(out, w.epoch_id, 8);
  out.append(reinterpret_cast<const char*>(w.merkle_root.data()), w.merkle_root.size());
  put_be(out, w.leaf_count, 4);
  put_be(out, w.claim_namespaces.size(), 4);
  // Sorted so that producers need not agree on an order; duplicates are signed as given.
  std::vector<std::string> sorted = w.claim_namespaces;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& c : sorted) put_text(out, c);
  put_be(out, w.observed_at_unix_ms, 8);
  put_be(out, w.witness_version, 2);
  return out;
}

WitnessRoot wholeness_merkle_root(std::vector<std::string> leaves) {
  // A fixed text stands in for an empty set, which gives it a defined root and keeps level.front()
  // below from reading an empty vector.
  if (leaves.empty()) return crypto::sha256(crypto::as_bytes(std::string_view("WW-v1-empty")));
  // Sorting makes the root independent of the order in which leaves are supplied. Duplicates stay
  // and count as leaves of their own.
  std::sort(leaves.begin(), leaves.end());
  std::vector<WitnessRoot> level;
  level.reserve(leaves.size());
  for (const auto& l : leaves) level.push_back(crypto::sha256(crypto::as_bytes(l)));
  while (level.size() > 1) {
    std::vector<WitnessRoot> next;
    next.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i < level.size(); i += 2) {
      // An unpaired last node is hashed with itself, so sorted leaves a, b, c give the same root
      // as a, b, c, c. The leaf count comparison in admit_wholeness_witness tells the two apart.
      next.push_back(hash_pair(level[i], i + 1 < level.size() ? level[i + 1] : level[i]));
    }
    level = std::move(next);
  }
  return level.front();
}

BoundHybridOutcome verify_bound_hybrid(crypto::ByteView message, crypto::ByteView ed25519_sig,
                                       std::optional<crypto::ByteView> ml_dsa_65_sig, crypto::ByteView ed25519_pub,
                                       crypto::ByteView ml_dsa_65_pub) {
  // The classical half is settled first, so a failure there is reported whatever the state of the
  // post-quantum half. Once it has passed, a post-quantum half that is absent, of the wrong size
  // or failing gives ClassicalOnly.
  if (ed25519_pub.size() != crypto::kEd25519PublicKeyBytes) return BoundHybridOutcome::MalformedKey;
  if (ed25519_sig.size() != crypto::kEd25519SignatureBytes) return BoundHybridOutcome::ClassicalFailed;
  auto classical = crypto::verify_ed25519_strict(ed25519_pub, message, ed25519_sig);
  if (!classical || !*classical) return BoundHybridOutcome::ClassicalFailed;
  if (!ml_dsa_65_sig || ml_dsa_65_pub.empty()) return BoundHybridOutcome::ClassicalOnly;
  if (ml_dsa_65_pub.size() != crypto::kMlDsa65PublicKeyBytes ||
      ml_dsa_65_sig->size() != crypto::kMlDsa65SignatureBytes) {
    return BoundHybridOutcome::ClassicalOnly;
  }
  // The post-quantum half covers the classical signature too, so neither half can be swapped alone.
  crypto::Bytes bound(message.begin(), message.end());
  bound.insert(bound.end(), ed25519_sig.begin(), ed25519_sig.end());
  auto pq = crypto::verify_ml_dsa_65(ml_dsa_65_pub, bound, *ml_dsa_65_sig);
  if (!pq || !*pq) return BoundHybridOutcome::ClassicalOnly;
  return BoundHybridOutcome::BothVerified;
}

WitnessAdmission admit_wholeness_witness(const WholenessWitness& w, std::string_view preimage,
                                         crypto::ByteView ed25519_sig, std::optional<crypto::ByteView> ml_dsa_65_sig,
                                         crypto::ByteView ed25519_pub, crypto::ByteView ml_dsa_65_pub,
                                         const std::optional<std::vector<std::string>>& disclosed_leaves) {
  using K = WitnessAdmission::Kind;
  // preimage must be the bytes built from this same w, as the two are not compared here. The
  // namespace rule is tested first and so decides the outcome even when a signature is also bad.
  if (!namespaces_admissible(w.claim_namespaces)) return {K::Reason, "ww_namespace"};
  switch (verify_bound_hybrid(crypto::as_bytes(preimage), ed25519_sig, ml_dsa_65_sig, ed25519_pub, ml_dsa_65_pub)) {
    case BoundHybridOutcome::BothVerified:
      break;
    case BoundHybridOutcome::ClassicalOnly:
      return {K::ClassicalOnly, {}};
    case BoundHybridOutcome::ClassicalFailed:
      return {K::ClassicalFailed, {}};
    case BoundHybridOutcome::MalformedKey:
      return {K::MalformedKey, {}};
  }
  // Without a disclosure, the root and leaf count are accepted on the strength of the signatures
  // alone.
  if (disclosed_leaves) {
    // A disclosure that holds other leaves than the signed count is no proof of the signed root,
    // whatever root it happens to give.
    if (disclosed_leaves->size() != w.leaf_count) return {K::Reason, "ww_leaf_count"};
    if (wholeness_merkle_root(*disclosed_leaves) != w.merkle_root) return {K::Reason, "ww_root_mismatch"};
  }
  return {K::Admitted, {}};
}

Result<WholenessWitnessRow, WitnessAdmitError> verify_wholeness_witness_signature(
    const WholenessWitness& w, std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64,
    std::string_view pqc_key_id, std::string_view ed25519_pubkey_b64,
    std::optional<std::string_view> ml_dsa_65_pubkey_b64,
    const std::optional<std::vector<std::string>>& disclosed_leaves) {
  // The version is tested before any decoding, since the preimage layout built below belongs to
  // kWitnessVersion.
  if (w.witness_version != kWitnessVersion) {
    return fail(WitnessAdmitError::unsupported_version(w.witness_version, kWitnessVersion));
  }
  // No classical-only witness is ever admitted.
  if (!ml_dsa_65_sig_b64 || ml_dsa_65_sig_b64->empty() || !ml_dsa_65_pubkey_b64 || ml_dsa_65_pubkey_b64->empty()) {
    return fail(WitnessAdmitError::hybrid_required());
  }
  auto ed_pub = crypto::base64_decode(ed25519_pubkey_b64);
  if (!ed_pub) return fail(WitnessAdmitError::malformed_key(fmt::fill("ed25519 pubkey: {}", ed_pub.error().message)));
  auto pq_pub = crypto::base64_decode(*ml_dsa_65_pubkey_b64);
  if (!pq_pub) return fail(WitnessAdmitError::malformed_key(fmt::fill("ml_dsa_65 pubkey: {}", pq_pub.error().message)));
  auto ed_sig = crypto::base64_decode(ed25519_sig_b64);
  if (!ed_sig) return fail(WitnessAdmitError::malformed_signature(fmt::fill("ed25519 sig: {}", ed_sig.error().message)));
  auto pq_sig = crypto::base64_decode(*ml_dsa_65_sig_b64);
  if (!pq_sig) {
    return fail(WitnessAdmitError::malformed_signature(fmt::fill("ml_dsa_65 sig: {}", pq_sig.error().message)));
  }
  // The signed bytes are derived from the fields of w, so a field altered after signing makes the
  // signatures fail.
  const std::string preimage = wholeness_witness_preimage(w);
  const auto admission =
      admit_wholeness_witness(w, preimage, *ed_sig, crypto::ByteView(*pq_sig), *ed_pub, *pq_pub, disclosed_leaves);
  switch (admission.kind) {
    case WitnessAdmission::Kind::Admitted:
      break;
    case WitnessAdmission::Kind::Reason:
      // The reason text is matched literally, so it must stay equal to the one in
      // admit_wholeness_witness. The other reasons, a wrong leaf count included, are reported as a
      // root mismatch.
      if (admission.reason == "ww_namespace") return fail(WitnessAdmitError::namespace_invalid());
      return fail(WitnessAdmitError::root_mismatch());
    case WitnessAdmission::Kind::ClassicalFailed:
      return fail(WitnessAdmitError::hybrid_verify("classical signature invalid"));
    // Missing post-quantum parts were turned away earlier, so this outcome comes from parts of the
    // wrong size or a signature that did not verify.
    case WitnessAdmission::Kind::ClassicalOnly:
      return fail(WitnessAdmitError::hybrid_required());
    case WitnessAdmission::Kind::MalformedKey:
      return fail(WitnessAdmitError::hybrid_verify("malformed key or signature"));
  }
  WholenessWitnessRow row;
  row.peer_id = w.peer_id;
  row.epoch_id = w.epoch_id;
  row.observed_at_unix_ms = w.observed_at_unix_ms;
  row.claim_namespaces = w.claim_namespaces;
  row.merkle_root = crypto::hex_encode(w.merkle_root);
  row.leaf_count = w.leaf_count;
  row.witness_version = kWitnessVersion;
  // The signatures are stored in the Base64 text in which they arrived, not encoded again from the
  // decoded bytes.
  row.signature = std::string(ed25519_sig_b64);
  row.signature_ml_dsa_65 = std::string(*ml_dsa_65_sig_b64);
  row.pqc_key_id = std::string(pqc_key_id);
  return row;
}

WitnessVerdict classify_wholeness_witnesses(const std::vector<WholenessWitness>& witnesses) {
  // std::map orders keys exactly as the comparison must visit them: peer bytewise, epoch
  // numerically, namespace sets lexicographically with a prefix first.
  using Key = std::tuple<std::string, std::uint64_t, std::vector<std::string>>;
  std::map<Key, std::vector<WitnessRoot>> groups;
  for (const auto& w : witnesses) {
    // Witnesses are comparable when peer, epoch and namespace set agree. Leaf count and
    // observation time are not part of the key, so repeats at different times fall into one group.
    groups[Key{w.peer_id, w.epoch_id, namespace_set(w.claim_namespaces)}].push_back(w.merkle_root);
  }
  WitnessVerdict verdict;
  std::set<WitnessRoot> all_roots;
  for (auto& [key, roots] : groups) {
    // After sorting and removing duplicates, a group with one root is consistent however often it
    // was reported.
    std::sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    all_roots.insert(roots.begin(), roots.end());
    // Neighbouring roots are paired, so three distinct roots r1 < r2 < r3 give two entries, (r1,
    // r2) and (r2, r3), and root_a is the smaller of its pair.
    for (std::size_t i = 1; i < roots.size(); ++i) {
      verdict.equivocations.push_back(
          WitnessEquivocation{std::get<0>(key), std::get<1>(key), std::get<2>(key), roots[i - 1], roots[i]});
    }
  }
  // A peer contradicting itself outranks mere difference. Divergent means that no group conflicts
  // internally but the roots differ between groups; otherwise the verdict keeps its initial kind.
  if (!verdict.equivocations.empty()) {
    verdict.kind = WitnessVerdict::Kind::Equivocation;
  } else if (all_roots.size() > 1) {
    verdict.kind = WitnessVerdict::Kind::Divergent;
  }
  return verdict;
}

Result<WitnessVerdict, WitnessAdmitError> witness_rows_to_records(const std::vector<WholenessWitnessRow>& rows) {
  std::vector<WholenessWitness> witnesses;
  witnesses.reserve(rows.size());
  for (const auto& r : rows) {
    auto root = root_from_hex(r.merkle_root);
    // One unreadable root fails the whole batch, so no verdict is given on a part of the rows.
    if (!root) return fail(WitnessAdmitError::malformed_root());
    witnesses.push_back(WholenessWitness{r.peer_id, r.epoch_id, *root, r.leaf_count, r.claim_namespaces,
                                         r.observed_at_unix_ms, r.witness_version});
  }
  return classify_wholeness_witnesses(witnesses);
}

WitnessHardCase witness_equivocation_hard_case(const WitnessEquivocation& e, json::Timestamp detected_at) {
  const std::string a = crypto::hex_encode(e.root_a);
  const std::string b = crypto::hex_encode(e.root_b);
  json::Array namespaces;
  namespaces.reserve(e.claim_namespaces.size());
  for (const auto& n : e.claim_namespaces) namespaces.emplace_back(n);
  WitnessHardCase h;
  // The id is built from the equivocation alone and leaves out the detection time. As
  // classification orders the two roots, finding the same pair again gives the same id.
  h.event_id = fmt::fill("{}:{}:{}:{}:{}", "witness_equivocation", e.peer_id, e.epoch_id, a, b);
  h.kind = "witness_equivocation";
  h.target_key_id = e.peer_id;
  h.detail = json::Object::from_unsorted({
      {"peer_id", e.peer_id},
      {"epoch_id", e.epoch_id},
      {"claim_namespaces", std::move(namespaces)},
      {"root_a", a},
      {"root_b", b},
  });
  // The time is cut to whole microseconds, so finer digits of detected_at do not appear in the
  // event.
  h.emitted_at = detected_at.truncated_to_micros();
  return h;
}

}  // namespace quarn::verify
