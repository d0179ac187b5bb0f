// PostgreSQL steps of the key rows (store.hpp): the statements, their bindings and row decoding.
// Same order and names as sqlite.cpp.
#include "federation/directory/key_registration/store.hpp"
#include "federation/rows/key_select.hpp"
#include "federation/rows/rows.hpp"
#include "json/writer.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"

namespace quarn::federation::key_rows {
namespace {

namespace pg = store::pg;
using Session = pg::PgSession<FederationError>;

constexpr auto kLookupKey = rows::pg_key_select("WHERE key_id = $1");
// The key row and, beside it, whether a revocation of it is in force at $2: one round trip.
constexpr auto kKeyAtInstant = rows::join_sql(
    "SELECT k.*, EXISTS (SELECT 1 FROM quarnvorn.federation_revocations r WHERE r.revoked_key_id = k.key_id AND "
    "r.effective_at <= $2) AS revoked_at_instant FROM (SELECT ", rows::kKeyColumns,
    " FROM quarnvorn.federation_keys WHERE key_id = $1) k");

// The 18 placeholders follow the column list by position, and insert binds its values in the same
// order. On a taken key_id the statement changes no row and raises no error, which is the signal
// for the probe. ON CONFLICT (key_id) needs a unique index or constraint on that column.
constexpr std::string_view kInsertKey =
    "INSERT INTO quarnvorn.federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
    "identity_type, identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "dizoziz_row_hash, roles, attestation_evidence) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, "
    "$14, $15, $16, $17, $18) ON CONFLICT (key_id) DO NOTHING";

// The row hash is enough for a caller to tell a repeated write of the same content from a
// different record under the same id.
constexpr std::string_view kProbeKey = "SELECT dizoziz_row_hash FROM quarnvorn.federation_keys WHERE key_id = $1";

// Latest effective instant first; revocations that share an instant fall back to their id, so the
// order is the same on every read.
constexpr std::string_view kRevocationsFor =
    // The row decoder reads the uuid id as text.
    "SELECT revocation_id::text AS revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "
    "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, observed_region, dizoziz_row_hash "
    "FROM quarnvorn.federation_revocations WHERE revoked_key_id = $1 "
    "ORDER BY effective_at DESC, revocation_id DESC";

// The WHERE clause makes this a compare-and-set. Of two writers completing one pending row, the
// second finds pqc_completed_at set and changes 0 rows. $1 is both the new value and the one
// compared: a pending row that already holds key A is not changed by a call with key B.
constexpr std::string_view kAttachKeyPqc =
    "UPDATE quarnvorn.federation_keys SET pubkey_ml_dsa_65_base64 = $1, scrub_signature_pqc = $2, "
    "pqc_completed_at = $3, dizoziz_row_hash = $4 WHERE key_id = $5 AND pqc_completed_at IS NULL "
    "AND (pubkey_ml_dsa_65_base64 IS NULL OR pubkey_ml_dsa_65_base64 = $1)";

}  // namespace

