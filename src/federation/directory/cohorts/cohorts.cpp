/*
 * Prepares, decides and lists the versioned changes of family and community groups, with no
 * database call of its own. A supersede runs in two phases: prepare_supersede turns the caller's
 * JSON into a PreparedSupersede before the transaction, then next_version weighs it against the
 * LiveGroup read inside the transaction. A listing checks its arguments with listing_word, then
 * takes one of two routes to the same chain: history_entry and live_entry build GroupVersion
 * values that version_chain orders, while HistoryPage appends JSON text row by row. The two routes
 * share their range limits and failure messages, so a change to one needs the same change in the
 * other. The self cohort is refused at the entry of both.
 */
#include "federation/directory/cohorts/cohorts.hpp"

#include <algorithm>
#include <set>
#include <type_traits>

#include "federation/directory/groups/groups.hpp"
#include "federation/directory/key_registration/key_registration.hpp"
#include "federation/records/value_reader.hpp"
#include "json/record.hpp"
#include "json/reparse.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"

namespace quarn::federation::cohorts {

namespace {

// Puts the operation's name before each message, so a stored row that does not read is reported as
// a backend failure of the listing and not as an invalid argument of the caller.
FederationError listing_failure(std::string message) {
  return FederationError::backend("list_group_versions: " + std::move(message));
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------

Result<RosterMember, json::Error> roster_member_deserialize(std::string_view text) {
  return json::decode<RosterMember>(text);
}

Result<RevokeSpec, json::Error> revoke_spec_deserialize(std::string_view text) {
  return json::decode<RevokeSpec>(text);
}

// Separators are written before each element but the first, so an empty roster gives "[]".
std::string roster_members_serialize(std::span<const RosterMember> members) {
  std::string out = "[";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    json::encode_into(out, members[i]);
  }
  out += ']';
  return out;
}

// The set does the ordering and the removal of duplicates: elements with key ids "b", "a", "b" and
// one whose key_id is a number give {"a", "b"}. Rosters compared with this result must be in the
// same form.
std::vector<std::string> member_key_id_set(std::span<const json::Value> values) {
  std::set<std::string, std::less<>> ids;
  for (const auto& v : values) {
    const json::Value* key = v.get("key_id");
    if (key && key->is_string()) ids.emplace(*key->as_string());
  }
  return {ids.begin(), ids.end()};
}

// An envelope without a members array looks the same as one with an empty roster, so the caller's
// comparison decides whether that is acceptable.
std::vector<std::string> envelope_roster_key_ids(const json::Value& envelope) {
  const json::Value* members = envelope.get("members");
  if (!members || !members->is_array()) return {};
  return member_key_id_set(*members->if_array());
}

// ---- envelopes ----------------------------------------------------------------------------------

DirResult<void> check_supersede_change_envelope(std::string_view group_key_id,
                                                std::span<const std::string> roster_key_ids,
                                                std::string_view consensus_protocol, const json::Value& envelope) {
  // A missing member and one that is not a string both read as empty text, so either fails the
  // comparison with a non-empty expected value and the message shows an empty name. The view
  // points into the envelope, which outlives its use here.
  const auto text_of = [&](std::string_view key) -> std::string_view {
    const json::Value* v = envelope.get(key);
    return v && v->is_string() ? *v->as_string() : std::string_view();
  };
  const std::string_view envelope_key = text_of("family_key_id");
  if (envelope_key != group_key_id) {
    return fail(FederationError::invalid_argument("supersede: change_envelope family_key_id " +
                                                  std::string(envelope_key) + " != group " +
                                                  std::string(group_key_id)));
  }
  const std::string_view envelope_protocol = text_of("consensus_protocol");
  if (envelope_protocol != consensus_protocol) {
    return fail(FederationError::invalid_argument("supersede: change_envelope consensus_protocol " +
                                                  std::string(envelope_protocol) + " != superseding row " +
                                                  std::string(consensus_protocol)));
  }
  const std::vector<std::string> envelope_ids = envelope_roster_key_ids(envelope);
  // Compared element by element, so roster_key_ids must arrive ordered bytewise and without
  // duplicates, as member_key_id_set returns them; the same ids in another order would be refused.
  if (!std::ranges::equal(envelope_ids, roster_key_ids)) {
    return fail(
        FederationError::invalid_argument("supersede: change_envelope roster does not match the superseding roster"));
  }
  return {};
}

// bound_prior_roster looks up the change_envelope member by this same name, so the two must change
// together; otherwise the roster binding would be lost and next_version would skip its check.
json::Value quorum_authorization(json::Value envelope, std::span<const ThresholdSignature> signatures) {
  return json::Value(json::Object::from_unsorted({
      {"change_envelope", std::move(envelope)},
      {"quorum_signatures", threshold_signatures_to_value(signatures)},
  }));
}

// None and an empty list mean different things to next_version. None (no envelope object) skips
// the roster check, while an envelope that names no prior roster gives an empty list, which is
// still compared and matches only a live group with no members.
std::optional<std::vector<std::string>> bound_prior_roster(const json::Value& authorization) {
  const json::Value* envelope = authorization.get("change_envelope");
  if (!envelope || !envelope->is_object()) return std::nullopt;
  std::vector<std::string> ids;
  const json::Value* supersedes = envelope->get("supersedes");
  const json::Value* prior = supersedes ? supersedes->get("prior_member_key_ids") : nullptr;
  if (prior && prior->is_array()) {
    for (const auto& id : *prior->if_array())
      if (id.is_string()) ids.emplace_back(*id.as_string());
  }
  return ids;
}

// ---- the version store --------------------------------------------------------------------------

DirResult<std::string_view> listing_word(CohortKind cohort, std::string_view group_key_id) {
  // For self the key is not looked at, so that cohort gets the "not versioned" refusal whatever
  // its key holds.
  if (cohort != CohortKind::Self) {
    if (auto ok = refuse_nul("group_key_id", group_key_id); !ok) return fail(std::move(ok.error()));
  }
  switch (cohort) {
    case CohortKind::Family:
      return std::string_view("family");
    case CohortKind::Community:
      return std::string_view("community");
    case CohortKind::Self:
      break;
  }
  return fail(FederationError::invalid_argument("list_group_versions: the `self` cohort is not versioned"));
}

namespace {

// The authorization's texts and the clock, read once for the supersede.
DirResult<void> prepare_authorization(PreparedSupersede& p, std::optional<json::Value> authorization) {
  // Read before any check and kept in the prepared value, so the transaction has a time that does
  // not depend on when it runs.
  p.superseded_at = json::now_utc();
  if (authorization) {
    // Tested on the parsed value, before its text is made: written JSON would show the character
    // as an escape, which a search for a zero byte would miss.
    if (json::contains_nul(*authorization)) {
      return fail(FederationError::invalid_argument("supersede: the authorization holds U+0000"));
    }
    p.authorization_text = json::to_text(*authorization);
    p.bound_prior_roster = bound_prior_roster(*authorization);
  }
  return {};
}

// Whether a text of the record holds U+0000: what record_holds_nul finds in the record's written
// JSON, looked for in its strings (and a community's policy value) without writing it.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
// Covers the key, name, protocol, recorded row hash and each member's key id and role. A string
// field added to either record has to be added here too, or its U+0000 would pass unnoticed.
template <class Record>
bool group_holds_nul(const Record& record) {
  for (const auto& m : record.members) {
    if (holds_nul(m.key_id) || (m.role && holds_nul(*m.role))) return true;
  }
  if (holds_nul(record.consensus_protocol) || holds_nul(record.dizoziz_row_hash)) return true;
  if constexpr (std::is_same_v<Record, Family>) {
    return holds_nul(record.family_key_id) || holds_nul(record.family_name);
  } else {
    return holds_nul(record.community_key_id) || holds_nul(record.community_name) ||
           (record.policy_blob && json::contains_nul(*record.policy_blob));
  }
}

// The record's texts, row hash and columns, once it reads as the cohort's record.
template <class Record>
DirResult<void> prepare_record(PreparedSupersede& p, Record& record, std::string_view word) {
  // Kept as a view, which works because the callers pass string literals; a temporary string here
  // would leave the prepared value pointing at freed memory.
  p.word = word;
  if (group_holds_nul(record)) {
    return fail(FederationError::invalid_argument("supersede " + std::string(word) + " snapshot holds U+0000"));
  }
  // Must come before the members' text, founded_at and the row hash are taken, so that all three
  // come from the same cut times.
  cut_times_to_micros(record);
  p.members_text = members_to_json_text(record.members);
  p.founded_at = record.founded_at;
  p.consensus_protocol = record.consensus_protocol;
  if constexpr (std::is_same_v<Record, Family>) {
    // Hashed while the record is whole: the moves below empty its key and name, and a hash taken
    // after them would cover the emptied fields. The community branch keeps the same order.
    auto hash = family_row_hash(record);
    if (!hash) return fail(std::move(hash.error()));
    p.key_id = std::move(record.family_key_id);
    p.name = std::move(record.family_name);
    p.entrenched = record.consensus_protocol_entrenched;
    p.row_hash = std::move(*hash);
  } else {
    auto hash = community_row_hash(record);
    if (!hash) return fail(std::move(hash.error()));
    p.key_id = std::move(record.community_key_id);
    p.name = std::move(record.community_name);
    if (record.policy_blob) p.policy_text = json::to_text(*record.policy_blob);
    p.row_hash = std::move(*hash);
  }
  return {};
}

}  // namespace

// The order of the steps fixes which refusal a caller sees when several apply: the self cohort,
// then the authorization, then a snapshot that does not decode, then U+0000 in the record, then a
// failure of the row hash.
DirResult<PreparedSupersede> prepare_supersede(CohortKind cohort, json::Value snapshot,
                                               std::optional<json::Value> authorization) {
  if (cohort == CohortKind::Self) {
    return fail(FederationError::invalid_argument(
        "supersede: the `self` cohort is not versioned (manage occurrences via put_identity_occurrence / "
        "put_identity_occurrence_revocation)"));
  }
  PreparedSupersede p;
  p.cohort = cohort;
  if (auto ok = prepare_authorization(p, std::move(authorization)); !ok) return fail(std::move(ok.error()));
  if (cohort == CohortKind::Family) {
    auto family = family_from_value(std::move(snapshot));
    if (!family) {
      return fail(FederationError::invalid_argument("supersede family snapshot decode: " + family.error().message()));
    }
    // The record is handed over by reference and its key and name are moved out, so it must not be
    // used after this call.
    if (auto ok = prepare_record(p, *family, "family"); !ok) return fail(std::move(ok.error()));
  } else {
    auto community = community_from_value(std::move(snapshot));
    if (!community) {
      return fail(
          FederationError::invalid_argument("supersede community snapshot decode: " + community.error().message()));
    }
    if (auto ok = prepare_record(p, *community, "community"); !ok) return fail(std::move(ok.error()));
  }
  return p;
}

DirResult<PreparedSupersede> prepare_supersede(Family content, std::optional<json::Value> authorization) {
  return prepare_supersede(CohortKind::Family, family_to_value(content), std::move(authorization));
}

DirResult<PreparedSupersede> prepare_supersede(Community content, std::optional<json::Value> authorization) {
  return prepare_supersede(CohortKind::Community, community_to_value(content), std::move(authorization));
}

namespace {
// The row hash is taken from the record as it stands and not computed again, unlike the new
// content's hash in prepare_record. Member ids keep their stored order because next_version
// compares them in order with the authorization's list.
template <class Group>
LiveGroup live_of(std::int64_t version, const Group& group, std::string snapshot_text) {
  LiveGroup live{version, std::move(snapshot_text), group.dizoziz_row_hash, {}};
  live.member_key_ids.reserve(group.members.size());
  for (const auto& m : group.members) live.member_key_ids.push_back(m.key_id);
  return live;
}
}  // namespace

LiveGroup live_group(std::int64_t version, const Family& family) {
  return live_of(version, family, family_serialize(family));
}
LiveGroup live_group(std::int64_t version, const Community& community) {
  return live_of(version, community, community_serialize(community));
}

// supersede_steps calls this between reading the live row and its two writes, so a refusal here
// comes before either write. The tests run in order: unknown group, version limit, bound roster.
DirResult<std::uint32_t> next_version(const PreparedSupersede& p, const std::optional<LiveGroup>& live) {
  if (!live) {
    return fail(FederationError::invalid_argument("supersede: unknown " + std::string(p.word) + " group " + p.key_id +
                                                  " (nothing to supersede)"));
  }
  // The bound makes the increment and the narrowing below exact: version 2147483646 may still move
  // to 2147483647, and a group at 2147483647 is refused. A negative stored version is refused by
  // the same test.
  if (live->version < 0 || live->version >= static_cast<std::int64_t>(kLastVersion)) {
    return fail(FederationError::invalid_argument("supersede: " + std::string(p.word) + " group " + p.key_id +
                                                  " is at version " + std::to_string(live->version) +
                                                  ", the last one a group can reach"));
  }
  // An envelope's cosignatures approved the change of one roster: applied to another (the group
  // changed between the check and this write), they authorize nothing.
  if (p.bound_prior_roster && *p.bound_prior_roster != live->member_key_ids) {
    return fail(FederationError::conflict("supersede: the " + std::string(p.word) + " group " + p.key_id +
                                          " roster changed since its change_envelope was built; build and cosign "
                                          "a new one"));
  }
  return static_cast<std::uint32_t>(live->version + 1);
}

DirResult<json::Value> stored_authorization(std::int64_t version, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    return fail(listing_failure("change_authorization of version " + std::to_string(version) +
                                " does not read: " + parsed.error().message()));
  }
  return std::move(*parsed);
}

DirResult<Timestamp> stored_superseded_at(std::string_view text) {
  auto t = json::parse_rfc3339(text);
  if (!t) return fail(listing_failure("superseded_at " + std::string(text) + " does not read: " + t.error()));
  return *t;
}

// Failures come in a fixed order: version range, snapshot, authorization. HistoryPage::add_stored
// falls back on this function for its errors, so that order shows in both forms of the listing.
DirResult<GroupVersion> history_entry(CohortKind cohort, std::string_view key_id, std::int64_t version,
                                      std::string_view snapshot_text, std::optional<std::string_view> authorization,
                                      Timestamp superseded_at) {
  // Wider than kLastVersion: the limit here is what the entry's unsigned 32-bit field can hold,
  // while next_version applies the lower limit on writing.
  if (version < 0 || version > static_cast<std::int64_t>(UINT32_MAX)) {
    return fail(listing_failure("version " + std::to_string(version) + " is out of range"));
  }
  GroupVersion v;
  v.cohort = cohort;
  v.group_key_id = std::string(key_id);
  v.version = static_cast<std::uint32_t>(version);
  auto snapshot = json::parse(snapshot_text);
  if (!snapshot) {
    return fail(listing_failure("snapshot of version " + std::to_string(version) +
                                " does not read: " + snapshot.error().message()));
  }
  v.snapshot = std::move(*snapshot);
  if (authorization) {
    auto parsed = stored_authorization(version, *authorization);
    if (!parsed) return fail(std::move(parsed.error()));
    v.authorization = std::move(*parsed);
  }
  v.superseded_at = superseded_at;
  v.is_current = false;
  return v;
}

// The snapshot comes already as a value, so the version range is the one thing that can fail.
// Authorization and superseded_at keep their defaults, since the live version has not been
// replaced.
DirResult<GroupVersion> live_entry(CohortKind cohort, std::string_view key_id, std::int64_t version,
                                   json::Value snapshot) {
  if (version < 0 || version > static_cast<std::int64_t>(UINT32_MAX)) {
    return fail(listing_failure("live version " + std::to_string(version) + " is out of range"));
  }
  GroupVersion v;
  v.cohort = cohort;
  v.group_key_id = std::string(key_id);
  v.version = static_cast<std::uint32_t>(version);
  v.snapshot = std::move(snapshot);
  v.is_current = true;
  return v;
}

// Stability matters when numbers tie: history 0, 1 and a live entry 1 give 0, 1 (stored), 1
// (live), because the live entry is appended before the sort.
std::vector<GroupVersion> version_chain(std::vector<GroupVersion> history, std::optional<GroupVersion> live) {
  if (live) history.push_back(std::move(*live));
  std::ranges::stable_sort(history, {}, &GroupVersion::version);
  return history;
}

// One bad id fails the whole call and no partial array is returned; an empty span gives "[]". The
// ids keep their order and duplicates.
DirResult<std::string> quorum_key_ids_json(std::span<const std::string> key_ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < key_ids.size(); ++i) {
    if (auto ok = refuse_nul("key_id", key_ids[i]); !ok) return fail(std::move(ok.error()));
    if (i) out.push_back(',');
    json::write_string(out, key_ids[i]);
  }
  out.push_back(']');
  return out;
}

