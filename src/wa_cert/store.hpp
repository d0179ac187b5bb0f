// The authority-certificate directory: one row per certificate in quarnvorn_wa_cert (SQLite) or
// quarnvorn.wa_cert (PostgreSQL), keyed by wa_id, with jwt_kid unique and parent_wa_id naming a
// stored certificate. Lookups return deactivated certificates too: callers must refuse a
// certificate whose `active` is false.
//
// Errors are TableStoreError of the domain "wa_cert": invalid argument for refused input, conflict
// for a duplicate jwt_kid or a missing parent, backend for database failures, rows that do not
// decode and an OAuth identity that two certificates share.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/table_store.hpp"
#include "json/time.hpp"
#include "util/result.hpp"
#include "wa_cert/wa_cert.hpp"

namespace quarn::wa_cert {

using errors::TableStoreError;

// Inserts the certificate, or overwrites every column but wa_id and created (the first store's).
Result<void, TableStoreError> upsert_wa_cert(const engine::BackendDispatch& b, const WaCert& cert);

Result<std::optional<WaCert>, TableStoreError> get_wa_cert(const engine::BackendDispatch& b, std::string_view wa_id);
Result<std::optional<WaCert>, TableStoreError> get_by_kid(const engine::BackendDispatch& b, std::string_view jwt_kid);
// The certificate bound to the external identity; two certificates bound to it are refused on both
// backends, so an identity never logs in as whichever row comes first.
Result<std::optional<WaCert>, TableStoreError> get_by_oauth(const engine::BackendDispatch& b,
                                                            std::string_view oauth_provider,
                                                            std::string_view oauth_external_id);

// The active certificates of the role, newest created first, ties by wa_id descending (bytewise),
// at most `limit` (1..10000).
inline constexpr std::int64_t kMaxListLimit = 10000;
Result<std::vector<WaCert>, TableStoreError> list_by_role(const engine::BackendDispatch& b, WaRole role,
                                                          std::int64_t limit);

// Single-column updates by wa_id; false when no row has it.
Result<bool, TableStoreError> set_active(const engine::BackendDispatch& b, std::string_view wa_id, bool active);
Result<bool, TableStoreError> update_last_login(const engine::BackendDispatch& b, std::string_view wa_id,
                                                json::Timestamp last_login);

}  // namespace quarn::wa_cert
