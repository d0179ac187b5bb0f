// The statements of the master-key operations, one implementation per dialect. As in the storage
// dialect, each step holds the SQLite connection or one pooled PostgreSQL client only for itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "secrets/storage/dialect.hpp"

namespace quarn::secrets {

// What became of a new software key's row.
enum class RotateOutcome {
  Activated,  // no other key was active: the row is active
  Staged,     // another key is active: the row waits for a key flip
  LostRace,   // a concurrent first activation won; the row was rolled back
};

// One re-encrypted secret of a chunk.
struct ReencryptedRow {
  Uuid uuid;
  SealedValue sealed;
};

// Where a key row stands before a flip.
enum class KeyRowState { Missing, Retired, Usable };

class MasterKeyDialect {
 public:
  virtual ~MasterKeyDialect() = default;

  // Inserts the software key's row and, when no other key is active, activates it, in one
  // transaction; `now` is the time the rows carry where the dialect writes it.
  virtual Result<RotateOutcome, SecretsError> insert_software_key(const std::string& key_ref, Timestamp now) = 0;
  // Inserts a staged hardware key row ("migrate_to_hardware_key insert: {}").
  virtual Result<void, SecretsError> insert_hardware_key(const std::string& key_ref, const std::string& descriptor,
                                                         Timestamp now) = 0;
  virtual Result<KeyRowState, SecretsError> key_row_state(const std::string& key_ref) = 0;
  // Up to `limit` secrets whose UUID follows `after`, in UUID order.
  virtual Result<std::vector<SealedRow>, SecretsError> load_page(const std::optional<Uuid>& after, int limit) = 0;
  // Rewrites the chunk's rows under `key_ref` in one transaction.
  virtual Result<void, SecretsError> write_chunk(const std::vector<ReencryptedRow>& rows, const std::string& key_ref) = 0;
  // Retires every other unretired key in favour of `key_ref` and activates it, in one transaction
  // that locks the rows it reads. Refused (RotationConflict "new master key {} is retired or
  // unknown", nothing changed) when the new key's row is gone or retired by the time the
  // transaction holds it, or when the flip would not leave exactly one active key.
  virtual Result<void, SecretsError> flip(const std::string& key_ref, Timestamp now) = 0;
  // The refusal of the decapsulation call on this backend.
  virtual SecretsError decapsulate_refusal() const = 0;
};

std::unique_ptr<MasterKeyDialect> master_key_dialect(const engine::BackendDispatch& backend);
// The dialect bodies over the engine's backend of each kind (the backend outlives the object).
std::unique_ptr<MasterKeyDialect> master_key_dialect_on(store::SqliteBackend& b);
std::unique_ptr<MasterKeyDialect> master_key_dialect_on(store::pg::PostgresBackend& b);

// RotationConflict "new master key {} is retired or unknown".
SecretsError retired_or_unknown(std::string_view key_ref);

}  // namespace quarn::secrets
