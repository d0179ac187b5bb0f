// PostgreSQL bodies of the revocation operations. Same order and names as sqlite.cpp.
#include <algorithm>
#include <chrono>

#include "federation/directory/attestations/attestations.hpp"
#include "federation/directory/backends.hpp"
#include "federation/directory/postgres_text.hpp"
#include "federation/directory/revocations/revocations.hpp"
#include "federation/directory/revocations/store.hpp"
#include "federation/rows/key_select.hpp"
#include "federation/rows/rows.hpp"
#include "json/writer.hpp"
#include "store/common/session.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"
#include "util/gcc12_false_positive.hpp"

namespace quarn::federation {
namespace {

namespace pg = store::pg;
using store::now_utc;
using postgres_text::server_text;
using Session = pg::PgSession<FederationError>;

#define QUARN_REVOCATION_COLUMNS                                                                                \
  "revocation_id::text AS revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "    \
  "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "  \
  "scrub_timestamp, pqc_completed_at, observed_region, dizoziz_row_hash"

constexpr std::string_view kGetRevocation =
    "SELECT " QUARN_REVOCATION_COLUMNS " FROM quarnvorn.federation_revocations WHERE revocation_id = $1";

constexpr const char* kListPrefix = "SELECT " QUARN_REVOCATION_COLUMNS " FROM quarnvorn.federation_revocations ";

#undef QUARN_REVOCATION_COLUMNS

// The write runs in one flight: BEGIN, the lock, the insert, COMMIT (PgConnection::pipeline).
constexpr std::string_view kBegin = "BEGIN";
// Writers of one revoked key queue here, so the insert's rule below sees every earlier writer's row.
constexpr std::string_view kRevokedKeyLock = "SELECT pg_advisory_xact_lock(hashtextextended($1, 2))";
constexpr std::string_view kCommit = "COMMIT";

// The anti-rollback rule and the insert in one statement (run after the lock, so its snapshot sees
// every earlier writer of the key): nothing is inserted when a stored scrub_timestamp of the key is
// not earlier than the submitted one. The envelope column is json: it keeps the text as written.
constexpr std::string_view kInsertRevocation =
    "INSERT INTO quarnvorn.federation_revocations (revocation_id, revoked_key_id, revoking_key_id, reason, "
    "revoked_at, effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, observed_region, dizoziz_row_hash) "
    "SELECT $1, $2, $3, $4, $5, $6, $7::text::json, $8, $9, $10, $11, $12, $13, $14, $15 WHERE NOT EXISTS ("
    "SELECT 1 FROM quarnvorn.federation_revocations WHERE revoked_key_id = $2 AND scrub_timestamp >= $12)";

// Read only when the rule refused the insert: the stored time the submission lost to.
constexpr std::string_view kRollbackLookup =
    "SELECT scrub_timestamp FROM quarnvorn.federation_revocations WHERE revoked_key_id = $1 "
    "ORDER BY scrub_timestamp DESC LIMIT 1";

constexpr std::string_view kAttachPqc =
    "UPDATE quarnvorn.federation_revocations SET scrub_signature_pqc = $1, pqc_completed_at = $2, "
    "dizoziz_row_hash = $3 WHERE revocation_id = $4 AND pqc_completed_at IS NULL";

constexpr std::string_view kRevokedProbe =
    "SELECT 1 FROM quarnvorn.federation_revocations WHERE revoked_key_id = $1 AND effective_at <= $2 LIMIT 1";

constexpr std::string_view kForeignKeyViolation = "23503";

// ---- reads ahead -----------------------------------------------------------------------------------
// The directory's own reads, sent in one flight before a check needs them, so the answers are the
// ones the directory would give (from one snapshot). A flight that fails answers nothing ahead: every
// read then goes to the directory as it comes.

constexpr auto kLookupKey = rows::pg_key_select("WHERE key_id = $1");

// The revoked key ($1) and the keys that signed it, link by link, as the authority walk follows
// them: it stops after the root (signed by itself), after the link signed by the revoking key ($2),
// and at 64 links.
constexpr auto kProvenanceChain = rows::join_sql(
    "WITH RECURSIVE chain (link_id, next_id, depth) AS (SELECT key_id, scrub_key_id, 1 FROM "
    "quarnvorn.federation_keys WHERE key_id = $1 UNION ALL SELECT k.key_id, k.scrub_key_id, c.depth + 1 FROM chain c "
    "JOIN quarnvorn.federation_keys k ON k.key_id = c.next_id WHERE c.next_id <> c.link_id AND c.next_id <> $2 AND "
    "c.depth < 64) SELECT ",
    rows::kKeyColumns, " FROM chain JOIN quarnvorn.federation_keys ON key_id = link_id ORDER BY depth");
constexpr std::size_t kChainLinks = 64;

// The signing key of the revocation $1, and that key's revocations (as revocations_for orders them).
constexpr auto kRevocationSignerKey = rows::pg_key_select(
    "WHERE key_id = (SELECT scrub_key_id FROM quarnvorn.federation_revocations WHERE revocation_id = $1)");
constexpr std::string_view kRevocationSignerRevocations =
    "SELECT revocation_id::text AS revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "
    "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, observed_region, dizoziz_row_hash "
    "FROM quarnvorn.federation_revocations WHERE revoked_key_id = (SELECT scrub_key_id FROM "
    "quarnvorn.federation_revocations WHERE revocation_id = $1) ORDER BY effective_at DESC, revocation_id DESC";

// A key lookup's rows as the lookup answers them: none, or the one row decoded. Nothing for more
// (the lookup's row-count failure is left to the directory).
std::optional<DirResult<std::optional<KeyRecord>>> key_answer(const pg::PgRows& rows) {
  if (rows.size() > 1) return std::nullopt;
  if (rows.empty()) return DirResult<std::optional<KeyRecord>>(std::optional<KeyRecord>());
  auto decoded = rows::pg_row_to_key_record(rows[0]);
  if (!decoded) return DirResult<std::optional<KeyRecord>>(fail(std::move(decoded.error())));
  return DirResult<std::optional<KeyRecord>>(std::optional<KeyRecord>(std::move(*decoded)));
}

// The signing key, its "revoked at now" probe and the provenance chain of the revoked key.
void read_revocation_checks_ahead(pg::PostgresBackend& backend, const Revocation& r, Timestamp now,
                                  RevocationReads& reads) {
  // Nothing is put ahead when the reads fail: the directory then reads each one itself.
  auto session = pg::PgSession<FederationError>::checkout_with_retry(backend);
  if (!session) return;
  const pg::PgParam signer[] = {pg::text(r.scrub_key_id)};
  const pg::PgParam probe[] = {pg::text(r.scrub_key_id), pg::PgDialect::time(now.truncated_to_micros())};
  const pg::PgParam chain[] = {pg::text(r.revoked_key_id), pg::text(r.revoking_key_id)};
  // The walk reads nothing when a key revokes itself.
  const bool walk = r.revoking_key_id != r.revoked_key_id;
  const pg::PgPipelineStatement steps[] = {{kLookupKey, signer}, {kRevokedProbe, probe}, {kProvenanceChain, chain}};
  auto flight = session->pipeline("revocation checks", std::span(steps, walk ? 3 : 2));
  if (!flight) return;
  const std::vector<pg::PgRows>& rows = *flight;
  if (auto answer = key_answer(rows[0])) {
    reads.put_key(r.scrub_key_id, std::move(*answer));
  }
  reads.put_revoked_at(r.scrub_key_id, now, !rows[1].empty());
  if (!walk) return;
  // Each link under its key_id; a link that is not stored is answered as absent, as the lookup would.
  std::string next = r.revoked_key_id;
  bool ended = false;
  for (const pg::PgRow row : rows[2]) {
    auto key_id = row.text(0);
    if (!key_id || *key_id != next) return;  // not the link the walk asks next: leave the rest to the directory
    auto decoded = rows::pg_row_to_key_record(row);
    if (!decoded) {
      reads.put_key(std::move(*key_id), fail(std::move(decoded.error())));
      return;
    }
    next = decoded->scrub_key_id;
    ended = next == decoded->key_id || next == r.revoking_key_id;
    reads.put_key(std::move(*key_id), std::optional<KeyRecord>(std::move(*decoded)));
  }
  if (!ended && rows[2].size() < kChainLinks) reads.put_key(std::move(next), std::optional<KeyRecord>());
}

Timestamp from_pg(pg::Timestamp t) { return Timestamp::from_sys_micros(t); }

// The insert's fifteen columns, in the order of both insert statements.
std::vector<pg::PgParam> row_params(const PreparedRevocation& p, const pg::Uuid& id, const std::string& envelope) {
  const Revocation& r = p.row;
  return {
      pg::uuid(id),
      pg::text(r.revoked_key_id),
      pg::text(r.revoking_key_id),
      pg::param(r.reason),
      pg::PgDialect::time(r.revoked_at),
      pg::PgDialect::time(r.effective_at),
      pg::text(envelope),
      pg::bytea(std::span<const std::uint8_t>(p.content_hash)),
      pg::text(r.scrub_signature_classical),
      pg::param(r.scrub_signature_pqc),
      pg::text(r.scrub_key_id),
      pg::PgDialect::time(r.scrub_timestamp),
      pg::PgDialect::time(r.pqc_completed_at),
      pg::text(r.observed_region),
      pg::text(r.dizoziz_row_hash),
  };
}

enum Step : std::size_t { kBeginStep, kLockStep, kInsertStep, kCommitStep };

}  // namespace

template <>
DirResult<void> PostgresFederationDirectory::put_revocation(Revocation revocation) {
  auto write = [this](const PreparedRevocation& p) -> DirResult<void> {
    const Revocation& r = p.row;
    const std::string envelope = json::to_text(r.revocation_envelope);
    auto id = pg::Uuid::parse(r.revocation_id);  // canonical already
    auto session = pg::PgSession<FederationError>::checkout_with_retry(*backend_);
    if (!session) return fail(std::move(session.error()));
    const pg::PgParam key[] = {pg::text(r.revoked_key_id)};
    const std::vector<pg::PgParam> row = row_params(p, *id, envelope);
    const pg::PgPipelineStatement steps[] = {{kBegin, {}}, {kRevokedKeyLock, key}, {kInsertRevocation, row}, {kCommit, {}}};
    // A failure leaves the client outside any transaction (or marks it for the pool to drop).
    auto flight = session->pipeline(steps, [&](std::size_t failed, const pg::PgError& e) {
      switch (failed) {
        case kBeginStep:
        case kLockStep:
          return session->failure("anti-rollback lookup", e);
        case kInsertStep:
          return revocation_insert_failure(e.is(kForeignKeyViolation), server_text(e));
        default:
          return session->failure("insert revocation", e);
      }
    });
    if (!flight) return fail(std::move(flight.error()));
    if ((*flight)[kInsertStep].affected() != 0) return {};
    // Refused by the rule: name the stored time it lost to (a later writer's, if one came since).
    constexpr std::string_view op = "anti-rollback lookup";
    auto latest = session->one(op, kRollbackLookup, [](const pg::PgRow& stored) { return stored.timestamp(0); },
                               r.revoked_key_id);
    if (!latest) return fail(std::move(latest.error()));
    if (!*latest) return fail(FederationError::backend(store::step_message(op, "no stored time")));
    return fail(revocation_rollback(r, from_pg(**latest)));
  };
  auto trust_gate = [this](const Revocation& r) { return admission_check(r.revoking_key_id); };
  auto read_ahead = [this](const Revocation& r, Timestamp now, RevocationReads& reads) {
    read_revocation_checks_ahead(*backend_, r, now, reads);
  };
  return store_revocation(*this, std::move(revocation), trust_gate, write, now_utc(), read_ahead);
}

namespace {

// A completion's read from the three results of its flight (the row, its signing key, that key's
// revocations): the row, with the signing key and its revocations put ahead in `reads`. None when
// the flight answered more than one row; the row is then read alone.
std::optional<DirResult<std::optional<Revocation>>> completion_read_answer(std::span<const pg::PgRows> flight,
                                                                           RevocationReads& reads) {
  using Answer = DirResult<std::optional<Revocation>>;
  if (flight[0].size() > 1) return std::nullopt;
  if (flight[0].empty()) return Answer(std::optional<Revocation>());
  auto decoded = rows::pg_row_to_revocation(flight[0][0]);
  if (!decoded) return Answer(fail(std::move(decoded.error())));
  if (auto answer = key_answer(flight[1])) {
    // Absent or the row's own signer; any other row is left to the directory.
    if (!*answer || !**answer || (**answer)->key_id == decoded->scrub_key_id) {
      reads.put_key(decoded->scrub_key_id, std::move(*answer));
    }
  }
  std::vector<Revocation> revocations;
  std::optional<FederationError> undecodable;
  for (const pg::PgRow row : flight[2]) {
    auto r = rows::pg_row_to_revocation(row);
    if (!r) {
      undecodable = std::move(r.error());
      break;
    }
    revocations.push_back(std::move(*r));
  }
  if (undecodable) {
    reads.put_revocations_for(decoded->scrub_key_id, fail(std::move(*undecodable)));
  } else {
    reads.put_revocations_for(decoded->scrub_key_id, std::move(revocations));
  }
  return Answer(std::optional<Revocation>(std::move(*decoded)));
}

// The row alone, when no flight answered it.
DirResult<std::optional<Revocation>> read_completion_row(Session& session, const pg::Uuid& id) {
  return session.one("attach lookup", kGetRevocation, rows::pg_row_to_revocation, pg::uuid(id));
}

std::array<pg::PgParam, 4> completion_params(const Revocation& row, const pg::Uuid& id) {
  return {pg::text(*row.scrub_signature_pqc), pg::PgDialect::time(row.pqc_completed_at),
          pg::text(row.dizoziz_row_hash), pg::uuid(id)};
}

// The completions' reads, each one statement over the list of ids ($1, canonical UUID text): the
// rows, their signing keys, and those keys' revocations grouped by key (in each group in the order
// kRevocationSignerRevocations gives them). The signing keys are matched as `= ANY` of an array so
// that the plan looks each up in its index: written `IN (SELECT ...)`, the plan expected as many
// signers as ids and hashed them against a scan of the whole revocations table.
constexpr std::string_view kGetRevocationsByIds =
    "SELECT revocation_id::text AS revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "
    "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, observed_region, dizoziz_row_hash "
    "FROM quarnvorn.federation_revocations WHERE revocation_id = ANY ($1::text[]::uuid[])";
constexpr auto kRevocationsSignerKeys = rows::pg_key_select(
    "WHERE key_id = ANY (ARRAY(SELECT scrub_key_id FROM quarnvorn.federation_revocations "
    "WHERE revocation_id = ANY ($1::text[]::uuid[])))");
constexpr std::string_view kRevocationsSignerRevocations =
    "SELECT revocation_id::text AS revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "
    "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, observed_region, dizoziz_row_hash "
    "FROM quarnvorn.federation_revocations WHERE revoked_key_id = ANY (ARRAY(SELECT scrub_key_id FROM "
    "quarnvorn.federation_revocations WHERE revocation_id = ANY ($1::text[]::uuid[]))) "
    "ORDER BY revoked_key_id, effective_at DESC, revocation_id DESC";

// The completed rows in one statement: ($1 ids, $2 signatures, $3 row hashes, $4 the completion
// instant they share). Answers the ids it changed; a row already complete is left as it is.
constexpr std::string_view kAttachPqcAll =
    "UPDATE quarnvorn.federation_revocations r SET scrub_signature_pqc = u.signature, pqc_completed_at = $4, "
    "dizoziz_row_hash = u.row_hash FROM unnest($1::text[], $2::text[], $3::text[]) AS u(id, signature, row_hash) "
    "WHERE r.revocation_id = u.id::uuid AND r.pqc_completed_at IS NULL RETURNING r.revocation_id::text";

// What the reads of a set of completions answered, row by row as a read of one row would: the row,
// with its signing key and that key's revocations put ahead.
struct CompletionReads {
  // None when an id was not answered by the flight (the row is then read alone).
  std::optional<DirResult<std::optional<Revocation>>> answer(std::string_view canonical_id,
                                                             RevocationReads& reads) const {
    using Answer = DirResult<std::optional<Revocation>>;
    auto asked = std::find(ids_.begin(), ids_.end(), canonical_id);
    if (asked == ids_.end()) return std::nullopt;
    auto row = std::find_if(rows_.begin(), rows_.end(), [&](const auto& r) { return r.first == canonical_id; });
    if (row == rows_.end()) return Answer(std::optional<Revocation>());
    if (!row->second) return Answer(fail(row->second.error()));
    const Revocation& decoded = *row->second;
    auto key = std::find_if(keys_.begin(), keys_.end(), [&](const auto& k) { return k.first == decoded.scrub_key_id; });
    if (key == keys_.end()) {
      reads.put_key(decoded.scrub_key_id, std::optional<KeyRecord>());
    } else {
      reads.put_key(decoded.scrub_key_id, key->second);
    }
    auto revocations = std::find_if(revocations_.begin(), revocations_.end(),
                                    [&](const auto& g) { return g.first == decoded.scrub_key_id; });
    if (revocations == revocations_.end()) {
      reads.put_revocations_for(decoded.scrub_key_id, std::vector<Revocation>());
    } else {
      reads.put_revocations_for(decoded.scrub_key_id, revocations->second);
    }
    return Answer(std::optional<Revocation>(decoded));
  }

