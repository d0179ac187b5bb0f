#include "engine/lifecycle.hpp"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "engine/bootstrap.hpp"
#include "engine/tasks.hpp"
#include "quarn/keyring/key_dir.hpp"
#include "quarn/keyring/signer.hpp"
#include "quarn/verify/fedcode.hpp"
#include "signing/adapter.hpp"
#include "signing/local_signer.hpp"
#include "store/postgres/dsn.hpp"

namespace quarn::engine {
namespace {

using errors::EngineError;

std::mutex g_eviction_pass_mu;

// A function-local slot: the installer runs from another library's static initialiser.
EvictionPassFactory& eviction_pass_slot() {
  static EvictionPassFactory slot;
  return slot;
}

// The installed pass over the engine, or one that reports no change.
EvictionPass eviction_pass_for(const Engine& handle) {
  EvictionPassFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_eviction_pass_mu);
    factory = eviction_pass_slot();
  }
  if (factory) return factory(handle);
  return [](const ReplicationConfig&) -> Result<EvictionPassReport, std::string> { return EvictionPassReport{}; };
}

// The record of the one built engine.
struct EngineCell {
  std::string config_key;
  std::string signing_key_id;
  std::shared_ptr<EngineShared> shared;
  std::uint32_t creator_pid = 0;
  // The current replication configuration, replaced whole by the setters (never edited in place)
  // under config_mu, which is always taken after g_singleton_mu.
  std::mutex config_mu;
  std::shared_ptr<const ReplicationConfig> replication;
  std::optional<DiskPressureConfig> disk_pressure;
  std::mutex tasks_mu;                   // guards the task slots below
  std::optional<EvictionSweeper> sweeper;
  std::optional<std::chrono::seconds> sweeper_period_running;  // guarded by tasks_mu
  std::optional<BackgroundLoop> disk_poller;
  // The disk-pressure monitor, installed at construction when one was configured and kept for the
  // engine's life; taken after g_singleton_mu and released before its snapshot is read.
  std::mutex disk_mu;
  std::shared_ptr<DiskPressure> disk_monitor;

  // Signals the cell's background loops to stop; they end at their next wait.
  void stop_tasks() {
    std::lock_guard<std::mutex> lock(tasks_mu);
    for (auto* loop : {&sweeper, &disk_poller}) {
      if (*loop) {
        (*loop)->stop();
        loop->reset();
      }
    }
    sweeper_period_running.reset();
  }

  // Signals any running sweeper and, for a finite budget, starts one with the current
  // configuration. Called under g_singleton_mu.
  void start_sweeper(const Engine& handle) {
    std::shared_ptr<const ReplicationConfig> config;
    {
      std::lock_guard<std::mutex> lock(config_mu);
      config = replication;
    }
    std::lock_guard<std::mutex> lock(tasks_mu);
    if (sweeper) {
      sweeper->stop();
      sweeper.reset();
    }
    if (config->unbounded()) return;
    sweeper = spawn_eviction_sweeper(shared->runtime->handle(), *config, eviction_pass_for(handle));
    sweeper_period_running = sweeper ? std::optional<std::chrono::seconds>(sweeper_period(*config)) : std::nullopt;
  }

  std::shared_ptr<DiskPressure> monitor() {
    std::lock_guard<std::mutex> lock(disk_mu);
    return disk_monitor;
  }
};

std::mutex g_singleton_mu;
std::shared_ptr<EngineCell> g_slot;  // guarded by g_singleton_mu

Engine engine_from_cell(const EngineCell& cell) { return Engine(cell.shared, cell.creator_pid, cell.signing_key_id); }

// Opens the backend the connection string chose; opening applies the pending migrations.
Result<BackendDispatch, EngineError> open_backend(const std::string& dsn, const store::ParsedDsn& choice) {
  BackendDispatch d;
  d.kind = choice.kind;
  if (choice.kind == BackendKind::Sqlite) {
    store::SqliteOpenOptions options;
    options.busy_timeout_ms = store::busy_timeout_ms_from(std::getenv(store::kBusyTimeoutVariable));
    auto opened = store::SqliteBackend::open(dsn, options);
    if (!opened) return fail(EngineError::backend_open(std::move(opened.error().message)));
    d.sqlite = std::move(*opened);
  } else {
    auto opened = store::pg::PostgresBackend::connect(dsn);
    if (!opened) return fail(EngineError::backend_open(std::move(opened.error())));
    d.postgres = std::move(*opened);
  }
  return d;
}

