// PostgreSQL bodies of the attestation operations. Same order and names as sqlite.cpp.
#include <array>
#include <chrono>

#include "federation/directory/attestations/attestations.hpp"
#include "federation/directory/attestations/store.hpp"
#include "federation/directory/backends.hpp"
#include "federation/directory/postgres_text.hpp"
#include "federation/rows/rows.hpp"
#include "json/writer.hpp"
#include "store/common/session.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"
#include "util/fmt.hpp"

namespace quarn::federation {
namespace {

namespace pg = store::pg;
using store::now_utc;
using postgres_text::server_text;
using Session = pg::PgSession<FederationError>;

// The select list shared by the row reads below, all decoded by rows::pg_row_to_attestation. The
// casts keep the column names through aliases, which matters in the queries: a bare attestation_id
// in WHERE is the table's column, while in ORDER BY PostgreSQL takes the output column first, so
// ties on asserted_at sort by the id's text.
#define QUARN_ATTESTATION_COLUMNS                                                                                  \
  "attestation_id::text AS attestation_id, attesting_key_id, attested_key_id, attestation_type, "                 \
  "weight::float8 AS weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "              \
  "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "             \
  "dizoziz_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, tier, promoted_at"

// WHERE cannot see the select list's alias, so $1 is compared with the stored column itself and is
// bound as a Uuid, not as text.
constexpr std::string_view kGetAttestation =
    "SELECT " QUARN_ATTESTATION_COLUMNS " FROM quarnvorn.federation_attestations WHERE attestation_id = $1";

// Statements naming the same reference queue on this lock, so the check and the insert below
// cannot interleave with another writer's.
constexpr std::string_view kReferenceLock = "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))";

// Sent as ordinary pipeline steps, so they take up positions: BEGIN is step 0, and the failure
// handlers below count from there.
constexpr std::string_view kBegin = "BEGIN";
constexpr std::string_view kCommit = "COMMIT";

// The weight travels as its shortest round-trip text: float8 to numeric would keep 15 digits only.
constexpr std::string_view kInsertAttestation =
    "INSERT INTO quarnvorn.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
    "attestation_type, weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "dizoziz_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope) VALUES ($1, $2, $3, $4, "
    "$5::text::numeric, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17::int4, $18)";

// The insert of a retraction, unless the attester already holds one of the same type naming the
// same reference ($19) as a JSON string; the reference index answers the test.
constexpr std::string_view kInsertUnlessReferenced =
    "INSERT INTO quarnvorn.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
    "attestation_type, weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "dizoziz_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope) SELECT $1, $2, $3, $4, "
    "$5::text::numeric, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17::int4, $18 "
    "WHERE NOT EXISTS (SELECT 1 FROM quarnvorn.federation_attestations WHERE attestation_type = $4 "
    "AND attesting_key_id = $2 AND json_typeof(attestation_envelope->'references_attestation_id') = 'string' "
    "AND attestation_envelope->>'references_attestation_id' = $19)";

// Containment is tested against a one-element array: refs ["a","b"] contain ["b"], so the row
// matches wherever the hash stands in the list. Rows of the local tier never match, whatever their
// evidence_refs hold.
constexpr std::string_view kBindingContent =
    "SELECT " QUARN_ATTESTATION_COLUMNS
    " FROM quarnvorn.federation_attestations WHERE attestation_type = 'scores' AND tier = 'federation' "
    "AND json_typeof(attestation_envelope -> 'evidence_refs') = 'array' "
    "AND (attestation_envelope -> 'evidence_refs')::jsonb @> $1 ORDER BY asserted_at DESC, attestation_id DESC";

// The outer parentheses are needed because one query appends "AND asserted_at >= $1": AND binds
// tighter than OR, so without them the time bound would apply to the dimension test alone. An
// envelope with no dimension makes the LIKE NULL, and such a row can then match only through its
// withdraws rule.
#define QUARN_CONSENT_CONDITION                                                 \
  "((attestation_type = 'withdraws' AND withdraws_admission_rule IN (2, 3, 4)) " \
  "OR (attestation_envelope->>'dimension') LIKE 'consent:state:revoked%')"

constexpr std::string_view kConsentRevocations =
    "SELECT " QUARN_ATTESTATION_COLUMNS " FROM quarnvorn.federation_attestations WHERE " QUARN_CONSENT_CONDITION
    " ORDER BY asserted_at DESC, attestation_id DESC";

// The bound is inclusive: a row asserted exactly at $1 is listed.
constexpr std::string_view kConsentRevocationsSince =
    "SELECT " QUARN_ATTESTATION_COLUMNS " FROM quarnvorn.federation_attestations WHERE " QUARN_CONSENT_CONDITION
    " AND asserted_at >= $1 ORDER BY asserted_at DESC, attestation_id DESC";

#undef QUARN_CONSENT_CONDITION
#undef QUARN_ATTESTATION_COLUMNS

// The SQLSTATE of a foreign key refusal. It separates a key that is not registered, reported as
// the caller's fault, from every other insert failure.
constexpr std::string_view kForeignKeyViolation = "23503";

// Takes the same $1..$18 as the federation inserts, so row_params serves all of them. The tier and
// the empty promoted_at are literals here, whereas the other inserts leave both columns to the
// table's defaults.
constexpr std::string_view kInsertLocal =
    "INSERT INTO quarnvorn.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
    "attestation_type, weight, asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "dizoziz_row_hash, subject_key_ids, withdraws_admission_rule, cohort_scope, tier, promoted_at) VALUES ($1, $2, "
    "$3, $4, $5::text::numeric, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17::int4, $18, 'local', NULL)";

// Upserts of one key and dimension queue here: the delete alone locks only rows that exist.
constexpr std::string_view kLocalLock = "SELECT pg_advisory_xact_lock(hashtextextended($1, 1))";

// Removes the key's local rows of this dimension and leaves its federation rows alone. Matching no
// row is normal: it is what the first upsert of a dimension does.
constexpr std::string_view kReplaceLocal =
    "DELETE FROM quarnvorn.federation_attestations WHERE attesting_key_id = $1 AND tier = 'local' "
    "AND attestation_envelope->>'dimension' = $2";

// $5 is used twice, so promoted_at equals the scrub timestamp. The tier test makes promotion a
// one-time step: once a row is 'federation', a second or concurrent call changes 0 rows instead of
// signing it again.
constexpr std::string_view kPromote =
    "UPDATE quarnvorn.federation_attestations SET original_content_hash = $1, scrub_signature_classical = $2, "
    "scrub_signature_pqc = $3, scrub_key_id = $4, scrub_timestamp = $5, pqc_completed_at = $6, dizoziz_row_hash = $7, "
    "tier = 'federation', promoted_at = $5 WHERE attestation_id = $8 AND tier = 'local'";

// The WHERE clause tests the row as it was before the update. A signature already stored can be
// completed only by the same one; a different signature, or a row already completed, changes 0
// rows and nothing is overwritten.
constexpr std::string_view kAttachPqc =
    "UPDATE quarnvorn.federation_attestations SET scrub_signature_pqc = $1, pqc_completed_at = $2, "
    "dizoziz_row_hash = $3 WHERE attestation_id = $4 AND pqc_completed_at IS NULL "
    "AND (scrub_signature_pqc IS NULL OR scrub_signature_pqc = $1)";

// The row's insert parameters $1..$18, then `extra` ones.
std::vector<pg::PgParam> row_params(const PreparedAttestation& p, std::initializer_list<pg::PgParam> extra) {
  const Attestation& a = p.row;
  auto id = pg::Uuid::parse(a.attestation_id);  // canonical already
  // An attestation with no subjects is written as the JSON array [], not as NULL.
  json::Array subjects;
  for (const auto& k : a.subject_key_ids) subjects.emplace_back(json::Value(k));
  std::string subject_text = json::to_text(json::Value(std::move(subjects)));
  std::string envelope = json::to_text(a.attestation_envelope);
  // An absent weight stays an empty optional. A present one keeps all its digits:
  // 0.30000000000000004 is sent as that text and read by $5::text::numeric, where a float8 cast
  // would have stored 0.3.
  std::optional<std::string> weight;
  if (a.weight) weight = shortest_double_text(*a.weight);
  // Position is the only link to the SQL: the first element is $1 and the last, cohort_scope, is
  // $18. Adding or moving an entry means changing the column list and placeholders of all three
  // insert statements together.
  std::vector<pg::PgParam> params{
      pg::uuid(*id),
      pg::text(a.attesting_key_id),
      pg::text(a.attested_key_id),
      pg::text(a.attestation_type),
      pg::param(weight),
      pg::PgDialect::time(a.asserted_at),
      pg::PgDialect::time(a.expires_at),
      pg::jsonb(envelope),
      pg::bytea(std::span<const std::uint8_t>(p.content_hash)),
      pg::text(a.scrub_signature_classical),
      pg::param(a.scrub_signature_pqc),
      pg::text(a.scrub_key_id),
      pg::PgDialect::time(a.scrub_timestamp),
      pg::PgDialect::time(a.pqc_completed_at),
      pg::text(a.dizoziz_row_hash),
      pg::jsonb(subject_text),
      a.withdraws_admission_rule ? pg::int4(*a.withdraws_admission_rule) : pg::null(),
      pg::text(a.cohort_scope),
  };
  // Extras continue the numbering, so a single one becomes $19, the reference in
  // kInsertUnlessReferenced.
  params.insert(params.end(), extra.begin(), extra.end());
  return params;
}

// Runs `use` over the row's insert parameters $1..$18, then `extra` ones.
template <class Use>
auto with_row_params(const PreparedAttestation& p, std::initializer_list<pg::PgParam> extra, Use&& use) {
  // The list lives until `use` returns, which is why callers run their whole pipeline inside the
  // callable rather than carrying the parameters out of it.
  const std::vector<pg::PgParam> params = row_params(p, extra);
  return use(pg::Params(params));
}

// The key the write of a retraction naming `reference` locks.
std::string reference_lock_key(const PreparedAttestation& p) {
  // Built from the same three values that the NOT EXISTS test compares (type, attester,
  // reference), so any two writers that could duplicate each other share a key. p.reference must
  // be set. A hash collision between different keys only makes unrelated writers wait.
  return p.row.attestation_type + '\n' + p.row.attesting_key_id + '\n' + *p.reference;
}

// A step's failure as the client reported it.
pg::PgError client_failure(const pg::PgFailure& f) { return f.cause; }

// An insert's failure: a foreign-key refusal (the keys must be registered) is the caller's fault.
FederationError insert_failure(const pg::PgFailure& f) {
  return attestation_insert_failure(f.cause.is(kForeignKeyViolation), server_text(f.cause));
}

DirResult<std::vector<Attestation>> read_rows(pg::PostgresBackend& backend, const char* operation,
                                              std::string_view sql, std::span<const pg::PgParam> params) {
  auto session = Session::checkout_with_retry(backend);
  if (!session) return fail(std::move(session.error()));
  return session->all(operation, sql, rows::pg_row_to_attestation, params);
}

// One local row in one transaction and one round trip: with `replace`, the upsert lock and the
// delete of the key's row of the same dimension, then the insert. A failure rolls the whole
// transaction back.
DirResult<std::string> write_local(PostgresFederationDirectory& dir, pg::PostgresBackend& backend,
                                   LocalAttestationInput input, bool replace) {
  // Preparation is given the directory, so it runs before the checkout: this function holds no
  // pooled client meanwhile, and input that is refused never takes one.
  auto prepared = prepare_local_attestation(dir, std::move(input), now_utc());
  if (!prepared) return fail(std::move(prepared.error()));
  // A local row carries no content hash of its own yet and no reference; kPromote writes the hash
  // later. Only the row is moved out, so prepared->dimension stays usable below.
  PreparedAttestation p{std::move(prepared->row), {}, std::nullopt};
  auto session = Session::checkout_with_retry(backend);
  if (!session) return fail(std::move(session.error()));
  // The lock covers the same pair that the delete matches. kLocalLock hashes with seed 1 and
  // kReferenceLock with seed 0, which keeps the two kinds of key apart even for equal text.
  const pg::PgParam lock[] = {pg::text(p.row.attesting_key_id + '\n' + prepared->dimension)};
  const pg::PgParam replaced[] = {pg::text(p.row.attesting_key_id), pg::text(prepared->dimension)};
  return with_row_params(p, {}, [&](pg::Params row) -> DirResult<std::string> {
    std::vector<pg::PgPipelineStatement> steps{{kBegin, {}}};
    // The lock has to come before the delete. It is held until the transaction ends, so at read
    // committed the delete that follows sees the row a previous holder has just committed and
    // replaces it, instead of leaving two.
    if (replace) {
      steps.push_back({kLocalLock, lock});
      steps.push_back({kReplaceLocal, replaced});
    }
    // The insert's position depends on the mode: 3 with `replace` (BEGIN, lock, delete, insert,
    // COMMIT), 1 without. The handler compares the failed step with it.
    const std::size_t insert_step = steps.size();
    steps.push_back({kInsertLocal, row});
    steps.push_back({kCommit, {}});
    auto flight = session->pipeline(steps, [&](std::size_t failed, const pg::PgError& e) {
      if (failed == 0) return session->failure("begin tx", e);
      // Reached only with `replace`, for steps 1 and 2: a failed lock is reported under the same
      // name as a failed delete.
      if (failed < insert_step) return session->failure("local upsert delete", e);
      if (failed == insert_step) {
        if (e.is(kForeignKeyViolation)) {
          return FederationError::invalid_argument(
              "FK constraint violated on local attestation insert (attesting/attested/scrub key must exist in "
              "federation_keys): " + server_text(e));
        }
        return FederationError::backend("insert local attestation: " + server_text(e));
      }
      // Only COMMIT follows the insert, so whatever reaches this line is the commit's failure.
      return session->failure("local attestation commit", e);
    });
    if (!flight) return fail(std::move(flight.error()));
    // The insert has already run with its parameters, so the id can be moved out of the row.
    return std::move(p.row.attestation_id);
  });
}

}  // namespace

