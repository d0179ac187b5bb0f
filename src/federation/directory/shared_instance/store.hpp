// The shared-instance lease steps, one per dialect. The directory's members (store.cpp) refuse
// text storage cannot hold and read the clock once; each backend's file runs the one statement.
//
// Exclusion rests on the acquisition's single conditional upsert: of two contenders racing for an
// absent or stale row one changes it and the other gets nothing back. Acquisition and heartbeat
// answer the row their own statement wrote (RETURNING), never a second read that could see another
// process's takeover. Heartbeat and release match the whole tenure the caller hands back (name,
// version, pid and host name): versions restart at 1 after a release and containers share pids.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "federation/directory/directory.hpp"
#include "store/common/time.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::federation::shared_instance_rows {

struct Acquire {
  std::string_view instance_name;
  std::int32_t owner_pid = 0;
  std::string_view owner_hostname;
  UtcTime now;
  std::optional<UtcTime> cutoff;  // none: no lease is stale
};

DirResult<std::optional<SharedInstanceLease>> acquire(store::SqliteBackend& b, const Acquire& a);
DirResult<std::optional<SharedInstanceLease>> acquire(store::pg::PostgresBackend& b, const Acquire& a);

DirResult<std::optional<SharedInstanceLease>> heartbeat(store::SqliteBackend& b, const SharedInstanceLease& lease,
                                                        UtcTime now);
DirResult<std::optional<SharedInstanceLease>> heartbeat(store::pg::PostgresBackend& b,
                                                        const SharedInstanceLease& lease, UtcTime now);

DirResult<std::optional<SharedInstanceLease>> lookup(store::SqliteBackend& b, std::string_view instance_name);
DirResult<std::optional<SharedInstanceLease>> lookup(store::pg::PostgresBackend& b, std::string_view instance_name);

DirResult<void> release(store::SqliteBackend& b, const SharedInstanceLease& lease);
DirResult<void> release(store::pg::PostgresBackend& b, const SharedInstanceLease& lease);

}  // namespace quarn::federation::shared_instance_rows
