// The blob store on PostgreSQL: statements, binders and row decoders for the store's members
// (bodies.hpp). A read and its access bump are one UPDATE ... RETURNING on one pooled client;
// writes of several rows share one transaction.
#include "blobs/pg_column.hpp"
#include "blobs/bodies.hpp"
#include "store/postgres/session.hpp"
#include "util/fmt.hpp"

namespace quarn::blobs {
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
constexpr const char* kBlobPresent = "SELECT 1::int4 AS one FROM quarnvorn.federation_blobs WHERE sha256 = $1";
// Withdrawn rows are left out here; a withdrawal counts only through a JSON string member equal to
// the withdrawn row's id, as on SQLite.
constexpr const char* kLocalHolders =
    "SELECT a.attestation_id::text AS attestation_id, a.attesting_key_id, a.attestation_envelope::text AS envelope "
    "FROM quarnvorn.federation_attestations a WHERE a.attestation_type = $1 AND NOT EXISTS ("
    "SELECT 1 FROM quarnvorn.federation_attestations w WHERE w.attestation_type = $2 "
    "AND w.attesting_key_id = a.attesting_key_id "
    "AND json_typeof(w.attestation_envelope -> 'references_attestation_id') = 'string' "
    "AND w.attestation_envelope ->> 'references_attestation_id' = a.attestation_id::text)";

constexpr std::string_view kForeignKeyViolation = "23503";
constexpr std::string_view kUniqueViolation = "23505";
constexpr std::string_view kInsertHolding = "insert holds_bytes attestation";

using bodies::key;

template <class T>
Result<T, BlobError> column(Result<T, pg::PgError>&& r, std::string_view name) {
  return pg_column(std::move(r), name);
}

}  // namespace

template <>
struct BlobSql<engine::PostgresDialect> {
  using Session = pg::PgSession<BlobError>;
  // Every stored time is the server's NOW().
  struct Stamp {};

  static constexpr std::string_view kSqlGet = kGetBlob;
  static constexpr std::string_view kSqlHas = kHasBlob;
  static constexpr std::string_view kSqlRangeHead = kRangeHead;
  static constexpr std::string_view kSqlManifestBytes = kManifestBytes;
  static constexpr std::string_view kSqlEpochCount = kEpochCount;
  static constexpr std::string_view kSqlStreamIndex = kStreamIndex;
  static constexpr std::string_view kSqlBlobPresent = kBlobPresent;

  static constexpr std::string_view kOpGet = "get_blob", kOpGetRead = "get_blob update+select";
  static constexpr std::string_view kOpHas = "has_blob", kOpHasRead = "has_blob query";
  static constexpr std::string_view kOpRange = "get_blob_range", kOpRangeHead = "get_blob_range update+select",
                                    kOpSlice = "get_blob_range substr",
                                    kOpManifest = "get_blob_range chunk_dag manifest fetch";
  static constexpr std::string_view kOpPutBegin = "begin tx", kOpPutCommit = "commit blob+attestation",
                                    kOpPutRow = "insert federation_blobs";
  static constexpr std::string_view kOpStoreLocal = "store_blob_local", kOpStoreLocalRow = "store_blob_local insert";
  static constexpr std::string_view kOpChunksBegin = "begin tx", kOpChunksCommit = "put_blob_chunks commit",
                                    kOpChunksRow = "put_blob_chunks insert";
  static constexpr std::string_view kOpChunkBegin = "begin tx", kOpChunkCommit = "put_blob_chunk commit",
                                    kOpChunkRow = "put_blob_chunk blob insert", kOpChunkLock = "put_blob_chunk epoch lock",
                                    kOpChunkCount = "put_blob_chunk epoch count",
                                    kOpChunkIndex = "put_blob_chunk index insert";
  static constexpr std::string_view kOpSealBegin = "begin tx", kOpSealCommit = "seal_stream commit",
                                    kOpSealIndex = "seal_stream index read",
                                    kOpSealRow = "seal_stream manifest insert", kOpSealStamp = "seal_stream sealed_at";
  static constexpr std::string_view kOpHolders = "list_local_holders query",
                                    kOpHoldersProbe = "list_local_holders blob lookup";

  // The retrying checkout reports its own failure whole, with no step name.
  static Result<Session, BlobError> open(pg::PostgresBackend& b, std::string_view,
                                         Session::Mapper map = &store::backend_failure<BlobError, pg::PgError>) {
    return Session::checkout_with_retry(b, map);
  }
  static Stamp stamp() { return {}; }

  static Result<std::uint64_t, BlobError> insert_row(Session& s, std::string_view op, const BlobRow& r, Stamp) {
    return s.exec(op, r.verified ? kInsertVerified : kInsertReference, key(r.sha), r.storage_kind, r.bytes,
                  r.external_ref, r.size_bytes, r.media_type);
  }
  // The read's UPDATE ... RETURNING counted it.
  static void count_access(Session&, std::string_view, const Sha256&, Stamp) {}

