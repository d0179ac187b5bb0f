// SQLite bodies of the key reads by identity and by identity type.
#include <algorithm>

#include "federation/directory/sqlite_text.hpp"
#include "federation/directory/backends.hpp"
#include "federation/directory/lookup/lookup.hpp"
#include "federation/directory/groups/groups.hpp"
#include "federation/directory/location_proof/location_proof.hpp"
#include "federation/directory/occurrences/admission.hpp"
#include "federation/directory/occurrences/bindings.hpp"
#include "json/time.hpp"
#include "federation/rows/key_select.hpp"
#include "store/federation/row_step.hpp"
#include "federation/rows/rows.hpp"
#include "store/federation/sqlite_columns.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::federation {
namespace {

using sqlite_text::sqlite_time;
using Session = store::SqliteSession<FederationError>;

// Both reads answer in key_id order (bytewise, the column's default collation), so the same rows
// always come back in the same order on either backend.
constexpr auto kKeysForIdentity = rows::sqlite_key_select("WHERE identity_ref = ?1 ORDER BY key_id");

// The default BINARY collation compares bytes, which is what COLLATE "C" spells out in the
// PostgreSQL statement. Giving the column another collation would make the backends list the same
// keys differently.
constexpr auto kKeysByIdentityType = rows::sqlite_key_select("WHERE identity_type = ?1 ORDER BY key_id");

// The same nine columns, in the same order, open kBindingsOfOccurrence, and one decoder reads the
// rows of both. Expired and revoked occurrences are not filtered out.
constexpr const char* kOccurrencesFor =
    "SELECT identity_key_id, occurrence_key_id, device_class, hardware_attestation, asserted_at, valid_until, "
    "dizoziz_row_hash, pubkey_x25519_base64, pubkey_ml_kem_768_base64 FROM federation_identity_occurrences "
    "WHERE identity_key_id = ?1 ORDER BY occurrence_key_id ASC";

// Every binding of an occurrence key with the effective_at of its revocation, if any; the rows are
// ordered in code (occurrences/bindings.hpp) so that instants decide and both backends agree.
constexpr const char* kBindingsOfOccurrence =
    "SELECT o.identity_key_id, o.occurrence_key_id, o.device_class, o.hardware_attestation, o.asserted_at, "
    "o.valid_until, o.dizoziz_row_hash, o.pubkey_x25519_base64, o.pubkey_ml_kem_768_base64, "
    "r.effective_at AS revoked_effective_at FROM federation_identity_occurrences o "
    "LEFT JOIN federation_identity_occurrence_revocations r ON r.identity_key_id = o.identity_key_id "
    "AND r.occurrence_key_id = o.occurrence_key_id WHERE o.occurrence_key_id = ?1 ORDER BY o.identity_key_id ASC";

// Without an ON CONFLICT clause a constraint violation surfaces as a failed step, which
// insert_failure is there to word.
constexpr const char* kInsertOccurrence =
    "INSERT INTO federation_identity_occurrences (identity_key_id, occurrence_key_id, device_class, "
    "hardware_attestation, asserted_at, valid_until, dizoziz_row_hash, pubkey_x25519_base64, "
    "pubkey_ml_kem_768_base64) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

using sqlite_text::insert_failure;

// DO NOTHING turns an already revoked pair into a count of 0 changed rows instead of an error, and
// the caller branches on that count. The conflict target covers this pair alone, so other
// constraint violations still fail.
constexpr const char* kInsertOccurrenceRevocation =
    "INSERT INTO federation_identity_occurrence_revocations (identity_key_id, occurrence_key_id, revoked_at, "
    "effective_at, reason, witness_set, dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT (identity_key_id, occurrence_key_id) DO NOTHING";

// Fetches the stored text unchanged, because the comparison has to happen in code on parsed
// instants.
constexpr const char* kStoredRevocationEffective =
    "SELECT effective_at FROM federation_identity_occurrence_revocations WHERE identity_key_id = ?1 AND "
    "occurrence_key_id = ?2";

// Nothing here checks that the new time is earlier; the caller does so first, and inside the same
// transaction. ?1 to ?7 mean the same values as in kInsertOccurrenceRevocation, so both statements
// take the same argument list.
constexpr const char* kBringRevocationForward =
    "UPDATE federation_identity_occurrence_revocations SET revoked_at = ?3, effective_at = ?4, reason = ?5, "
    "witness_set = ?6, dizoziz_row_hash = ?7 WHERE identity_key_id = ?1 AND occurrence_key_id = ?2";

constexpr const char* kOccurrenceRevocationsFor =
    "SELECT identity_key_id, occurrence_key_id, revoked_at, effective_at, reason, witness_set, dizoziz_row_hash "
    "FROM federation_identity_occurrence_revocations WHERE identity_key_id = ?1 ORDER BY occurrence_key_id ASC";

constexpr const char* kInsertLocationProof =
    "INSERT INTO federation_location_proofs (subject_key_id, cell_id, cell_resolution, asserted_at, valid_until, "
    "attestation_evidence, withdrawn_at, dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// This sorts text, which can differ from time order: "10:00:00.5Z" comes before "10:00:00Z"
// because "." (0x2E) is lower than "Z" (0x5A), although it is half a second later.
// list_location_proofs_for sorts again for that reason.
constexpr const char* kLocationProofsFor =
    "SELECT subject_key_id, cell_id, cell_resolution, asserted_at, valid_until, attestation_evidence, withdrawn_at, "
    "dizoziz_row_hash FROM federation_location_proofs WHERE subject_key_id = ?1 ORDER BY asserted_at ASC";

// A listing of the rows that `sql` selects for one key, each decoded by `decode`, worded by `op`.
template <class Decode>
auto list_for(store::SqliteBackend& backend, const char* op, std::string_view sql, Decode decode,
              std::string_view key) -> DirResult<std::vector<store::fed::sqlite_decoded_t<Decode>>> {
  // The session is held until the function returns, so the backend stays locked while all rows are
  // read and decoded. Work that needs the same backend must not be started from `decode`.
  auto s = Session::lock(backend, op);
  if (!s) return fail(std::move(s.error()));
  return s->all(store::StepNames::same(op), sql, decode, key);
}

}  // namespace

