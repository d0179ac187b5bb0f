/*
 * Adds the missing post-quantum signature to rows that the local Ed25519 key has already signed.
 * sweep_hybrid_pending_rows encodes the signer's public key, takes three listings through
 * list_local_pending, which picks the pending_rows overload for the dialect, and hands each
 * listing to sweep_table. There a row's message is rebuilt, signed locally and passed to the
 * directory. Listings read the backend directly while completions go through the directory, so
 * both have to address the same database. The outcomes end up as log lines and as counts per
 * table.
 */
#include "federation/directory/pqc_sweep/pqc_sweep.hpp"

#include <algorithm>
#include <optional>

#include "federation/directory/backends.hpp"
#include "federation/directory/pqc_sweep/statements.hpp"
#include "federation/directory/revocations/prepared_key.hpp"
#include "federation/directory/revocations/revocations.hpp"
#include "json/reader.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/keyring/signer.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"
#include "store/sqlite/session.hpp"
#include "util/log.hpp"

namespace quarn::federation {
namespace {

namespace pg = store::pg;
namespace listing = pqc_sweep_sql;

// Revocations completed together: one read flight and one update transaction per chunk.
constexpr std::size_t kChunk = 16;

// The texts that differ by table in the log lines: the field a row's id is logged under, and the
// messages for a failed listing and a failed completion. They point at string literals, so the
// struct can be copied freely and owns nothing.
struct TableNames {
  const char* id_field;
  const char* list_failed;
  const char* attach_failed;
};

TableNames names_of(SweepTable t) {
  switch (t) {
    case SweepTable::Keys:
      return {"key_id", "sweep_keys: list_hybrid_pending_keys failed", "sweep: attach_key_pqc_signature failed"};
    case SweepTable::Attestations:
      return {"attestation_id", "sweep_attestations: list failed", "sweep: attach_attestation_pqc_signature failed"};
    case SweepTable::Revocations:
      // Leaves the switch for the final return, which also answers a value outside the enum.
      // Without a default label, compilers can warn when a new table has no case here.
      break;
  }
  return {"revocation_id", "sweep_revocations: list failed", "sweep: attach_revocation_pqc_signature failed"};
}

using Listing = Result<std::vector<LocalPendingRow>, std::string>;

// The sweep of one table over its listing (list_local_pending).
TableSweepCounts sweep_table(FederationDirectory& dir, Listing listing, SweepTable table,
                             const LocalPqcIdentity& local, const std::string& pqc_pubkey_b64,
                             const std::function<bool()>& stop) {
  const TableNames names = names_of(table);
  TableSweepCounts counts;
  auto rows = std::move(listing);
  if (!rows) {
    // A failed listing leaves the counts at zero, just as an empty table does; the log line is
    // what tells them apart.
    log::warn(log::kBinding, names.list_failed, {{"error", rows.error()}});
    return counts;
  }
  // Counts the rows listed, not the rows tried. If 40 revocations are listed and stop answers true
  // after a first chunk that succeeds in full, the result is scanned 40, signed_rows 16, failed 0.
  counts.scanned = rows->size();
  if (rows->empty()) return counts;
  // The message of a row: its envelope decoded, the Ed25519 check under the local key, the bytes to
  // sign. The rows of a listing share their signing key (the local one), so the key is decoded and
  // prepared for verification once, and again only when a row names another.
  std::string prepared_for;
  std::optional<crypto::Ed25519StrictVerifier> prepared_key;
  // Separates "not tried yet" from "tried without success". A key that could not be prepared
  // leaves prepared_key empty but is remembered, so later rows naming the same key do not decode
  // it again.
  bool have_prepared = false;
  auto message_of = [&](const LocalPendingRow& row) -> Result<crypto::Bytes, std::string> {
    auto envelope = json::parse(row.envelope_text);
    if (!envelope) return fail("envelope decode: " + envelope.error().message());
    if (!have_prepared || prepared_for != row.signer_ed25519_base64) {
      prepared_key = prepared_ed25519_key(row.signer_ed25519_base64);
      prepared_for = row.signer_ed25519_base64;
      have_prepared = true;
    }
    return local_completion_message(prepared_key ? &*prepared_key : nullptr, *envelope,
                                    row.scrub_signature_classical);
  };
  // The rows in listing order, each checked, signed and completed in turn. Keys and attestations
  // complete one by one; revocations in chunks of kChunk rows (their reads in one flight, their
  // updates in one transaction), once every row of the chunk is signed.
  const bool chunked = table == SweepTable::Revocations;
  const std::size_t n = rows->size();
  auto record = [&](const LocalPendingRow& row, const DirResult<void>& attached) {
    if (attached) {
      ++counts.signed_rows;
    } else if (attached.error().kind() == "federation_conflict") {
      // Adds to neither signed_rows nor failed, so such a row shows up in the counts as part of
      // the gap between scanned and their sum.
      log::debug(log::kBinding, "sweep: row hybrid-completed by another worker", {{names.id_field, row.id}});
    } else {
      log::warn(log::kBinding, names.attach_failed, {{names.id_field, row.id}, {"error", attached.error().display()}});
      ++counts.failed;
    }
  };
  // The signature of row i, or none (counted and logged) when it could not be made.
  auto signature = [&](std::size_t i) -> std::optional<std::string> {
    auto message = message_of((*rows)[i]);
    // A message that could not be built becomes a failed signature result carrying the same text,
    // so the code below logs and counts both kinds of failure in one place.
    Result<std::string, std::string> sig =
        message ? sign_completion_message(*local.signer, *message) : fail(std::move(message.error()));
    if (sig) return std::move(*sig);
    log::warn(log::kBinding, "sweep: cold_path_pqc_sign failed", {{names.id_field, (*rows)[i].id}, {"error", sig.error()}});
    ++counts.failed;
    return std::nullopt;
  };
  // The loop header does not advance i; each branch does so before it can reach a continue.
  // Otherwise a row that fails to sign would be tried again without end.
  for (std::size_t i = 0; i < n;) {
    // An empty std::function throws when called, so it is tested first. The question also comes
    // before the first row, and rows left behind stay pending for a later sweep.
    if (stop && stop()) break;
    if (chunked) {
      // With 40 rows the chunks are 0 to 15, 16 to 31 and 32 to 39.
      const std::size_t end = std::min(n, i + kChunk);
      std::vector<OwnPqcCompletion> completions;
      // Maps a position in completions back to its row, because rows that failed to sign are
      // skipped. If row 2 fails, completions[2] belongs to row 3.
      std::vector<std::size_t> completed_rows;
      for (; i < end; ++i) {
        auto sig = signature(i);
        if (!sig) continue;
        completions.push_back(OwnPqcCompletion{(*rows)[i].id, std::move(*sig)});
        completed_rows.push_back(i);
      }
      // No row of the chunk could be signed. Each is already counted as failed and i stands at
      // end, so the loop goes on with the next chunk.
      if (completions.empty()) continue;
      auto answers = dir.attach_own_revocation_pqc_each(completions, pqc_pubkey_b64);
      // Answers are matched to completions by position. Should there be fewer answers than
      // completions, the rows left over are recorded as failed rather than dropped from the
      // counts.
      for (std::size_t k = 0; k < completed_rows.size(); ++k) {
        record((*rows)[completed_rows[k]],
               k < answers.size() ? answers[k]
                                  : DirResult<void>(fail(FederationError::backend("no answer for the row"))));
      }
      continue;
    }
    const LocalPendingRow& row = (*rows)[i];
    // row was bound before this increment, so the signature and the completion below refer to the
    // same row.
    auto sig = signature(i++);
    if (!sig) continue;
    DirResult<void> attached;
    switch (table) {
      case SweepTable::Keys:
        // The public key goes along with the signature because a listed key row may not carry an
        // ML-DSA-65 key yet; the attestation call passes the signature alone.
        attached = dir.attach_key_pqc_signature(row.id, pqc_pubkey_b64, *sig);
        break;
      case SweepTable::Attestations:
        attached = dir.attach_attestation_pqc_signature(row.id, *sig);
        break;
      case SweepTable::Revocations:
        attached = dir.attach_own_revocation_pqc(row.id, *sig, pqc_pubkey_b64);
        break;
    }
    record(row, attached);
  }
  return counts;
}

}  // namespace

// Computed afresh on each call from the three tables. A field added to TableSweepCounts has to be
// summed here too, or the total leaves it at its default.
TableSweepCounts PqcSweepReport::totals() const {
  TableSweepCounts t;
  for (const TableSweepCounts* c : {&keys, &attestations, &revocations}) {
    t.scanned += c->scanned;
    t.signed_rows += c->signed_rows;
    t.failed += c->failed;
  }
  return t;
}

namespace {

// The pending rows of one table that the local key signed, on each backend.
using PendingRows = std::vector<LocalPendingRow>;

Result<PendingRows, std::string> pending_rows(store::SqliteBackend& backend, SweepTable table,
                                              std::string_view ed25519_pubkey_base64,
                                              std::string_view ml_dsa_65_pubkey_base64, std::int64_t limit) {
  PendingRows out;
  const char* sql = table == SweepTable::Keys           ? listing::kSqliteKeys
                    : table == SweepTable::Attestations ? listing::kSqliteAttestations
                                                        : listing::kSqliteRevocations;
  // The listings' failures read as the client's message alone (an empty op).
  auto session = store::SqliteSession<std::string>::lock(backend, {});
  if (!session) return fail(std::move(session.error()));
  auto on_row = [&](store::SqliteRow& r) -> Result<void, store::SqliteError> {
    LocalPendingRow row;
    for (int i = 0; i < 4; ++i) {
      auto text = r.text_view(i);
      if (!text) return fail(std::move(text.error()));
      // The order of the slots has to match the column order of the SELECT lists: id, envelope,
      // classical signature, Ed25519 key. All four are strings, so a swap would still compile.
      std::string* slot[] = {&row.id, &row.envelope_text, &row.scrub_signature_classical,
                             &row.signer_ed25519_base64};
      slot[i]->assign(*text);
    }
    out.push_back(std::move(row));
    return {};
  };
  // Values bind by position: the Ed25519 key is ?1, the limit ?2 and the ML-DSA-65 key ?3, which
  // is not the order of this function's parameters. The third is passed for keys alone, since the
  // other two statements have no ?3.
  auto scan = table == SweepTable::Keys
                  ? session->each({}, sql, on_row, ed25519_pubkey_base64, limit, ml_dsa_65_pubkey_base64)
                  : session->each({}, sql, on_row, ed25519_pubkey_base64, limit);
  // Rows gathered before the failure are discarded with out, so the caller gets a whole listing or
  // an error, not a part of one.
  if (!scan) return fail(std::move(scan.error()));
  return out;
}

// The PostgreSQL twin of the overload above. Its statements cast ids and envelopes to text where
// needed, so the four columns can be read in the same way; a change to the columns has to be made
// in both overloads.
Result<PendingRows, std::string> pending_rows(store::pg::PostgresBackend& backend, SweepTable table,
                                              std::string_view ed25519_pubkey_base64,
                                              std::string_view ml_dsa_65_pubkey_base64, std::int64_t limit) {
  PendingRows out;
  const std::string_view sql = table == SweepTable::Keys           ? listing::kPgKeys
                               : table == SweepTable::Attestations ? listing::kPgAttestations
                                                                   : listing::kPgRevocations;
  auto session = pg::PgSession<std::string>::checkout_with_retry(backend);
  if (!session) return fail(std::move(session.error()));
  auto on_row = [&](const pg::PgRow& r) -> Result<void, pg::PgError> {
    LocalPendingRow row;
    std::string* slot[] = {&row.id, &row.envelope_text, &row.scrub_signature_classical,
                           &row.signer_ed25519_base64};
    for (int i = 0; i < 4; ++i) {
      auto text = r.text(i);
      if (!text) return fail(std::move(text.error()));
      *slot[i] = std::move(*text);
    }
    out.push_back(std::move(row));
    return {};
  };
  // PostgreSQL refuses a statement bound with a different number of values than it has parameters,
  // so the ML-DSA-65 key is sent just where $3 exists.
  auto scan = table == SweepTable::Keys
                  ? session->each({}, sql, on_row, ed25519_pubkey_base64, limit, ml_dsa_65_pubkey_base64)
                  : session->each({}, sql, on_row, ed25519_pubkey_base64, limit);
  if (!scan) return fail(std::move(scan.error()));
  return out;
}

}  // namespace

Result<std::vector<LocalPendingRow>, std::string> list_local_pending(const engine::BackendDispatch& backend,
                                                                     SweepTable table,
                                                                     std::string_view ed25519_pubkey_base64,
                                                                     std::int64_t limit,
                                                                     std::string_view ml_dsa_65_pubkey_base64) {
  // Checked before the dialects part, because SQLite reads a negative LIMIT as no limit while
  // PostgreSQL reports an error. A limit of 0 passes and lists nothing.
  if (limit < 0) return fail(std::string("limit must not be negative"));
  // The generic lambda is instantiated per backend type, and overload resolution on b then selects
  // the matching pending_rows. The dialect argument is not needed for that.
  return engine::with_dialect(backend, [&](auto, auto& b) {
    return pending_rows(b, table, ed25519_pubkey_base64, ml_dsa_65_pubkey_base64, limit);
  });
}

// The signer is dereferenced at once, so local.signer must not be null. batch_size applies to each
// table separately: 100 allows up to 300 rows in one sweep. A negative value makes the three
// listings fail, which is logged and leaves the counts at zero.
PqcSweepReport sweep_hybrid_pending_rows(FederationDirectory& directory, const engine::BackendDispatch& backend,
                                         const LocalPqcIdentity& local, std::int64_t batch_size,
                                         const std::function<bool()>& stop) {
  PqcSweepReport report;
  auto pk = local.signer->public_key();
  if (!pk) {
    log::warn(log::kBinding, "sweep: cold_path_pqc_sign failed", {{"error", "public_key: " + pk.error().display()}});
    return report;
  }
  // One encoding serves both the key listing's filter and the completions, so the key that rows
  // are selected by is the key that gets attached.
  const std::string pqc_pubkey_b64 = crypto::base64_encode(*pk);
  // The three listings are taken as the sweep starts, one after the other on the caller's
  // connection: completing one table's rows changes no other table's listing.
  auto list = [&](SweepTable table) {
    return list_local_pending(backend, table, local.ed25519_pubkey_base64, batch_size, pqc_pubkey_b64);
  };
  auto keys = list(SweepTable::Keys);
  auto attestations = list(SweepTable::Attestations);
  auto revocations = list(SweepTable::Revocations);
  // A stop during one table does not skip the calls after it: each still sets scanned from its own
  // listing, then asks stop again before its first row.
  report.keys = sweep_table(directory, std::move(keys), SweepTable::Keys, local, pqc_pubkey_b64, stop);
  report.attestations =
      sweep_table(directory, std::move(attestations), SweepTable::Attestations, local, pqc_pubkey_b64, stop);
  report.revocations =
      sweep_table(directory, std::move(revocations), SweepTable::Revocations, local, pqc_pubkey_b64, stop);
  return report;
}

}  // namespace quarn::federation