template <>
DirResult<std::string> PostgresFederationDirectory::attestation_upsert_local(LocalAttestationInput input) {
  return write_local(*this, *backend_, std::move(input), true);
}

// Without `replace` there is neither lock nor delete: local rows of the same key and dimension
// stay, and this one is added beside them.
template <>
DirResult<std::string> PostgresFederationDirectory::attestation_insert_local(LocalAttestationInput input) {
  return write_local(*this, *backend_, std::move(input), false);
}

DirResult<void> attestation_rows::write_prepared(pg::PostgresBackend& backend, const PreparedAttestation& p) {
  auto session = Session::checkout_with_retry(backend);
  if (!session) return fail(std::move(session.error()));
  // A row that names no reference has nothing to be a duplicate of, so it needs neither the lock
  // nor the guarded insert.
  if (!p.reference) {
    // One statement, whose failure is worded by its cause.
    return with_row_params(p, {}, [&](pg::Params row) -> DirResult<void> {
      const pg::PgPipelineStatement steps[] = {{kInsertAttestation, row}};
      auto flight = session->pipeline(steps, [](std::size_t, const pg::PgError& e) {
        return insert_failure(pg::PgFailure{{}, e});
      });
      if (!flight) return fail(std::move(flight.error()));
      return {};
    });
  }
  // One round trip: the lock, then the insert guarded by the reference test, in one transaction.
  // Each statement reads after the lock is held, so a writer naming the same reference that
  // committed meanwhile is seen.
  const pg::PgParam lock[] = {pg::text(reference_lock_key(p))};
  return with_row_params(p, {pg::text(*p.reference)}, [&](pg::Params row) -> DirResult<void> {
    // The enumerators must keep the order of `steps`, since the pipeline reports a failure by its
    // index there.
    enum Step : std::size_t { kBeginStep, kLockStep, kInsertStep, kCommitStep };
    const pg::PgPipelineStatement steps[] = {
        {kBegin, {}}, {kReferenceLock, lock}, {kInsertUnlessReferenced, row}, {kCommit, {}}};
    // A failure leaves the client outside any transaction (or marks it for the pool to drop).
    auto flight = session->pipeline(steps, [&](std::size_t failed, const pg::PgError& e) {
      switch (failed) {
        case kBeginStep:
        case kLockStep:
          return session->failure("dedup lookup structural composer", e);
        case kInsertStep:
          return insert_failure(pg::PgFailure{{}, e});
        default:
          return session->failure("insert attestation", e);
      }
    });
    if (!flight) return fail(std::move(flight.error()));
    // Success does not mean a row was added: when the attester already holds a matching
    // retraction, the guarded insert adds 0 rows, the transaction commits, and the caller gets the
    // same answer.
    return {};
  });
}

