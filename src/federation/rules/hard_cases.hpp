// The hard-case events the directory's own rules emit. Each event id is derived from the case
// itself (instants as whole Unix seconds), so reporting a case again leaves one stored row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "federation/directory/types.hpp"
#include "federation/records/trust.hpp"

namespace quarn::federation::rules {

// "family_membership_change" or "community_membership_change"; none for the self cohort, which
// has no roster to change.
std::optional<std::string_view> membership_change_kind(CohortKind cohort);

// A genuine add to a group roster, emitted at `now`.
HardCaseEvent membership_added_event(std::string_view kind, std::string_view group_key_id,
                                     std::string_view member_key_id, Timestamp now);

// A removal, emitted at the revocation's effective_at (which may lie in the future).
HardCaseEvent membership_removed_event(std::string_view kind, std::string_view group_key_id,
                                       std::string_view removed_key_id, Timestamp effective_at);

// The witness equivocation's event, emitted at `at`.
HardCaseEvent witness_equivocation_event(const WitnessEquivocation& equivocation, Timestamp at);

// Lower-case hexadecimal of bytes.
std::string lower_hex(const std::array<std::uint8_t, 32>& bytes);

}  // namespace quarn::federation::rules
