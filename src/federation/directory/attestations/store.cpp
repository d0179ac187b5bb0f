// The attestation operations of the directory with one body for both dialects: each makes its
// checks (text storage cannot hold, a follow-up without text), then runs the dialect's step.
#include <type_traits>

#include "federation/directory/attestations/store.hpp"
#include "federation/directory/backends.hpp"
#include "util/fmt.hpp"

namespace quarn::federation {

template <class Dialect>
DirResult<std::vector<Attestation>> DialectDirectory<Dialect>::attestations_binding_content(
    std::string_view content_hash) {
  // Refusing an embedded NUL here, before either backend is called, gives both dialects the same
  // answer for a hash such as "ab", NUL, "cd".
  if (auto ok = refuse_nul("content_hash", content_hash); !ok) return fail(std::move(ok.error()));
  return attestation_rows::binding_content(*backend_, content_hash);
}

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::put_prepared_attestation(const PreparedAttestation& prepared) {
  // Makes no check of its own, so the caller must pass a row that has already been through the
  // gates and the signature check.
  return attestation_rows::write_prepared(*backend_, prepared);
}

template <class Dialect>
DirResult<std::vector<std::uint64_t>> DialectDirectory<Dialect>::put_prepared_attestations_then(
    std::span<const AttestationBatchItem> items, const AttestationFollowUp& follow_up) {
  constexpr bool sqlite = std::is_same_v<Dialect, SqliteDialect>;
  const std::string_view sql = sqlite ? follow_up.sqlite_sql : follow_up.postgres_sql;
  // Only the running dialect's text is required: a follow-up with just SQLite text works on SQLite
  // and is refused on PostgreSQL. The refusal comes before any transaction opens, so none of the
  // items is stored.
  if (sql.empty()) {
    return fail(FederationError::invalid_argument(fmt::concat(
        follow_up.operation, ": the follow-up statement has no ", sqlite ? "SQLite" : "PostgreSQL", " text")));
  }
  return attestation_rows::write_prepared_then(*backend_, items, follow_up.operation, sql);
}

// These members have one body for both dialects; instantiate them for each.
template DirResult<std::vector<Attestation>> DialectDirectory<SqliteDialect>::attestations_binding_content(
    std::string_view);
template DirResult<std::vector<Attestation>> DialectDirectory<PostgresDialect>::attestations_binding_content(
    std::string_view);
// The template bodies live in this source file, so other translation units can link only to the
// instantiations listed here. A new shared member needs its own pair of lines, one per dialect.
template DirResult<void> DialectDirectory<SqliteDialect>::put_prepared_attestation(const PreparedAttestation&);
template DirResult<void> DialectDirectory<PostgresDialect>::put_prepared_attestation(const PreparedAttestation&);
template DirResult<std::vector<std::uint64_t>> DialectDirectory<SqliteDialect>::put_prepared_attestations_then(
    std::span<const AttestationBatchItem>, const AttestationFollowUp&);
template DirResult<std::vector<std::uint64_t>> DialectDirectory<PostgresDialect>::put_prepared_attestations_then(
    std::span<const AttestationBatchItem>, const AttestationFollowUp&);

}  // namespace quarn::federation
