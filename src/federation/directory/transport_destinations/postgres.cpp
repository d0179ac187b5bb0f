// Transport destinations on PostgreSQL: one pooled client and one statement per operation. The
// listing orders bytewise, as SQLite does.
#include "federation/directory/transport_destinations/store.hpp"
#include "federation/rows/rows.hpp"
#include "store/postgres/session.hpp"

namespace quarn::federation::transport_destination_rows {
namespace {

namespace pg = store::pg;
using Session = pg::PgSession<FederationError>;

// The conflict target needs a unique constraint on exactly these three columns. EXCLUDED is the
// row offered by the insert, and the times are not compared: an older asserted_at replaces a newer
// one, and a null last_seen_at clears a stored one.
constexpr const char* kPut =
    "INSERT INTO quarnvorn.transport_destinations (occurrence_key_id, transport_kind, destination, asserted_at, "
    "last_seen_at) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (occurrence_key_id, transport_kind, destination) "
    "DO UPDATE SET asserted_at = EXCLUDED.asserted_at, last_seen_at = EXCLUDED.last_seen_at";
// COLLATE "C" compares bytes whatever the database's locale: "B" (0x42) comes before "a" (0x61),
// where many locales would put "a" first.
constexpr const char* kList =
    "SELECT occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at "
    "FROM quarnvorn.transport_destinations WHERE occurrence_key_id = $1 "
    "ORDER BY transport_kind COLLATE \"C\", destination COLLATE \"C\"";
// The condition names the whole conflict key of kPut, so at most one row goes.
constexpr const char* kRemove =
    "DELETE FROM quarnvorn.transport_destinations WHERE occurrence_key_id = $1 AND transport_kind = $2 "
    "AND destination = $3";

}  // namespace

DirResult<void> put(pg::PostgresBackend& b, const TransportDestination& d) {
  auto s = Session::checkout_with_retry(b);
  if (!s) return fail(std::move(s.error()));
  // The arguments bind to $1 through $5 in order, so they must follow the column list of kPut. The
  // times are passed as they are, without the text form SQLite needs.
  auto n = s->exec("put_transport_destination", kPut, d.occurrence_key_id, d.transport_kind, d.destination,
                   d.asserted_at, d.last_seen_at);
  // The row count is not reported, so the caller cannot tell an insert from an update.
  if (!n) return fail(std::move(n.error()));
  return {};
}

DirResult<std::vector<TransportDestination>> list_for(pg::PostgresBackend& b, std::string_view occurrence_key_id) {
  auto s = Session::checkout_with_retry(b);
  if (!s) return fail(std::move(s.error()));
  // The key after the row decoder is the statement's $1.
  return s->all("list_transport_destinations_for", kList,
                [](const pg::PgRow& r) { return rows::pg_row_to_transport_destination(r); }, occurrence_key_id);
}

DirResult<bool> remove(pg::PostgresBackend& b, std::string_view occurrence_key_id, std::string_view transport_kind,
                       std::string_view destination) {
  auto s = Session::checkout_with_retry(b);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec("remove_transport_destination", kRemove, occurrence_key_id, transport_kind, destination);
  if (!n) return fail(std::move(n.error()));
  // The count is 0 or 1. An absent row gives false and not a failure, so a repeated removal
  // succeeds with false.
  return *n != 0;
}

}  // namespace quarn::federation::transport_destination_rows
