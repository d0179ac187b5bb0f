// The attestation reads of the directory with one body for both dialects: text storage cannot hold
// is refused, then the dialect's read runs.
#include "federation/directory/attestations/store.hpp"
#include "federation/directory/backends.hpp"

namespace quarn::federation {

template <class Dialect>
DirResult<std::vector<Attestation>> DialectDirectory<Dialect>::attestations_binding_content(
    std::string_view content_hash) {
  if (auto ok = refuse_nul("content_hash", content_hash); !ok) return fail(std::move(ok.error()));
  return attestation_rows::binding_content(*backend_, content_hash);
}

// This member has one body for both dialects; instantiate it for each.
template DirResult<std::vector<Attestation>> DialectDirectory<SqliteDialect>::attestations_binding_content(
    std::string_view);
template DirResult<std::vector<Attestation>> DialectDirectory<PostgresDialect>::attestations_binding_content(
    std::string_view);

}  // namespace quarn::federation
