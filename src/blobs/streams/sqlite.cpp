// Streams on SQLite: statements and row decoders for the store's members (bodies.hpp). Times are
// RFC 3339 text with "+00:00" and the fewest fraction digits that hold the instant (nanoseconds
// kept); text orders bytewise.
#include "blobs/streams/bodies.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::blobs::streams {
namespace {

using store::SqliteError;
using store::SqliteRow;

// Supplies the SQLite half of the stream store, with the same member names as the PostgreSQL one
// so that the shared bodies run over either. Columns are decoded by position here, so reordering a
// SELECT list means changing the indexes in its decoder too. Inserts skip a row whose key exists,
// and the root selects then show what is already stored.
constexpr const char* kSelectChunkHashes =
    "SELECT chunk_sha FROM federation_stream_chunks WHERE stream_id = ?1 ORDER BY seq ASC";
// Epoch is a literal 0 in the text, so the numbering skips it: ?3 is the root, although
// `root_hash` is the fourth column.
constexpr const char* kInsertSth =
    "INSERT INTO federation_stream_sth (stream_id, tree_size, epoch, root_hash, signed_at, producer_key_id, "
    "signature_blob, witness_signatures) VALUES (?1, ?2, 0, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (stream_id, tree_size) "
    "DO NOTHING";
constexpr const char* kSelectSthRoot = "SELECT root_hash FROM federation_stream_sth WHERE stream_id = ?1 AND tree_size = ?2";
constexpr const char* kSelectLatestSth =
    "SELECT tree_size, root_hash, signed_at, signature_blob, witness_signatures FROM federation_stream_sth "
    "WHERE stream_id = ?1 ORDER BY tree_size DESC LIMIT 1";
constexpr const char* kCountPublishedRoots =
    "SELECT COUNT(*) FROM federation_stream_sth WHERE stream_id = ?1 AND root_hash = ?2 AND tree_size >= ?3";
// Seven bound values, epoch among them, unlike the head insert. The first stored receipt for a
// stream, subscriber and k stays as it is.
constexpr const char* kInsertReceiptRow =
    "INSERT INTO federation_stream_delivery_receipts (stream_id, subscriber_key_id, epoch, k, chunk_root, "
    "signature_blob, received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (stream_id, subscriber_key_id, k) "
    "DO NOTHING";
constexpr const char* kSelectReceiptRoot =
    "SELECT chunk_root FROM federation_stream_delivery_receipts WHERE stream_id = ?1 AND subscriber_key_id = ?2 "
    "AND k = ?3";
// SQLite reads a negative LIMIT as no limit at all, so a negative value has to be refused before
// this statement runs.
constexpr const char* kSelectReceipts =
    "SELECT subscriber_key_id, epoch, k, chunk_root, signature_blob FROM federation_stream_delivery_receipts "
    "WHERE stream_id = ?1 ORDER BY k ASC, subscriber_key_id ASC LIMIT ?2";

}  // namespace

// Inherits the dialect's common parts from `store::SqliteDialect` and adds what is particular to
// streams. The names and call shapes must stay in step with the PostgreSQL specialisation, since
// one set of bodies compiles against both.
template <>
struct StreamSql<engine::SqliteDialect> : store::SqliteDialect {
  using Session = store::SqliteSession<BlobError>;
  static constexpr const char* kChunkHashes = kSelectChunkHashes;
  static constexpr const char* kSthRoot = kSelectSthRoot;
  static constexpr const char* kLatestSth = kSelectLatestSth;
  static constexpr std::string_view kOpLatestSth = "latest_stream_sth query";
  static constexpr const char* kPublishedRoots = kCountPublishedRoots;
  static constexpr const char* kInsertReceipt = kInsertReceiptRow;
  static constexpr const char* kReceiptRoot = kSelectReceiptRoot;
  static constexpr const char* kListReceipts = kSelectReceipts;

  // Takes a lock on the backend, where PostgreSQL checks out a session, and passes the operation
  // name along.
  static Result<Session, BlobError> open(Backend& b, std::string_view op) { return Session::lock(b, op); }

  static Result<std::int64_t, BlobError> insert_sth(Session& db, std::string_view op, const SthRow& row) {
    // The whole instant goes into one text column, so no separate sub-microsecond value is needed:
    // nanos 123456789 keeps all nine digits. Values follow ?1 to ?7 in order.
    return db.exec(store::StepNames::same(op), kInsertSth, row.stream_id, row.tree_size,
                   std::span<const std::uint8_t>(row.root_hash), time(row.signed_at), row.producer_key_id,
                   crypto::as_bytes(row.signature_blob), std::string_view(row.witnesses));
  }

  // Maps the column error to a `BlobError` itself, because the conversion to a hash can also fail
  // and one return type must carry both. The view is turned into a `Hash32` before returning, so
  // the result does not point into the row.
  static Result<Hash32, BlobError> read_hash(SqliteRow& r) {
    auto bytes = r.blob_view(0);
    if (!bytes) return fail(BlobError::backend("load stream chunk hashes: " + bytes.error().message));
    return stream_sth_root_from_column(*bytes);
  }
  // Column 0 is the only column of both root selects, so one reader fits the two.
  static Result<crypto::Bytes, SqliteError> read_bytes(SqliteRow& r) { return r.blob(0); }
  static Result<std::int64_t, SqliteError> read_count(SqliteRow& r) { return r.i64(0); }

  // Indexes 0 to 4 follow the column list of `kSelectLatestSth`. The signed time is left as the
  // stored text, whereas the PostgreSQL decoder produces a `json::Timestamp`.
  static Result<StoredSth, SqliteError> decode_sth(SqliteRow& r) {
    StoredSth s;
    auto size = r.i64(0);
    if (!size) return fail(std::move(size.error()));
    s.tree_size = *size;
    auto root = r.blob(1);
    if (!root) return fail(std::move(root.error()));
    s.root_hash = std::move(*root);
    auto signed_at = r.text(2);
    if (!signed_at) return fail(std::move(signed_at.error()));
    s.signed_at = std::move(*signed_at);
    auto sig = r.blob(3);
    if (!sig) return fail(std::move(sig.error()));
    s.signature_blob = std::move(*sig);
    auto witnesses = r.text(4);
    if (!witnesses) return fail(std::move(witnesses.error()));
    s.witnesses = std::move(*witnesses);
    return s;
  }

  // Indexes 0 to 4 follow `kSelectReceipts`. Epoch and k are both 64-bit integers at 1 and 2, so
  // swapping them would decode without an error.
  static Result<StoredReceipt, SqliteError> decode_receipt(SqliteRow& r) {
    StoredReceipt s;
    auto key = r.text(0);
    if (!key) return fail(std::move(key.error()));
    s.subscriber_key_id = std::move(*key);
    auto epoch = r.i64(1);
    if (!epoch) return fail(std::move(epoch.error()));
    s.epoch = *epoch;
    auto k = r.i64(2);
    if (!k) return fail(std::move(k.error()));
    s.k = *k;
    auto root = r.blob(3);
    if (!root) return fail(std::move(root.error()));
    s.chunk_root = std::move(*root);
    auto sig = r.blob(4);
    if (!sig) return fail(std::move(sig.error()));
    s.signature_blob = std::move(*sig);
    return s;
  }
};

// Emits the SQLite store once, here; other files that include dialect.hpp only refer to it.
template class Store<engine::SqliteDialect>;

}  // namespace quarn::blobs::streams
