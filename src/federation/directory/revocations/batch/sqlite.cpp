// SQLite body of the batch revocation read the root binding uses: every revocation naming any of
// the given keys, in one statement instead of one per chain link. Not a directory slot.
#include "federation/directory/backends.hpp"
#include "federation/directory/revocations/batch/statements.hpp"
#include "json/writer.hpp"
#include "store/federation/row_step.hpp"
#include "store/federation/rows.hpp"

namespace quarn::federation {
template <>
DirResult<std::vector<Revocation>> SqliteFederationDirectory::revocations_for_keys(
    std::span<const std::string> key_ids) {
  constexpr const char* op = "revocations_for_keys";
  json::Array ids;
  ids.reserve(key_ids.size());
  for (const auto& id : key_ids) {
    if (auto ok = refuse_nul("revoked_key_id", id); !ok) return fail(std::move(ok.error()));
    ids.emplace_back(id);
  }
  const std::string ids_json = json::to_text(json::Value(std::move(ids)));
  auto lease = backend_->lock();
  if (!lease) return fail(FederationError::backend(std::string(op) + ": " + lease.error().message));
  auto stmt = lease->prepare(revocation_batch::kSqliteRevocationsForKeys);
  if (!stmt) return fail(FederationError::backend(std::string(op) + ": " + stmt.error().message));
  if (auto b = stmt->bind_all(std::string_view(ids_json)); !b) {
    return fail(FederationError::backend(std::string(op) + ": " + b.error().message));
  }
  return store::fed::sqlite_collect_listing(op, *stmt, store::fed::sqlite_row_to_revocation);
}

}  // namespace quarn::federation