  static bool decode_present(const pg::PgRow&) { return true; }
  static Result<StoredRow, BlobError> decode_stored(const pg::PgRow& r) {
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
  }
  static Result<bodies::RangeMeta, BlobError> decode_meta(const pg::PgRow& r) {
    auto kind = column(r.text("storage_kind"), "storage_kind");
    if (!kind) return fail(std::move(kind.error()));
    auto size = column(r.i64("size_bytes"), "size_bytes");
    if (!size) return fail(std::move(size.error()));
    auto ext = column(r.opt_text("external_ref"), "external_ref");
    if (!ext) return fail(std::move(ext.error()));
    return bodies::RangeMeta{std::move(*kind), *size, std::move(*ext)};
  }
  static Result<crypto::Bytes, BlobError> decode_bytes(const pg::PgRow& r) {
    return column(r.bytes("bytes_inline"), "bytes_inline");
  }
  static Result<std::int64_t, BlobError> decode_count(const pg::PgRow& r) { return column(r.i64("n"), "n"); }
  static Result<IndexEntry, BlobError> decode_index(const pg::PgRow& r) {
    auto sha = column(r.bytes("chunk_sha"), "chunk_sha");
    if (!sha) return fail(std::move(sha.error()));
    auto size = column(r.i64("size_bytes"), "size_bytes");
    if (!size) return fail(std::move(size.error()));
    return IndexEntry{std::move(*sha), *size};
  }

  // Each statement is its own snapshot: the head's UPDATE already counted the access.
  template <class F>
  static auto read_scope(Session& s, std::string_view, F&& fn) {
    return fn(s);
  }
  // substring() counts from 1 and takes int4 bounds.
  static Result<std::optional<crypto::Bytes>, BlobError> slice(Session& db, const Sha256& sha, std::uint64_t start,
                                                               std::uint64_t end) {
    const std::uint64_t from = start + 1;
    const std::uint64_t len = end - start + 1;
    if (from > 2147483647ULL) return fail(BlobError::backend("range_start exceeds i32"));
    if (len > 2147483647ULL) return fail(BlobError::backend("range length exceeds i32"));
    return db.one(kOpSlice, kSlice, [](const pg::PgRow& r) { return column(r.bytes("slice"), "slice"); }, key(sha),
                  static_cast<std::int32_t>(from), static_cast<std::int32_t>(len));
  }
  static BlobError no_external_ref() { return BlobError::backend("decode column external_ref: NULL"); }

  // The attestation's id as the uuid column takes it.
  struct Holding {
    pg::Uuid id;
  };
  static Result<Holding, BlobError> holding(const PreparedHolding& h) {
    auto id = pg::Uuid::parse(h.row.attestation_id);
    if (!id) return fail(BlobError::invalid_argument("attestation_id is not a valid UUID: " + h.row.attestation_id));
    return Holding{*id};
  }
  static Result<std::uint64_t, BlobError> insert_holding(Session& db, const PreparedHolding& holding,
                                                         const Holding& v) {
    const federation::Attestation& a = holding.row;
    return db.exec(kInsertHolding, kInsertAttestation, v.id, a.attesting_key_id, a.attested_key_id,
                   a.attestation_type, a.asserted_at, pg::json(holding.envelope_text), holding.content_hash,
                   a.scrub_signature_classical, a.scrub_signature_pqc, a.scrub_key_id, a.scrub_timestamp,
                   a.dizoziz_row_hash);
  }
  // The holder's attestation: a foreign key or a taken id is the caller's fault, classified by
  // SQLSTATE, never by the server's wording.
  static BlobError put_blob_failure(const pg::PgFailure& f) {
    if (f.op == kInsertHolding && f.cause.is(kForeignKeyViolation)) {
      return BlobError::attestation_emission_failed("FK violation on holds_bytes attestation: " + f.cause.display);
    }
    if (f.op == kInsertHolding && f.cause.is(kUniqueViolation)) {
      return BlobError::attestation_emission_failed("attestation_id collision: " + f.cause.display);
    }
    return BlobError::backend(f.message());
  }

  static Result<void, BlobError> lock_epoch(Session& db, std::string_view op, std::string_view stream_id,
                                            std::int64_t epoch) {
    if (auto r = db.exec(op, kLockEpoch, stream_id, epoch); !r) return fail(std::move(r.error()));
    return {};
  }
  static Result<std::uint64_t, BlobError> insert_index(Session& db, std::string_view op, std::string_view stream_id,
                                                       std::int64_t seq, const BlobRow& row, std::int64_t epoch,
                                                       Stamp) {
    return db.exec(op, kInsertIndex, stream_id, seq, key(row.sha), epoch, row.size_bytes);
  }
  static Result<std::uint64_t, BlobError> stamp_sealed(Session& db, std::string_view op, std::string_view stream_id,
                                                       Stamp) {
    return db.exec(op, kStampSealed, stream_id);
  }

  static Result<std::vector<bodies::HoldingRow>, BlobError> holdings(Session& s, const Sha256& sha) {
    return s.all(
        kOpHolders, kLocalHolders,
        [](const pg::PgRow& r) -> Result<bodies::HoldingRow, BlobError> {
          auto key_id = column(r.text("attesting_key_id"), "attesting_key_id");
          if (!key_id) return fail(std::move(key_id.error()));
          auto envelope = column(r.text("envelope"), "attestation_envelope");
          if (!envelope) return fail(std::move(envelope.error()));
          return bodies::HoldingRow{{}, std::move(*key_id), std::move(*envelope)};
        },
        holds_bytes_dimension(sha), std::string_view("withdraws"));
  }
  // kLocalHolders leaves withdrawn rows out.
  static Result<bool, BlobError> withdrawn(Session&, const bodies::HoldingRow&) { return false; }
};

template class Store<engine::PostgresDialect>;

}  // namespace quarn::blobs