  std::vector<std::string> ids_;
  std::vector<std::pair<std::string, DirResult<Revocation>>> rows_;
  std::vector<std::pair<std::string, DirResult<std::optional<KeyRecord>>>> keys_;
  std::vector<std::pair<std::string, DirResult<std::vector<Revocation>>>> revocations_;
};

// The three reads of the completions of `ids` (canonical UUID text, each once) in one flight. None
// when the flight fails or answers what a read of one row would not (each row is then read alone).
std::optional<CompletionReads> read_completions_ahead(Session& session, std::span<const std::string> ids) {
  const pg::PgParam by_ids[] = {pg::text_array(ids)};
  const pg::PgPipelineStatement steps[] = {
      {kGetRevocationsByIds, by_ids}, {kRevocationsSignerKeys, by_ids}, {kRevocationsSignerRevocations, by_ids}};
  auto flight = session.pipeline("attach lookup", steps);
  if (!flight) return std::nullopt;
  CompletionReads out;
  out.ids_.assign(ids.begin(), ids.end());
  for (const pg::PgRow row : (*flight)[0]) {
    auto id = row.text(0);
    if (!id) return std::nullopt;
    out.rows_.emplace_back(std::move(*id), rows::pg_row_to_revocation(row));
  }
  for (const pg::PgRow row : (*flight)[1]) {
    auto key_id = row.text(0);
    if (!key_id) return std::nullopt;
    auto decoded = rows::pg_row_to_key_record(row);
    if (decoded) {
      out.keys_.emplace_back(std::move(*key_id), std::optional<KeyRecord>(std::move(*decoded)));
    } else {
      out.keys_.emplace_back(std::move(*key_id), fail(std::move(decoded.error())));
    }
  }
  // A key's revocations up to the first that does not decode, which then answers for them all.
  for (const pg::PgRow row : (*flight)[2]) {
    auto key_id = row.text(1);
    if (!key_id) return std::nullopt;
    if (out.revocations_.empty() || out.revocations_.back().first != *key_id) {
      out.revocations_.emplace_back(std::move(*key_id), std::vector<Revocation>());
    }
    auto& group = out.revocations_.back().second;
    if (!group) continue;
    auto decoded = rows::pg_row_to_revocation(row);
    if (decoded) {
      group->push_back(std::move(*decoded));
    } else {
      group = fail(std::move(decoded.error()));
    }
  }
  return out;
}

// The guarded update of the completed rows in one statement: for each row, whether it changed.
// Rows that share an id (the first changes it, the later ones find it complete) or a completion
// instant other than the first row's go through one statement each, in one transaction, in order.
DirResult<std::vector<bool>> update_completions(Session& session, std::span<const Revocation> rows) {
  constexpr std::string_view op = "attach_revocation_pqc_signature";
  std::vector<bool> out(rows.size(), false);
  if (rows.empty()) return out;
  bool together = true;
  std::vector<std::string> ids, signatures, hashes;
  for (const Revocation& row : rows) {
    together = together && row.pqc_completed_at == rows.front().pqc_completed_at &&
               std::find(ids.begin(), ids.end(), row.revocation_id) == ids.end();
    ids.push_back(row.revocation_id);
    signatures.push_back(*row.scrub_signature_pqc);
    hashes.push_back(row.dizoziz_row_hash);
  }
  if (!together) {
    std::vector<std::array<pg::PgParam, 4>> params;
    params.reserve(rows.size());
    std::vector<pg::PgPipelineStatement> updates{{kBegin, {}}};
    for (const Revocation& row : rows) {
      params.push_back(completion_params(row, *pg::Uuid::parse(row.revocation_id)));
      updates.push_back({kAttachPqc, params.back()});
    }
    updates.push_back({kCommit, {}});
    auto flight = session.pipeline(op, updates);
    if (!flight) return fail(std::move(flight.error()));
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = (*flight)[i + 1].affected() != 0;
    return out;
  }
  const pg::PgParam params[] = {pg::text_array(ids), pg::text_array(signatures), pg::text_array(hashes),
                                pg::PgDialect::time(rows.front().pqc_completed_at)};
  auto changed = session.each(
      op, kAttachPqcAll,
      [&](const pg::PgRow& row) -> Result<void, pg::PgError> {
        auto id = row.text(0);
        if (!id) return fail(std::move(id.error()));
        auto at = std::find(ids.begin(), ids.end(), *id);
        if (at != ids.end()) out[static_cast<std::size_t>(at - ids.begin())] = true;
        return {};
      },
      std::span<const pg::PgParam>(params));
  if (!changed) return fail(std::move(changed.error()));
  return out;
}

}  // namespace

template <>
DirResult<void> PostgresFederationDirectory::attach_own_revocation_pqc(
    std::string_view revocation_id, std::string_view scrub_signature_pqc,
    std::optional<std::string_view> own_pqc_pubkey_b64) {
  // The row read and the update each take their own pooled client in turn, never two at once. The
  // read brings the signing key and its revocations along in the same flight.
  auto read = [this](std::string_view canonical_id, RevocationReads& reads) -> DirResult<std::optional<Revocation>> {
    auto session = Session::checkout_with_retry(*backend_);
    if (!session) return fail(std::move(session.error()));
    auto id = pg::Uuid::parse(canonical_id);
    const pg::PgParam by_id[] = {pg::uuid(*id)};
    const pg::PgPipelineStatement steps[] = {
        {kGetRevocation, by_id}, {kRevocationSignerKey, by_id}, {kRevocationSignerRevocations, by_id}};
    // A failed flight is not an answer: the row is then read alone.
    if (auto flight = session->pipeline("attach lookup", steps)) {
      if (auto answer = completion_read_answer(*flight, reads)) return std::move(*answer);
    }
    return read_completion_row(*session, *id);
  };
  auto update = [this](const Revocation& row) -> DirResult<std::int64_t> {
    auto session = Session::checkout_with_retry(*backend_);
    if (!session) return fail(std::move(session.error()));
    const auto params = completion_params(row, *pg::Uuid::parse(row.revocation_id));
    auto changed = session->exec("attach_revocation_pqc_signature", kAttachPqc, std::span<const pg::PgParam>(params));
    if (!changed) return fail(std::move(changed.error()));
    return static_cast<std::int64_t>(*changed);
  };
  return attach_revocation_pqc(*this, revocation_id, scrub_signature_pqc, now_utc(), read, update,
                               own_pqc_pubkey_b64);
}

// Two round trips for the lot, three statements and one: the reads of every completion in one
// flight (the rows, their signing keys, those keys' revocations, each a single statement over the
// list of ids), then every update in one statement.
template <>
std::vector<DirResult<void>> PostgresFederationDirectory::attach_own_revocation_pqc_each(
    std::span<const OwnPqcCompletion> completions, std::string_view own_pqc_pubkey_b64) {
  // The ids that read as a UUID, canonical, each once.
  std::vector<std::string> ids;
  for (const OwnPqcCompletion& c : completions) {
    auto canonical = canonical_uuid_text(c.revocation_id);
    if (!canonical || !pg::Uuid::parse(*canonical)) continue;
    if (std::find(ids.begin(), ids.end(), *canonical) == ids.end()) ids.push_back(std::move(*canonical));
  }
  std::optional<CompletionReads> ahead;
  if (!ids.empty()) {
    if (auto session = Session::checkout_with_retry(*backend_)) ahead = read_completions_ahead(*session, ids);
  }
  auto read = [&](std::string_view canonical_id, RevocationReads& reads) -> DirResult<std::optional<Revocation>> {
    if (ahead) {
      if (auto answer = ahead->answer(canonical_id, reads)) return std::move(*answer);
    }
    auto session = Session::checkout_with_retry(*backend_);
    if (!session) return fail(std::move(session.error()));
    return read_completion_row(*session, *pg::Uuid::parse(canonical_id));
  };
  auto update_all = [this](std::span<const Revocation> rows) {
    using Changed = DirResult<std::int64_t>;
    std::vector<Changed> out;
    auto session = Session::checkout_with_retry(*backend_);
    if (!session) {
      out.assign(rows.size(), Changed(fail(std::move(session.error()))));
      return out;
    }
    auto changed = update_completions(*session, rows);
    if (!changed) {
      // Nothing of the statement stays: every row answers its failure.
      out.assign(rows.size(), Changed(fail(std::move(changed.error()))));
      return out;
    }
    for (bool row_changed : *changed) out.emplace_back(row_changed ? 1 : 0);
    return out;
  };
  return federation::attach_own_revocation_pqc_each(*this, completions, own_pqc_pubkey_b64, now_utc(), read,
                                                    update_all);
}

DirResult<bool> revocation_rows::key_revoked_at(pg::PostgresBackend& backend, std::string_view key_id, Timestamp at) {
  auto session = pg::PgSession<FederationError>::checkout_with_retry(backend);
  if (!session) return fail(std::move(session.error()));
  auto row = session->one("revoked probe", kRevokedProbe, [](const pg::PgRow&) { return true; }, key_id,
                          pg::PgDialect::time(at.truncated_to_micros()));
  if (!row) return fail(std::move(row.error()));
  return row->has_value();
}

QUARN_GCC12_BOUNDS_FALSE_POSITIVE_BEGIN  // "$" + std::to_string(n)
Result<RevocationPage, errors::ReadError> list_revocations(pg::PostgresBackend& backend, const RevocationFilter& filter,
                                                           const std::optional<RevocationCursor>& cursor,
                                                           std::int64_t limit) {
  using errors::ReadError;
  auto session = pg::PgSession<ReadError>::checkout(backend);
  if (!session) return fail(std::move(session.error()));
  std::string where;
  std::vector<pg::PgParam> params;
  auto add = [&](std::string condition) { where += (where.empty() ? "WHERE " : " AND ") + condition; };
  auto next = [&] { return "$" + std::to_string(params.size()); };
  if (filter.revoked_key_id) {
    params.push_back(pg::text(*filter.revoked_key_id));
    add("revoked_key_id = " + next());
  }
  if (filter.revoking_key_id) {
    params.push_back(pg::text(*filter.revoking_key_id));
    add("revoking_key_id = " + next());
  }
  if (filter.pqc_completed) add(*filter.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  if (cursor) {
    if (cursor->version != "v1") {
      return fail(
          ReadError::invalid_cursor("RevocationCursor version " + cursor->version + " unsupported; v0.5.5 ships v1"));
    }
    params.push_back(pg::PgDialect::time(cursor->last_revoked_at.truncated_to_micros()));
    const std::string a = next();
    params.push_back(pg::text(cursor->last_revocation_id));
    add("(revoked_at, revocation_id::text COLLATE \"C\") < (" + a + ", " + next() + " COLLATE \"C\")");
  }
  params.push_back(pg::int8(limit));
  const std::string sql = std::string(kListPrefix) + where +
                          " ORDER BY revoked_at DESC, revocation_id::text COLLATE \"C\" DESC LIMIT " + next();
  auto items = session->all(
      "list_revocations", sql,
      [](const pg::PgRow& row) -> Result<Revocation, ReadError> {
        auto decoded = rows::pg_row_to_revocation(row);
        if (!decoded) return fail(ReadError::backend("decode Revocation: " + decoded.error().display()));
        return std::move(*decoded);
      },
      params);
  if (!items) return fail(std::move(items.error()));
  RevocationPage page;
  page.items = std::move(*items);
  if (static_cast<std::int64_t>(page.items.size()) == limit && !page.items.empty()) {
    const Revocation& last = page.items.back();
    page.next_cursor = RevocationCursor{"v1", last.revoked_at, last.revocation_id};
  }
  return page;
}
QUARN_GCC12_BOUNDS_FALSE_POSITIVE_END

}  // namespace quarn::federation
