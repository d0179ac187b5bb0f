// UUID text: reading the standard spellings and writing the one the stores keep.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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
// The same 36 characters stored at `out`; answers the end. For writers of many ids into room
// sized once (id lists, array literals).
inline constexpr std::size_t kUuidTextSize = 36;
char* put_uuid_text(char* out, const Uuid16& id);

// The two readers parse_uuid picks between: read_kept_uuid_text reads the spelling uuid_text
// writes (lower-case 8-4-4-4-12, the one the stores keep and callers send back) at once, and is
// empty for every other text, which parse_uuid_any, the reader of every spelling above (with its
// descriptions), then reads. The shadow-check build holds the first to the second's answer.
std::optional<Uuid16> read_kept_uuid_text(std::string_view text);
Result<Uuid16, std::string> parse_uuid_any(std::string_view text);

}  // namespace quarn::util
