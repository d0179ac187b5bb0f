// The trust-grant reads on PostgreSQL: one pooled client per call, checked out once (a session).
#include "audit/reads.hpp"
#include "audit/trust_grants.hpp"

#include "store/postgres/session.hpp"
#include "util/fmt.hpp"

namespace quarn::audit::rows {
namespace {

namespace pg = store::pg;

// The trailing space lets a WHERE or ORDER BY be appended directly. read_row fetches these columns
// by name, so a column dropped or renamed here makes decoding fail.
constexpr const char* kGrantColumns =
    "SELECT grant_id, grantee_key, granter_key, purpose, scope, granted_at, expires_at, revoked_at, revoked_by, "
    "chain_event_id, chain_event_hash, tenant_id FROM quarnvorn.federation_trust_grants ";
constexpr const char* kGetGrant = "WHERE grant_id = $1";
// The parentheses matter because further AND conditions are appended: AND binds tighter than OR,
// so without them a stored scope of '*' would match for any grantee and any purpose.
constexpr const char* kLookup = "WHERE grantee_key = $1 AND purpose = $2 AND (scope = $3 OR scope = '*')";
constexpr const char* kLookupLive = " AND revoked_at IS NULL";
// A null expires_at means the grant does not expire. The comparison is strict, so a grant expiring
// exactly at NOW() already counts as expired.
constexpr const char* kLookupUnexpired = " AND (expires_at IS NULL OR expires_at > NOW())";
// The grant id breaks ties between equal granted_at values, which keeps the order the same from
// one call to the next.
constexpr const char* kLookupOrder = " ORDER BY granted_at DESC, grant_id";
constexpr const char* kLeafIndex =
    "SELECT leaf_index FROM quarnvorn.merkle_leaves WHERE tenant_id = $1 AND chain_event_id = $2";
constexpr const char* kLeafBytes =
    "SELECT canonical_bytes FROM quarnvorn.merkle_leaves WHERE tenant_id = $1 AND chain_event_id = $2";

// Wraps a client error as a backend error that names the column, so a failed row tells which field
// could not be read.
AuditError decode(std::string_view column, const pg::PgError& e) {
  return AuditError::backend(fmt::fill("decode {}: {}", column, e.display));
}

// pg_row_to_trust_grant_row.
Result<TrustGrantRow, AuditError> read_row(const pg::PgRow& r) {
  // Decodes one row of kGrantColumns, shared by the single, lookup and list reads. Columns are
  // taken in a fixed order and the first failure returns, so a row with several faults reports the
  // earliest one.
  TrustGrantRow row;
  auto id = r.get<pg::Uuid>("grant_id");
  if (!id) return fail(decode("grant_id", id.error()));
  row.grant_id = id->bytes;
// The braces give each use its own v, and the return inside leaves read_row itself. The column
// name serves both the lookup and the error text, so it must match the select list.
#define QUARN_READ(field, call, name)             \
  {                                               \
    auto v = r.call(name);                        \
    if (!v) return fail(decode(name, v.error())); \
    row.field = std::move(*v);                    \
  }
  QUARN_READ(grantee_key, text, "grantee_key");
  QUARN_READ(granter_key, text, "granter_key");
  // The column holds a word while the row holds an enum, so the text waits here and is converted
  // after the other columns are read.
  std::string purpose;
  {
    auto v = r.text("purpose");
    if (!v) return fail(decode("purpose", v.error()));
    purpose = std::move(*v);
  }
  QUARN_READ(scope, text, "scope");
  QUARN_READ(granted_at, timestamp, "granted_at");
  QUARN_READ(expires_at, opt_timestamp, "expires_at");
  QUARN_READ(revoked_at, opt_timestamp, "revoked_at");
  QUARN_READ(revoked_by, opt_text, "revoked_by");
  QUARN_READ(chain_event_id, i64, "chain_event_id");
  QUARN_READ(chain_event_hash, bytes, "chain_event_hash");
  QUARN_READ(tenant_id, text, "tenant_id");
#undef QUARN_READ
  // A word outside the four known ones fails the row instead of falling back to the enum's
  // default. Because this comes last, a decode failure in another column is reported first.
  auto p = trust_purpose_from_word(purpose);
  if (!p) return fail(AuditError::backend("unknown purpose: " + purpose));
  row.purpose = *p;
  return row;
}

using Session = pg::PgSession<AuditError>;

}  // namespace

Result<std::optional<TrustGrantRow>, AuditError> get_trust_grant(pg::PostgresBackend& b, const Uuid16& grant_id) {
  auto session = Session::checkout(b);
  if (!session) return fail(std::move(session.error()));
  // The raw 16 bytes are wrapped in pg::Uuid so that the bind is typed as a uuid, the same type
  // read_row decodes.
  pg::Uuid id;
  id.bytes = grant_id;
  return session->one("get_trust_grant", std::string(kGrantColumns) + kGetGrant, read_row, id);
}

Result<std::vector<TrustGrantRow>, AuditError> lookup_trust_grants(pg::PostgresBackend& b, std::string_view grantee_key,
                                                                   TrustPurpose purpose, std::string_view scope,
                                                                   bool include_revoked, bool include_expired) {
  // The text grows by optional parts, and neither takes a parameter, so $1 to $3 keep their
  // meaning whichever flags are set. With both flags false the query has both the revocation and
  // the expiry condition before the ORDER BY.
  std::string sql = std::string(kGrantColumns) + kLookup;
  if (!include_revoked) sql += kLookupLive;
  if (!include_expired) sql += kLookupUnexpired;
  sql += kLookupOrder;
  auto session = Session::checkout(b);
  if (!session) return fail(std::move(session.error()));
  return session->all("lookup_trust_grant", sql, read_row, grantee_key, trust_purpose_word(purpose), scope);
}

Result<std::vector<TrustGrantRow>, AuditError> list_trust_grants(pg::PostgresBackend& b,
                                                                 const TrustGrantFilter& filter) {
  std::vector<std::string> conditions;
  std::vector<std::string> values;
  // The value is pushed before the condition is numbered, so values.size() is already its 1-based
  // placeholder. With just granter_key and purpose set, the conditions become "granter_key = $1"
  // and "purpose = $2".
  const auto bound = [&](std::string_view condition, std::string value) {
    values.push_back(std::move(value));
    conditions.push_back(fmt::fill(condition, values.size()));
  };
  if (filter.grantee_key) bound("grantee_key = ${}", *filter.grantee_key);
  if (filter.granter_key) bound("granter_key = ${}", *filter.granter_key);
  if (filter.purpose) bound("purpose = ${}", std::string(trust_purpose_word(*filter.purpose)));
  // A literal prefix: its own "%", "_" and "\" are escaped.
  if (filter.scope_prefix) bound("scope LIKE ${} ESCAPE '\\'", like_prefix_pattern(*filter.scope_prefix));
  // These two conditions carry no value and so bypass bound; going through it would add a
  // parameter that no placeholder refers to.
  if (!filter.include_revoked) conditions.emplace_back("revoked_at IS NULL");
  if (!filter.include_expired) conditions.emplace_back("(expires_at IS NULL OR expires_at > NOW())");
  std::string sql = std::string(kGrantColumns);
  // The first condition gets "WHERE " and later ones " AND ". With no conditions the loop adds
  // nothing and the query lists the whole table in the usual order.
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : "WHERE ") + conditions[i];
  sql += kLookupOrder;
  std::vector<pg::PgParam> params;
  params.reserve(values.size());
  // Parameters are built in the order of values, which is the order of the placeholders. This
  // waits until values is complete, since a later push_back could move the strings.
  for (const std::string& v : values) params.push_back(pg::text(v));
  auto session = Session::checkout(b);
  if (!session) return fail(std::move(session.error()));
  return session->all("list_trust_grants", sql, read_row, params);
}

