// SQLite steps of the peer operations (store.hpp): statements, bindings and row decoding. Every
// read-then-write runs between BEGIN IMMEDIATE and COMMIT, so it holds the database's write lock
// from its first read (another process on the same file waits rather than interleaving).
#include <chrono>

#include "federation/directory/peers/bodies.hpp"
#include "federation/directory/peers/sqlite_row.hpp"
#include "federation/directory/peers/store.hpp"
#include "json/reader.hpp"
#include "store/common/time.hpp"
#include "store/federation/internal.hpp"
#include "store/federation/sqlite_columns.hpp"
#include "store/sqlite/session.hpp"
#include "util/fmt.hpp"

namespace quarn::federation::peer_rows {
namespace {

using Session = store::SqliteSession<FederationError>;
using Sql = store::SqliteDialect;
using Row = store::SqliteRow;

constexpr std::optional<std::string_view> kNull;

constexpr const char* kInsertKey =
    "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, "
    "identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, dizoziz_row_hash, roles, "
    "attestation_evidence) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
    "ON CONFLICT(key_id) DO NOTHING";
constexpr const char* kStoredPubkey = "SELECT pubkey_ed25519_base64 FROM federation_keys WHERE key_id = ?1";
constexpr const char* kPeerState = "SELECT transport_identity, removed_at FROM federation_peer_metadata WHERE key_id = ?1";
constexpr const char* kInsertPeer =
    "INSERT INTO federation_peer_metadata (key_id, alias, trust, notes, policy_blob, transport_identity, removed_at, "
    "inserted_at, updated_at, dizoziz_row_hash) VALUES (?1, NULL, 'untrusted', NULL, NULL, ?2, NULL, ?3, ?3, ?4)";
constexpr const char* kReAddPeer =
    "UPDATE federation_peer_metadata SET alias = NULL, trust = 'untrusted', notes = NULL, policy_blob = NULL, "
    "transport_identity = ?2, removed_at = NULL, inserted_at = ?3, updated_at = ?3, dizoziz_row_hash = ?4 "
    "WHERE key_id = ?1";
constexpr std::string_view kLivePeer = kSqliteLivePeer;
constexpr const char* kCountAttestations =
    "SELECT COUNT(*) FROM federation_attestations WHERE attesting_key_id = ?1 OR attested_key_id = ?1 "
    "OR scrub_key_id = ?1";
constexpr const char* kDeleteKey = "DELETE FROM federation_keys WHERE key_id = ?1";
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

constexpr std::string_view kAddOp = "add_peer_record sqlite";
constexpr std::string_view kRemoveOp = "remove_peer_record sqlite";
constexpr std::string_view kUpdateOp = "update_peer_* sqlite";
constexpr std::string_view kLookupOp = "peer_metadata_for query";

Result<StoredPeerState, store::SqliteError> read_state(Row& row) {
  auto transport = row.opt_text(0);
  if (!transport) return fail(std::move(transport.error()));
  auto removed = row.opt_text(1);
  if (!removed) return fail(std::move(removed.error()));
  return StoredPeerState{std::move(*transport), removed->has_value()};
}

// The live row as stored, its stored hash included.
DirResult<PeerMetadataRow> read_live_row(Row& row) { return sqlite_live_peer_row(row); }

}  // namespace

// Positions of the live row's columns, in kLivePeer's order.
enum LivePeerColumn : int {
  kKeyId,
  kAlias,
  kTrust,
  kNotes,
  kPolicy,
  kTransport,
  kRemovedAt,
  kInsertedAt,
  kUpdatedAt,
  kRowHash,
};

std::optional<Timestamp> read_peer_time_form(std::string_view s) {
  // "YYYY-MM-DDTHH:MM:SS": the separators at 4, 7, 10, 13 and 16, a digit everywhere else.
  constexpr std::size_t kSeconds = 19;
  constexpr std::string_view kOffset = "+00:00";
  if (s.size() < kSeconds + kOffset.size() || !s.ends_with(kOffset)) return std::nullopt;
  const std::string_view body = s.substr(0, s.size() - kOffset.size());
  const char* p = body.data();
  if (p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':' || p[16] != ':') return std::nullopt;
  // Each digit's value; a byte that is not a digit gives a value above 9.
  auto digit = [p](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(p[i])) - unsigned{'0'}; };
  constexpr std::size_t kDigitAt[14] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  unsigned d[14];
  bool digits_only = true;
#pragma GCC unroll 14
  for (std::size_t k = 0; k < 14; ++k) {
    d[k] = digit(kDigitAt[k]);
    digits_only &= d[k] <= 9;
  }
  if (!digits_only) return std::nullopt;
  std::int64_t micros = 0;
  if (body.size() > kSeconds) {
    const std::size_t digits = body.size() - kSeconds - 1;
    if (p[kSeconds] != '.' || digits < 1 || digits > 9) return std::nullopt;
    for (std::size_t i = 0; i < digits; ++i) {
      const unsigned v = digit(kSeconds + 1 + i);
      if (v > 9) return std::nullopt;
      if (i < 6) micros = micros * 10 + v;
    }
    for (std::size_t i = digits; i < 6; ++i) micros *= 10;
  }
  const unsigned year = d[0] * 1000 + d[1] * 100 + d[2] * 10 + d[3], month = d[4] * 10 + d[5], day = d[6] * 10 + d[7];
  const unsigned hour = d[8] * 10 + d[9], minute = d[10] * 10 + d[11], second = d[12] * 10 + d[13];
  if (year < 1000 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month},
                                         std::chrono::day{day}};
  if (!date.ok()) return std::nullopt;
  const std::chrono::sys_time<std::chrono::microseconds> at =
      std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
      std::chrono::seconds{second} + std::chrono::microseconds{micros};
  return Timestamp::from_sys_micros(at);
}