// Writes a batch in one transaction and one round trip: for each item its row, if it has one, then
// `follow_up` with the item's key as $1. The answer holds one affected-row count per item, in the
// order of the items. A failure at any step stores nothing of the batch.
DirResult<std::vector<std::uint64_t>> attestation_rows::write_prepared_then(pg::PostgresBackend& backend,
                                                                           std::span<const AttestationBatchItem> items,
                                                                           std::string_view operation,
                                                                           std::string_view follow_up) {
  // Every parameter list is made before the first statement refers to it: the lists never move.
  std::vector<std::vector<pg::PgParam>> params(items.size());
  std::vector<std::array<pg::PgParam, 1>> locks(items.size());
  std::vector<std::array<pg::PgParam, 1>> keys(items.size());
  std::vector<pg::PgPipelineStatement> steps;
  // An upper bound: BEGIN and COMMIT, plus at most a lock, an insert and a follow-up per item. Two
  // items need 8 steps at most, and fewer when a row has no reference or is missing.
  steps.reserve(2 + 3 * items.size());
  std::vector<std::size_t> follow_up_steps;
  follow_up_steps.reserve(items.size());
  steps.push_back({kBegin, {}});
  for (std::size_t i = 0; i < items.size(); ++i) {
    // An item without a row still runs its follow-up.
    if (const PreparedAttestation* p = items[i].row) {
      if (p->reference) {
        // Two items of one batch may share a reference: the transaction already holds the lock, so
        // it does not wait for itself, and the second insert sees the first row and adds nothing.
        locks[i][0] = pg::text(reference_lock_key(*p));
        params[i] = row_params(*p, {pg::text(*p->reference)});
        steps.push_back({kReferenceLock, locks[i]});
        steps.push_back({kInsertUnlessReferenced, params[i]});
      } else {
        params[i] = row_params(*p, {});
        steps.push_back({kInsertAttestation, params[i]});
      }
    }
    keys[i][0] = pg::bytea(items[i].key);
    // Items take a varying number of steps, so each follow-up's position is noted as it is added.
    // With a referenced row first and an item without a row second, the steps are BEGIN, lock,
    // insert, follow-up, follow-up, COMMIT, and the positions kept are 3 and 4.
    follow_up_steps.push_back(steps.size());
    steps.push_back({follow_up, keys[i]});
  }
  steps.push_back({kCommit, {}});
  // Every step answers the client's own error: the batch words each failure once, as its
  // operation's.
  auto flight = [&]() -> Result<std::vector<pg::PgRows>, pg::PgError> {
    // The session lives only inside this lambda, so it is gone before the failure is worded or the
    // counts are read. client_failure reduces a failed checkout to the same error type that the
    // steps answer.
    auto session = pg::PgSession<pg::PgError>::checkout_with_retry(backend, &client_failure);
    if (!session) return fail(std::move(session.error()));
    return session->pipeline(steps, [](std::size_t, const pg::PgError& e) { return e; });
  }();
  if (!flight) return fail(FederationError::backend(fmt::concat(operation, ": ", flight.error().display)));
  std::vector<std::uint64_t> changed;
  changed.reserve(follow_up_steps.size());
  // The flight holds one result per step, so the noted positions index it directly. A count of 0
  // is passed on, not treated as a failure; an insert skipped for its reference is not reported
  // here.
  for (std::size_t i : follow_up_steps) changed.push_back((*flight)[i].affected());
  return changed;
}

