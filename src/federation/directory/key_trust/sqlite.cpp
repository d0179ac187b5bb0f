// Key trust on SQLite. The grant is one UPDATE in autocommit; expiry is decided on parsed instants
// (to the microsecond) rather than by julianday, so a stored time that cannot be read is an error,
// never "expired".
#include <algorithm>
#include <chrono>

#include "federation/directory/backends.hpp"
#include "federation/directory/key_trust/key_trust.hpp"
#include "federation/directory/key_trust/store.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "store/common/time.hpp"
#include "store/federation/rows.hpp"
#include "store/sqlite/session.hpp"
#include "util/fmt.hpp"

namespace quarn::federation {
namespace {

constexpr const char* kGrantTrust =
    "UPDATE federation_keys SET trust_type = ?2, trust_relationship = ?3, trust_domains = ?4, trusted_by = ?5, "
    "trusted_at = ?6, expires_at = ?7 WHERE key_id = ?1 "
    "AND EXISTS (SELECT 1 FROM federation_keys granter WHERE granter.key_id = ?5)";
constexpr const char* kTrustState = "SELECT trusted_by, expires_at FROM federation_keys WHERE key_id = ?1";
// Compare-and-set on the expiry read just before, so a concurrent change is noticed, not overwritten.
constexpr const char* kRevokeTrust =
    "UPDATE federation_keys SET expires_at = ?2 WHERE key_id = ?1 AND trusted_by IS NOT NULL AND expires_at IS ?3";
constexpr const char* kTrustColumns =
    "SELECT key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, expires_at "
    "FROM federation_keys WHERE ";
constexpr const char* kScanV020 =
    "SELECT key_id, pubkey_ed25519_base64, trust_type, trust_relationship, trust_domains, trusted_at, expires_at "
    "FROM federation_keys WHERE trusted_by = ?1 AND trust_relationship IS NOT NULL ORDER BY trusted_at ASC, key_id ASC";

// The stored time form of key trust: RFC 3339 in UTC with "+00:00".
std::string stored_time(Timestamp t) { return store::SqliteDialect::time(t); }

FederationError failure(std::string_view step, const store::SqliteError& e) {
  return FederationError::backend(std::string(step) + ": " + e.message);
}

std::string domain_list_text(const std::vector<std::string>& domains) {
  std::string out = "[";
  for (std::size_t i = 0; i < domains.size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(out, domains[i]);
  }
  out.push_back(']');
  return out;
}

Timestamp from_utc(UtcTime t) { return Timestamp::from_sys_micros(t); }

}  // namespace

template <>
DirResult<void> SqliteFederationDirectory::grant_trust(TrustGrant grant) {
  if (auto ok = validate_key_trust_grant(grant); !ok) return ok;
  const Timestamp now = json::now_utc();
  if (auto ok = require_live_granter(*this, grant.trusted_by, now); !ok) return ok;
  std::optional<std::string> domains;
  if (grant.trust_domains) domains = domain_list_text(*grant.trust_domains);
  std::optional<std::string> expires;
  if (grant.expires_at) expires = stored_time(*grant.expires_at);
  auto lease = backend_->lock();
  if (!lease) return fail(failure("grant_trust UPDATE", lease.error()));
  auto changed = lease->execute(kGrantTrust, grant.key, trust_type_text(grant.trust_type),
                                trust_relationship_text(grant.trust_relationship), domains, grant.trusted_by,
                                stored_time(now), expires);
  if (!changed) return fail(failure("grant_trust UPDATE", changed.error()));
  if (*changed == 0) return fail(missing_key_row(grant.key));
  return {};
}

template <>
DirResult<void> SqliteFederationDirectory::revoke_trust(std::string_view key, std::string_view revoked_by) {
  if (auto ok = check_revoke_arguments(*this, key, revoked_by); !ok) return ok;
  const Timestamp now = json::now_utc();
  const std::string now_text = stored_time(now);
  auto lease = backend_->lock();
  if (!lease) return fail(failure("revoke_trust", lease.error()));
  // A row changed by another writer between the read and the update is read again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    using State = std::pair<std::optional<std::string>, std::optional<std::string>>;
    auto state = lease->query_optional(
        kTrustState,
        [](store::SqliteRow& r) -> Result<State, store::SqliteError> {
          auto by = r.opt_text(0);
          if (!by) return fail(std::move(by.error()));
          auto expires = r.opt_text(1);
          if (!expires) return fail(std::move(expires.error()));
          return State{std::move(*by), std::move(*expires)};
        },
        key);
    if (!state) return fail(failure("revoke_trust", state.error()));
    if (!*state || !(*state)->first) return {};  // no row, or never granted
    const std::optional<std::string>& expires_text = (*state)->second;
    if (expires_text) {
      auto expires = parse_stored_time(*expires_text);
      if (!expires) return fail(FederationError::backend("revoke_trust: " + expires.error()));
      if (from_utc(*expires) <= now) return {};  // already expired
    }
    auto changed = lease->execute(kRevokeTrust, key, now_text, expires_text);
    if (!changed) return fail(failure("revoke_trust", changed.error()));
    if (*changed > 0) {
      lease->unlock();
      log_key_trust_revoked(key, revoked_by);
      return {};
    }
  }
  return fail(FederationError::backend("revoke_trust: the row kept changing under the revocation"));
}

