// PostgreSQL bodies of the federation directory: the key rows and what key registration reads.
// Same order and names as sqlite.cpp.
#include <algorithm>
#include <chrono>

#include "federation/directory/backends.hpp"
#include "json/writer.hpp"
#include "store/federation/rows.hpp"
#include "store/postgres/types.hpp"

namespace quarn::federation {
namespace {

namespace pg = store::pg;

constexpr std::string_view kLookupKey =
    "SELECT key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, "
    "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, dizoziz_row_hash, roles, "
    "attestation_evidence FROM quarnvorn.federation_keys WHERE key_id = $1";

constexpr std::string_view kInsertKey =
    "INSERT INTO quarnvorn.federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
    "identity_type, identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "dizoziz_row_hash, roles, attestation_evidence) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, "
    "$14, $15, $16, $17, $18) ON CONFLICT (key_id) DO NOTHING";

constexpr std::string_view kProbeKey = "SELECT dizoziz_row_hash FROM quarnvorn.federation_keys WHERE key_id = $1";

constexpr std::string_view kRevocationsFor =
    // The row decoder reads the uuid id as text.
    "SELECT revocation_id::text AS revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "
    "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, observed_region, dizoziz_row_hash "
    "FROM quarnvorn.federation_revocations WHERE revoked_key_id = $1 "
    "ORDER BY effective_at DESC, revocation_id DESC";

constexpr std::string_view kAttachKeyPqc =
    "UPDATE quarnvorn.federation_keys SET pubkey_ml_dsa_65_base64 = $1, scrub_signature_pqc = $2, "
    "pqc_completed_at = $3, dizoziz_row_hash = $4 WHERE key_id = $5 AND pqc_completed_at IS NULL";

constexpr std::string_view kPendingKeys =
    "SELECT key_id, registration_envelope, scrub_signature_classical FROM quarnvorn.federation_keys "
    "WHERE pqc_completed_at IS NULL ORDER BY valid_from ASC, key_id COLLATE \"C\" ASC LIMIT $1";

Timestamp now_utc() { return Timestamp::from_sys(std::chrono::system_clock::now()); }

pg::PgParam pg_time(Timestamp t) { return pg::timestamptz(t.to_sys_micros()); }
pg::PgParam pg_time(const std::optional<Timestamp>& t) { return t ? pg_time(*t) : pg::null(); }
pg::PgParam pg_text(const std::optional<std::string>& s) { return s ? pg::text(*s) : pg::null(); }

FederationError pg_failure(std::string_view step, const pg::PgError& e) {
  return FederationError::backend(std::string(step) + ": " + e.display);
}

DirResult<pg::PooledClient> checkout(pg::PostgresBackend& backend) {
  auto client = backend.checkout_with_retry();
  if (!client) return fail(FederationError::backend(client.error()));
  return std::move(*client);
}

}  // namespace

template <>
DirResult<void> PostgresFederationDirectory::put_public_key(KeyRecord record) {
  auto prepared = prepare_key_write(std::move(record), *evidence_policy(), now_utc());
  if (!prepared) return fail(std::move(prepared.error()));
  const KeyRecord& r = prepared->record;
  std::string envelope = json::to_text(r.registration_envelope);
  std::optional<std::string> evidence;
  if (r.attestation_evidence) evidence = json::to_text(*r.attestation_evidence);

  auto client = checkout(*backend_);
  if (!client) return fail(std::move(client.error()));
  const pg::PgParam params[] = {
      pg::text(r.key_id),
      pg::text(r.pubkey_ed25519_base64),
      pg_text(r.pubkey_ml_dsa_65_base64),
      pg::text(r.algorithm),
      pg::text(r.identity_type),
      pg::text(r.identity_ref),
      pg_time(r.valid_from),
      pg_time(r.valid_until),
      pg::jsonb(envelope),
      pg::bytea(prepared->content_hash),
      pg::text(r.scrub_signature_classical),
      pg_text(r.scrub_signature_pqc),
      pg::text(r.scrub_key_id),
      pg_time(r.scrub_timestamp),
      pg_time(r.pqc_completed_at),
      pg::text(r.dizoziz_row_hash),
      r.roles.empty() ? pg::null() : pg::text_array(r.roles),
      evidence ? pg::jsonb(*evidence) : pg::null(),
  };
  auto inserted = (*client)->execute(kInsertKey, params);
  if (!inserted) return fail(pg_failure("insert federation_keys", inserted.error()));
  if (*inserted == 1) return {};
  auto stored = (*client)->query_opt(kProbeKey, {pg::text(r.key_id)});
  if (!stored) return fail(pg_failure("conflict check", stored.error()));
  if (!*stored) return {};
  auto hash = (*stored)->text(0);
  if (!hash) return fail(pg_failure("conflict check", hash.error()));
  if (*hash == r.dizoziz_row_hash) return {};
  return fail(FederationError::conflict("key_id " + r.key_id + " already exists with different content"));
}

