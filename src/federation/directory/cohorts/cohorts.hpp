// Cohorts: one surface over the three kinds of group (an identity with its occurrences, a family,
// a community). What the provided cohort operations and the engine methods share: the records'
// readers and writers, the membership-change envelope checks, and the version store's decisions,
// which both dialect bodies of `supersede` and `list_group_versions` run (sqlite.cpp, postgres.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "federation/directory/directory.hpp"
#include "json/reader.hpp"

namespace quarn::federation::cohorts {

// ---- records ------------------------------------------------------------------------------------

// The readers of the records callers hand in as JSON text; the error carries its position.
Result<RosterMember, json::Error> roster_member_deserialize(std::string_view text);
Result<RevokeSpec, json::Error> revoke_spec_deserialize(std::string_view text);

// "[{"key_id":..,"joined_at":..,"role":..},..]", compact; "role" left out when none.
std::string roster_members_serialize(std::span<const RosterMember> members);

// The string `key_id`s of the object elements, bytewise ordered, each once; other elements add nothing.
std::vector<std::string> member_key_id_set(std::span<const json::Value> values);
// The same over an envelope's "members" (empty when it has none, or it is no array).
std::vector<std::string> envelope_roster_key_ids(const json::Value& envelope);

// ---- envelopes ----------------------------------------------------------------------------------

// The envelope describes the superseding group: its family_key_id, its consensus_protocol and the
// set of its roster's key ids. Refusals are federation_invalid_argument, tested in that order.
DirResult<void> check_supersede_change_envelope(std::string_view group_key_id,
                                                std::span<const std::string> roster_key_ids,
                                                std::string_view consensus_protocol, const json::Value& envelope);

// The recorded justification of a quorum-gated change: {"change_envelope", "quorum_signatures"}.
json::Value quorum_authorization(json::Value envelope, std::span<const ThresholdSignature> signatures);

// The strings of an authorization's change_envelope.supersedes.prior_member_key_ids, in order; none
// when the authorization carries no change_envelope object.
std::optional<std::vector<std::string>> bound_prior_roster(const json::Value& authorization);

// ---- the version store --------------------------------------------------------------------------

// The largest version a group can reach: the PostgreSQL column is a signed 32-bit integer, and both
// backends stop there alike.
inline constexpr std::uint32_t kLastVersion = 2147483647u;

// A supersede ready for its transaction: everything computed before any database work.
struct PreparedSupersede {
  CohortKind cohort = CohortKind::Family;
  std::string_view word;  // "family" / "community"
  std::string key_id;
  std::string name;
  std::string members_text;  // the new roster, compact JSON
  Timestamp founded_at;
  std::string consensus_protocol;
  bool entrenched = false;                 // family
  std::optional<std::string> policy_text;  // community: compact JSON, none for no policy
  std::string row_hash;                    // recomputed from the new content
  std::optional<std::string> authorization_text;
  std::optional<std::vector<std::string>> bound_prior_roster;  // from the authorization's envelope
  Timestamp superseded_at;
};

// Refuses the self cohort, reads the snapshot as the cohort's record (U+0000 refused), recomputes
// its row hash and writes its texts; the clock is read once here.
DirResult<PreparedSupersede> prepare_supersede(CohortKind cohort, json::Value snapshot,
                                               std::optional<json::Value> authorization);
// The same for a record given as such: it is written as its JSON value and prepared from that, so
// a record and its value prepare alike (the same refusals in the same order).
DirResult<PreparedSupersede> prepare_supersede(Family content, std::optional<json::Value> authorization);
DirResult<PreparedSupersede> prepare_supersede(Community content, std::optional<json::Value> authorization);

// The live row as the transaction read it.
struct LiveGroup {
  std::int64_t version = 0;
  std::string snapshot_text;  // the record as family_serialize / community_serialize write it
  std::string row_hash;
  std::vector<std::string> member_key_ids;  // stored order
};
LiveGroup live_group(std::int64_t version, const Family& family);
LiveGroup live_group(std::int64_t version, const Community& community);

// The decision made inside the transaction once the live row is read (none: an unknown group):
// the new version, or the refusal (the last version reached, a roster other than the one the
// authorization's envelope binds).
DirResult<std::uint32_t> next_version(const PreparedSupersede& p, const std::optional<LiveGroup>& live);

// One history row as stored, read strictly: a snapshot, authorization or time that does not read
// fails the listing ("list_group_versions: ...").
DirResult<GroupVersion> history_entry(CohortKind cohort, std::string_view key_id, std::int64_t version,
                                      std::string_view snapshot_text, std::optional<std::string_view> authorization,
                                      Timestamp superseded_at);
// One stored authorization read strictly, with the listing's failure when it does not read.
DirResult<json::Value> stored_authorization(std::int64_t version, std::string_view text);
// The SQLite form of the time column ("+00:00"); unreadable text fails the listing.
DirResult<Timestamp> stored_superseded_at(std::string_view text);
// The live entry, after the history.
DirResult<GroupVersion> live_entry(CohortKind cohort, std::string_view key_id, std::int64_t version,
                                   json::Value snapshot);
// The history followed by the live entry, stably sorted by version.
std::vector<GroupVersion> version_chain(std::vector<GroupVersion> history, std::optional<GroupVersion> live);

// The steps of a supersede inside the dialect's transaction, in order: `read_live()` answers the
// live group or none (DirResult<std::optional<LiveGroup>>), then the decision, then `insert(live)`
// writes the history row and `update(version)` the live row (each DirResult<void>).
template <class ReadLive, class Insert, class Update>
DirResult<std::uint32_t> supersede_steps(const PreparedSupersede& p, ReadLive&& read_live, Insert&& insert,
                                         Update&& update) {
  auto live = read_live();
  if (!live) return fail(std::move(live.error()));
  auto next = next_version(p, *live);
  if (!next) return next;
  if (auto ok = insert(**live); !ok) return fail(std::move(ok.error()));
  if (auto ok = update(*next); !ok) return fail(std::move(ok.error()));
  return *next;
}

// The live row read by a dialect, decoded as the cohort's record, with its version.
template <class Group>
struct LiveRow {
  Group group;
  std::int64_t version = 0;
};

// The live group of a dialect's read, or none.
template <class Group>
DirResult<std::optional<LiveGroup>> as_live_group(DirResult<std::optional<LiveRow<Group>>> row) {
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<LiveGroup>{};
  return std::optional<LiveGroup>(live_group((*row)->version, (*row)->group));
}

// The live entry of a listing: the dialect's live row (by `family_row()` or `community_row()`, both
// DirResult<std::optional<LiveRow<...>>>, only the cohort's one is read) as the current entry.
template <class FamilyRow, class CommunityRow>
DirResult<std::optional<GroupVersion>> live_version(CohortKind cohort, std::string_view key_id,
                                                    FamilyRow&& family_row, CommunityRow&& community_row) {
  const auto entry_of = [&](auto row, auto to_value) -> DirResult<std::optional<GroupVersion>> {
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<GroupVersion>{};
    auto entry = live_entry(cohort, key_id, (*row)->version, to_value((*row)->group));
    if (!entry) return fail(std::move(entry.error()));
    return std::optional<GroupVersion>(std::move(*entry));
  };
  return cohort == CohortKind::Family
             ? entry_of(family_row(), [](const Family& f) { return family_to_value(f); })
             : entry_of(community_row(), [](const Community& c) { return community_to_value(c); });
}

// The chain of a listing: the dialect's history rows, then its live row (see live_version).
template <class History, class FamilyRow, class CommunityRow>
DirResult<std::vector<GroupVersion>> listing_steps(CohortKind cohort, std::string_view key_id, History&& history,
                                                   FamilyRow&& family_row, CommunityRow&& community_row) {
  auto stored = history();
  if (!stored) return fail(std::move(stored.error()));
  auto live = live_version(cohort, key_id, std::forward<FamilyRow>(family_row),
                           std::forward<CommunityRow>(community_row));
  if (!live) return fail(std::move(live.error()));
  return version_chain(std::move(*stored), std::move(*live));
}

// The version chain as the JSON array serialize_group_versions writes for the listing's chain,
// written while the history rows are read: each stored snapshot and authorization text is copied in
// the form its parsed value is written in, without building the entry. A row whose texts do not
// copy goes through history_entry, so a row that does not read fails the page exactly as it fails
// the listing.
class HistoryPage {
 public:
  HistoryPage(CohortKind cohort, std::string_view key_id);

