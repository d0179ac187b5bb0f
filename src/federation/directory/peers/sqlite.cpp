// SQLite steps of the peer operations (store.hpp): statements, bindings and row decoding. Every
// read-then-write runs between BEGIN IMMEDIATE and COMMIT, so it holds the database's write lock
// from its first read (another process on the same file waits rather than interleaving).
#include "federation/directory/peers/bodies.hpp"
#include "federation/directory/peers/store.hpp"
#include "federation/rows/rows.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::federation::peer_rows {
namespace {

using Session = store::SqliteSession<FederationError>;
using Sql = store::SqliteDialect;
using Row = store::SqliteRow;

// An empty optional with a text type, bound wherever the key insert has no value to store.
constexpr std::optional<std::string_view> kNull;

// The placeholders are numbered in column order, and add must bind its eighteen values in that
// order. An existing key_id is left untouched without an error, so add goes on to compare the
// stored public key.
constexpr const char* kInsertKey =
    "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, "
    "identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, dizoziz_row_hash, roles, "
    "attestation_evidence) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
    "ON CONFLICT(key_id) DO NOTHING";
constexpr const char* kStoredPubkey = "SELECT pubkey_ed25519_base64 FROM federation_keys WHERE key_id = ?1";
// Soft-removed rows are returned too. Were they filtered out, add would take a removed peer for a
// new one and its insert would hit the existing key_id.
constexpr const char* kPeerState = "SELECT transport_identity, removed_at FROM federation_peer_metadata WHERE key_id = ?1";
// Has no conflict clause, unlike the PostgreSQL text: the write lock is held since before
// kPeerState was read, so no other writer can add the row in between. ?3 fills both inserted_at
// and updated_at.
constexpr const char* kInsertPeer =
    "INSERT INTO federation_peer_metadata (key_id, alias, trust, notes, policy_blob, transport_identity, removed_at, "
    "inserted_at, updated_at, dizoziz_row_hash) VALUES (?1, NULL, 'untrusted', NULL, NULL, ?2, NULL, ?3, ?3, ?4)";
// Shares its four placeholders with kInsertPeer, so add changes only the statement text, not the
// bindings.
constexpr const char* kReAddPeer =
    "UPDATE federation_peer_metadata SET alias = NULL, trust = 'untrusted', notes = NULL, policy_blob = NULL, "
    "transport_identity = ?2, removed_at = NULL, inserted_at = ?3, updated_at = ?3, dizoziz_row_hash = ?4 "
    "WHERE key_id = ?1";
// Only a live row answers: a soft-removed one is absent to every operation but the add.
constexpr const char* kLivePeer =
    "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, removed_at, inserted_at, updated_at, "
    "dizoziz_row_hash FROM federation_peer_metadata WHERE key_id = ?1 AND removed_at IS NULL";
// The OR is evaluated per row, so an attestation naming the key in several columns adds one to the
// count.
constexpr const char* kCountAttestations =
    "SELECT COUNT(*) FROM federation_attestations WHERE attesting_key_id = ?1 OR attested_key_id = ?1 "
    "OR scrub_key_id = ?1";
constexpr const char* kDeleteKey = "DELETE FROM federation_keys WHERE key_id = ?1";
// ?2 is used twice, giving removed_at and updated_at the same time.
constexpr const char* kSoftRemove =
    "UPDATE federation_peer_metadata SET removed_at = ?2, updated_at = ?2, dizoziz_row_hash = ?3 WHERE key_id = ?1";
// The locked steps' statements; the field updates by PeerFieldUpdate::Field: alias, trust, notes, policy.
constexpr PeerStatements kStatements{
    kLivePeer, kCountAttestations, kDeleteKey, kSoftRemove, {
    "UPDATE federation_peer_metadata SET alias = ?2, updated_at = ?3, dizoziz_row_hash = ?4 WHERE key_id = ?1",
    "UPDATE federation_peer_metadata SET trust = ?2, updated_at = ?3, dizoziz_row_hash = ?4 WHERE key_id = ?1",
    "UPDATE federation_peer_metadata SET notes = ?2, updated_at = ?3, dizoziz_row_hash = ?4 WHERE key_id = ?1",
    "UPDATE federation_peer_metadata SET policy_blob = ?2, updated_at = ?3, dizoziz_row_hash = ?4 WHERE key_id = ?1",
    }};

// Here one name serves every step of an operation, begin and commit included, whereas the
// PostgreSQL side names each step.
constexpr std::string_view kAddOp = "add_peer_record sqlite";
constexpr std::string_view kRemoveOp = "remove_peer_record sqlite";
constexpr std::string_view kUpdateOp = "update_peer_* sqlite";
constexpr std::string_view kLookupOp = "peer_metadata_for query";

// Reads by position in the order of kPeerState. removed_at is taken as plain text and never
// parsed, since only whether it is set matters to the decision.
Result<StoredPeerState, store::SqliteError> read_state(Row& row) {
  auto transport = row.opt_text(0);
  if (!transport) return fail(std::move(transport.error()));
  auto removed = row.opt_text(1);
  if (!removed) return fail(std::move(removed.error()));
  return StoredPeerState{std::move(*transport), removed->has_value()};
}

// The live row as stored, its stored hash included.
DirResult<PeerMetadataRow> read_live_row(Row& row) {
  auto out = rows::sqlite_row_to_peer_metadata(row);
  if (!out) return out;
  // Position 9 is the tenth column of kLivePeer, so a change to that SELECT list has to be matched
  // here. The failure text carries the lookup's name even when a removal or a field update is
  // reading the row.
  auto hash = row.text(9);
  if (!hash) return fail(FederationError::backend(std::string(kLookupOp) + ": " + hash.error().message));
  out->dizoziz_row_hash = std::move(*hash);
  return out;
}

}  // namespace

