// The paged federation key listing: newest key first, narrowed by a filter, continued by a keyset
// cursor on (valid_from, key_id). One body per backend; failures are read errors.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "errors/read.hpp"
#include "federation/records/key_record.hpp"
#include "util/result.hpp"

namespace quarn::federation {

// The JSON members of the filter and of the cursor, in member order: their readers and their
// published descriptions read these lists.
inline constexpr std::array<std::string_view, 5> kFederationKeyFilterMembers = {
    "agent_id_hash", "algorithm", "revoked", "pqc_completed", "cohort_scope"};
inline constexpr std::array<std::string_view, 3> kFederationKeyCursorMembers = {"version", "last_valid_from",
                                                                                 "last_key_id"};

struct FederationKeyFilter {
  std::optional<std::string> agent_id_hash;
  std::optional<std::string> algorithm;
  std::optional<bool> revoked;
  std::optional<bool> pqc_completed;
  std::optional<std::string> cohort_scope;
};

struct FederationKeyCursor {
  std::string version;
  Timestamp last_valid_from;
  std::string last_key_id;
};

struct FederationKeyListPage {
  std::vector<KeyRecord> items;
  std::optional<FederationKeyCursor> next_cursor;
};

// JSON readers; the error is the JSON reader's text (the callers add their prefixes). The filter is
// an object of its optional members (null is absent, others ignored); the cursor an object with all
// three (others ignored).
Result<FederationKeyFilter, std::string> federation_key_filter_from_json(std::string_view text);
Result<FederationKeyCursor, std::string> federation_key_cursor_from_json(std::string_view text);
std::string federation_key_list_page_to_json(const FederationKeyListPage& page);

Result<FederationKeyListPage, errors::ReadError> list_federation_keys(const engine::BackendDispatch& backend,
                                                                      const FederationKeyFilter& filter,
                                                                      const std::optional<FederationKeyCursor>& cursor,
                                                                      std::int64_t limit);

}  // namespace quarn::federation
