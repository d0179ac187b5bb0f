// The blob store on SQLite. Each operation holds the connection for its whole transaction; the
// access bump of a read is a write of its own, right after the read (count_access says why). Times
// are RFC 3339 text with "+00:00", taken before the connection is locked.
#include "blobs/store.hpp"
#include "store/common/time.hpp"
#include "store/federation/attestation_reference.hpp"
#include "store/sqlite/session.hpp"
#include "util/log.hpp"

namespace quarn::blobs::sqlite_body {
namespace {

using store::SqliteError;
using store::SqliteRow;
using Session = store::SqliteSession<BlobError>;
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

std::string now_text() { return format_trace_ts(utc_now()); }

std::span<const std::uint8_t> key(const Sha256& sha) { return std::span<const std::uint8_t>(sha); }

Result<std::int64_t, BlobError> insert_row(Session& s, std::string_view op, const BlobRow& r, const std::string& now) {
  return s.exec(op, r.verified ? kInsertVerified : kInsertReference, key(r.sha), r.storage_kind, r.bytes,
                r.external_ref, r.size_bytes, r.media_type, now);
}

Result<std::int64_t, SqliteError> count_of(SqliteRow& r) { return r.i64(0); }

// Counts one access of a row the read just found, as a write of its own once the read's snapshot
// is gone. Inside the read's deferred transaction the upgrade to a writer meets SQLITE_BUSY_SNAPSHOT
// as soon as another connection (another process reading, which bumps its own count) has committed
// since the read began, and SQLite answers that at once, without the busy wait; a write begun on
// its own takes a fresh snapshot and waits on the busy handler like every other write. The count
// only ranks blobs for eviction, so a bump that still fails (the lock held past the busy wait)
// is logged and the read keeps its answer: a read never fails because another reader ran.
void count_access(Session& db, std::string_view op, const Sha256& sha, const std::string& now) {
  if (auto bumped = db.exec(op, kBumpAccess, key(sha), now); !bumped) {
    log::warn(log::kStore, "blob access count not bumped",
              {{"op", std::string(op)}, {"error", bumped.error().display()}});
  }
}

// The holder's attestation: a foreign key or a taken id is the caller's fault, classified by
// SQLite's extended result code, never by its message.
BlobError put_blob_failure(const store::SqliteFailure& f) {
  const std::string& text = f.cause.display();
  if (f.cause.is_foreign_key()) return BlobError::attestation_emission_failed("FK violation on holds_bytes attestation: " + text);
  if (f.cause.is_primary_key() || f.cause.is_unique()) {
    return BlobError::attestation_emission_failed("attestation_id collision: " + text);
  }
  return BlobError::backend("put_blob tx: " + text);
}

}  // namespace

Result<std::optional<StoredRow>, BlobError> get_blob(store::SqliteBackend& b, const Sha256& sha) {
  const std::string now = now_text();
  auto s = Session::lock(b, "get_blob");
  if (!s) return fail(std::move(s.error()));
  auto found = s->one(
      "get_blob", kSelectBlob,
      [](SqliteRow& r) -> Result<StoredRow, SqliteError> {
        StoredRow row;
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
      },
      key(sha));
  if (!found) return fail(std::move(found.error()));
  if (*found) count_access(*s, "get_blob", sha, now);
  return std::move(*found);
}

Result<bool, BlobError> has_blob(store::SqliteBackend& b, const Sha256& sha) {
  const std::string now = now_text();
  auto s = Session::lock(b, "has_blob");
  if (!s) return fail(std::move(s.error()));
  auto count = s->one("has_blob", kCount, count_of, key(sha));
  if (!count) return fail(std::move(count.error()));
  const bool present = *count && **count > 0;
  if (present) count_access(*s, "has_blob", sha, now);
  return present;
}

Result<std::optional<RangeHead>, BlobError> range_head(store::SqliteBackend& b, const Sha256& sha, std::uint64_t start,
                                                       std::uint64_t end_inclusive) {
  constexpr std::string_view op = "get_blob_range";
  const std::string now = now_text();
  auto s = Session::lock(b, op);
  if (!s) return fail(std::move(s.error()));
  // A plan refused for a row that breaks the table rules is reported after the access is counted.
  std::optional<BlobError> bad_row;
  bool found = false;
  auto head = s->transaction(op, [&](Session& db) -> Result<std::optional<RangeHead>, BlobError> {
    struct Meta {
      std::string kind;
      std::int64_t size;
      std::optional<std::string> ext;
    };
    auto meta = db.one(
        op, kRangeHead,
        [](SqliteRow& r) -> Result<Meta, SqliteError> {
          auto kind = r.text(0);
          if (!kind) return fail(std::move(kind.error()));
          auto size = r.i64(1);
          if (!size) return fail(std::move(size.error()));
          auto ext = r.opt_text(2);
          if (!ext) return fail(std::move(ext.error()));
          return Meta{std::move(*kind), *size, std::move(*ext)};
        },
        key(sha));
    if (!meta) return fail(std::move(meta.error()));
    if (!*meta) return std::optional<RangeHead>{};
    found = true;
    auto plan = plan_range((*meta)->kind, (*meta)->size, start, end_inclusive);
    if (!plan) {
      bad_row = std::move(plan.error());
      return std::optional<RangeHead>{};
    }
    RangeHead h;
    h.plan = *plan;
    using Step = RangePlan::Step;
    auto bytes_of = [](SqliteRow& r) { return r.blob(0); };
    if (plan->step == Step::Slice) {
      const auto from = static_cast<std::int64_t>(start + 1);
      const auto len = static_cast<std::int64_t>(plan->end - start + 1);
      auto slice = db.one(op, kSlice, bytes_of, key(sha), from, len);
      if (!slice) return fail(std::move(slice.error()));
      if (*slice) h.payload = std::move(**slice);
    } else if (plan->step == Step::Manifest) {
      auto bytes = db.one(op, kManifestBytes, bytes_of, key(sha));
      if (!bytes) return fail(std::move(bytes.error()));
      if (*bytes) h.payload = std::move(**bytes);
    } else if (plan->step == Step::External) {
      if (!(*meta)->ext) {
        bad_row = BlobError::backend("external row without external_ref");
        return std::optional<RangeHead>{};
      }
      h.external_ref = std::move(*(*meta)->ext);
    }
    return std::optional<RangeHead>(std::move(h));
  }, SqliteTxMode::Deferred);
  if (!head) return fail(std::move(head.error()));
  if (found) count_access(*s, op, sha, now);
  if (bad_row) return fail(std::move(*bad_row));
  return std::move(*head);
}

Result<void, BlobError> put_blob(store::SqliteBackend& b, const BlobRow& row, const PreparedHolding& holding) {
  const std::string now = now_text();
  const federation::Attestation& a = holding.row;
  const std::string asserted = format_trace_ts(a.asserted_at.to_sys_micros());
  auto s = Session::lock(b, "put_blob tx", &put_blob_failure);
  if (!s) return fail(std::move(s.error()));
  return s->transaction("put_blob tx", [&](Session& db) -> Result<void, BlobError> {
    if (auto r = insert_row(db, "put_blob tx", row, now); !r) return fail(std::move(r.error()));
    auto r = db.exec("put_blob tx", kInsertAttestation, a.attestation_id, a.attesting_key_id, a.attested_key_id,
                     a.attestation_type, asserted, holding.envelope_text, holding.content_hash,
                     a.scrub_signature_classical, a.scrub_signature_pqc, a.scrub_key_id, asserted, a.dizoziz_row_hash);
    if (!r) return fail(std::move(r.error()));
    return {};
  });
}

Result<void, BlobError> store_blob_local(store::SqliteBackend& b, const BlobRow& row) {
  const std::string now = now_text();
  auto s = Session::lock(b, "store_blob_local");
  if (!s) return fail(std::move(s.error()));
  if (auto r = insert_row(*s, "store_blob_local", row, now); !r) return fail(std::move(r.error()));
  return {};
}

Result<void, BlobError> put_rows(store::SqliteBackend& b, std::span<const BlobRow> rows) {
  constexpr std::string_view op = "put_blob_chunks tx";
  const std::string now = now_text();
  auto s = Session::lock(b, op);
  if (!s) return fail(std::move(s.error()));
  return s->transaction(op, [&](Session& db) -> Result<void, BlobError> {
    for (const BlobRow& row : rows) {
      if (auto r = insert_row(db, op, row, now); !r) return fail(std::move(r.error()));
    }
    return {};
  });
}

Result<void, BlobError> put_blob_chunk(store::SqliteBackend& b, const BlobRow& row, std::string_view stream_id,
                                       std::int64_t seq, std::int64_t epoch, std::uint64_t max_chunks_per_epoch) {
  constexpr std::string_view op = "put_blob_chunk tx";
  const std::string now = now_text();
  auto s = Session::lock(b, op);
  if (!s) return fail(std::move(s.error()));
  // The immediate transaction holds the database's write lock from the count to the insert, so
  // racing appends (from this or another process) never pass the epoch cap. A refusal rolls the
  // chunk's blob row back with the rest.
  return s->transaction(op, [&](Session& db) -> Result<void, BlobError> {
    if (auto r = insert_row(db, op, row, now); !r) return fail(std::move(r.error()));
    auto count = db.one(op, kEpochCount, count_of, stream_id, epoch);
    if (!count) return fail(std::move(count.error()));
    if (*count && static_cast<std::uint64_t>(**count) >= max_chunks_per_epoch) {
      return fail(epoch_full(stream_id, epoch, max_chunks_per_epoch));
    }
    auto inserted = db.exec(op, kInsertIndex, stream_id, seq, key(row.sha), epoch, row.size_bytes, now);
    if (!inserted) return fail(std::move(inserted.error()));
    if (*inserted == 0) return fail(position_taken(stream_id, seq));
    return {};
  });
}

Result<Sha256, BlobError> seal_stream(store::SqliteBackend& b, std::string_view stream_id) {
  constexpr std::string_view op = "seal_stream";
  const std::string now = now_text();
  auto s = Session::lock(b, op);
  if (!s) return fail(std::move(s.error()));
  return s->transaction(op, [&](Session& db) -> Result<Sha256, BlobError> {
    auto entries = db.all(
        op, kStreamIndex,
        [](SqliteRow& r) -> Result<IndexEntry, SqliteError> {
          auto sha = r.blob(0);
          if (!sha) return fail(std::move(sha.error()));
          auto size = r.i64(1);
          if (!size) return fail(std::move(size.error()));
          return IndexEntry{std::move(*sha), *size};
        },
        stream_id);
    if (!entries) return fail(std::move(entries.error()));
    auto plan = build_stream_manifest(stream_id, *entries, static_cast<std::uint64_t>(store::SqliteBackend::kInlineCap));
    if (!plan) return fail(std::move(plan.error()));
    if (auto r = insert_row(db, op, plan->row, now); !r) return fail(std::move(r.error()));
    if (auto r = db.exec(op, kStampSealed, stream_id, now); !r) return fail(std::move(r.error()));
    return plan->row.sha;
  });
}

Result<std::vector<std::string>, BlobError> list_local_holders(store::SqliteBackend& b, const Sha256& sha) {
  constexpr std::string_view op = "list_local_holders";
  // The connection stays locked from the probe to the last withdrawal check.
  auto s = Session::lock(b, op);
  if (!s) return fail(std::move(s.error()));
  auto present = s->one(op, kBlobPresent, count_of, key(sha));
  if (!present) return fail(std::move(present.error()));
  HolderList holders(sha);
  if (!*present) return holders.take();
  struct Holding {
    std::string attestation_id;
    std::string key_id;
    std::string envelope;
  };
  auto rows = s->all(
      op, kHoldsBytesRows,
      [](SqliteRow& r) -> Result<Holding, SqliteError> {
        auto id = r.text(0);
        if (!id) return fail(std::move(id.error()));
        auto key_id = r.text(1);
        if (!key_id) return fail(std::move(key_id.error()));
        auto envelope = r.text(2);
        if (!envelope) return fail(std::move(envelope.error()));
        return Holding{std::move(*id), std::move(*key_id), std::move(*envelope)};
      },
      holds_bytes_dimension(sha));
  if (!rows) return fail(std::move(rows.error()));
  for (Holding& h : *rows) {
    if (!holders.names_blob(h.key_id, h.envelope)) continue;
    // Only a withdrawal by the holding key itself retracts its attestation.
    auto withdrawals = s->all(op, kWithdrawsOfHold, [](SqliteRow& r) { return r.text(0); },
                              std::string_view("withdraws"), h.key_id, h.attestation_id);
    if (!withdrawals) return fail(std::move(withdrawals.error()));
    bool withdrawn = false;
    for (const std::string& text : *withdrawals) {
      if ((withdrawn = envelope_withdraws(text, h.attestation_id))) break;
    }
    if (!withdrawn) holders.add(std::move(h.key_id));
  }
  return holders.take();
}

}  // namespace quarn::blobs::sqlite_body