// The ingest sequence is shared code; this body supplies the parts that differ: a trust gate
// asking admission_check about the attesting key, and a writer that takes its own client when it
// is called.
template <>
DirResult<void> PostgresFederationDirectory::put_attestation(Attestation attestation) {
  auto write = [this](const PreparedAttestation& p) { return attestation_rows::write_prepared(*backend_, p); };
  auto trust_gate = [this](const Attestation& a) { return admission_check(a.attesting_key_id); };
  return ingest_federation_attestation(*this, trust_gate, axis_schema_step(), std::move(attestation), write, now_utc());
}

template <>
DirResult<std::optional<Attestation>> PostgresFederationDirectory::get_attestation(std::string_view attestation_id) {
  // The checkout comes before the id is looked at, so a pool failure is reported even for an id
  // that could not match anything.
  auto session = Session::checkout_with_retry(*backend_);
  if (!session) return fail(std::move(session.error()));
  auto text = canonical_uuid_text(attestation_id);
  // Text that is not a UUID can name no row, so it answers "not found" rather than an error.
  if (!text) return std::optional<Attestation>();
  return session->one("get_attestation", kGetAttestation, rows::pg_row_to_attestation, *pg::Uuid::parse(*text));
}

DirResult<std::vector<Attestation>> attestation_rows::binding_content(pg::PostgresBackend& backend,
                                                                     std::string_view content_hash) {
  // The hash is wrapped as a JSON array because the query tests containment: abc becomes ["abc"].
  json::Array one;
  one.emplace_back(json::Value(content_hash));
  const std::string needle = json::to_text(json::Value(std::move(one)));
  const pg::PgParam params[] = {pg::jsonb(needle)};
  return read_rows(backend, "attestations_binding_content", kBindingContent, params);
}

