// The two federation-tier attestation reads of the directory, one body for both dialects.
#include "federation/directory/attestations/lists/lists.hpp"
#include "federation/directory/backends.hpp"

namespace quarn::federation {

template <class Dialect>
DirResult<std::vector<Attestation>> DialectDirectory<Dialect>::list_attestations_for(std::string_view attested_key_id) {
  if (auto ok = refuse_nul("key_id", attested_key_id); !ok) return fail(std::move(ok.error()));
  return attestation_lists::read(*backend_, attestation_lists::Listing::About, attested_key_id);
}

template <class Dialect>
DirResult<std::vector<Attestation>> DialectDirectory<Dialect>::list_attestations_by(std::string_view attesting_key_id) {
  if (auto ok = refuse_nul("key_id", attesting_key_id); !ok) return fail(std::move(ok.error()));
  return attestation_lists::read(*backend_, attestation_lists::Listing::IssuedBy, attesting_key_id);
}

// These members have one body for both dialects; instantiate it for each.
template DirResult<std::vector<Attestation>> DialectDirectory<SqliteDialect>::list_attestations_for(std::string_view);
template DirResult<std::vector<Attestation>> DialectDirectory<PostgresDialect>::list_attestations_for(std::string_view);
template DirResult<std::vector<Attestation>> DialectDirectory<SqliteDialect>::list_attestations_by(std::string_view);
template DirResult<std::vector<Attestation>> DialectDirectory<PostgresDialect>::list_attestations_by(std::string_view);

}  // namespace quarn::federation
