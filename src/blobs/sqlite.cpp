// The blob store on SQLite: statements, binders and row decoders for the store's members
// (bodies.hpp). Each operation holds the connection for its whole transaction; the access bump of
// a read is a write of its own, right after the read (count_access says why). Times are RFC 3339
// text with "+00:00", taken before the connection is locked.
#include "blobs/bodies.hpp"
#include "federation/rows/attestation_reference.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "util/log.hpp"

namespace quarn::blobs {
namespace {

using store::SqliteError;
using store::SqliteRow;
using store::SqliteTxMode;

constexpr const char* kSelectBlob =
    "SELECT storage_kind, bytes_inline, external_ref, size_bytes, media_type FROM federation_blobs WHERE sha256 = ?1";
constexpr const char* kBumpAccess =
    "UPDATE federation_blobs SET access_count = access_count + 1, last_accessed_at = ?2 WHERE sha256 = ?1";
constexpr const char* kCount = "SELECT COUNT(*) FROM federation_blobs WHERE sha256 = ?1";
constexpr const char* kRangeHead =
    "SELECT storage_kind, size_bytes, external_ref, media_type FROM federation_blobs WHERE sha256 = ?1";
constexpr const char* kSlice = "SELECT substr(bytes_inline, ?2, ?3) FROM federation_blobs WHERE sha256 = ?1";
constexpr const char* kManifestBytes = "SELECT bytes_inline FROM federation_blobs WHERE sha256 = ?1";
// An unverified reference never replaces anything; verified bytes replace an external reference
// (its access statistics and, unless the new write names one, its media type kept).
constexpr const char* kInsertReference =
    "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, media_type, "
    "last_accessed_at, access_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0) ON CONFLICT (sha256) DO NOTHING";
constexpr const char* kInsertVerified =
    "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, external_ref, size_bytes, media_type, "
    "last_accessed_at, access_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0) ON CONFLICT (sha256) DO UPDATE SET "
    "storage_kind = excluded.storage_kind, bytes_inline = excluded.bytes_inline, external_ref = NULL, "
    "size_bytes = excluded.size_bytes, media_type = COALESCE(excluded.media_type, federation_blobs.media_type) "
    "WHERE federation_blobs.storage_kind IN ('s3', 'external_url')";
constexpr const char* kInsertAttestation =
    "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, attestation_type, weight, "
    "asserted_at, expires_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, dizoziz_row_hash) "
    "VALUES (?1, ?2, ?3, ?4, NULL, ?5, NULL, ?6, ?7, ?8, ?9, ?10, ?11, NULL, ?12)";
constexpr const char* kEpochCount = "SELECT COUNT(*) FROM federation_stream_chunks WHERE stream_id = ?1 AND epoch = ?2";
constexpr const char* kInsertIndex =
    "INSERT INTO federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (stream_id, seq) DO NOTHING";
constexpr const char* kStreamIndex =
    "SELECT chunk_sha, size_bytes FROM federation_stream_chunks WHERE stream_id = ?1 ORDER BY seq ASC";
constexpr const char* kStampSealed = "UPDATE federation_stream_chunks SET sealed_at = ?2 WHERE stream_id = ?1";
constexpr const char* kBlobPresent = "SELECT 1 FROM federation_blobs WHERE sha256 = ?1";
constexpr const char* kHoldsBytesRows =
    "SELECT attestation_id, attesting_key_id, attestation_envelope FROM federation_attestations "
    "WHERE attestation_type = ?1";
// The key's withdrawals that may name the hold, read through the reference index; each is
// confirmed by reading its envelope.
constexpr const char* kWithdrawsOfHold =
    "SELECT attestation_envelope FROM federation_attestations WHERE attestation_type = ?1 AND attesting_key_id = ?2 "
    "AND " QUARN_SQLITE_ENVELOPE_REFERENCE " = ?3";

using bodies::key;

Result<StoredRow, SqliteError> read_stored(SqliteRow& r) {
  auto kind = r.text(0);
  if (!kind) return fail(std::move(kind.error()));
  auto bytes = r.opt_blob(1);
  if (!bytes) return fail(std::move(bytes.error()));
  auto ext = r.opt_text(2);
  if (!ext) return fail(std::move(ext.error()));
  auto size = r.i64(3);
  if (!size) return fail(std::move(size.error()));
  auto media = r.opt_text(4);
  if (!media) return fail(std::move(media.error()));
  return StoredRow{std::move(*kind), std::move(*bytes), std::move(*ext), *size, std::move(*media)};
}

}  // namespace

template <>
struct BlobSql<engine::SqliteDialect> {
  using Session = store::SqliteSession<BlobError>;
  using Stamp = std::string;