DirResult<std::optional<TrustRow>> key_trust_rows::lookup_trust(store::SqliteBackend& backend, std::string_view key) {
  auto lease = backend.lock();
  if (!lease) return fail(failure("lookup_trust", lease.error()));
  auto stmt = lease->prepare(std::string(kTrustColumns) + "key_id = ?1 AND trusted_by IS NOT NULL");
  if (!stmt) return fail(failure("lookup_trust", stmt.error()));
  if (auto b = stmt->bind(1, key); !b) return fail(failure("lookup_trust", b.error()));
  auto more = stmt->step();
  if (!more) return fail(failure("lookup_trust", more.error()));
  if (!*more) return std::optional<TrustRow>{};
  auto row = store::fed::sqlite_row_to_trust_row(*stmt);
  if (!row) return fail(failure("lookup_trust", row.error()));
  return std::optional<TrustRow>(std::move(*row));
}

DirResult<std::vector<TrustRow>> key_trust_rows::list_trusted_keys(store::SqliteBackend& backend, const TrustFilter& filter) {
  const Timestamp now = json::now_utc();
  std::string sql = std::string(kTrustColumns) + "trusted_by IS NOT NULL";
  std::vector<std::string> values;
  if (filter.trust_type) {
    values.emplace_back(trust_type_text(*filter.trust_type));
    sql += fmt::fill(" AND trust_type = ?{}", values.size());
  }
  if (filter.trust_relationship) {
    values.emplace_back(trust_relationship_text(*filter.trust_relationship));
    sql += fmt::fill(" AND trust_relationship = ?{}", values.size());
  }
  std::vector<TrustRow> out;
  {
    auto lease = backend.lock();
    if (!lease) return fail(failure("list_trusted_keys", lease.error()));
    auto stmt = lease->prepare(sql);
    if (!stmt) return fail(failure("list_trusted_keys", stmt.error()));
    for (std::size_t i = 0; i < values.size(); ++i)
      if (auto b = stmt->bind(static_cast<int>(i + 1), std::string_view(values[i])); !b)
        return fail(failure("list_trusted_keys", b.error()));
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(failure("list_trusted_keys", more.error()));
      if (!*more) break;
      auto row = store::fed::sqlite_row_to_trust_row(*stmt);
      if (!row) return fail(failure("list_trusted_keys", row.error()));
      // In force while expires_at is strictly later than now.
      if (!filter.include_expired && row->expires_at && *row->expires_at <= now) continue;
      if (filter.domain) {
        if (!row->trust_domains) continue;
        const auto& d = *row->trust_domains;
        if (std::find(d.begin(), d.end(), *filter.domain) == d.end()) continue;
      }
      out.push_back(std::move(*row));
    }
  }
  sort_trusted_keys(out);
  return out;
}

Result<std::vector<V020TrustRow>, errors::AuditError> scan_v020_trust_rows(store::SqliteBackend& backend,
                                                                   std::string trusted_by) {
  auto lease = backend.lock();
  if (!lease) return fail(errors::AuditError::backend("prepare v020 rows: " + lease.error().message));
  auto stmt = lease->prepare_fresh(kScanV020);
  if (!stmt) return fail(errors::AuditError::backend("prepare v020 rows: " + stmt.error().message));
  if (auto b = stmt->bind(1, std::string_view(trusted_by)); !b)
    return fail(errors::AuditError::backend("query v020 rows: " + b.error().message));
  std::vector<V020TrustRow> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(errors::AuditError::backend("row v020 rows: " + more.error().message));
    if (!*more) break;
    V020TrustRow row;
    std::optional<std::string> domains, expires;
    std::string trusted_at;
#define QUARN_READ(target, call)                                                            \
  {                                                                                         \
    auto v = stmt->call;                                                                    \
    if (!v) return fail(errors::AuditError::backend("row v020 rows: " + v.error().message));        \
    target = std::move(*v);                                                                 \
  }
    QUARN_READ(row.key_id, text(0));
    QUARN_READ(row.pubkey_ed25519_base64, text(1));
    QUARN_READ(row.trust_type, text(2));
    QUARN_READ(row.trust_relationship, text(3));
    QUARN_READ(domains, opt_text(4));
    QUARN_READ(trusted_at, text(5));
    QUARN_READ(expires, opt_text(6));
#undef QUARN_READ
    if (domains && !domains->empty()) {
      auto list = json::decode<std::vector<std::string>>(*domains);
      if (!list) return fail(errors::AuditError::backend("trust_domains decode: " + list.error().message()));
      row.trust_domains = std::move(*list);
    }
    auto at = parse_db_datetime(trusted_at);
    if (!at) return fail(errors::AuditError::backend(std::move(at.error())));
    row.trusted_at = from_utc(*at);
    if (expires) {
      auto until = parse_db_datetime(*expires);
      if (!until) return fail(errors::AuditError::backend(std::move(until.error())));
      row.expires_at = from_utc(*until);
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace quarn::federation
