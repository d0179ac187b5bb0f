// The statements of secret detection, one implementation per dialect.
//
// A step is one statement (the claim: its insert and the read-back of the row) with its binding
// and decoding; every decision lives in service.cpp. A PostgreSQL step checks one client out of
// the pool and gives it back before it returns, so the access-log row that follows a claim is
// written on a client of its own and no operation ever waits for a second client while holding
// one. A SQLite step holds the connection only for its own statements, never across key
// derivation or sealing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "quarn/crypto/hash.hpp"
#include "secrets/service/records.hpp"

namespace quarn::secrets {

// The "global" catalogue row, its value as the stored JSON text.
struct StoredFilterRow {
  std::string config_id;
  std::string config_text;
  std::int32_t version = 0;
  Timestamp updated_at;
  std::string updated_by;
};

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

// The context of one step of a claim in failure texts: "<op> <what>" ("try_claim_secret insert").
inline std::string step_context(std::string_view op, std::string_view what) {
  std::string s(op);
  s.push_back(' ');
  s.append(what);
  return s;
}

class DetectionDialect {
 public:
  virtual ~DetectionDialect() = default;

  // The row of config id "global", or none ("get_filter_config: {}").
  virtual Result<std::optional<StoredFilterRow>, SecretsError> global_filter_row() = 0;
  // Inserts the row with version 1 or replaces it with version + 1, in one statement; answers the
  // row's version and time after it ("update_filter_config: {}"). `now` is the time SQLite stores.
  virtual Result<FilterUpdateResult, SecretsError> upsert_filter(std::string_view config_id,
                                                                 std::string_view config_text,
                                                                 std::string_view accessor, Timestamp now) = 0;
  // The row that holds this content already, or none ("<op> lookup: {}").
  virtual Result<std::optional<SecretReference>, SecretsError> claimed_row(const crypto::Sha256Digest& content_hmac,
                                                                           std::string_view op) = 0;
  // Inserts the row unless its content_hmac is stored already, then reads back the row that holds
  // the plaintext. Failures carry the contexts "<op> insert", "<op> readback" and
  // "<op> conflict-recovery".
  virtual Result<ClaimStep, ClaimFault> claim(const ClaimRow& row, std::string_view op) = 0;
};

std::unique_ptr<DetectionDialect> detection_dialect(const engine::BackendDispatch& backend);
// The dialect bodies over the engine's backend of each kind (the backend outlives the object).
std::unique_ptr<DetectionDialect> detection_dialect_on(store::SqliteBackend& b);
std::unique_ptr<DetectionDialect> detection_dialect_on(store::pg::PostgresBackend& b);

}  // namespace quarn::secrets
