/*
 * Renders peer metadata rows and deny-list records as JSON text, and computes the row hash of
 * each. Writing and hashing are separate paths: the writers emit the record as held, while the
 * hash functions build a JSON object of the hashed fields alone, with times cut to microseconds,
 * and pass it to verify::dizoziz_row_hash. A field added to either record therefore enters the
 * hash only when it is also added to the member list here.
 */
#include "federation/records/peer.hpp"

#include "quarn/crypto/encoding.hpp"
#include "quarn/verify/canonical.hpp"

namespace quarn::federation {
namespace {

void truncate_times(PeerMetadataRow& r) {
  truncate_time(r.removed_at);
  truncate_time(r.inserted_at);
  truncate_time(r.updated_at);
}

}  // namespace

std::string_view trust_class_text(TrustClass c) { return json::wire_name(c); }
std::optional<TrustClass> trust_class_from_text(std::string_view text) {
  return json::from_wire_name<TrustClass>(text);
}

void write_peer_metadata_row(std::string& out, const PeerMetadataRow& row) { json::encode_into(out, row); }
std::string peer_metadata_row_to_json(const PeerMetadataRow& row) { return json::encode(row); }

// The row's JSON form is built as a value, not written and read back: a policy may nest as deep as
// a JSON value may, and the row object around it adds one level more than a reader accepts.
RowHash peer_metadata_row_hash(const PeerMetadataRow& row) {
  // The cut is made on a copy, so the caller's row keeps its times while the hash matches that of
  // a row already passed through cut_times_to_micros.
  PeerMetadataRow r = row;
  truncate_times(r);
  std::vector<json::Member> members;
  // Nine is the most there can be: key_id, trust, inserted_at and updated_at, plus five optional
  // members. The stored dizoziz_row_hash is not among them.
  members.reserve(9);
  auto text = [&](const char* name, std::string_view value) { members.push_back({name, json::Value(value)}); };
  text("key_id", r.key_id);
  if (r.alias) text("alias", *r.alias);
  text("trust", trust_class_text(r.trust));
  if (r.notes) text("notes", *r.notes);
  // A present policy holding JSON null still adds a member, so it is hashed as a different object
  // from a row without a policy.
  if (r.policy_blob) members.push_back({"policy_blob", *r.policy_blob});
  if (r.transport_identity) text("transport_identity", *r.transport_identity);
  if (r.removed_at) text("removed_at", json::format_rfc3339(*r.removed_at));
  text("inserted_at", json::format_rfc3339(r.inserted_at));
  text("updated_at", json::format_rfc3339(r.updated_at));
  return verify::dizoziz_row_hash(json::Value(json::Object::from_unsorted(std::move(members))));
}

void write_blackhole_record(std::string& out, const BlackholeRecord& r) {
  out.append("{\"identity_hash\":");
  json::write_string(out, crypto::base64_encode(r.identity_hash));
  if (r.until) {
    out.append(",\"until\":");
    json::encode_into(out, *r.until);
  }
  if (r.reason) {
    out.append(",\"reason\":");
    json::write_string(out, *r.reason);
  }
  out.append(",\"added_at\":");
  json::encode_into(out, r.added_at);
  out.append(",\"hits\":");
  json::encode_into(out, r.hits);
  out.append(",\"dizoziz_row_hash\":");
  json::write_string(out, r.dizoziz_row_hash);
  out.push_back('}');
}

std::string blackhole_record_to_json(const BlackholeRecord& record) {
  std::string out;
  write_blackhole_record(out, record);
  return out;
}

RowHash blackhole_record_row_hash(std::span<const std::uint8_t> identity_hash, const std::optional<Timestamp>& until,
                                  const std::optional<std::string>& reason, Timestamp added_at) {
  // hits is left out on purpose: counting a match must not change the row's hash.
  std::vector<json::Member> m;
  // Members are pushed in key order (added_at, identity_hash, reason, until) because adopt_sorted
  // below relies on it. A new member has to go in at its sorted place.
  m.reserve(4);
  m.push_back({"added_at", json::Value(json::format_rfc3339(micros(added_at)))});
  m.push_back({"identity_hash", json::Value(crypto::base64_encode(identity_hash))});
  if (reason) m.push_back({"reason", json::Value(*reason)});
  if (until) m.push_back({"until", json::Value(json::format_rfc3339(micros(*until)))});
  return verify::dizoziz_row_hash(json::Value(json::Object::adopt_sorted(std::move(m))));
}

void cut_times_to_micros(PeerMetadataRow& record) { truncate_times(record); }

}  // namespace quarn::federation