  static constexpr std::string_view kSqlGet = kSelectBlob;
  static constexpr std::string_view kSqlHas = kCount;
  static constexpr std::string_view kSqlRangeHead = kRangeHead;
  static constexpr std::string_view kSqlManifestBytes = kManifestBytes;
  static constexpr std::string_view kSqlEpochCount = kEpochCount;
  static constexpr std::string_view kSqlStreamIndex = kStreamIndex;
  static constexpr std::string_view kSqlBlobPresent = kBlobPresent;

  static constexpr std::string_view kOpGet = "get_blob", kOpGetRead = kOpGet;
  static constexpr std::string_view kOpHas = "has_blob", kOpHasRead = kOpHas;
  static constexpr std::string_view kOpRange = "get_blob_range", kOpRangeHead = kOpRange, kOpSlice = kOpRange,
                                    kOpManifest = kOpRange;
  static constexpr std::string_view kOpPutBegin = "put_blob tx", kOpPutCommit = kOpPutBegin, kOpPutRow = kOpPutBegin;
  static constexpr std::string_view kOpStoreLocal = "store_blob_local", kOpStoreLocalRow = kOpStoreLocal;
  static constexpr std::string_view kOpChunksBegin = "put_blob_chunks tx", kOpChunksCommit = kOpChunksBegin,
                                    kOpChunksRow = kOpChunksBegin;
  static constexpr std::string_view kOpChunkBegin = "put_blob_chunk tx", kOpChunkCommit = kOpChunkBegin,
                                    kOpChunkRow = kOpChunkBegin, kOpChunkLock = kOpChunkBegin,
                                    kOpChunkCount = kOpChunkBegin, kOpChunkIndex = kOpChunkBegin;
  static constexpr std::string_view kOpSealBegin = "seal_stream tx", kOpSealCommit = "seal_stream commit",
                                    kOpSealRow = "seal_stream manifest insert", kOpSealStamp = "seal_stream sealed_at";
  static constexpr store::StepNames kOpSealIndex{"seal_stream prepare", "seal_stream query", "seal_stream row"};
  static constexpr std::string_view kOpHolders = "list_local_holders", kOpHoldersProbe = kOpHolders;

  static Result<Session, BlobError> open(store::SqliteBackend& b, std::string_view op,
                                         Session::Mapper map = &store::backend_failure<BlobError, SqliteError>) {
    return Session::lock(b, op, map);
  }
  static Stamp stamp() { return format_trace_ts(utc_now()); }

  static Result<std::int64_t, BlobError> insert_row(Session& s, std::string_view op, const BlobRow& r,
                                                    const Stamp& now) {
    return s.exec(store::StepNames::same(op), r.verified ? kInsertVerified : kInsertReference, key(r.sha),
                  r.storage_kind, r.bytes, r.external_ref, r.size_bytes, r.media_type, now);
  }

  // Counts one access of a row the read just found, as a write of its own once the read's snapshot
  // is gone. Inside the read's deferred transaction the upgrade to a writer meets
  // SQLITE_BUSY_SNAPSHOT as soon as another connection (another process reading, which bumps its
  // own count) has committed since the read began, and SQLite answers that at once, without the
  // busy wait; a write begun on its own takes a fresh snapshot and waits on the busy handler like
  // every other write. The count only ranks blobs for eviction, so a bump that still fails (the
  // lock held past the busy wait) is logged and the read keeps its answer: a read never fails
  // because another reader ran.
  static void count_access(Session& db, std::string_view op, const Sha256& sha, const Stamp& now) {
    if (auto bumped = db.exec(store::StepNames::same(op), kBumpAccess, key(sha), now); !bumped) {
      log::warn(log::kStore, "blob access count not bumped",
                {{"op", std::string(op)}, {"error", bumped.error().display()}});
    }
  }

  static Result<bool, SqliteError> decode_present(SqliteRow& r) {
    auto n = r.i64(0);
    if (!n) return fail(std::move(n.error()));
    return *n > 0;
  }
  static Result<StoredRow, SqliteError> decode_stored(SqliteRow& r) { return read_stored(r); }
  static Result<bodies::RangeMeta, SqliteError> decode_meta(SqliteRow& r) {
    auto kind = r.text(0);
    if (!kind) return fail(std::move(kind.error()));
    auto size = r.i64(1);
    if (!size) return fail(std::move(size.error()));
    auto ext = r.opt_text(2);
    if (!ext) return fail(std::move(ext.error()));
    return bodies::RangeMeta{std::move(*kind), *size, std::move(*ext)};
  }
  static Result<crypto::Bytes, SqliteError> decode_bytes(SqliteRow& r) { return r.blob(0); }
  static Result<std::int64_t, SqliteError> decode_count(SqliteRow& r) { return r.i64(0); }
  static Result<IndexEntry, SqliteError> decode_index(SqliteRow& r) {
    auto sha = r.blob(0);
    if (!sha) return fail(std::move(sha.error()));
    auto size = r.i64(1);
    if (!size) return fail(std::move(size.error()));
    return IndexEntry{std::move(*sha), *size};
  }