DirResult<void> lookup_rows::insert_identity_occurrence(store::SqliteBackend& backend, const IdentityOccurrence& o) {
  // Times are stored as text, so an optional time becomes an optional string, and an occurrence
  // without an end leaves it empty.
  std::optional<std::string> valid_until;
  if (o.valid_until) valid_until = sqlite_time(*o.valid_until);
  // Both strings are filled together or not at all, so a row cannot end up with one public key of
  // the pair.
  std::optional<std::string> x25519, mlkem;
  if (o.encryption_pubkeys) {
    x25519 = o.encryption_pubkeys->x25519_base64;
    mlkem = o.encryption_pubkeys->ml_kem_768_base64;
  }
  constexpr std::string_view op = "insert identity_occurrence";
  auto s = Session::lock(backend, op, &insert_failure);
  if (!s) return fail(std::move(s.error()));
  // The arguments stand in ?1 to ?9 order. The temporary made by sqlite_time for asserted_at lives
  // until the end of this full expression, which is after exec has run the statement.
  auto inserted =
      s->exec(store::StepNames::same(op), kInsertOccurrence, o.identity_key_id, o.occurrence_key_id, o.device_class,
              o.hardware_attestation, sqlite_time(o.asserted_at), valid_until, o.dizoziz_row_hash, x25519, mlkem);
  if (!inserted) return fail(std::move(inserted.error()));
  return {};
}

