// H3 cell indexes as the geographic rules read them: the hexadecimal cell text, its validity, its
// resolution and its ancestors, and the constraint cell a community's policy names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quarn::federation {

// A cell text: an optional leading '+', then one or more hexadecimal digits of either case (leading
// zeros allowed), at most 64 bits, naming a valid H3 cell. Anything else is none.
std::optional<std::uint64_t> read_h3_cell(std::string_view text);

// Whether the 64-bit index is a valid H3 cell (mode 1, base cell 0..121, unused digits 7, no
// deleted pentagon sub-sequence).
bool is_valid_h3_cell(std::uint64_t index);

// The resolution the index carries (0..15).
int h3_resolution(std::uint64_t index);

// The ancestor of a valid cell at a resolution not finer than its own.
std::uint64_t h3_parent(std::uint64_t index, int resolution);

// The constraint cell of a geographic community: `cell_id` of the object `geographic_constraint`
// when the policy is an object whose `cohort_subkind` is exactly "geographic"; the text as written,
// unvalidated. None in every other case.
std::optional<std::string> geographic_constraint_cell(const std::optional<json::Value>& policy_blob);

// True when both texts read as cells, the cell is not coarser than the constraint, and its
// ancestor at the constraint's resolution is the constraint cell.
bool cell_within_constraint(std::string_view cell, std::string_view constraint);

}  // namespace quarn::federation