DirResult<PeerMetadataRow> sqlite_live_peer_row(Row& row) {
  // A column that does not read fails the row with SQLite's message alone.
  auto column_failure = [](store::SqliteError& e) { return fail(FederationError::backend(std::move(e.message))); };
  auto opt_view = [&row](int column) -> Result<std::optional<std::string_view>, store::SqliteError> {
    if (row.is_null(column)) return std::optional<std::string_view>{};
    auto v = row.text_view(column);
    if (!v) return fail(std::move(v.error()));
    return std::optional<std::string_view>(*v);
  };
  // The texts are read in this order, so that the first unreadable column is the one reported.
  auto key_id = row.text(kKeyId);
  if (!key_id) return column_failure(key_id.error());
  auto alias = row.opt_text(kAlias);
  if (!alias) return column_failure(alias.error());
  auto trust = row.text_view(kTrust);
  if (!trust) return column_failure(trust.error());
  auto notes = row.opt_text(kNotes);
  if (!notes) return column_failure(notes.error());
  auto policy = opt_view(kPolicy);
  if (!policy) return column_failure(policy.error());
  auto transport = row.opt_text(kTransport);
  if (!transport) return column_failure(transport.error());
  auto inserted = row.text_view(kInsertedAt);
  if (!inserted) return column_failure(inserted.error());
  auto removed_text = opt_view(kRemovedAt);
  if (!removed_text) return column_failure(removed_text.error());
  // The times as the peer writes put them down are read by hand; any other text as before.
  std::optional<Timestamp> removed;
  if (*removed_text) {
    removed = read_peer_time_form(**removed_text);
    if (!removed) {
      auto t = store::fed::sqlite_stored_time(**removed_text);
      if (!t) return column_failure(t.error());
      removed = *t;
    }
  }
  auto updated_text = row.text_view(kUpdatedAt);
  if (!updated_text) return column_failure(updated_text.error());
  std::optional<Timestamp> updated = read_peer_time_form(*updated_text);
  if (!updated) {
    auto t = store::fed::sqlite_stored_time(*updated_text);
    if (!t) return column_failure(t.error());
    updated = *t;
  }
  // Then the values the texts hold: trust, policy, insertion time.
  auto trust_class = trust_class_from_text(*trust);
  if (!trust_class) return fail(store::fed::peer_trust_error(*trust));
  PeerMetadataRow out;
  if (*policy) {
    auto v = json::parse(**policy);
    if (!v) return fail(FederationError::backend("policy_blob JSON decode: " + v.error().message()));
    out.policy_blob = std::move(*v);
  }
  std::optional<Timestamp> inserted_at = read_peer_time_form(*inserted);
  if (!inserted_at) {
    auto t = quarn::parse_rfc3339(*inserted);
    if (!t) return fail(FederationError::backend(fmt::concat("inserted_at parse: ", t.error())));
    inserted_at = Timestamp::from_sys_micros(*t);
  }
  auto hash = row.text(kRowHash);
  if (!hash) return fail(FederationError::backend(std::string(kLookupOp) + ": " + hash.error().message));
  out.key_id = std::move(*key_id);
  out.alias = std::move(*alias);
  out.trust = *trust_class;
  out.notes = std::move(*notes);
  out.transport_identity = std::move(*transport);
  out.removed_at = removed;
  out.inserted_at = *inserted_at;
  out.updated_at = *updated;
  out.dizoziz_row_hash = std::move(*hash);
  return out;
}

