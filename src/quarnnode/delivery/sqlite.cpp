// The delivery-attestation store on SQLite: the announcement id is its lower-case hyphenated text,
// the instant RFC 3339 text in UTC with six fraction digits and "Z", bytes are BLOBs (the table's
// CHECKs test the storage class, since length() of TEXT counts characters).
#include <string>
#include <vector>

#include "quarnnode/delivery/steps.hpp"
#include "store/common/error_map.hpp"
#include "store/common/time.hpp"
#include "json/word_scan.hpp"
#include "store/sqlite/session.hpp"
#include "util/fmt.hpp"

namespace quarn::quarnnode::delivery {
namespace {

using Session = store::SqliteSession<NodeStoreError>;
using store::SqliteError;
using store::SqliteRow;

// ON CONFLICT names the pair, so only a repeat of the pair is skipped: a CHECK, NOT NULL or
// foreign-key failure still fails the statement.
constexpr std::string_view kSqlInsert =
    "INSERT INTO quarnnode_federation_delivery_attestations (announcement_id, announcement_canonical_hash, "
    "peer_key_id, peer_pubkey_ed25519_base64, received_at, transport_id, signature_classical, signature_pqc, "
    "signature_verified, dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9) "
    "ON CONFLICT (announcement_id, peer_key_id) DO NOTHING";
// The binary collation of SQLite compares bytewise. The announcement id is not read back: under that
// collation only a TEXT value of the same bytes equals the bound id text (TEXT affinity stores no
// number, and no BLOB equals a TEXT), so every row's id is the bound text itself. Its place holds
// NULL under the column's name, which keeps every other column at the position (and name) that a
// failure of the checked reader names, and spares the statement a column read a row.
constexpr std::string_view kSqlList =
    "SELECT NULL AS announcement_id, announcement_canonical_hash, peer_key_id, peer_pubkey_ed25519_base64, "
    "received_at, transport_id, signature_classical, signature_pqc FROM quarnnode_federation_delivery_attestations "
    "WHERE announcement_id = ?1 ORDER BY received_at DESC, peer_key_id ASC";
constexpr std::string_view kSqlCount =
    "SELECT COUNT(*) FROM quarnnode_federation_delivery_attestations WHERE announcement_id = ?1";

NodeStoreError map_failure(const store::SqliteFailure& f) {
  return NodeStoreError::from_graph(graph_sqlite_error(f.cause, f.op));
}

// A missing announcement is the caller's mistake here, as on PostgreSQL.
NodeStoreError map_put_failure(const store::SqliteFailure& f) {
  if (f.cause.is_foreign_key()) return NodeStoreError::invalid_argument(fmt::concat(f.op, " FK: ", f.cause.message));
  return map_failure(f);
}

// A text column: its bytes read once when it is TEXT and valid UTF-8 (as the put writes it), any
// other value through text_view, which names the fault.
Result<std::string_view, SqliteError> text_of(const SqliteRow& r, int column) {
  if (auto t = r.valid_text(column)) return *t;
  return r.text_view(column);
}

// Reads the current row into `d` as views into the statement (kept until the next step), every
// column checked; fails with the first column of the wrong storage class. The id is `id_text`
// (kSqlList).
Result<void, SqliteError> read_row_checked(SqliteRow& r, std::string_view id_text, StoredDeliveryView& d) {
  const auto take = [](auto& slot, auto value) -> Result<void, SqliteError> {
    if (!value) return fail(std::move(value.error()));
    slot = *value;
    return {};
  };
  d.signature_pqc.reset();
  d.announcement_id = id_text;
  Result<void, SqliteError> ok = take(d.hash, r.blob_view(1));
  if (ok) ok = take(d.peer_key_id, text_of(r, 2));
  if (ok) ok = take(d.peer_pubkey_ed25519_base64, text_of(r, 3));
  if (ok) ok = take(d.received_at, text_of(r, 4));
  if (ok) ok = take(d.transport_id, text_of(r, 5));
  if (ok) ok = take(d.signature_classical, r.blob_view(6));
  if (ok && !r.is_null(7)) ok = take(d.signature_pqc, r.blob_view(7));
  return ok;
}

// The row as the put writes it, read into `d` with one value lookup per column: every text column
// TEXT in plain ASCII, the two signatures and the hash BLOBs, the post-quantum signature BLOB or
// NULL. False for any other row, which read_row_checked then reads (and names the column at fault).
// The id is `id_text` (kSqlList).
bool read_row_as_written(SqliteRow& r, std::string_view id_text, StoredDeliveryView& d) {
  sqlite3_stmt* st = r.handle();
  if (sqlite3_data_count(st) != 8) return false;
  // The texts' high bits, folded together and tested once at the end.
  std::uint64_t high = 0;
  const auto text = [&](int c, std::string_view& slot) {
    sqlite3_value* v = sqlite3_column_value(st, c);
    if (sqlite3_value_type(v) != SQLITE_TEXT) return false;
    const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(v));
    slot = std::string_view(data ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
    high |= json::word_scan::high_bits(slot);
    return true;
  };
  const auto blob_of = [](sqlite3_value* v) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
    return data ? crypto::ByteView(data, static_cast<std::size_t>(sqlite3_value_bytes(v))) : crypto::ByteView();
  };
  const auto blob = [&](int c, crypto::ByteView& slot) {
    sqlite3_value* v = sqlite3_column_value(st, c);
    if (sqlite3_value_type(v) != SQLITE_BLOB) return false;
    slot = blob_of(v);
    return true;
  };
  std::string_view at;
  if (!blob(1, d.hash) || !text(2, d.peer_key_id) || !text(3, d.peer_pubkey_ed25519_base64) || !text(4, at) ||
      !text(5, d.transport_id) || !blob(6, d.signature_classical)) {
    return false;
  }
  sqlite3_value* pqc = sqlite3_column_value(st, 7);
  switch (sqlite3_value_type(pqc)) {
    case SQLITE_NULL: d.signature_pqc.reset(); break;
    case SQLITE_BLOB: d.signature_pqc = blob_of(pqc); break;
    default: return false;
  }
  if ((high & json::word_scan::kHigh) != 0) return false;
  d.announcement_id = id_text;
  d.received_at = at;
  return true;
}

}  // namespace

