/*
 * Converts families, communities and their member lists between records, JSON values and JSON
 * text, and computes their row hashes. Reading walks a parsed value field by field and stops at
 * the first failure. The value forms are built with their names already sorted, while the hashes
 * write canonical bytes straight from the record without building a value. Both routes must keep
 * the same names, order and rules for absent members, so a field added to a record has to be added
 * to each of them.
 */
#include "federation/records/family.hpp"

#include "federation/records/value_reader.hpp"
#include "json/time.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/verify/canonical.hpp"

namespace quarn::federation {
namespace {

using vr::Failure;
using vr::FieldSpec;

// The record name handed to vr::read_struct. Any type other than FamilyMember gets the community
// name, so a third member type would need its own branch.
template <class M>
constexpr std::string_view member_type_name() {
  if constexpr (std::is_same_v<M, FamilyMember>) {
    return "FamilyMember";
  } else {
    return "CommunityMember";
  }
}

// The index i is the position in kFields, so the cases must follow that order; the default case
// takes the last field, role.
template <class M>
Failure read_member(json::Value& v, M& out) {
  static constexpr FieldSpec kFields[] = {{"key_id", false}, {"joined_at", false}, {"role", true}};
  return vr::read_struct(v, member_type_name<M>(), kFields, vr::Seq::DefaultTail,
                         [&](std::size_t i, json::Value& f) -> Failure {
                           switch (i) {
                             case 0: return vr::read_string(f, out.key_id);
                             case 1: return vr::read_timestamp(f, out.joined_at);
                             default: return vr::read_opt_string(f, out.role);
                           }
                         });
}

// No partial list: the first member that fails ends the read.
template <class M>
Failure read_members(json::Value& v, std::vector<M>& out) {
  json::Array* a = v.if_array();
  // A Failure that holds a value is an error and an empty one means success, here and in the other
  // readers.
  if (!a) return vr::invalid_type(v, "a sequence");
  out.clear();
  out.reserve(a->size());
  for (json::Value& e : *a) {
    // The new element is filled in place, so on a failure `out` still holds the members read so
    // far; the callers drop the whole record or list in that case.
    if (Failure f = read_member(e, out.emplace_back())) return f;
  }
  return std::nullopt;
}

template <class M>
ReadResult<std::vector<M>> members_from_value(json::Value value) {
  std::vector<M> out;
  if (Failure f = read_members(value, out)) return quarn::fail(std::move(*f));
  return out;
}

template <class M>
ReadResult<std::vector<M>> members_from_json_text(std::string_view text) {
  // A syntax error and a member of the wrong shape both come back as the same json::Error type, so
  // callers handle one kind of failure.
  auto value = json::parse(text);
  if (!value) return quarn::fail(std::move(value.error()));
  return members_from_value<M>(std::move(*value));
}

// With `cut` false the text keeps whatever digits the record holds, which is what the public value
// forms ask for.
json::Value time_value(Timestamp t, bool cut) { return json::Value(json::format_rfc3339(cut ? micros(t) : t)); }

template <class M>
json::Value members_value(std::span<const M> members, bool cut) {
  json::Array arr;
  arr.reserve(members.size());
  for (const M& m : members) {
    // adopt_sorted takes the fields as already sorted, so they must be pushed in bytewise name
    // order: joined_at, key_id, role.
    std::vector<json::Member> fields;
    fields.reserve(3);
    fields.push_back({"joined_at", time_value(m.joined_at, cut)});
    fields.push_back({"key_id", json::Value(m.key_id)});
    // An absent role is left out, not written as null; append_canonical_members does the same, and
    // the two must agree.
    if (m.role) fields.push_back({"role", json::Value(*m.role)});
    arr.emplace_back(json::Object::adopt_sorted(std::move(fields)));
  }
  return json::Value(std::move(arr));
}

// The object form; with `cut` the times are those a row stores (whole microseconds).
json::Value family_value(const Family& f, bool cut) {
  std::vector<json::Member> m;
  m.reserve(7);
  m.push_back({"consensus_protocol", json::Value(f.consensus_protocol)});
  // A name that is a prefix of another sorts first, so consensus_protocol stands before
  // consensus_protocol_entrenched.
  m.push_back({"consensus_protocol_entrenched", json::Value(f.consensus_protocol_entrenched)});
  m.push_back({"dizoziz_row_hash", json::Value(f.dizoziz_row_hash)});
  m.push_back({"family_key_id", json::Value(f.family_key_id)});
  m.push_back({"family_name", json::Value(f.family_name)});
  m.push_back({"founded_at", time_value(f.founded_at, cut)});
  // The member type is spelled out because a template parameter inside std::span cannot be deduced
  // from a vector.
  m.push_back({"members", members_value<FamilyMember>(f.members, cut)});
  return json::Value(json::Object::adopt_sorted(std::move(m)));
}

json::Value community_value(const Community& c, bool cut) {
  std::vector<json::Member> m;
  m.reserve(7);
  m.push_back({"community_key_id", json::Value(c.community_key_id)});
  m.push_back({"community_name", json::Value(c.community_name)});
  m.push_back({"consensus_protocol", json::Value(c.consensus_protocol)});
  m.push_back({"dizoziz_row_hash", json::Value(c.dizoziz_row_hash)});
  m.push_back({"founded_at", time_value(c.founded_at, cut)});
  m.push_back({"members", members_value<CommunityMember>(c.members, cut)});
  // Tests for presence, not for null: a policy that is a present JSON null is still written, as
  // null.
  if (c.policy_blob) m.push_back({"policy_blob", *c.policy_blob});
  return json::Value(json::Object::adopt_sorted(std::move(m)));
}

template <class M>
std::string members_text(std::span<const M> members) {
  std::string out;
  out.reserve(2 + members.size() * 96);
  out.push_back('[');
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out.push_back(',');
    // Each member is encoded by the JSON library as a record, not through members_value, so the
    // sorted-name rule there does not govern this text.
    json::encode_into(out, members[i]);
  }
  out.push_back(']');
  return out;
}

// The canonical bytes of a row's object without its row hash, written straight from the record:
// the bytes verify::dizoziz_row_hash gives for family_value / community_value with `cut`, without
// building the value. The member names are plain ASCII already in bytewise order, and a time's
// RFC 3339 text is plain ASCII, so it needs only its quotes.
void append_canonical_time(std::string& out, Timestamp t) {
  out.push_back('"');
  // Cutting here lets a record with a finer clock reading hash like its stored row: a fraction of
  // 1,234,567 ns is written as 1,234,000 ns.
  json::append_rfc3339(out, micros(t));
  out.push_back('"');
}

// The literals carry the punctuation and the names in sorted order. Members are written in list
// order, so the same members in another order give another hash.
template <class M>
void append_canonical_members(std::string& out, std::span<const M> members) {
  out.push_back('[');
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out.push_back(',');
    out += R"({"joined_at":)";
    append_canonical_time(out, members[i].joined_at);
    out += R"(,"key_id":)";
    verify::write_canonical_string(out, members[i].key_id);
    // The comma belongs to the name that follows it, so leaving out the role leaves no stray comma
    // before the closing brace.
    if (members[i].role) {
      out += R"(,"role":)";
      verify::write_canonical_string(out, *members[i].role);
    }
    out.push_back('}');
  }
  out.push_back(']');
}

