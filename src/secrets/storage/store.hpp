// The secrets storage: the eight storage methods, the access-log writer and the lookup of the
// active master key that the other secrets operations share, over quarnvorn_secrets_* (SQLite) or
// the quarnvorn_secrets schema (PostgreSQL).
//
// `Store<Dialect>` holds every operation: each member refuses bad arguments before any storage work
// (a UUID that does not parse, U+0000 in a text), runs its statements over the dialect (bodies.hpp,
// instantiated in sqlite.cpp and postgres.cpp) and writes its access-log row where its contract
// says so. Callers run a member on the engine's backend through engine::with_store<storage::Store>.
// The access log is best effort: a failed write never changes the operation's outcome. Plaintexts
// and key bytes never reach a log, an error text or the access log.
//
// A PostgreSQL statement checks one client out of the pool for itself and gives it back before the
// next one, so an operation never holds two clients; a SQLite statement holds the connection only
// for itself (the statistics for their six queries). Failure texts carry each dialect's context
// ("pool: {}" for a failed checkout, "<step>: <database error>" otherwise).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "secrets/core/keys.hpp"
#include "secrets/storage/records.hpp"

namespace quarn::secrets::storage {

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // The one active master key with its bytes. Crypto "no active master key. Initialize via
  // rotate_master_key first."; Internal for more than one active row; the key-resolution failures
  // of resolve_active_key.
  Result<ActiveMasterKey, SecretsError> active_master_key();

  // Writes one access-log row and drops a failure of the write.
  void log_access_best_effort(const AccessLogRecord& record, bool success,
                              const std::optional<std::string>& error = std::nullopt);

  // Writes the rows in their order: a few with one INSERT, more in one transaction; when that
  // fails, each row on its own, so one row that cannot be written costs no other. Failures are
  // dropped as above.
  void log_access_all_best_effort(std::span<const PendingAccess> rows);

  // True when the backend answers and the active master key's bytes are at hand; a backend that
  // cannot be reached at all is an error.
  Result<bool, SecretsError> is_healthy();

  // Seals `value` under the active master key and stores it under the description `key`; the
  // attempt is logged ("store", purpose "manual-keyed: {key}").
  Result<void, SecretsError> store_secret(std::string_view key, std::string_view value, std::string_view accessor);

  // The plaintext of the newest secret stored under `key`, or none; counts the access and logs it.
  Result<std::optional<std::string>, SecretsError> retrieve_secret(std::string_view key, std::string_view accessor);

  // Whether the UUID names a secret and, when asked, its value or the failure that kept it closed.
  Result<SecretRecallResult, SecretsError> recall_secret(std::string_view uuid, std::string_view purpose,
                                                         std::string_view accessor, bool decrypt);

  // Deletes the secret; true when there was one. Logged ("forget") once the DELETE has run.
  Result<bool, SecretsError> forget_secret(std::string_view uuid, std::string_view accessor);

  Result<SecretsServiceStats, SecretsError> get_service_stats();

  // The newest secrets' metadata under `filter`, at most min(limit, 10000).
  Result<std::vector<SecretReference>, SecretsError> list_stored_secrets(const SecretsListFilter& filter,
                                                                         std::uint64_t limit);

  // The newest access-log rows of one secret, or of all when `uuid` is absent.
  Result<std::vector<AccessLogEntry>, SecretsError> get_access_logs(const std::optional<std::string_view>& uuid,
                                                                    std::uint64_t limit);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::secrets::storage
