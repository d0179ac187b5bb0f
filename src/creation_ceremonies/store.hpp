// The creation-ceremony store: one row per ceremony in quarnvorn_creation_ceremonies (SQLite) or
// quarnvorn.creation_ceremonies (PostgreSQL), keyed by ceremony_id. Every operation validates
// before it touches storage, runs one dialect body chosen by the engine's backend, and answers the
// same result, error kind and text on both.
//
// Errors are TableStoreError of the domain "creation_ceremonies": invalid argument for refused
// input (and a constraint the database refuses), backend for database failures and rows that do
// not decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "creation_ceremonies/ceremony.hpp"
#include "engine/backend.hpp"
#include "store/common/claim_result.hpp"

namespace quarn::creation_ceremonies {

using errors::TableStoreError;

// Write-once recording keyed on ceremony_id: Stored when this call inserted the row, AlreadyClaimed
// with the stored row (unchanged, whatever this call passed) otherwise.
struct CeremonyClaim {
  ClaimOutcome outcome = ClaimOutcome::Stored;
  CreationCeremony ceremony;
};
Result<CeremonyClaim, TableStoreError> record_ceremony(const engine::BackendDispatch& b, const CreationCeremony& c);
// {"ceremony": the row, "outcome": ...}, members in bytewise order at every level.
std::string ceremony_claim_result_json(const CeremonyClaim& claim);

Result<std::optional<CreationCeremony>, TableStoreError> get_ceremony(const engine::BackendDispatch& b,
                                                                      std::string_view ceremony_id);

// The ceremonies meeting the filter, newest timestamp first, then ceremony_id descending
// (bytewise); limit 1..10000, no cursor.
inline constexpr std::int64_t kMaxListLimit = 10000;
Result<std::vector<CreationCeremony>, TableStoreError> list_ceremonies(const engine::BackendDispatch& b,
                                                                       const CeremonyFilter& filter,
                                                                       std::int64_t limit);

// Sets the status, whatever it was (no order of statuses is enforced); false when no row has the id.
Result<bool, TableStoreError> update_ceremony_status(const engine::BackendDispatch& b, std::string_view ceremony_id,
                                                     CeremonyStatus status);

}  // namespace quarn::creation_ceremonies
