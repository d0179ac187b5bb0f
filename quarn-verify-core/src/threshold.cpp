/*
 * Decides whether enough of the right parties signed something. verify_threshold counts distinct
 * roster members whose Ed25519 and ML-DSA-65 signatures both verify, and the quorum check applies
 * it to the canonical JSON of a partner record. verify_org_record_roots reuses it with a threshold
 * of one to follow membership grants from an actor up to a root steward. Signatures over JSON are
 * checked on the output of jcs_canonicalize, so signers must sign those same bytes.
 */
#include "quarn/verify/threshold.hpp"

#include <algorithm>
#include <cstring>

#include "quarn/crypto/ed25519.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/ml_dsa.hpp"
#include "quarn/verify/jcs.hpp"
#include "util/fmt.hpp"

namespace quarn::verify {

// The meaning of a and b depends on the kind: threshold and roster size when the threshold is too
// high, valid count and threshold when signatures are lacking. debug reads them the same way.
std::string ThresholdError::display() const {
  switch (kind) {
    case Kind::ZeroThreshold: return "threshold of 0 is never accepted";
    case Kind::ThresholdExceedsMembers: return fmt::fill("threshold {} exceeds the trusted-member-set size {}", a, b);
    case Kind::Insufficient: return fmt::fill("insufficient distinct valid signatures: {} < threshold {}", a, b);
  }
  return {};
}

std::string ThresholdError::debug() const {
  switch (kind) {
    case Kind::ZeroThreshold: return "ZeroThreshold";
    case Kind::ThresholdExceedsMembers: return fmt::fill("ThresholdExceedsMembers { threshold: {}, members: {} }", a, b);
    case Kind::Insufficient: return fmt::fill("Insufficient { valid: {}, threshold: {} }", a, b);
  }
  return {};
}

namespace {

// True when the signature is a verifying hybrid signature of the roster entry; `ed_key` gets the
// entry's decoded Ed25519 key.
bool hybrid_signature_counts(crypto::ByteView message, const ThresholdMember& entry, const ThresholdSignature& sig,
                             crypto::Bytes& ed_key) {
  auto key = crypto::base64_decode(entry.ed25519_public_key_base64);
  auto ed_sig = crypto::base64_decode(sig.ed25519_signature_base64);
  // Bad encoding, a failed check or a missing half gives false rather than an error, so one
  // unusable signature does not end the count for the others.
  if (!key || !ed_sig) return false;
  auto ok = crypto::verify_ed25519(*key, message, *ed_sig);
  if (!ok || !*ok) return false;
  // A classical-only signature never counts toward a threshold.
  if (!sig.mldsa65_signature_base64 || !entry.mldsa65_public_key_base64) return false;
  auto pq_sig = crypto::base64_decode(*sig.mldsa65_signature_base64);
  auto pq_key = crypto::base64_decode(*entry.mldsa65_public_key_base64);
  if (!pq_sig || !pq_key) return false;
  // The second signature covers the message followed by the Ed25519 signature, the same layout
  // that hybrid_signature_verify checks.
  std::vector<std::uint8_t> second(message.size() + ed_sig->size());
  if (!message.empty()) std::memcpy(second.data(), message.data(), message.size());
  std::memcpy(second.data() + message.size(), ed_sig->data(), ed_sig->size());
  auto pq = crypto::verify_ml_dsa_65(*pq_key, second, *pq_sig);
  if (!pq || !*pq) return false;
  // Handing the key over last means ed_key is left untouched whenever the result is false.
  ed_key = std::move(*key);
  return true;
}

}  // namespace

Result<std::uint64_t, ThresholdError> verify_threshold(crypto::ByteView message,
                                                       const std::vector<ThresholdMember>& roster,
                                                       const std::vector<ThresholdSignature>& signatures,
                                                       std::uint64_t threshold) {
  using K = ThresholdError::Kind;
  // Without this test a threshold of zero would be met by an empty signature list.
  if (threshold == 0) return fail(ThresholdError{K::ZeroThreshold});
  if (threshold > roster.size()) return fail(ThresholdError{K::ThresholdExceedsMembers, threshold, roster.size()});
  std::vector<std::string_view> counted_ids;
  // One key is one seat: a key pinned under two member ids still counts once.
  std::vector<crypto::Bytes> counted_keys;
  for (const auto& sig : signatures) {
    // Only members already counted are skipped, so a bad signature does not use up the member's
    // chance: a bad one from A, a good one from A and a good one from B give 2.
    if (std::find(counted_ids.begin(), counted_ids.end(), sig.member_id) != counted_ids.end()) continue;
    // If an id appears twice in the roster, the first entry is the one used.
    auto entry = std::find_if(roster.begin(), roster.end(),
                              [&](const ThresholdMember& m) { return m.member_id == sig.member_id; });
    if (entry == roster.end()) continue;
    crypto::Bytes key;
    if (!hybrid_signature_counts(message, *entry, sig, key)) continue;
    // Keys are compared as decoded bytes, not as base64 text. If ids A and B share a key and both
    // sign, the count is 1, and a threshold of 2 fails.
    if (std::find(counted_keys.begin(), counted_keys.end(), key) != counted_keys.end()) continue;
    // The view points into the caller's signature list, which outlives this call.
    counted_ids.push_back(sig.member_id);
    counted_keys.push_back(std::move(key));
  }
  if (counted_ids.size() < threshold) return fail(ThresholdError{K::Insufficient, counted_ids.size(), threshold});
  // All signatures are examined, so the result is the full count and may exceed the threshold.
  return counted_ids.size();
}

Result<std::uint64_t, VerifyError> verify_partner_record_quorum(const json::Value& record,
                                                                const std::vector<ThresholdMember>& steward_roster,
                                                                const std::vector<ThresholdSignature>& signatures,
                                                                std::uint64_t threshold) {
  auto bytes = jcs_canonicalize(record);
  if (!bytes) return fail(std::move(bytes.error()));
  std::vector<ThresholdMember> founders;
  for (const auto& m : steward_roster) {
    // Filtering first means other roles neither count as signers nor enlarge the roster: with five
    // stewards of whom two are founders, a threshold of 3 fails as exceeding the member set.
    if (m.role == ThresholdRole::Founder) founders.push_back(m);
  }
  auto r = verify_threshold(crypto::as_bytes(*bytes), founders, signatures, threshold);
  if (!r) return fail(VerifyError::integrity_check("partner_record steward quorum not met: " + r.error().display()));
  return *r;
}

// Checks that the named arrays of strings are in byte order, as signers listing the same set in
// different orders would produce different canonical bytes. A record that is not an object passes,
// as do names that are absent, not arrays, or arrays with a non-string element. The first unsorted
// array ends the check.
Result<void, VerifyError> check_set_semantics_sorted(const json::Value& record,
                                                     const std::vector<std::string>& array_names) {
  const json::Object* o = record.if_object();
  if (!o) return {};
  for (const auto& name : array_names) {
    const json::Value* v = o->find(name);
    const json::Array* a = v ? v->if_array() : nullptr;
    if (!a) continue;
    if (!std::all_of(a->begin(), a->end(), [](const json::Value& e) { return e.is_string(); })) continue;
    // Comparing neighbours is enough to prove the whole array sorted, and equal neighbours pass. B
    // before a is in order, since 0x42 is below 0x61, whereas a before B fails.
    for (std::size_t i = 1; i < a->size(); ++i) {
      // std::string compares bytes as unsigned values, so this is UTF-8 byte order.
      if (*(*a)[i].if_string() < *(*a)[i - 1].if_string()) {
        return fail(VerifyError::integrity_check(fmt::fill(
            "set-semantics array `{}` is not lexicographically sorted (\u00a70.9.2.1 rule 1) \u2014 multi-signer JCS "
            "bytes would diverge",
            name)));
      }
    }
  }
  return {};
}

std::optional<OrgRole> org_role_from_str(std::string_view s) {
  if (s == "org_admin") return OrgRole::OrgAdmin;
  if (s == "key_manager") return OrgRole::KeyManager;
  if (s == "operator") return OrgRole::Operator;
  if (s == "viewer") return OrgRole::Viewer;
  return std::nullopt;
}

std::string_view authority_reason_debug(AuthorityReason r) {
  switch (r) {
    case AuthorityReason::Authorized: return "Authorized";
    case AuthorityReason::NoQualifyingGrant: return "NoQualifyingGrant";
    case AuthorityReason::ChainNotAnchored: return "ChainNotAnchored";
  }
  return {};
}

namespace {

// The fields of one grant in checked form. The pointer refers to the caller's grant, which must
// stay alive because anchored needs its envelope and signatures again.
struct ReadGrant {
  const MembershipGrant* grant;
  OrgRole role;
  bool active;
  std::string user_id, org_id, attesting_key_id;
};

std::optional<ReadGrant> read_grant(const MembershipGrant& g) {
  auto text = [&](std::string_view k) -> const std::string* {
    const json::Value* v = g.envelope.get(k);
    return v ? v->if_string() : nullptr;
  };
  const std::string *role = text("role"), *status = text("status"), *user = text("user_id"), *org = text("org_id"),
                    *attesting = text("attesting_key_id");
  // A grant with a missing or non-string field, or with an unknown role below, is left out
  // altogether; it can neither authorize the actor nor serve as a link in a chain.
  if (!role || !status || !user || !org || !attesting) return std::nullopt;
  auto r = org_role_from_str(*role);
  if (!r) return std::nullopt;
  // Any status other than the exact text active counts as inactive.
  return ReadGrant{&g, *r, *status == "active", *user, *org, *attesting};
}

class ChainResolver {
 public:
  ChainResolver(std::string_view org_id, const std::vector<ReadGrant>& grants,
                const std::vector<ThresholdMember>& directory, const std::vector<std::string>& roots)
      : org_id_(org_id), grants_(grants), directory_(directory), roots_(roots) {}

