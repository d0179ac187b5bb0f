// The blob store on PostgreSQL. A read and its access bump are one UPDATE ... RETURNING on one
// pooled client; writes of several rows share one transaction. The same operations, in the same
// order, as the SQLite body.
#include "blobs/pg_column.hpp"
#include "blobs/store.hpp"
#include "store/postgres/session.hpp"
#include "util/fmt.hpp"

namespace quarn::blobs::postgres_body {
namespace {

namespace pg = store::pg;
using Session = pg::PgSession<BlobError>;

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
constexpr std::string_view kInsertHolding = "insert holds_bytes attestation";

std::span<const std::uint8_t> key(const Sha256& sha) { return std::span<const std::uint8_t>(sha); }

template <class T>
Result<T, BlobError> column(Result<T, pg::PgError>&& r, std::string_view name) {
  return pg_column(std::move(r), name);
}

Result<std::uint64_t, BlobError> insert_row(Session& s, std::string_view op, const BlobRow& r) {
  return s.exec(op, r.verified ? kInsertVerified : kInsertReference, key(r.sha), r.storage_kind, r.bytes,
                r.external_ref, r.size_bytes, r.media_type);
}

// The holder's attestation: a foreign key or a taken id is the caller's fault, classified by
// SQLSTATE, never by the server's wording.
BlobError put_blob_failure(const pg::PgFailure& f) {
  if (f.op == kInsertHolding && f.cause.is(kForeignKeyViolation)) {
    return BlobError::attestation_emission_failed("FK violation on holds_bytes attestation: " + f.cause.display);
  }
  if (f.op == kInsertHolding && f.cause.is(kUniqueViolation)) {
    return BlobError::attestation_emission_failed("attestation_id collision: " + f.cause.display);
  }
  return BlobError::backend(f.message());
}

}  // namespace

Result<std::optional<StoredRow>, BlobError> get_blob(pg::PostgresBackend& b, const Sha256& sha) {
  auto s = Session::checkout_with_retry(b);
  if (!s) return fail(std::move(s.error()));
  return s->one("get_blob update+select", kGetBlob, [&](const pg::PgRow& r) -> Result<StoredRow, BlobError> {
    StoredRow row;
    auto kind = column(r.text("storage_kind"), "storage_kind");
    if (!kind) return fail(std::move(kind.error()));
    row.storage_kind = std::move(*kind);
    if (row.storage_kind == "inline" || row.storage_kind == "chunk_dag") {
      auto bytes = column(r.bytes("bytes_inline"), "bytes_inline");
      if (!bytes) return fail(std::move(bytes.error()));
      row.bytes = std::move(*bytes);
    } else {
      auto ext = column(r.opt_text("external_ref"), "external_ref");
      if (!ext) return fail(std::move(ext.error()));
      row.external_ref = std::move(*ext);
      auto media = column(r.opt_text("media_type"), "media_type");
      if (!media) return fail(std::move(media.error()));
      row.media_type = std::move(*media);
    }
    auto size = column(r.i64("size_bytes"), "size_bytes");
    if (!size) return fail(std::move(size.error()));
    row.size_bytes = *size;
    return row;
  }, key(sha));
}

Result<bool, BlobError> has_blob(pg::PostgresBackend& b, const Sha256& sha) {
  auto s = Session::checkout_with_retry(b);
  if (!s) return fail(std::move(s.error()));
  auto row = s->one("has_blob query", kHasBlob, [](const pg::PgRow&) { return true; }, key(sha));
  if (!row) return fail(std::move(row.error()));
  return row->has_value();
}

Result<std::optional<RangeHead>, BlobError> range_head(pg::PostgresBackend& b, const Sha256& sha, std::uint64_t start,
                                                       std::uint64_t end_inclusive) {
  auto s = Session::checkout_with_retry(b);
  if (!s) return fail(std::move(s.error()));
  struct Meta {
    std::string kind;
    std::int64_t size;
    std::optional<std::string> ext;
  };
  auto meta = s->one("get_blob_range update+select", kRangeHead, [&](const pg::PgRow& r) -> Result<Meta, BlobError> {
    auto kind = column(r.text("storage_kind"), "storage_kind");
    if (!kind) return fail(std::move(kind.error()));
    auto size = column(r.i64("size_bytes"), "size_bytes");
    if (!size) return fail(std::move(size.error()));
    auto ext = column(r.opt_text("external_ref"), "external_ref");
    if (!ext) return fail(std::move(ext.error()));
    return Meta{std::move(*kind), *size, std::move(*ext)};
  }, key(sha));
  if (!meta) return fail(std::move(meta.error()));
  if (!*meta) return std::optional<RangeHead>{};
  auto plan = plan_range((*meta)->kind, (*meta)->size, start, end_inclusive);
  if (!plan) return fail(std::move(plan.error()));
  RangeHead h;
  h.plan = *plan;
  using Step = RangePlan::Step;
  if (plan->step == Step::Slice) {
    const std::uint64_t from = start + 1;
    const std::uint64_t len = plan->end - start + 1;
    if (from > 2147483647ULL) return fail(BlobError::backend("range_start exceeds i32"));
    if (len > 2147483647ULL) return fail(BlobError::backend("range length exceeds i32"));
    auto slice = s->one("get_blob_range substr", kSlice,
                        [&](const pg::PgRow& r) { return column(r.bytes("slice"), "slice"); }, key(sha),
                        static_cast<std::int32_t>(from), static_cast<std::int32_t>(len));
    if (!slice) return fail(std::move(slice.error()));
    if (!*slice) return fail(BlobError::backend("get_blob_range substr: no row"));
    h.payload = std::move(**slice);
  } else if (plan->step == Step::Manifest) {
    auto bytes = s->one("get_blob_range chunk_dag manifest fetch", kManifestBytes,
                        [&](const pg::PgRow& r) { return column(r.bytes("bytes_inline"), "bytes_inline"); },
                        key(sha));
    if (!bytes) return fail(std::move(bytes.error()));
    if (!*bytes) return fail(BlobError::backend("get_blob_range chunk_dag manifest fetch: no row"));
    h.payload = std::move(**bytes);
  } else if (plan->step == Step::External) {
    if (!(*meta)->ext) return fail(BlobError::backend("decode column external_ref: NULL"));
    h.external_ref = std::move(*(*meta)->ext);
  }
  return std::optional<RangeHead>(std::move(h));
}

Result<void, BlobError> put_blob(pg::PostgresBackend& b, const BlobRow& row, const PreparedHolding& holding) {
  const federation::Attestation& a = holding.row;
  auto id = pg::Uuid::parse(a.attestation_id);
  if (!id) return fail(BlobError::invalid_argument("attestation_id is not a valid UUID: " + a.attestation_id));
  auto s = Session::checkout_with_retry(b, &put_blob_failure);
  if (!s) return fail(std::move(s.error()));
  return s->transaction("begin tx", "commit blob+attestation", [&](Session& db) -> Result<void, BlobError> {
    if (auto r = insert_row(db, "insert federation_blobs", row); !r) return fail(std::move(r.error()));
    auto r = db.exec(kInsertHolding, kInsertAttestation, *id, a.attesting_key_id, a.attested_key_id, a.attestation_type,
                     a.asserted_at, pg::json(holding.envelope_text), holding.content_hash,
                     a.scrub_signature_classical, a.scrub_signature_pqc, a.scrub_key_id, a.scrub_timestamp,
                     a.dizoziz_row_hash);
    if (!r) return fail(std::move(r.error()));
    return {};
  });
}

Result<void, BlobError> store_blob_local(pg::PostgresBackend& b, const BlobRow& row) {
  auto s = Session::checkout_with_retry(b);
  if (!s) return fail(std::move(s.error()));
  if (auto r = insert_row(*s, "store_blob_local insert", row); !r) return fail(std::move(r.error()));
  return {};
}

Result<void, BlobError> put_rows(pg::PostgresBackend& b, std::span<const BlobRow> rows) {
  auto s = Session::checkout_with_retry(b);
  if (!s) return fail(std::move(s.error()));
  return s->transaction("begin tx", "put_blob_chunks commit", [&](Session& db) -> Result<void, BlobError> {
    for (const BlobRow& row : rows) {
      if (auto r = insert_row(db, "put_blob_chunks insert", row); !r) return fail(std::move(r.error()));
    }
    return {};
  });
}

Result<void, BlobError> put_blob_chunk(pg::PostgresBackend& b, const BlobRow& row, std::string_view stream_id,
                                       std::int64_t seq, std::int64_t epoch, std::uint64_t max_chunks_per_epoch) {
  auto s = Session::checkout_with_retry(b);
  if (!s) return fail(std::move(s.error()));
  return s->transaction("begin tx", "put_blob_chunk commit", [&](Session& db) -> Result<void, BlobError> {
    if (auto r = insert_row(db, "put_blob_chunk blob insert", row); !r) return fail(std::move(r.error()));
    if (auto r = db.exec("put_blob_chunk epoch lock", kLockEpoch, stream_id, epoch); !r) return fail(std::move(r.error()));
    auto count = db.one("put_blob_chunk epoch count", kEpochCount,
                        [&](const pg::PgRow& r) { return column(r.i64("n"), "n"); }, stream_id, epoch);
    if (!count) return fail(std::move(count.error()));
    if (*count && static_cast<std::uint64_t>(**count) >= max_chunks_per_epoch) {
      return fail(epoch_full(stream_id, epoch, max_chunks_per_epoch));
    }
    auto inserted =
        db.exec("put_blob_chunk index insert", kInsertIndex, stream_id, seq, key(row.sha), epoch, row.size_bytes);
    if (!inserted) return fail(std::move(inserted.error()));
    if (*inserted == 0) return fail(position_taken(stream_id, seq));
    return {};
  });
}

Result<Sha256, BlobError> seal_stream(pg::PostgresBackend& b, std::string_view stream_id) {
  auto s = Session::checkout_with_retry(b);
  if (!s) return fail(std::move(s.error()));
  return s->transaction("begin tx", "seal_stream commit", [&](Session& db) -> Result<Sha256, BlobError> {
    auto entries = db.all("seal_stream index", kStreamIndex, [&](const pg::PgRow& r) -> Result<IndexEntry, BlobError> {
      auto sha = column(r.bytes("chunk_sha"), "chunk_sha");
      if (!sha) return fail(std::move(sha.error()));
      auto size = column(r.i64("size_bytes"), "size_bytes");
      if (!size) return fail(std::move(size.error()));
      return IndexEntry{std::move(*sha), *size};
    }, stream_id);
    if (!entries) return fail(std::move(entries.error()));
    auto plan = build_stream_manifest(stream_id, *entries, static_cast<std::uint64_t>(pg::PostgresBackend::kInlineCap));
    if (!plan) return fail(std::move(plan.error()));
    if (auto r = insert_row(db, "seal_stream manifest insert", plan->row); !r) return fail(std::move(r.error()));
    if (auto r = db.exec("seal_stream stamp", kStampSealed, stream_id); !r) return fail(std::move(r.error()));
    return plan->row.sha;
  });
}

}  // namespace quarn::blobs::postgres_body
