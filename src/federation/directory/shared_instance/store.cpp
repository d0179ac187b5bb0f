// The shared-instance lease operations of the directory, one body for both dialects: text storage
// cannot hold is refused, the clock is read once, then the dialect's statement runs.
#include "federation/directory/shared_instance/store.hpp"

#include "federation/directory/backends.hpp"
#include "federation/directory/shared_instance/lease.hpp"

namespace quarn::federation {
namespace {

// The name is tested before the host name, so when both hold a NUL the error names instance_name.
// Only these two fields of a lease are text; the pid, the times and the version need no such
// check.
DirResult<void> refuse_nul_in(const SharedInstanceLease& lease) {
  if (auto ok = refuse_nul("instance_name", lease.instance_name); !ok) return ok;
  return refuse_nul("owner_hostname", lease.owner_hostname);
}

}  // namespace

// The result has two layers: a failure means refused text or a failed statement, while a success
// holding no lease means the row is held by another owner and is not stale. Callers must test the
// outer layer before the inner one.
template <class Dialect>
DirResult<std::optional<SharedInstanceLease>> DialectDirectory<Dialect>::try_acquire_shared_instance(
    std::string_view instance_name, std::uint32_t owner_pid, std::string_view owner_hostname,
    std::optional<Duration> stale_after) {
  // The check yields a DirResult<void>, which is not this method's return type, so its error is
  // moved into a new failure.
  if (auto ok = refuse_nul("instance_name", instance_name); !ok) return fail(std::move(ok.error()));
  if (auto ok = refuse_nul("owner_hostname", owner_hostname); !ok) return fail(std::move(ok.error()));
  // One reading serves as both the acquisition time and the base of the stale cutoff, so the two
  // cannot drift apart within a call.
  const UtcTime now = shared_instance::lease_now();
  // The pid is kept as a signed 32-bit value, as in SharedInstanceLease: 4294967295 becomes -1.
  // The struct only views the caller's name and host name, so it must not outlive this call.
  shared_instance_rows::Acquire a{instance_name, static_cast<std::int32_t>(owner_pid), owner_hostname, now,
                                  shared_instance::stale_cutoff(now, stale_after)};
  // The type of *backend_ picks the SQLite or the PostgreSQL overload at compile time.
  return shared_instance_rows::acquire(*backend_, a);
}

template <class Dialect>
DirResult<std::optional<SharedInstanceLease>> DialectDirectory<Dialect>::heartbeat_shared_instance(
    const SharedInstanceLease& lease) {
  if (auto ok = refuse_nul_in(lease); !ok) return fail(std::move(ok.error()));
  // The whole lease goes down, not just its name, because the tenure has to match: a process that
  // lost its lease must not refresh its successor's.
  return shared_instance_rows::heartbeat(*backend_, lease, shared_instance::lease_now());
}

template <class Dialect>
DirResult<std::optional<SharedInstanceLease>> DialectDirectory<Dialect>::lookup_shared_instance_lease(
    std::string_view instance_name) {
  if (auto ok = refuse_nul("instance_name", instance_name); !ok) return fail(std::move(ok.error()));
  // No clock and no cutoff are passed, so a lease comes back whatever its age; judging staleness
  // is left to the caller.
  return shared_instance_rows::lookup(*backend_, instance_name);
}

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::release_shared_instance_lease(const SharedInstanceLease& lease) {
  // The check has this method's own return type, so it is returned as it is.
  if (auto ok = refuse_nul_in(lease); !ok) return ok;
  return shared_instance_rows::release(*backend_, lease);
}

// These members have one body for both dialects; instantiate it for each.
template DirResult<std::optional<SharedInstanceLease>> DialectDirectory<SqliteDialect>::try_acquire_shared_instance(
    std::string_view, std::uint32_t, std::string_view, std::optional<Duration>);
// The bodies live in this source file, so other translation units cannot instantiate them; without
// these lines their calls would fail to link. A changed signature must be changed here for both
// dialects.
template DirResult<std::optional<SharedInstanceLease>> DialectDirectory<PostgresDialect>::try_acquire_shared_instance(
    std::string_view, std::uint32_t, std::string_view, std::optional<Duration>);
template DirResult<std::optional<SharedInstanceLease>> DialectDirectory<SqliteDialect>::heartbeat_shared_instance(
    const SharedInstanceLease&);
template DirResult<std::optional<SharedInstanceLease>> DialectDirectory<PostgresDialect>::heartbeat_shared_instance(
    const SharedInstanceLease&);
template DirResult<std::optional<SharedInstanceLease>> DialectDirectory<SqliteDialect>::lookup_shared_instance_lease(
    std::string_view);
template DirResult<std::optional<SharedInstanceLease>> DialectDirectory<PostgresDialect>::lookup_shared_instance_lease(
    std::string_view);
template DirResult<void> DialectDirectory<SqliteDialect>::release_shared_instance_lease(const SharedInstanceLease&);
template DirResult<void> DialectDirectory<PostgresDialect>::release_shared_instance_lease(const SharedInstanceLease&);

}  // namespace quarn::federation
