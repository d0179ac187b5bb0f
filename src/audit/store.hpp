// The audit store: the tenants' hash chains in quarnvorn_audit_log (SQLite) or quarnvorn.audit_log
// (PostgreSQL), the trust-grant projection beside them and the reads of the leaves their Merkle
// logs hold for them. `Store<Dialect>` holds every operation that runs SQL of the audit's own: each
// member checks its arguments before it touches storage, then runs its body over the dialect's
// statements (bodies.hpp, instantiated in sqlite.cpp and postgres.cpp), and answers the same
// result, error kind and text on both. Callers run a member on the engine's backend through
// engine::with_store<audit::Store>. The Merkle log itself is its own store (merkle_store/).
//
// Errors are AuditError (audit_invalid_argument, audit_chain_integrity, audit_conflict,
// audit_trust_grant, audit_merkle, audit_backend, audit_internal) unless a member says otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/append.hpp"
#include "audit/chain.hpp"
#include "audit/proofs.hpp"
#include "audit/reads.hpp"
#include "audit/trust_grants.hpp"
#include "engine/backend.hpp"
#include "federation/directory/key_trust/key_trust.hpp"
#include "store/common/time.hpp"
#include "util/result.hpp"

namespace quarn::audit {

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // ---- the append (append.hpp) ----

  // Appends a validated entry in the chain transaction: the chain rules against the tail read under
  // the tenant's chain lock, for a trust-grant entry the key checks and the grant row, then the row
  // and, with the Merkle hook on (a.head_signer), the entry's leaf (after the leaves of earlier
  // entries left without one) and the signed head over it; all committed together or not at all.
  Result<ChainOutcome, AuditError> append_entry(const PreparedAppend& a);
  // The same transaction for an entry made for the tail: it locks the tenant's chain (BEGIN
  // IMMEDIATE on SQLite; the chain's advisory lock, then the tail row FOR UPDATE, on PostgreSQL),
  // reads the tail and only then asks `prepare` for the entry, so no other append of the tenant
  // comes between the read and the insert.
  Result<ChainOutcome, AuditError> append_for_tail(const std::string& tenant_id, const PrepareForTail& prepare);
  // The log target of the bridge notice (an append whose first entry carries a non-zero prev_hash).
  std::string_view log_target() const;

  // The tenant's tail read outside any transaction (the emission's proposal of a position): none
  // for an empty chain; the stored hash as read, whatever its length.
  Result<ChainTail, AuditError> chain_tail(std::string_view tenant_id);

  // ---- the chain's reads (chain.hpp) ----

  // One page of the query's entries, newest first (recorded_at, then entry_id, both descending).
  Result<std::vector<AuditEntry>, AuditError> list_entries(const ListQuery& q);

  // verify_chain (chain.hpp): the walk over one tenant's range, batch by batch, with its
  // arguments checked first.
  Result<ChainVerification, AuditError> verify_chain(std::string_view tenant_id, std::int64_t from_sequence,
                                                     std::optional<std::int64_t> to_sequence,
                                                     const WalkOptions& options);

  // Every tenant with entries, bytewise ascending. Failures are plain texts (chain.hpp's
  // verify_all_chains).
  Result<std::vector<std::string>, std::string> list_tenants();

  // The lineage of a trace (proofs.hpp's walk_audit_chain without the head): the first row whose
  // subject is the trace and its tenant's chain from 1 up to it; `located_tenant` is set to that
  // tenant. Failures are plain texts.
  Result<AuditChainProof, std::string> walk_lineage(std::string_view trace_id, std::string& located_tenant);

  // ---- the trust-grant projection (reads.hpp, trust_grants.hpp) ----

  Result<std::optional<TrustGrantRow>, AuditError> get_trust_grant(const Uuid16& grant_id);
  // lookup_trust_grants (reads.hpp). SQLite compares expiry with `now`, PostgreSQL with the
  // server's clock.
  Result<std::vector<TrustGrantRow>, AuditError> lookup_trust_grants(std::string_view grantee_key,
                                                                     TrustPurpose purpose, std::string_view scope,
                                                                     bool include_revoked, bool include_expired,
                                                                     UtcTime now = utc_now());
  // list_trust_grants and its JSON array (trust_grants.hpp), `now` as for the lookup.
  Result<std::vector<TrustGrantRow>, AuditError> list_trust_grants(const TrustGrantFilter& filter,
                                                                   UtcTime now = utc_now());
  Result<std::string, AuditError> list_trust_grants_json(const TrustGrantFilter& filter, UtcTime now = utc_now());

  // The rows the local identity trusted in federation_keys (backfill.hpp's read_v020_trust_rows).
  Result<std::vector<federation::V020TrustRow>, AuditError> v020_trust_rows(std::string_view local_pubkey);

  // ---- the leaves the Merkle log holds for entries (reads.hpp) ----

  Result<std::optional<std::int64_t>, AuditError> leaf_index_for_chain_event(std::string_view tenant_id,
                                                                             std::int64_t chain_event_id);
  Result<std::optional<std::vector<std::uint8_t>>, AuditError> leaf_canonical_bytes_for_chain_event(
      std::string_view tenant_id, std::int64_t chain_event_id);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::audit
