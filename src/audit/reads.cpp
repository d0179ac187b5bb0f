// The dispatching side of the trust-grant reads: each call runs one body, chosen through
// engine::with_dialect.
#include "audit/reads.hpp"

namespace quarn::audit {

namespace {
constexpr std::string_view kPurposeWords[] = {"technical", "deferral", "contribution", "service"};
}

std::string_view trust_purpose_word(TrustPurpose p) { return kPurposeWords[static_cast<int>(p)]; }

std::optional<TrustPurpose> trust_purpose_from_word(std::string_view word) {
  for (int i = 0; i < 4; ++i)
    if (kPurposeWords[i] == word) return static_cast<TrustPurpose>(i);
  return std::nullopt;
}

std::unique_ptr<merkle::MerkleStore> merkle_store_for(const engine::BackendDispatch& backend, std::string tenant_id) {
  return engine::with_dialect(backend,
                              [&](auto, auto& b) { return merkle::make_merkle_store(b, std::move(tenant_id)); });
}

Result<void, AuditError> check_tenant_id(std::string_view tenant_id) {
  if (tenant_id.empty()) return fail(AuditError::invalid_argument("tenant_id must be non-empty"));
  if (tenant_id.find('\0') != std::string_view::npos)
    return fail(AuditError::invalid_argument("tenant_id must not contain U+0000"));
  return {};
}

Result<std::optional<merkle::SignedTreeHead>, AuditError> current_sth(const engine::BackendDispatch& backend,
                                                                      std::string_view tenant_id) {
  if (auto ok = check_tenant_id(tenant_id); !ok) return fail(std::move(ok.error()));
  auto store = merkle_store_for(backend, std::string(tenant_id));
  auto head = store->latest_sth();
  if (!head) return fail(AuditError::merkle("latest_sth: " + head.error().display()));
  return std::move(*head);
}

Result<std::optional<TrustGrantRow>, AuditError> get_trust_grant(const engine::BackendDispatch& backend,
                                                                 const Uuid16& grant_id) {
  return engine::with_dialect(backend, [&](auto, auto& b) { return rows::get_trust_grant(b, grant_id); });
}

Result<std::vector<TrustGrantRow>, AuditError> lookup_trust_grants(const engine::BackendDispatch& backend,
                                                                   std::string_view grantee_key, TrustPurpose purpose,
                                                                   std::string_view scope, bool include_revoked,
                                                                   bool include_expired) {
  if (grantee_key.find('\0') != std::string_view::npos || scope.find('\0') != std::string_view::npos)
    return fail(AuditError::invalid_argument("lookup_trust_grant: text must not contain U+0000"));
  return engine::with_dialect(backend, [&](auto, auto& b) {
    return rows::lookup_trust_grants(b, grantee_key, purpose, scope, include_revoked, include_expired);
  });
}

Result<std::optional<std::int64_t>, AuditError> leaf_index_for_chain_event(const engine::BackendDispatch& backend,
                                                                           std::string_view tenant_id,
                                                                           std::int64_t chain_event_id) {
  return engine::with_dialect(
      backend, [&](auto, auto& b) { return rows::leaf_index_for_chain_event(b, tenant_id, chain_event_id); });
}

Result<std::optional<std::vector<std::uint8_t>>, AuditError> leaf_canonical_bytes_for_chain_event(
    const engine::BackendDispatch& backend, std::string_view tenant_id, std::int64_t chain_event_id) {
  return engine::with_dialect(
      backend, [&](auto, auto& b) { return rows::leaf_canonical_bytes_for_chain_event(b, tenant_id, chain_event_id); });
}

}  // namespace quarn::audit