Result<std::string, AuditError> list_trust_grants_json(pg::PostgresBackend& b, const TrustGrantFilter& filter) {
  // The rows are fetched in full before serialization starts, so a failure returns the error alone
  // and no partial JSON.
  auto rows = list_trust_grants(b, filter);
  if (!rows) return fail(std::move(rows.error()));
  return serialize_trust_grant_rows(*rows);
}

Result<std::optional<std::int64_t>, AuditError> leaf_index_for_chain_event(pg::PostgresBackend& b,
                                                                           std::string_view tenant_id,
                                                                           std::int64_t chain_event_id) {
  auto session = Session::checkout(b);
  if (!session) return fail(std::move(session.error()));
  // A missing leaf comes back as an empty optional, not an error. The index stays signed as
  // stored; the inclusion proof rejects a negative one before converting it.
  return session->one("inclusion_proof leaf_index lookup", kLeafIndex,
                      [](const pg::PgRow& r) -> Result<std::int64_t, AuditError> {
                        auto v = r.i64("leaf_index");
                        if (!v) return fail(AuditError::backend("decode leaf_index: " + v.error().display));
                        return *v;
                      },
                      tenant_id, chain_event_id);
}

Result<std::optional<std::vector<std::uint8_t>>, AuditError> leaf_canonical_bytes_for_chain_event(
    pg::PostgresBackend& b, std::string_view tenant_id, std::int64_t chain_event_id) {
  auto session = Session::checkout(b);
  if (!session) return fail(std::move(session.error()));
  // Keyed by the same tenant and chain event as the index lookup, but run as a separate statement
  // on its own session, so a caller needing both has to handle a missing row for each.
  return session->one("leaf_canonical_bytes", kLeafBytes,
                      [](const pg::PgRow& r) -> Result<std::vector<std::uint8_t>, AuditError> {
                        auto v = r.bytes("canonical_bytes");
                        if (!v) return fail(AuditError::backend("decode canonical_bytes: " + v.error().display));
                        return std::move(*v);
                      },
                      tenant_id, chain_event_id);
}

}  // namespace quarn::audit::rows
