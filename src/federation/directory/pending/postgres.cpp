// PostgreSQL read of the hybrid-pending listings: one statement per table. Same order as sqlite.cpp.
#include "federation/directory/pending/pending.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"

namespace quarn::federation::pending {
namespace {

namespace pg = store::pg;
using Session = pg::PgSession<FederationError>;

// COLLATE "C" breaks ties by byte value, as SQLite's default collation does, whatever the
// database's locale.
constexpr std::string_view kPendingKeys =
    "SELECT key_id, registration_envelope, scrub_signature_classical FROM quarnvorn.federation_keys "
    "WHERE pqc_completed_at IS NULL ORDER BY valid_from ASC, key_id COLLATE \"C\" ASC LIMIT $1";

// Stricter than the other two: only federation-tier rows with a non-empty classical signature and
// no post-quantum signature qualify. In ORDER BY the bare attestation_id means the output column,
// so ties follow the text form of the id.
constexpr std::string_view kPendingAttestations =
    "SELECT attestation_id::text AS attestation_id, attestation_envelope, scrub_signature_classical "
    "FROM quarnvorn.federation_attestations WHERE pqc_completed_at IS NULL AND scrub_signature_pqc IS NULL "
    "AND tier = 'federation' AND scrub_signature_classical <> '' ORDER BY asserted_at ASC, attestation_id ASC "
    "LIMIT $1";

// Tests pqc_completed_at alone, so a revocation is listed until that time is set.
constexpr std::string_view kPendingRevocations =
    "SELECT revocation_id::text AS revocation_id, revocation_envelope, scrub_signature_classical "
    "FROM quarnvorn.federation_revocations WHERE pqc_completed_at IS NULL "
    "ORDER BY revoked_at ASC, revocation_id ASC LIMIT $1";

// Indexed by PendingTable.
constexpr std::string_view kPending[] = {kPendingKeys, kPendingRevocations, kPendingAttestations};

}  // namespace

// `table` indexes kPending unchecked, so a new PendingTable value needs its statement at the
// matching position. A limit of 0 gives an empty list.
DirResult<std::vector<HybridPendingRow>> read(pg::PostgresBackend& backend, PendingTable table, std::int64_t limit) {
  auto s = Session::checkout_with_retry(backend);
  if (!s) return fail(std::move(s.error()));
  return s->all(
      operation(table), kPending[static_cast<std::size_t>(table)],
      [table](const pg::PgRow& row) { return rows::pg_row_to_pending(row, table); }, limit);
}

}  // namespace quarn::federation::pending
