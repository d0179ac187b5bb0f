// The revocation reads of the directory with one body for both dialects: text storage cannot hold
// is refused, then the dialect's read runs.
#include "federation/directory/backends.hpp"
#include "federation/directory/revocations/store.hpp"

namespace quarn::federation {

template <class Dialect>
DirResult<bool> DialectDirectory<Dialect>::key_revoked_at(std::string_view key_id, Timestamp at) {
  if (auto ok = refuse_nul("key_id", key_id); !ok) return fail(std::move(ok.error()));
  return revocation_rows::key_revoked_at(*backend_, key_id, at);
}

// This member has one body for both dialects; instantiate it for each.
template DirResult<bool> DialectDirectory<SqliteDialect>::key_revoked_at(std::string_view, Timestamp);
template DirResult<bool> DialectDirectory<PostgresDialect>::key_revoked_at(std::string_view, Timestamp);

}  // namespace quarn::federation