  // One stored row, in the listing's order, with its time already read.
  DirResult<void> add_stored(std::int64_t version, std::string_view snapshot_text,
                             std::optional<std::string_view> authorization, Timestamp superseded_at);
  // The live entry, placed after the stored versions up to its number as version_chain places it,
  // and the page's text.
  std::string finish(const std::optional<GroupVersion>& live) &&;

 private:
  bool append_stored(std::int64_t version, std::string_view snapshot_text,
                     std::optional<std::string_view> authorization, Timestamp superseded_at);
  void open_entry(std::uint32_t version);

  CohortKind cohort_;
  std::string_view key_id_;
  std::string out_;
  // Each stored entry's version and where its text starts.
  std::vector<std::pair<std::uint32_t, std::size_t>> entries_;
};

// The key ids of a quorum read as one JSON array of strings (the statements take any number of
// them as one parameter); a key id holding U+0000 is refused as lookup_public_key refuses it.
DirResult<std::string> quorum_key_ids_json(std::span<const std::string> key_ids);

// The checks of a listing before any read: "list_group_versions: the `self` cohort is not
// versioned", a key holding U+0000. Answers the cohort's word.
DirResult<std::string_view> listing_word(CohortKind cohort, std::string_view group_key_id);

}  // namespace quarn::federation::cohorts