// ---- the version chain as JSON ------------------------------------------------------------------

HistoryPage::HistoryPage(CohortKind cohort, std::string_view key_id) : cohort_(cohort), key_id_(key_id) {
  // The array stays open until finish closes it, so out_ is not valid JSON in between. key_id_ is
  // a view, so the caller's key must outlive the page.
  out_.push_back('[');
}

// The members serialize_group_version writes before the snapshot, in its order.
void HistoryPage::open_entry(std::uint32_t version) {
  // Recorded before the comma is written, so an entry's start offset includes its separator;
  // finish depends on this when it inserts in the middle.
  entries_.emplace_back(version, out_.size());
  if (entries_.size() > 1) out_.push_back(',');
  out_.push_back('{');
  serialize_cohort_member(out_, cohort_);
  out_.append(",\"group_key_id\":");
  json::write_string(out_, key_id_);
  out_.append(",\"version\":");
  out_.append(std::to_string(version));
}

// False means that the row could not be copied, without saying why, and may leave a half-written
// entry in out_ and entries_. The caller has to restore both, as add_stored does.
bool HistoryPage::append_stored(std::int64_t version, std::string_view snapshot_text,
                                std::optional<std::string_view> authorization, Timestamp superseded_at) {
  if (version < 0 || version > static_cast<std::int64_t>(UINT32_MAX)) return false;
  open_entry(static_cast<std::uint32_t>(version));
  // The members from here on must keep the order and spelling of serialize_group_version, since
  // entries written by either way can stand in one page. An absent authorization leaves its key
  // out.
  out_.append(",\"snapshot\":");
  if (!json::write_as_parsed(out_, snapshot_text)) return false;
  if (authorization) {
    out_.append(",\"authorization\":");
    if (!json::write_as_parsed(out_, *authorization)) return false;
  }
  out_.append(",\"superseded_at\":");
  json::Codec<Timestamp>::write(out_, superseded_at);
  out_.append(",\"is_current\":false}");
  return true;
}

