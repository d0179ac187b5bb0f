/*
 * Turns family and community writes into records ready to store, or into the error that refuses
 * them. Text is checked and times are cut before the row hash is computed, so the hash covers the
 * record as it will be stored. A community must also pass gates that look up member keys, location
 * proofs and owner bindings through the directory. Removals take a similar path and come out with
 * their hard case attached, ready for one transaction. The functions hold no state between calls
 * and leave the storing to their callers.
 */
#include "federation/directory/groups/groups.hpp"

#include <charconv>

#include "federation/directory/key_registration/key_registration.hpp"
#include "federation/location/h3_cell.hpp"
#include "federation/rules/authority.hpp"
#include "federation/rules/hard_cases.hpp"
#include "federation/rules/owner_binding.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"

namespace quarn::federation {
namespace {

// The limit is inclusive, because the comparison in prepare_community_removal is strict: an
// effective_at exactly 60 seconds ahead still passes.
constexpr std::int64_t kCommunityRemovalLeadSeconds = 60;

// An unsigned 32-bit decimal: an optional '+', one or more ASCII digits, at most 4294967295.
std::optional<std::uint32_t> read_u32(std::string_view s) {
  // Strips one sign at most: "+5" reads as 5, "++5" fails on the second '+', and a lone "+"
  // becomes empty and is refused by the next check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap however long the text is. "4294967296" passes 429496729, then reaches
    // 4294967296 and is refused.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

FederationError holds_nul(std::string_view what) {
  return FederationError::invalid_argument(std::string(what) + " holds U+0000");
}

// Compares whole pieces of the comma list, so "node" matches "node,agent" but not "nodes".
bool has_piece(const std::string& identity_type, std::string_view piece) {
  for (const auto& p : rules::split_comma_list(identity_type))
    if (p == piece) return true;
  return false;
}

// "YYYY-MM-DD HH:MM:SS[.fff] UTC".
std::string utc_words(Timestamp t) {
  std::string s = json::format_rfc3339(t);
  // Swaps the RFC 3339 marks for plain words: "2024-01-02T03:04:05Z" becomes "2024-01-02 03:04:05
  // UTC".
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  if (auto pos = s.find('T'); pos != std::string::npos) s[pos] = ' ';
  return s + " UTC";
}

// Each member needs at least one proof that is neither withdrawn nor expired and lies within the
// constraint cell. The first member without one fails the whole community, and an empty roster
// passes.
DirResult<void> geographic_member_check(FederationDirectory& dir, const Community& c, const std::string& constraint,
                                        Timestamp now) {
  for (const auto& member : c.members) {
    auto proofs = dir.list_location_proofs_for(member.key_id);
    if (!proofs) return fail(std::move(proofs.error()));
    bool found = false;
    for (const auto& p : *proofs) {
      // The presence of withdrawn_at is enough to discard the proof; its value is not compared
      // with now.
      if (p.withdrawn_at) continue;
      // A proof whose valid_until equals now has already expired. One without valid_until does not
      // expire.
      if (p.valid_until && !(*p.valid_until > now)) continue;
      if (cell_within_constraint(p.cell_id, constraint)) {
        found = true;
        break;
      }
    }
    if (!found) {
      return fail(FederationError::invalid_argument(
          "geographic community member " + member.key_id +
          " has no in-force location_proof contained in the constraint cell " + constraint +
          " (ZOL \xC2\xA7" "8.1.13.2)"));
    }
  }
  return {};
}

// A key row that is in force: present, valid_until not reached, no revocation in effect.
DirResult<std::optional<KeyRecord>> live_key(FederationDirectory& dir, std::string_view key_id, Timestamp now) {
  // The outcome is three-way: an error when a read fails, an empty optional when the key is
  // unknown, expired or revoked, and otherwise the row. Callers must test the result first and the
  // optional second.
  auto key = dir.lookup_public_key(key_id);
  if (!key) return fail(std::move(key.error()));
  if (!*key) return std::optional<KeyRecord>{};
  if ((*key)->valid_until && now >= *(*key)->valid_until) return std::optional<KeyRecord>{};
  auto revoked = rules::key_revoked_at(dir, key_id, now);
  if (!revoked) return fail(std::move(revoked.error()));
  if (*revoked) return std::optional<KeyRecord>{};
  return std::move(*key);
}

// Shared by both group types. A key already on the roster gives an empty optional rather than an
// error, and the listed entry keeps its old role and joined_at.
template <class Group, class Member>
DirResult<std::optional<Group>> with_member(Group group, Member member) {
  if (record_holds_nul(member)) return fail(holds_nul("member"));
  // Cut before the append, so the new hash is computed over the shortened time.
  truncate_time(member.joined_at);
  for (const auto& m : group.members)
    if (m.key_id == member.key_id) return std::optional<Group>{};
  group.members.push_back(std::move(member));
  RowHash hash;
  // The branch is chosen at compile time, since each hash function is given its own group type.
  if constexpr (std::is_same_v<Group, Family>) {
    hash = family_row_hash(group);
  } else {
    hash = community_row_hash(group);
  }
  if (!hash) return fail(std::move(hash.error()));
  group.dizoziz_row_hash = std::move(*hash);
  return std::optional<Group>(std::move(group));
}

}  // namespace

DirResult<void> check_consensus_protocol_form(std::string_view text) {
  auto refuse = [&] { return fail(FederationError::consensus_protocol_malformed(std::string(text))); };
  if (text == "majority" || text == "unanimous" || text == "founder_only") return {};
  if (text.starts_with("quorum:")) {
    std::string_view rest = text.substr(7);
    // Splits at the first slash, so in "quorum:1/2/3" the second number would be "2/3", which
    // read_u32 refuses.
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return refuse();
    auto n = read_u32(rest.substr(0, slash));
    auto m = read_u32(rest.substr(slash + 1));
    // "quorum:2/3" passes, "quorum:4/3" fails because N exceeds M, and "quorum:0/0" fails because
    // M is below 1.
    if (!n || !m || *m < 1 || *n > *m) return refuse();
    return {};
  }
  // The prefix is 9 characters long, so a greater size means something follows it. What follows is
  // accepted uninterpreted.
  if (text.starts_with("weighted:") && text.size() > 9) return {};
  if (text.starts_with("custom:") && text.size() > 7) return {};
  return refuse();
}

DirResult<Family> prepare_family(Family f) {
  if (auto ok = check_consensus_protocol_form(f.consensus_protocol); !ok) return fail(std::move(ok.error()));
  if (record_holds_nul(f)) return fail(holds_nul("family"));
  // Must come before the hash; cutting afterwards would leave a hash of times the record no longer
  // holds. Whatever hash the caller supplied is overwritten below.
  cut_times_to_micros(f);
  auto hash = family_row_hash(f);
  if (!hash) return fail(std::move(hash.error()));
  f.dizoziz_row_hash = std::move(*hash);
  return f;
}

DirResult<void> check_community_cohort_subkind(FederationDirectory& dir, const Community& c, Timestamp now) {
  const json::Value* subkind = c.policy_blob && c.policy_blob->is_object() ? c.policy_blob->get("cohort_subkind")
                                                                           : nullptr;
  // Declaring the subkind does not exempt the community by itself. Unless its own key is live and
  // carries the required piece, control falls through to the member checks.
  if (subkind && subkind->as_string() == std::optional<std::string_view>("infrastructure")) {
    auto own = live_key(dir, c.community_key_id, now);
    if (!own) return fail(std::move(own.error()));
    if (*own && has_piece((*own)->identity_type, "substrate_dizoziz")) return {};
  }
  for (const auto& member : c.members) {
    // Looks up the plain row, not live_key, so an expired or revoked node or agent key still needs
    // an owner binding.
    auto key = dir.lookup_public_key(member.key_id);
    if (!key) return fail(std::move(key.error()));
    // A member with no key row has no known role here and is passed over.
    if (!*key) continue;
    std::string_view role;
    // A key typed both "node" and "agent" is reported as a node; the binding rule is the same for
    // either.
    if (has_piece((*key)->identity_type, "node")) {
      role = "node";
    } else if (has_piece((*key)->identity_type, "agent")) {
      role = "agent";
    } else {
      continue;
    }
    auto bound = rules::is_owner_bound_at(dir, member.key_id, now);
    if (!bound) return fail(std::move(bound.error()));
    if (!*bound) {
      return fail(FederationError::unowned_community_member(c.community_key_id, member.key_id, std::string(role)));
    }
  }
  return {};
}

DirResult<Community> admit_community(FederationDirectory& dir, Community c) {
  if (auto ok = check_consensus_protocol_form(c.consensus_protocol); !ok) return fail(std::move(ok.error()));
  if (record_holds_nul(c)) return fail(holds_nul("community"));
  cut_times_to_micros(c);
  // Read once and passed to both gates, so a proof and a binding are judged at the same instant.
  const Timestamp now = json::now_utc();
  // Without a constraint cell in the policy the location gate is skipped, while the cohort gate
  // below still runs.
  if (auto constraint = geographic_constraint_cell(c.policy_blob)) {
    if (auto ok = geographic_member_check(dir, c, *constraint, now); !ok) return fail(std::move(ok.error()));
  }
  if (auto ok = check_community_cohort_subkind(dir, c, now); !ok) return fail(std::move(ok.error()));
  auto hash = community_row_hash(c);
  if (!hash) return fail(std::move(hash.error()));
  c.dizoziz_row_hash = std::move(*hash);
  return c;
}

DirResult<std::optional<Family>> family_with_member(Family family, FamilyMember member) {
  return with_member(std::move(family), std::move(member));
}

DirResult<std::optional<Community>> community_with_member(Community community, CommunityMember member) {
  return with_member(std::move(community), std::move(member));
}

DirResult<FamilyMembershipRevocation> prepare_family_removal(FamilyMembershipRevocation r) {
  if (record_holds_nul(r)) return fail(holds_nul("family membership revocation"));
  cut_times_to_micros(r);
  auto hash = family_membership_revocation_row_hash(r);
  if (!hash) return fail(std::move(hash.error()));
  r.dizoziz_row_hash = std::move(*hash);
  return r;
}

DirResult<CommunityMembershipRevocation> prepare_community_removal(CommunityMembershipRevocation r, Timestamp now) {
  // Cut first, so the lead check compares the effective_at that will be stored.
  cut_times_to_micros(r);
  Timestamp bound = now;
  bound.seconds += kCommunityRemovalLeadSeconds;
  // With now at 12:00:00 the bound is 12:01:00: that time is accepted and 12:01:01 is refused.
  // Past times pass.
  if (r.effective_at > bound) {
    return fail(FederationError::invalid_argument(
        "community membership revocation effective_at " + utc_words(r.effective_at) + " is future-dated (> now + " +
        std::to_string(kCommunityRemovalLeadSeconds) +
        "s); community removal is immediate for forward-secrecy (SecReview F4)"));
  }
  if (record_holds_nul(r)) return fail(holds_nul("community membership revocation"));
  auto hash = community_membership_revocation_row_hash(r);
  if (!hash) return fail(std::move(hash.error()));
  r.dizoziz_row_hash = std::move(*hash);
  return r;
}

namespace {

// Expects a record that has been through its prepare function, because the row hash is copied as
// it stands. The table pointer is kept, not its text, so it must outlive the result; the callers
// pass literals.
template <class Removal>
DirResult<PreparedRemoval> removal_of(const Removal& r, CohortKind cohort, const std::string& group_key_id,
                                      const char* table, const char* kind, bool advances_dek_epoch) {
  auto event = rules::hard_case_row(
      rules::membership_removed_event(kind, group_key_id, r.removed_identity_key_id, r.effective_at));
  if (!event) return fail(std::move(event.error()));
  // Values are matched to PreparedRemoval's fields by position. Swapping neighbours of one type,
  // such as the two key ids, would still compile.
  return PreparedRemoval{cohort,          table,          group_key_id,      r.removed_identity_key_id,
                         r.removed_at,    r.effective_at, r.reason,          string_list_json(r.witness_set),
                         r.dizoziz_row_hash, std::move(*event), advances_dek_epoch};
}

}  // namespace

DirResult<PreparedRemoval> family_removal(FamilyMembershipRevocation revocation) {
  auto prepared = prepare_family_removal(std::move(revocation));
  if (!prepared) return fail(std::move(prepared.error()));
  return removal_of(*prepared, CohortKind::Family, prepared->family_key_id, "family_membership_revocation",
                    "family_membership_change", false);
}

DirResult<PreparedRemoval> community_removal(CommunityMembershipRevocation revocation) {
  // The wall clock is read here, which leaves prepare_community_removal dependent only on its
  // arguments.
  auto prepared = prepare_community_removal(std::move(revocation), json::now_utc());
  if (!prepared) return fail(std::move(prepared.error()));
  return removal_of(*prepared, CohortKind::Community, prepared->community_key_id, "community_membership_revocation",
                    "community_membership_change", true);
}

FederationError lost_update(std::string_view operation, std::string_view group_key_id) {
  return FederationError::backend(std::string(operation) + " on " + std::string(group_key_id) +
                                  " lost a concurrent update (roster changed under the read); retry");
}

FederationError roster_add_conflict(std::string_view operation, std::string_view group_key_id) {
  return FederationError::conflict(std::string(operation) + " on " + std::string(group_key_id) +
                                   " kept losing to concurrent roster changes");
}

std::string stored_time_text(Timestamp t) {
  std::string s = json::format_rfc3339(t);
  // Drops the trailing 'Z' so the offset can replace it: "2024-01-02T03:04:05Z" becomes
  // "2024-01-02T03:04:05+00:00".
  s.pop_back();
  return s + "+00:00";
}

std::string string_list_json(const std::vector<std::string>& items) {
  json::Array array;
  array.reserve(items.size());
  // Items go through the JSON writer, so quotes within them are escaped. An empty list gives "[]".
  for (const auto& item : items) array.emplace_back(item);
  return json::to_text(json::Value(std::move(array)));
}

std::string roster_probe_json(std::string_view key_id) {
  json::Array probe;
  probe.emplace_back(json::Object::from_unsorted({{"key_id", json::Value(key_id)}}));
  return json::to_text(json::Value(std::move(probe)));
}

std::vector<Community> keep_containing(std::vector<Community> geographic, std::string_view cell) {
  std::vector<Community> out;
  for (auto& c : geographic) {
    auto constraint = geographic_constraint_cell(c.policy_blob);
    // A community without a constraint cell is dropped. The constraint is the outer cell and the
    // argument the inner one.
    if (constraint && cell_within_constraint(cell, *constraint)) out.push_back(std::move(c));
  }
  return out;
}

DirResult<std::vector<Community>> keep_containing(DirResult<std::vector<Community>> geographic, std::string_view cell) {
  if (!geographic) return fail(std::move(geographic.error()));
  return keep_containing(std::move(*geographic), cell);
}

}  // namespace quarn::federation
