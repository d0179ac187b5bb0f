// PostgreSQL body of the batch revocation read the root binding uses. Same order and names as
// sqlite.cpp.
#include "federation/directory/backends.hpp"
#include "federation/directory/revocations/batch/statements.hpp"
#include "json/writer.hpp"
#include "store/federation/rows.hpp"
#include "store/postgres/types.hpp"

namespace quarn::federation {
namespace {

namespace pg = store::pg;

}  // namespace

template <>
DirResult<std::vector<Revocation>> PostgresFederationDirectory::revocations_for_keys(
    std::span<const std::string> key_ids) {
  json::Array ids;
  ids.reserve(key_ids.size());
  for (const auto& id : key_ids) {
    if (auto ok = refuse_nul("revoked_key_id", id); !ok) return fail(std::move(ok.error()));
    ids.emplace_back(id);
  }
  const std::string ids_json = json::to_text(json::Value(std::move(ids)));
  auto client = backend_->checkout_with_retry();
  if (!client) return fail(FederationError::backend(client.error()));
  auto rows = (*client)->query(revocation_batch::kPgRevocationsForKeys, {pg::jsonb(ids_json)});
  if (!rows) return fail(FederationError::backend("revocations_for_keys: " + rows.error().display));
  return store::fed::pg_rows_decode(*rows, store::fed::pg_row_to_revocation);
}

}  // namespace quarn::federation
