// Shared-instance leases on PostgreSQL: one pooled client and one statement per operation, outside
// any explicit transaction. The same operations, in the same order, as the SQLite file.
#include "federation/directory/shared_instance/store.hpp"
#include "store/federation/pg_columns.hpp"
#include "store/postgres/session.hpp"

namespace quarn::federation::shared_instance_rows {
namespace {

namespace pg = store::pg;
using Session = pg::PgSession<FederationError>;
using store::fed::pg_fed_col_datetime;
using store::fed::pg_fed_col_i32;
using store::fed::pg_fed_col_i64;
using store::fed::pg_fed_col_string;

// One statement decides the whole acquisition, so two contenders cannot both win on the same row.
// A free name inserts version 1; a row whose heartbeat lies before $5 is overwritten and its
// version goes up, say from 4 to 5; a fresher row fails the WHERE and nothing is returned. The
// present owner gets no exception: it too is turned away while its own heartbeat is fresh.
constexpr const char* kAcquire =
    "INSERT INTO quarnvorn.shared_instance_leases (instance_name, owner_pid, owner_hostname, acquired_at, "
    "last_heartbeat_at, lease_version) VALUES ($1, $2, $3, $4, $4, 1) ON CONFLICT (instance_name) DO UPDATE SET "
    "owner_pid = EXCLUDED.owner_pid, owner_hostname = EXCLUDED.owner_hostname, acquired_at = EXCLUDED.acquired_at, "
    "last_heartbeat_at = EXCLUDED.last_heartbeat_at, lease_version = shared_instance_leases.lease_version + 1 "
    "WHERE shared_instance_leases.last_heartbeat_at < $5 "
    "RETURNING instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, lease_version";
// The version, pid and hostname must all still match, so a holder whose lease was taken over
// updates nothing and gets no row. The version and acquired_at stay as they were, which keeps the
// holder's lease value usable for the next heartbeat.
constexpr const char* kHeartbeat =
    "UPDATE quarnvorn.shared_instance_leases SET last_heartbeat_at = $1 WHERE instance_name = $2 "
    "AND lease_version = $3 AND owner_pid = $4 AND owner_hostname = $5 "
    "RETURNING instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, lease_version";
constexpr const char* kLookup =
    "SELECT instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, lease_version "
    "FROM quarnvorn.shared_instance_leases WHERE instance_name = $1";
// The same ownership guard as the heartbeat: a late release by a former holder cannot delete its
// successor's row. Deleting the row also drops its version, so the next acquisition starts again
// at 1 and the version alone does not tell two holders apart.
constexpr const char* kRelease =
    "DELETE FROM quarnvorn.shared_instance_leases WHERE instance_name = $1 AND lease_version = $2 "
    "AND owner_pid = $3 AND owner_hostname = $4";

// Columns are read by name, so every statement decoded here must return all six; the first one
// that does not read fails the row.
DirResult<SharedInstanceLease> decode_lease(const pg::PgRow& row) {
  SharedInstanceLease l;
  auto name = pg_fed_col_string(row, "instance_name");
  if (!name) return fail(std::move(name.error()));
  l.instance_name = std::move(*name);
  auto pid = pg_fed_col_i32(row, "owner_pid");
  if (!pid) return fail(std::move(pid.error()));
  l.owner_pid = *pid;
  auto host = pg_fed_col_string(row, "owner_hostname");
  if (!host) return fail(std::move(host.error()));
  l.owner_hostname = std::move(*host);
  auto acquired = pg_fed_col_datetime(row, "acquired_at");
  if (!acquired) return fail(std::move(acquired.error()));
  l.acquired_at = *acquired;
  auto beat = pg_fed_col_datetime(row, "last_heartbeat_at");
  if (!beat) return fail(std::move(beat.error()));
  l.last_heartbeat_at = *beat;
  auto version = pg_fed_col_i64(row, "lease_version");
  if (!version) return fail(std::move(version.error()));
  l.lease_version = *version;
  return l;
}

}  // namespace

// An empty result is no error: it means the name is held and its heartbeat is not before the
// cutoff.
DirResult<std::optional<SharedInstanceLease>> acquire(pg::PostgresBackend& b, const Acquire& a) {
  auto s = Session::checkout_with_retry(b);
  if (!s) return fail(std::move(s.error()));
  // An absent cutoff is bound as NULL; comparing with NULL is never true, so an existing row
  // stays, while a free name can still be inserted.
  return s->one("try_acquire_shared_instance", kAcquire, decode_lease, a.instance_name, a.owner_pid,
                a.owner_hostname, pg::timestamptz(a.now), a.cutoff ? pg::timestamptz(*a.cutoff) : pg::null());
}

// Only the identity in the lease is matched, not its times: a stale lease can still be renewed as
// long as nobody has taken it over.
DirResult<std::optional<SharedInstanceLease>> heartbeat(pg::PostgresBackend& b, const SharedInstanceLease& lease,
                                                        UtcTime now) {
  auto s = Session::checkout_with_retry(b);
  if (!s) return fail(std::move(s.error()));
  return s->one("heartbeat_shared_instance", kHeartbeat, decode_lease, pg::timestamptz(now), lease.instance_name,
                lease.lease_version, lease.owner_pid, lease.owner_hostname);
}

DirResult<std::optional<SharedInstanceLease>> lookup(pg::PostgresBackend& b, std::string_view instance_name) {
  auto s = Session::checkout_with_retry(b);
  if (!s) return fail(std::move(s.error()));
  return s->one("lookup_shared_instance_lease", kLookup, decode_lease, instance_name);
}

DirResult<void> release(pg::PostgresBackend& b, const SharedInstanceLease& lease) {
  auto s = Session::checkout_with_retry(b);
  if (!s) return fail(std::move(s.error()));
  // The row count is checked for failure only; releasing a lease that is already gone or taken
  // over succeeds too.
  auto n = s->exec("release_shared_instance_lease", kRelease, lease.instance_name, lease.lease_version,
                   lease.owner_pid, lease.owner_hostname);
  if (!n) return fail(std::move(n.error()));
  return {};
}

}  // namespace quarn::federation::shared_instance_rows
