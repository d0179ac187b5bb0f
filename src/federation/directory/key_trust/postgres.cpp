// Key trust on PostgreSQL: one pooled client per operation, each statement outside any transaction.
#include <algorithm>

#include "federation/directory/backends.hpp"
#include "federation/directory/key_trust/key_trust.hpp"
#include "federation/directory/key_trust/store.hpp"
#include "federation/directory/postgres_text.hpp"
#include "store/federation/rows.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"
#include "util/fmt.hpp"

namespace quarn::federation {
namespace {

namespace pg = store::pg;
using postgres_text::checkout;
using postgres_text::pg_failure;

constexpr const char* kGrantTrust =
    "UPDATE quarnvorn.federation_keys SET trust_type = $2, trust_relationship = $3, trust_domains = $4, "
    "trusted_by = $5, trusted_at = NOW(), expires_at = $6 WHERE key_id = $1 "
    "AND EXISTS (SELECT 1 FROM quarnvorn.federation_keys granter WHERE granter.key_id = $5)";
constexpr const char* kRevokeTrust =
    "UPDATE quarnvorn.federation_keys SET expires_at = NOW() WHERE key_id = $1 AND trusted_by IS NOT NULL "
    "AND (expires_at IS NULL OR expires_at > NOW())";
constexpr const char* kTrustColumns =
    "SELECT key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at "
    "FROM quarnvorn.federation_keys WHERE ";

// A CHECK violation is recognised by its SQLSTATE, which a localised server keeps.
constexpr std::string_view kCheckViolation = "23514";

}  // namespace

template <>
DirResult<void> PostgresFederationDirectory::grant_trust(TrustGrant grant) {
  if (auto ok = validate_key_trust_grant(grant); !ok) return ok;
  if (auto ok = require_live_granter(*this, grant.trusted_by, json::now_utc()); !ok) return ok;
  auto client = checkout(*backend_);
  if (!client) return fail(std::move(client.error()));
  const pg::PgParam domains =
      grant.trust_domains ? pg::text_array(*grant.trust_domains) : pg::null();
  const pg::PgParam expires =
      grant.expires_at ? pg::timestamptz(grant.expires_at->to_sys_micros()) : pg::null();
  auto changed = (*client)->execute(kGrantTrust, {pg::text(grant.key), pg::text(trust_type_text(grant.trust_type)),
                                                  pg::text(trust_relationship_text(grant.trust_relationship)),
                                                  domains, pg::text(grant.trusted_by), expires});
  if (!changed) {
    if (changed.error().is(kCheckViolation))
      return fail(FederationError::invalid_argument("trust column CHECK violated: " + changed.error().display));
    return fail(pg_failure("grant_trust UPDATE", changed.error()));
  }
  if (*changed == 0) return fail(missing_key_row(grant.key));
  return {};
}

template <>
DirResult<void> PostgresFederationDirectory::revoke_trust(std::string_view key, std::string_view revoked_by) {
  if (auto ok = check_revoke_arguments(*this, key, revoked_by); !ok) return ok;
  auto client = checkout(*backend_);
  if (!client) return fail(std::move(client.error()));
  auto changed = (*client)->execute(kRevokeTrust, {pg::text(key)});
  if (!changed) return fail(pg_failure("revoke_trust", changed.error()));
  if (*changed > 0) log_key_trust_revoked(key, revoked_by);
  return {};
}

DirResult<std::optional<TrustRow>> key_trust_rows::lookup_trust(pg::PostgresBackend& backend, std::string_view key) {
  auto client = checkout(backend);
  if (!client) return fail(std::move(client.error()));
  auto row = (*client)->query_opt(std::string(kTrustColumns) + "key_id = $1 AND trusted_by IS NOT NULL",
                                  {pg::text(key)});
  if (!row) return fail(pg_failure("lookup_trust", row.error()));
  if (!*row) return std::optional<TrustRow>{};
  auto out = store::fed::pg_row_to_trust_row(**row);
  if (!out) return fail(std::move(out.error()));
  return std::optional<TrustRow>(std::move(*out));
}

DirResult<std::vector<TrustRow>> key_trust_rows::list_trusted_keys(pg::PostgresBackend& backend, const TrustFilter& filter) {
  std::string sql = std::string(kTrustColumns) + "trusted_by IS NOT NULL";
  std::vector<std::string> values;
  if (!filter.include_expired) sql += " AND (expires_at IS NULL OR expires_at > NOW())";
  if (filter.trust_type) {
    values.emplace_back(trust_type_text(*filter.trust_type));
    sql += fmt::fill(" AND trust_type = ${}", values.size());
  }
  if (filter.trust_relationship) {
    values.emplace_back(trust_relationship_text(*filter.trust_relationship));
    sql += fmt::fill(" AND trust_relationship = ${}", values.size());
  }
  if (filter.domain) {
    values.push_back(*filter.domain);
    sql += fmt::fill(" AND ${} = ANY(trust_domains)", values.size());
  }
  sql += " ORDER BY trusted_at DESC, key_id COLLATE \"C\" DESC";
  std::vector<pg::PgParam> params;
  params.reserve(values.size());
  for (const std::string& v : values) params.push_back(pg::text(v));
  auto client = checkout(backend);
  if (!client) return fail(std::move(client.error()));
  auto rows = (*client)->query(sql, pg::Params(params.data(), params.size()));
  if (!rows) return fail(pg_failure("list_trusted_keys", rows.error()));
  std::vector<TrustRow> out;
  out.reserve(rows->size());
  for (const pg::PgRow& r : *rows) {
    auto row = store::fed::pg_row_to_trust_row(r);
    if (!row) return fail(std::move(row.error()));
    out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace quarn::federation