// The key ids under which the engine speaks for itself (EngineShared::own_key_ids). A signer whose
// public key cannot be read contributes only its signing key id.
std::vector<std::string> own_key_ids(const std::string& signing_key_id, const keyring::HardwareSigner* signer,
                                     const signing::LocalSigner* local) {
  std::vector<std::string> ids{signing_key_id};
  if (signer) {
    if (auto derived = signing::local_derived_key_id(*signer)) ids.push_back(std::move(*derived));
  }
  if (local) {
    ids.push_back(local->key_id());
    ids.push_back(verify::derive_fedcode(local->key_id(), local->public_key()));
  }
  return ids;
}

}  // namespace

std::string engine_config_key(const EngineOptions& o) {
  std::string key;
  key.reserve(o.dsn.size() + o.signing_key_id.size() + 32);
  key += "dsn=";
  key += o.dsn;
  key += '\0';
  key += "sk=";
  key += o.signing_key_id;
  key += '\0';
  key += "lk=";
  key += o.local_key_id.value_or("");
  key += '\0';
  key += "lpk=";
  key += o.local_pqc_key_id.value_or("");
  return key;
}

Result<store::ParsedDsn, EngineError> choose_backend(std::string_view dsn) {
  if (auto parsed = store::parse_dsn(dsn)) return *parsed;
  // The refusal echoes the text: any password in it shows as "***".
  return fail(EngineError::unrecognized_dsn(store::pg::mask_dsn_password(dsn)));
}

namespace {

std::mutex g_startup_sweep_mu;

// A function-local slot: installers run from other libraries' static initialisers, possibly before
// this file's globals are initialised.
StartupPqcSweep& startup_sweep_slot() {
  static StartupPqcSweep slot;
  return slot;
}

std::optional<StartupPqcSweep> installed_startup_pqc_sweep() {
  std::lock_guard<std::mutex> lock(g_startup_sweep_mu);
  if (!startup_sweep_slot()) return std::nullopt;
  return startup_sweep_slot();
}

}  // namespace

void install_eviction_pass(EvictionPassFactory factory) {
  std::lock_guard<std::mutex> lock(g_eviction_pass_mu);
  eviction_pass_slot() = std::move(factory);
}

void install_startup_pqc_sweep(StartupPqcSweep sweep) {
  std::lock_guard<std::mutex> lock(g_startup_sweep_mu);
  startup_sweep_slot() = std::move(sweep);
}

Result<Engine, EngineError> engine_construct(const EngineOptions& options) {
  // The id becomes a file name in the key folder. A malformed one is the caller's mistake, refused
  // before anything is opened (the key store would refuse it too, but only after the backend is
  // open, and behind the retries meant for a key store that is briefly unavailable).
  if (auto named = keyring::validate_name("signing_key_id", options.signing_key_id); !named) {
    return fail(EngineError::invalid_signing_key_id(named.error().detail()));
  }
  std::string key = engine_config_key(options);
  std::lock_guard<std::mutex> lock(g_singleton_mu);
  if (g_slot && !g_slot->shared->closed.load(std::memory_order_acquire)) {
    if (g_slot->config_key == key) return engine_from_cell(*g_slot);
    return fail(EngineError::config_mismatch());
  }
  auto choice = choose_backend(options.dsn);
  if (!choice) return fail(std::move(choice.error()));
  auto backend = open_backend(options.dsn, *choice);
  if (!backend) return fail(std::move(backend.error()));
  auto signer = bootstrap_signer(options.signing_key_id);
  if (!signer) return fail(EngineError::signer_bootstrap(std::move(signer.error())));
  auto local = signing::load_local_identity(
      {options.local_key_id, options.local_key_path, options.local_pqc_key_id, options.local_pqc_key_path});
  if (!local) {
    if (local.error().direct_error) return fail(EngineError::local_identity(std::move(*local.error().direct_error)));
    return fail(EngineError::local_signer(std::move(*local.error().signer_error)));
  }

  const EnvLookup env = process_env();
  auto replication = build_replication_config(
      env, ReplicationArgs{options.cache_mode, options.max_cache_bytes, options.cache_ttl_seconds});
  if (!replication) return fail(std::move(replication.error()));
  auto disk = build_disk_pressure_config(env, options.disk_pressure);
  if (!disk) return fail(std::move(disk.error()));

  auto cell = std::make_shared<EngineCell>();
  cell->config_key = std::move(key);
  cell->signing_key_id = options.signing_key_id;
  cell->shared = std::make_shared<EngineShared>();
  cell->shared->backend = std::move(*backend);
  cell->shared->signer = std::move(*signer);
  cell->shared->local_signer = std::move(*local);
  cell->shared->scrubber = options.scrubber;
  cell->shared->own_key_ids =
      own_key_ids(options.signing_key_id, cell->shared->signer.get(), cell->shared->local_signer.get());
  cell->replication = std::make_shared<const ReplicationConfig>(*replication);
  cell->disk_pressure = std::move(*disk);
  TaskRunner::Options runner_options;
  runner_options.worker_threads = 2;
  runner_options.on_worker_start = options.on_worker_start;
  runner_options.clock = options.clock;
  cell->shared->runtime = std::make_shared<TaskRunner>(std::move(runner_options));
  if (cell->disk_pressure) {
    // The first reading is taken here, so the gates see the disk from the first write on.
    auto monitor = std::make_shared<DiskPressure>(*cell->disk_pressure);
    monitor->poll_once();
    cell->disk_poller = spawn_disk_pressure_monitor(cell->shared->runtime->handle(), monitor);
    cell->disk_monitor = std::move(monitor);
  }
  cell->creator_pid = current_pid();
  Engine handle = engine_from_cell(*cell);
  // The sweeper keeps the cache within a finite budget; an unbounded budget needs none.
  if (options.replication_sweeper_enabled && replication->storage_budget_bytes != kUnboundedBytes) {
    cell->start_sweeper(handle);
  }
  if (options.pqc_sweep_on_init && choice->kind == BackendKind::Postgres && cell->shared->local_signer &&
      cell->shared->local_signer->pqc_signer()) {
    if (auto sweep = installed_startup_pqc_sweep()) {
      std::weak_ptr<EngineShared> weak = cell->shared;
      auto stop = [weak] {
        if (background_work_stopped()) return true;
        auto shared = weak.lock();
        return !shared || shared->closed.load(std::memory_order_acquire);
      };
      spawn_startup_pqc_sweep(cell->shared->runtime->handle(), (*sweep)(handle, std::move(stop)));
    }
  }
  g_slot = std::move(cell);
  return handle;
}

