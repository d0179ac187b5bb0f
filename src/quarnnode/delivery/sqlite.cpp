// The delivery-attestation store on SQLite: the announcement id is its lower-case hyphenated text,
// the instant RFC 3339 text in UTC with six fraction digits and "Z", bytes are BLOBs (the table's
// CHECKs test the storage class, since length() of TEXT counts characters).
#include <string>

#include "quarnnode/delivery/bodies.hpp"
#include "store/common/error_map.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "util/fmt.hpp"

namespace quarn::quarnnode::delivery {
namespace {

using store::SqliteError;
using store::SqliteRow;

NodeStoreError map_failure(const store::SqliteFailure& f) {
  return NodeStoreError::from_graph(graph_sqlite_error(f.cause, f.op));
}

// A refused row (in practice a missing announcement, the foreign key) is the caller's mistake, as
// on PostgreSQL, under SQLite's own text.
NodeStoreError map_put_failure(const store::SqliteFailure& f) {
  if (f.cause.is_constraint()) return NodeStoreError::invalid_argument(fmt::concat(f.op, ": ", f.cause.message));
  return map_failure(f);
}

// A text column: its bytes read once when it is TEXT and valid UTF-8 (as the put writes it), any
// other value through text_view, which names the fault.
Result<std::string_view, SqliteError> text_of(const SqliteRow& r, int column) {
  if (auto t = r.valid_text(column)) return *t;
  return r.text_view(column);
}

}  // namespace

template <>
struct DeliverySql<engine::SqliteDialect> {
  using Session = store::SqliteSession<NodeStoreError>;
  using Row = SqliteRow;

  // ON CONFLICT names the pair, so only a repeat of the pair is skipped: a CHECK, NOT NULL or
  // foreign-key failure still fails the statement.
  static constexpr std::string_view kSqlInsert =
      "INSERT INTO quarnnode_federation_delivery_attestations (announcement_id, announcement_canonical_hash, "
      "peer_key_id, peer_pubkey_ed25519_base64, received_at, transport_id, signature_classical, signature_pqc, "
      "signature_verified, dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9) "
      "ON CONFLICT (announcement_id, peer_key_id) DO NOTHING";
  // The binary collation of SQLite compares bytewise. The announcement id is not read back: under
  // that collation only a TEXT value of the same bytes equals the bound id text (TEXT affinity
  // stores no number, and no BLOB equals a TEXT), so every row's id is the bound text itself. Its
  // place holds NULL under the column's name, which keeps every other column at the position (and
  // name) that a failure of the row reader names, and spares the statement a column read a row.
  static constexpr std::string_view kSqlList =
      "SELECT NULL AS announcement_id, announcement_canonical_hash, peer_key_id, peer_pubkey_ed25519_base64, "
      "received_at, transport_id, signature_classical, signature_pqc FROM quarnnode_federation_delivery_attestations "
      "WHERE announcement_id = ?1 ORDER BY received_at DESC, peer_key_id ASC";
  static constexpr std::string_view kSqlCount =
      "SELECT COUNT(*) FROM quarnnode_federation_delivery_attestations WHERE announcement_id = ?1";

  // The listing prepares its statement afresh for every call and names the step that failed.
  static constexpr store::StepNames kOpListRows{"list_delivery_attestations prepare",
                                                "list_delivery_attestations query",
                                                "list_delivery_attestations collect", true};
  static constexpr std::string_view kOpListRow = kOpListRows.row;

  static Result<Session, NodeStoreError> open(store::SqliteBackend& b, std::string_view op) {
    return Session::lock(b, op, &map_failure);
  }
  static Result<Session, NodeStoreError> open_for_put(store::SqliteBackend& b) {
    return Session::lock(b, kPutOp, &map_put_failure);
  }

  static std::string_view announcement(const util::Uuid16&, std::string_view id_text) { return id_text; }
  static std::string time(const json::Timestamp& t) { return format_sqlite_time(t.to_sys_micros()); }

  // Reads the current row into `d` as views into the statement (kept until the next step), every
  // column checked; fails with the first column of the wrong storage class. The id is `id_text`
  // (kSqlList).
  static Result<void, SqliteError> read_row(SqliteRow& r, std::string_view id_text, StoredDeliveryView& d) {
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
};

template class Store<engine::SqliteDialect>;

}  // namespace quarn::quarnnode::delivery
