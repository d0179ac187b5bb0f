// PostgreSQL body of the emission's read: which stored retraction absorbed an equal one.
#include "federation/directory/backends.hpp"
#include "federation/directory/emission/emission.hpp"
#include "store/postgres/backend.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"

namespace quarn::federation {
namespace {

namespace pg = store::pg;

// The json_typeof test is needed because ->> turns a JSON number into text, so a reference of 5
// would otherwise match the string 5. The oldest assertion wins and the id breaks ties, which
// keeps the choice fixed when several rows match.
constexpr std::string_view kRetractionId =
    "SELECT attestation_id::text AS attestation_id FROM quarnvorn.federation_attestations "
    "WHERE attestation_type = $1 AND attesting_key_id = $2 "
    "AND json_typeof(attestation_envelope->'references_attestation_id') = 'string' "
    "AND attestation_envelope->>'references_attestation_id' = $3 ORDER BY asserted_at ASC, attestation_id ASC LIMIT 1";

}  // namespace

// An empty optional means no row matched and is not a failure here; emit_federation_attestation
// turns it into an error.
template <>
DirResult<std::optional<std::string>> PostgresFederationDirectory::stored_retraction_id(
    std::string_view attestation_type, std::string_view attesting_key_id, std::string_view reference) {
  auto session = pg::PgSession<FederationError>::checkout_with_retry(*backend_);
  if (!session) return fail(std::move(session.error()));
  return session->one(
      "stored_retraction_id", kRetractionId, [](const pg::PgRow& row) { return row.text("attestation_id"); },
      attestation_type, attesting_key_id, reference);
}

}  // namespace quarn::federation
