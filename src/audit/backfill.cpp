// The conversion of key-trust rows into trust grants: the expansion into scopes, and the run that
// checks each pair against the projection before it emits (the scan is the audit store's
// v020_trust_rows).
#include "audit/backfill.hpp"

#include <algorithm>

#include "audit/emission.hpp"
#include "audit/reads.hpp"
#include "audit/store.hpp"
#include "signing/local_signer.hpp"
#include "util/fmt.hpp"

namespace quarn::audit {
// fmt::fill puts its arguments into the "{}" pairs in order and leaves the other braces as text,
// so the arguments must follow the order of the keys: 1 present, 2 emitted and 3 scanned give
// {"already_present":1,"events_emitted":2,"rows_scanned":3}.
std::string backfill_report_to_json(const BackfillReport& report) {
  return fmt::fill("{\"already_present\":{},\"events_emitted\":{},\"rows_scanned\":{}}", report.already_present,
                   report.events_emitted, report.rows_scanned);
}

// An empty result makes the run emit nothing for the row. That covers a registry row without
// domains as well as any other relationship, so a registry row never widens to "*".
std::vector<std::string> backfill_scopes(const V020TrustRow& row) {
  if (row.trust_relationship == "direct") return {"*"};
  if (row.trust_relationship == "registry" && row.trust_domains) return *row.trust_domains;
  return {};
}

Result<std::vector<V020TrustRow>, AuditError> read_v020_trust_rows(const engine::BackendDispatch& backend,
                                                                   std::string_view local_pubkey) {
  return engine::with_store<Store>(backend, [&](auto& s) { return s.v020_trust_rows(local_pubkey); });
}

Result<BackfillReport, BackfillError> backfill_v020_trust_rows(const AuditStore& store,
                                                               const signing::LocalSigner& signer,
                                                               std::string_view tenant_id) {
  if (tenant_id.empty()) return fail(BackfillError::invalid_argument("tenant_id must be non-empty"));
  if (auto ok = check_tenant_id(tenant_id); !ok) return fail(BackfillError::audit(std::move(ok.error())));
  // The same text selects the rows by trusted_by and is compared with granter_key below, so both
  // sides of the check speak of one identity.
  const std::string local_pubkey = emit::granter_key_text(signer);
  if (local_pubkey.empty())
    return fail(BackfillError::invalid_argument("signer.public_key_b64() returned empty string"));

  auto rows = read_v020_trust_rows(store.backend, local_pubkey);
  if (!rows) return fail(BackfillError::audit(std::move(rows.error())));

  BackfillReport report;
  // Counts rows, not pairs: a direct row, a registry row with three domains and a row of another
  // relationship give 3 here, but four pairs to emit or skip.
  report.rows_scanned = rows->size();
  for (const V020TrustRow& row : *rows) {
    const std::string rationale = fmt::fill("v020-backfill: {}+{}", row.trust_type, row.trust_relationship);
    // The lookup runs anew for each scope, after the grants already made in this run, so a domain
    // listed twice is checked again before a second emission.
    for (const std::string& scope : backfill_scopes(row)) {
      // Any grant of the local identity for the pair counts, revoked or expired included: a rerun
      // must neither reinstate a revocation nor renew an expiry.
      auto found = lookup_trust_grants(store.backend, row.pubkey_ed25519_base64, TrustPurpose::Deferral, scope,
                                       /*include_revoked=*/true, /*include_expired=*/true);
      if (!found) return fail(BackfillError::audit(std::move(found.error())));
      // Both tests are needed: a grant by another granter, or one under a different scope, does
      // not stand for this pair and must not suppress its emission.
      const bool present = std::any_of(found->begin(), found->end(), [&](const TrustGrantRow& g) {
        return g.granter_key == local_pubkey && g.scope == scope;
      });
      if (present) {
        ++report.already_present;
        continue;
      }
      emit::GrantRequest request;
      request.tenant_id = tenant_id;
      request.grantee_key = row.pubkey_ed25519_base64;
      request.purpose = TrustPurpose::Deferral;
      request.scope = scope;
      // The row's own expiry is carried over, so the conversion does not lengthen the trust that
      // was given.
      request.expires_at = row.expires_at;
      request.rationale = rationale;
      auto receipt = emit::grant_trust(store, signer, request);
      // The counts gathered so far are dropped with the error; a rerun finds the earlier grants
      // through the lookup and counts them as already present.
      if (!receipt) return fail(BackfillError::emit(std::move(receipt.error())));
      ++report.events_emitted;
    }
  }
  return report;
}

}  // namespace quarn::audit