template <>
DirResult<std::vector<Attestation>> PostgresFederationDirectory::list_consent_revocations(
    std::optional<Timestamp> since) {
  if (!since) return read_rows(*backend_, "list_consent_revocations", kConsentRevocations, {});
  // PostgreSQL timestamps hold microseconds, so finer digits are cut: .1234567 becomes .123456,
  // and with the inclusive bound a row stored at .123456 is still listed.
  const pg::PgParam params[] = {pg::PgDialect::time(since->truncated_to_micros())};
  return read_rows(*backend_, "list_consent_revocations", kConsentRevocationsSince, params);
}

template <>
DirResult<bool> PostgresFederationDirectory::promote_attestation(std::string_view attestation_id,
                                                                std::string_view original_content_hash,
                                                                std::string_view scrub_signature_classical,
                                                                std::string_view scrub_signature_pqc,
                                                                std::string_view scrub_key_id,
                                                                Timestamp scrub_timestamp) {
  // Only the UPDATE is specific to this backend. It answers the number of rows changed, which is 0
  // when the row has left the local tier since it was read; promote_local_attestation receives
  // that count.
  auto update = [this](const Attestation& row, const crypto::Bytes& hash) -> DirResult<std::int64_t> {
    auto session = Session::checkout_with_retry(*backend_);
    if (!session) return fail(std::move(session.error()));
    auto id = pg::Uuid::parse(row.attestation_id);
    // The order follows $1..$8 of kPromote. The content hash comes from its own argument as raw
    // bytes, the other values from the row.
    const pg::PgParam params[] = {pg::bytea(std::span<const std::uint8_t>(hash)), pg::text(row.scrub_signature_classical),
                                  pg::param(row.scrub_signature_pqc), pg::text(row.scrub_key_id),
                                  pg::PgDialect::time(row.scrub_timestamp), pg::PgDialect::time(row.pqc_completed_at),
                                  pg::text(row.dizoziz_row_hash), pg::uuid(*id)};
    auto changed = session->exec("promote_attestation", kPromote, std::span<const pg::PgParam>(params));
    if (!changed) return fail(std::move(changed.error()));
    return static_cast<std::int64_t>(*changed);
  };
  return promote_local_attestation(*this, attestation_id, original_content_hash, scrub_signature_classical,
                                   scrub_signature_pqc, scrub_key_id, scrub_timestamp, now_utc(), update);
}

template <>
DirResult<void> PostgresFederationDirectory::attach_attestation_pqc_signature(std::string_view attestation_id,
                                                                            std::string_view scrub_signature_pqc) {
  // The row read and the update each take their own pooled client in turn, never two at once.
  auto update = [this](const Attestation& row) -> DirResult<std::int64_t> {
    auto session = Session::checkout_with_retry(*backend_);
    if (!session) return fail(std::move(session.error()));
    // The row passed in must already carry the new signature, since it is dereferenced here, along
    // with the completion time and row hash that belong to it. A count of 0 means that the guard
    // in kAttachPqc matched no row.
    auto changed = session->exec("attach_attestation_pqc_signature", kAttachPqc, pg::text(*row.scrub_signature_pqc),
                                 pg::PgDialect::time(row.pqc_completed_at), pg::text(row.dizoziz_row_hash),
                                 *pg::Uuid::parse(row.attestation_id));
    if (!changed) return fail(std::move(changed.error()));
    return static_cast<std::int64_t>(*changed);
  };
  return attach_attestation_pqc(*this, attestation_id, scrub_signature_pqc, now_utc(), update);
}

}  // namespace quarn::federation
