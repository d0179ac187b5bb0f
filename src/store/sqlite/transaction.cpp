#include "store/sqlite/transaction.hpp"

namespace quarn::store {

Result<void, SqliteError> SqliteTransaction::commit() {
  if (!lease_ || !lease_->held()) return fail(SqliteError::make(SQLITE_MISUSE, "transaction already finished"));
  SqliteLease* lease = std::exchange(lease_, nullptr);
  auto r = lease->execute("COMMIT");
  if (!r) {
    // A failed COMMIT can leave the transaction open (SQLITE_BUSY); close it, keep COMMIT's error.
    if (lease->in_transaction()) (void)lease->execute("ROLLBACK");
    return fail(std::move(r.error()));
  }
  return {};
}

Result<void, SqliteError> SqliteTransaction::rollback() {
  if (!lease_ || !lease_->held()) return fail(SqliteError::make(SQLITE_MISUSE, "transaction already finished"));
  SqliteLease* lease = std::exchange(lease_, nullptr);
  if (!lease->in_transaction()) return {};  // SQLite already rolled back after a failure
  if (auto r = lease->execute("ROLLBACK"); !r) return fail(std::move(r.error()));
  return {};
}

void SqliteTransaction::abandon() noexcept {
  if (!lease_) return;
  SqliteLease* lease = std::exchange(lease_, nullptr);
  if (!lease->held()) return;  // the lease rolled back when it let go
  if (lease->in_transaction()) (void)lease->execute("ROLLBACK");
}

}  // namespace quarn::store
