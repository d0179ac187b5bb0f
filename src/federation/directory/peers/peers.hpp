// Operator-managed peers: a federation key row plus this deployment's metadata row beside it.
//
// Everything both backends decide alike lives here: the argument checks, the rows an add writes,
// what an add does in each stored state, the liveness rule, and the row hashes of a removal and a
// field update. The dialect files (sqlite.cpp, postgres.cpp) only read, lock and write.
//
// Every read-then-write runs in one transaction that locks what it reads (BEGIN IMMEDIATE on
// SQLite, SELECT ... FOR UPDATE on PostgreSQL), so a field update racing a soft removal can never
// store a row hash computed over fields that another writer has since changed. First inserts use
// ON CONFLICT DO NOTHING and read again, so two first adds of one peer both succeed on either
// backend.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "federation/directory/directory.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "quarn/crypto/bytes.hpp"

namespace quarn::federation {

// The JSON argument of add_peer_record_json.
struct AddPeerRecordPayload {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::string identity_type;
  std::optional<std::string> transport_identity;  // null and absent both mean none
};


// ---- adding -------------------------------------------------------------------------------------

// The two rows an add may write, with their row hashes, built before any database work.
struct PreparedPeerAdd {
  KeyRecord key;                // the operator's unsigned key row
  crypto::Bytes content_hash;   // the 32 zero bytes bound for original_content_hash
  std::string envelope_text;    // {"peer_added_by_operator":true}
  PeerMetadataRow row;          // the fresh (or re-added) live metadata row
};

// Non-empty key id, public key and identity type (in that order), no U+0000 in any text, then the
// rows at `now`.
DirResult<PreparedPeerAdd> prepare_peer_add(std::string_view key_id, std::string_view pubkey_ed25519_base64,
                                            std::string_view identity_type,
                                            std::optional<std::string> transport_identity, Timestamp now);

// The stored key row's public key must be the payload's, byte for byte (none: the row is gone).
DirResult<void> check_stored_pubkey(const PreparedPeerAdd& add, const std::optional<std::string>& stored_pubkey);

// What the metadata table holds for the key, as an add reads it.
struct StoredPeerState {
  std::optional<std::string> transport_identity;
  bool removed = false;
};
enum class PeerAddAction { InsertFresh, ReAdd, Nothing };
// No row: insert; a soft-removed row: re-add; a live row with the same transport identity: nothing;
// a live row with another one: federation_conflict.
DirResult<PeerAddAction> peer_add_action(const PreparedPeerAdd& add, const std::optional<StoredPeerState>& stored);

// ---- removal and field updates ------------------------------------------------------------------

// The live row read under lock, or federation_peer_not_found.
DirResult<PeerMetadataRow> live_peer_or_not_found(std::string_view key_id, std::optional<PeerMetadataRow> row);

// Hard removal is refused while any attestation names the key.
DirResult<void> check_hard_remove(std::string_view key_id, std::int64_t attestation_count);

// Stamps the live row as soft-removed at `now` (removed_at and updated_at) and recomputes its hash.
DirResult<void> soft_remove_row(PeerMetadataRow& row, Timestamp now);

// One operator field of a live peer and its new value.
struct PeerFieldUpdate {
  enum class Field { Alias, Trust, Notes, Policy };
  Field field = Field::Alias;
  std::optional<std::string> text;  // alias, notes
  TrustClass trust = TrustClass::Untrusted;
  json::Value policy;               // any value, JSON null included
  std::string policy_text;          // the policy's compact JSON text, as both backends store it
};

// Refuses U+0000 in the key id and the new value (JSON strings and member names included).
DirResult<void> check_field_update(std::string_view key_id, const PeerFieldUpdate& update);

// Applies the update to the live row, sets updated_at to `now`, and recomputes the row hash.
DirResult<void> apply_field_update(PeerMetadataRow& row, const PeerFieldUpdate& update, Timestamp now);

// The value the update binds for its column on SQLite: the text, the trust word or the policy text.
std::optional<std::string_view> field_text(const PeerFieldUpdate& update);

}  // namespace quarn::federation

template <>
struct quarn::json::Describe<quarn::federation::AddPeerRecordPayload> {
  using T = quarn::federation::AddPeerRecordPayload;
  static constexpr auto def = json::record<T>(
      "AddPeerRecordPayload", json::field("key_id", &T::key_id),
      json::field("pubkey_ed25519_base64", &T::pubkey_ed25519_base64),
      json::field("identity_type", &T::identity_type), json::field("transport_identity", &T::transport_identity));
};
