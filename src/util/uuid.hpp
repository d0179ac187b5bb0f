// UUID text: reading the standard spellings and writing the one the stores keep.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quarn::util {

using Uuid16 = std::array<std::uint8_t, 16>;

// 32 hex digits, 8-4-4-4-12, the latter in braces or after "urn:uuid:"; hex of either case. The
// error is the parser's description: "invalid length: found {}", "invalid character: found `{}`
// at {}", "invalid group count: expected 5, found {}", "invalid group length in group {}: expected
// {}, found {}".
Result<Uuid16, std::string> parse_uuid(std::string_view text);
// Lower-case 8-4-4-4-12.
std::string uuid_text(const Uuid16& id);

}  // namespace quarn::util
