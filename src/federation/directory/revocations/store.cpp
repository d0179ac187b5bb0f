// The revocation members of the directory with one body for both dialects: text storage cannot
// hold is refused, then the dialect's read runs.
#include "federation/directory/backends.hpp"
#include "federation/directory/revocations/store.hpp"

namespace quarn::federation {

template <class Dialect>
DirResult<bool> DialectDirectory<Dialect>::key_revoked_at(std::string_view key_id, Timestamp at) {
  if (auto ok = refuse_nul("key_id", key_id); !ok) return fail(std::move(ok.error()));
  return revocation_rows::key_revoked_at(*backend_, key_id, at);
}

// A completion with no own post-quantum key: the one the revocation's signing key carries.
template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::attach_revocation_pqc_signature(std::string_view revocation_id,
                                                                           std::string_view scrub_signature_pqc) {
  return attach_own_revocation_pqc(revocation_id, scrub_signature_pqc, std::nullopt);
}

// These members have one body for both dialects; instantiate it for each.
template DirResult<void> DialectDirectory<SqliteDialect>::attach_revocation_pqc_signature(std::string_view,
                                                                                          std::string_view);
template DirResult<void> DialectDirectory<PostgresDialect>::attach_revocation_pqc_signature(std::string_view,
                                                                                            std::string_view);
template DirResult<bool> DialectDirectory<SqliteDialect>::key_revoked_at(std::string_view, Timestamp);
template DirResult<bool> DialectDirectory<PostgresDialect>::key_revoked_at(std::string_view, Timestamp);

}  // namespace quarn::federation
