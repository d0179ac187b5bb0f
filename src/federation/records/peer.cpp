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

RowHash peer_metadata_row_hash(const PeerMetadataRow& r) {
  return row_hash_of_record(r, any_sub_micros(r.removed_at, r.inserted_at, r.updated_at), truncate_times);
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
  m.reserve(4);
  m.push_back({"added_at", json::Value(json::format_rfc3339(micros(added_at)))});
  m.push_back({"identity_hash", json::Value(crypto::base64_encode(identity_hash))});
  if (reason) m.push_back({"reason", json::Value(*reason)});
  if (until) m.push_back({"until", json::Value(json::format_rfc3339(micros(*until)))});
  return verify::dizoziz_row_hash(json::Value(json::Object::adopt_sorted(std::move(m))));
}

void cut_times_to_micros(PeerMetadataRow& record) { truncate_times(record); }

}  // namespace quarn::federation
