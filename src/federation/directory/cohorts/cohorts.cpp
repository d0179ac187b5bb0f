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

std::string roster_members_serialize(std::span<const RosterMember> members) {
  std::string out = "[";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    json::encode_into(out, members[i]);
  }
  out += ']';
  return out;
}

std::vector<std::string> member_key_id_set(std::span<const json::Value> values) {
  std::set<std::string, std::less<>> ids;
  for (const auto& v : values) {
    const json::Value* key = v.get("key_id");
    if (key && key->is_string()) ids.emplace(*key->as_string());
  }
  return {ids.begin(), ids.end()};
}

std::vector<std::string> envelope_roster_key_ids(const json::Value& envelope) {
  const json::Value* members = envelope.get("members");
  if (!members || !members->is_array()) return {};
  return member_key_id_set(*members->if_array());
}

// ---- envelopes ----------------------------------------------------------------------------------

DirResult<void> check_supersede_change_envelope(std::string_view group_key_id,
                                                std::span<const std::string> roster_key_ids,
                                                std::string_view consensus_protocol, const json::Value& envelope) {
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
  if (!std::ranges::equal(envelope_ids, roster_key_ids)) {
    return fail(
        FederationError::invalid_argument("supersede: change_envelope roster does not match the superseding roster"));
  }
  return {};
}

json::Value quorum_authorization(json::Value envelope, std::span<const ThresholdSignature> signatures) {
  return json::Value(json::Object::from_unsorted({
      {"change_envelope", std::move(envelope)},
      {"quorum_signatures", threshold_signatures_to_value(signatures)},
  }));
}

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
  p.superseded_at = json::now_utc();
  if (authorization) {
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
  p.word = word;
  if (group_holds_nul(record)) {
    return fail(FederationError::invalid_argument("supersede " + std::string(word) + " snapshot holds U+0000"));
  }
  cut_times_to_micros(record);
  p.members_text = members_to_json_text(record.members);
  p.founded_at = record.founded_at;
  p.consensus_protocol = record.consensus_protocol;
  if constexpr (std::is_same_v<Record, Family>) {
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

// A time as the record's JSON value carries it, read back: written as RFC 3339 text and read
// again, so it fails as that read fails.
Result<Timestamp, std::string> time_read_back(Timestamp t) {
  auto read = json::parse_rfc3339(json::format_rfc3339(t));
  if (!read) return fail(std::move(read.error()));
  return micros(*read);
}

// The record as its JSON value reads back (family_from_value(family_to_value(record)) and the
// community twin), without building the value: each time read back, in the order the reader
// meets them (founded_at, then the members' joined_at), and a community's present null policy
// read as none. The reason of the first time that does not read back, or none.
template <class Record>
std::optional<std::string> read_back(Record& record) {
  auto at = time_read_back(record.founded_at);
  if (!at) return std::move(at.error());
  record.founded_at = *at;
  for (auto& member : record.members) {
    auto joined = time_read_back(member.joined_at);
    if (!joined) return std::move(joined.error());
    member.joined_at = *joined;
  }
  if constexpr (std::is_same_v<Record, Community>) {
    if (record.policy_blob && record.policy_blob->is_null()) record.policy_blob.reset();
  }
  return std::nullopt;
}

template <class Record>
DirResult<PreparedSupersede> prepare_record_supersede(CohortKind cohort, Record content,
                                                      std::optional<json::Value> authorization) {
  const std::string_view word = cohort == CohortKind::Family ? "family" : "community";
  PreparedSupersede p;
  p.cohort = cohort;
  if (auto ok = prepare_authorization(p, std::move(authorization)); !ok) return fail(std::move(ok.error()));
  if (auto reason = read_back(content)) {
    return fail(FederationError::invalid_argument("supersede " + std::string(word) + " snapshot decode: " +
                                                  vr::error(std::move(*reason)).message()));
  }
  if (auto ok = prepare_record(p, content, word); !ok) return fail(std::move(ok.error()));
  return p;
}

}  // namespace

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
  return prepare_record_supersede(CohortKind::Family, std::move(content), std::move(authorization));
}

DirResult<PreparedSupersede> prepare_supersede(Community content, std::optional<json::Value> authorization) {
  return prepare_record_supersede(CohortKind::Community, std::move(content), std::move(authorization));
}