  // The range read's statements share the snapshot its head was found in.
  template <class F>
  static auto read_scope(Session& s, std::string_view op, F&& fn) {
    return s.transaction(op, std::forward<F>(fn), store::SqliteTxMode::Deferred);
  }
  // substr() counts from 1.
  static Result<std::optional<crypto::Bytes>, BlobError> slice(Session& db, const Sha256& sha, std::uint64_t start,
                                                               std::uint64_t end) {
    const auto from = static_cast<std::int64_t>(start + 1);
    const auto len = static_cast<std::int64_t>(end - start + 1);
    return db.one(store::StepNames::same(kOpSlice), kSlice, decode_bytes, key(sha), from, len);
  }
  static BlobError no_external_ref() { return BlobError::backend("external row without external_ref"); }

  // The attestation's stored times.
  struct Holding {
    std::string asserted;
  };
  static Result<Holding, BlobError> holding(const PreparedHolding& h) {
    return Holding{format_trace_ts(h.row.asserted_at.to_sys_micros())};
  }
  static Result<std::int64_t, BlobError> insert_holding(Session& db, const PreparedHolding& holding,
                                                        const Holding& v) {
    const federation::Attestation& a = holding.row;
    return db.exec(store::StepNames::same(kOpPutRow), kInsertAttestation, a.attestation_id, a.attesting_key_id,
                   a.attested_key_id, a.attestation_type, v.asserted, holding.envelope_text, holding.content_hash,
                   a.scrub_signature_classical, a.scrub_signature_pqc, a.scrub_key_id, v.asserted, a.dizoziz_row_hash);
  }
  // The holder's attestation: a foreign key or a taken id is the caller's fault, classified by
  // SQLite's extended result code, never by its message.
  static BlobError put_blob_failure(const store::SqliteFailure& f) {
    const std::string& text = f.cause.display();
    if (f.cause.is_foreign_key()) {
      return BlobError::attestation_emission_failed("FK violation on holds_bytes attestation: " + text);
    }
    if (f.cause.is_primary_key() || f.cause.is_unique()) {
      return BlobError::attestation_emission_failed("attestation_id collision: " + text);
    }
    return BlobError::backend("put_blob tx: " + text);
  }

  // The immediate transaction already holds the database's write lock from the count to the insert.
  static Result<void, BlobError> lock_epoch(Session&, std::string_view, std::string_view, std::int64_t) { return {}; }
  static Result<std::int64_t, BlobError> insert_index(Session& db, std::string_view op, std::string_view stream_id,
                                                      std::int64_t seq, const BlobRow& row, std::int64_t epoch,
                                                      const Stamp& now) {
    return db.exec(store::StepNames::same(op), kInsertIndex, stream_id, seq, key(row.sha), epoch, row.size_bytes, now);
  }
  static Result<std::int64_t, BlobError> stamp_sealed(Session& db, std::string_view op, std::string_view stream_id,
                                                      const Stamp& now) {
    return db.exec(store::StepNames::same(op), kStampSealed, stream_id, now);
  }

  static Result<std::vector<bodies::HoldingRow>, BlobError> holdings(Session& s, const Sha256& sha) {
    return s.all(
        store::StepNames::same(kOpHolders), kHoldsBytesRows,
        [](SqliteRow& r) -> Result<bodies::HoldingRow, SqliteError> {
          auto id = r.text(0);
          if (!id) return fail(std::move(id.error()));
          auto key_id = r.text(1);
          if (!key_id) return fail(std::move(key_id.error()));
          auto envelope = r.text(2);
          if (!envelope) return fail(std::move(envelope.error()));
          return bodies::HoldingRow{std::move(*id), std::move(*key_id), std::move(*envelope)};
        },
        holds_bytes_dimension(sha));
  }
  // The key's withdrawals that may name the hold, each confirmed by its envelope.
  static Result<bool, BlobError> withdrawn(Session& s, const bodies::HoldingRow& h) {
    auto withdrawals = s.all(
        store::StepNames::same(kOpHolders), kWithdrawsOfHold, [](SqliteRow& r) { return r.text(0); },
        std::string_view("withdraws"), h.key_id, h.attestation_id);
    if (!withdrawals) return fail(std::move(withdrawals.error()));
    for (const std::string& text : *withdrawals) {
      if (envelope_withdraws(text, h.attestation_id)) return true;
    }
    return false;
  }
};

template class Store<engine::SqliteDialect>;

}  // namespace quarn::blobs
