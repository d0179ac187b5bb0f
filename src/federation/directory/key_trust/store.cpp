// The key-trust reads of the directory, one body for both dialects: text storage cannot hold is
// refused, then the dialect's read runs.
#include "federation/directory/backends.hpp"
#include "federation/directory/key_trust/store.hpp"

namespace quarn::federation {

template <class Dialect>
DirResult<std::optional<TrustRow>> DialectDirectory<Dialect>::lookup_trust(std::string_view key) {
  if (auto ok = refuse_nul("key", key); !ok) return fail(std::move(ok.error()));
  return key_trust_rows::lookup_trust(*backend_, key);
}

template <class Dialect>
DirResult<std::vector<TrustRow>> DialectDirectory<Dialect>::list_trusted_keys(TrustFilter filter) {
  if (filter.domain)
    if (auto ok = refuse_nul("domain", *filter.domain); !ok) return fail(std::move(ok.error()));
  return key_trust_rows::list_trusted_keys(*backend_, filter);
}

// These members have one body for both dialects; instantiate it for each.
template DirResult<std::optional<TrustRow>> DialectDirectory<SqliteDialect>::lookup_trust(std::string_view);
template DirResult<std::optional<TrustRow>> DialectDirectory<PostgresDialect>::lookup_trust(std::string_view);
template DirResult<std::vector<TrustRow>> DialectDirectory<SqliteDialect>::list_trusted_keys(TrustFilter);
template DirResult<std::vector<TrustRow>> DialectDirectory<PostgresDialect>::list_trusted_keys(TrustFilter);

}  // namespace quarn::federation
