// The graph store's rules that need no database: the attributes cap and its variable, the
// attributes' stored text, the edge id's spellings and the traversal's bounds. The store's members
// check their arguments by them before they touch storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/graph.hpp"
#include "graph/records.hpp"
#include "store/postgres/types.hpp"
#include "util/result.hpp"

namespace quarn::graph {

using errors::GraphStoreError;

// ---- attributes -------------------------------------------------------------------------------

inline constexpr std::uint64_t kDefaultAttributesCap = 1048576;
inline constexpr std::string_view kAttributesCapVariable = "QUARN_DIZOZIZ_GRAPH_MAX_ATTRIBUTES_BYTES";

// The cap as the variable gives it now: an optional "+" then decimal digits up to 2^64 - 1; unset,
// empty or any other text gives the default. The environment is the interpreter's too (os.environ
// writes it under the interpreter lock), so the methods read it once per call while they hold that
// lock, as the frame converts their arguments, and hand it to the writes.
std::uint64_t attributes_cap();
// Parses a cap text by the rule above (nullopt: the default applies).
std::optional<std::uint64_t> parse_attributes_cap(std::string_view text);

// The compact JSON text of attributes (members in bytewise key order, numbers as read).
// attributes_too_large (length, cap) when the text is longer than `cap` and bulk_import is false.
Result<std::string, GraphStoreError> encode_attributes(const json::Value& attributes, bool bulk_import,
                                                       std::uint64_t cap);

// ---- edges --------------------------------------------------------------------------------------

// The four spellings of a UUID: 8-4-4-4-12 hexadecimal digits, the 32 digits alone, the
// hyphenated form in braces, or it after "urn:uuid:"; hexadecimal digits of either case. The
// failure is the reason, without a heading.
Result<store::pg::Uuid, std::string> parse_edge_id(std::string_view text);

// ---- traversal ----------------------------------------------------------------------------------

// max_depth in 1..16, a non-empty relationship list, per_level_limit in 1..2^63-1; the first
// failing rule as invalid_argument.
Result<void, GraphStoreError> validate(const TraversalConfig& config);

}  // namespace quarn::graph