template <>
DirResult<std::optional<KeyRecord>> PostgresFederationDirectory::lookup_public_key(std::string_view key_id) {
  if (auto ok = refuse_nul("key_id", key_id); !ok) return fail(std::move(ok.error()));
  auto client = checkout(*backend_);
  if (!client) return fail(std::move(client.error()));
  auto row = (*client)->query_opt(kLookupKey, {pg::text(key_id)});
  if (!row) return fail(pg_failure("lookup federation_keys", row.error()));
  if (!*row) return std::optional<KeyRecord>();
  auto record = store::fed::pg_row_to_key_record(**row);
  if (!record) return fail(std::move(record.error()));
  return std::optional<KeyRecord>(std::move(*record));
}

template <>
DirResult<std::vector<Revocation>> PostgresFederationDirectory::revocations_for(std::string_view revoked_key_id) {
  if (auto ok = refuse_nul("revoked_key_id", revoked_key_id); !ok) return fail(std::move(ok.error()));
  auto client = checkout(*backend_);
  if (!client) return fail(std::move(client.error()));
  auto rows = (*client)->query(kRevocationsFor, {pg::text(revoked_key_id)});
  if (!rows) return fail(pg_failure("revocations_for", rows.error()));
  return store::fed::pg_rows_decode(*rows, store::fed::pg_row_to_revocation);
}

template <>
DirResult<void> PostgresFederationDirectory::attach_key_pqc_signature(std::string_view key_id,
                                                                      std::string_view pubkey_ml_dsa_65_base64,
                                                                      std::string_view scrub_signature_pqc) {
  auto update = [this](const KeyRecord& row) -> DirResult<std::int64_t> {
    auto client = checkout(*backend_);
    if (!client) return fail(std::move(client.error()));
    auto changed = (*client)->execute(kAttachKeyPqc, {pg::text(*row.pubkey_ml_dsa_65_base64),
                                                      pg::text(*row.scrub_signature_pqc),
                                                      pg_time(*row.pqc_completed_at), pg::text(row.dizoziz_row_hash),
                                                      pg::text(row.key_id)});
    if (!changed) return fail(pg_failure("attach_key_pqc_signature", changed.error()));
    return static_cast<std::int64_t>(*changed);
  };
  return attach_key_pqc(*this, key_id, pubkey_ml_dsa_65_base64, scrub_signature_pqc, now_utc(), update);
}

template <>
DirResult<std::vector<HybridPendingRow>> PostgresFederationDirectory::list_hybrid_pending_keys(std::int64_t limit) {
  if (limit < 0) return fail(FederationError::invalid_argument("limit must not be negative"));
  auto client = checkout(*backend_);
  if (!client) return fail(std::move(client.error()));
  auto rows = (*client)->query(kPendingKeys, {pg::int8(limit)});
  if (!rows) return fail(pg_failure("list_hybrid_pending_keys", rows.error()));
  return store::fed::pg_rows_to_pending(*rows, store::fed::PendingTable::Keys);
}

}  // namespace quarn::federation