  // Tells whether a grant is signed by its attesting key and that key leads to a root, either
  // directly or through an org admin grant held by the key's owner. The signature is checked at
  // each step before moving up, so a link with a bad signature ends that path.
  bool anchored(const ReadGrant& g, std::vector<std::string>& visited) const {
    auto bytes = jcs_canonicalize(g.grant->envelope);
    if (!bytes) return false;
    const std::string& k = g.attesting_key_id;
    auto entry = std::find_if(directory_.begin(), directory_.end(),
                              [&](const ThresholdMember& m) { return m.member_id == k; });
    if (entry == directory_.end()) return false;
    const ThresholdSignature sig{k, g.grant->ed25519_signature_base64, g.grant->mldsa65_signature_base64};
    // A roster of one with a threshold of 1 applies the full two-signature rule, so a grant signed
    // with Ed25519 alone fails.
    if (!verify_threshold(crypto::as_bytes(*bytes), {*entry}, {sig}, 1)) return false;
    // A root ends the chain without needing a grant of its own, but it must be in the directory
    // for the lookup above to succeed.
    if (std::find(roots_.begin(), roots_.end(), k) != roots_.end()) return true;
    // Stops circular chains: if A attests B and B attests A, the second arrival at the same key
    // returns false. Each key is expanded at most once per list, which also bounds the recursion.
    if (std::find(visited.begin(), visited.end(), k) != visited.end()) return false;
    visited.push_back(k);
    for (const auto& parent : grants_) {
      // The attesting key id is matched against user_id, so a parent is an active admin grant in
      // the same organisation issued to that key. The recursive call comes last because it
      // verifies signatures.
      if (parent.user_id == k && parent.org_id == org_id_ && parent.active && parent.role == OrgRole::OrgAdmin &&
          anchored(parent, visited)) {
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view org_id_;
  const std::vector<ReadGrant>& grants_;
  const std::vector<ThresholdMember>& directory_;
  const std::vector<std::string>& roots_;
};

}  // namespace

AuthorityVerdict verify_org_record_roots(std::string_view actor, std::string_view org_id, OrgRole required,
                                         const std::vector<MembershipGrant>& grants,
                                         const std::vector<ThresholdMember>& directory,
                                         const std::vector<std::string>& root_stewards) {
  std::vector<ReadGrant> read;
  for (const auto& g : grants) {
    if (auto r = read_grant(g)) read.push_back(std::move(*r));
  }
  std::vector<const ReadGrant*> candidates;
  for (const auto& g : read) {
    // An org admin qualifies for any required role. Other roles have no ranking, so a key manager
    // does not satisfy a request for operator.
    if (g.user_id == actor && g.org_id == org_id && g.active && (g.role == OrgRole::OrgAdmin || g.role == required)) {
      // These pointers stay valid because read is complete by now and is not changed again.
      candidates.push_back(&g);
    }
  }
  if (candidates.empty()) return AuthorityVerdict{false, AuthorityReason::NoQualifyingGrant, std::nullopt};
  const ChainResolver resolver(org_id, read, directory, root_stewards);
  for (const ReadGrant* c : candidates) {
    // Each candidate starts with an empty list, so keys explored for an earlier candidate do not
    // cut this one short.
    std::vector<std::string> visited;
    // The first anchored candidate in grant order decides which attesting key is reported.
    if (resolver.anchored(*c, visited)) return AuthorityVerdict{true, AuthorityReason::Authorized, c->attesting_key_id};
  }
  // Differs from NoQualifyingGrant in that a suitable active grant was found, but none of them led
  // through valid signatures to a root.
  return AuthorityVerdict{false, AuthorityReason::ChainNotAnchored, std::nullopt};
}

}  // namespace quarn::verify