namespace {

// The holds outside the engine per backend (keyed by its address, which stays taken while a hold
// keeps the backend alive), and whether its engine has been closed meanwhile.
struct BackendHolds {
  std::size_t holds = 0;
  bool engine_closed = false;
};
std::mutex g_holds_mu;

std::unordered_map<const void*, BackendHolds>& backend_holds() {
  static std::unordered_map<const void*, BackendHolds> holds;
  return holds;
}

const void* backend_key(const BackendDispatch& b) {
  if (b.kind == BackendKind::Sqlite) return b.sqlite.get();
  return b.postgres.get();
}

// The backend lets go of the database; every later use of it fails as closed.
void let_go(const BackendDispatch& b) {
  if (b.kind == BackendKind::Sqlite) {
    if (b.sqlite) b.sqlite->connection()->close();
  } else if (b.postgres) {
    b.postgres->pool().close();
  }
}

}  // namespace

void hold_backend(const BackendDispatch& backend) {
  std::lock_guard<std::mutex> lock(g_holds_mu);
  ++backend_holds()[backend_key(backend)].holds;
}

void release_backend_hold(const BackendDispatch& backend) {
  bool last_of_closed = false;
  {
    std::lock_guard<std::mutex> lock(g_holds_mu);
    auto& holds = backend_holds();
    auto it = holds.find(backend_key(backend));
    if (it == holds.end()) return;
    if (--it->second.holds == 0) {
      last_of_closed = it->second.engine_closed;
      holds.erase(it);
    }
  }
  if (last_of_closed) let_go(backend);
}

Result<void, EngineError> close_engine(const Engine& handle, bool force) {
  if (auto r = handle.consumers().close(force, handle.shared()->closed); !r) return r;
  std::shared_ptr<EngineCell> retired;
  {
    std::lock_guard<std::mutex> lock(g_singleton_mu);
    if (g_slot && g_slot->shared == handle.shared()) {
      g_slot->stop_tasks();
      retired = std::move(g_slot);
    }
  }
  // The cell is released outside the mutex: tearing it down may join background work.
  retired.reset();
  // The handles the host still holds keep the engine's state alive, but none of them may use the
  // database any more: the backend lets go of it now, not when the last handle is freed, so that
  // another process can take a SQLite file at once. A backend still held outside the engine lets
  // go when its last hold is given back.
  const BackendDispatch& backend = handle.backend();
  {
    std::lock_guard<std::mutex> lock(g_holds_mu);
    auto it = backend_holds().find(backend_key(backend));
    if (it != backend_holds().end()) {
      it->second.engine_closed = true;
      return {};
    }
  }
  let_go(backend);
  return {};
}

