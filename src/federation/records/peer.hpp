// Operator-local records of the federation directory: a peer's metadata row and the deny-list
// rules keyed by transport identity hashes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "federation/records/common.hpp"

namespace quarn::federation {

// The operator's trust class of a peer. Wire texts are lower case and compared byte for byte.
enum class TrustClass : std::uint8_t { Untrusted, Trusted, Restricted, Blocked };

std::string_view trust_class_text(TrustClass c);
std::optional<TrustClass> trust_class_from_text(std::string_view text);

struct PeerMetadataRow {
  std::string key_id;
  std::optional<std::string> alias;  // "" is a present alias
  TrustClass trust = TrustClass::Untrusted;
  std::optional<std::string> notes;
  std::optional<json::Value> policy_blob;  // a present value may itself be JSON null
  std::optional<std::string> transport_identity;
  std::optional<Timestamp> removed_at;  // set by a soft removal
  Timestamp inserted_at;
  Timestamp updated_at;
  std::string dizoziz_row_hash;
  bool operator==(const PeerMetadataRow&) const = default;
};

std::string peer_metadata_row_to_json(const PeerMetadataRow& row);
void write_peer_metadata_row(std::string& out, const PeerMetadataRow& row);
RowHash peer_metadata_row_hash(const PeerMetadataRow& row);

// A deny-list rule. identity_hash is 16 bytes for every rule the deny-list operations admit; the
// record itself holds whatever bytes it is given.
struct BlackholeRecord {
  std::vector<std::uint8_t> identity_hash;  // JSON: standard Base64 with padding
  std::optional<Timestamp> until;           // none for a permanent rule
  std::optional<std::string> reason;
  Timestamp added_at;  // unchanged when the rule is revised
  std::int64_t hits = 0;  // not hashed: counting a match leaves the row hash alone
  std::string dizoziz_row_hash;
  bool operator==(const BlackholeRecord&) const = default;
};

std::string blackhole_record_to_json(const BlackholeRecord& record);
void write_blackhole_record(std::string& out, const BlackholeRecord& record);
// Takes the hashed fields one by one: the upsert hashes before it knows whether the row exists.
RowHash blackhole_record_row_hash(std::span<const std::uint8_t> identity_hash, const std::optional<Timestamp>& until,
                                  const std::optional<std::string>& reason, Timestamp added_at);
inline RowHash blackhole_record_row_hash(const BlackholeRecord& r) {
  return blackhole_record_row_hash(r.identity_hash, r.until, r.reason, r.added_at);
}

// Cuts every time of the record to whole microseconds, as a row stores it (the readers already
// do this for what they read; stores do it to times they set themselves).
void cut_times_to_micros(PeerMetadataRow& record);

}  // namespace quarn::federation

template <>
struct quarn::json::Describe<quarn::federation::TrustClass> {
  using E = quarn::federation::TrustClass;
  static constexpr auto def =
      json::string_enum<E>("TrustClass", json::wire("untrusted", E::Untrusted), json::wire("trusted", E::Trusted),
                           json::wire("restricted", E::Restricted), json::wire("blocked", E::Blocked));
};

template <>
struct quarn::json::Describe<quarn::federation::PeerMetadataRow> {
  using T = quarn::federation::PeerMetadataRow;
  static constexpr auto def = json::record<T>(
      "PeerMetadataRow", json::field("key_id", &T::key_id), json::field("alias", &T::alias),
      json::field("trust", &T::trust), json::field("notes", &T::notes), json::field("policy_blob", &T::policy_blob),
      json::field("transport_identity", &T::transport_identity), json::field("removed_at", &T::removed_at),
      json::field("inserted_at", &T::inserted_at), json::field("updated_at", &T::updated_at),
      json::field("dizoziz_row_hash", &T::dizoziz_row_hash));
};