// Same order as the PostgreSQL step: key row, public key check, metadata row. It needs no second
// attempt, because the state read inside the transaction cannot be changed by another writer
// before the write.
DirResult<void> add(store::SqliteBackend& backend, const PreparedPeerAdd& a) {
  const KeyRecord& k = a.key;
  const PeerMetadataRow& r = a.row;
  const std::string now = Sql::time(r.inserted_at);
  auto s = Session::lock(backend, kAddOp);
  if (!s) return fail(std::move(s.error()));
  return s->transaction(kAddOp, [&](Session& tx) -> DirResult<void> {
    // Times are bound as text made by Sql::time. The nulls stand for the ML-DSA-65 key,
    // valid_until, the post-quantum signature, pqc_completed_at, roles and attestation_evidence,
    // in that order.
    auto inserted = tx.exec(store::StepNames::same(kAddOp), kInsertKey, k.key_id, k.pubkey_ed25519_base64, kNull,
                            k.algorithm, k.identity_type, k.identity_ref, Sql::time(k.valid_from), kNull,
                            a.envelope_text, Sql::bytes(a.content_hash), k.scrub_signature_classical, kNull,
                            k.scrub_key_id, Sql::time(k.scrub_timestamp), kNull, k.dizoziz_row_hash, kNull, kNull);
    if (!inserted) return fail(std::move(inserted.error()));
    auto pubkey = tx.one(
        store::StepNames::same(kAddOp), kStoredPubkey, [](Row& row) { return row.opt_text(0); }, k.key_id);
    if (!pubkey) return fail(std::move(pubkey.error()));
    // Three layers are unwrapped: the statement's result, whether a row was found, and whether its
    // column is null. A missing row and a null column both reach the check as "no stored key".
    if (auto ok = check_stored_pubkey(a, *pubkey ? **pubkey : std::nullopt); !ok) return ok;
    auto state = tx.one(store::StepNames::same(kAddOp), kPeerState, read_state, k.key_id);
    if (!state) return fail(std::move(state.error()));
    auto action = peer_add_action(a, *state);
    if (!action) return fail(std::move(action.error()));
    // The peer is already as requested, so the metadata row keeps its times, operator fields and
    // hash.
    if (*action == PeerAddAction::Nothing) return {};
    const char* sql = *action == PeerAddAction::InsertFresh ? kInsertPeer : kReAddPeer;
    auto written =
        tx.exec(store::StepNames::same(kAddOp), sql, k.key_id, r.transport_identity, now, r.dizoziz_row_hash);
    // Only failure is tested, not the row count: the lock keeps the row's presence or absence as
    // read_state saw it.
    if (!written) return fail(std::move(written.error()));
    return {};
  });
}

DirResult<void> remove(store::SqliteBackend& backend, std::string_view key_id, bool hard, Timestamp now) {
  auto s = Session::lock(backend, kRemoveOp);
  if (!s) return fail(std::move(s.error()));
  // All six steps report under the same name, so a failure text names the operation but not the
  // step.
  constexpr RemoveSteps steps{kRemoveOp, kRemoveOp, kRemoveOp, kRemoveOp, kRemoveOp, kRemoveOp};
  return s->transaction(kRemoveOp, [&](Session& tx) {
    return remove_locked<Sql>(tx, steps, kStatements, read_live_row, key_id, hard, now);
  });
}

// field_text supplies the value for all four fields, the policy included; SQLite binds it as text
// where PostgreSQL needs a JSON parameter.
DirResult<void> update_field(store::SqliteBackend& backend, std::string_view key_id, const PeerFieldUpdate& update,
                             Timestamp now) {
  auto s = Session::lock(backend, kUpdateOp);
  if (!s) return fail(std::move(s.error()));
  constexpr UpdateSteps steps{kUpdateOp, kUpdateOp, kUpdateOp, kUpdateOp};
  return s->transaction(kUpdateOp, [&](Session& tx) {
    return update_locked<Sql>(tx, steps, kStatements, read_live_row, key_id, update, field_text(update), now);
  });
}

// One statement on the locked connection, with no transaction around it. An unknown key id and a
// soft-removed one give the same empty result, since kLivePeer filters the latter out.
DirResult<std::optional<PeerMetadataRow>> lookup(store::SqliteBackend& backend, std::string_view key_id) {
  auto s = Session::lock(backend, kLookupOp);
  if (!s) return fail(std::move(s.error()));
  return s->one(store::StepNames::same(kLookupOp), kLivePeer, read_live_row, key_id);
}

}  // namespace quarn::federation::peer_rows
