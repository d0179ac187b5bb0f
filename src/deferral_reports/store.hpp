// The deferral-report store: one row per deferral in quarnvorn_deferral_reports (SQLite) or
// quarnvorn.deferral_reports (PostgreSQL), keyed by message_id, its task_id and thought_id foreign
// keys to the task and thought tables (checked at the insert on SQLite, at the commit on
// PostgreSQL). Every operation validates before it touches storage, runs one dialect body chosen by
// the engine's backend, and answers the same result, error kind and text on both.
//
// Errors are TableStoreError of the domain "deferral_reports": invalid argument for refused input,
// conflict for a missing task or thought, backend for database failures and rows that do not
// decode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deferral_reports/report.hpp"
#include "engine/backend.hpp"
#include "store/common/claim_result.hpp"

namespace quarn::deferral_reports {

using errors::TableStoreError;

// Write-once recording keyed on message_id: Stored when this call inserted the row, AlreadyClaimed
// with the stored row (unchanged, whatever this call passed) otherwise.
struct DeferralClaim {
  ClaimOutcome outcome = ClaimOutcome::Stored;
  DeferralReport report;
};
Result<DeferralClaim, TableStoreError> record_deferral(const engine::BackendDispatch& b, const DeferralReport& report);
// {"outcome": ..., "report": the row}, members in bytewise order at every level.
std::string deferral_claim_result_json(const DeferralClaim& claim);

Result<std::optional<DeferralReport>, TableStoreError> get_deferral(const engine::BackendDispatch& b,
                                                                    std::string_view message_id);

// Sets resolved_at and resolution_notes (none clears the notes), overwriting an earlier
// resolution; false when no row has the id.
Result<bool, TableStoreError> resolve_deferral(const engine::BackendDispatch& b, std::string_view message_id,
                                               json::Timestamp resolved_at,
                                               const std::optional<std::string>& resolution_notes);

// The unresolved reports meeting the filter, newest created_at first, then message_id descending
// (bytewise); limit 1..10000, no cursor.
inline constexpr std::int64_t kMaxListLimit = 10000;
Result<std::vector<DeferralReport>, TableStoreError> list_active_deferrals(const engine::BackendDispatch& b,
                                                                           const DeferralFilter& filter,
                                                                           std::int64_t limit);

}  // namespace quarn::deferral_reports