namespace {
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

namespace {

// Reads the string token at `p` when the writer writes its text back unchanged: a quote, bytes
// none of which write_string escapes (no quote, backslash or control byte), a quote. The text
// between the quotes into `text`; false (and `p` anywhere) otherwise.
bool plain_string(std::string_view in, std::size_t& p, std::string_view& text) {
  if (p >= in.size() || in[p] != '"') return false;
  const std::size_t begin = ++p;
  for (; p < in.size(); ++p) {
    const auto c = static_cast<unsigned char>(in[p]);
    if (c == '"') {
      text = in.substr(begin, p - begin);
      ++p;
      return true;
    }
    if (c == '\\' || c < 0x20) return false;
  }
  return false;
}

bool literal(std::string_view in, std::size_t& p, std::string_view word) {
  if (in.substr(p, word.size()) != word) return false;
  p += word.size();
  return true;
}

// Whether a member's time reads (as a member's reader reads it: cut to whole microseconds) as the
// time whose writing is `text` itself.
bool time_as_written(std::string_view text, std::string& scratch) {
  auto t = json::parse_rfc3339(text);
  if (!t) return false;
  scratch.clear();
  json::append_rfc3339(scratch, micros(*t));
  return scratch == text;
}

// Whether `text` is a roster exactly as members_to_json_text writes the members it reads as:
// `[{"key_id":..,"joined_at":..(,"role":..)?},..]` with plain strings and times as written. The
// key ids, in order, into `ids`.
bool roster_as_written(std::string_view text, std::vector<std::string>& ids) {
  std::size_t p = 0;
  if (!literal(text, p, "[")) return false;
  if (literal(text, p, "]")) return p == text.size();
  std::string scratch;
  for (;;) {
    std::string_view key, time, role;
    if (!literal(text, p, "{\"key_id\":") || !plain_string(text, p, key)) return false;
    if (!literal(text, p, ",\"joined_at\":") || !plain_string(text, p, time)) return false;
    if (!time_as_written(time, scratch)) return false;
    if (literal(text, p, ",\"role\":") && !plain_string(text, p, role)) return false;
    if (!literal(text, p, "}")) return false;
    ids.emplace_back(key);
    if (literal(text, p, "]")) return p == text.size();
    if (!literal(text, p, ",")) return false;
  }
}

}  // namespace

std::optional<LiveGroup> live_group_as_stored(CohortKind cohort, const StoredLiveRow& row) {
  LiveGroup live;
  if (!roster_as_written(row.members, live.member_key_ids)) return std::nullopt;
  if (cohort == CohortKind::Community && row.policy && !json::is_written_form(*row.policy)) return std::nullopt;
  live.version = row.version;
  live.row_hash.assign(row.row_hash);
  // The record's members in the order its writer writes them.
  std::string& out = live.snapshot_text;
  out.reserve(row.key_id.size() + row.name.size() + row.members.size() + row.consensus_protocol.size() +
              row.row_hash.size() + (row.policy ? row.policy->size() : 0) + 192);
  const bool family = cohort == CohortKind::Family;
  out.append(family ? "{\"family_key_id\":" : "{\"community_key_id\":");
  json::write_string(out, row.key_id);
  out.append(family ? ",\"family_name\":" : ",\"community_name\":");
  json::write_string(out, row.name);
  out.append(",\"members\":");
  out.append(row.members);
  out.append(",\"founded_at\":");
  json::Codec<Timestamp>::write(out, row.founded_at);
  out.append(",\"consensus_protocol\":");
  json::write_string(out, row.consensus_protocol);
  if (family) {
    out.append(row.entrenched ? ",\"consensus_protocol_entrenched\":true" : ",\"consensus_protocol_entrenched\":false");
  } else if (row.policy) {
    out.append(",\"policy_blob\":");
    out.append(*row.policy);
  }
  out.append(",\"dizoziz_row_hash\":");
  json::write_string(out, row.row_hash);
  out.push_back('}');
  return live;
}

DirResult<std::uint32_t> next_version(const PreparedSupersede& p, const std::optional<LiveGroup>& live) {
  if (!live) {
    return fail(FederationError::invalid_argument("supersede: unknown " + std::string(p.word) + " group " + p.key_id +
                                                  " (nothing to supersede)"));
  }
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

DirResult<GroupVersion> history_entry(CohortKind cohort, std::string_view key_id, std::int64_t version,
                                      std::string_view snapshot_text, std::optional<std::string_view> authorization,
                                      Timestamp superseded_at) {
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

std::vector<GroupVersion> version_chain(std::vector<GroupVersion> history, std::optional<GroupVersion> live) {
  if (live) history.push_back(std::move(*live));
  std::ranges::stable_sort(history, {}, &GroupVersion::version);
  return history;
}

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
  out_.push_back('[');
}

// The members serialize_group_version writes before the snapshot, in its order.
void HistoryPage::open_entry(std::uint32_t version) {
  entries_.emplace_back(version, out_.size());
  if (entries_.size() > 1) out_.push_back(',');
  out_.push_back('{');
  serialize_cohort_member(out_, cohort_);
  out_.append(",\"group_key_id\":");
  json::write_string(out_, key_id_);
  out_.append(",\"version\":");
  out_.append(std::to_string(version));
}

bool HistoryPage::append_stored(std::int64_t version, std::string_view snapshot_text,
                                std::optional<std::string_view> authorization, Timestamp superseded_at) {
  if (version < 0 || version > static_cast<std::int64_t>(UINT32_MAX)) return false;
  open_entry(static_cast<std::uint32_t>(version));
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

DirResult<void> HistoryPage::add_stored(std::int64_t version, std::string_view snapshot_text,
                                        std::optional<std::string_view> authorization, Timestamp superseded_at) {
  const std::size_t mark = out_.size();
  const std::size_t count = entries_.size();
  if (append_stored(version, snapshot_text, authorization, superseded_at)) return {};
  out_.resize(mark);
  entries_.resize(count);
  // The row does not copy: the entry read as the listing reads it gives its failure.
  auto entry = history_entry(cohort_, key_id_, version, snapshot_text, authorization, superseded_at);
  if (!entry) return fail(std::move(entry.error()));
  entries_.emplace_back(entry->version, out_.size());
  if (entries_.size() > 1) out_.push_back(',');
  serialize_group_version(out_, *entry);
  return {};
}

std::string HistoryPage::finish(const std::optional<GroupVersion>& live) && {
  if (live) {
    // After every stored entry whose version is not above the live one, as a stable sort by
    // version of the history followed by the live entry places it. An entry's start is the
    // separator before it (the first one has none).
    std::size_t at = entries_.size();
    while (at > 0 && entries_[at - 1].first > live->version) --at;
    std::string text;
    if (at > 0) text.push_back(',');
    serialize_group_version(text, *live);
    if (at == 0 && !entries_.empty()) text.push_back(',');
    out_.insert(at < entries_.size() ? entries_[at].second : out_.size(), text);
  }
  out_.push_back(']');
  return std::move(out_);
}

}  // namespace quarn::federation::cohorts