DirResult<void> add(store::SqliteBackend& backend, const PreparedPeerAdd& a) {
  const KeyRecord& k = a.key;
  const PeerMetadataRow& r = a.row;
  const std::string now = Sql::time(r.inserted_at);
  auto s = Session::lock(backend, kAddOp);
  if (!s) return fail(std::move(s.error()));
  return s->transaction(kAddOp, [&](Session& tx) -> DirResult<void> {
    auto inserted = tx.exec(kAddOp, kInsertKey, k.key_id, k.pubkey_ed25519_base64, kNull, k.algorithm,
                            k.identity_type, k.identity_ref, Sql::time(k.valid_from), kNull, a.envelope_text,
                            Sql::bytes(a.content_hash), k.scrub_signature_classical, kNull, k.scrub_key_id,
                            Sql::time(k.scrub_timestamp), kNull, k.dizoziz_row_hash, kNull, kNull);
    if (!inserted) return fail(std::move(inserted.error()));
    auto pubkey = tx.one(kAddOp, kStoredPubkey, [](Row& row) { return row.opt_text(0); }, k.key_id);
    if (!pubkey) return fail(std::move(pubkey.error()));
    if (auto ok = check_stored_pubkey(a, *pubkey ? **pubkey : std::nullopt); !ok) return ok;
    auto state = tx.one(kAddOp, kPeerState, read_state, k.key_id);
    if (!state) return fail(std::move(state.error()));
    auto action = peer_add_action(a, *state);
    if (!action) return fail(std::move(action.error()));
    if (*action == PeerAddAction::Nothing) return {};
    const char* sql = *action == PeerAddAction::InsertFresh ? kInsertPeer : kReAddPeer;
    auto written = tx.exec(kAddOp, sql, k.key_id, r.transport_identity, now, r.dizoziz_row_hash);
    if (!written) return fail(std::move(written.error()));
    return {};
  });
}

DirResult<void> remove(store::SqliteBackend& backend, std::string_view key_id, bool hard, Timestamp now) {
  auto s = Session::lock(backend, kRemoveOp);
  if (!s) return fail(std::move(s.error()));
  return s->transaction(kRemoveOp, [&](Session& tx) {
    return remove_locked<Sql>(tx, kRemoveOp, kStatements, read_live_row, key_id, hard, now);
  });
}

DirResult<void> update_field(store::SqliteBackend& backend, std::string_view key_id, const PeerFieldUpdate& update,
                             Timestamp now) {
  auto s = Session::lock(backend, kUpdateOp);
  if (!s) return fail(std::move(s.error()));
  return s->transaction(kUpdateOp, [&](Session& tx) {
    return update_locked<Sql>(tx, kUpdateOp, kStatements, read_live_row, key_id, update, field_text(update), now);
  });
}

DirResult<std::optional<PeerMetadataRow>> lookup(store::SqliteBackend& backend, std::string_view key_id) {
  auto s = Session::lock(backend, kLookupOp);
  if (!s) return fail(std::move(s.error()));
  return s->one(kLookupOp, kLivePeer, read_live_row, key_id);
}

}  // namespace quarn::federation::peer_rows
