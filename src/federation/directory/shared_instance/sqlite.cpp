// Shared-instance leases on SQLite: each operation one statement in autocommit under the
// connection's lock. Times are the fixed-width lease text, so the staleness test compares texts.
#include "federation/directory/shared_instance/lease.hpp"
#include "federation/directory/shared_instance/store.hpp"
#include "store/federation/sqlite_columns.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::federation::shared_instance_rows {
namespace {

using Session = store::SqliteSession<FederationError>;
using store::SqliteError;
using store::SqliteRow;

// The staleness test compares texts, which works because both sides come from lease_time_text with
// one width and one zone. With a cutoff of 12:00:30.000000 on the same day, a heartbeat at
// 12:00:29.999999 is taken over and one at exactly 12:00:30.000000 is kept. ?4 fills both times,
// so a new holder starts with a fresh heartbeat.
constexpr const char* kAcquire =
    "INSERT INTO shared_instance_leases (instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, "
    "lease_version) VALUES (?1, ?2, ?3, ?4, ?4, 1) ON CONFLICT(instance_name) DO UPDATE SET "
    "owner_pid = excluded.owner_pid, owner_hostname = excluded.owner_hostname, acquired_at = excluded.acquired_at, "
    "last_heartbeat_at = excluded.last_heartbeat_at, lease_version = shared_instance_leases.lease_version + 1 "
    "WHERE shared_instance_leases.last_heartbeat_at < ?5 "
    "RETURNING instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, lease_version";
// Matching the version as well as the owner stops a process from renewing a lease that was taken
// over since, even by a contender with the same pid and hostname.
constexpr const char* kHeartbeat =
    "UPDATE shared_instance_leases SET last_heartbeat_at = ?1 WHERE instance_name = ?2 AND lease_version = ?3 "
    "AND owner_pid = ?4 AND owner_hostname = ?5 "
    "RETURNING instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, lease_version";
// Staleness plays no part here: a lease past its window is still returned until it is taken over
// or released.
constexpr const char* kLookup =
    "SELECT instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, lease_version "
    "FROM shared_instance_leases WHERE instance_name = ?1";
// A row that no longer matches is left alone, so a former holder cannot remove the lease of the
// one that replaced it.
constexpr const char* kRelease =
    "DELETE FROM shared_instance_leases WHERE instance_name = ?1 AND lease_version = ?2 AND owner_pid = ?3 "
    "AND owner_hostname = ?4";

// A lease row by column name; a stored time that does not read fails the row.
Result<SharedInstanceLease, SqliteError> decode_lease(SqliteRow& row) {
  // One memo per thread, kept between calls, so threads do not share it. The acquire, heartbeat
  // and lookup statements all pass through it and list the same six columns in the same order.
  static thread_local store::fed::SqliteColumnMemo memo;
  store::fed::SqliteFields f(row, memo);
  SharedInstanceLease l;
  auto name = f.text("instance_name");
  if (!name) return fail(std::move(name.error()));
  l.instance_name = std::move(*name);
  auto pid = f.i64("owner_pid");
  if (!pid) return fail(std::move(pid.error()));
  // SQLite integers are read as 64 bits; acquire stored this one widened from the lease's 32-bit
  // pid, so narrowing gives back the same number.
  l.owner_pid = static_cast<std::int32_t>(*pid);
  auto host = f.text("owner_hostname");
  if (!host) return fail(std::move(host.error()));
  l.owner_hostname = std::move(*host);
  // The time is read as a view and parsed at once into an instant, so the lease keeps no reference
  // to the row's text.
  auto acquired = f.text_view("acquired_at");
  if (!acquired) return fail(std::move(acquired.error()));
  auto acquired_at = store::fed::sqlite_stored_time(*acquired);
  if (!acquired_at) return fail(std::move(acquired_at.error()));
  l.acquired_at = *acquired_at;
  auto beat = f.text_view("last_heartbeat_at");
  if (!beat) return fail(std::move(beat.error()));
  auto beat_at = store::fed::sqlite_stored_time(*beat);
  if (!beat_at) return fail(std::move(beat_at.error()));
  l.last_heartbeat_at = *beat_at;
  auto version = f.i64("lease_version");
  if (!version) return fail(std::move(version.error()));
  l.lease_version = *version;
  return l;
}

// Widens the pid to the 64-bit integer that acquire also binds, so the ownership guards compare
// like with like.
std::int64_t pid_of(const SharedInstanceLease& l) { return l.owner_pid; }

}  // namespace

DirResult<std::optional<SharedInstanceLease>> acquire(store::SqliteBackend& b, const Acquire& a) {
  constexpr std::string_view op = "try_acquire_shared_instance";
  const std::string now = shared_instance::lease_time_text(a.now);
  // Stays empty when there is no representable cutoff; the takeover condition then never holds,
  // and only a name without a row can be acquired.
  std::optional<std::string> cutoff;
  if (a.cutoff) cutoff = shared_instance::lease_time_text(*a.cutoff);
  // The texts are made before the lock is taken, so the connection is held only for the statement
  // itself.
  auto s = Session::lock(b, op);
  if (!s) return fail(std::move(s.error()));
  return s->one(store::StepNames::same(op), kAcquire, decode_lease, a.instance_name,
                static_cast<std::int64_t>(a.owner_pid), a.owner_hostname, now, cutoff);
}

// An empty result tells the caller that the lease is no longer its own: released, or taken over
// under a higher version.
DirResult<std::optional<SharedInstanceLease>> heartbeat(store::SqliteBackend& b, const SharedInstanceLease& lease,
                                                        UtcTime now) {
  constexpr std::string_view op = "heartbeat_shared_instance";
  const std::string now_text = shared_instance::lease_time_text(now);
  auto s = Session::lock(b, op);
  if (!s) return fail(std::move(s.error()));
  return s->one(store::StepNames::same(op), kHeartbeat, decode_lease, now_text, lease.instance_name,
                lease.lease_version, pid_of(lease), lease.owner_hostname);
}

DirResult<std::optional<SharedInstanceLease>> lookup(store::SqliteBackend& b, std::string_view instance_name) {
  constexpr std::string_view op = "lookup_shared_instance_lease";
  auto s = Session::lock(b, op);
  if (!s) return fail(std::move(s.error()));
  return s->one(store::StepNames::same(op), kLookup, decode_lease, instance_name);
}

DirResult<void> release(store::SqliteBackend& b, const SharedInstanceLease& lease) {
  constexpr std::string_view op = "release_shared_instance_lease";
  auto s = Session::lock(b, op);
  if (!s) return fail(std::move(s.error()));
  // Zero deleted rows count as success, so a repeated release does no harm; only a failing
  // statement is reported.
  auto n = s->exec(store::StepNames::same(op), kRelease, lease.instance_name, lease.lease_version, pid_of(lease),
                   lease.owner_hostname);
  if (!n) return fail(std::move(n.error()));
  return {};
}

}  // namespace quarn::federation::shared_instance_rows
