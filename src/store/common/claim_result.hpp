// The answer of every write-once claim (tasks, creation ceremonies, feedback mappings, continuity
// records, secret references, deferral reports): {"outcome": "stored" | "already_claimed",
// "<member>": the stored record}. The object and the record inside it are written with their
// members in bytewise name order at every level, compactly, numbers in the digits they were read
// with; so "ceremony" and "feedback" come before "outcome", "record", "ref", "report" and "task"
// after it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quarn {

enum class ClaimOutcome : std::uint8_t { Stored, AlreadyClaimed };

// "stored" or "already_claimed".
std::string_view claim_outcome_text(ClaimOutcome o);

// The ClaimResult text; `record` is the stored row as a dynamic value (its objects are already in
// bytewise order).
std::string claim_result_json(ClaimOutcome outcome, std::string_view member, json::Value record);

}  // namespace quarn
