// The delivery-attestation store on PostgreSQL: the announcement id a uuid, read back as its
// lower-case hyphenated text; the instant timestamptz; bytes bytea.
#include <string>
#include <vector>

#include "quarnnode/delivery/steps.hpp"
#include "store/common/error_map.hpp"
#include "store/postgres/session.hpp"
#include "util/fmt.hpp"

namespace quarn::quarnnode::delivery {
namespace {

namespace pg = store::pg;
using pg::PgError;
using pg::PgRow;
using Session = pg::PgSession<NodeStoreError>;

constexpr std::string_view kSqlInsert =
    "INSERT INTO quarnnode.federation_delivery_attestations (announcement_id, announcement_canonical_hash, "
    "peer_key_id, peer_pubkey_ed25519_base64, received_at, transport_id, signature_classical, signature_pqc, "
    "signature_verified, dizoziz_row_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, TRUE, $9) "
    "ON CONFLICT (announcement_id, peer_key_id) DO NOTHING";
// Equal instants in bytewise order of the peer key id, whatever the database's collation.
constexpr std::string_view kSqlList =
    "SELECT announcement_id::text, announcement_canonical_hash, peer_key_id, peer_pubkey_ed25519_base64, "
    "received_at, transport_id, signature_classical, signature_pqc FROM quarnnode.federation_delivery_attestations "
    "WHERE announcement_id = $1 ORDER BY received_at DESC, peer_key_id COLLATE \"C\" ASC";
constexpr std::string_view kSqlCount =
    "SELECT COUNT(*) FROM quarnnode.federation_delivery_attestations WHERE announcement_id = $1";

NodeStoreError map_failure(const pg::PgFailure& f) { return NodeStoreError::from_graph(graph_pg_error(f.cause, f.op)); }

NodeStoreError map_put_failure(const pg::PgFailure& f) {
  const PgFailure cause = pg_failure(f.cause);
  if (cause.from_server && cause.sqlstate == kPgForeignKeyViolation) {
    return NodeStoreError::invalid_argument(fmt::concat(f.op, " FK: ", cause.message));
  }
  return map_failure(f);
}

Result<Session, NodeStoreError> open(pg::PostgresBackend& b, Session::Mapper map) {
  return Session::checkout(b, map, "pool");
}

// The row as views into the fetched result, which the session keeps until the scan ends.
Result<StoredDeliveryView, PgError> read_row(const PgRow& r) {
  using View = std::span<const std::uint8_t>;
  StoredDeliveryView d;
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
  auto pqc = r.get<std::optional<View>>(7);
  if (!pqc) return fail(std::move(pqc.error()));
  d.announcement_id = *id;
  d.hash = *hash;
  d.peer_key_id = *peer;
  d.peer_pubkey_ed25519_base64 = *pubkey;
  d.received_at = json::Timestamp::from_sys_micros(*received);
  d.transport_id = *transport;
  d.signature_classical = *classical;
  d.signature_pqc = *pqc;
  return d;
}

// Whether the result's columns have the types read_row reads (checked once per result, by the
// same FromPg tests read_row's reads make).
bool has_listing_types(const PgRow& r) {
  using View = std::span<const std::uint8_t>;
  if (r.column_count() != 8) return false;
  for (int c : {0, 2, 3, 5}) {
    if (!pg::FromPg<std::string_view>::accepts(r.column_type(c))) return false;
  }
  for (int c : {1, 6, 7}) {
    if (!pg::FromPg<View>::accepts(r.column_type(c))) return false;
  }
  return pg::FromPg<pg::Timestamp>::accepts(r.column_type(4));
}

// The row as read_row reads it, from each cell's bytes taken once, in a result whose column types
// has_listing_types accepted; false when a cell does not read (a NULL where none is stored, an
// instant the decoder refuses), so that read_row reports it.
bool read_row_as_stored(const PgRow& r, pg::Oid instant_type, StoredDeliveryView& d) {
  PgRow::Raw cells[8];
  for (int c = 0; c < 8; ++c) cells[c] = r.raw(c);
  for (int c = 0; c < 7; ++c) {
    if (cells[c].data == nullptr) return false;
  }
  auto received = pg::FromPg<pg::Timestamp>::decode(instant_type, cells[4].data, cells[4].length);
  if (!received) return false;
  const auto text = [&cells](int c) {
    return std::string_view(cells[c].data, static_cast<std::size_t>(cells[c].length));
  };
  const auto bytes = [&cells](int c) {
    return crypto::ByteView(reinterpret_cast<const std::uint8_t*>(cells[c].data),
                            static_cast<std::size_t>(cells[c].length));
  };
  d.announcement_id = text(0);
  d.hash = bytes(1);
  d.peer_key_id = text(2);
  d.peer_pubkey_ed25519_base64 = text(3);
  d.received_at = json::Timestamp::from_sys_micros(*received);
  d.transport_id = text(5);
  d.signature_classical = bytes(6);
  if (cells[7].data != nullptr) {
    d.signature_pqc = bytes(7);
  } else {
    d.signature_pqc.reset();
  }
  return true;
}

}  // namespace

Result<void, NodeStoreError> insert_delivery(pg::PostgresBackend& b, const DeliveryRow& row) {
  const DeliveryAttestation& a = *row.attestation;
  std::optional<std::span<const std::uint8_t>> pqc;
  if (row.signature_pqc) pqc = std::span<const std::uint8_t>(*row.signature_pqc);
  auto s = open(b, &map_put_failure);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(kPutOp, kSqlInsert, pg::uuid(pg::Uuid{row.announcement_id}),
                   std::span<const std::uint8_t>(row.hash), std::string_view(a.peer_key_id),
                   std::string_view(a.peer_pubkey_ed25519_base64), row.received_at, json::wire_name(a.transport_id),
                   std::span<const std::uint8_t>(row.signature_classical), pqc, std::string_view(row.row_hash));
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<void, NodeStoreError> scan_deliveries(pg::PostgresBackend& b, const util::Uuid16& id, std::string_view,
                                             const DeliveryRowSink& on_row) {
  auto s = open(b, &map_failure);
  if (!s) return fail(std::move(s.error()));
  // The column types are checked on the first row, for the whole result: 0 not yet, 1 as read_row
  // reads them, 2 otherwise (every row then goes through read_row, which names the fault).
  int types_checked = 0;
  pg::Oid instant_type = 0;
  StoredDeliveryView fast;
  return s->each(
      kListOp, kSqlList,
      [&](const PgRow& r) -> Result<void, NodeStoreError> {
        if (types_checked == 0) {
          types_checked = has_listing_types(r) ? 1 : 2;
          if (types_checked == 1) instant_type = r.column_type(4);
        }
        if (types_checked == 1 && read_row_as_stored(r, instant_type, fast)) return on_row(fast);
        auto row = read_row(r);
        if (!row) return fail(s->failure(kListOp, row.error()));
        return on_row(*row);
      },
      pg::uuid(pg::Uuid{id}));
}

Result<std::int64_t, NodeStoreError> count_deliveries(pg::PostgresBackend& b, const util::Uuid16& id) {
  auto s = open(b, &map_failure);
  if (!s) return fail(std::move(s.error()));
  return s->required(kCountOp, kSqlCount, [](const PgRow& r) { return r.i64(0); }, pg::uuid(pg::Uuid{id}));
}

}  // namespace quarn::quarnnode::delivery
