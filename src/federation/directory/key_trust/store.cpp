// The key-trust members of the directory, one body for both dialects: the arguments are checked
// (text storage cannot hold is refused), then the dialect's step runs.
#include "federation/directory/backends.hpp"
#include "federation/directory/key_trust/key_trust.hpp"
#include "federation/directory/key_trust/store.hpp"

namespace quarn::federation {

// The live-granter check and the write share one reading of the clock, so on SQLite the grant is
// stamped with the very instant at which its granter was judged. The checks come first, and a
// refused grant leaves the table untouched.
template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::grant_trust(TrustGrant grant) {
  if (auto ok = validate_key_trust_grant(grant); !ok) return ok;
  const Timestamp now = json::now_utc();
  if (auto ok = require_live_granter(*this, grant.trusted_by, now); !ok) return ok;
  auto changed = key_trust_rows::write_grant(*backend_, grant, now);
  if (!changed) return fail(std::move(changed.error()));
  // The step reports a missing row as a count of 0, not as an error. Without this line a grant on
  // an unknown key would look like a success.
  if (*changed == 0) return fail(missing_key_row(grant.key));
  return {};
}

// Revoking is repeatable: a key with no grant in force still gives success, and what sets that
// case apart is the missing log entry.
template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::revoke_trust(std::string_view key, std::string_view revoked_by) {
  if (auto ok = check_revoke_arguments(*this, key, revoked_by); !ok) return ok;
  auto ended = key_trust_rows::end_grant(*backend_, key, json::now_utc());
  if (!ended) return fail(std::move(ended.error()));
  if (*ended) log_key_trust_revoked(key, revoked_by);
  return {};
}

template <class Dialect>
DirResult<std::optional<TrustRow>> DialectDirectory<Dialect>::lookup_trust(std::string_view key) {
  if (auto ok = refuse_nul("key", key); !ok) return fail(std::move(ok.error()));
  return key_trust_rows::lookup_trust(*backend_, key);
}

template <class Dialect>
DirResult<std::vector<TrustRow>> DialectDirectory<Dialect>::list_trusted_keys(TrustFilter filter) {
  // An unset domain has no text to check and goes to the step as it is.
  if (filter.domain)
    if (auto ok = refuse_nul("domain", *filter.domain); !ok) return fail(std::move(ok.error()));
  return key_trust_rows::list_trusted_keys(*backend_, filter);
}

// These members have one body for both dialects; instantiate it for each.
template DirResult<void> DialectDirectory<SqliteDialect>::grant_trust(TrustGrant);
// A member added here needs its own pair of lines. Its body is visible in this source file alone,
// so a use elsewhere would otherwise fail to link.
template DirResult<void> DialectDirectory<PostgresDialect>::grant_trust(TrustGrant);
template DirResult<void> DialectDirectory<SqliteDialect>::revoke_trust(std::string_view, std::string_view);
template DirResult<void> DialectDirectory<PostgresDialect>::revoke_trust(std::string_view, std::string_view);
template DirResult<std::optional<TrustRow>> DialectDirectory<SqliteDialect>::lookup_trust(std::string_view);
template DirResult<std::optional<TrustRow>> DialectDirectory<PostgresDialect>::lookup_trust(std::string_view);
template DirResult<std::vector<TrustRow>> DialectDirectory<SqliteDialect>::list_trusted_keys(TrustFilter);
template DirResult<std::vector<TrustRow>> DialectDirectory<PostgresDialect>::list_trusted_keys(TrustFilter);

}  // namespace quarn::federation