Result<void, NodeStoreError> insert_delivery(store::SqliteBackend& b, const DeliveryRow& row) {
  const DeliveryAttestation& a = *row.attestation;
  const std::string at = format_sqlite_time(row.received_at.to_sys_micros());
  std::optional<std::span<const std::uint8_t>> pqc;
  if (row.signature_pqc) pqc = std::span<const std::uint8_t>(*row.signature_pqc);
  auto s = Session::lock(b, kPutOp, &map_put_failure);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(kPutOp, kSqlInsert, std::string_view(row.announcement_id_text),
                   std::span<const std::uint8_t>(row.hash), std::string_view(a.peer_key_id),
                   std::string_view(a.peer_pubkey_ed25519_base64), std::string_view(at),
                   json::wire_name(a.transport_id), std::span<const std::uint8_t>(row.signature_classical), pqc,
                   std::string_view(row.row_hash));
  if (!n) return fail(std::move(n.error()));
  return {};
}

// Each row is handed over while the connection is held, so nothing is copied out of SQLite.
Result<void, NodeStoreError> scan_deliveries(store::SqliteBackend& b, const util::Uuid16&, std::string_view id_text,
                                             const DeliveryRowSink& on_row) {
  auto s = Session::lock(b, kListOp, &map_failure);
  if (!s) return fail(std::move(s.error()));
  StoredDeliveryView row;
  return s->each(
      "list_delivery_attestations collect", kSqlList,
      [&](SqliteRow& r) -> Result<void, NodeStoreError> {
        // Filled in place for each row: a row as the put writes it is read without a copy.
        if (!read_row_as_written(r, id_text, row)) {
          auto checked = read_row_checked(r, id_text, row);
          if (!checked) return fail(s->failure("list_delivery_attestations collect", checked.error()));
        }
        return on_row(row);
      },
      id_text);
}

Result<std::int64_t, NodeStoreError> count_deliveries(store::SqliteBackend& b, const util::Uuid16& id) {
  const std::string text = util::uuid_text(id);
  auto s = Session::lock(b, kCountOp, &map_failure);
  if (!s) return fail(std::move(s.error()));
  return s->required(kCountOp, kSqlCount, [](SqliteRow& r) { return r.i64(0); }, std::string_view(text));
}

}  // namespace quarn::quarnnode::delivery
