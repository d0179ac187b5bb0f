// PostgreSQL steps of the peer operations (store.hpp), in the order and with the names of
// sqlite.cpp. A read-then-write locks the rows it reads (SELECT ... FOR UPDATE) inside its
// transaction; a concurrent writer of the same peer waits and then sees the committed row.
#include "federation/directory/peers/bodies.hpp"
#include "federation/directory/peers/store.hpp"
#include "federation/rows/rows.hpp"
#include "store/federation/pg_columns.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"

namespace quarn::federation::peer_rows {
namespace {

namespace pg = store::pg;
using Session = pg::PgSession<FederationError>;
using Sql = pg::PgDialect;
using Row = pg::PgRow;

// The eighteen values are bound by position in add, in this column order. A taken key_id leaves
// the stored row as it is and counts zero rows instead of raising an error; in PostgreSQL an error
// would abort the transaction and the later steps could not run.
constexpr std::string_view kInsertKey =
    "INSERT INTO quarnvorn.federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
    "identity_type, identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "dizoziz_row_hash, roles, attestation_evidence) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, "
    "$14, $15, $16, $17, $18) ON CONFLICT (key_id) DO NOTHING";
// Locking the key row serialises every add of the same peer.
constexpr std::string_view kStoredPubkey =
    "SELECT pubkey_ed25519_base64 FROM quarnvorn.federation_keys WHERE key_id = $1 FOR UPDATE";
// There is no filter on removed_at, so a soft-removed peer is found too and add can revive it. FOR
// UPDATE locks only a row that exists: when none is found, nothing stops another transaction from
// inserting one before kInsertPeer runs.
constexpr std::string_view kPeerState =
    "SELECT transport_identity, removed_at FROM quarnvorn.federation_peer_metadata WHERE key_id = $1 FOR UPDATE";
// $3 fills both inserted_at and updated_at. If the row appeared after kPeerState found none, the
// conflict clause makes this a write of zero rows, which add takes as the sign to read the state
// again.
constexpr std::string_view kInsertPeer =
    "INSERT INTO quarnvorn.federation_peer_metadata (key_id, alias, trust, notes, policy_blob, transport_identity, "
    "removed_at, inserted_at, updated_at, dizoziz_row_hash) VALUES ($1, NULL, 'untrusted', NULL, NULL, $2, NULL, $3, "
    "$3, $4) ON CONFLICT (key_id) DO NOTHING";
// Takes the same four parameters in the same order as kInsertPeer, so add can run either text with
// one argument list. The operator fields go back to their first-insert values; nothing set before
// the removal survives.
constexpr std::string_view kReAddPeer =
    "UPDATE quarnvorn.federation_peer_metadata SET alias = NULL, trust = 'untrusted', notes = NULL, "
    "policy_blob = NULL, transport_identity = $2, removed_at = NULL, inserted_at = $3, updated_at = $3, "
    "dizoziz_row_hash = $4 WHERE key_id = $1";
// Without a row lock, for lookup only. A read that leads to a write has to use kLivePeerLocked.
constexpr std::string_view kLivePeer =
    "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, removed_at, inserted_at, updated_at, "
    "dizoziz_row_hash FROM quarnvorn.federation_peer_metadata WHERE key_id = $1 AND removed_at IS NULL";
// Must select the same column names as kLivePeer, because read_live_row decodes the rows of both.
constexpr std::string_view kLivePeerLocked =
    "SELECT key_id, alias, trust, notes, policy_blob, transport_identity, removed_at, inserted_at, updated_at, "
    "dizoziz_row_hash FROM quarnvorn.federation_peer_metadata WHERE key_id = $1 AND removed_at IS NULL FOR UPDATE";
// One row is tested against all three columns, so an attestation that names the key as both
// attesting and scrub key counts once.
constexpr std::string_view kCountAttestations =
    "SELECT COUNT(*)::BIGINT FROM quarnvorn.federation_attestations WHERE attesting_key_id = $1 "
    "OR attested_key_id = $1 OR scrub_key_id = $1";
constexpr std::string_view kDeleteKey = "DELETE FROM quarnvorn.federation_keys WHERE key_id = $1";
// $2 stamps removed_at and updated_at with the same instant. The row stays in the table, and from
// then on the removed_at IS NULL filter hides it from the live reads.
constexpr std::string_view kSoftRemove =
    "UPDATE quarnvorn.federation_peer_metadata SET removed_at = $2, updated_at = $2, dizoziz_row_hash = $3 "
    "WHERE key_id = $1";
// The locked steps' statements; the field updates by PeerFieldUpdate::Field: alias, trust, notes, policy.
constexpr PeerStatements kStatements{
    kLivePeerLocked, kCountAttestations, kDeleteKey, kSoftRemove, {
    "UPDATE quarnvorn.federation_peer_metadata SET alias = $2, updated_at = $3, dizoziz_row_hash = $4 "
    "WHERE key_id = $1",
    "UPDATE quarnvorn.federation_peer_metadata SET trust = $2, updated_at = $3, dizoziz_row_hash = $4 "
    "WHERE key_id = $1",
    "UPDATE quarnvorn.federation_peer_metadata SET notes = $2, updated_at = $3, dizoziz_row_hash = $4 "
    "WHERE key_id = $1",
    "UPDATE quarnvorn.federation_peer_metadata SET policy_blob = $2, updated_at = $3, dizoziz_row_hash = $4 "
    "WHERE key_id = $1",
    }};

// Each statement names its own step; the transaction's ends are the client's "begin tx" and
// "commit tx". The four field updates share their names ("update_peer_*": they do not name the field).
constexpr std::string_view kBegin = "begin tx";
constexpr std::string_view kCommit = "commit tx";
constexpr std::string_view kAddKey = "add_peer_record federation_keys";
constexpr std::string_view kAddConflictCheck = "add_peer_record federation_keys conflict check";
constexpr std::string_view kAddExistence = "add_peer_record peer_metadata existence";
constexpr std::string_view kAddInsert = "add_peer_record peer_metadata insert";
constexpr std::string_view kAddReAdd = "add_peer_record peer_metadata re-add";
// Filled by position: the two ends of the transaction, then the fetch, the count, the key delete
// and the soft-removal update. Swapping two of them would still compile but would put the wrong
// step in failure texts.
constexpr RemoveSteps kRemoveSteps{kBegin,
                                   kCommit,
                                   "remove_peer_record peer_metadata fetch",
                                   "remove_peer_record attestation count",
                                   "remove_peer_record federation_keys delete",
                                   "remove_peer_record peer_metadata update"};
constexpr UpdateSteps kUpdateSteps{kBegin, kCommit, "update_peer_* fetch", "update_peer_* update"};
constexpr std::string_view kLookupOp = "peer_metadata_for";

// Reads by position, so it depends on the column order of kPeerState. Of removed_at only its
// presence is kept: a null gives false, any stored time gives true. A column that fails to decode
// is an error and is not treated as null.
Result<StoredPeerState, pg::PgError> read_state(const Row& row) {
  auto transport = row.opt_text(0);
  if (!transport) return fail(std::move(transport.error()));
  auto removed = row.get<std::optional<pg::Timestamp>>(1);
  if (!removed) return fail(std::move(removed.error()));
  return StoredPeerState{std::move(*transport), removed->has_value()};
}

// Reads by column name. updated_at is decoded first because the shared row decoder takes it as an
// argument; `removed` is handed over empty, which fits both statements that feed this function, as
// they return only rows whose removed_at is null. The stored hash is filled in last, from its own
// column.
DirResult<PeerMetadataRow> read_live_row(const Row& row) {
  auto updated = store::fed::pg_fed_col_datetime(row, "updated_at");
  if (!updated) return fail(std::move(updated.error()));
  std::optional<Timestamp> removed;
  auto out = rows::pg_row_to_peer_metadata(row, removed, *updated);
  if (!out) return out;
  auto hash = store::fed::pg_fed_col_string(row, "dizoziz_row_hash");
  if (!hash) return fail(std::move(hash.error()));
  out->dizoziz_row_hash = std::move(*hash);
  return out;
}

// The policy is bound as a JSON parameter and the other three fields as text, so update_locked can
// receive one ready parameter whatever the field is.
pg::PgParam field_param(const PeerFieldUpdate& update) {
  if (update.field == PeerFieldUpdate::Field::Policy) return Sql::json(update.policy_text);
  return pg::param(field_text(update));
}

}  // namespace

