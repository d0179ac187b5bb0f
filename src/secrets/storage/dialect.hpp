// The statements of the secrets storage, one implementation per dialect.
//
// Each step is one statement (or one read) with its binding and decoding; every decision lives in
// store.cpp. A PostgreSQL step checks one client out of the pool for itself and gives it back
// before it returns, so an operation never holds two clients; a SQLite step holds the connection
// only for its own statement. Failure texts carry each dialect's context ("pool: {}" for a failed
// checkout, "<step>: <database error>" otherwise).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "secrets/core/keys.hpp"
#include "secrets/storage/records.hpp"

namespace quarn::secrets {

// A step whose statement may not have been reached: the outer error says it was not (a pool
// checkout failed), the inner result is the statement's own outcome.
template <class T>
using Attempt = Result<Result<T, SecretsError>, SecretsError>;

// The sealed columns of one stored secret.
struct SealedRow {
  Uuid uuid;
  Bytes encrypted_value;
  std::string key_ref;
  Bytes salt;
  Bytes nonce;
};

// A secret stored by hand: sensitivity "medium", pattern "manual", every other column its default.
struct ManualSecretRow {
  Uuid uuid;
  const SealedValue* sealed;
  std::string_view key_ref;
  std::string_view description;
};

// The six figures of the statistics that come from the tables.
struct StatsFigures {
  std::uint64_t total_secrets = 0;
  std::uint64_t active_filters = 0;
  std::uint64_t filter_matches_today = 0;
  std::optional<Timestamp> last_filter_update;
  std::optional<Timestamp> last_rotation;
  std::uint64_t rotation_count = 0;
};

// One access-log row waiting to be written: the record, its success flag and error text.
struct PendingAccess {
  AccessLogRecord record;
  bool success = true;
  std::optional<std::string> error;
};

// The rows one access-log INSERT writes at most, so that its forms stay few in the statement caches.
inline constexpr std::size_t kLogRowsPerStatement = 16;

class StorageDialect {
 public:
  virtual ~StorageDialect() = default;

  // The liveness probe of the backend itself.
  virtual Result<void, SecretsError> probe() = 0;
  // The rows that claim to be active (SQLite reads at most two).
  virtual Result<std::vector<MasterKeyRow>, SecretsError> active_key_rows() = 0;
  // The refusal for `n` > 1 active rows, in the dialect's wording.
  virtual SecretsError too_many_active(std::size_t n) const = 0;
  // Appends one access-log row ("access_log insert: {}").
  virtual Result<void, SecretsError> log_access(const AccessLogRecord& record, bool success,
                                                const std::optional<std::string>& error) = 0;
  // Appends up to kLogRowsPerStatement rows in their order with one INSERT, all or none, without a
  // transaction of its own ("access_log insert: {}").
  virtual Result<void, SecretsError> log_access_rows(std::span<const PendingAccess> rows) = 0;
  // Appends any number of rows in their order in one transaction, all or none ("access_log insert: {}").
  virtual Result<void, SecretsError> log_access_all(std::span<const PendingAccess> rows) = 0;
  // "store_secret: {}".
  virtual Attempt<void> insert_manual_secret(const ManualSecretRow& row) = 0;
  // The newest row whose description equals `key` ("retrieve_secret lookup: {}").
  virtual Result<std::optional<SealedRow>, SecretsError> find_newest_by_description(std::string_view key) = 0;
  // The row with this UUID ("recall_secret lookup: {}").
  virtual Result<std::optional<SealedRow>, SecretsError> find_by_uuid(const Uuid& uuid) = 0;
  // Counts one access on the row; best effort, its failure is dropped.
  virtual void bump_access(const Uuid& uuid) = 0;
  // Rows deleted ("forget_secret: {}").
  virtual Result<std::int64_t, SecretsError> delete_secret(const Uuid& uuid) = 0;
  virtual Result<StatsFigures, SecretsError> stats_figures() = 0;
  virtual Result<std::vector<SecretReference>, SecretsError> list_secrets(const SecretsListFilter& filter,
                                                                          std::int64_t limit) = 0;
  virtual Result<std::vector<AccessLogEntry>, SecretsError> access_logs(const std::optional<Uuid>& uuid,
                                                                        std::int64_t limit) = 0;
};

// The dialect of the engine's backend (the choice is made here, once).
std::unique_ptr<StorageDialect> storage_dialect(const engine::BackendDispatch& backend);
// The dialect bodies over the engine's backend of each kind (the backend outlives the object).
std::unique_ptr<StorageDialect> storage_dialect_on(store::SqliteBackend& b);
std::unique_ptr<StorageDialect> storage_dialect_on(store::pg::PostgresBackend& b);

}  // namespace quarn::secrets
