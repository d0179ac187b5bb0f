// The decisions of the peer operations, shared by both backends (peers.hpp).
#include "federation/directory/peers/peers.hpp"

#include "federation/directory/key_registration/key_registration.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "store/common/key_text.hpp"
#include "store/common/session.hpp"

namespace quarn::federation {
namespace {

// The envelope of a key row an operator added by hand: not a signed registration.
constexpr std::string_view kOperatorEnvelope = R"({"peer_added_by_operator":true})";

// Refuses only a text of length zero; a single space passes. The name goes into the message, as in
// "key_id must be non-empty".
DirResult<void> require_non_empty(std::string_view name, std::string_view text) {
  if (text.empty()) return fail(FederationError::invalid_argument(std::string(name) + " must be non-empty"));
  return {};
}

bool json_has_nul(const json::Value& v) {
  if (const std::string* s = v.if_string()) return s->find('\0') != std::string::npos;
  if (const json::Array* a = v.if_array()) {
    for (const json::Value& item : *a)
      if (json_has_nul(item)) return true;
    return false;
  }
  if (const json::Object* o = v.if_object()) {
    for (const json::Member& m : *o)
      if (m.key.find('\0') != std::string::npos || json_has_nul(m.value)) return true;
  }
  return false;
}

}  // namespace

// Works from its arguments and `now` alone, so a refused add never touches the database. Each
// row's hash is computed after its other fields are set; a field assigned below its hash call
// would be stored but not covered.
DirResult<PreparedPeerAdd> prepare_peer_add(std::string_view key_id, std::string_view pubkey_ed25519_base64,
                                            std::string_view identity_type,
                                            std::optional<std::string> transport_identity, Timestamp now) {
  // The order of the checks decides which error is seen when several apply: emptiness of all three
  // texts first, then length, then U+0000. An empty public key is thus reported before a NUL in
  // the key id.
  if (auto ok = require_non_empty("key_id", key_id); !ok) return fail(std::move(ok.error()));
  if (auto ok = require_non_empty("pubkey_ed25519_base64", pubkey_ed25519_base64); !ok) return fail(std::move(ok.error()));
  if (auto ok = require_non_empty("identity_type", identity_type); !ok) return fail(std::move(ok.error()));
  // The key row indexes its id, public key and identity as they are: each holds at most the one
  // limit of key texts.
  if (auto too_long = store::key_text_too_long({{"key_id", key_id},
                                                {"pubkey_ed25519_base64", pubkey_ed25519_base64},
                                                {"identity_type", identity_type}})) {
    return fail(FederationError::invalid_argument(std::move(*too_long)));
  }
  if (auto ok = refuse_nul("key_id", key_id); !ok) return fail(std::move(ok.error()));
  if (auto ok = refuse_nul("pubkey_ed25519_base64", pubkey_ed25519_base64); !ok) return fail(std::move(ok.error()));
  if (auto ok = refuse_nul("identity_type", identity_type); !ok) return fail(std::move(ok.error()));
  if (transport_identity)
    if (auto ok = refuse_nul("transport_identity", *transport_identity); !ok) return fail(std::move(ok.error()));
  // Cut before any field or hash uses it, so the hashes cover the instant at the precision that is
  // stored: .1234567 becomes .123456. Hashing the uncut time would give a hash that the row read
  // back could not reproduce.
  now = now.truncated_to_micros();

  PreparedPeerAdd out;
  KeyRecord& k = out.key;
  k.key_id = std::string(key_id);
  k.pubkey_ed25519_base64 = std::string(pubkey_ed25519_base64);
  k.algorithm = "hybrid";
  k.identity_type = std::string(identity_type);
  k.identity_ref = k.key_id;
  k.valid_from = now;
  // Parsed from the same constant that fills envelope_text below, so the value that is hashed and
  // the text that is stored cannot drift apart.
  auto envelope = json::parse(kOperatorEnvelope);
  if (!envelope) return fail(FederationError::backend("serialize for hash: " + envelope.error().message()));
  k.registration_envelope = std::move(*envelope);
  // Sixty-four hex digits are the text form of the 32 zero bytes in content_hash; change the two
  // together.
  k.original_content_hash = std::string(64, '0');
  k.scrub_key_id = k.key_id;  // the row names itself: the deferred self-reference holds at commit
  k.scrub_timestamp = now;
  auto key_hash = key_record_row_hash(k);
  if (!key_hash) return fail(std::move(key_hash.error()));
  k.dizoziz_row_hash = std::move(*key_hash);
  out.content_hash = crypto::Bytes(32, 0);
  out.envelope_text = std::string(kOperatorEnvelope);

  PeerMetadataRow& r = out.row;
  r.key_id = k.key_id;
  // The same row serves a re-add, and nothing of the earlier row is read here, so a returning peer
  // starts again as untrusted with no alias or notes.
  r.trust = TrustClass::Untrusted;
  r.transport_identity = std::move(transport_identity);
  r.inserted_at = now;
  r.updated_at = now;
  auto row_hash = peer_metadata_row_hash(r);
  if (!row_hash) return fail(std::move(row_hash.error()));
  r.dizoziz_row_hash = std::move(*row_hash);
  return out;
}

// Compares the Base64 texts and not the decoded keys, so another spelling of the same key is a
// conflict. An absent stored key passes; the caller has to deal with that case.
DirResult<void> check_stored_pubkey(const PreparedPeerAdd& add, const std::optional<std::string>& stored_pubkey) {
  if (stored_pubkey && *stored_pubkey != add.key.pubkey_ed25519_base64)
    return fail(FederationError::conflict("key_id " + add.key.key_id + " already exists with different pubkey"));
  return {};
}

DirResult<PeerAddAction> peer_add_action(const PreparedPeerAdd& add, const std::optional<StoredPeerState>& stored) {
  if (!stored) return PeerAddAction::InsertFresh;
  // A soft-removed peer comes back with the payload's transport identity, whatever it had.
  if (stored->removed) return PeerAddAction::ReAdd;
  // Compares the optionals whole: none equals none, but none against an empty string differs and
  // ends in the conflict below.
  if (stored->transport_identity == add.row.transport_identity) return PeerAddAction::Nothing;
  return fail(FederationError::conflict("peer_metadata row for key_id " + add.key.key_id +
                                        " already exists with different transport_identity"));
}

// A soft-removed peer gets the same answer as one that never existed. Removal and updates both
// pass through here before they change anything.
DirResult<PeerMetadataRow> live_peer_or_not_found(std::string_view key_id, std::optional<PeerMetadataRow> row) {
  if (!row || row->removed_at) return fail(FederationError::peer_not_found(std::string(key_id)));
  return std::move(*row);
}

// The count is signed as read from SQL; the cast is reached only when it is above zero, so it
// cannot wrap.
DirResult<void> check_hard_remove(std::string_view key_id, std::int64_t attestation_count) {
  if (attestation_count > 0)
    return fail(FederationError::hard_remove_with_active_attestations(std::string(key_id),
                                                                       static_cast<std::uint64_t>(attestation_count)));
  return {};
}

// Changes only the row in memory; remove_locked then binds removed_at and the hash from it. If
// hashing fails the row is already stamped, but remove_locked returns before writing.
DirResult<void> soft_remove_row(PeerMetadataRow& row, Timestamp now) {
  now = now.truncated_to_micros();
  row.removed_at = now;
  row.updated_at = now;
  auto hash = peer_metadata_row_hash(row);
  if (!hash) return fail(std::move(hash.error()));
  row.dizoziz_row_hash = std::move(*hash);
  return {};
}

DirResult<void> check_field_update(std::string_view key_id, const PeerFieldUpdate& update) {
  if (auto ok = refuse_nul("key_id", key_id); !ok) return ok;
  using F = PeerFieldUpdate::Field;
  // The alias is indexed as it is: it holds at most the one limit of key texts.
  if (update.field == F::Alias && update.text) {
    // Reached only when there is a text; clearing the alias skips both the length and the NUL
    // check.
    if (auto too_long = store::key_text_too_long("alias", std::string_view(*update.text))) {
      return fail(FederationError::invalid_argument(std::move(*too_long)));
    }
  }
  if ((update.field == F::Alias || update.field == F::Notes) && update.text)
    return refuse_nul(update.field == F::Alias ? "alias" : "notes", *update.text);
  if (update.field == F::Policy && json_has_nul(update.policy))
    return fail(FederationError::invalid_argument("policy_blob must not contain U+0000"));
  return {};
}

// Expects a row that live_peer_or_not_found has passed. The hash covers the whole row though
// update_locked writes just one operator field, so the other fields must be the ones read under
// the lock.
DirResult<void> apply_field_update(PeerMetadataRow& row, const PeerFieldUpdate& update, Timestamp now) {
  using F = PeerFieldUpdate::Field;
  switch (update.field) {
    case F::Alias:
      // Assigns the optional whole, so an empty one clears the stored alias; notes work the same
      // way.
      row.alias = update.text;
      break;
    case F::Notes:
      row.notes = update.text;
      break;
    case F::Trust:
      row.trust = update.trust;
      break;
    case F::Policy:
      row.policy_blob = update.policy;
      break;
  }
  row.removed_at.reset();
  row.updated_at = now.truncated_to_micros();
  auto hash = peer_metadata_row_hash(row);
  if (!hash) return fail(std::move(hash.error()));
  row.dizoziz_row_hash = std::move(*hash);
  return {};
}

// The views for alias, notes and policy point into `update`, which must outlive their use. Only an
// alias or notes without text give nullopt; a policy gives its text even when its value is JSON
// null.
std::optional<std::string_view> field_text(const PeerFieldUpdate& update) {
  using F = PeerFieldUpdate::Field;
  switch (update.field) {
    case F::Alias:
    case F::Notes:
      if (!update.text) return std::nullopt;
      return std::string_view(*update.text);
    case F::Trust:
      return trust_class_text(update.trust);
    case F::Policy:
      break;
  }
  return std::string_view(update.policy_text);
}

}  // namespace quarn::federation
