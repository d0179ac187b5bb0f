// The continuity-awareness store: one row per agent shutdown in quarnvorn_continuity_awareness
// (SQLite) or quarnvorn.continuity_awareness (PostgreSQL), keyed by id, its (preservation_node_id,
// preservation_scope) a foreign key to the graph's nodes (checked at the insert on SQLite, at the
// commit on PostgreSQL). Every operation validates before it touches storage, runs one dialect body
// chosen by the engine's backend, and answers the same result, error kind and text on both.
//
// Errors are TableStoreError of the domain "continuity_awareness": invalid argument for refused
// input, conflict for a missing graph node, backend for database failures (a count at the 32-bit
// limit included) and rows that do not decode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "continuity_awareness/record.hpp"
#include "engine/backend.hpp"
#include "store/common/claim_result.hpp"

namespace quarn::continuity_awareness {

using errors::TableStoreError;

// Write-once recording keyed on id: Stored when this call inserted the row, AlreadyClaimed with
// the stored row (unchanged, whatever this call passed) otherwise.
struct ContinuityClaim {
  ClaimOutcome outcome = ClaimOutcome::Stored;
  ContinuityAwareness record;
};
Result<ContinuityClaim, TableStoreError> record_shutdown(const engine::BackendDispatch& b,
                                                         const ContinuityAwareness& record);
// {"outcome": ..., "record": the row}, members in bytewise order at every level.
std::string continuity_claim_result_json(const ContinuityClaim& claim);

// The agent's newest shutdown, terminal or not (ties by id, descending bytewise).
Result<std::optional<ContinuityAwareness>, TableStoreError> get_latest_shutdown(const engine::BackendDispatch& b,
                                                                                std::string_view agent_id);

// One more reactivation on the agent's newest non-terminal shutdown (same order); false when the
// agent has none. A row already at 2147483647 is refused as a backend failure and keeps its count.
Result<bool, TableStoreError> record_reactivation(const engine::BackendDispatch& b, std::string_view agent_id);

}  // namespace quarn::continuity_awareness
