// The service-token revocation list: one row per revoked token digest in
// quarnvorn_revoked_service_tokens (SQLite) or quarnvorn.revoked_service_tokens (PostgreSQL). The
// first revocation of a digest is kept; later ones change nothing.
//
// Errors are TableStoreError of the domain "service_token_revocation": invalid argument for refused
// input, backend for database failures and rows that do not decode.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/table_store.hpp"
#include "service_token_revocation/revocation.hpp"
#include "util/result.hpp"

namespace quarn::service_token_revocation {

using errors::TableStoreError;

Result<void, TableStoreError> record_revocation(const engine::BackendDispatch& b, const RevokedServiceToken& r);
Result<std::optional<RevokedServiceToken>, TableStoreError> check_revocation(const engine::BackendDispatch& b,
                                                                            std::string_view token_hash);
// Every stored revocation, by token_hash (bytewise): unpaged, for callers that load the list once.
Result<std::vector<RevokedServiceToken>, TableStoreError> list_revocations(const engine::BackendDispatch& b);

}  // namespace quarn::service_token_revocation