std::string sha256_hex_of(const std::string& bytes) { return crypto::sha256_hex(crypto::as_bytes(bytes)); }

}  // namespace

ReadResult<Family> family_from_value(json::Value value) {
  // The switch below goes by position in this table, not by name; moving an entry without its case
  // would put a value into the wrong member.
  static constexpr FieldSpec kFields[] = {
      {"family_key_id", false},      {"family_name", false},
      {"members", false},            {"founded_at", false},
      {"consensus_protocol", false}, {"consensus_protocol_entrenched", true},
      {"dizoziz_row_hash", false}};
  Family out;
  Failure f = vr::read_struct(value, "Family", kFields, vr::Seq::DefaultTail,
                              [&](std::size_t i, json::Value& v) -> Failure {
                                switch (i) {
                                  case 0: return vr::read_string(v, out.family_key_id);
                                  case 1: return vr::read_string(v, out.family_name);
                                  case 2: return read_members(v, out.members);
                                  case 3: return vr::read_timestamp(v, out.founded_at);
                                  case 4: return vr::read_string(v, out.consensus_protocol);
                                  case 5: return vr::read_bool(v, out.consensus_protocol_entrenched);
                                  // The row hash is taken as given; nothing here compares it with
                                  // family_row_hash, so a caller that relies on it has to do so.
                                  default: return vr::read_string(v, out.dizoziz_row_hash);
                                }
                              });
  if (f) return quarn::fail(std::move(*f));
  return out;
}

