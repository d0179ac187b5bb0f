// Transport destinations on SQLite: one statement per operation in autocommit under the
// connection's lock. Times are RFC 3339 in UTC with "+00:00" and the shortest exact fraction.
#include "federation/directory/transport_destinations/store.hpp"
#include "federation/rows/rows.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::federation::transport_destination_rows {
namespace {

using Session = store::SqliteSession<FederationError>;

// The numbered parameters follow the argument order in put. A repeat of the same triple overwrites
// both times without comparing them, so the last write wins even when its times are older.
constexpr const char* kPut =
    "INSERT INTO transport_destinations (occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(occurrence_key_id, transport_kind, destination) DO UPDATE SET "
    "asserted_at = excluded.asserted_at, last_seen_at = excluded.last_seen_at";
// No collation is named, so each column's own applies; SQLite's default, BINARY, compares bytes
// and so matches the "C" order of the PostgreSQL listing.
constexpr const char* kList =
    "SELECT occurrence_key_id, transport_kind, destination, asserted_at, last_seen_at FROM transport_destinations "
    "WHERE occurrence_key_id = ?1 ORDER BY transport_kind, destination";
constexpr const char* kRemove =
    "DELETE FROM transport_destinations WHERE occurrence_key_id = ?1 AND transport_kind = ?2 AND destination = ?3";

}  // namespace

DirResult<void> put(store::SqliteBackend& b, const TransportDestination& d) {
  constexpr std::string_view op = "put_transport_destination";
  // The times become text before the lock is taken, which keeps that work out of the locked
  // stretch. The named locals also keep the text alive until the statement has run.
  const std::string asserted = store::SqliteDialect::time(d.asserted_at);
  // A missing last_seen_at stays an empty optional here instead of turning into some text.
  const std::optional<std::string> last_seen = store::SqliteDialect::time(d.last_seen_at);
  auto s = Session::lock(b, op);
  if (!s) return fail(std::move(s.error()));
  // The step carries the same name as the lock, so both are reported under the one operation.
  auto n = s->exec(store::StepNames::same(op), kPut, d.occurrence_key_id, d.transport_kind, d.destination, asserted,
                   last_seen);
  if (!n) return fail(std::move(n.error()));
  return {};
}

DirResult<std::vector<TransportDestination>> list_for(store::SqliteBackend& b, std::string_view occurrence_key_id) {
  constexpr std::string_view op = "list_transport_destinations_for";
  auto s = Session::lock(b, op);
  if (!s) return fail(std::move(s.error()));
  // The session is a local that lives until the result has been built, so the rows are decoded
  // while the connection is still locked.
  return s->all(
      store::StepNames::same(op), kList,
      [](store::SqliteRow& r) { return rows::sqlite_row_to_transport_destination(r); }, occurrence_key_id);
}

DirResult<bool> remove(store::SqliteBackend& b, std::string_view occurrence_key_id, std::string_view transport_kind,
                       std::string_view destination) {
  constexpr std::string_view op = "remove_transport_destination";
  // If the lock cannot be had, the method returns here and no row is touched.
  auto s = Session::lock(b, op);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(store::StepNames::same(op), kRemove, occurrence_key_id, transport_kind, destination);
  if (!n) return fail(std::move(n.error()));
  // The key is matched in full, so the count is 0 or 1, and 0 means there was nothing to delete.
  return *n != 0;
}

}  // namespace quarn::federation::transport_destination_rows