void reset_engine() {
  std::shared_ptr<EngineCell> retired;
  {
    std::lock_guard<std::mutex> lock(g_singleton_mu);
    retired = std::move(g_slot);
    if (retired) {
      retired->shared->closed.store(true, std::memory_order_release);
      // The retired engine's loops must not run on beside a new engine on the same database.
      retired->stop_tasks();
    }
  }
}

void set_admission_gate(const Engine& engine, std::shared_ptr<const federation::replication::AdmissionGate> gate) {
  auto previous = engine.backend().admission_gate().replace(std::move(gate));
}

Result<void, errors::BlobError> disk_pressure_gate_accept(std::string_view id) {
  std::lock_guard<std::mutex> slot_lock(g_singleton_mu);
  if (!g_slot) return {};
  std::shared_ptr<DiskPressure> monitor = g_slot->monitor();
  if (!monitor) return {};
  const DiskPressureSnapshot snapshot = monitor->snapshot();
  if (!snapshot.refuses_proxy_writes) return {};
  if (engine_from_cell(*g_slot).is_own_key_id(id)) return {};
  if (monitor->exempts(id)) return {};
  return fail(errors::BlobError::disk_pressure_proxy_refused(std::string(disk_pressure_tier_name(snapshot.tier)),
                                                             "accept"));
}

Result<std::shared_ptr<DiskPressure>, EngineError> slot_disk_monitor() {
  std::lock_guard<std::mutex> slot_lock(g_singleton_mu);
  if (!g_slot) return fail(EngineError::no_engine());
  return g_slot->monitor();
}

Result<DiskPressureState, EngineError> disk_pressure_state() {
  auto monitor = slot_disk_monitor();
  if (!monitor) return fail(std::move(monitor.error()));
  if (!*monitor) return DiskPressureState{};
  return DiskPressureState{true, (*monitor)->poll_once()};
}

ReplicationConfig with_trust_threshold(const ReplicationConfig& current, double threshold) {
  ReplicationConfig next = current;
  // NaN compares false both ways and is refused by the callers before it gets here.
  if (threshold < 0.0) {
    next.trust_threshold = 0.0;
  } else if (threshold > 1.0) {
    next.trust_threshold = 1.0;
  } else {
    next.trust_threshold = threshold;
  }
  return next;
}

Result<void, EngineError> set_trust_threshold(double threshold, const Engine* on) {
  if (std::isnan(threshold)) return fail(EngineError::threshold_nan());
  std::lock_guard<std::mutex> slot_lock(g_singleton_mu);
  if (!g_slot) return fail(EngineError::no_engine());
  if (on && g_slot->shared != on->shared()) return fail(EngineError::closed("set_trust_threshold"));
  std::shared_ptr<const ReplicationConfig> previous;
  {
    std::lock_guard<std::mutex> config_lock(g_slot->config_mu);
    previous = std::exchange(g_slot->replication,
                             std::make_shared<const ReplicationConfig>(with_trust_threshold(*g_slot->replication, threshold)));
  }
  return {};
}

std::shared_ptr<const ReplicationConfig> current_replication_config() {
  std::lock_guard<std::mutex> slot_lock(g_singleton_mu);
  if (!g_slot) return nullptr;
  std::lock_guard<std::mutex> config_lock(g_slot->config_mu);
  return g_slot->replication;
}

Result<void, EngineError> set_storage_budget_bytes(std::uint64_t budget, const Engine* on) {
  std::lock_guard<std::mutex> slot_lock(g_singleton_mu);
  if (!g_slot) return fail(EngineError::no_engine());
  if (on && g_slot->shared != on->shared()) return fail(EngineError::closed("set_storage_budget_bytes"));
  std::shared_ptr<const ReplicationConfig> previous;
  {
    std::lock_guard<std::mutex> config_lock(g_slot->config_mu);
    ReplicationConfig next = *g_slot->replication;
    next.storage_budget_bytes = budget;
    previous = std::exchange(g_slot->replication, std::make_shared<const ReplicationConfig>(next));
  }
  g_slot->start_sweeper(engine_from_cell(*g_slot));
  return {};
}

Result<std::optional<std::chrono::seconds>, EngineError> sweeper_state() {
  std::lock_guard<std::mutex> slot_lock(g_singleton_mu);
  if (!g_slot) return fail(EngineError::no_engine());
  std::lock_guard<std::mutex> lock(g_slot->tasks_mu);
  if (!g_slot->sweeper || g_slot->sweeper->ended()) return std::optional<std::chrono::seconds>{};
  return g_slot->sweeper_period_running;
}

}  // namespace quarn::engine
