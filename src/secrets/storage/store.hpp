// The secrets storage operations: the eight storage methods, the access-log writer and the lookup
// of the active master key that the other secrets operations share.
//
// Each operation refuses bad arguments before any storage work (a UUID that does not parse, U+0000
// in a text), runs its dialect's statements (storage/dialect.hpp) and writes its access-log row
// where its contract says so. The access log is best effort: a failed write never changes the
// operation's outcome. Plaintexts and key bytes never reach a log, an error text or the access log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/backend.hpp"
#include "secrets/core/keys.hpp"
#include "secrets/storage/dialect.hpp"
#include "secrets/storage/records.hpp"

namespace quarn::secrets {

// The one active master key with its bytes. Crypto "no active master key. Initialize via
// rotate_master_key first."; Internal for more than one active row; the key-resolution failures of
// resolve_active_key.
Result<ActiveMasterKey, SecretsError> active_master_key(StorageDialect& d);
Result<ActiveMasterKey, SecretsError> active_master_key(const engine::BackendDispatch& backend);

// Writes one access-log row and drops a failure of the write.
void log_access_best_effort(StorageDialect& d, const AccessLogRecord& record, bool success,
                            const std::optional<std::string>& error = std::nullopt);

// Writes the rows in their order in one transaction; when that fails, each row on its own, so one
// row that cannot be written costs no other. Failures are dropped as above.
void log_access_all_best_effort(StorageDialect& d, std::span<const PendingAccess> rows);

// True when the backend answers and the active master key's bytes are at hand; a backend that
// cannot be reached at all is an error.
Result<bool, SecretsError> is_healthy(const engine::BackendDispatch& backend);

// Seals `value` under the active master key and stores it under the description `key`; the
// attempt is logged ("store", purpose "manual-keyed: {key}").
Result<void, SecretsError> store_secret(const engine::BackendDispatch& backend, std::string_view key,
                                        std::string_view value, std::string_view accessor);

// The plaintext of the newest secret stored under `key`, or none; counts the access and logs it.
Result<std::optional<std::string>, SecretsError> retrieve_secret(const engine::BackendDispatch& backend,
                                                                 std::string_view key, std::string_view accessor);

// Whether the UUID names a secret and, when asked, its value or the failure that kept it closed.
Result<SecretRecallResult, SecretsError> recall_secret(const engine::BackendDispatch& backend, std::string_view uuid,
                                                       std::string_view purpose, std::string_view accessor,
                                                       bool decrypt);

// Deletes the secret; true when there was one. Logged ("forget") once the DELETE has run.
Result<bool, SecretsError> forget_secret(const engine::BackendDispatch& backend, std::string_view uuid,
                                         std::string_view accessor);

Result<SecretsServiceStats, SecretsError> get_service_stats(const engine::BackendDispatch& backend);

// The newest secrets' metadata under `filter`, at most min(limit, 10000).
Result<std::vector<SecretReference>, SecretsError> list_stored_secrets(const engine::BackendDispatch& backend,
                                                                       const SecretsListFilter& filter,
                                                                       std::uint64_t limit);

// The newest access-log rows of one secret, or of all when `uuid` is absent.
Result<std::vector<AccessLogEntry>, SecretsError> get_access_logs(const engine::BackendDispatch& backend,
                                                                  const std::optional<std::string_view>& uuid,
                                                                  std::uint64_t limit);

}  // namespace quarn::secrets
