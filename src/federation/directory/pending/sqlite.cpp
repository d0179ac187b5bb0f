// SQLite read of the hybrid-pending listings: one statement per table.
#include "federation/directory/pending/pending.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::federation::pending {
namespace {

using Session = store::SqliteSession<FederationError>;

constexpr std::string_view kPendingKeys =
    "SELECT key_id, registration_envelope, scrub_signature_classical FROM federation_keys "
    "WHERE pqc_completed_at IS NULL ORDER BY valid_from ASC, key_id ASC LIMIT ?1";

constexpr std::string_view kPendingAttestations =
    "SELECT attestation_id, attestation_envelope, scrub_signature_classical FROM federation_attestations "
    "WHERE pqc_completed_at IS NULL AND scrub_signature_pqc IS NULL AND tier = 'federation' "
    "AND scrub_signature_classical <> '' ORDER BY asserted_at ASC, attestation_id ASC LIMIT ?1";

constexpr std::string_view kPendingRevocations =
    "SELECT revocation_id, revocation_envelope, scrub_signature_classical FROM federation_revocations "
    "WHERE pqc_completed_at IS NULL ORDER BY revoked_at ASC, revocation_id ASC LIMIT ?1";

// Indexed by PendingTable.
constexpr std::string_view kPending[] = {kPendingKeys, kPendingRevocations, kPendingAttestations};

}  // namespace

DirResult<std::vector<HybridPendingRow>> read(store::SqliteBackend& backend, PendingTable table, std::int64_t limit) {
  const std::string_view op = operation(table);
  auto s = Session::lock(backend, op);
  if (!s) return fail(std::move(s.error()));
  auto stmt = s->lease().prepare(kPending[static_cast<std::size_t>(table)]);
  if (!stmt) return fail(s->failure(op, stmt.error()));
  if (auto b = stmt->bind_all(limit); !b) return fail(s->failure(op, b.error()));
  return store::fed::sqlite_collect_pending(*stmt, table);
}

}  // namespace quarn::federation::pending
