// Reads that serve the trust-grant log and its proofs: the current signed tree head of a tenant,
// trust-grant projection rows (by id, and the lookup by grantee, purpose and scope), the grant id of
// an audit entry, and the two leaf lookups of an inclusion proof. Each runs its member of the audit
// store (store.hpp) on the engine's backend.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/errors.hpp"
#include "audit/merkle_store/store.hpp"
#include "engine/backend.hpp"
#include "store/common/time.hpp"

namespace quarn::audit {

enum class TrustPurpose : std::uint8_t { Technical, Deferral, Contribution, Service };
std::string_view trust_purpose_word(TrustPurpose p);
std::optional<TrustPurpose> trust_purpose_from_word(std::string_view word);

// One federation_trust_grants row.
struct TrustGrantRow {
  Uuid16 grant_id{};
  std::string grantee_key;
  std::string granter_key;
  TrustPurpose purpose = TrustPurpose::Technical;
  std::string scope;
  UtcTime granted_at{};
  std::optional<UtcTime> expires_at;
  std::optional<UtcTime> revoked_at;
  std::optional<std::string> revoked_by;
  std::int64_t chain_event_id = 0;
  std::vector<std::uint8_t> chain_event_hash;
  std::string tenant_id;
};

// Refuses an empty tenant id ("tenant_id must be non-empty") and one holding U+0000
// ("tenant_id must not contain U+0000"), both audit_invalid_argument.
Result<void, AuditError> check_tenant_id(std::string_view tenant_id);

// The tenant's stored head of the largest tree size, or none. Store failures are audit_merkle
// "latest_sth: {}".
Result<std::optional<merkle::SignedTreeHead>, AuditError> current_sth(const engine::BackendDispatch& backend,
                                                                      std::string_view tenant_id);

// The projection row of one grant, or none. Failures are audit_backend.
Result<std::optional<TrustGrantRow>, AuditError> get_trust_grant(const engine::BackendDispatch& backend,
                                                                 const Uuid16& grant_id);

// Grants for (grantee, purpose, scope), a stored scope "*" matching every scope; without the flags
// only grants that are neither revoked nor expired (expires_at later than now, compared as
// instants). Newest granted_at first, then grant id ascending. Failures are audit_backend; a text
// holding U+0000 is audit_invalid_argument.
Result<std::vector<TrustGrantRow>, AuditError> lookup_trust_grants(const engine::BackendDispatch& backend,
                                                                   std::string_view grantee_key, TrustPurpose purpose,
                                                                   std::string_view scope, bool include_revoked,
                                                                   bool include_expired);

// SQLite: the grant id text of the projection row of (tenant, chain event); the client's error as is.
Result<std::optional<std::string>, store::SqliteError> grant_id_for_chain_event(store::SqliteConnection& connection,
                                                                                std::string_view tenant_id,
                                                                                std::int64_t chain_event_id);

// The leaf of an audit entry: its index and its canonical bytes (audit_backend failures).
Result<std::optional<std::int64_t>, AuditError> leaf_index_for_chain_event(const engine::BackendDispatch& backend,
                                                                           std::string_view tenant_id,
                                                                           std::int64_t chain_event_id);
Result<std::optional<std::vector<std::uint8_t>>, AuditError> leaf_canonical_bytes_for_chain_event(
    const engine::BackendDispatch& backend, std::string_view tenant_id, std::int64_t chain_event_id);

}  // namespace quarn::audit
