// SQLite bodies of the attestation operations: the federation-tier write, the read by id, and the
// reads by content binding and consent revocation.
#include <algorithm>
#include <chrono>

#include "federation/directory/attestations/attestations.hpp"
#include "federation/directory/attestations/store.hpp"
#include "federation/directory/backends.hpp"
#include "federation/directory/sqlite_text.hpp"
#include "federation/rows/rows.hpp"
#include "json/reader.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "store/sqlite/session.hpp"
#include "util/fmt.hpp"

namespace quarn::federation {
namespace {

using sqlite_text::sqlite_time;
using Session = store::SqliteSession<FederationError>;

// One list serves the three SELECTs whose rows go through rows::sqlite_row_to_attestation, so a
// column added, dropped or moved here changes what that mapper receives in all of them at once.
#define QUARN_ATTESTATION_COLUMNS                                                                                  \
  "attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, asserted_at, expires_at, "        \
  "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "   \
  "scrub_timestamp, pqc_completed_at, dizoziz_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, " \
  "tier, promoted_at"

constexpr const char* kGetAttestation =
    "SELECT " QUARN_ATTESTATION_COLUMNS " FROM federation_attestations WHERE attestation_id = ?1";

// The rows that may name the reference, read through the reference index; each is confirmed below.
constexpr const char* kReferenceCandidates =
    "SELECT attestation_envelope FROM federation_attestations WHERE attestation_type = ?1 AND attesting_key_id = ?2 "
    "AND " QUARN_SQLITE_ENVELOPE_REFERENCE " = ?3";

// Names neither tier nor promoted_at, so the table's own defaults fill them. insert_row binds ?1
// to ?18 by position for this statement and for kInsertLocal, so the numbering of the two must
// change together.
constexpr const char* kInsertAttestation =
    "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, "
    "asserted_at, expires_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, dizoziz_row_hash, subject_key_ids, "
    "withdraws_admission_rule, cohort_scope) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
    "?15, ?16, ?17, ?18)";

// The array test keeps a plain string out: json_each would walk a scalar as one element.
constexpr const char* kBindingContent =
    "SELECT " QUARN_ATTESTATION_COLUMNS
    " FROM federation_attestations WHERE attestation_type = 'scores' AND tier = 'federation' "
    "AND json_type(attestation_envelope, '$.evidence_refs') = 'array' AND EXISTS (SELECT 1 FROM "
    "json_each(attestation_envelope, '$.evidence_refs') e WHERE e.type = 'text' AND e.value = ?1) "
    "ORDER BY asserted_at DESC, attestation_id DESC";

// The dimension prefix compares case-sensitively, as on PostgreSQL.
constexpr const char* kConsentRevocations =
    "SELECT " QUARN_ATTESTATION_COLUMNS
    " FROM federation_attestations WHERE ((attestation_type = 'withdraws' AND withdraws_admission_rule IN (2, 3, 4)) "
    "OR substr(CAST(json_extract(attestation_envelope, '$.dimension') AS TEXT), 1, 21) = 'consent:state:revoked') "
    "ORDER BY asserted_at DESC, attestation_id DESC";

#undef QUARN_ATTESTATION_COLUMNS

// Takes the same eighteen parameters in the same order as kInsertAttestation; tier and promoted_at
// are literals, which lets insert_row run either text without knowing which it has.
constexpr const char* kInsertLocal =
    "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, "
    "asserted_at, expires_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, dizoziz_row_hash, subject_key_ids, "
    "withdraws_admission_rule, cohort_scope, tier, promoted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12, ?13, ?14, ?15, ?16, ?17, ?18, 'local', NULL)";

// Clears each local row the attesting key holds for the dimension, whatever its type or attested
// key. The tier test spares rows already promoted, and an envelope without a dimension extracts as
// NULL, which equals nothing and so is kept.
constexpr const char* kReplaceLocal =
    "DELETE FROM federation_attestations WHERE attesting_key_id = ?1 AND tier = 'local' "
    "AND json_extract(attestation_envelope, '$.dimension') = ?2";

// ?5 is used twice, so promoted_at equals the scrub timestamp. Because the WHERE clause demands
// tier 'local', promoting the same row a second time changes zero rows instead of overwriting its
// signatures.
constexpr const char* kPromote =
    "UPDATE federation_attestations SET original_content_hash = ?1, scrub_signature_classical = ?2, "
    "scrub_signature_pqc = ?3, scrub_key_id = ?4, scrub_timestamp = ?5, pqc_completed_at = ?6, dizoziz_row_hash = ?7, "
    "tier = 'federation', promoted_at = ?5 WHERE attestation_id = ?8 AND tier = 'local'";

// A row's post-quantum signature is never replaced: a pending row that carries one is completed only
// with that same signature.
constexpr const char* kAttachPqc =
    "UPDATE federation_attestations SET scrub_signature_pqc = ?1, pqc_completed_at = ?2, dizoziz_row_hash = ?3 "
    "WHERE attestation_id = ?4 AND pqc_completed_at IS NULL AND (scrub_signature_pqc IS NULL OR scrub_signature_pqc = ?1)";


// Newest first by instant; the statement's id order stays within one instant.
void order_by_instant(std::vector<Attestation>& rows) {
  // The statements order asserted_at as stored text, which can disagree with time: "10:00:00.5Z"
  // sorts below "10:00:00Z" because '.' precedes 'Z', though it is half a second later. Comparing
  // the parsed instants puts the later row first.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Attestation& a, const Attestation& b) { return a.asserted_at > b.asserted_at; });
}

// Shared by the list reads. The argument is bound as ?1 when given; a statement without
// parameters, such as kConsentRevocations, must be passed std::nullopt.
DirResult<std::vector<Attestation>> read_rows(store::SqliteBackend& backend, const char* operation, const char* sql,
                                              std::optional<std::string_view> argument) {
  DirResult<std::vector<Attestation>> out;
  {
    // The enclosing block bounds the session's life: the rows are gathered into `out`, the session
    // is destroyed, and the sort then runs without holding it.
    auto s = Session::lock(backend, operation);
    if (!s) return fail(std::move(s.error()));
    out = argument ? s->all(store::StepNames::same(operation), sql, rows::sqlite_row_to_attestation, *argument)
                   : s->all(store::StepNames::same(operation), sql, rows::sqlite_row_to_attestation);
  }
  if (out) order_by_instant(*out);
  return out;
}

// The writes answer SQLite's own error: a foreign-key refusal (the keys must be registered) is
// told apart from other failures by its result code, and each caller words it.
using ClientSession = store::SqliteSession<store::SqliteError>;
// Hands the SQLite error through untouched, so is_foreign_key() can still be asked once the
// session is gone. The Session alias used by the reads yields a FederationError instead.
store::SqliteError client_failure(const store::SqliteFailure& f) { return f.cause; }

// Locked by the caller's transaction: a stored row of the type and attesting key whose envelope
// names the reference as a JSON string.
Result<bool, store::SqliteError> reference_stored(ClientSession& s, const PreparedAttestation& p) {
  bool found = false;
  // The SQL narrows the rows by type, attesting key and reference expression, and the parsed
  // envelope then decides. p.reference is dereferenced here without a test, so callers must check
  // that it is set first.
  auto scan = s.each(
      store::StepNames::same("reference lookup"), kReferenceCandidates,
      [&](store::SqliteRow& row) -> Result<void, store::SqliteError> {
        // After a hit the remaining rows are passed over unparsed. The callback still answers
        // success, since returning an error to stop early would turn a found reference into a
        // failed lookup.
        if (found) return {};
        // A column that cannot be read as text ends the scan with an error, unlike text that is
        // not JSON, which just does not count as a match.
        auto text = row.text_view(0);
        if (!text) return fail(std::move(text.error()));
        auto envelope = json::parse(*text);
        if (!envelope) return {};  // not JSON: passed over
        auto ref = envelope_references_attestation_id(*envelope);
        if (ref && *ref == *p.reference) found = true;
        return {};
      },
      p.row.attestation_type, p.row.attesting_key_id, *p.reference);
  if (!scan) return fail(std::move(scan.error()));
  return found;
}

// Opens no transaction of its own: the caller holds the session and decides what else commits with
// the row. The statement passed in must use the eighteen-parameter layout.
Result<void, store::SqliteError> insert_row(ClientSession& s, const PreparedAttestation& p,
                                            const char* sql = kInsertAttestation) {
  const Attestation& a = p.row;
  std::string envelope = json::to_text(a.attestation_envelope);
  // The subject keys are stored as the text of one JSON array, in their given order: keys a and b
  // become ["a","b"], and an empty list becomes an empty array rather than a missing value.
  json::Array subjects;
  for (const auto& k : a.subject_key_ids) subjects.emplace_back(json::Value(k));
  std::string subject_text = json::to_text(json::Value(std::move(subjects)));
  // Widens the rule to the 64-bit type that is bound, while an attestation without a rule stays
  // empty instead of turning into rule 0.
  std::optional<std::int64_t> rule;
  if (a.withdraws_admission_rule) rule = *a.withdraws_admission_rule;
  // Argument order is the contract with the SQL: weight is ?5, the envelope ?8 and the cohort
  // scope ?18. The content hash at ?9 comes from the prepared wrapper, while its neighbours come
  // from the row.
  auto changed = s.exec(store::StepNames::same("insert attestation"), sql, a.attestation_id, a.attesting_key_id,
                        a.attested_key_id, a.attestation_type, a.weight, sqlite_time(a.asserted_at),
                        sqlite_time(a.expires_at), envelope, p.content_hash, a.scrub_signature_classical,
                        a.scrub_signature_pqc, a.scrub_key_id, sqlite_time(a.scrub_timestamp),
                        sqlite_time(a.pqc_completed_at), a.dizoziz_row_hash, subject_text, rule, a.cohort_scope);
  // The change count is not examined, because a plain INSERT of one VALUES row either adds that
  // row or fails.
  if (!changed) return fail(std::move(changed.error()));
  return {};
}

// One local row: the replace (upsert) and the insert in one write transaction, so two upserts of
// one key and dimension cannot both keep their rows.
DirResult<std::string> write_local(SqliteFederationDirectory& dir, store::SqliteBackend& backend,
                                   LocalAttestationInput input, bool replace) {
  constexpr std::string_view op = "insert local attestation";
  // Preparation runs before the session is locked, so input it refuses never reaches the database.
  auto prepared = prepare_local_attestation(dir, std::move(input), json::now_utc());
  if (!prepared) return fail(std::move(prepared.error()));
  // The row moves into the wrapper that insert_row expects, while the dimension stays in
  // `prepared` for the delete. No reference is set: local writes skip the repeated-reference
  // lookup.
  PreparedAttestation p{std::move(prepared->row), {}, std::nullopt};
  // Calling the lambda at once gathers lock, delete and insert failures into one SqliteError, and
  // the session has ended by the time the error is worded below.
  auto r = [&]() -> Result<void, store::SqliteError> {
    auto s = ClientSession::lock(backend, op, &client_failure);
    if (!s) return fail(std::move(s.error()));
    return s->transaction(op, [&](ClientSession& tx) -> Result<void, store::SqliteError> {
      if (replace) {
        // The number of deleted rows is ignored, since zero is simply the first upsert for this
        // key and dimension. If the insert that follows fails, the transaction also undoes this
        // delete.
        auto gone = tx.exec(store::StepNames::same(op), kReplaceLocal, p.row.attesting_key_id, prepared->dimension);
        if (!gone) return fail(std::move(gone.error()));
      }
      return insert_row(tx, p, kInsertLocal);
    });
  }();
  if (!r) {
    // An unregistered key is something the caller can correct, so it is answered as an invalid
    // argument; other SQLite failures become backend errors.
    if (r.error().is_foreign_key()) {
      return fail(FederationError::invalid_argument(
          "FK constraint violated on local attestation insert (attesting/attested/scrub key must exist in "
          "federation_keys): " + r.error().message));
    }
    return fail(FederationError::backend("insert local attestation: " + r.error().message));
  }
  return std::move(p.row.attestation_id);
}

}  // namespace

template <>
DirResult<std::string> SqliteFederationDirectory::attestation_upsert_local(LocalAttestationInput input) {
  // With replace set, two upserts by one key for one dimension leave a single local row, the
  // second one, under the id returned by the second call.
  return write_local(*this, *backend_, std::move(input), true);
}

template <>
DirResult<std::string> SqliteFederationDirectory::attestation_insert_local(LocalAttestationInput input) {
  // Deletes nothing beforehand, so earlier local rows for the same key and dimension stay beside
  // the new one.
  return write_local(*this, *backend_, std::move(input), false);
}

// Success does not tell the caller whether a row was added: a statement whose reference is already
// stored also answers success.
DirResult<void> attestation_rows::write_prepared(store::SqliteBackend& backend, const PreparedAttestation& p) {
  // The reference check and the insert under one write lock: two equal statements cannot both
  // pass the check.
  bool dedup_failed = false;
  auto r = [&]() -> Result<void, store::SqliteError> {
    auto s = ClientSession::lock(backend, "insert attestation", &client_failure);
    if (!s) return fail(std::move(s.error()));
    // Without a reference there is nothing to look up, and a single INSERT is atomic by itself, so
    // no explicit transaction is opened.
    if (!p.reference) return insert_row(*s, p);
    return s->transaction("insert attestation", [&](ClientSession& tx) -> Result<void, store::SqliteError> {
      auto found = reference_stored(tx, p);
      if (!found) {
        // Lookup and insert fail with the same error type, so this flag, kept outside the lambda,
        // is what lets the code below word a failed lookup differently from a refused insert.
        dedup_failed = true;
        return fail(std::move(found.error()));
      }
      // The repeated statement is absorbed: the transaction ends successfully with nothing
      // written.
      if (*found) return {};
      return insert_row(tx, p);
    });
  }();
  if (!r) {
    if (dedup_failed) return fail(FederationError::backend("dedup lookup structural composer: " + r.error().message));
    return fail(attestation_insert_failure(r.error().is_foreign_key(), r.error().message));
  }
  return {};
}

// Returns one count per item, in item order, so callers can match results to items by index.
DirResult<std::vector<std::uint64_t>> attestation_rows::write_prepared_then(store::SqliteBackend& backend,
                                                                           std::span<const AttestationBatchItem> items,
                                                                           std::string_view operation,
                                                                           std::string_view follow_up) {
  // Every step answers SQLite's own error: the batch words each failure once, as its operation's.
  auto r = [&]() -> Result<std::vector<std::uint64_t>, store::SqliteError> {
    // One session and one transaction cover the whole batch; an error returned from any step
    // abandons the rows and follow-up changes of the earlier items too.
    auto s = ClientSession::lock(backend, operation, &client_failure);
    if (!s) return fail(std::move(s.error()));
    return s->transaction(operation, [&](ClientSession& tx) -> Result<std::vector<std::uint64_t>, store::SqliteError> {
      std::vector<std::uint64_t> changed;
      changed.reserve(items.size());
      for (const AttestationBatchItem& item : items) {
        if (const PreparedAttestation* p = item.row) {
          // An equal retraction already stored absorbs the row, as in write_prepared.
          bool absorbed = false;
          if (p->reference) {
            // The lookup runs in the batch's own transaction and so sees rows inserted by earlier
            // items: if items 1 and 2 carry the same type, attesting key and reference, item 1 is
            // inserted and item 2 absorbed.
            auto found = reference_stored(tx, *p);
            if (!found) return fail(std::move(found.error()));
            absorbed = *found;
          }
          if (!absorbed) {
            if (auto inserted = insert_row(tx, *p); !inserted) return fail(std::move(inserted.error()));
          }
        }
        // Runs for every item reached, including one with no row and one whose row was absorbed,
        // so the result keeps its one-to-one match with the items.
        auto n = tx.exec(store::StepNames::same(operation), follow_up, item.key);
        if (!n) return fail(std::move(n.error()));
        // Clamping comes before the cast because a negative count would wrap when made unsigned:
        // -1 would read as 18446744073709551615.
        changed.push_back(*n > 0 ? static_cast<std::uint64_t>(*n) : 0);
      }
      return changed;
    });
  }();
  if (!r) return fail(FederationError::backend(fmt::concat(operation, ": ", r.error().message)));
  return std::move(*r);
}

template <>
DirResult<void> SqliteFederationDirectory::put_attestation(Attestation attestation) {
  // The SQLite write is passed as a callback so that it runs only after the shared ingest has
  // finished its gates and signature check.
  auto write = [this](const PreparedAttestation& p) { return attestation_rows::write_prepared(*backend_, p); };
  auto trust_gate = [this](const Attestation& a) { return admission_check(a.attesting_key_id); };
  return ingest_federation_attestation(*this, trust_gate, axis_schema_step(), std::move(attestation), write,
                                       json::now_utc());
}

template <>
DirResult<std::optional<Attestation>> SqliteFederationDirectory::get_attestation(std::string_view attestation_id) {
  // The statement compares ids as text, so the argument is first brought to canonical UUID form.
  // Text that is no UUID answers "not found" rather than an error, and takes no lock.
  auto id = canonical_uuid_text(attestation_id);
  if (!id) return std::optional<Attestation>();
  auto s = Session::lock(*backend_, "get_attestation");
  if (!s) return fail(std::move(s.error()));
  return s->one(store::StepNames::same("get_attestation"), kGetAttestation, rows::sqlite_row_to_attestation, *id);
}

DirResult<std::vector<Attestation>> attestation_rows::binding_content(store::SqliteBackend& backend,
                                                                     std::string_view content_hash) {
  return read_rows(backend, "attestations_binding_content", kBindingContent, content_hash);
}

template <>
DirResult<std::vector<Attestation>> SqliteFederationDirectory::list_consent_revocations(std::optional<Timestamp> since) {
  auto rows = read_rows(*backend_, "list_consent_revocations", kConsentRevocations, std::nullopt);
  // A failed read and a read without a lower bound are both returned as they are.
  if (!rows || !since) return rows;
  // Instants decide the bound: stored texts need not share one form.
  const Timestamp bound = since->truncated_to_micros();
  // The bound is inclusive and cut to microseconds: a `since` ending in .1234567 becomes .123456,
  // so a row asserted at .123456 is kept, where the uncut value would drop it. Erasing leaves the
  // newest-first order intact.
  std::erase_if(*rows, [&](const Attestation& a) { return a.asserted_at < bound; });
  return rows;
}

template <>
DirResult<bool> SqliteFederationDirectory::promote_attestation(std::string_view attestation_id,
                                                              std::string_view original_content_hash,
                                                              std::string_view scrub_signature_classical,
                                                              std::string_view scrub_signature_pqc,
                                                              std::string_view scrub_key_id, Timestamp scrub_timestamp) {
  // The step that promote_local_attestation runs to store the promotion. It answers the number of
  // rows changed, where 0 means that no local row with this id remained when the update ran.
  auto update = [this](const Attestation& row, const crypto::Bytes& hash) -> DirResult<std::int64_t> {
    constexpr std::string_view op = "promote_attestation";
    auto s = Session::lock(*backend_, op);
    if (!s) return fail(std::move(s.error()));
    // The values come from the row handed to the callback, not from the outer function's
    // arguments, so what is stored is what the shared code settled on. The order must follow ?1 to
    // ?8 of kPromote, with the id last.
    return s->exec(store::StepNames::same(op), kPromote, hash, row.scrub_signature_classical, row.scrub_signature_pqc,
                   row.scrub_key_id, sqlite_time(row.scrub_timestamp), sqlite_time(row.pqc_completed_at),
                   row.dizoziz_row_hash, row.attestation_id);
  };
  return promote_local_attestation(*this, attestation_id, original_content_hash, scrub_signature_classical,
                                   scrub_signature_pqc, scrub_key_id, scrub_timestamp, json::now_utc(), update);
}

template <>
DirResult<void> SqliteFederationDirectory::attach_attestation_pqc_signature(std::string_view attestation_id,
                                                                          std::string_view scrub_signature_pqc) {
  // Both the signature and the completion time are dereferenced below, so the shared code must
  // have set them on the row before calling this step.
  auto update = [this](const Attestation& row) -> DirResult<std::int64_t> {
    constexpr std::string_view op = "attach_attestation_pqc_signature";
    auto s = Session::lock(*backend_, op);
    if (!s) return fail(std::move(s.error()));
    // ?1 is both the new signature and the one compared with the stored value. Zero changed rows
    // means that the id is absent, the row is already completed, or it carries a different
    // signature.
    return s->exec(store::StepNames::same(op), kAttachPqc, *row.scrub_signature_pqc, sqlite_time(*row.pqc_completed_at),
                   row.dizoziz_row_hash, row.attestation_id);
  };
  return attach_attestation_pqc(*this, attestation_id, scrub_signature_pqc, json::now_utc(), update);
}

}  // namespace quarn::federation
