// Streams on PostgreSQL: statements and row decoders for the store's members (bodies.hpp). A signed
// time is a timestamptz (microseconds) plus signed_at_sub_micro_nanos (the nanoseconds below, NULL
// for none); subscriber keys order bytewise (COLLATE "C"), as on SQLite.
#include "blobs/pg_column.hpp"
#include "blobs/streams/bodies.hpp"
#include "store/postgres/session.hpp"
#include "util/fmt.hpp"

namespace quarn::blobs::streams {
namespace {

namespace pg = store::pg;
using pg::PgRow;

// Supplies the PostgreSQL half of the stream store: the SQL text, the binding of a head's values
// and the decoding of rows. The shared bodies reach these through
// `StreamSql<engine::PostgresDialect>`, and the last line of the namespace instantiates the store
// over it. Inserts leave an existing row untouched, and a matching select reads back the stored
// root so that it can be compared with the new one. Row decoders read most columns by name, so
// names and aliases in the statements must agree with the decoders.
constexpr const char* kSelectChunkHashes =
    "SELECT chunk_sha FROM quarnvorn.federation_stream_chunks WHERE stream_id = $1 ORDER BY seq ASC";
// A second head at the same (stream_id, tree_size) changes no row and reports 0 affected, which
// separates a conflict from an insert without raising an error.
constexpr const char* kInsertSth =
    "INSERT INTO quarnvorn.federation_stream_sth (stream_id, tree_size, epoch, root_hash, signed_at, "
    "signed_at_sub_micro_nanos, producer_key_id, signature_blob, witness_signatures) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (stream_id, tree_size) DO NOTHING";
constexpr const char* kSelectSthRoot =
    "SELECT root_hash FROM quarnvorn.federation_stream_sth WHERE stream_id = $1 AND tree_size = $2";
// The cast to int8 matches the 64-bit read in `decode_sth`, while `insert_sth` binds the value as
// int4. The decoder looks the column up under its alias `sub_micro_nanos`.
constexpr const char* kSelectLatestSth =
    "SELECT tree_size, root_hash, signed_at, signed_at_sub_micro_nanos::int8 AS sub_micro_nanos, signature_blob, "
    "witness_signatures FROM quarnvorn.federation_stream_sth WHERE stream_id = $1 ORDER BY tree_size DESC LIMIT 1";
// Counts heads with this root at size $3 or larger. With k = 5, a head of size 8 with the root
// counts, while one of size 4 does not.
constexpr const char* kCountPublishedRoots =
    "SELECT COUNT(*) AS n FROM quarnvorn.federation_stream_sth WHERE stream_id = $1 AND root_hash = $2 "
    "AND tree_size >= $3";
// `epoch` is not part of the conflict key, so a receipt for the same stream, subscriber and k
// under another epoch meets the existing row instead of adding one.
constexpr const char* kInsertReceiptRow =
    "INSERT INTO quarnvorn.federation_stream_delivery_receipts (stream_id, subscriber_key_id, epoch, k, chunk_root, "
    "signature_blob, received_at) VALUES ($1, $2, $3, $4, $5, $6, $7) "
    "ON CONFLICT (stream_id, subscriber_key_id, k) DO NOTHING";
constexpr const char* kSelectReceiptRoot =
    "SELECT chunk_root FROM quarnvorn.federation_stream_delivery_receipts WHERE stream_id = $1 "
    "AND subscriber_key_id = $2 AND k = $3";
// Since (stream_id, subscriber_key_id, k) is unique, the two sort keys leave no ties within a
// stream, and LIMIT cuts at the same place on each run over the same rows.
constexpr const char* kSelectReceipts =
    "SELECT subscriber_key_id, epoch, k, chunk_root, signature_blob FROM quarnvorn.federation_stream_delivery_receipts "
    "WHERE stream_id = $1 ORDER BY k ASC, subscriber_key_id COLLATE \"C\" ASC LIMIT $2";

using blobs::pg_column;

}  // namespace

// Gives the statements the member names that the shared bodies use. `kInsertSth` has no such name
// because its parameters differ between dialects, so it is reached only through `insert_sth`.
template <>
struct StreamSql<engine::PostgresDialect> : pg::PgDialect {
  using Session = pg::PgSession<BlobError>;
  static constexpr const char* kChunkHashes = kSelectChunkHashes;
  static constexpr const char* kSthRoot = kSelectSthRoot;
  static constexpr const char* kLatestSth = kSelectLatestSth;
  static constexpr std::string_view kOpLatestSth = "latest_stream_sth select";
  static constexpr const char* kPublishedRoots = kCountPublishedRoots;
  static constexpr const char* kInsertReceipt = kInsertReceiptRow;
  static constexpr const char* kReceiptRoot = kSelectReceiptRoot;
  static constexpr const char* kListReceipts = kSelectReceipts;

