// Construction of the process's one engine, the singleton slot, close and reset.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/backend.hpp"
#include "engine/config.hpp"
#include "engine/disk_pressure.hpp"
#include "engine/engine.hpp"
#include "engine/tasks.hpp"
#include "errors/blob.hpp"
#include "errors/engine.hpp"
#include "util/result.hpp"

namespace quarn::engine {

struct EngineOptions {
  std::string dsn;
  std::string signing_key_id;
  std::optional<std::string> local_key_id;
  std::optional<std::string> local_key_path;
  std::optional<std::string> local_pqc_key_id;
  std::optional<std::string> local_pqc_key_path;
  bool pqc_sweep_on_init = true;
  bool replication_sweeper_enabled = true;
  std::optional<std::string> cache_mode;
  std::optional<std::string> max_cache_bytes;
  std::optional<std::uint32_t> cache_ttl_seconds;
  std::optional<DiskPressureArg> disk_pressure;  // nullopt: None
  std::shared_ptr<const scrub::Scrubber> scrubber;  // null: the built-in scrubber
  // Runs first on every background worker thread (the binding marks the thread there).
  std::function<void()> on_worker_start;
  // The clock the background loops' timers run on; the real steady clock when null (tests move a
  // ManualClock by hand).
  std::shared_ptr<Clock> clock;
};

// "dsn=" dsn NUL "sk=" signing key id NUL "lk=" local key id NUL "lpk=" local pqc key id.
std::string engine_config_key(const EngineOptions& options);

// Which backend a connection string selects (store::parse_dsn), or UnrecognizedDsn.
Result<store::ParsedDsn, errors::EngineError> choose_backend(std::string_view dsn);

// The start-up post-quantum sweep (the federation layer installs it; none installed, no sweep
// starts). On a PostgreSQL engine constructed with pqc_sweep_on_init and a local ML-DSA-65 key, the
// installed function is called once, while that engine is built, with the new engine and `stop`
// (true once the engine is closed); the work it answers then runs detached on the engine's runtime
// and asks `stop` between rows. The work holds what it reads (the engine's directory, backend,
// local signer) but never an engine handle: a handle would keep the engine's shared state, and
// with it the runtime the work runs on, alive until the work ends.
using StartupPqcSweepWork = std::function<StartupPqcSweepSummary()>;
using StartupPqcSweep = std::function<StartupPqcSweepWork(const Engine& engine, std::function<bool()> stop)>;
void install_startup_pqc_sweep(StartupPqcSweep sweep);

// The eviction pass over an engine (the replication store installs it; none installed, the sweeper
// runs a pass that reports no change). Called with the engine when a sweeper starts, under the
// slot's lock; the pass it answers holds what it reads (backend, directory, signers), never an
// engine handle, which would keep the runtime the pass runs on alive.
using EvictionPassFactory = std::function<EvictionPass(const Engine& engine)>;
void install_eviction_pass(EvictionPassFactory factory);

// Builds the engine or hands out a new handle to the open one with the same configuration.
// Called with the interpreter lock released.
Result<Engine, errors::EngineError> engine_construct(const EngineOptions& options);

// Closes the engine of `handle`: refused while consumers are registered unless `force`; empties
// the slot when it holds that engine. The handles the host keeps hold the engine's state, but the
// database is let go at once (a SQLite file's descriptors and locks, the checkpointer's connection,
// PostgreSQL's pooled sessions), unless a holder outside the engine still uses the backend (below).
Result<void, errors::EngineError> close_engine(const Engine& handle, bool force);

// Holders outside the engine (a sibling module's queue or blob capsule) keep the backend usable
// after close(): each one takes a hold when it is made and gives it back when it is freed; the
// backend of a closed engine lets go of the database when its last hold is given back. A hold
// given back may close the database: call release_backend_hold without the interpreter lock.
void hold_backend(const BackendDispatch& backend);
void release_backend_hold(const BackendDispatch& backend);

// Marks the engine in the slot closed and empties the slot.
void reset_engine();

// Installs the host's trust admission gate on the engine's backend (null removes it): every later
// blob, attestation and revocation write of that backend is checked against it. The previous gate
// is released after the slot's lock. The host's entry; no Python method calls it.
void set_admission_gate(const Engine& engine, std::shared_ptr<const federation::replication::AdmissionGate> gate);

// ---- disk pressure ------------------------------------------------------------------------------
// All three look the engine up in the slot (not through a handle) under the slot's lock: call them
// without the interpreter lock.

// The accept gate before a blob write, given the write's attesting key id: admits unless the slot's
// engine has a monitor whose current snapshot refuses proxy writes and the id is neither one of the
// engine's own key ids nor exempted by the monitor's family predicate. Never reads the disk. The
// refusal is blob_disk_pressure_proxy_refused with the tier's name and "accept".
Result<void, errors::BlobError> disk_pressure_gate_accept(std::string_view id);

// The slot's engine's monitor (null without one); NoEngine for an empty slot.
Result<std::shared_ptr<DiskPressure>, errors::EngineError> slot_disk_monitor();

// A full poll of the slot's engine's monitor; inactive (and the snapshot of no reading) without
// one. NoEngine for an empty slot.
struct DiskPressureState {
  bool active = false;
  DiskPressureSnapshot snapshot;
};
Result<DiskPressureState, errors::EngineError> disk_pressure_state();

// A copy of `current` with the trust-score threshold clamped to 0.0..1.0 (-0.0 kept).
ReplicationConfig with_trust_threshold(const ReplicationConfig& current, double threshold);
// Replaces the slot's engine configuration with one carrying the clamped threshold: the slot's
// lock, then the configuration lock. ThresholdNaN for NaN, NoEngine for an empty slot; nothing
// changes on failure. With `on`, the call is refused as Closed unless the slot still holds that
// engine: a call through a handle admitted before its engine was closed must not change the
// engine built after it. Call without the interpreter lock.
Result<void, errors::EngineError> set_trust_threshold(double threshold, const Engine* on = nullptr);
// The slot's current configuration, or null when the slot is empty.
std::shared_ptr<const ReplicationConfig> current_replication_config();

// Publishes a configuration with the storage budget replaced, then restarts the eviction sweeper
// under the task lock: any running loop is signalled (not awaited), and for a finite budget a new
// one starts with the new configuration (whatever the constructor's replication_sweeper_enabled
// said). The slot's lock is held throughout, so racing calls leave exactly one loop. NoEngine for
// an empty slot, nothing changed; with `on`, Closed unless the slot still holds that engine (as
// set_trust_threshold). Call without the interpreter lock.
Result<void, errors::EngineError> set_storage_budget_bytes(std::uint64_t budget, const Engine* on = nullptr);

// The running sweeper's period, or none when no loop runs (NoEngine for an empty slot).
Result<std::optional<std::chrono::seconds>, errors::EngineError> sweeper_state();

}  // namespace quarn::engine