// A revocation of a pair already revoked replaces the stored one only when it takes effect earlier;
// otherwise the stored one stands. Either way the call succeeds, so a revocation is never lost and
// one scheduled far ahead can be brought forward. The read and the write share one IMMEDIATE
// transaction, and the instants (not the stored texts) are compared.
DirResult<void> lookup_rows::insert_identity_occurrence_revocation(store::SqliteBackend& backend,
                                                                 const IdentityOccurrenceRevocation& r) {
  constexpr std::string_view op = "insert identity_occurrence_revocation";
  // The texts are built once, before the lock is taken, and serve both the insert and the update,
  // so either path stores identical values.
  const std::string witnesses = string_list_json(r.witness_set);
  std::string revoked_at = sqlite_time(r.revoked_at);
  std::string effective_at = sqlite_time(r.effective_at);

  auto s = Session::lock(backend, op, &insert_failure);
  if (!s) return fail(std::move(s.error()));
  // An IMMEDIATE transaction takes SQLite's write lock at the start, so no other connection can
  // change the stored revocation between the read and the update. The body captures by reference,
  // which holds because it runs before this call returns. Statements inside must go through `t`.
  return s->transaction(op, [&](Session& t) -> DirResult<void> {
    auto inserted = t.exec(store::StepNames::same(op), kInsertOccurrenceRevocation, r.identity_key_id,
                           r.occurrence_key_id, revoked_at, effective_at, r.reason, witnesses, r.dizoziz_row_hash);
    if (!inserted) return fail(std::move(inserted.error()));
    // A non-zero count means that the pair had no revocation and the new one is now stored. From
    // here on the pair is known to be revoked already.
    if (*inserted != 0) return {};
    auto stored = t.one(
        store::StepNames::same(op), kStoredRevocationEffective, [](store::SqliteRow& row) { return row.text(0); },
        r.identity_key_id, r.occurrence_key_id);
    if (!stored) return fail(std::move(stored.error()));
    // The conflict above implies a stored row, and the transaction keeps it in place; should the
    // read yield none, the call ends without writing.
    if (!*stored) return {};
    // A stored text that does not parse is reported with its raw value. Treating it as earlier or
    // later would either block the new revocation or overwrite the row on a guess.
    auto stored_at = json::parse_rfc3339(**stored);
    if (!stored_at) {
      return fail(FederationError::backend("datetime parse: " + stored_at.error() + " (raw=" + **stored + ")"));
    }
    // Strictly earlier, so repeating the same revocation changes nothing. With "10:00:00Z" stored,
    // a new time of 10:00:00.5 is later and is ignored, although its text would sort first; a new
    // time of 09:59:59 goes on to the update.
    if (r.effective_at < *stored_at) {
      // The five non-key columns are replaced together, so the reason, the witnesses and the row
      // hash always belong to the same revocation as effective_at.
      auto changed = t.exec(store::StepNames::same(op), kBringRevocationForward, r.identity_key_id, r.occurrence_key_id,
                            revoked_at, effective_at, r.reason, witnesses, r.dizoziz_row_hash);
      if (!changed) return fail(std::move(changed.error()));
    }
    // Success whether or not the row changed; the caller cannot tell from the result which
    // revocation now stands.
    return {};
  });
}

DirResult<std::vector<OccurrenceBindingRow>> lookup_rows::read_bindings(store::SqliteBackend& backend, const char* op,
                                                           std::string_view occurrence_key_id) {
  // The lambda fails with store::SqliteError, the error type of the row decoders, while the
  // listing as a whole answers with the directory's own error.
  return list_for(
      backend, op, kBindingsOfOccurrence,
      [](const store::SqliteRow& row) -> Result<OccurrenceBindingRow, store::SqliteError> {
        auto o = rows::sqlite_row_to_identity_occurrence(row);
        if (!o) return fail(std::move(o.error()));
        // Index 9 is the tenth column, revoked_effective_at, right after the nine occurrence
        // columns at 0 to 8. Adding a column before it in kBindingsOfOccurrence means changing
        // this number; the PostgreSQL body looks it up by name.
        auto raw = row.opt_text(9);
        if (!raw) return fail(std::move(raw.error()));
        // Separates "no revocation" from a stored time: NULL leaves the view empty, otherwise it
        // refers to the value read through `raw`, which stays in scope until the parse is done.
        std::optional<std::string_view> text;
        if (*raw) text = **raw;
        auto revoked = store::fed::sqlite_stored_time(text);
        if (!revoked) return fail(std::move(revoked.error()));
        return OccurrenceBindingRow{std::move(*o), *revoked};
      },
      occurrence_key_id);
}

