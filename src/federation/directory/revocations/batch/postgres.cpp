// PostgreSQL step of the batch revocation read. Same order and names as sqlite.cpp.
#include "federation/directory/revocations/batch/statements.hpp"
#include "federation/directory/revocations/batch/store.hpp"
#include "federation/rows/rows.hpp"
#include "store/postgres/session.hpp"
#include "store/postgres/types.hpp"

namespace quarn::federation {

DirResult<std::vector<Revocation>> revocation_batch::read(store::pg::PostgresBackend& backend,
                                                          const std::string& key_ids_json) {
  auto s = store::pg::PgSession<FederationError>::checkout_with_retry(backend);
  if (!s) return fail(std::move(s.error()));
  return s->all("revocations_for_keys", kPgRevocationsForKeys, rows::pg_row_to_revocation,
                store::pg::jsonb(key_ids_json));
}

}  // namespace quarn::federation
