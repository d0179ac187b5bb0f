// The store of secret detection: the filter catalogue and the claim of a detected value, over
// quarnvorn_secrets_filter_config / quarnvorn_secrets_secrets (SQLite) or the quarnvorn_secrets
// schema (PostgreSQL).
//
// `Store<Dialect>` holds every operation: each member checks its arguments before any storage work,
// then runs its statements over the dialect (bodies.hpp, instantiated in sqlite.cpp and
// postgres.cpp). Callers run a member on the engine's backend through
// engine::with_store<service::Store>; the service (service.hpp) composes these members with the
// secrets storage's.
//
// A PostgreSQL member checks one client out of the pool and gives it back before it returns, so the
// access-log row that follows a claim is written on a client of its own and no operation ever waits
// for a second client while holding one. A SQLite member holds the connection only for its own
// statements, never across key derivation or sealing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "quarn/crypto/hash.hpp"
#include "secrets/service/records.hpp"

namespace quarn::secrets::service {

// The thirteen columns a claim writes.
struct ClaimRow {
  Uuid uuid;
  const SealedValue* sealed = nullptr;
  std::string_view key_ref;
  std::string_view description;
  Sensitivity sensitivity = Sensitivity::High;
  std::string_view detected_pattern;
  const std::optional<std::string>* context_hint = nullptr;
  const std::optional<std::string>* source_message_id = nullptr;
  const std::vector<std::string>* actions = nullptr;
  bool manual_access_only = false;
  crypto::Sha256Digest content_hmac{};
};

// What the insert did: stored the row, found the plaintext's row (same content_hmac) already
// there, or was refused because the UUID belongs to a row with other content.
enum class ClaimStatus { Stored, AlreadyClaimed, UuidInUse };

struct ClaimStep {
  ClaimStatus status = ClaimStatus::Stored;
  std::optional<SecretReference> ref;  // absent for UuidInUse
};

// A failed claim, and whether it was its INSERT that failed (that failure is logged; a failed
// read-back after a settled insert is not).
struct ClaimFault {
  bool at_insert = false;
  SecretsError error;
};

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // The catalogue of config id "global", or the default one (version 0, an empty object, updated
  // by "default" now), which is never written. A stored text that is no JSON is Backend
  // "config_value JSON decode: {} (raw={})"; a read fails as "get_filter_config: {}".
  Result<FilterConfig, SecretsError> get_filter_config();

  // Replaces the row of `config_id` whole in one statement: version 1 for a new row, one more than
  // before otherwise ("update_filter_config: {}"). The catalogue is stored as compact JSON text,
  // unexamined, the same text on both backends.
  Result<FilterUpdateResult, SecretsError> update_filter_config(const FilterUpdateRequest& request,
                                                                std::string_view accessor);

  // The row that holds this content already, or none ("<op> lookup: {}").
  Result<std::optional<SecretReference>, SecretsError> claimed_row(const crypto::Sha256Digest& content_hmac,
                                                                   std::string_view op);

  // Inserts the row unless its content_hmac is stored already, then reads back the row that holds
  // the plaintext. Failures carry the contexts "<op> insert", "<op> readback" and
  // "<op> conflict-recovery".
  Result<ClaimStep, ClaimFault> claim(const ClaimRow& row, std::string_view op);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::secrets::service
