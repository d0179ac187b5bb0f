// Key trust on PostgreSQL: the steps of the directory's key-trust members, one pooled client per
// operation, each statement outside any transaction.
#include <algorithm>

#include "federation/directory/backends.hpp"
#include "federation/directory/key_trust/key_trust.hpp"
#include "federation/directory/key_trust/store.hpp"
#include "federation/directory/postgres_text.hpp"
#include "federation/rows/rows.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"
#include "util/fmt.hpp"

namespace quarn::federation {
namespace {

namespace pg = store::pg;
using Session = pg::PgSession<FederationError>;

// Writes, ends, reads and lists key trust held in columns of quarnvorn.federation_keys. A key
// carries trust when trusted_by is set, and the grant is in force while expires_at is null or
// later than the server's NOW(). Each operation checks out a session and runs one statement whose
// WHERE holds the conditions, so for the updates the row count tells whether anything took effect.
// The Timestamp parameters are unnamed because the server's clock decides here.
constexpr const char* kGrantTrust =
    "UPDATE quarnvorn.federation_keys SET trust_type = $2, trust_relationship = $3, trust_domains = $4, "
    "trusted_by = $5, trusted_at = NOW(), expires_at = $6 WHERE key_id = $1 "
    "AND EXISTS (SELECT 1 FROM quarnvorn.federation_keys granter WHERE granter.key_id = $5)";
// Ending a grant moves expires_at and leaves the other trust columns as they were. A grant that
// has already expired fails the last condition, so its earlier expiry is kept.
constexpr const char* kRevokeTrust =
    "UPDATE quarnvorn.federation_keys SET expires_at = NOW() WHERE key_id = $1 AND trusted_by IS NOT NULL "
    "AND (expires_at IS NULL OR expires_at > NOW())";
constexpr const char* kTrustColumns =
    "SELECT key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at "
    "FROM quarnvorn.federation_keys WHERE ";

// A CHECK violation is recognised by its SQLSTATE, which a localised server keeps.
constexpr std::string_view kCheckViolation = "23514";

// A CHECK violation is the caller's; any other failure is the backend's.
FederationError grant_failure(const pg::PgFailure& f) {
  if (f.cause.is(kCheckViolation)) {
    return FederationError::invalid_argument("trust column CHECK violated: " + f.cause.display);
  }
  return store::backend_failure<FederationError, pg::PgError>(f);
}

}  // namespace

DirResult<std::uint64_t> key_trust_rows::write_grant(pg::PostgresBackend& backend, const TrustGrant& grant,
                                                     Timestamp) {
  auto s = Session::checkout_with_retry(backend, &grant_failure);
  if (!s) return fail(std::move(s.error()));
  // An absent list is stored as NULL, distinct from an empty array; an absent expiry is also NULL
  // and means the grant does not run out.
  const pg::PgParam domains = grant.trust_domains ? pg::text_array(*grant.trust_domains) : pg::null();
  const pg::PgParam expires = grant.expires_at ? pg::timestamptz(grant.expires_at->to_sys_micros()) : pg::null();
  // The count is 0 when grant.key has no row, and also when trusted_by names none: the EXISTS test
  // looks for the granter again within the UPDATE itself.
  return s->exec("grant_trust UPDATE", kGrantTrust, grant.key, trust_type_text(grant.trust_type),
                 trust_relationship_text(grant.trust_relationship), domains, grant.trusted_by, expires);
}

DirResult<bool> key_trust_rows::end_grant(pg::PostgresBackend& backend, std::string_view key, Timestamp) {
  auto s = Session::checkout_with_retry(backend);
  if (!s) return fail(std::move(s.error()));
  auto changed = s->exec("revoke_trust", kRevokeTrust, key);
  if (!changed) return fail(std::move(changed.error()));
  // False covers a missing row, a key never granted trust and a grant already expired.
  return *changed > 0;
}

DirResult<std::optional<TrustRow>> key_trust_rows::lookup_trust(pg::PostgresBackend& backend, std::string_view key) {
  auto s = Session::checkout_with_retry(backend);
  if (!s) return fail(std::move(s.error()));
  return s->one("lookup_trust", std::string(kTrustColumns) + "key_id = $1 AND trusted_by IS NOT NULL",
                rows::pg_row_to_trust_row, key);
}

DirResult<std::vector<TrustRow>> key_trust_rows::list_trusted_keys(pg::PostgresBackend& backend,
                                                                   const TrustFilter& filter) {
  std::string sql = std::string(kTrustColumns) + "trusted_by IS NOT NULL";
  // Holds the filter values in placeholder order. Each value is pushed before its condition is
  // appended, so values.size() is its number: with only domain set it is $1, with trust_type as
  // well it is $2.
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
    // A row whose trust_domains is NULL does not match, since = ANY over NULL yields NULL.
    sql += fmt::fill(" AND ${} = ANY(trust_domains)", values.size());
  }
  sql += " ORDER BY trusted_at DESC, key_id COLLATE \"C\" DESC";
  std::vector<pg::PgParam> params;
  // The parameters are built once values has stopped growing, and values outlives the query, so a
  // parameter that refers to its string stays valid.
  params.reserve(values.size());
  for (const std::string& v : values) params.push_back(pg::text(v));
  auto s = Session::checkout_with_retry(backend);
  if (!s) return fail(std::move(s.error()));
  return s->all("list_trusted_keys", sql, rows::pg_row_to_trust_row, params);
}

}  // namespace quarn::federation
