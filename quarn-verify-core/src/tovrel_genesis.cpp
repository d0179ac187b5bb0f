/*
 * Builds the JSON envelope that changes a family's member list, and checks such an envelope
 * against the group it replaces. The basis is the current group; the envelope carries the proposed
 * members, their quorum rule and a copy of the prior member ids. The check first tests the
 * proposed group by itself, then its ties to the basis, and last the signatures, which are counted
 * against the roster and threshold of the basis. Public keys come from the caller's directory,
 * looked up by key id, and failures come back as GenesisError values.
 */
#include "quarn/verify/tovrel_genesis.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "quarn/verify/jcs.hpp"
#include "util/fmt.hpp"
#include "util/quoted.hpp"

namespace quarn::verify {

// The two number fields are shared between kinds: here a_ is the count of valid signatures and b_
// the count needed, the order in which display() prints them.
GenesisError GenesisError::quorum_not_met(std::uint64_t valid, std::uint64_t needed) {
  GenesisError e;
  e.kind_ = Kind::QuorumNotMet;
  e.a_ = valid;
  e.b_ = needed;
  return e;
}

// For this kind a_ holds M and b_ the member count, so display() can print them as quorum:M/N.
GenesisError GenesisError::not_strict_majority(std::uint64_t m, std::uint64_t count) {
  GenesisError e;
  e.kind_ = Kind::NotStrictMajority;
  e.a_ = m;
  e.b_ = count;
  return e;
}

// text_ is a ready message for some kinds and a bare identifier for others; the identifiers are
// the ones passed through text::quoted.
std::string GenesisError::display() const {
  switch (kind_) {
    case Kind::Malformed: return "malformed tovrel family envelope: " + text_;
    case Kind::DuplicateKeyId: return fmt::fill("roster lists key_id {} more than once", text::quoted(text_));
    case Kind::SharedPublicKey:
      return fmt::fill("founder {} reuses another founder's public key (one key, multiple seats)", text::quoted(text_));
    case Kind::QuorumNotMet:
      return fmt::fill("founder quorum not met: {} valid distinct signatures, need {}", a_, b_);
    case Kind::QuorumRejected: return "founder quorum rejected: " + text_;
    case Kind::Canonicalize: return "canonicalize: " + text_;
    case Kind::NoPinnedEntry:
      return fmt::fill("family member {} has no pinned entry in the supplied directory", text::quoted(text_));
    case Kind::NotStrictMajority:
      return fmt::fill("consensus_protocol quorum:{}/{} is not a strict majority (need 2\u00b7M > N)", a_, b_);
  }
  return {};
}

namespace {

constexpr std::string_view kDefaultFamilyKeyId = "humanity-tovrel";
constexpr std::string_view kDefaultProtocol = "quorum:2/3";

// Keeps the array's order and its duplicates, because the supersedes check compares ids by
// position and distinct() deals with repeats. An empty array gives an empty list rather than an
// error; basis_roster() tests for that itself.
Result<std::vector<std::string>, GenesisError> key_ids(const json::Value& group) {
  const json::Value* members = group.get("members");
  const json::Array* arr = members ? members->if_array() : nullptr;
  if (!arr) return fail(GenesisError::malformed("missing or non-array `members`"));
  std::vector<std::string> ids;
  ids.reserve(arr->size());
  for (const auto& m : *arr) {
    const json::Value* k = m.get("key_id");
    const std::string* s = k ? k->if_string() : nullptr;
    if (!s) return fail(GenesisError::malformed("a member has no string `key_id`"));
    ids.push_back(*s);
  }
  return ids;
}

// Optional '+', then one or more decimal digits, nothing else; fits 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  // std::from_chars takes no leading plus, so one is removed here. A second one, as in "++3",
  // fails the digit test below.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // A run of digits too large for 64 bits sets r.ec, so overflow ends as nullopt instead of a
  // wrapped number.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The threshold M of a group whose key-id count is `count`.
Result<std::uint64_t, GenesisError> quorum(const json::Value& group, std::uint64_t count) {
  const json::Value* p = group.get("consensus_protocol");
  const std::string* text = p ? p->if_string() : nullptr;
  if (!text) return fail(GenesisError::malformed("missing `consensus_protocol`"));
  auto bad = [&] { return GenesisError::malformed(fmt::fill("consensus_protocol {} is not quorum:M/N", text::quoted(*text))); };
  std::string_view rest(*text);
  if (!rest.starts_with("quorum:")) return fail(bad());
  // Seven is the length of the prefix just matched. The split is at the first slash, so
  // "quorum:2/3/4" leaves "3/4" for N, which does not parse.
  rest.remove_prefix(7);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return fail(bad());
  auto m = parse_unsigned(rest.substr(0, slash));
  auto n = parse_unsigned(rest.substr(slash + 1));
  if (!m || !n) return fail(bad());
  if (*n != count) return fail(GenesisError::malformed(fmt::fill("consensus_protocol N={} != member count {}", *n, count)));
  // A strict majority means any two quorums of the group share a member. With 3 members M=2 passes
  // (4 > 3) and M=1 fails (2 <= 3); with 4 members M must be at least 3. The 2^63 bound is tested
  // before the doubling, which would otherwise wrap: M = 2^63 + 2 would double to 4 and pass for 3
  // members.
  if (*m < 1 || *m >= (std::uint64_t{1} << 63) || 2 * *m <= count) {
    return fail(GenesisError::not_strict_majority(*m, count));
  }
  return *m;
}

Result<void, GenesisError> distinct(const std::vector<std::string>& ids) {
  // The set holds views into ids, which stays unchanged for the whole loop.
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) return fail(GenesisError::duplicate_key_id(id));
  }
  return {};
}

