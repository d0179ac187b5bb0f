// Engine: one handle to the process's engine. Every handle of one engine shares the same state
// (closed flag, backend, registries); copying a handle is cheap.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "engine/registries.hpp"
#include "util/process.hpp"

namespace quarn::federation {
class FederationDirectory;
}
namespace quarn::keyring {
class HardwareSigner;
}
namespace quarn::signing {
class LocalSigner;
}
namespace quarn::engine {
class TaskRunner;
}
namespace quarn::scrub {
class Scrubber;
}
namespace quarn::quarnnode {
struct MultimediaConfig;
}

namespace quarn::engine {

using process::current_pid;

// What every handle of one engine shares.
struct EngineShared {
  std::atomic<bool> closed{false};
  BackendDispatch backend;
  // The federation directory over `backend`, one per engine, so what it holds (its evidence policy,
  // its axis-schema resolver) lives as long as the engine. Built on first use, under
  // `directory_once`, by federation::engine_directory: the directory library sits above this one.
  std::once_flag directory_once;
  std::shared_ptr<federation::FederationDirectory> directory;
  ConsumerRegistry consumers;
  SubscriptionRegistry subscriptions;
  std::shared_ptr<keyring::HardwareSigner> signer;  // the key store's signer for signing_key_id
  std::shared_ptr<const signing::LocalSigner> local_signer;  // absent without a local identity
  // The caller's scrubber, fixed at construction; absent means the built-in one that changes nothing.
  std::shared_ptr<const scrub::Scrubber> scrubber;
  // Every key id under which this engine speaks for itself: the signing key id, the federation code
  // of the key-store signer, and the local identity's key id and federation code. Both disk-pressure
  // gates take a blob of any of them as the engine's own, never a proxied one.
  std::vector<std::string> own_key_ids;
  // The operator's media-sharing configuration (quarnnode/media/config.hpp), never stored: null
  // until one is installed. The lock is held only to copy or swap the reference.
  std::shared_mutex media_config_mutex;
  std::shared_ptr<const quarnnode::MultimediaConfig> media_config;
  // The engine's background work runs here. Declared last: it is torn down first, before the
  // backend and signers its tasks use.
  std::shared_ptr<TaskRunner> runtime;
};

class Engine {
 public:
  Engine(std::shared_ptr<EngineShared> shared, std::uint32_t creator_pid, std::string signing_key_id)
      : shared_(std::move(shared)), creator_pid_(creator_pid), signing_key_id_(std::move(signing_key_id)) {}

  bool closed() const { return shared_->closed.load(std::memory_order_acquire); }
  void mark_closed() const { shared_->closed.store(true, std::memory_order_release); }
  std::uint32_t creator_pid() const { return creator_pid_; }
  const std::string& signing_key_id() const { return signing_key_id_; }
  const std::shared_ptr<EngineShared>& shared() const { return shared_; }
  const BackendDispatch& backend() const { return shared_->backend; }
  ConsumerRegistry& consumers() const { return shared_->consumers; }
  SubscriptionRegistry& subscriptions() const { return shared_->subscriptions; }
  const std::shared_ptr<keyring::HardwareSigner>& signer() const { return shared_->signer; }
  const std::shared_ptr<const signing::LocalSigner>& local_signer() const { return shared_->local_signer; }
  const std::shared_ptr<const scrub::Scrubber>& scrubber() const { return shared_->scrubber; }
  bool is_own_key_id(std::string_view id) const {
    for (const auto& own : shared_->own_key_ids)
      if (own == id) return true;
    return false;
  }

 private:
  std::shared_ptr<EngineShared> shared_;
  std::uint32_t creator_pid_;
  std::string signing_key_id_;
};

}  // namespace quarn::engine
