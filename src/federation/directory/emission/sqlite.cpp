// SQLite body of the emission's read: which stored retraction absorbed an equal one.
#include "federation/directory/backends.hpp"
#include "federation/directory/emission/emission.hpp"
#include "federation/rows/attestation_reference.hpp"
#include "json/reader.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::federation {
namespace {

using Session = store::SqliteSession<FederationError>;

// The envelope is parsed and compared here, as the write's own duplicate test does, so both read
// the reference alike; the reference index narrows the rows read.
constexpr const char* kRetractionCandidates =
    "SELECT attestation_id, attestation_envelope FROM federation_attestations WHERE attestation_type = ?1 "
    "AND attesting_key_id = ?2 AND " QUARN_SQLITE_ENVELOPE_REFERENCE " = ?3 "
    "ORDER BY asserted_at ASC, attestation_id ASC";

}  // namespace

template <>
DirResult<std::optional<std::string>> SqliteFederationDirectory::stored_retraction_id(std::string_view attestation_type,
                                                                                      std::string_view attesting_key_id,
                                                                                      std::string_view reference) {
  constexpr const char* op = "stored_retraction_id";
  std::optional<std::string> found;
  auto s = Session::lock(*backend_, op);
  if (!s) return fail(std::move(s.error()));
  auto scan = s->each(
      store::StepNames::same(op), kRetractionCandidates,
      [&](store::SqliteRow& row) -> Result<void, store::SqliteError> {
        if (found) return {};
        auto text = row.text_view(1);
        if (!text) return fail(std::move(text.error()));
        auto envelope = json::parse(*text);
        if (!envelope) return {};
        auto ref = envelope_references_attestation_id(*envelope);
        if (!ref || *ref != reference) return {};
        auto id = row.text_view(0);
        if (!id) return fail(std::move(id.error()));
        found.emplace(*id);
        return {};
      },
      attestation_type, attesting_key_id, reference);
  if (!scan) return fail(std::move(scan.error()));
  return found;
}

}  // namespace quarn::federation
