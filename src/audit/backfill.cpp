// The conversion of key-trust rows into trust grants: the scan on each backend, the expansion into
// scopes, and the run that checks each pair against the projection before it emits.
#include "audit/backfill.hpp"

#include <algorithm>

#include "audit/emission.hpp"
#include "audit/reads.hpp"
#include "signing/local_signer.hpp"
#include "store/postgres/session.hpp"
#include "util/fmt.hpp"

namespace quarn::audit {
namespace {

namespace pg = store::pg;

constexpr const char* kPgScan =
    "SELECT key_id, pubkey_ed25519_base64, trust_type, trust_relationship, trust_domains, trusted_at, expires_at "
    "FROM quarnvorn.federation_keys WHERE trusted_by = $1 AND trust_relationship IS NOT NULL "
    "ORDER BY trusted_at ASC, key_id COLLATE \"C\" ASC";

json::Timestamp from_pg(pg::Timestamp t) { return json::Timestamp::from_sys_micros(t); }

AuditError decode(std::string_view column, const pg::PgError& e) {
  return AuditError::backend(fmt::fill("decode {}: {}", column, e.display));
}

Result<V020TrustRow, AuditError> read_pg_row(const pg::PgRow& r) {
  V020TrustRow row;
#define QUARN_READ(field, call, name)             \
  {                                               \
    auto v = r.call(name);                        \
    if (!v) return fail(decode(name, v.error())); \
    row.field = std::move(*v);                    \
  }
  QUARN_READ(key_id, text, "key_id");
  QUARN_READ(pubkey_ed25519_base64, text, "pubkey_ed25519_base64");
  QUARN_READ(trust_type, text, "trust_type");
  QUARN_READ(trust_relationship, text, "trust_relationship");
  QUARN_READ(trust_domains, get<std::optional<std::vector<std::string>>>, "trust_domains");
#undef QUARN_READ
  auto trusted_at = r.timestamp("trusted_at");
  if (!trusted_at) return fail(decode("trusted_at", trusted_at.error()));
  row.trusted_at = from_pg(*trusted_at);
  auto expires_at = r.opt_timestamp("expires_at");
  if (!expires_at) return fail(decode("expires_at", expires_at.error()));
  if (*expires_at) row.expires_at = from_pg(**expires_at);
  return row;
}

Result<void, AuditError> require_pubkey(std::string_view local_pubkey) {
  if (local_pubkey.empty()) return fail(AuditError::invalid_argument("local_pubkey must be non-empty"));
  if (local_pubkey.find('\0') != std::string_view::npos)
    return fail(AuditError::invalid_argument("local_pubkey must not contain U+0000"));
  return {};
}

}  // namespace

namespace rows {

Result<std::vector<V020TrustRow>, AuditError> read_v020_trust_rows(store::SqliteBackend& backend,
                                                                   std::string_view local_pubkey) {
  if (auto ok = require_pubkey(local_pubkey); !ok) return fail(std::move(ok.error()));
  auto rows = federation::scan_v020_trust_rows(backend, std::string(local_pubkey));
  if (!rows) return fail(std::move(rows.error()));
  // The stored texts may mix forms (offsets, SQLite's own "date time"), so text order is not time
  // order: order by the instants, then by key id, as PostgreSQL does.
  std::stable_sort(rows->begin(), rows->end(), [](const V020TrustRow& a, const V020TrustRow& b) {
    if (a.trusted_at != b.trusted_at) return a.trusted_at < b.trusted_at;
    return a.key_id < b.key_id;
  });
  return std::move(*rows);
}

Result<std::vector<V020TrustRow>, AuditError> read_v020_trust_rows(pg::PostgresBackend& backend,
                                                                   std::string_view local_pubkey) {
  if (auto ok = require_pubkey(local_pubkey); !ok) return fail(std::move(ok.error()));
  auto session = pg::PgSession<AuditError>::checkout(backend);
  if (!session) return fail(std::move(session.error()));
  return session->all("read_v020_trust_rows", kPgScan, read_pg_row, local_pubkey);
}

}  // namespace rows

std::string backfill_report_to_json(const BackfillReport& report) {
  return fmt::fill("{\"already_present\":{},\"events_emitted\":{},\"rows_scanned\":{}}", report.already_present,
                   report.events_emitted, report.rows_scanned);
}

std::vector<std::string> backfill_scopes(const V020TrustRow& row) {
  if (row.trust_relationship == "direct") return {"*"};
  if (row.trust_relationship == "registry" && row.trust_domains) return *row.trust_domains;
  return {};
}

Result<std::vector<V020TrustRow>, AuditError> read_v020_trust_rows(const engine::BackendDispatch& backend,
                                                                   std::string_view local_pubkey) {
  return engine::with_dialect(backend, [&](auto, auto& b) { return rows::read_v020_trust_rows(b, local_pubkey); });
}

Result<BackfillReport, BackfillError> backfill_v020_trust_rows(const AuditStore& store,
                                                               const signing::LocalSigner& signer,
                                                               std::string_view tenant_id) {
  if (tenant_id.empty()) return fail(BackfillError::invalid_argument("tenant_id must be non-empty"));
  if (auto ok = check_tenant_id(tenant_id); !ok) return fail(BackfillError::audit(std::move(ok.error())));
  const std::string local_pubkey = emit::granter_key_text(signer);
  if (local_pubkey.empty())
    return fail(BackfillError::invalid_argument("signer.public_key_b64() returned empty string"));

  auto rows = read_v020_trust_rows(store.backend, local_pubkey);
  if (!rows) return fail(BackfillError::audit(std::move(rows.error())));

  BackfillReport report;
  report.rows_scanned = rows->size();
  for (const V020TrustRow& row : *rows) {
    const std::string rationale = fmt::fill("v020-backfill: {}+{}", row.trust_type, row.trust_relationship);
    for (const std::string& scope : backfill_scopes(row)) {
      // Any grant of the local identity for the pair counts, revoked or expired included: a rerun
      // must neither reinstate a revocation nor renew an expiry.
      auto found = lookup_trust_grants(store.backend, row.pubkey_ed25519_base64, TrustPurpose::Deferral, scope,
                                       /*include_revoked=*/true, /*include_expired=*/true);
      if (!found) return fail(BackfillError::audit(std::move(found.error())));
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
      request.expires_at = row.expires_at;
      request.rationale = rationale;
      auto receipt = emit::grant_trust(store, signer, request);
      if (!receipt) return fail(BackfillError::emit(std::move(receipt.error())));
      ++report.events_emitted;
    }
  }
  return report;
}

}  // namespace quarn::audit