// Resolves each id to its directory entry, in the order of ids. The search is linear and the first
// entry with a matching member_id wins; one unresolved id fails the whole roster.
Result<std::vector<ThresholdMember>, GenesisError> roster_of(const std::vector<std::string>& ids,
                                                             const std::vector<ThresholdMember>& directory) {
  std::vector<ThresholdMember> roster;
  roster.reserve(ids.size());
  for (const auto& id : ids) {
    auto it = std::find_if(directory.begin(), directory.end(), [&](const ThresholdMember& m) { return m.member_id == id; });
    if (it == directory.end()) return fail(GenesisError::no_pinned_entry(id));
    roster.push_back(*it);
  }
  return roster;
}

// Distinct ids do not prove distinct keys, so this stops one key from filling two seats. If "a"
// and "b" share an Ed25519 key, the later one, "b", is reported. The ML-DSA-65 key is optional,
// and members without one do not collide with each other.
Result<void, GenesisError> one_seat_per_key(const std::vector<ThresholdMember>& roster) {
  std::unordered_set<std::string_view> ed_keys, pq_keys;
  for (const auto& m : roster) {
    if (!ed_keys.insert(m.ed25519_public_key_base64).second) return fail(GenesisError::shared_public_key(m.member_id));
    if (m.mldsa65_public_key_base64 && !pq_keys.insert(*m.mldsa65_public_key_base64).second) {
      return fail(GenesisError::shared_public_key(m.member_id));
    }
  }
  return {};
}

// Repeated ids are refused before the lookup; otherwise the same entry would be copied twice and
// show up as a shared key instead of a duplicate id.
Result<std::vector<ThresholdMember>, GenesisError> basis_roster(const json::Value& basis,
                                                                const std::vector<ThresholdMember>& directory) {
  auto ids = key_ids(basis);
  if (!ids) return fail(std::move(ids.error()));
  if (ids->empty()) return fail(GenesisError::malformed("group has no members"));
  if (auto d = distinct(*ids); !d) return fail(std::move(d.error()));
  auto roster = roster_of(*ids, directory);
  if (!roster) return fail(std::move(roster.error()));
  if (auto s = one_seat_per_key(*roster); !s) return fail(std::move(s.error()));
  return roster;
}

// Returns a pointer into v, or null when the member is absent or not a string; v must outlive the
// result.
const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  return m ? m->if_string() : nullptr;
}

}  // namespace

// Produces the envelope without signatures and without validating it. An explicit
// consensus_protocol is copied as given, and whether it fits the new member count is decided in
// verify_membership_change().
json::Value build_membership_change(const json::Value& basis, const std::vector<std::string>& new_member_key_ids,
                                    ThresholdRole role, bool entrenched,
                                    std::optional<std::string_view> consensus_protocol) {
  const std::string* fam = string_member(basis, "family_key_id");
  const std::string* name = string_member(basis, "family_name");
  const std::string* prior_protocol = string_member(basis, "consensus_protocol");
  auto prior = key_ids(basis);

  json::Array members;
  members.reserve(new_member_key_ids.size());
  for (const auto& id : new_member_key_ids) {
    members.push_back(json::Object::from_unsorted({{"key_id", id}, {"role", role == ThresholdRole::Founder ? "founder" : "member"}}));
  }
  std::string protocol;
  if (consensus_protocol) {
    protocol = std::string(*consensus_protocol);
  } else {
    const std::uint64_t n = new_member_key_ids.size();
    // The default is the smallest strict majority: 3 members give quorum:2/3, 4 give quorum:3/4
    // and 5 give quorum:3/5.
    protocol = fmt::fill("quorum:{}/{}", n / 2 + 1, n);
  }
  json::Array prior_ids;
  if (prior) {
    for (auto& id : *prior) prior_ids.push_back(std::move(id));
  }
  json::Value supersedes = json::Object::from_unsorted({
      {"prior_member_key_ids", std::move(prior_ids)},
      {"prior_consensus_protocol", prior_protocol ? *prior_protocol : std::string(kDefaultProtocol)},
  });
  return json::Object::from_unsorted({
      {"family_key_id", fam ? *fam : std::string(kDefaultFamilyKeyId)},
      {"family_name", name ? *name : std::string()},
      {"members", std::move(members)},
      {"consensus_protocol", std::move(protocol)},
      {"consensus_protocol_entrenched", entrenched},
      {"supersedes", std::move(supersedes)},
  });
}

