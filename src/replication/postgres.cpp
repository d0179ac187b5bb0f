// Replication on PostgreSQL: statements, row decoders and the dialect's own steps. One pooled
// client per operation, statements outside any explicit transaction but an eviction batch's
// withdrawals and deletions (one transaction of the directory's, pipelined).
#include <algorithm>
#include <array>
#include <unordered_set>

#include "blobs/pg_column.hpp"
#include "blobs/store.hpp"
#include "replication/bodies.hpp"
#include "store/postgres/session.hpp"

namespace quarn::replication {
namespace {

namespace pg = store::pg;
using Session = pg::PgSession<BlobError>;

constexpr const char* kUsage = "SELECT COALESCE(SUM(size_bytes), 0)::BIGINT AS total FROM quarnvorn.federation_blobs";
// The exponent is bounded on both sides: exp() raises on underflow and overflow, and a future
// last_accessed_at counts as an access now, as the in-memory score has it.
constexpr const char* kCandidates =
    "SELECT sha256, size_bytes, access_count, last_accessed_at FROM quarnvorn.federation_blobs "
    "ORDER BY (access_count + 1)::float8 * exp(LEAST(0, GREATEST(-700, -ln(2.0) * "
    "EXTRACT(EPOCH FROM (NOW() - last_accessed_at))::float8 / $1::float8))) ASC, last_accessed_at ASC LIMIT $2";
constexpr const char* kDelete = "DELETE FROM quarnvorn.federation_blobs WHERE sha256 = $1";
// A withdrawal counts only through a JSON string "references_attestation_id", as on SQLite.
#define QUARN_NOT_WITHDRAWN                                                                           \
  "NOT EXISTS (SELECT 1 FROM quarnvorn.federation_attestations w WHERE w.attestation_type = 'withdraws' " \
  "AND w.attesting_key_id = a.attesting_key_id "                                                       \
  "AND json_typeof(w.attestation_envelope -> 'references_attestation_id') = 'string' "                 \
  "AND w.attestation_envelope ->> 'references_attestation_id' = a.attestation_id::text)"
// A hold older than the window counts only while the blob is stored here: the presence test is
// uncorrelated, so the server runs it once per statement.
constexpr const char* kHolders =
    "SELECT a.attesting_key_id, a.attestation_envelope::text AS envelope FROM quarnvorn.federation_attestations a "
    "WHERE a.attestation_type = $1 AND (a.asserted_at > $2 OR EXISTS (SELECT 1 FROM quarnvorn.federation_blobs "
    "WHERE sha256 = $3)) AND " QUARN_NOT_WITHDRAWN;
// Whether the blob's bytes are held here. The holders' listing sends it ahead of kHolders in one
// flight: kHolders answers the same question inside its own predicate, and the probe's own step
// names a failure to read the local table as the probe's rather than the listing's.
constexpr const char* kLocalProbe = "SELECT 1 FROM quarnvorn.federation_blobs WHERE sha256 = $1";
// The held-by listing reads in one flight, under one snapshot: the key's withdrawn references
// (JSON strings), then its holds inside the window with their ids. Every hold is of the one key,
// so its withdrawals are gathered once and each hold's id is tested against them in memory: the
// holds are read by a plain scan the server may run in parallel, with no join and no text made
// from an id. The type test is an exact, case-sensitive prefix, as on SQLite.
constexpr const char* kBeginSnapshot = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kWithdrawnOfKey =
    "SELECT w.attestation_envelope ->> 'references_attestation_id' AS id FROM quarnvorn.federation_attestations w "
    "WHERE w.attestation_type = 'withdraws' AND w.attesting_key_id = $1 "
    "AND json_typeof(w.attestation_envelope -> 'references_attestation_id') = 'string'";
constexpr const char* kHeldBy =
    "SELECT a.attestation_id, a.attestation_envelope::text AS envelope FROM quarnvorn.federation_attestations a "
    "WHERE a.attesting_key_id = $1 AND substr(a.attestation_type, 1, 19) = $2 AND a.asserted_at > $3";
#undef QUARN_NOT_WITHDRAWN

constexpr const char* kOwnHolds =
    "SELECT attestation_id::text AS attestation_id, attestation_type, attestation_envelope::text AS envelope, "
    "asserted_at FROM quarnvorn.federation_attestations WHERE attesting_key_id = $1 AND tier = 'federation' "
    "AND attestation_type IN (SELECT json_array_elements_text($2::text::json))";

using bodies::key;
using bodies::not_below_zero;

template <class T>
Result<T, BlobError> column(Result<T, pg::PgError>&& r, std::string_view name) {
  return blobs::pg_column(std::move(r), name);
}

Result<std::optional<EvictionCandidate>, BlobError> decode_candidate(const pg::PgRow& r) {
  auto sha = column(r.bytes("sha256"), "sha256");
  if (!sha) return fail(std::move(sha.error()));
  auto size = column(r.i64("size_bytes"), "size_bytes");
  if (!size) return fail(std::move(size.error()));
  auto count = column(r.i64("access_count"), "access_count");
  if (!count) return fail(std::move(count.error()));
  auto at = column(r.timestamp("last_accessed_at"), "last_accessed_at");
  if (!at) return fail(std::move(at.error()));
  if (sha->size() != 32) return std::optional<EvictionCandidate>{};
  EvictionCandidate c;
  std::copy(sha->begin(), sha->end(), c.sha256.begin());
  c.size_bytes = not_below_zero(*size);
  c.access_count = not_below_zero(*count);
  c.last_accessed_at = *at;
  return std::optional<EvictionCandidate>(c);
}

UtcTime window_start(UtcTime now) { return now - std::chrono::seconds(kHoldWindowSeconds); }

Result<OwnHold, BlobError> read_own_hold(const pg::PgRow& r) {
    OwnHold h;
    auto id = column(r.text("attestation_id"), "attestation_id");
    if (!id) return fail(std::move(id.error()));
    h.attestation_id = std::move(*id);
    auto type = column(r.text("attestation_type"), "attestation_type");
    if (!type) return fail(std::move(type.error()));
    h.attestation_type = std::move(*type);
    auto envelope = column(r.text("envelope"), "attestation_envelope");
    if (!envelope) return fail(std::move(envelope.error()));
    h.envelope = std::move(*envelope);
    auto at = column(r.timestamp("asserted_at"), "asserted_at");
    if (!at) return fail(std::move(at.error()));
    h.asserted_at = *at;
    return h;
}

// The listings and the batch: each dialect reads and writes them its own way.
namespace steps {

Result<std::vector<std::string>, BlobError> list_holders(pg::PostgresBackend& b, const Sha256& sha, UtcTime now) {
  auto s = Session::checkout_with_retry(b);
  if (!s) return fail(std::move(s.error()));
  struct Holding {
    std::string key_id;
    std::string envelope;
  };
  auto decode = [](const pg::PgRow& r) -> Result<Holding, BlobError> {
    auto envelope = column(r.text("envelope"), "attestation_envelope");
    if (!envelope) return fail(std::move(envelope.error()));
    auto key_id = column(r.text("attesting_key_id"), "attesting_key_id");
    if (!key_id) return fail(std::move(key_id.error()));
    return Holding{std::move(*key_id), std::move(*envelope)};
  };
  const std::string dimension = blobs::holds_bytes_dimension(sha);
  const pg::PgParam probe[] = {pg::bytea(key(sha))};
  const pg::PgParam listing[] = {pg::text(dimension), pg::timestamptz(window_start(now)), pg::bytea(key(sha))};
  const pg::PgPipelineStatement steps[] = {{kLocalProbe, probe}, {kHolders, listing}};
  auto flight = s->pipeline(steps, [](std::size_t statement, const pg::PgError&) {
    return statement == 0 ? std::string_view("list_holders local-truth probe") : std::string_view("list_holders query");
  });
  if (!flight) return fail(std::move(flight.error()));
  blobs::HolderList holders(sha);
  for (const pg::PgRow& r : (*flight)[1]) {
    auto h = decode(r);
    if (!h) return fail(std::move(h.error()));
    if (holders.names_blob(h->key_id, h->envelope)) holders.add(std::move(h->key_id));
  }
  return holders.take();
}

Result<std::vector<Sha256>, BlobError> list_held_by(pg::PostgresBackend& b, std::string_view key_id, UtcTime now) {
  constexpr std::string_view op = "list_held_by query";
  auto s = Session::checkout_with_retry(b);
  if (!s) return fail(std::move(s.error()));
  const pg::PgParam key[] = {pg::text(key_id)};
  const pg::PgParam holds[] = {pg::text(key_id), pg::text(kHoldsBytesPrefix), pg::timestamptz(window_start(now))};
  const pg::PgPipelineStatement steps[] = {
      {kBeginSnapshot, {}}, {kWithdrawnOfKey, key}, {kHeldBy, holds}, {kCommit, {}}};
  auto flight = s->pipeline(op, steps);
  if (!flight) return fail(std::move(flight.error()));
  // A reference withdraws a hold when it is the text of the hold's id, which the server writes in
  // the canonical lower-case form: only such a reference can name one.
  std::vector<std::array<std::uint8_t, 16>> withdrawn;
  for (const pg::PgRow& r : (*flight)[1]) {
    auto id = column(r.get<std::string_view>("id"), "references_attestation_id");
    if (!id) return fail(std::move(id.error()));
    if (auto uuid = pg::Uuid::parse(*id); uuid && uuid->to_string() == *id) withdrawn.push_back(uuid->bytes);
  }
  std::sort(withdrawn.begin(), withdrawn.end());
  const pg::PgRows& rows = (*flight)[2];
  HeldList held(rows.size());
  for (const pg::PgRow& r : rows) {
    auto envelope = column(r.get<std::string_view>("envelope"), "attestation_envelope");
    if (!envelope) return fail(std::move(envelope.error()));
    const auto sha = held_hash(*envelope);
    if (!sha) continue;
    if (!withdrawn.empty()) {
      auto id = column(r.get<pg::Uuid>("attestation_id"), "attestation_id");
      if (!id) return fail(std::move(id.error()));
      if (std::binary_search(withdrawn.begin(), withdrawn.end(), id->bytes)) continue;
    }
    held.push(*sha);
  }
  return held.take();
}

}  // namespace steps
}  // namespace

template <>
struct ReplicationSql<engine::PostgresDialect> {
  static constexpr std::string_view kLogTarget = "quarn_dizoziz::store::postgres";
  using Session = pg::PgSession<BlobError>;

