// SQLite step of the batch revocation read. Same order and names as postgres.cpp.
#include "federation/directory/revocations/batch/statements.hpp"
#include "federation/directory/revocations/batch/store.hpp"
#include "federation/rows/rows.hpp"
#include "store/sqlite/session.hpp"

namespace quarn::federation {

DirResult<std::vector<Revocation>> revocation_batch::read(store::SqliteBackend& backend,
                                                          const std::string& key_ids_json) {
  constexpr std::string_view op = "revocations_for_keys";
  // The session stays in `s` until the function returns, so it still exists while the statement
  // runs and its rows are decoded.
  auto s = store::SqliteSession<FederationError>::lock(backend, op);
  if (!s) return fail(std::move(s.error()));
  // The array binds as the single text parameter ?1. `[]` matches no row, and an id listed twice
  // still gives its rows once, because IN tests membership.
  return s->all(store::StepNames::same(op), kSqliteRevocationsForKeys, rows::sqlite_row_to_revocation,
                std::string_view(key_ids_json));
}

}  // namespace quarn::federation
