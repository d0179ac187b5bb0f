// The delivery-attestation store on PostgreSQL: the announcement id a uuid, read back as its
// lower-case hyphenated text; the instant timestamptz; bytes bytea.
#include <string>

#include "quarnnode/delivery/bodies.hpp"
#include "store/common/error_map.hpp"
#include "store/postgres/session.hpp"
#include "util/fmt.hpp"

namespace quarn::quarnnode::delivery {
namespace {

namespace pg = store::pg;
using pg::PgError;
using pg::PgRow;

// The default mapper: the listing and the count get it through open(), and the put falls back to
// it for whatever map_put_failure does not single out.
NodeStoreError map_failure(const pg::PgFailure& f) { return NodeStoreError::from_graph(graph_pg_error(f.cause, f.op)); }

// A missing announcement is the caller's mistake here.
NodeStoreError map_put_failure(const pg::PgFailure& f) {
  const PgFailure cause = pg_failure(f.cause);
  // Only a foreign-key violation reported by the server becomes an invalid argument; other
  // failures, a CHECK or NOT NULL violation among them, go on to map_failure.
  if (cause.from_server && cause.sqlstate == kPgForeignKeyViolation) {
    return NodeStoreError::invalid_argument(fmt::concat(f.op, " FK: ", cause.message));
  }
  return map_failure(f);
}

}  // namespace

template <>
struct DeliverySql<engine::PostgresDialect> {
  using Session = pg::PgSession<NodeStoreError>;
  using Row = PgRow;

  // $1 to $9 follow the argument order of the exec call in Store::put, so the two must change
  // together. TRUE can be fixed because put reaches this statement only after the signatures
  // verified. A second put for the same announcement and peer key id inserts nothing and still
  // succeeds, leaving the first row as it was.
  static constexpr std::string_view kSqlInsert =
      "INSERT INTO quarnnode.federation_delivery_attestations (announcement_id, announcement_canonical_hash, "
      "peer_key_id, peer_pubkey_ed25519_base64, received_at, transport_id, signature_classical, signature_pqc, "
      "signature_verified, dizoziz_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, TRUE, $9) "
      "ON CONFLICT (announcement_id, peer_key_id) DO NOTHING";
  // Equal instants in bytewise order of the peer key id, whatever the database's collation.
  static constexpr std::string_view kSqlList =
      "SELECT announcement_id::text, announcement_canonical_hash, peer_key_id, peer_pubkey_ed25519_base64, "
      "received_at, transport_id, signature_classical, signature_pqc FROM quarnnode.federation_delivery_attestations "
      "WHERE announcement_id = $1 ORDER BY received_at DESC, peer_key_id COLLATE \"C\" ASC";
  // An announcement with no rows, or one that does not exist, counts as 0 and is not an error.
  static constexpr std::string_view kSqlCount =
      "SELECT COUNT(*) FROM quarnnode.federation_delivery_attestations WHERE announcement_id = $1";

  // Both names are the same here, so a failed query and an unreadable row are reported under one
  // operation name.
  static constexpr std::string_view kOpListRows = kListOp;
  static constexpr std::string_view kOpListRow = kListOp;

  static Result<Session, NodeStoreError> open(pg::PostgresBackend& b, std::string_view) {
    return Session::checkout(b, &map_failure, "pool");
  }
  // The mapper is chosen at checkout, so a put opened through open() would lose the
  // invalid-argument answer for a missing announcement.
  static Result<Session, NodeStoreError> open_for_put(pg::PostgresBackend& b) {
    return Session::checkout(b, &map_put_failure, "pool");
  }

  static pg::PgParam announcement(const util::Uuid16& id, std::string_view) { return pg::uuid(pg::Uuid{id}); }
  // The instant needs no conversion; put has already cut it to microseconds, the resolution of
  // timestamptz.
  static const json::Timestamp& time(const json::Timestamp& t) { return t; }

  // The row as views into the fetched result, which the session keeps until the scan ends, every
  // column checked in select order.
  static Result<void, PgError> read_row(const PgRow& r, std::string_view, StoredDeliveryView& d) {
    using View = std::span<const std::uint8_t>;
    auto id = r.get<std::string_view>(0);
    if (!id) return fail(std::move(id.error()));
    auto hash = r.get<View>(1);
    if (!hash) return fail(std::move(hash.error()));
    auto peer = r.get<std::string_view>(2);
    if (!peer) return fail(std::move(peer.error()));
    auto pubkey = r.get<std::string_view>(3);
    if (!pubkey) return fail(std::move(pubkey.error()));
    auto received = r.timestamp(4);
    if (!received) return fail(std::move(received.error()));
    auto transport = r.get<std::string_view>(5);
    if (!transport) return fail(std::move(transport.error()));
    auto classical = r.get<View>(6);
    if (!classical) return fail(std::move(classical.error()));
    // The outer result is the read's failure, the inner optional a NULL column. Assigning that
    // optional below also clears a signature left in `d` by the previous row.
    auto pqc = r.get<std::optional<View>>(7);
    if (!pqc) return fail(std::move(pqc.error()));
    // `d` is filled only once all eight columns have been read, so a failed row leaves it
    // unchanged.
    d.announcement_id = *id;
    d.hash = *hash;
    d.peer_key_id = *peer;
    d.peer_pubkey_ed25519_base64 = *pubkey;
    // Storing an instant, not text, makes the row writer skip parsing and format the time itself.
    d.received_at = json::Timestamp::from_sys_micros(*received);
    d.transport_id = *transport;
    d.signature_classical = *classical;
    d.signature_pqc = *pqc;
    return {};
  }
};

// This must stay below the DeliverySql specialisation, which the member bodies use when they are
// instantiated here.
template class Store<engine::PostgresDialect>;

}  // namespace quarn::quarnnode::delivery