  static constexpr std::string_view kOpUsage = "federation_blob_bytes";
  static constexpr std::string_view kOpHoldsOf = replication::kOpHoldsOf;
  static constexpr std::string_view kOpCandidates = "sweep_candidates query";
  static constexpr std::string_view kOpDelete = "delete_blob";
  static constexpr std::string_view kSqlUsage = kUsage;
  static constexpr std::string_view kSqlOwnHolds = kOwnHolds;
  static constexpr std::string_view kSqlDelete = kDelete;
  static constexpr federation::AttestationFollowUp kDeleteAfterWithdrawal{"withdraw_and_delete", {}, kDelete};

  // The retrying checkout; its failure is named "pool get".
  static Result<Session, BlobError> open(pg::PostgresBackend& b, std::string_view) {
    auto s = Session::checkout_with_retry(b);
    if (!s) return fail(BlobError::backend("pool get: " + s.error().display()));
    return s;
  }
  // One checkout attempt.
  static Result<Session, BlobError> open_usage(pg::PostgresBackend& b) {
    return Session::checkout(b, &store::backend_failure<BlobError, pg::PgError>, "pool get");
  }

  static Result<std::int64_t, BlobError> decode_total(const pg::PgRow& r) { return column(r.i64("total"), "total"); }
  static Result<OwnHold, BlobError> decode_own_hold(const pg::PgRow& r) { return read_own_hold(r); }

  // Ranked by their decay under the half-life in the statement, so the limit keeps the lowest.
  static Result<std::vector<std::optional<EvictionCandidate>>, BlobError> candidates(Session& s,
                                                                                     double half_life_days) {
    return s.all(kOpCandidates, kCandidates, decode_candidate, half_life_days * 86400.0, kEvictionCandidateLimit);
  }
  static Result<std::vector<std::string>, BlobError> list_holders(pg::PostgresBackend& b, const Sha256& sha,
                                                                  UtcTime now) {
    return steps::list_holders(b, sha, now);
  }
  static Result<std::vector<Sha256>, BlobError> list_held_by(pg::PostgresBackend& b, std::string_view key_id,
                                                             UtcTime now) {
    return steps::list_held_by(b, key_id, now);
  }
};

template class Store<engine::PostgresDialect>;

}  // namespace quarn::replication
