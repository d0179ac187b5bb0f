// SQLite steps of the key rows (store.hpp): the statements, their bindings and row decoding.
#include <algorithm>

#include "federation/directory/key_registration/store.hpp"
#include "federation/directory/revocations/store.hpp"
#include "federation/rows/key_select.hpp"
#include "federation/rows/rows.hpp"
#include "json/writer.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::federation::key_rows {
namespace {

using Session = store::SqliteSession<FederationError>;
using Sql = store::SqliteDialect;

constexpr auto kLookupKey = rows::sqlite_key_select("WHERE key_id = ?1");

// The insert ignores a key-id conflict so that two first writes of identical content both succeed
// and the probe settles the rest, exactly as on PostgreSQL.
constexpr const char* kInsertKey =
    "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, "
    "identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, dizoziz_row_hash, roles, "
    "attestation_evidence) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
    "ON CONFLICT (key_id) DO NOTHING";

// Read after an insert that changed no row. Only the hash is fetched, since comparing it is enough
// to recognise identical content.
constexpr const char* kProbeKey = "SELECT dizoziz_row_hash FROM federation_keys WHERE key_id = ?1";

// Sorts by id alone; revocations_for then orders the rows by instant in memory. Text order would
// mislead: "10:00:00.5Z" sorts before "10:00:00Z", because "." comes before "Z", though it is the
// later instant.
constexpr const char* kRevocationsFor =
    "SELECT * FROM federation_revocations WHERE revoked_key_id = ?1 ORDER BY revocation_id DESC";

// ?1 is bound once and used twice, as the new key and as the one a pending row may already hold. A
// row completed in the meantime, or holding another key, is left alone and the count is 0.
constexpr const char* kAttachKeyPqc =
    "UPDATE federation_keys SET pubkey_ml_dsa_65_base64 = ?1, scrub_signature_pqc = ?2, pqc_completed_at = ?3, "
    "dizoziz_row_hash = ?4 WHERE key_id = ?5 AND pqc_completed_at IS NULL "
    "AND (pubkey_ml_dsa_65_base64 IS NULL OR pubkey_ml_dsa_65_base64 = ?1)";

}  // namespace

DirResult<InsertOutcome> insert(store::SqliteBackend& backend, const PreparedKeyRow& row) {
  const KeyRecord& r = row.record;
  std::string envelope = json::to_text(r.registration_envelope);
  std::optional<std::string> evidence;
  if (r.attestation_evidence) evidence = json::to_text(*r.attestation_evidence);
  // SQLite has no array type, so roles are kept as one JSON text, for example ["a","b"]. An empty
  // list stays unset and is stored as NULL, as on PostgreSQL.
  std::optional<std::string> roles;
  if (!r.roles.empty()) {
    json::Array items;
    for (const auto& role : r.roles) items.emplace_back(role);
    roles = json::to_text(json::Value(std::move(items)));
  }

  // Taken after the JSON texts are built, and kept for both the insert and the probe that may
  // follow it.
  auto s = Session::lock(backend, "insert federation_keys");
  if (!s) return fail(std::move(s.error()));
  // Arguments follow ?1 to ?18 by position. Instants and the content hash go through the dialect's
  // converters, so a new time or byte column should be bound the same way.
  auto inserted =
      s->exec(store::StepNames::same("insert federation_keys"), kInsertKey, r.key_id, r.pubkey_ed25519_base64,
              r.pubkey_ml_dsa_65_base64, r.algorithm, r.identity_type, r.identity_ref, Sql::time(r.valid_from),
              Sql::time(r.valid_until), envelope, Sql::bytes(row.content_hash), r.scrub_signature_classical,
              r.scrub_signature_pqc, r.scrub_key_id, Sql::time(r.scrub_timestamp), Sql::time(r.pqc_completed_at),
              r.dizoziz_row_hash, roles, evidence);
  if (!inserted) return fail(std::move(inserted.error()));
  if (*inserted == 1) return InsertOutcome{.inserted = true};
  // The key id was taken, so the stored row's hash is handed back for the caller to compare with
  // its own.
  auto stored = s->one(
      store::StepNames::same("conflict check"), kProbeKey, [](store::SqliteRow& probe) { return probe.text(0); },
      r.key_id);
  if (!stored) return fail(std::move(stored.error()));
  return InsertOutcome{.stored_row_hash = std::move(*stored)};
}

DirResult<std::optional<KeyRecord>> lookup(store::SqliteBackend& backend, std::string_view key_id) {
  auto s = Session::lock(backend, "lookup federation_keys");
  if (!s) return fail(std::move(s.error()));
  return s->one(store::StepNames::same("lookup federation_keys"), kLookupKey, rows::sqlite_row_to_key_record, key_id);
}

// The key's read, then the revocation probe of the revocation feature.
DirResult<KeyAtInstant> key_at_instant(store::SqliteBackend& backend, std::string_view key_id, Timestamp at) {
  // Two reads, where PostgreSQL uses one statement. The session inside lookup ends when it
  // returns, so a revocation stored between the two reads can already count.
  auto key = lookup(backend, key_id);
  if (!key) return fail(std::move(key.error()));
  KeyAtInstant out{std::move(*key), false};
  // An unknown key is answered without probing for revocations, and with revoked false; callers
  // must look at the key before the flag.
  if (!out.key) return out;
  auto revoked = revocation_rows::key_revoked_at(backend, key_id, at);
  if (!revoked) return fail(std::move(revoked.error()));
  out.revoked = *revoked;
  return out;
}

DirResult<std::vector<Revocation>> revocations_for(store::SqliteBackend& backend, std::string_view revoked_key_id) {
  std::vector<Revocation> out;
  {
    // The inner block ends the session before the sort, so the database is not held while rows are
    // ordered in memory.
    auto s = Session::lock(backend, "revocations_for");
    if (!s) return fail(std::move(s.error()));
    auto rows = s->all(store::StepNames::same("revocations_for"), kRevocationsFor, rows::sqlite_row_to_revocation,
                       revoked_key_id);
    if (!rows) return fail(std::move(rows.error()));
    out = std::move(*rows);
  }
  // Instants, not stored texts, decide the order (the texts may carry different fraction widths).
  std::stable_sort(out.begin(), out.end(),
                   [](const Revocation& a, const Revocation& b) { return a.effective_at > b.effective_at; });
  // The stable sort keeps the statement's descending ids among equal instants, matching
  // PostgreSQL's order. Ids 1, 2 and 3 effective at 10:00, 12:00 and 10:00 are read as 3, 2, 1 and
  // returned as 2, 3, 1.
  return out;
}

// Expects a record already completed, as completed_key_record makes it: three optional members are
// dereferenced untested. Answers the number of rows changed, where 0 tells the caller that the
// guard did not match.
DirResult<std::int64_t> complete_pqc(store::SqliteBackend& backend, const KeyRecord& row) {
  auto s = Session::lock(backend, "attach_key_pqc_signature");
  if (!s) return fail(std::move(s.error()));
  return s->exec(store::StepNames::same("attach_key_pqc_signature"), kAttachKeyPqc, *row.pubkey_ml_dsa_65_base64,
                 *row.scrub_signature_pqc, Sql::time(*row.pqc_completed_at), row.dizoziz_row_hash, row.key_id);
}

}  // namespace quarn::federation::key_rows