// The proposed group must be well formed, but it has no say in its own approval: signatures count
// only for members of the basis. Checks run from cheap structural ones to the signature count, and
// the first failure is returned.
Result<void, GenesisError> verify_membership_change(const json::Value& basis, const json::Value& envelope,
                                                    const std::vector<ThresholdSignature>& signatures,
                                                    const std::vector<ThresholdMember>& directory) {
  auto proposed = key_ids(envelope);
  if (!proposed) return fail(std::move(proposed.error()));
  if (auto d = distinct(*proposed); !d) return fail(std::move(d.error()));
  // Only the validity of the new rule matters here, so its threshold is dropped; the M used for
  // counting is read from the basis further down.
  if (auto q = quorum(envelope, proposed->size()); !q) return fail(std::move(q.error()));
  auto proposed_roster = roster_of(*proposed, directory);
  if (!proposed_roster) return fail(std::move(proposed_roster.error()));
  if (auto s = one_seat_per_key(*proposed_roster); !s) return fail(std::move(s.error()));

  const json::Value* fam_new = envelope.get("family_key_id");
  const json::Value* fam_old = basis.get("family_key_id");
  // The first test demands that both ids are present or both absent, so fam_old is not null when
  // the second test dereferences it.
  if ((fam_new == nullptr) != (fam_old == nullptr) || (fam_new && !(*fam_new == *fam_old))) {
    return fail(GenesisError::malformed("membership change must keep the same family_key_id"));
  }

  // Only a JSON true counts as entrenched. The flag moves one way: a change may set it, but once
  // the basis has it the envelope must repeat it.
  auto is_true = [](const json::Value* v) { return v && v->as_bool() == std::optional<bool>(true); };
  if (is_true(basis.get("consensus_protocol_entrenched")) && !is_true(envelope.get("consensus_protocol_entrenched"))) {
    return fail(GenesisError::malformed("membership change must not lift consensus_protocol_entrenched"));
  }

  const json::Value* supersedes = envelope.get("supersedes");
  if (!supersedes) return fail(GenesisError::malformed("membership change missing `supersedes`"));
  std::vector<std::string_view> bound;
  if (const json::Value* p = supersedes->get("prior_member_key_ids")) {
    if (const json::Array* a = p->if_array()) {
      for (const auto& e : *a) {
        if (const std::string* s = e.if_string()) bound.push_back(*s);
      }
    }
  }
  auto prior = key_ids(basis);
  if (!prior) return fail(std::move(prior.error()));
  // The order counts: a basis of [a, b] is not matched by [b, a]. Sizes are compared first because
  // this form of std::equal reads as many elements from prior as bound holds.
  if (bound.size() != prior->size() || !std::equal(bound.begin(), bound.end(), prior->begin())) {
    return fail(GenesisError::malformed("supersedes.prior_member_key_ids does not match the prior group"));
  }

  auto roster = basis_roster(basis, directory);
  if (!roster) return fail(std::move(roster.error()));
  auto m = quorum(basis, prior->size());
  if (!m) return fail(std::move(m.error()));

  // The signed message is the canonical form of the whole envelope, including supersedes, so an
  // approval is tied to one prior member list. Key order and whitespace in the received JSON do
  // not affect it.
  auto bytes = jcs_canonicalize(envelope);
  if (!bytes) return fail(GenesisError::canonicalize(bytes.error().display()));
  auto counted = verify_threshold(crypto::as_bytes(*bytes), *roster, signatures, *m);
  if (!counted) {
    // Too few signatures gets its own kind with both counts; other threshold errors are passed on
    // as text.
    if (counted.error().kind == ThresholdError::Kind::Insufficient) {
      return fail(GenesisError::quorum_not_met(counted.error().a, counted.error().b));
    }
    return fail(GenesisError::quorum_rejected(counted.error().debug()));
  }
  return {};
}

}  // namespace quarn::verify