DirResult<void> lookup_rows::insert_location_proof(store::SqliteBackend& backend, const LocationProof& p) {
  // Declared outside the bound expression so that the strings outlive exec; an absent time stays
  // an empty optional.
  std::optional<std::string> valid_until, withdrawn_at;
  if (p.valid_until) valid_until = sqlite_time(*p.valid_until);
  if (p.withdrawn_at) withdrawn_at = sqlite_time(*p.withdrawn_at);
  constexpr std::string_view op = "insert location_proof";
  auto s = Session::lock(backend, op, &insert_failure);
  if (!s) return fail(std::move(s.error()));
  // The texts and the evidence are bound without a copy: they live until the statement has run.
  const std::string asserted_at = sqlite_time(p.asserted_at);
  // The resolution is widened to 64 bits, SQLite's integer width, where the PostgreSQL body sends
  // 32. A second proof for the same subject and time is not merged or replaced, as the statement
  // has no conflict clause.
  auto inserted = s->exec(store::StepNames::same(op), kInsertLocationProof, p.subject_key_id, p.cell_id,
                          static_cast<std::int64_t>(p.cell_resolution), asserted_at, valid_until,
                          p.attestation_evidence, withdrawn_at, p.dizoziz_row_hash);
  if (!inserted) return fail(std::move(inserted.error()));
  return {};
}

namespace lookup_rows {

DirResult<std::vector<KeyRecord>> lookup_keys_for_identity(store::SqliteBackend& backend,
                                                           std::string_view identity_ref) {
  return list_for(backend, "lookup_keys_for_identity", kKeysForIdentity, rows::sqlite_row_to_key_record,
                  identity_ref);
}

DirResult<std::vector<KeyRecord>> list_keys_by_identity_type(store::SqliteBackend& backend,
                                                             std::string_view identity_type) {
  return list_for(backend, "list_keys_by_identity_type", kKeysByIdentityType, rows::sqlite_row_to_key_record,
                  identity_type);
}

// Includes revocations that have yet to take effect; no clock is consulted.
DirResult<std::vector<IdentityOccurrenceRevocation>> list_identity_occurrence_revocations_for(
    store::SqliteBackend& backend, std::string_view identity_key_id) {
  return list_for(backend, "list_identity_occurrence_revocations_for", kOccurrenceRevocationsFor,
                  rows::sqlite_row_to_identity_occurrence_revocation, identity_key_id);
}

DirResult<std::vector<IdentityOccurrence>> list_identity_occurrences_for(store::SqliteBackend& backend,
                                                                         std::string_view identity_key_id) {
  return list_for(backend, "list_identity_occurrences_for", kOccurrencesFor,
                  rows::sqlite_row_to_identity_occurrence, identity_key_id);
}

DirResult<std::vector<LocationProof>> list_location_proofs_for(store::SqliteBackend& backend,
                                                               std::string_view subject_key_id) {
  // Rows arrive in text order first, with withdrawn and expired proofs among them.
  auto out = list_for(backend, "list_location_proofs_for", kLocationProofsFor, rows::sqlite_row_to_location_proof,
                      subject_key_id);
  // Instants, not stored texts, decide the order (the texts may differ in fraction width).
  if (out) {
    // Puts the proofs in ascending instant order, as the PostgreSQL statement does by itself.
    // Being stable, the sort leaves proofs with equal instants in the order of their stored texts,
    // so repeated calls agree.
    std::stable_sort(out->begin(), out->end(),
                     [](const LocationProof& a, const LocationProof& b) { return a.asserted_at < b.asserted_at; });
  }
  // A failed listing skips the sort and is returned as it is.
  return out;
}

}  // namespace lookup_rows
}  // namespace quarn::federation
