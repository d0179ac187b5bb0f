// The feedback-mapping store: one row per feedback in quarnvorn_feedback_mappings (SQLite) or
// quarnvorn.feedback_mappings (PostgreSQL), keyed by feedback_id, a present target_thought_id a
// foreign key to the thought table (checked at the insert on SQLite, at the commit on PostgreSQL).
// Every operation validates before it touches storage, runs one dialect body chosen by the engine's
// backend, and answers the same result, error kind and text on both.
//
// Errors are TableStoreError of the domain "feedback_mappings": invalid argument for refused input,
// conflict for a missing thought, backend for database failures and rows that do not decode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.hpp"
#include "feedback_mappings/mapping.hpp"
#include "store/common/claim_result.hpp"

namespace quarn::feedback_mappings {

using errors::TableStoreError;

// Write-once recording keyed on feedback_id: Stored when this call inserted the row, AlreadyClaimed
// with the stored row (unchanged, whatever this call passed) otherwise.
struct FeedbackClaim {
  ClaimOutcome outcome = ClaimOutcome::Stored;
  FeedbackMapping feedback;
};
Result<FeedbackClaim, TableStoreError> record_feedback(const engine::BackendDispatch& b, const FeedbackMapping& m);
// {"feedback": the row, "outcome": ...}, members in bytewise order at every level.
std::string feedback_claim_result_json(const FeedbackClaim& claim);

// Newest created_at first, then feedback_id descending (bytewise); limit 1..10000, no cursor.
inline constexpr std::int64_t kMaxListLimit = 10000;
Result<std::vector<FeedbackMapping>, TableStoreError> list_feedback(const engine::BackendDispatch& b,
                                                                    const FeedbackFilter& filter, std::int64_t limit);
// The mappings whose target_thought_id is the thought, in the same order.
Result<std::vector<FeedbackMapping>, TableStoreError> list_feedback_for_thought(const engine::BackendDispatch& b,
                                                                                std::string_view thought_id,
                                                                                std::int64_t limit);

}  // namespace quarn::feedback_mappings
