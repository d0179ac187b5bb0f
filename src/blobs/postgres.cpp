// The blob store on PostgreSQL. A read and its access bump are one UPDATE ... RETURNING on one
// pooled client; writes of several rows share one transaction. The same operations, in the same
// order, as the SQLite body.
#include "blobs/store.hpp"
#include "util/fmt.hpp"

namespace quarn::blobs::postgres_body {
namespace {

namespace pg = store::pg;

constexpr const char* kGetBlob =
    "UPDATE quarnvorn.federation_blobs SET access_count = access_count + 1, last_accessed_at = NOW() "
    "WHERE sha256 = $1 RETURNING storage_kind, bytes_inline, external_ref, size_bytes, media_type";
constexpr const char* kHasBlob =
    "UPDATE quarnvorn.federation_blobs SET access_count = access_count + 1, last_accessed_at = NOW() "
    "WHERE sha256 = $1 RETURNING 1::int4 AS one";
constexpr const char* kRangeHead =
    "UPDATE quarnvorn.federation_blobs SET access_count = access_count + 1, last_accessed_at = NOW() "
    "WHERE sha256 = $1 RETURNING storage_kind, size_bytes, external_ref, media_type";
constexpr const char* kSlice =
    "SELECT substring(bytes_inline FROM $2 FOR $3) AS slice FROM quarnvorn.federation_blobs WHERE sha256 = $1";
constexpr const char* kManifestBytes = "SELECT bytes_inline FROM quarnvorn.federation_blobs WHERE sha256 = $1";
// An unverified reference never replaces anything; verified bytes replace an external reference
// (its access statistics and, unless the new write names one, its media type kept).
constexpr const char* kInsertReference =
    "INSERT INTO quarnvorn.federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, "
    "media_type) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (sha256) DO NOTHING";
constexpr const char* kInsertVerified =
    "INSERT INTO quarnvorn.federation_blobs AS b (sha256, storage_kind, bytes_inline, external_ref, size_bytes, "
    "media_type) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (sha256) DO UPDATE SET "
    "storage_kind = excluded.storage_kind, bytes_inline = excluded.bytes_inline, external_ref = NULL, "
    "size_bytes = excluded.size_bytes, media_type = COALESCE(excluded.media_type, b.media_type) "
    "WHERE b.storage_kind IN ('s3', 'external_url')";
constexpr const char* kInsertAttestation =
    "INSERT INTO quarnvorn.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
    "attestation_type, asserted_at, expires_at, attestation_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, "
    "dizoziz_row_hash) VALUES ($1, $2, $3, $4, $5, NULL, $6, $7, $8, $9, $10, $11, NULL, $12)";
// Appends to one (stream, epoch) take this transaction-scoped lock before they count, so racing
// appends never pass the epoch cap.
constexpr const char* kLockEpoch = "SELECT pg_advisory_xact_lock(hashtextextended($1, $2))";
constexpr const char* kEpochCount =
    "SELECT COUNT(*) AS n FROM quarnvorn.federation_stream_chunks WHERE stream_id = $1 AND epoch = $2";
constexpr const char* kInsertIndex =
    "INSERT INTO quarnvorn.federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes) "
    "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (stream_id, seq) DO NOTHING";
constexpr const char* kStreamIndex =
    "SELECT chunk_sha, size_bytes FROM quarnvorn.federation_stream_chunks WHERE stream_id = $1 ORDER BY seq ASC";
constexpr const char* kStampSealed = "UPDATE quarnvorn.federation_stream_chunks SET sealed_at = NOW() WHERE stream_id = $1";

constexpr std::string_view kForeignKeyViolation = "23503";
constexpr std::string_view kUniqueViolation = "23505";

pg::PgParam key(const Sha256& sha) { return pg::bytea(std::span<const std::uint8_t>(sha)); }

BlobError step_error(std::string_view step, const pg::PgError& e) {
  return BlobError::backend(fmt::fill("{}: {}", step, e.display));
}
BlobError column_error(std::string_view column, const pg::PgError& e) {
  return BlobError::backend(fmt::fill("decode column {}: {}", column, e.display));
}

template <class Db>
Result<std::uint64_t, pg::PgError> insert_row(Db& db, const BlobRow& r) {
  return db.execute(r.verified ? kInsertVerified : kInsertReference,
                    {key(r.sha), pg::text(r.storage_kind), r.bytes ? pg::bytea(*r.bytes) : pg::null(),
                     r.external_ref ? pg::text(*r.external_ref) : pg::null(), pg::int8(r.size_bytes),
                     r.media_type ? pg::text(*r.media_type) : pg::null()});
}

}  // namespace

Result<std::optional<StoredRow>, BlobError> get_blob(pg::PostgresBackend& b, const Sha256& sha) {
  auto client = b.checkout_with_retry();
  if (!client) return fail(BlobError::backend(client.error()));
  auto row = (*client)->query_opt(kGetBlob, {key(sha)});
  if (!row) return fail(step_error("get_blob update+select", row.error()));
  if (!*row) return std::optional<StoredRow>{};
  const pg::PgRow& r = **row;
  StoredRow s;
  auto kind = r.text("storage_kind");
  if (!kind) return fail(column_error("storage_kind", kind.error()));
  s.storage_kind = std::move(*kind);
  if (s.storage_kind == "inline" || s.storage_kind == "chunk_dag") {
    auto bytes = r.bytes("bytes_inline");
    if (!bytes) return fail(column_error("bytes_inline", bytes.error()));
    s.bytes = std::move(*bytes);
  } else {
    auto ext = r.opt_text("external_ref");
    if (!ext) return fail(column_error("external_ref", ext.error()));
    s.external_ref = std::move(*ext);
    auto media = r.opt_text("media_type");
    if (!media) return fail(column_error("media_type", media.error()));
    s.media_type = std::move(*media);
  }
  auto size = r.i64("size_bytes");
  if (!size) return fail(column_error("size_bytes", size.error()));
  s.size_bytes = *size;
  return std::optional<StoredRow>(std::move(s));
}

Result<bool, BlobError> has_blob(pg::PostgresBackend& b, const Sha256& sha) {
  auto client = b.checkout_with_retry();
  if (!client) return fail(BlobError::backend(client.error()));
  auto row = (*client)->query_opt(kHasBlob, {key(sha)});
  if (!row) return fail(step_error("has_blob query", row.error()));
  return row->has_value();
}

Result<std::optional<RangeHead>, BlobError> range_head(pg::PostgresBackend& b, const Sha256& sha, std::uint64_t start,
                                                       std::uint64_t end_inclusive) {
  auto client = b.checkout_with_retry();
  if (!client) return fail(BlobError::backend(client.error()));
  auto row = (*client)->query_opt(kRangeHead, {key(sha)});
  if (!row) return fail(step_error("get_blob_range update+select", row.error()));
  if (!*row) return std::optional<RangeHead>{};
  const pg::PgRow& r = **row;
  auto kind = r.text("storage_kind");
  if (!kind) return fail(column_error("storage_kind", kind.error()));
  auto size = r.i64("size_bytes");
  if (!size) return fail(column_error("size_bytes", size.error()));
  auto plan = plan_range(*kind, *size, start, end_inclusive);
  if (!plan) return fail(std::move(plan.error()));
  RangeHead h;
  h.plan = *plan;
  using Step = RangePlan::Step;
  if (plan->step == Step::Slice) {
    const std::uint64_t from = start + 1;
    const std::uint64_t len = plan->end - start + 1;
    if (from > 2147483647ULL) return fail(BlobError::backend("range_start exceeds i32"));
    if (len > 2147483647ULL) return fail(BlobError::backend("range length exceeds i32"));
    auto slice = (*client)->query_one(kSlice, {key(sha), pg::int4(static_cast<std::int32_t>(from)),
                                               pg::int4(static_cast<std::int32_t>(len))});
    if (!slice) return fail(step_error("get_blob_range substr", slice.error()));
    auto bytes = slice->bytes("slice");
    if (!bytes) return fail(column_error("slice", bytes.error()));
    h.payload = std::move(*bytes);
  } else if (plan->step == Step::Manifest) {
    auto fetched = (*client)->query_one(kManifestBytes, {key(sha)});
    if (!fetched) return fail(step_error("get_blob_range chunk_dag manifest fetch", fetched.error()));
    auto bytes = fetched->bytes("bytes_inline");
    if (!bytes) return fail(column_error("bytes_inline", bytes.error()));
    h.payload = std::move(*bytes);
  } else if (plan->step == Step::External) {
    auto ext = r.text("external_ref");
    if (!ext) return fail(column_error("external_ref", ext.error()));
    h.external_ref = std::move(*ext);
  }
  return std::optional<RangeHead>(std::move(h));
}

Result<void, BlobError> put_blob(pg::PostgresBackend& b, const BlobRow& row, const PreparedHolding& holding) {
  const federation::Attestation& a = holding.row;
  auto id = pg::Uuid::parse(a.attestation_id);
  if (!id) return fail(BlobError::invalid_argument("attestation_id is not a valid UUID: " + a.attestation_id));
  auto client = b.checkout_with_retry();
  if (!client) return fail(BlobError::backend(client.error()));
  auto tx = (*client)->begin();
  if (!tx) return fail(step_error("begin tx", tx.error()));
  if (auto r = insert_row(*tx, row); !r) return fail(step_error("insert federation_blobs", r.error()));
  const auto at = a.asserted_at.to_sys_micros();
  auto inserted = tx->execute(
      kInsertAttestation,
      {pg::uuid(*id), pg::text(a.attesting_key_id), pg::text(a.attested_key_id), pg::text(a.attestation_type),
       pg::timestamptz(at), pg::json(holding.envelope_text), pg::bytea(holding.content_hash),
       pg::text(a.scrub_signature_classical), pg::opt(a.scrub_signature_pqc, [](const std::string& s) { return pg::text(s); }),
       pg::text(a.scrub_key_id), pg::timestamptz(at), pg::text(a.dizoziz_row_hash)});
  if (!inserted) {
    const pg::PgError& e = inserted.error();
    // Classified by SQLSTATE, never by the server's wording.
    if (e.is(kForeignKeyViolation)) {
      return fail(BlobError::attestation_emission_failed("FK violation on holds_bytes attestation: " + e.display));
    }
    if (e.is(kUniqueViolation)) {
      return fail(BlobError::attestation_emission_failed("attestation_id collision: " + e.display));
    }
    return fail(step_error("insert holds_bytes attestation", e));
  }
  if (auto c = tx->commit(); !c) return fail(step_error("commit blob+attestation", c.error()));
  return {};
}

Result<void, BlobError> store_blob_local(pg::PostgresBackend& b, const BlobRow& row) {
  auto client = b.checkout_with_retry();
  if (!client) return fail(BlobError::backend(client.error()));
  if (auto r = insert_row(**client, row); !r) return fail(step_error("store_blob_local insert", r.error()));
  return {};
}

Result<void, BlobError> put_rows(pg::PostgresBackend& b, std::span<const BlobRow> rows) {
  auto client = b.checkout_with_retry();
  if (!client) return fail(BlobError::backend(client.error()));
  auto tx = (*client)->begin();
  if (!tx) return fail(step_error("begin tx", tx.error()));
  for (const BlobRow& row : rows) {
    if (auto r = insert_row(*tx, row); !r) return fail(step_error("put_blob_chunks insert", r.error()));
  }
  if (auto c = tx->commit(); !c) return fail(step_error("put_blob_chunks commit", c.error()));
  return {};
}

Result<void, BlobError> put_blob_chunk(pg::PostgresBackend& b, const BlobRow& row, std::string_view stream_id,
                                       std::int64_t seq, std::int64_t epoch, std::uint64_t max_chunks_per_epoch) {
  auto client = b.checkout_with_retry();
  if (!client) return fail(BlobError::backend(client.error()));
  auto tx = (*client)->begin();
  if (!tx) return fail(step_error("begin tx", tx.error()));
  if (auto r = insert_row(*tx, row); !r) return fail(step_error("put_blob_chunk blob insert", r.error()));
  if (auto r = tx->query_one(kLockEpoch, {pg::text(stream_id), pg::int8(epoch)}); !r) {
    return fail(step_error("put_blob_chunk epoch lock", r.error()));
  }
  auto count = tx->query_one(kEpochCount, {pg::text(stream_id), pg::int8(epoch)});
  if (!count) return fail(step_error("put_blob_chunk epoch count", count.error()));
  auto n = count->i64("n");
  if (!n) return fail(column_error("n", n.error()));
  if (static_cast<std::uint64_t>(*n) >= max_chunks_per_epoch) return fail(epoch_full(stream_id, epoch, max_chunks_per_epoch));
  auto inserted = tx->execute(kInsertIndex, {pg::text(stream_id), pg::int8(seq), key(row.sha), pg::int8(epoch),
                                             pg::int8(row.size_bytes)});
  if (!inserted) return fail(step_error("put_blob_chunk index insert", inserted.error()));
  if (*inserted == 0) return fail(position_taken(stream_id, seq));
  if (auto c = tx->commit(); !c) return fail(step_error("put_blob_chunk commit", c.error()));
  return {};
}

Result<Sha256, BlobError> seal_stream(pg::PostgresBackend& b, std::string_view stream_id) {
  auto client = b.checkout_with_retry();
  if (!client) return fail(BlobError::backend(client.error()));
  auto tx = (*client)->begin();
  if (!tx) return fail(step_error("begin tx", tx.error()));
  auto rows = tx->query(kStreamIndex, {pg::text(stream_id)});
  if (!rows) return fail(step_error("seal_stream index", rows.error()));
  std::vector<IndexEntry> entries;
  entries.reserve(rows->size());
  for (const pg::PgRow& r : *rows) {
    auto sha = r.bytes("chunk_sha");
    if (!sha) return fail(column_error("chunk_sha", sha.error()));
    auto size = r.i64("size_bytes");
    if (!size) return fail(column_error("size_bytes", size.error()));
    entries.push_back(IndexEntry{std::move(*sha), *size});
  }
  auto plan = build_stream_manifest(stream_id, entries, kInlineCap);
  if (!plan) return fail(std::move(plan.error()));
  if (auto r = insert_row(*tx, plan->row); !r) return fail(step_error("seal_stream manifest insert", r.error()));
  if (auto r = tx->execute(kStampSealed, {pg::text(stream_id)}); !r) return fail(step_error("seal_stream stamp", r.error()));
  if (auto c = tx->commit(); !c) return fail(step_error("seal_stream commit", c.error()));
  return plan->row.sha;
}

}  // namespace quarn::blobs::postgres_body
