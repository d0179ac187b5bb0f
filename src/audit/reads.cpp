// The trust-grant reads on the engine's backend: each runs its member of the audit store.
#include "audit/reads.hpp"

#include "audit/store.hpp"

namespace quarn::audit {

namespace {
// The order must follow the enumerators of TrustPurpose, as the position is the enum's value:
// "technical" is 0 and "service" is 3. The same words are stored in the purpose column and bound
// in queries, so changing one would cut off existing rows.
constexpr std::string_view kPurposeWords[] = {"technical", "deferral", "contribution", "service"};
}

// Indexes the table directly, so p must be one of the four declared enumerators.
std::string_view trust_purpose_word(TrustPurpose p) { return kPurposeWords[static_cast<int>(p)]; }

std::optional<TrustPurpose> trust_purpose_from_word(std::string_view word) {
  // The bound is the length of kPurposeWords and has to grow with it. The match is exact and
  // case-sensitive: "deferral" gives Deferral, while "Deferral" gives none.
  for (int i = 0; i < 4; ++i)
    if (kPurposeWords[i] == word) return static_cast<TrustPurpose>(i);
  return std::nullopt;
}

Result<void, AuditError> check_tenant_id(std::string_view tenant_id) {
  if (tenant_id.empty()) return fail(AuditError::invalid_argument("tenant_id must be non-empty"));
  // A string_view may carry a zero byte, which PostgreSQL text cannot hold; refusing it here gives
  // the same error whichever backend runs.
  if (tenant_id.find('\0') != std::string_view::npos)
    return fail(AuditError::invalid_argument("tenant_id must not contain U+0000"));
  return {};
}

Result<std::optional<merkle::SignedTreeHead>, AuditError> current_sth(const engine::BackendDispatch& backend,
                                                                      std::string_view tenant_id) {
  // The check runs before the store is touched, so a bad tenant id is reported as an invalid
  // argument and not as a Merkle failure.
  if (auto ok = check_tenant_id(tenant_id); !ok) return fail(std::move(ok.error()));
  auto head = engine::with_store<merkle::Store>(backend, [&](auto& s) { return s.latest_sth(tenant_id); });
  if (!head) return fail(AuditError::merkle("latest_sth: " + head.error().display()));
  // A tenant without a stored head is a success holding an empty optional, so callers test the
  // Result first and the optional second.
  return std::move(*head);
}

Result<std::optional<TrustGrantRow>, AuditError> get_trust_grant(const engine::BackendDispatch& backend,
                                                                 const Uuid16& grant_id) {
  // The generic lambda lets one body run on whichever store type the backend selects, so the
  // member needs the same name and parameters in each.
  return engine::with_store<Store>(backend, [&](auto& s) { return s.get_trust_grant(grant_id); });
}

Result<std::vector<TrustGrantRow>, AuditError> lookup_trust_grants(const engine::BackendDispatch& backend,
                                                                   std::string_view grantee_key, TrustPurpose purpose,
                                                                   std::string_view scope, bool include_revoked,
                                                                   bool include_expired) {
  return engine::with_store<Store>(backend, [&](auto& s) {
    return s.lookup_trust_grants(grantee_key, purpose, scope, include_revoked, include_expired);
  });
}

Result<std::optional<std::int64_t>, AuditError> leaf_index_for_chain_event(const engine::BackendDispatch& backend,
                                                                           std::string_view tenant_id,
                                                                           std::int64_t chain_event_id) {
  return engine::with_store<Store>(
      backend, [&](auto& s) { return s.leaf_index_for_chain_event(tenant_id, chain_event_id); });
}

Result<std::optional<std::vector<std::uint8_t>>, AuditError> leaf_canonical_bytes_for_chain_event(
    const engine::BackendDispatch& backend, std::string_view tenant_id, std::int64_t chain_event_id) {
  return engine::with_store<Store>(
      backend, [&](auto& s) { return s.leaf_canonical_bytes_for_chain_event(tenant_id, chain_event_id); });
}

}  // namespace quarn::audit