// Answers either that the row went in or the hash of the row that already holds the key id. It
// does not compare that hash with the new one; the decision is left to the caller.
DirResult<InsertOutcome> insert(pg::PostgresBackend& backend, const PreparedKeyRow& row) {
  const KeyRecord& r = row.record;
  // The JSON texts are made before the checkout, so no pooled connection is held while they are
  // serialized.
  std::string envelope = json::to_text(r.registration_envelope);
  std::optional<std::string> evidence;
  if (r.attestation_evidence) evidence = json::to_text(*r.attestation_evidence);

  auto s = Session::checkout_with_retry(backend);
  if (!s) return fail(std::move(s.error()));
  // Bound by position: many of these are plain texts, so two swapped arguments would still compile
  // and land in each other's columns. Empty roles and absent evidence are stored as NULL, not as
  // an empty array or a JSON null.
  auto inserted = s->exec("insert federation_keys", kInsertKey, r.key_id, r.pubkey_ed25519_base64,
                          r.pubkey_ml_dsa_65_base64, r.algorithm, r.identity_type, r.identity_ref, r.valid_from,
                          r.valid_until, pg::jsonb(envelope), pg::bytea(row.content_hash), r.scrub_signature_classical,
                          r.scrub_signature_pqc, r.scrub_key_id, r.scrub_timestamp, r.pqc_completed_at,
                          r.dizoziz_row_hash, r.roles.empty() ? pg::null() : pg::text_array(r.roles),
                          evidence ? pg::jsonb(*evidence) : pg::null());
  if (!inserted) return fail(std::move(inserted.error()));
  if (*inserted == 1) return InsertOutcome{.inserted = true};
  // Reached when the insert changed no row. The probe runs on the same session; it finds no value
  // if the row has been removed since, and the outcome passes that on unchanged.
  auto stored = s->one("conflict check", kProbeKey, [](const pg::PgRow& probe) { return probe.text(0); }, r.key_id);
  if (!stored) return fail(std::move(stored.error()));
  return InsertOutcome{.stored_row_hash = std::move(*stored)};
}

DirResult<std::optional<KeyRecord>> lookup(pg::PostgresBackend& backend, std::string_view key_id) {
  auto s = Session::checkout_with_retry(backend);
  if (!s) return fail(std::move(s.error()));
  return s->one("lookup federation_keys", kLookupKey, rows::pg_row_to_key_record, key_id);
}

DirResult<KeyAtInstant> key_at_instant(pg::PostgresBackend& backend, std::string_view key_id, Timestamp at) {
  auto s = Session::checkout_with_retry(backend);
  if (!s) return fail(std::move(s.error()));
  // The instant is cut to microseconds, the precision of PostgreSQL timestamps, and the comparison
  // includes equality. A revocation effective at 10:00:00.000001 counts at 10:00:00.0000019, which
  // is cut to .000001, but not at 10:00:00.0000009, which is cut to .000000.
  auto row = s->one(
      "lookup federation_keys", kKeyAtInstant,
      [](const pg::PgRow& r) -> DirResult<KeyAtInstant> {
        auto key = rows::pg_row_to_key_record(r);
        if (!key) return fail(std::move(key.error()));
        // The flag is an extra column beside those of the key, so it is read by name after the
        // record has been decoded.
        auto revoked = r.get<bool>("revoked_at_instant");
        if (!revoked) return fail(FederationError::backend(revoked.error().display));
        return KeyAtInstant{std::move(*key), *revoked};
      },
      key_id, pg::PgDialect::time(at.truncated_to_micros()));
  if (!row) return fail(std::move(row.error()));
  // The revocation test hangs on the key's row, so an unknown key id yields no row at all, even if
  // revocations name it.
  if (!*row) return KeyAtInstant{};
  return std::move(**row);
}

DirResult<std::vector<Revocation>> revocations_for(pg::PostgresBackend& backend, std::string_view revoked_key_id) {
  auto s = Session::checkout_with_retry(backend);
  if (!s) return fail(std::move(s.error()));
  return s->all("revocations_for", kRevocationsFor, rows::pg_row_to_revocation, revoked_key_id);
}

// The record must already be completed: the post-quantum key, signature and completion instant are
// dereferenced without a test. A result of 0 means the guard in the statement did not match.
DirResult<std::int64_t> complete_pqc(pg::PostgresBackend& backend, const KeyRecord& row) {
  auto s = Session::checkout_with_retry(backend);
  if (!s) return fail(std::move(s.error()));
  auto changed = s->exec("attach_key_pqc_signature", kAttachKeyPqc, *row.pubkey_ml_dsa_65_base64,
                         *row.scrub_signature_pqc, *row.pqc_completed_at, row.dizoziz_row_hash, row.key_id);
  if (!changed) return fail(std::move(changed.error()));
  return static_cast<std::int64_t>(*changed);
}

}  // namespace quarn::federation::key_rows
