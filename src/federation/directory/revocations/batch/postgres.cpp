// PostgreSQL body of the batch revocation read the root binding uses. Same order and names as
// sqlite.cpp.
#include "federation/directory/backends.hpp"
#include "json/writer.hpp"
#include "store/federation/rows.hpp"
#include "store/postgres/types.hpp"

namespace quarn::federation {
namespace {

namespace pg = store::pg;

constexpr std::string_view kRevocationsForKeys =
    "SELECT revocation_id::text AS revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "
    "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, observed_region, dizoziz_row_hash "
    "FROM quarnvorn.federation_revocations WHERE revoked_key_id IN (SELECT jsonb_array_elements_text($1::jsonb)) "
    "ORDER BY revoked_key_id COLLATE \"C\", revocation_id DESC";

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
  auto rows = (*client)->query(kRevocationsForKeys, {pg::jsonb(ids_json)});
  if (!rows) return fail(FederationError::backend("revocations_for_keys: " + rows.error().display));
  return store::fed::pg_rows_decode(*rows, store::fed::pg_row_to_revocation);
}

}  // namespace quarn::federation