  // The operation name is unused here, but the parameter keeps the signature equal to the SQLite
  // one, so shared code can call either.
  static Result<Session, BlobError> open(Backend& b, std::string_view) { return Session::checkout_with_retry(b); }

  static Result<std::uint64_t, BlobError> insert_sth(Session& db, std::string_view op, const SthRow& row) {
    // A timestamptz holds microseconds, so the last three digits are kept apart. For example,
    // nanos 123456789 gives 789 here and .123456 in `signed_at`; a remainder of 0 is stored as
    // NULL. Dropping them would change the time that was signed.
    const std::uint32_t sub_micro = row.signed_at.nanos % 1000;
    pg::PgParam sub = sub_micro == 0 ? pg::null() : pg::int4(static_cast<std::int32_t>(sub_micro));
    // Values follow the column list of `kInsertSth` by position. Epoch is bound as a constant 0,
    // as 64 bits.
    return db.exec(op, kInsertSth, row.stream_id, row.tree_size, std::int64_t{0},
                   std::span<const std::uint8_t>(row.root_hash), row.signed_at.truncated_to_micros(), std::move(sub),
                   row.producer_key_id, crypto::as_bytes(row.signature_blob), pg::jsonb(row.witnesses));
  }

  static Result<Hash32, BlobError> read_hash(const PgRow& r) {
    auto bytes = pg_column(r.bytes("chunk_sha"), "chunk_sha");
    if (!bytes) return fail(std::move(bytes.error()));
    return stream_sth_root_from_column(*bytes);
  }
  // Reads by position because it has to fit both root selects, whose columns are named `root_hash`
  // and `chunk_root`.
  static Result<crypto::Bytes, pg::PgError> read_bytes(const PgRow& r) { return r.bytes(0); }
  // `n` is the alias given to the count in `kCountPublishedRoots`.
  static Result<std::int64_t, pg::PgError> read_count(const PgRow& r) { return r.i64("n"); }

  static Result<StoredSth, BlobError> decode_sth(const PgRow& r) {
    StoredSth s;
    auto size = pg_column(r.i64("tree_size"), "tree_size");
    if (!size) return fail(std::move(size.error()));
    s.tree_size = *size;
    auto root = pg_column(r.bytes("root_hash"), "root_hash");
    if (!root) return fail(std::move(root.error()));
    s.root_hash = std::move(*root);
    auto signed_at = pg_column(r.timestamp("signed_at"), "signed_at");
    if (!signed_at) return fail(std::move(signed_at.error()));
    auto sub = pg_column(r.opt_i64("sub_micro_nanos"), "signed_at_sub_micro_nanos");
    if (!sub) return fail(std::move(sub.error()));
    // A value outside this range would spill into the microseconds when added below, and a
    // negative one would wrap in the unsigned cast. NULL skips the test.
    if (*sub && (**sub < 0 || **sub > 999)) {
      return fail(BlobError::backend(fmt::fill("decode column signed_at_sub_micro_nanos: {} is not 0-999", **sub)));
    }
    json::Timestamp at = json::Timestamp::from_sys_micros(*signed_at);
    // Rejoins the two parts split by `insert_sth`: 123456000 + 789 gives 123456789 again, and NULL
    // adds 0.
    at.nanos += static_cast<std::uint32_t>(sub->value_or(0));
    s.signed_at = at;
    auto sig = pg_column(r.bytes("signature_blob"), "signature_blob");
    if (!sig) return fail(std::move(sig.error()));
    s.signature_blob = std::move(*sig);
    auto witnesses = pg_column(r.json("witness_signatures"), "witness_signatures");
    if (!witnesses) return fail(std::move(witnesses.error()));
    s.witnesses = std::move(witnesses->text);
    return s;
  }

  // Stops at the first column that does not decode, naming it in the error. The stream id is not
  // selected, as the query already fixes it.
  static Result<StoredReceipt, BlobError> decode_receipt(const PgRow& r) {
    StoredReceipt s;
    auto key = pg_column(r.text("subscriber_key_id"), "subscriber_key_id");
    if (!key) return fail(std::move(key.error()));
    s.subscriber_key_id = std::move(*key);
    auto epoch = pg_column(r.i64("epoch"), "epoch");
    if (!epoch) return fail(std::move(epoch.error()));
    s.epoch = *epoch;
    auto k = pg_column(r.i64("k"), "k");
    if (!k) return fail(std::move(k.error()));
    s.k = *k;
    auto root = pg_column(r.bytes("chunk_root"), "chunk_root");
    if (!root) return fail(std::move(root.error()));
    s.chunk_root = std::move(*root);
    auto sig = pg_column(r.bytes("signature_blob"), "signature_blob");
    if (!sig) return fail(std::move(sig.error()));
    s.signature_blob = std::move(*sig);
    return s;
  }
};

// Provides the code promised by the `extern template` line in dialect.hpp. It must follow the
// specialisation above, which the store's bodies need.
template class Store<engine::PostgresDialect>;

}  // namespace quarn::blobs::streams