// Runs in one transaction: insert the key row if absent, compare the stored public key, then write
// the metadata row. The comparison comes before any metadata write, so a key_id that fails it
// never gets its peer row touched.
DirResult<void> add(pg::PostgresBackend& backend, const PreparedPeerAdd& a) {
  const KeyRecord& k = a.key;
  const PeerMetadataRow& r = a.row;
  auto s = Session::checkout_with_retry(backend);
  if (!s) return fail(std::move(s.error()));
  return s->transaction(kBegin, kCommit, [&](Session& tx) -> DirResult<void> {
    // The empty values are, in order, the ML-DSA-65 key, valid_until, the post-quantum signature,
    // pqc_completed_at, roles and attestation_evidence. With pqc_completed_at null, a new key row
    // is one that the hybrid-pending listing selects.
    auto inserted = tx.exec(kAddKey, kInsertKey, k.key_id, k.pubkey_ed25519_base64, std::nullopt, k.algorithm,
                            k.identity_type, k.identity_ref, k.valid_from, std::nullopt, Sql::json(a.envelope_text),
                            Sql::bytes(a.content_hash), k.scrub_signature_classical, std::nullopt, k.scrub_key_id,
                            k.scrub_timestamp, std::nullopt, k.dizoziz_row_hash, std::nullopt, std::nullopt);
    if (!inserted) return fail(std::move(inserted.error()));
    // Runs whether or not the insert wrote a row. After a fresh insert it reads back the value
    // just written; after a conflict it reads the earlier one, so a single check covers both
    // cases.
    auto pubkey = tx.one(kAddConflictCheck, kStoredPubkey, [](const Row& row) { return row.text(0); }, k.key_id);
    if (!pubkey) return fail(std::move(pubkey.error()));
    if (auto ok = check_stored_pubkey(a, *pubkey); !ok) return ok;
    // A first insert that meets a row committed meanwhile reads the state again and decides anew.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // The result holds no state when the peer has no metadata row; peer_add_action receives that
      // case as well as a live or a removed row.
      auto state = tx.one(kAddExistence, kPeerState, read_state, k.key_id);
      if (!state) return fail(std::move(state.error()));
      auto action = peer_add_action(a, *state);
      if (!action) return fail(std::move(action.error()));
      if (*action == PeerAddAction::Nothing) return {};
      const bool fresh = *action == PeerAddAction::InsertFresh;
      auto written = tx.exec(fresh ? kAddInsert : kAddReAdd, fresh ? kInsertPeer : kReAddPeer, k.key_id, r.transport_identity, r.inserted_at, r.dizoziz_row_hash);
      if (!written) return fail(std::move(written.error()));
      // Zero rows means the decision was made on an outdated state. For example, attempt 0 finds
      // no row, another transaction commits one, and the insert writes 0 rows; attempt 1 then
      // reads that row under lock and may choose to re-add, do nothing or fail.
      if (*written > 0) return {};
    }
    // Reached only when both attempts wrote zero rows. Returning success here would report a peer
    // whose metadata this call never wrote.
    return fail(FederationError::backend("add_peer_record: the metadata row kept changing under the add"));
  });
}