// Tries the direct copy first and builds the entry only when that fails. If the entry then reads
// after all, it is serialized in the usual way and the page goes on.
DirResult<void> HistoryPage::add_stored(std::int64_t version, std::string_view snapshot_text,
                                        std::optional<std::string_view> authorization, Timestamp superseded_at) {
  // Both sizes are taken before the attempt, so that cutting back to them removes exactly what a
  // failed copy added, including its separator and its record in entries_.
  const std::size_t mark = out_.size();
  const std::size_t count = entries_.size();
  if (append_stored(version, snapshot_text, authorization, superseded_at)) return {};
  out_.resize(mark);
  entries_.resize(count);
  // The row does not copy: the entry read as the listing reads it gives its failure.
  auto entry = history_entry(cohort_, key_id_, version, snapshot_text, authorization, superseded_at);
  if (!entry) return fail(std::move(entry.error()));
  // Same bookkeeping as open_entry, which this path does not use: the start is recorded first,
  // then the comma is written for every entry but the first.
  entries_.emplace_back(entry->version, out_.size());
  if (entries_.size() > 1) out_.push_back(',');
  serialize_group_version(out_, *entry);
  return {};
}

// Callable on an rvalue page, because the text is moved out and the page is spent afterwards. The
// backward scan relies on the stored rows having been added in ascending version order.
std::string HistoryPage::finish(const std::optional<GroupVersion>& live) && {
  if (live) {
    // After every stored entry whose version is not above the live one, as a stable sort by
    // version of the history followed by the live entry places it. An entry's start is the
    // separator before it (the first one has none).
    std::size_t at = entries_.size();
    while (at > 0 && entries_[at - 1].first > live->version) --at;
    std::string text;
    // With stored versions 0, 1, 3 and a live 2, the scan stops at 2: the text gets a leading
    // comma and goes in where entry 3 starts, before that entry's own comma. With stored 3 alone
    // and a live 2 it stops at 0, where the first entry has no separator, so the comma is put
    // after the live text instead.
    if (at > 0) text.push_back(',');
    serialize_group_version(text, *live);
    if (at == 0 && !entries_.empty()) text.push_back(',');
    // When no stored version is above the live one, the text goes at the end, still before the
    // closing bracket. With no stored entries it gets no comma at all.
    out_.insert(at < entries_.size() ? entries_[at].second : out_.size(), text);
  }
  out_.push_back(']');
  return std::move(out_);
}

}  // namespace quarn::federation::cohorts