ReadResult<Community> community_from_value(json::Value value) {
  // As for Family, the table order and the case numbers must change together; policy_blob is case
  // 5.
  static constexpr FieldSpec kFields[] = {
      {"community_key_id", false},   {"community_name", false}, {"members", false},         {"founded_at", false},
      {"consensus_protocol", false}, {"policy_blob", true},     {"dizoziz_row_hash", false}};
  Community out;
  Failure f = vr::read_struct(value, "Community", kFields, vr::Seq::DefaultTail,
                              [&](std::size_t i, json::Value& v) -> Failure {
                                switch (i) {
                                  case 0: return vr::read_string(v, out.community_key_id);
                                  case 1: return vr::read_string(v, out.community_name);
                                  case 2: return read_members(v, out.members);
                                  case 3: return vr::read_timestamp(v, out.founded_at);
                                  case 4: return vr::read_string(v, out.consensus_protocol);
                                  case 5:
                                    // A null read from JSON is no policy; only a stored row can
                                    // hold a present null.
                                    if (v.is_null()) {
                                      out.policy_blob.reset();
                                    } else {
                                      // The whole value belongs to this function, so the policy
                                      // can be moved out of it instead of copied.
                                      out.policy_blob = std::move(v);
                                    }
                                    return std::nullopt;
                                  default: return vr::read_string(v, out.dizoziz_row_hash);
                                }
                              });
  if (f) return quarn::fail(std::move(*f));
  return out;
}

ReadResult<std::vector<FamilyMember>> family_members_from_value(json::Value value) {
  return members_from_value<FamilyMember>(std::move(value));
}
ReadResult<std::vector<CommunityMember>> community_members_from_value(json::Value value) {
  return members_from_value<CommunityMember>(std::move(value));
}
ReadResult<std::vector<FamilyMember>> family_members_from_json_text(std::string_view text) {
  return members_from_json_text<FamilyMember>(text);
}
ReadResult<std::vector<CommunityMember>> community_members_from_json_text(std::string_view text) {
  return members_from_json_text<CommunityMember>(text);
}

// These overloads name the member type for callers and pass `cut` as false, so times are not
// shortened on this path.
json::Value members_to_value(std::span<const FamilyMember> members) {
  return members_value<FamilyMember>(members, false);
}
json::Value members_to_value(std::span<const CommunityMember> members) {
  return members_value<CommunityMember>(members, false);
}