// The decisions live in remove_locked, shared with SQLite; this function supplies the PostgreSQL
// session, statements and row reader. The fetch goes through kLivePeerLocked, so the row cannot
// change between the read and the write based on it.
DirResult<void> remove(pg::PostgresBackend& backend, std::string_view key_id, bool hard, Timestamp now) {
  auto s = Session::checkout_with_retry(backend);
  if (!s) return fail(std::move(s.error()));
  return s->transaction(kBegin, kCommit, [&](Session& tx) {
    return remove_locked<Sql>(tx, kRemoveSteps, kStatements, read_live_row, key_id, hard, now);
  });
}

// Works as remove does, through update_locked. The parameter is built here because its type
// depends on the field: see field_param.
DirResult<void> update_field(pg::PostgresBackend& backend, std::string_view key_id, const PeerFieldUpdate& update,
                             Timestamp now) {
  auto s = Session::checkout_with_retry(backend);
  if (!s) return fail(std::move(s.error()));
  return s->transaction(kBegin, kCommit, [&](Session& tx) {
    return update_locked<Sql>(tx, kUpdateSteps, kStatements, read_live_row, key_id, update, field_param(update), now);
  });
}

// A single plain SELECT, so no explicit transaction is opened. It does not wait for a writer
// holding the row lock; it returns the last committed version.
DirResult<std::optional<PeerMetadataRow>> lookup(pg::PostgresBackend& backend, std::string_view key_id) {
  auto s = Session::checkout_with_retry(backend);
  if (!s) return fail(std::move(s.error()));
  return s->one(kLookupOp, kLivePeer, read_live_row, key_id);
}

}  // namespace quarn::federation::peer_rows
