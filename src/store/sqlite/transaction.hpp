// An explicit transaction on a held lease, rolled back unless committed.
//
// commit() runs "COMMIT"; when that fails and the connection is still inside the transaction it
// runs "ROLLBACK" and reports COMMIT's error. Dropping an uncommitted transaction runs "ROLLBACK"
// only while the connection is inside a transaction, ignoring a failure of it (after a failed
// statement SQLite may already have rolled back on its own). The lease must outlive the transaction.
#pragma once

#include <utility>

#include "store/sqlite/connection.hpp"

namespace quarn::store {

class SqliteTransaction {
 public:
  SqliteTransaction(SqliteTransaction&& other) noexcept
      : lease_(std::exchange(other.lease_, nullptr)) {}
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  ~SqliteTransaction() { abandon(); }

  Result<void, SqliteError> commit();
  // An explicit "ROLLBACK", reporting its failure.
  Result<void, SqliteError> rollback();

  // True until commit(), rollback() or the drop.
  bool active() const { return lease_ != nullptr; }

 private:
  friend class SqliteLease;
  explicit SqliteTransaction(SqliteLease* lease) : lease_(lease) {}
  void abandon() noexcept;

  SqliteLease* lease_;
};

// Runs `body(SqliteLease&)` (answering Result<T, SqliteError>) inside a transaction of `mode` and
// commits when it succeeds; its failure rolls back and is returned.
template <class F>
auto with_transaction(SqliteLease& lease, SqliteTxMode mode, F&& body) -> std::invoke_result_t<F&, SqliteLease&> {
  auto tx = lease.begin(mode);
  if (!tx) return fail(std::move(tx.error()));
  auto result = body(lease);
  if (!result) return result;  // the transaction's drop rolls back
  if (auto c = tx->commit(); !c) return fail(std::move(c.error()));
  return result;
}

}  // namespace quarn::store
