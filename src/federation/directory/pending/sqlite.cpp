// SQLite read of the hybrid-pending listings: one statement per table.
#include "federation/directory/pending/pending.hpp"
#include "json/reader.hpp"
#include "store/sqlite/session.hpp"
#include "util/fmt.hpp"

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
// The envelope column of each table, which names an envelope that does not parse.
constexpr std::string_view kEnvelopeColumn[] = {"registration_envelope", "revocation_envelope", "attestation_envelope"};

// A pending row as stored: its id, envelope text and classical signature.
struct PendingTexts {
  std::string id, envelope, signature;
};

}  // namespace

DirResult<std::vector<HybridPendingRow>> read(store::SqliteBackend& backend, PendingTable table, std::int64_t limit) {
  const std::string_view op = operation(table);
  // The texts are collected while the statement runs; the envelopes are parsed only after the
  // connection is let go, so it is not held for the parsing.
  std::vector<PendingTexts> texts;
  {
    auto s = Session::lock(backend, op);
    if (!s) return fail(std::move(s.error()));
    auto stored = s->all(
        store::StepNames::same(op), kPending[static_cast<std::size_t>(table)],
        [](store::SqliteRow& row) -> Result<PendingTexts, store::SqliteError> {
          auto id = row.text(0);
          if (!id) return fail(std::move(id.error()));
          auto envelope = row.text(1);
          if (!envelope) return fail(std::move(envelope.error()));
          auto signature = row.text(2);
          if (!signature) return fail(std::move(signature.error()));
          return PendingTexts{std::move(*id), std::move(*envelope), std::move(*signature)};
        },
        limit);
    if (!stored) return fail(std::move(stored.error()));
    texts = std::move(*stored);
  }
  const std::string_view envelope_column = kEnvelopeColumn[static_cast<std::size_t>(table)];
  std::vector<HybridPendingRow> out;
  out.reserve(texts.size());
  for (PendingTexts& t : texts) {
    auto envelope = json::parse(t.envelope);
    if (!envelope) {
      return fail(FederationError::backend(fmt::concat(envelope_column, " decode: ", envelope.error().message())));
    }
    out.push_back({std::move(t.id), std::move(*envelope), std::move(t.signature)});
  }
  return out;
}

}  // namespace quarn::federation::pending