json::Value threshold_signatures_to_value(std::span<const ThresholdSignature> signatures) {
  json::Array arr;
  arr.reserve(signatures.size());
  for (const ThresholdSignature& s : signatures) {
    std::vector<json::Member> m;
    m.reserve(3);
    // Sorted order again: member_id comes before mldsa65_signature_base64 because 'e' is less than
    // 'l'.
    m.push_back({"ed25519_signature_base64", json::Value(s.ed25519_signature_base64)});
    m.push_back({"member_id", json::Value(s.member_id)});
    // A missing ML-DSA signature is left out of the object, not written as null.
    if (s.mldsa65_signature_base64) m.push_back({"mldsa65_signature_base64", json::Value(*s.mldsa65_signature_base64)});
    arr.emplace_back(json::Object::adopt_sorted(std::move(m)));
  }
  return json::Value(std::move(arr));
}

// Unlike the bytes that are hashed, the value forms include dizoziz_row_hash and keep the times as
// the record holds them.
json::Value family_to_value(const Family& family) { return family_value(family, false); }
json::Value community_to_value(const Community& community) { return community_value(community, false); }

std::string family_serialize(const Family& family) { return json::encode(family); }
std::string community_serialize(const Community& community) { return json::encode(community); }
// The argument is already a span, so the member type is deduced here, unlike in the calls that
// pass a vector.
std::string members_to_json_text(std::span<const FamilyMember> members) { return members_text(members); }
std::string members_to_json_text(std::span<const CommunityMember> members) { return members_text(members); }

// Building the object cannot fail here, so neither can these hashes.
RowHash family_row_hash(const Family& family) {
  // The stored dizoziz_row_hash is not among the bytes, so filling it in afterwards does not
  // change the hash. A family without members ends in "members":[]}.
  std::string out;
  out.reserve(192 + family.members.size() * 96);
  out += R"({"consensus_protocol":)";
  verify::write_canonical_string(out, family.consensus_protocol);
  out += family.consensus_protocol_entrenched ? R"(,"consensus_protocol_entrenched":true)"
                                              : R"(,"consensus_protocol_entrenched":false)";
  out += R"(,"family_key_id":)";
  verify::write_canonical_string(out, family.family_key_id);
  out += R"(,"family_name":)";
  verify::write_canonical_string(out, family.family_name);
  out += R"(,"founded_at":)";
  append_canonical_time(out, family.founded_at);
  out += R"(,"members":)";
  // Adding a field means placing its literal at its sorted position here as well as in
  // family_value; otherwise the two forms stop matching.
  append_canonical_members<FamilyMember>(out, family.members);
  out.push_back('}');
  return sha256_hex_of(out);
}

RowHash community_row_hash(const Community& community) {
  // The same scheme as for a family: names in bytewise order, commas carried by the following
  // name, and the row hash itself left out.
  std::string out;
  out.reserve(192 + community.members.size() * 96);
  out += R"({"community_key_id":)";
  verify::write_canonical_string(out, community.community_key_id);
  out += R"(,"community_name":)";
  verify::write_canonical_string(out, community.community_name);
  out += R"(,"consensus_protocol":)";
  verify::write_canonical_string(out, community.consensus_protocol);
  out += R"(,"founded_at":)";
  append_canonical_time(out, community.founded_at);
  out += R"(,"members":)";
  append_canonical_members<CommunityMember>(out, community.members);
  // An absent policy adds no bytes, while a present null adds "policy_blob":null, so the two hash
  // differently. The name sorts after members, which is why it can simply be appended last.
  if (community.policy_blob) {
    out += R"(,"policy_blob":)";
    verify::write_canonical_value(out, *community.policy_blob);
  }
  out.push_back('}');
  return sha256_hex_of(out);
}

// The members' joining times are part of the hashed bytes too, so they are cut along with
// founded_at. The row hash does not change, since hashing makes the same cut itself.
void cut_times_to_micros(Family& record) {
  truncate_time(record.founded_at);
  for (FamilyMember& m : record.members) truncate_time(m.joined_at);
}

void cut_times_to_micros(Community& record) {
  truncate_time(record.founded_at);
  // The loop takes each member by reference; a copy would leave the record's own times uncut.
  for (CommunityMember& m : record.members) truncate_time(m.joined_at);
}

}  // namespace quarn::federation
