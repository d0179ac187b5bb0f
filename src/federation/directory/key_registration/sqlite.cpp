// SQLite bodies of the federation directory: the key rows and what key registration reads.
#include <algorithm>
#include <chrono>

#include "federation/directory/sqlite_text.hpp"
#include "federation/directory/backends.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "store/federation/row_step.hpp"
#include "store/federation/rows.hpp"

namespace quarn::federation {
namespace {

using sqlite_text::sqlite_time;
using sqlite_text::sqlite_failure;

constexpr const char* kLookupKey =
    "SELECT key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, "
    "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, dizoziz_row_hash, roles, "
    "attestation_evidence FROM federation_keys WHERE key_id = ?1";

// The insert ignores a key-id conflict so that two first writes of identical content both succeed
// and the probe settles the rest, exactly as on PostgreSQL.
constexpr const char* kInsertKey =
    "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, "
    "identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, dizoziz_row_hash, roles, "
    "attestation_evidence) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
    "ON CONFLICT (key_id) DO NOTHING";

constexpr const char* kProbeKey = "SELECT dizoziz_row_hash FROM federation_keys WHERE key_id = ?1";

constexpr const char* kRevocationsFor =
    "SELECT * FROM federation_revocations WHERE revoked_key_id = ?1 ORDER BY revocation_id DESC";

constexpr const char* kAttachKeyPqc =
    "UPDATE federation_keys SET pubkey_ml_dsa_65_base64 = ?1, scrub_signature_pqc = ?2, pqc_completed_at = ?3, "
    "dizoziz_row_hash = ?4 WHERE key_id = ?5 AND pqc_completed_at IS NULL";

constexpr const char* kPendingKeys =
    "SELECT key_id, registration_envelope, scrub_signature_classical FROM federation_keys "
    "WHERE pqc_completed_at IS NULL ORDER BY valid_from ASC, key_id ASC LIMIT ?1";

Timestamp now_utc() { return Timestamp::from_sys(std::chrono::system_clock::now()); }

}  // namespace

template <>
DirResult<void> SqliteFederationDirectory::put_public_key(KeyRecord record) {
  auto prepared = prepare_key_write(std::move(record), *evidence_policy(), now_utc());
  if (!prepared) return fail(std::move(prepared.error()));
  const KeyRecord& r = prepared->record;
  std::string envelope = json::to_text(r.registration_envelope);
  std::optional<std::string> evidence;
  if (r.attestation_evidence) evidence = json::to_text(*r.attestation_evidence);
  std::optional<std::string> roles;
  if (!r.roles.empty()) {
    json::Array items;
    for (const auto& role : r.roles) items.emplace_back(role);
    roles = json::to_text(json::Value(std::move(items)));
  }

  auto lease = backend_->lock();
  if (!lease) return fail(sqlite_failure("insert federation_keys", lease.error()));
  auto inserted = lease->execute(kInsertKey, r.key_id, r.pubkey_ed25519_base64, r.pubkey_ml_dsa_65_base64, r.algorithm,
                                 r.identity_type, r.identity_ref, sqlite_time(r.valid_from), sqlite_time(r.valid_until),
                                 envelope, std::span<const std::uint8_t>(prepared->content_hash),
                                 r.scrub_signature_classical, r.scrub_signature_pqc, r.scrub_key_id,
                                 sqlite_time(r.scrub_timestamp), sqlite_time(r.pqc_completed_at), r.dizoziz_row_hash,
                                 roles, evidence);
  if (!inserted) return fail(sqlite_failure("insert federation_keys", inserted.error()));
  if (*inserted == 1) return {};
  auto stored = lease->query_optional(kProbeKey, [](store::SqliteRow& row) { return row.text(0); }, r.key_id);
  if (!stored) return fail(sqlite_failure("conflict check", stored.error()));
  if (!*stored || **stored == r.dizoziz_row_hash) return {};
  return fail(FederationError::conflict("key_id " + r.key_id + " already exists with different content"));
}

template <>
DirResult<std::optional<KeyRecord>> SqliteFederationDirectory::lookup_public_key(std::string_view key_id) {
  if (auto ok = refuse_nul("key_id", key_id); !ok) return fail(std::move(ok.error()));
  auto lease = backend_->lock();
  if (!lease) return fail(sqlite_failure("lookup federation_keys", lease.error()));
  auto found = lease->query_optional(
      kLookupKey, [](store::SqliteRow& row) { return store::fed::sqlite_row_to_key_record(row); }, key_id);
  if (!found) return fail(sqlite_failure("lookup federation_keys", found.error()));
  return std::move(*found);
}

template <>
DirResult<std::vector<Revocation>> SqliteFederationDirectory::revocations_for(std::string_view revoked_key_id) {
  if (auto ok = refuse_nul("revoked_key_id", revoked_key_id); !ok) return fail(std::move(ok.error()));
  std::vector<Revocation> out;
  {
    auto lease = backend_->lock();
    if (!lease) return fail(sqlite_failure("revocations_for", lease.error()));
    auto stmt = lease->prepare(kRevocationsFor);
    if (!stmt) return fail(sqlite_failure("revocations_for", stmt.error()));
    if (auto b = stmt->bind_all(revoked_key_id); !b) return fail(sqlite_failure("revocations_for", b.error()));
    auto rows = store::fed::sqlite_collect_listing("revocations_for", *stmt, store::fed::sqlite_row_to_revocation);
    if (!rows) return fail(std::move(rows.error()));
    out = std::move(*rows);
  }
  // Instants, not stored texts, decide the order (the texts may carry different fraction widths).
  std::stable_sort(out.begin(), out.end(),
                   [](const Revocation& a, const Revocation& b) { return a.effective_at > b.effective_at; });
  return out;
}

template <>
DirResult<void> SqliteFederationDirectory::attach_key_pqc_signature(std::string_view key_id,
                                                                    std::string_view pubkey_ml_dsa_65_base64,
                                                                    std::string_view scrub_signature_pqc) {
  auto update = [this](const KeyRecord& row) -> DirResult<std::int64_t> {
    auto lease = backend_->lock();
    if (!lease) return fail(sqlite_failure("attach_key_pqc_signature", lease.error()));
    auto changed = lease->execute(kAttachKeyPqc, *row.pubkey_ml_dsa_65_base64, *row.scrub_signature_pqc,
                                  sqlite_time(*row.pqc_completed_at), row.dizoziz_row_hash, row.key_id);
    if (!changed) return fail(sqlite_failure("attach_key_pqc_signature", changed.error()));
    return *changed;
  };
  return attach_key_pqc(*this, key_id, pubkey_ml_dsa_65_base64, scrub_signature_pqc, now_utc(), update);
}

template <>
DirResult<std::vector<HybridPendingRow>> SqliteFederationDirectory::list_hybrid_pending_keys(std::int64_t limit) {
  // A negative limit would mean "all rows" to SQLite but is refused by PostgreSQL; both refuse it.
  if (limit < 0) return fail(FederationError::invalid_argument("limit must not be negative"));
  auto lease = backend_->lock();
  if (!lease) return fail(sqlite_failure("list_hybrid_pending_keys", lease.error()));
  auto stmt = lease->prepare(kPendingKeys);
  if (!stmt) return fail(sqlite_failure("list_hybrid_pending_keys", stmt.error()));
  if (auto b = stmt->bind_all(limit); !b) return fail(sqlite_failure("list_hybrid_pending_keys", b.error()));
  return store::fed::sqlite_collect_pending(*stmt, store::fed::PendingTable::Keys);
}

}  // namespace quarn::federation
